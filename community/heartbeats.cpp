/*
 * Answers launcher heartbeats on the two API hosts from a queue of scripted answers, falling back
 * to a default, and logs each one it accepts. One Heartbeats object is shared by the heartbeat
 * routes, which take from the queue, the control routes, which fill, list and clear it, and
 * in-process callers, who reach it through the module table. The script has its own mutex, since
 * requests arrive on several threads. A request passes the session check, then the form check, and
 * only then uses up a scripted answer.
 */
#include "community/heartbeats.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "community/accounts.hpp"
#include "community/community.hpp"
#include "community/json.hpp"

namespace pellomire::community {

namespace {

using Kind = HeartbeatAnswer::Kind;

// Read in both directions, by answer_from_json and kind_name, so a new Kind needs a row here:
// without one it cannot be parsed and is printed as "orders".
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKinds{{
    {Kind::Orders, "orders"},
    {Kind::Close, "close"},
    {Kind::Banned, "banned"},
    {Kind::Unauthorized, "unauthorized"},
    {Kind::NoContent, "no-content"},
    {Kind::Status, "status"},
}};

// Used by the real session check and, when the script gives no message, by the scripted
// Unauthorized answer, so the two bodies are then identical.
constexpr const char* kSessionGone = "Сессия недействительна, войдите заново";

std::string_view kind_name(Kind k) {
  for (const auto& [kind, name] : kKinds)
    if (kind == k) return name;
  return "orders";
}

bool is_run_id(const OrderedJson& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The form the launcher sends: every member present, "device" as text or null.
bool is_heartbeat(const OrderedJson& b) {
  // `contains` comes before `[]` because indexing a const object with an absent key is undefined
  // in nlohmann::json.
  auto text = [&](const char* key) { return b.contains(key) && b[key].is_string(); };
  return b.is_object() && b.contains("device") &&
         (b["device"].is_string() || b["device"].is_null()) && b.contains("ended") &&
         b["ended"].is_boolean() && text("os") && text("pack") && b.contains("run") &&
         is_run_id(b["run"]) && text("version");
}

void give(httplib::Response& res, const HeartbeatAnswer& a) {
  switch (a.kind) {
    case Kind::Orders:
    case Kind::Close: {
      Json body = Json::object();
      // A close without a message still sends an empty object, {"close": {}}, because the presence
      // of the member is what sets this answer apart from Orders.
      if (a.kind == Kind::Close)
        body["close"] = a.message ? Json{{"message", *a.message}} : Json::object();
      if (a.interval) body["interval"] = *a.interval;
      if (a.report) body["attach"] = Json{{"report", *a.report}};
      return set_json(res, body);
    }
    case Kind::Banned: {
      Json body{{"error", "Banned"}};
      if (a.message) body["errorMessage"] = *a.message;
      return set_json(res, body, 401);
    }
    case Kind::Unauthorized:
      return set_json(
          res, Json{{"error", "Unauthorized"}, {"errorMessage", a.message.value_or(kSessionGone)}},
          401);
    case Kind::NoContent:
      res.status = 204;
      return;
    case Kind::Status:
      return set_json(res, Json{{"error", fmt::format("scripted answer {}", a.status)}}, a.status);
  }
}

ModuleTable<Heartbeats>& heartbeat_table() {
  static ModuleTable<Heartbeats> t;
  return t;
}

}  // namespace

// Reports a refusal as the string alternative rather than by throwing. A body that failed to parse
// arrives as a discarded value, which is not an object, and is refused by the first check.
std::variant<HeartbeatAnswer, std::string> answer_from_json(const Json& j) {
  if (!j.is_object()) return std::string("an answer is a JSON object");
  HeartbeatAnswer a;
  for (const auto& [key, v] : j.items()) {
    if (key == "kind") {
      // A `kind` that is not text matches no row, so it gets the same message as an unknown name.
      auto it = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) {
        return v.is_string() && k.second == v.get<std::string>();
      });
      if (it == kKinds.end())
        return std::string("`kind` is orders, close, banned, unauthorized, no-content or status");
      a.kind = it->first;
    } else if (key == "account" && v.is_string()) {
      a.account = v.get<std::string>();
    } else if (key == "times" && v.is_number_integer()) {
      a.times = v.get<int>();
    } else if (key == "interval" && v.is_number_unsigned()) {
      // For parsed text this takes 20 but not -5 or 2.5, which fall through to the type error at
      // the end of the chain.
      a.interval = v.get<std::uint64_t>();
    } else if ((key == "report" || key == "message") && v.is_string()) {
      (key == "report" ? a.report : a.message) = v.get<std::string>();
    } else if (key == "status" && v.is_number_integer()) {
      a.status = v.get<int>();
    } else {
      return fmt::format("`{}` is not a member of an answer, or not of its type", key);
    }
  }
  // Checks that involve the finished answer wait until the loop is over, so member order does not
  // matter. `times` of -1 or 3 passes; 0 and -2 are refused.
  if (a.times == 0 || a.times < -1) return std::string("`times` is -1 or a positive number");
  if (a.kind == Kind::Status && (a.status < 400 || a.status > 599))
    return std::string("`status` is from 400 to 599");
  return a;
}

