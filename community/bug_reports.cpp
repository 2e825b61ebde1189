/*
 * Takes bug reports from signed-in accounts, keeps them in memory as drafts, and shows them on a
 * page of the site host and through control routes. A first post creates a draft and returns its
 * id; later posts add files or images under that id. Handlers on the API hosts check the token
 * first, the follow-up ones then the draft's owner, and only then the content; the first refusal
 * ends the request. The handlers share one table, whose mutex guards the drafts.
 */
#include "community/bug_reports.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "community/accounts.hpp"
#include "community/community.hpp"
#include "community/digest.hpp"
#include "community/json.hpp"

namespace pellomire::community {

namespace {

using httplib::Request;
using httplib::Response;

// Images past this are refused; the launcher sends them at 900 KiB at most.
constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024;

struct Draft {
  std::string id;
  std::string account;  // nickname
  std::string url;
  // One entry for each accepted post, in order of arrival. Reports and added files carry a "body",
  // image posts carry "parts"; `images` tells them apart by that.
  Json received = Json::array();
};

// The mutex is not recursive, so a method that holds it must not call another that locks. `images`
// therefore leaves the locking to `get`, and the private `find` expects its caller to hold the
// lock.
class BugReports {
 public:
  explicit BugReports(std::string site_base) : site_base_(std::move(site_base)) {}

  std::string create(const std::string& account, Json first) {
    std::lock_guard lock(m_);
    Draft d;
    d.id = new_id();
    d.account = account;
    d.url = fmt::format("{}/bug-reports/{}", site_base_, d.id);
    d.received.push_back(std::move(first));
    drafts_.push_back(std::move(d));
    // The id is copied out while the lock is still held, so another thread cannot move or clear
    // the draft meanwhile.
    return drafts_.back().id;
  }

  // Adds to a draft of the account; false when it has none of that id.
  bool add(const std::string& account, const std::string& id, Json what) {
    std::lock_guard lock(m_);
    Draft* d = find(account, id);
    if (d == nullptr) return false;
    d->received.push_back(std::move(what));
    return true;
  }

  // Gives a copy, which the caller can go on reading after the lock is released, even if the table
  // is cleared.
  std::optional<Draft> get(const std::string& id) const {
    std::lock_guard lock(m_);
    for (const auto& d : drafts_) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }

  bool owned(const std::string& account, const std::string& id) {
    std::lock_guard lock(m_);
    return find(account, id) != nullptr;
  }

  // Counts image posts, not the parts inside them: a post with a picture and two text fields
  // counts as one. An unknown id gives 0.
  std::size_t images(const std::string& id) const {
    auto d = get(id);
    if (!d) return 0;
    return static_cast<std::size_t>(std::count_if(
        d->received.begin(), d->received.end(), [](const Json& r) { return r.contains("parts"); }));
  }

  Json to_json() const {
    std::lock_guard lock(m_);
    Json out = Json::array();
    for (const auto& d : drafts_)
      out.push_back(
          {{"id", d.id}, {"account", d.account}, {"url", d.url}, {"received", d.received}});
    return out;
  }

  void clear() {
    std::lock_guard lock(m_);
    drafts_.clear();
  }

 private:
  // The pointer is good only while the lock is held, since a new draft may move the vector's
  // elements. Another account's draft gives null just like an unknown id, so both get the same
  // 404.
  Draft* find(const std::string& account, const std::string& id) {
    for (auto& d : drafts_) {
      if (d.id == id && d.account == account) return &d;
    }
    return nullptr;
  }

  // A random version-4 UUID in its 36-character form.
  static std::string new_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("bug reports: no random bytes");
    // Sets the version and variant bits and leaves the others random. For example, 0xe7 becomes
    // 0x47 in byte 6 and 0xa7 in byte 8, so the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
      // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, the lowercase
      // form that the page route's pattern accepts.
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += fmt::format("{:02x}", b[i]);
    }
    return out;
  }

  std::string site_base_;
  mutable std::mutex m_;
  std::vector<Draft> drafts_;
};

void refuse_report(Response& res, int status, const std::string& text) {
  set_json(res, Json{{"errorMessage", text}}, status);
}

// The wire length the client announced (the body httplib hands over is unpacked already).
std::uint64_t wire_length(const Request& req) {
  std::string text = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  for (char c : text) {
    // A missing header or any character other than a digit gives 0. For "900" the sum runs 9, 90,
    // 900.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The report's files as the service lists them: each name with the byte length of its text.
std::optional<Json> listed_files(const Json& report) {
  if (!report.is_object() || !report.contains("files") || !report["files"].is_array())
    return std::nullopt;
  Json files = Json::array();
  for (const auto& f : report["files"]) {
    // One malformed entry refuses the whole report, so nothing is taken in part. An empty "files"
    // array is accepted and gives an empty list.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("text") ||
        !f["text"].is_string())
      return std::nullopt;
    // The flag is optional: absent, or of another type than boolean, it counts as false.
    bool truncated =
        f.contains("truncated") && f["truncated"].is_boolean() && f["truncated"].get<bool>();
    files.push_back({{"name", f["name"]},
                     {"size", f["text"].get_ref<const std::string&>().size()},
                     {"truncated", truncated}});
  }
  return files;
}

// Reads a posted report; answers the refusal itself and gives none when it cannot be taken.
std::optional<std::pair<Json, Json>> read_report(const Request& req, Response& res) {
  if (wire_length(req) > kMaxReportBytes) {
    refuse_report(res, 413, "Сообщение об ошибке больше 900 КиБ");
    return std::nullopt;
  }
  Json body = Json::parse(req.body, nullptr, false);
  // The list is built before `body` is moved into `received` below, and holds its own copies of
  // the names. Broken JSON comes back as a discarded value instead of an exception and gets the
  // same 400 as a wrong shape.
  auto files = body.is_discarded() ? std::nullopt : listed_files(body);
  if (!files) {
    refuse_report(res, 400, "Это не сообщение об ошибке");
    return std::nullopt;
  }
  Json received{{"path", req.path},
                {"content_type", req.get_header_value("Content-Type")},
                {"content_encoding", req.get_header_value("Content-Encoding")},
                {"length", wire_length(req)},
                {"body", std::move(body)}};
  // The first half goes into the table, the second into the answer, so each handler can move them
  // out separately.
  return std::pair{std::move(received), std::move(*files)};
}

Json image_parts(const Request& req) {
  // httplib keeps the parts by name; their place in the body gives their order.
  std::vector<std::pair<std::size_t, Json>> parts;
  for (const auto& [name, part] : req.files) {
    Json p{{"name", part.name},
           {"filename", part.filename},
           {"content_type", part.content_type},
           {"size", part.content.size()}};
    // A part without a filename is a plain form field and stays readable. A file is stored as
    // base64, because JSON strings must be UTF-8 and image bytes are not.
    if (part.filename.empty())
      p["text"] = part.content;
    else
      p["base64"] = base64(part.content);
    parts.emplace_back(req.body.find("name=\"" + name + "\""), std::move(p));
  }
  // Parts with the same name are found at the same position; the stable sort keeps them in the
  // order the map gave them.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [at, p] : parts)
    out.push_back(std::move(p));
  return out;
}

}  // namespace

