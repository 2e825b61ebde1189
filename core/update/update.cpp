/*
 * Finds a newer release, downloads its package and puts it in place of an installed file once its
 * minisign signature and signed file name hold. A check asks the endpoints in order and compares
 * the first readable manifest's version with the running one. A download streams into a side file
 * and renames it when complete, without looking at the signature. Checking and installing stream
 * the package file through a SignatureCheck, which must be started, fed the bytes in order and
 * finished once; then its trusted comment is matched against the offered address and version.
 */
#include "core/update/update.hpp"

#include <sodium.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/url.hpp"
#include "platform/files.hpp"

namespace pellomire::core::update {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Versions

namespace {

// Empty text is not a number here, so callers need no separate test for it. Only ASCII digits
// count, whatever the locale.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads one of the three version numbers: "0" is taken, while "", "01" and a value past 64 bits
// give none.
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a final 5 still
    // fits and gives UINT64_MAX, while for a final 6 the limit drops to 1844674407370955160 and
    // the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros when `numeric_rule`.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs once more after each dot, so a leading, doubled or trailing dot, or empty text, shows up
  // as an empty part and is refused. After a trailing dot, start equals s.size(), which substr
  // still accepts.
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
      return std::nullopt;
    // "0" and "01a" pass, "01" does not: the rule concerns identifiers made of digits alone. Build
    // metadata is read with the rule off, so "+001" is accepted.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Two numeric identifiers without leading zeros: the longer is the larger, else byte order.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Working on the text lets pre-release numbers of any length be compared without overflow: "9"
  // is below "10" by length, "19" below "21" by bytes. Leading zeros would break this, and
  // parse_semver lets none through.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

// Cuts the text from its tail: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+b-5" gives build "b-5", pre-release {"rc", "1"} and 1, 2, 3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The plus sign must be looked for before the hyphen, as build metadata may hold hyphens: in
  // "1.0.0+a-b" the hyphen starts no pre-release.
  if (std::size_t plus = rest.find('+'); plus != rest.npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first hyphen ends the numbers; later ones belong to the identifiers, so "1.0.0-a-b" has
  // the single identifier "a-b".
  if (std::size_t dash = rest.find('-'); dash != rest.npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == rest.npos)) return std::nullopt;
    auto n = version_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = dot == rest.npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

// Orders versions by number, then by pre-release. Build metadata is not looked at, so "1.0.0+a"
// and "1.0.0+b" come out equal and check() sees no update between them.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Two numbers compare by value, so "rc.2" is below "rc.10"; a number ranks below a word, so
    // "1.0.0-1" is below "1.0.0-alpha"; two words compare by bytes, which puts capitals before
    // small letters.
    if (xn && yn) {
      c = compare_numeric(x, y);
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  // Reached when the shared identifiers are all equal: the longer list ranks higher, so "alpha" is
  // below "alpha.1". Two plain releases have empty lists and come out equal.
  return a.pre.size() <=> b.pre.size();
}

namespace {

bool is_leap(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table unchecked; is_rfc3339 tests the month
// before it gets here.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// `n` digits at `pos` as a number, advancing `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure pos stays where it was; it moves only after the whole group of digits has been
  // read.
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

// Takes exactly one character out of the given set and steps over it. A mismatch leaves pos alone,
// so the caller can try another set at the same place.
bool expect(std::string_view s, std::size_t& pos, std::string_view one_of) {
  if (pos >= s.size() || one_of.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

// Walks the text once with the cursor p, and each part must be in range before the next is read.
// "2024-02-29T10:00:00Z" passes, as 2024 is a leap year; with 2023 the day is past the 28 that
// February has and it fails.
bool is_rfc3339(std::string_view s) {
  std::size_t p = 0;
  auto year = digits(s, p, 4);
  if (!year || !expect(s, p, "-")) return false;
  auto month = digits(s, p, 2);
  if (!month || *month < 1 || *month > 12 || !expect(s, p, "-")) return false;
  auto day = digits(s, p, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month) || !expect(s, p, "Tt")) return false;
  auto hour = digits(s, p, 2);
  if (!hour || *hour > 23 || !expect(s, p, ":")) return false;
  auto minute = digits(s, p, 2);
  if (!minute || *minute > 59 || !expect(s, p, ":")) return false;
  auto second = digits(s, p, 2);
  // 60 is a leap second.
  if (!second || *second > 60) return false;
  // A fraction may have any number of digits but needs at least one, so "10:00:00.Z" is refused.
  if (p < s.size() && s[p] == '.') {
    std::size_t start = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9')
      ++p;
    if (p == start) return false;
  }
  // A zone is required, either Z or a signed offset such as "+03:00". Both endings demand that p
  // has reached the end, so trailing text is refused.
  if (expect(s, p, "Zz")) return p == s.size();
  if (!expect(s, p, "+-")) return false;
  auto off_hour = digits(s, p, 2);
  if (!off_hour || *off_hour > 23 || !expect(s, p, ":")) return false;
  auto off_minute = digits(s, p, 2);
  return off_minute && *off_minute <= 59 && p == s.size();
}

// The key looked up in a manifest's `platforms`, for example "linux-x86_64". It is joined from
// literals at compile time, so the view stays valid for the whole run. A system or processor
// without a branch here stops the build.
std::string_view platform_key() {
  // The one place that names this machine's package.
#if defined(_WIN32)
#define PM_UPDATE_OS "windows"
#elif defined(__APPLE__)
#define PM_UPDATE_OS "darwin"
#elif defined(__linux__)
#define PM_UPDATE_OS "linux"
#else
#error "no update platform name for this system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define PM_UPDATE_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define PM_UPDATE_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define PM_UPDATE_ARCH "i686"
#elif defined(__arm__)
#define PM_UPDATE_ARCH "armv7"
#else
#error "no update platform name for this processor"
#endif
  return PM_UPDATE_OS "-" PM_UPDATE_ARCH;
#undef PM_UPDATE_OS
#undef PM_UPDATE_ARCH
}

}  // namespace pellomire::core::update

// ---------------------------------------------------------------------------------------------
// The manifest

namespace pellomire::core::update {
namespace {

// The document as the reader sees it; `version` and `name` are one member under two names.
struct ManifestDocument {
  // Optional members keep "absent" apart from "empty", which lets read_manifest decide what is
  // required from the combination of members present.
  std::optional<std::string> version;
  std::optional<std::string> name;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace
}  // namespace pellomire::core::update

namespace pellomire::core::json {

// Ties each JSON member name to the field it fills. A new manifest member has to be added here as
// well as to the struct.
template <>
struct Record<update::ManifestDocument> {
  static constexpr std::string_view expecting = "struct UpdateManifest";
  using D = update::ManifestDocument;
  static constexpr auto fields = Fields{
      field("version", &D::version),     field("name", &D::name),
      field("notes", &D::notes),         field("pub_date", &D::pub_date),
      field("platforms", &D::platforms), field("url", &D::url),
      field("signature", &D::signature),
  };
};

}  // namespace pellomire::core::json

namespace pellomire::core::update {

// Turns the text into a manifest that the rest can rely on: the version parses, a given date is
// well formed, and without `platforms` both the address and the signature are present. The fields
// are moved over only after these tests.
Result<UpdateManifest, std::string> read_manifest(std::string_view text) {
  auto doc = json::from_text<ManifestDocument>(text);
  if (!doc.ok()) return doc.error().text();
  ManifestDocument& d = *doc;
  // With both names given there would be two candidates for the version, so the manifest is
  // refused even when they agree.
  if (d.version && d.name) return std::string("duplicate field `version` (given also as `name`)");
  if (!d.version && !d.name) return std::string("missing field `version`");
  UpdateManifest m;
  m.version = d.version ? std::move(*d.version) : std::move(*d.name);
  if (!parse_semver(m.version)) return std::string("`version` is not a semantic version");
  if (d.pub_date && !is_rfc3339(*d.pub_date))
    return std::string("`pub_date` is not an RFC 3339 date-time");
  // An empty `platforms` object still counts as given, so no top-level address is asked for;
  // package_for then finds no entry for any key.
  if (!d.platforms) {
    if (!d.url) return std::string("missing field `url` (and no `platforms`)");
    if (!d.signature) return std::string("missing field `signature` (and no `platforms`)");
  }
  m.notes = std::move(d.notes);
  m.pub_date = std::move(d.pub_date);
  m.platforms = std::move(d.platforms);
  m.url = std::move(d.url);
  m.signature = std::move(d.signature);
  return m;
}

// A manifest with `platforms` is judged by that map alone: a missing key is an error, and a
// top-level address is not used as a fallback.
Result<PlatformEntry, std::string> package_for(const UpdateManifest& manifest,
                                               std::string_view key) {
  if (manifest.platforms) {
    auto it = manifest.platforms->find(std::string(key));
    if (it == manifest.platforms->end())
      return fmt::format("в описании обновления нет пакета для платформы {}", key);
    return it->second;
  }
  // After read_manifest both values are present in this form, so the empty defaults matter only
  // for a manifest built some other way.
  return PlatformEntry{manifest.url.value_or(""), manifest.signature.value_or("")};
}

// ---------------------------------------------------------------------------------------------
// The check

std::vector<Region> check_order(const Region& active, const std::vector<Region>& table) {
  // The active region goes first, even when the table lacks it, and the others keep the table's
  // order. With active B and table A, B, C the result is B, A, C.
  std::vector<Region> out{active};
  for (const Region& r : table) {
    if (r.id != active.id) out.push_back(r);
  }
  return out;
}

namespace {

// The parser's reason when the text is no absolute address.
std::optional<std::string> url_parse_error(const std::string& text) {
  Url u;
  // The flag makes curl accept schemes it has no support for, so only the form of the address is
  // judged here. That the scheme is https is tested in check().
  CURLUcode rc = u.set(CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

}  // namespace

// Gives one manifest address per region in the same order, so the order from check_order becomes
// the order of asking. One address that does not parse fails the whole list.
Result<std::vector<std::string>, std::string> update_endpoints(const std::vector<Region>& regions) {
  std::vector<std::string> out;
  for (const Region& r : regions) {
    std::string url = r.files_base + "/latest.json";
    if (auto err = url_parse_error(url)) return fmt::format("{}: {}", url, *err);
    out.push_back(std::move(url));
  }
  return out;
}

namespace {

// An address for which url_origin gives no origin counts as not https.
bool is_https(const std::string& url) {
  auto origin = url_origin(url);
  return origin && origin->starts_with("https://");
}

// One response body in two readings: the typed manifest for decisions, and the raw JSON handed on
// with the found update.
struct Answer {
  UpdateManifest manifest;
  nlohmann::json raw;
};

// One endpoint's manifest, or why it gave none.
runtime::Task<Result<Answer>> ask(std::string url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.max_body = bounds::kUpdateManifest;
  req.header("accept", "application/json");
  auto sent = co_await http::send(std::move(req));
  if (!sent.ok()) co_return http::failure_error(url, sent.error());
  const http::Response& res = *sent;
  // The status is looked at before the body, so an error page is reported as an HTTP error and not
  // as a malformed manifest.
  if (res.head.status < 200 || res.head.status > 299)
    co_return CoreError::http(url, http::status_error(res.head.status));
  const std::string context = json::document_context(url, "описание обновления");
  auto manifest = read_manifest(res.body);
  if (!manifest.ok()) {
    co_return json::to_core_error(context,
                                  json::JsonError{std::move(manifest).error(), std::nullopt});
  }
  // The reader took the whole text already; the raw value cannot fail where it did not.
  auto raw = json::from_text<nlohmann::json>(res.body);
  if (!raw.ok()) co_return json::to_core_error(context, raw.error());
  co_return Answer{std::move(manifest).value(), std::move(raw).value()};
}

}  // namespace

// Has three outcomes: an error, an empty optional when nothing newer is offered, or the update.
// The running version and every endpoint are tested before the first request, so one address that
// is not https stops the check even if an earlier one would have answered.
runtime::Task<Result<std::optional<FoundUpdate>>> check(CheckOptions options) {
  auto current = parse_semver(options.current_version);
  if (!current) {
    co_return CoreError::other(
        fmt::format("версия лаунчера {} не является семантической", options.current_version));
  }
  if (options.endpoints.empty()) co_return CoreError::other("не задан ни один адрес обновлений");
  for (const std::string& url : options.endpoints) {
    if (!is_https(url))
      co_return CoreError::other(fmt::format("адрес обновлений не https: {}", url));
  }

  std::optional<Answer> found;
  std::vector<std::string> reasons;
  // The first endpoint with a readable manifest ends the search; later ones are not asked whether
  // they have a newer version. Failures are only collected, and are reported together when no
  // endpoint answers.
  for (const std::string& url : options.endpoints) {
    auto answer = co_await ask(url, options.request_timeout);
    if (answer.ok()) {
      found = std::move(answer).value();
      break;
    }
    reasons.push_back(answer.error().display());
  }
  if (!found) {
    co_return CoreError::other(
        fmt::format("не удалось получить описание обновления: {}", fmt::join(reasons, "; ")));
  }

  // Done before the versions are compared, so a manifest without a package for this platform is an
  // error even when its version is not newer.
  auto package = package_for(found->manifest, platform_key());
  if (!package.ok()) co_return CoreError::other(package.error());
  // Dereferenced below without a test because read_manifest has already refused any version that
  // does not parse.
  auto offered = parse_semver(found->manifest.version);
  // An equal or older offer is no update, so the launcher is never moved back to an earlier
  // version from here.
  if (compare_versions(*offered, *current) <= 0) co_return std::optional<FoundUpdate>();

  FoundUpdate u;
  u.current_version = options.current_version;
  u.version = found->manifest.version;
  // The date is copied out before the raw value is moved into the result; after that move the
  // iterator must not be used.
  if (found->raw.is_object()) {
    auto it = found->raw.find("pub_date");
    if (it != found->raw.end() && it->is_string()) u.date = it->get<std::string>();
  }
  u.body = found->manifest.notes;
  u.raw_json = std::move(found->raw);
  u.package = std::move(package).value();
  co_return std::optional<FoundUpdate>(std::move(u));
}

// ---------------------------------------------------------------------------------------------
// Download

namespace {

// A package past the build's bound, named by its address or its file.
std::string too_large_package(std::string_view where, std::uint64_t max_bytes) {
  return fmt::format("пакет обновления {} больше {}: такой большой пакет лаунчер не принимает",
                     where, byte_size_text(max_bytes));
}

// Writes the response body to the temporary file as it arrives. When it refuses to go on it leaves
// the reason in status or io_error, which download_package reads after the send. It keeps only a
// reference to the callbacks, so they must outlive it.
class PackageSink final : public http::BodySink {
 public:
  PackageSink(fs::path temp, DownloadCallbacks& callbacks)
      : temp_(std::move(temp)), callbacks_(callbacks) {}

  bool on_head(const http::Head& head) override {
    status = head.status;
    // Refused before the file is opened, so the body of an error answer never lands in the package
    // file.
    if (head.status < 200 || head.status > 299) return false;
    if (auto ec = file.open(temp_)) {
      io_error = CoreError::io(temp_, ec);
      return false;
    }
    opened = true;
    // The length is passed on only if the whole header value is a number that fits: "123" gives
    // 123, while "123x" or an overflowing value gives none. It only informs the callback and
    // limits nothing.
    std::optional<std::uint64_t> length;
    if (auto v = http::header_value(head.headers, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec == std::errc() && end == v->data() + v->size()) length = n;
    }
    if (callbacks_.started) callbacks_.started(length);
    return true;
  }

  bool on_data(std::string_view chunk) override {
    if (auto ec = file.write(chunk)) {
      io_error = CoreError::io(temp_, ec);
      return false;
    }
    // Reports the size of this chunk and not a running total, and only after the chunk has been
    // written.
    if (callbacks_.received) callbacks_.received(chunk.size());
    return true;
  }

  std::optional<std::uint16_t> status;
  std::optional<CoreError> io_error;
  platform::OutputFile file;
  bool opened = false;

 private:
  fs::path temp_;
  DownloadCallbacks& callbacks_;
};

}  // namespace

// On success the target holds the complete body; a failed transfer leaves an existing target
// untouched. The signature is not examined here, so the file must still go through check_package
// or install_package.
runtime::Task<Status> download_package(std::string url, fs::path target,
                                       DownloadCallbacks callbacks, DownloadLimits limits) {
  if (!is_https(url))
    co_return CoreError::other(fmt::format("адрес пакета обновления не https: {}", url));
  fs::path temp = target;
  // The side file sits in the target's own directory, which keeps the final rename within one file
  // system.
  temp += ".part";
  fs::path parent = target.parent_path();
  auto make_parent = [parent] {
    std::error_code ec;
    // A target given as a bare file name has an empty parent, and then there is no directory to
    // create.
    if (!parent.empty()) fs::create_directories(parent, ec);
    return ec;
  };
  std::error_code made = co_await runtime::blocking(std::move(make_parent));
  if (made) co_return CoreError::io(parent, made);

  http::Request req;
  req.url = url;
  req.max_body = limits.max_bytes;
  req.timeout = limits.timeout;
  PackageSink sink(temp, callbacks);
  auto sent = co_await http::send(std::move(req), &sink);

  // The sink's reasons are asked first: they name the disk error or HTTP status itself, where the
  // send result may only tell that the transfer stopped.
  std::optional<CoreError> failure;
  if (sink.io_error) {
    failure = std::move(*sink.io_error);
  } else if (sink.status && (*sink.status < 200 || *sink.status > 299)) {
    failure = CoreError::http(url, http::status_error(*sink.status));
  } else if (!sent.ok() && sent.error().kind == http::FailureKind::TooLarge) {
    failure = CoreError::other(too_large_package(url, limits.max_bytes));
  } else if (!sent.ok()) {
    failure = CoreError::http(url, sent.error().source);
  }
  // Closes the file before renaming or removing it, as Windows may refuse either on an open file.
  // It captures the sink by reference, which holds because the coroutine waits for it before the
  // sink goes away.
  auto finish = [&sink, temp, target, failed = failure.has_value()]() -> Status {
    std::error_code close_ec = sink.file.close();
    std::error_code ec;
    // A failed close is treated like a failed download, since the last bytes may not have reached
    // the file.
    if (failed || close_ec) {
      fs::remove(temp, ec);
      if (close_ec) return CoreError::io(temp, close_ec);
      return {};
    }
    fs::rename(temp, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return CoreError::io(target, ec);
    }
    return {};
  };
  Status placed = co_await runtime::blocking(std::move(finish));
  // The download's own failure wins over a trouble met while cleaning up after it.
  if (failure) co_return std::move(*failure);
  co_return placed;
}

// ---------------------------------------------------------------------------------------------
// Signatures

namespace {

// The static runs sodium_init once, even with several threads. Its result is 0 on the first start
// and 1 if the library was started elsewhere, so only a negative value is a failure.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium cannot start");
}

// Drops the decoder's reason, because each caller reports which part of the key or signature was
// unreadable.
std::optional<std::string> base64_strict(std::string_view text) {
  auto r = base64_decode(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The lines of a minisign file: split at line feeds, a carriage return before one dropped; the
// file may end with one line break.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The lines are views into the given text, so the decoded file must outlive them. "a\r\nb\n"
  // gives "a" and "b"; a second line break at the end would add an empty line, which the callers'
  // exact line counts then refuse.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return lines;
}

// The trailing space is part of the prefix: start() cuts off exactly this many characters, and a
// wrong count would change the signed comment.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

CoreError bad_key(std::string_view why) {
  return CoreError::other(
      fmt::format("ключ проверки обновлений в настройках сборки негоден: {}", why));
}

CoreError bad_signature(std::string_view why) {
  return CoreError::other(fmt::format("подпись обновления не принята: {}", why));
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Base64 is undone twice: the setting holds a whole minisign key file in base64, and the second
// line of that file is base64 again.
Result<PublicKey> read_public_key(std::string_view base64_file) {
  if (base64_file.empty()) return bad_key("ключ не задан");
  auto file = base64_strict(base64_file);
  if (!file) return bad_key("не base64");
  auto lines = file_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return bad_key("не файл открытого ключа minisign");
  auto raw = base64_strict(lines[1]);
  // The 42 bytes are a 2-byte algorithm name, an 8-byte key id and the 32-byte Ed25519 key, hence
  // the offsets 2 and 10 in the copies below.
  if (!raw || raw->size() != 2 + 8 + 32) return bad_key("строка ключа повреждена");
  if (raw->substr(0, 2) != "Ed") return bad_key("неизвестный алгоритм ключа");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// What is kept between start() and finish(). prehashed decides which of the two hash states is in
// use; the other one stays untouched.
struct SignatureCheck::State {
  bool prehashed = false;
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // The second signature of the file, which covers the first signature and the trusted comment.
  std::array<unsigned char, crypto_sign_BYTES> global{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  std::string comment;
  // The prehashed form's digest of the bytes, or the legacy form's SHA-512 of R, the key and
  // the bytes.
  crypto_generichash_state hash{};
  crypto_hash_sha512_state sha512{};
};

namespace {

// Ed25519 (RFC 8032) over a message whose SHA-512 with R and the key in front is `h`, checked as
// libsodium's crypto_sign_verify_detached checks it, only with the message read a piece at a
// time instead of whole: S below the group order, the key a canonical point of the curve and
// neither it nor R of small order, and [S]B - [k]A giving R back byte for byte, k being h
// reduced. A key with a small-order component is a key like any other; libsodium's product of a
// point takes only points of the prime-order group, so the key is split into its part there,
// A0 = [1/8]([8]A), and the rest T = A - A0, whose order divides 8: [k]A = [k]A0 + [k mod 8]T.
bool ed25519_holds(const unsigned char* signature, const unsigned char* key,
                   const unsigned char (&h)[crypto_hash_sha512_BYTES]) {
  using Point = std::array<unsigned char, 32>;
  // The first half of a signature is the point R, the second half the scalar S.
  const unsigned char* r = signature;
  const unsigned char* s = signature + 32;
  // The encoding of the neutral point: y = 1 in little-endian order, with the sign bit clear.
  const Point identity = {1};
  auto twice = [](const Point& p, Point& out) {
    return crypto_core_ed25519_add(out.data(), p.data(), p.data()) == 0;
  };
  // [8]P; false for bytes that are no point of the curve.
  auto times_eight = [&](const unsigned char* p, Point& out) {
    // Doubles three times, P to 2P to 4P to 8P, with a and b taking turns as input and output. The
    // first addition already fails for bytes that are no point.
    Point a;
    std::memcpy(a.data(), p, a.size());
    Point b;
    return twice(a, b) && twice(b, a) && twice(a, out);
  };

  // Reducing S modulo the group order leaves it unchanged only if it was below the order. Without
  // this test S plus the order would pass as a second signature for the same message. The
  // reduction takes 64 bytes, so the upper half is zero.
  unsigned char wide[64] = {};
  std::memcpy(wide, s, 32);
  unsigned char reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, s, 32) != 0) return false;
  // y below 2^255 - 19.
  bool y_at_or_past_field = key[0] >= 0xed && (key[31] & 0x7f) == 0x7f;
  // In little-endian bytes 2^255 - 19 is ed, thirty times ff, then 7f. A key is at or past it only
  // if bytes 1 to 30 are all ff and the two ends, with the sign bit masked off, are large enough
  // too.
  for (int i = 1; i < 31; ++i)
    y_at_or_past_field = y_at_or_past_field && key[i] == 0xff;
  if (y_at_or_past_field) return false;
  Point key8;
  // If eight times the key is the neutral point, the key has small order and is refused.
  if (!times_eight(key, key8) || key8 == identity) return false;

  // 1/8 modulo the group order.
  unsigned char eight[32] = {8};
  unsigned char inverse_eight[32];
  // a0 becomes the key's part in the prime-order group and t what is left over. For an ordinary
  // key t is the neutral point, and adding it further down changes nothing.
  Point a0;
  Point t;
  if (crypto_core_ed25519_scalar_invert(inverse_eight, eight) != 0 ||
      crypto_scalarmult_ed25519_noclamp(a0.data(), inverse_eight, key8.data()) != 0 ||
      crypto_core_ed25519_sub(t.data(), key, a0.data()) != 0)
    return false;

  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, h);
  // libsodium's products refuse a zero scalar, whose product is the neutral point.
  Point sb = identity;
  // Starts as the neutral point so that a zero k, for which the multiplication is skipped, still
  // leaves the right product.
  Point ka = identity;
  if (!sodium_is_zero(s, 32) && crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0)
    return false;
  if (!sodium_is_zero(k, 32) && crypto_scalarmult_ed25519_noclamp(ka.data(), k, a0.data()) != 0)
    return false;
  // The low three bits of the first byte are k mod 8, as scalars are little-endian. A first byte
  // of 0x1d is 29, so t is added 5 times; further multiples of 8 would add nothing.
  for (int i = 0; i < (k[0] & 7); ++i)
    if (crypto_core_ed25519_add(ka.data(), ka.data(), t.data()) != 0) return false;
  Point check;
  if (crypto_core_ed25519_sub(check.data(), sb.data(), ka.data()) != 0) return false;
  // The rebuilt point must equal R byte for byte; crypto_verify_32 returns 0 for equal input.
  if (crypto_verify_32(check.data(), r) != 0) return false;
  // R is then a point; of small order it is refused.
  Point r8;
  return times_eight(r, r8) && r8 != identity;
}

}  // namespace

// A check that has been moved from holds no state, so neither its comment nor update() or finish()
// may be used afterwards.
SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr needs the complete State to
// delete it.
SignatureCheck::~SignatureCheck() = default;

// Until finish() has succeeded this is merely text from the signature file; only then is it known
// to be signed. The reference lives as long as the state.
const std::string& SignatureCheck::trusted_comment() const {
  return state_->comment;
}

// Takes the signature file apart and prepares the hash, before any byte of the package is needed.
// libsodium is started first because everything after it in the check depends on it.
Result<SignatureCheck> SignatureCheck::start(std::string_view base64_signature,
                                             const PublicKey& key) {
  ensure_sodium();
  auto file = base64_strict(base64_signature);
  if (!file) return bad_signature("не base64");
  auto lines = file_lines(*file);
  // A signature file has four lines: the untrusted comment, the signature, the trusted comment and
  // the global signature over the two before it.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad_signature("не файл подписи minisign");
  auto sig = base64_strict(lines[1]);
  // 74 bytes: a 2-byte algorithm name, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES)
    return bad_signature("строка подписи повреждена");
  auto global = base64_strict(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return bad_signature("глобальная подпись повреждена");

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return bad_signature("неизвестный алгоритм подписи");
  // The id only gives a clearer message when another key signed the package. It proves nothing by
  // itself; the proof comes in finish().
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return bad_signature("подписано другим ключом");

  auto state = std::make_unique<State>();
  // The two names differ only in case: "ED" signs a BLAKE2b digest of the package, "Ed" signs the
  // package bytes themselves.
  state->prehashed = algorithm == "ED";
  std::memcpy(state->signature.data(), sig->data() + 10, crypto_sign_BYTES);
  std::memcpy(state->global.data(), global->data(), crypto_sign_BYTES);
  std::memcpy(state->key.data(), key.key.data(), crypto_sign_PUBLICKEYBYTES);
  state->comment = std::string(lines[2].substr(kTrusted.size()));
  if (state->prehashed) {
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    crypto_hash_sha512_init(&state->sha512);
    // Ed25519 hashes R, then the key, then the message. R and the key must go in here, ahead of
    // the first update(), or the legacy form could not be checked in pieces.
    crypto_hash_sha512_update(&state->sha512, state->signature.data(), 32);
    crypto_hash_sha512_update(&state->sha512, state->key.data(), state->key.size());
  }
  return SignatureCheck(std::move(state));
}

// How the bytes are cut into pieces makes no difference, but their order does, and all of them
// must come before finish().
void SignatureCheck::update(std::string_view piece) {
  if (state_->prehashed) {
    crypto_generichash_update(&state_->hash, bytes_of(piece), piece.size());
  } else {
    crypto_hash_sha512_update(&state_->sha512, bytes_of(piece), piece.size());
  }
}

// Closes the running hash, so it can be called only once per check. The package's signature is
// tested first and the comment's second; success means that both hold.
Status SignatureCheck::finish() {
  State& st = *state_;
  bool verified = false;
  if (st.prehashed) {
    // The prehashed form signs this 64-byte digest, so libsodium's ordinary verification can be
    // used with the digest as the message.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st.hash, digest, sizeof digest);
    verified =
        crypto_sign_verify_detached(st.signature.data(), digest, sizeof digest, st.key.data()) == 0;
  } else {
    unsigned char h[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&st.sha512, h);
    verified = ed25519_holds(st.signature.data(), st.key.data(), h);
  }
  if (!verified) return bad_signature("подпись не совпадает с пакетом");

  // The trusted comment is signed together with the signature it follows.
  std::string signed_comment(reinterpret_cast<const char*>(st.signature.data()), crypto_sign_BYTES);
  signed_comment.append(st.comment);
  // The length is passed explicitly, since the signature bytes at the front may contain zeros.
  if (crypto_sign_verify_detached(st.global.data(), bytes_of(signed_comment), signed_comment.size(),
                                  st.key.data()) != 0)
    return bad_signature("подпись доверенного комментария не совпадает");
  return {};
}

// The check for bytes already in memory. It proves who signed them, but does not compare the
// trusted comment with an address or version; check_signed_file does that.
Status verify_signature(std::string_view bytes, std::string_view base64_signature,
                        const PublicKey& key) {
  PM_TRY(SignatureCheck check, SignatureCheck::start(base64_signature, key));
  check.update(bytes);
  return check.finish();
}

namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The version stands in the name by itself: not inside a longer number or word before it ("v"
// alone may lead it), not followed by more of a version ("0.12.1" is not in "0.12.10" or
// "0.12.1.5").
bool names_version(std::string_view name, std::string_view version) {
  // Goes on one character past each hit, because an earlier occurrence may be part of a longer
  // number while a later one stands alone: for "2.1" the name "12.1-2.1.zip" fails at the first
  // and passes at the second.
  for (std::size_t at = name.find(version); at != std::string_view::npos;
       at = name.find(version, at + 1)) {
    std::size_t end = at + version.size();
    bool left = at == 0 || !(is_alnum(name[at - 1]) || name[at - 1] == '.');
    // In "app-v1.2.3" the v follows a hyphen and is accepted; in "rev1.2.3" it ends a word and is
    // not.
    if (!left && (name[at - 1] == 'v' || name[at - 1] == 'V'))
      left = at == 1 || !(is_alnum(name[at - 2]) || name[at - 2] == '.');
    // A dot after the version is fine when no digit follows, so "app-1.2.3.zip" names 1.2.3 while
    // "app-1.2.3.4.zip" does not.
    bool right = end == name.size() ||
                 !(is_alnum(name[end]) || name[end] == '+' ||
                   (name[end] == '.' && end + 1 < name.size() && is_digit(name[end + 1])));
    if (left && right) return true;
  }
  return false;
}

// The last segment of the address's path, unescaped; none when the address does not parse.
std::optional<std::string> address_file_name(std::string_view url) {
  Url u;
  if (u.set(CURLUPART_URL, std::string(url)) != CURLUE_OK) return std::nullopt;
  // The path leaves out the query and fragment, and "a%20b.zip" becomes "a b.zip". Unescaping
  // comes before the cut, so an escaped slash also ends a segment. A path ending in a slash gives
  // an empty name, which the caller refuses.
  auto path = u.get(CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return std::nullopt;
  return path->substr(path->rfind('/') + 1);
}

}  // namespace

// Ties a valid signature to this very offer. The signature alone would also hold for an older
// package under a new version number, so the signed file name must equal the one in the address
// and contain the offered version. The comment must come from a check whose finish() succeeded.
Status check_signed_file(std::string_view trusted_comment, std::string_view package_url,
                         std::string_view version) {
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> file;
  // Splits at tabs: "timestamp:1700\tfile:app-1.2.3.zip" gives two fields. After the last field
  // start is set past the end, which stops the loop.
  for (std::size_t start = 0; start <= trusted_comment.size();) {
    std::size_t tab = trusted_comment.find('\t', start);
    // Without a further tab the count wraps to a very large number, and substr cuts it down to the
    // rest of the text.
    std::string_view field = trusted_comment.substr(start, tab - start);
    start = tab == std::string_view::npos ? trusted_comment.size() + 1 : tab + 1;
    std::size_t colon = field.find(':');
    // Fields without a colon and unknown keys are passed over, so a comment may carry more than
    // the two needed here.
    if (colon == std::string_view::npos) continue;
    std::string_view key = field.substr(0, colon);
    std::optional<std::string_view>* slot = key == "timestamp" ? &timestamp
                                            : key == "file"    ? &file
                                                               : nullptr;
    if (slot == nullptr) continue;
    // Taking either of two values would leave open which one the signer meant, so a repeated key
    // is refused.
    if (*slot) {
      return bad_signature(
          fmt::format("доверенный комментарий называет {} дважды", std::string(key)));
    }
    *slot = field.substr(colon + 1);
  }
  if (!timestamp || !all_digits(*timestamp) || !file || file->empty()) {
    return bad_signature(
        "доверенный комментарий не называет пакет: нужны timestamp:<секунды> и file:<имя>");
  }
  auto name = address_file_name(package_url);
  if (!name || name->empty())
    return bad_signature(fmt::format("в адресе пакета {} нет имени файла", package_url));
  if (*file != *name) {
    return bad_signature(
        fmt::format("подпись сделана для файла «{}», а пакет предложен как «{}»", *file, *name));
  }
  if (!names_version(*name, version)) {
    return bad_signature(fmt::format(
        "имя файла «{}» не содержит версию {}, предложенную обновлением", *name, version));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Installation

namespace {

// Reads the package a piece at a time, at most `max_bytes` of it, feeding the signature check
// and `each` as it comes, and checks the signature and the offer: one piece is held at a time.
Status read_checked(const SignedPackage& package, std::uint64_t max_bytes, const PublicKey& key,
                    const std::function<std::error_code(std::string_view)>& each) {
  // Comes before the file is touched, so an unreadable signature or another key's id costs no
  // reading.
  PM_TRY(SignatureCheck check, SignatureCheck::start(package.signature, key));
  const fs::path& file = package.file;
  auto too_big = [&] { return CoreError::other(too_large_package(path_text(file), max_bytes)); };
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  if (ec) return CoreError::io(file, ec);
  // Turns away a file that is too big before reading it. The count in the loop below is still
  // needed, as the file may grow between this test and the end of the read.
  if (size > max_bytes) return too_big();
  std::uint64_t read = 0;
  bool over = false;
  std::error_code written;
  // Reads in pieces of up to 65536 bytes; returning false from the callback ends the reading
  // early.
  ec = platform::read_file_pieces(file, 1 << 16, [&](std::string_view piece) {
    read += piece.size();
    // Tested before the piece is used, so bytes past the bound are neither hashed nor handed to
    // `each`.
    if (read > max_bytes) {
      over = true;
      return false;
    }
    check.update(piece);
    if (each) written = each(piece);
    return !written;
  });
  if (ec) return CoreError::io(file, ec);
  if (over) return too_big();
  if (written) return CoreError::io(file, written);
  // The order matters: the trusted comment is compared only once it is known to be signed. By now
  // `each` has seen every byte, so a caller must discard what it wrote unless this function
  // succeeds.
  PM_TRY_VOID(check.finish());
  return check_signed_file(check.trusted_comment(), package.url, package.version);
}

// Builds the new file beside the target and swaps it in as the last step, so a failure before the
// swap leaves the installed file as it was.
Status install_now(const SignedPackage& package, const std::string& public_key,
                   std::uint64_t max_bytes, const fs::path& target) {
  PM_TRY(PublicKey key, read_public_key(public_key));
  std::error_code ec;
  // Taken from the installed file up front, to be given to its replacement below.
  fs::perms perms = fs::status(target, ec).permissions();
  if (ec) return CoreError::io(target, ec);

  // The bytes checked are the bytes that get written: each piece goes into the new file as the
  // check takes it, and the package file is not read again after its signature held.
  fs::path temp = target.parent_path() /
                  utf8_path("." + path_utf8(target.filename()) + ".update-" + random_hex(6));
  auto drop_temp = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  platform::OutputFile out;
  // Only the owner may read or write the new file while its content is still unchecked.
  if (auto oec = out.open(temp, 0600)) return CoreError::io(temp, oec);
  // read_checked would report a failed write under the package's path; this keeps the error with
  // the path that was really being written.
  std::optional<CoreError> write_failure;
  Status checked = read_checked(package, max_bytes, key, [&](std::string_view piece) {
    auto wec = out.write(piece);
    if (wec) write_failure = CoreError::io(temp, wec);
    return wec;
  });
  // The data is forced to disk before the file takes the target's name, so a crash after the swap
  // does not leave an empty or partial file there. A file that failed the check is about to be
  // removed and needs no sync.
  std::error_code synced = checked.ok() ? out.sync() : std::error_code();
  // Closed in either case, as the file has to be closed before it is removed or moved.
  std::error_code closed = out.close();
  if (!checked.ok() || synced || closed) {
    drop_temp();
    // A failed write also makes the check fail, so it has to be looked at first to give the more
    // exact error.
    if (write_failure) return std::move(*write_failure);
    if (!checked.ok()) return std::move(checked).error();
    return CoreError::io(temp, synced ? synced : closed);
  }
  // Set before the swap, so the target never appears under its name with the narrow 0600
  // permissions.
  fs::permissions(temp, perms, fs::perm_options::replace, ec);
  if (ec) {
    drop_temp();
    return CoreError::io(temp, ec);
  }
  if (auto rec = platform::replace_file(temp, target)) {
    drop_temp();
    return CoreError::io(target, rec);
  }
  return {};
}

}  // namespace

// Runs the same checks as an installation but writes nothing. The work owns its package and key,
// so it does not depend on the caller's objects.
runtime::Task<Status> check_package(SignedPackage package, std::string public_key,
                                    std::uint64_t max_bytes) {
  auto work = [package = std::move(package), public_key = std::move(public_key),
               max_bytes]() -> Status {
    PM_TRY(PublicKey key, read_public_key(public_key));
    return read_checked(package, max_bytes, key, nullptr);
  };
  Status r = co_await runtime::blocking(std::move(work));
  co_return r;
}

// Checks the package itself while writing it, so an earlier check_package is not relied on: the
// file could have changed in between.
runtime::Task<Status> install_package(SignedPackage package, std::string public_key,
                                      std::uint64_t max_bytes, fs::path target) {
  auto work = [package = std::move(package), public_key = std::move(public_key), max_bytes,
               target]() -> Status { return install_now(package, public_key, max_bytes, target); };
  Status r = co_await runtime::blocking(std::move(work));
  co_return r;
}

}  // namespace pellomire::core::update