// Writes a form that answer_from_json reads back: optional members appear only when set, and
// `status` only for the kind that uses it.
Json answer_to_json(const HeartbeatAnswer& a) {
  Json j{{"kind", kind_name(a.kind)}, {"times", a.times}};
  if (!a.account.empty()) j["account"] = a.account;
  if (a.interval) j["interval"] = *a.interval;
  if (a.report) j["report"] = *a.report;
  if (a.message) j["message"] = *a.message;
  if (a.kind == Kind::Status) j["status"] = a.status;
  return j;
}

std::uint64_t Heartbeats::script(HeartbeatAnswer answer) {
  // Repeated here for callers in the same process, who do not come through answer_from_json. An
  // answer with 0 uses would match in take() but never be counted down or erased, so it would act
  // like -1.
  if (answer.times == 0 || answer.times < -1)
    throw std::invalid_argument("an answer is given -1 or a positive number of times");
  std::lock_guard lock(mutex_);
  // The id is drawn under the same lock as the push, so ids rise along the queue. clear_script
  // leaves the counter alone, so an id is not given out again.
  std::uint64_t id = next_id_++;
  script_.push_back({id, std::move(answer)});
  return id;
}

// Search and countdown share one lock, so two heartbeats at once cannot both get the last use. The
// queue's order decides: a standing answer (-1) hides later ones for the same account, and one for
// anyone hides those after it.
std::optional<HeartbeatAnswer> Heartbeats::take(const std::string& nickname) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(script_.begin(), script_.end(), [&](const Scripted& s) {
    return s.answer.account.empty() || s.answer.account == nickname;
  });
  if (it == script_.end()) return std::nullopt;
  // Copied before the countdown, because the erase below destroys the entry. From 2 uses the entry
  // stays with 1; from 1 it reaches 0 and goes.
  HeartbeatAnswer a = it->answer;
  if (it->answer.times > 0 && --it->answer.times == 0) script_.erase(it);
  return a;
}

void Heartbeats::clear_script() {
  std::lock_guard lock(mutex_);
  script_.clear();
}

Json Heartbeats::script_json() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& s : script_) {
    Json j = answer_to_json(s.answer);
    // `id` is added for listing only; answer_from_json refuses it as an unknown member, so a
    // listed answer cannot be posted back unchanged.
    j["id"] = s.id;
    out.push_back(std::move(j));
  }
  return out;
}

OrderedJson Heartbeats::to_json() const {
  return list_json([](const ReceivedHeartbeat& h) {
    return OrderedJson{{"seq", h.seq},   {"host", h.host},           {"nickname", h.nickname},
                       {"uuid", h.uuid}, {"heartbeat", h.heartbeat}, {"status", h.status}};
  });
}

Heartbeats& heartbeats(const Community& community) {
  return heartbeat_table().get(community, "this community takes no heartbeats");
}

// The handlers share ownership of the Heartbeats object but hold the account service by plain
// pointer, so that service must live as long as the routes can be called.
void register_heartbeats(Community& community) {
  auto beats = std::make_shared<Heartbeats>();
  heartbeat_table().put(community, beats);
  Accounts* service = &accounts(community);
  for (const char* name : {kEuApiHost, kRuApiHost}) {
    community.host(name).post("/api/launcher/heartbeat", [beats, service, name](
                                                             const httplib::Request& req,
                                                             httplib::Response& res,
                                                             const Host::Params&) {
      // Checked before the body, so a request without a session gets 401 even if its body is
      // malformed, and leaves both the script and the log untouched.
      auto who = service->account_for_request(req);
      if (!who)
        return set_json(res, Json{{"error", "Unauthorized"}, {"errorMessage", kSessionGone}}, 401);
      // With exceptions turned off, bad JSON gives a discarded value instead of throwing, and the
      // answer is a 400.
      OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
      if (body.is_discarded() || !is_heartbeat(body))
        return refuse(res, 400, "a heartbeat has device, ended, os, pack, run and version");
      if (auto scripted = beats->take(who->nickname)) {
        give(res, *scripted);
      } else if (body["ended"].get<bool>()) {
        res.status = 204;
      } else {
        set_json(res, Json{{"interval", 20}});
      }
      // Logged last because the entry records the status just set.
      beats->add(ReceivedHeartbeat{0, name, who->nickname, who->uuid, req.body, body, res.status});
    });
  }
  community.add_control_route(
      "POST", "/control/heartbeats/answers",
      [beats, service](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        auto parsed = answer_from_json(Json::parse(req.body, nullptr, false));
        if (auto* why = std::get_if<std::string>(&parsed)) return refuse(res, 400, *why);
        auto answer = std::get<HeartbeatAnswer>(std::move(parsed));
        if (!answer.account.empty()) {
          auto who = service->find(answer.account);
          if (!who) return refuse(res, 404, fmt::format("there is no account {}", answer.account));
          // take() compares nicknames exactly, so the account's own spelling replaces whatever
          // text find() accepted.
          answer.account = who->nickname;
        }
        set_json(res, Json{{"id", beats->script(std::move(answer))}});
      });
  // Two separate lists: this one clears the waiting answers, the next one the received heartbeats.
  add_list_routes(
      community, "/control/heartbeats/answers", [beats] { return beats->script_json().dump(); },
      [beats] { beats->clear_script(); });
  add_list_routes(
      community, "/control/heartbeats", [beats] { return beats->to_json().dump(); },
      [beats] { beats->clear(); });
}

}  // namespace pellomire::community