void register_bug_reports(Community& community) {
  // Both API hosts share this table, so a draft made on one can be added to on the other. Each
  // handler holds a share of it, which keeps it alive as long as the routes.
  auto table = std::make_shared<BugReports>(community.base(kSiteHost));
  // Throws when `register_accounts` has not run yet, so that call must come first.
  Accounts& a = accounts(community);
  using Params = Host::Params;

  // Writes the 401 itself, so a handler that gets no nickname only has to return.
  auto signed_in = [&a](const Request& req, Response& res) -> std::optional<std::string> {
    auto who = a.account_for_request(req);
    if (!who) refuse_report(res, 401, "Сессия недействительна, войдите заново");
    return who ? std::optional<std::string>(who->nickname) : std::nullopt;
  };

  for (const char* name : {kEuApiHost, kRuApiHost}) {
    Host& host = community.host(name);
    host.post("/api/launcher/bug-reports",
              [table, signed_in](const Request& req, Response& res, const Params&) {
                auto who = signed_in(req, res);
                if (!who) return;
                auto report = read_report(req, res);
                if (!report) return;
                std::string id = table->create(*who, std::move(report->first));
                set_json(res, Json{{"id", id},
                                   {"url", table->get(id)->url},
                                   {"files", std::move(report->second)},
                                   {"images", 0}});
              });
    host.post("/api/launcher/bug-reports/([^/]+)/files",
              [table, signed_in](const Request& req, Response& res, const Params& p) {
                auto who = signed_in(req, res);
                if (!who) return;
                // Asked before the body is parsed: someone who does not own the draft gets the 404
                // whatever they sent.
                if (!table->owned(*who, p[0]))
                  return refuse_report(res, 404, "Нет такого сообщения");
                auto report = read_report(req, res);
                if (!report) return;
                table->add(*who, p[0], std::move(report->first));
                set_json(res, Json{{"id", p[0]}, {"files", std::move(report->second)}});
              });
    host.post("/api/reports/([^/]+)/images",
              [table, signed_in](const Request& req, Response& res, const Params& p) {
                auto who = signed_in(req, res);
                if (!who) return;
                if (!table->owned(*who, p[0]))
                  return refuse_report(res, 404, "Нет такого сообщения");
                // The part must have a filename; a plain text field called "image" is refused as
                // well.
                if (!req.has_file("image") || req.get_file_value("image").filename.empty())
                  return refuse_report(res, 400, "Нет изображения");
                // Measures the picture alone, without the multipart framing. Exactly 4194304 bytes
                // still pass.
                if (req.get_file_value("image").content.size() > kMaxImageBytes)
                  return refuse_report(res, 413, "Изображение слишком большое");
                table->add(*who, p[0],
                           Json{{"path", req.path},
                                {"content_type", req.get_header_value("Content-Type")},
                                {"length", wire_length(req)},
                                {"parts", image_parts(req)}});
                // Counted after the add, so the answer includes the post just stored.
                set_json(res, Json{{"images", table->images(p[0])}});
              });
  }

  community.host(kSiteHost).get(
      "/bug-reports/([0-9a-f-]{36})", [table](const Request&, Response& res, const Params& p) {
        auto d = table->get(p[0]);
        if (!d) {
          res.status = 404;
          set_body(res, "Нет такого сообщения", "text/plain; charset=utf-8");
          return;
        }
        res.status = 200;
        set_body(res,
                 fmt::format("<!doctype html><meta charset=\"utf-8\"><title>Сообщение об ошибке"
                             "</title><h1>Сообщение об ошибке {}</h1><p>Напишите, что случилось."
                             "</p>",
                             d->id),
                 "text/html; charset=utf-8");
      });

  community.add_control_route(
      "GET", "/control/bug-reports",
      [table](const Request&, Response& res, const Params&) { set_json(res, table->to_json()); });
  community.add_control_route("DELETE", "/control/bug-reports",
                              [table](const Request&, Response& res, const Params&) {
                                // Afterwards the old ids are unknown everywhere, so follow-up
                                // posts and the page answer 404 for them.
                                table->clear();
                                res.status = 204;
                              });
}

}  // namespace pellomire::community
