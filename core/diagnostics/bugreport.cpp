/*
 * Gathers log tails, crash files, settings and a computer survey into one compressed JSON body and
 * posts it with the account's bearer token. Gathering builds the list of secrets first, then
 * passes the texts it collects through the same masking before the body is compressed. Compression
 * may shorten the texts in place, so the list of files is taken only after it. Screenshots stay
 * out of that body: they are re-encoded as JPEG and uploaded one by one, once the service has
 * accepted the body and the report's number is known. A missing file or a failed picture costs
 * only itself.
 */
#include "core/diagnostics/bugreport.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/accounts/auth.hpp"
#include "core/base/gzip.hpp"
#include "core/base/image.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/url.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;
using runtime::Task;

namespace {

constexpr std::string_view kTarget = "pellomire_core::bugreport";
constexpr std::string_view kMarker = "--accessToken";
// In bytes. The limit also keeps empty tokens out of the list of secrets.
constexpr std::size_t kShortestSecret = 8;
constexpr std::size_t kMaxMods = 2000;
constexpr std::size_t kMaxScreenshots = 3;
// In bytes. Once the longest text is shorter than this, compress_report stops cutting, which
// bounds its loop.
constexpr std::size_t kShortestCut = 4096;
constexpr auto kCrashAge = std::chrono::seconds(259'200);
constexpr auto kScreenshotAge = std::chrono::seconds(1'800);
// Best first: prepare_screenshot takes the first quality that fits, so the order decides the
// result.
constexpr std::array<int, 4> kJpegQualities{85, 70, 55, 40};

// The length of the white-space character at `at`, 0 when the character there is none.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  // The character is cut out whole and trimmed: if nothing remains, it was white space. Callers
  // step by the same character length, so a multi-byte character is never tested from its middle.
  std::size_t n = utf8_char_length(s, at);
  return trim_white_space_start(s.substr(at, n)).empty() ? n : 0;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Fatal:
      return "FATAL";
    case LogLevel::Raw:
      // Leaves the switch for the return below. With no default label, a compiler can warn when a
      // level is added and not named here.
      break;
  }
  return "RAW";
}

// Keeps what follows the last dot: "net.example.Loader" becomes "Loader". A name without a dot, or
// one that ends in a dot, stays whole, so the brackets in the log are not left empty by the cut.
std::string_view short_logger(std::string_view logger) {
  auto dot = logger.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == logger.size()) return logger;
  return logger.substr(dot + 1);
}

// `v` must be below 100, or the first character is no digit; the callers ensure it with % 24 and %
// 60. 7 gives "07".
void append_two_digits(std::string& out, std::uint64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

bool is_regular_file(const fs::directory_entry& entry) {
  std::error_code ec;
  // Not followed: a link to a file is no file of the folder.
  return entry.symlink_status(ec).type() == fs::file_type::regular && !ec;
}

// Calls `f` with each regular file of the folder; entries that cannot be read are left out, and
// a folder that cannot be listed gives none.
template <class F>
void each_regular_file(const fs::path& folder, F f) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened sets `ec` and the loop never starts. An error while stepping
  // ends the walk quietly, and the files already visited still count.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!is_regular_file(entry)) continue;
    f(entry);
  }
}

// There is no upper bound: a file stamped later than `now`, as after a clock change or a write
// during the gathering, counts as recent.
bool recent(FileTime modified, FileTime now, std::chrono::seconds age) {
  return modified >= now - age;
}

std::optional<std::uint64_t> unix_millis(FileTime t) {
  // The epoch of the file clock depends on the platform, so the time is moved to the system clock,
  // which counts from 1970, before it is read as a number. A negative count has no unsigned form
  // and gives none.
  auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// ---- log tails and secrets ------------------------------------------------------------------

std::optional<LogTail> read_tail(const fs::path& file, std::uint64_t limit) {
  std::string bytes;
  std::uint64_t size = 0;
  if (platform::read_file_end(file, limit, bytes, size)) return std::nullopt;
  LogTail tail;
  // `size` is the length of the whole file, not of what was read. A file of exactly `limit` bytes
  // is complete and keeps its first line.
  tail.truncated = size > limit;
  // A cut can fall inside a character and leave stray bytes at the front. Repairing comes before
  // the search for a line feed, which then drops that broken start with the partial line.
  tail.text = is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes);
  if (tail.truncated) {
    // Without a line feed the piece is one long line, and it is kept rather than lost.
    auto lf = tail.text.find('\n');
    if (lf != std::string::npos) tail.text.erase(0, lf + 1);
  }
  return tail;
}

std::string render_game_log(const std::vector<LogRecord>& records, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  for (const LogRecord& r : records) {
    if (r.time) {
      // Milliseconds since 1970, shown as the UTC time of day: 3,723,000 gives 1 hour, 62 % 60 = 2
      // minutes and 3723 % 60 = 3 seconds, so "[01:02:03Z] ". The day is dropped by the % 24.
      const std::uint64_t t = *r.time;
      out += '[';
      append_two_digits(out, (t / 3'600'000) % 24);
      out += ':';
      append_two_digits(out, (t / 60'000) % 60);
      out += ':';
      append_two_digits(out, (t / 1'000) % 60);
      out += "Z] ";
    }
    // A raw record has no level, thread or logger to show, so its message follows directly, after
    // the time when it has one.
    if (r.level == LogLevel::Raw) {
      out += r.message;
      out += '\n';
      continue;
    }
    out += '[';
    if (r.thread) {
      out += *r.thread;
      out += '/';
    }
    out += level_name(r.level);
    out += ']';
    if (r.logger) {
      out += " [";
      out += short_logger(*r.logger);
      out += ']';
    }
    out += ": ";
    out += r.message;
    if (r.throwable) {
      out += '\n';
      // Trimmed at the end because a line feed is added below; otherwise a trace that ends in one
      // would leave a blank line.
      out += trim_white_space_end(*r.throwable);
    }
    out += '\n';
  }
  return out;
}

std::vector<std::string> secret_list(const std::vector<Account>& accounts) {
  std::vector<std::string> out;
  for (const Account& a : accounts) {
    for (const std::string* token : {&a.access_token, &a.client_token}) {
      if (token->size() < kShortestSecret) continue;
      // Two accounts may share a token, for example the configured one and the one a running game
      // was started with. Each text is listed once, at its first place.
      if (std::find(out.begin(), out.end(), *token) == out.end()) out.push_back(*token);
    }
  }
  return out;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  // Known secrets go first, wherever they stand. The rest of the method catches tokens known only
  // by the option before them, such as one of an account that is not in the list.
  std::string masked = auth::mask_secrets(std::string(text), secrets);
  std::size_t at = masked.find(kMarker);
  if (at == std::string::npos) return masked;
  std::string out;
  out.reserve(masked.size());
  std::size_t from = 0;
  // In "--accessToken abc123 --demo" the marker is at 0, the value runs from 14 to 20, and the
  // result is "--accessToken <скрыто> --demo". The search resumes at `from`, past the value, so
  // each round moves forward by at least the marker's length.
  for (; at != std::string::npos; at = masked.find(kMarker, from)) {
    std::size_t i = at + kMarker.size();
    // A line feed is not skipped: a marker at the end of a line has no value, and the next line
    // must not be hidden in its place.
    while (i < masked.size() && (masked[i] == ' ' || masked[i] == '\t' || masked[i] == '='))
      ++i;
    std::size_t end = i;
    // The value ends only at white space or the end of the text, so quotes or commas that touch
    // the token are hidden with it.
    while (end < masked.size() && white_space_at(masked, end) == 0)
      end += utf8_char_length(masked, end);
    out.append(masked, from, i - from);
    if (end > i) out += auth::kHidden;
    from = end;
  }
  out.append(masked, from);
  return out;
}

// ---- the settings ---------------------------------------------------------------------------

nlohmann::json settings_section(const Config& config) {
  // The tokens never enter the section, not even on their way out of it.
  Config copy = config;
  copy.account.reset();
  auto text = config_to_json(copy);
  if (!text.ok()) return nullptr;
  // With exceptions off, bad text gives a discarded value. That is no object either, so the test
  // below turns both cases into null.
  nlohmann::json section = nlohmann::json::parse(*text, nullptr, false);
  if (!section.is_object()) return nullptr;
  // Removes the member itself, whatever the cleared account was written as. Erasing an absent key
  // does nothing.
  section.erase("account");
  section["active_region"] = current_region().id;
  return section;
}

// ---- screenshots ----------------------------------------------------------------------------

Result<Screenshot> prepare_screenshot(const ScreenshotCandidate& candidate) {
  const fs::path& path = candidate.path;
  const std::string shown = path_text(path);
  auto too_large = [&](std::uint64_t size) {
    return CoreError::other(fmt::format("{}: the file is too large: {} bytes (at most {})", shown,
                                        size, kScreenshotFileBytes));
  };
  std::error_code ec;
  // Asked before reading, so that an oversized file is refused without loading any of it.
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return CoreError::io(path, ec);
  if (size > kScreenshotFileBytes) return too_large(size);
  // Read within the limit even if the file has grown since.
  std::string bytes;
  if (auto read = platform::read_file_end(path, kScreenshotFileBytes, bytes, size))
    return CoreError::io(path, read);
  // The read takes the end of the file, so for a file that has grown past the limit `bytes` would
  // hold only a part of the picture. `size` was set anew by the read.
  if (size > kScreenshotFileBytes) return too_large(size);
  auto format = image_format_from_extension(path);
  // The content outranks the name: a JPEG saved as ".png" is decoded as JPEG. The extension
  // decides only when the first 16 bytes are not recognised.
  if (auto sniffed = image_format_from_signature(std::string_view(bytes).substr(0, 16)))
    format = sniffed;
  if (!format) {
    return CoreError::other(fmt::format("{}: the image format could not be determined", shown));
  }
  auto decoded = decode_image(*format, bytes, ImageLimits{});
  // Lets go of the encoded file, up to 64 MiB, before the scaling and encoding need memory of
  // their own.
  bytes = std::string();
  if (!decoded.ok()) return CoreError::other(fmt::format("{}: {}", shown, decoded.error().text));
  RgbImage image = std::move(decoded).value();
  // When the fitted size equals the picture's own, scaling is skipped and the pixels go to the
  // encoder untouched.
  ImageSize fitted = fit_within({image.width, image.height}, kScreenshotSide);
  if (fitted.width != image.width || fitted.height != image.height)
    image = scale_down(image, fitted);

  // Each try encodes the same pixels, not the JPEG of the try before, so losses do not add up. The
  // first result of at most 921,600 bytes is taken; if quality 40 is still too large, the picture
  // is refused.
  for (int quality : kJpegQualities) {
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg.ok()) return CoreError::other(fmt::format("{}: {}", shown, jpeg.error().text));
    if (jpeg->size() <= kScreenshotBytes) {
      Screenshot s;
      s.file_name = path_text(path.filename());
      s.jpeg = std::move(jpeg).value();
      s.taken_at = unix_millis(candidate.modified);
      return s;
    }
  }
  return CoreError::other(fmt::format("{}: слишком тяжёлый даже как JPEG", shown));
}

std::vector<Screenshot> prepare_screenshots(const std::vector<ScreenshotCandidate>& candidates) {
  std::vector<Screenshot> out;
  for (const auto& c : candidates) {
    auto s = prepare_screenshot(c);
    if (s.ok()) {
      out.push_back(std::move(s).value());
    } else {
      log::target(kTarget).warn("could not read screenshot {}: {}", path_text(c.path),
                                log_core_error(s.error()));
    }
  }
  return out;
}

// ---- the contents ---------------------------------------------------------------------------

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit, which rules out "..", hidden names such as
  // ".env" and names that read as options, such as "-x". Slashes fail the test below.
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::optional<fs::path> newest_recent_file(const fs::path& folder, std::string_view prefix,
                                           std::string_view suffix, FileTime now) {
  std::optional<fs::path> best;
  FileTime best_time{};
  each_regular_file(folder, [&](const fs::directory_entry& entry) {
    std::string name = path_text(entry.path().filename());
    // Both comparisons are by exact bytes, so case matters.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return;
    std::error_code ec;
    FileTime modified = entry.last_write_time(ec);
    if (ec || !recent(modified, now, kCrashAge)) return;
    // On equal times the file listed first stays, since only a strictly later one replaces it.
    if (!best || modified > best_time) {
      best = entry.path();
      best_time = modified;
    }
  });
  return best;
}

std::vector<ModFile> list_mods(const fs::path& folder) {
  std::vector<ModFile> out;
  each_regular_file(folder, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    std::uint64_t size = entry.file_size(ec);
    if (ec) return;
    out.push_back({path_text(entry.path().filename()), size});
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const ModFile& a, const ModFile& b) { return a.name < b.name; });
  // Cut after sorting: a folder is listed in no set order, so cutting earlier would keep an
  // arbitrary 2,000.
  if (out.size() > kMaxMods) out.resize(kMaxMods);
  return out;
}

std::vector<ScreenshotCandidate> recent_screenshots(const fs::path& folder, FileTime now) {
  std::vector<ScreenshotCandidate> out;
  each_regular_file(folder, [&](const fs::directory_entry& entry) {
    std::string name = path_text(entry.path().filename());
    // Needed before the next line: for a shorter name, size() - 4 would wrap around and substr
    // would throw.
    if (name.size() < 4) return;
    std::string ext = name.substr(name.size() - 4);
    // Lowers ASCII letters only, so "SHOT.PNG" is found as well as "shot.png".
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext != ".png") return;
    std::error_code ec;
    FileTime modified = entry.last_write_time(ec);
    if (ec || !recent(modified, now, kScreenshotAge)) return;
    out.push_back({entry.path(), modified});
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });
  // The sort has put the newest first, so the three kept are the latest ones.
  if (out.size() > kMaxScreenshots) out.resize(kMaxScreenshots);
  return out;
}

namespace {

// Walks arrays and objects to any depth and rewrites string values in place; numbers, booleans and
// null stay. It is a template because the settings are sorted JSON while the survey keeps its own
// order, and these are two types.
template <class Json>
void mask_strings(Json& v, const std::vector<std::string>& secrets) {
  if (v.is_string()) {
    v = mask_secrets(v.template get_ref<const std::string&>(), secrets);
  } else if (v.is_structured()) {
    for (auto& e : v)
      mask_strings(e, secrets);
  }
}

// The survey in its JSON form (absent members left out, the others in the survey's order). A
// text the system gave that is not UTF-8 is mended rather than losing the whole survey.
nlohmann::ordered_json specs_json(const DeviceSpecs& specs) {
  std::string text = json::to_compact(specs);
  // The parser refuses ill-formed UTF-8. Only then is the text repaired and parsed again, and if
  // that fails too, an empty object stands in so that the report can still go out.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) j = nlohmann::ordered_json::parse(utf8_lossy(text), nullptr, false);
  return j.is_discarded() ? nlohmann::ordered_json::object() : j;
}

// A crash file's tail under its own name when that is a plain one.
void add_crash_file(std::vector<ReportFile>& files, const std::optional<fs::path>& found,
                    std::string_view fallback, const std::vector<std::string>& secrets) {
  // No file found, or one that cannot be read, adds nothing to the report.
  if (!found) return;
  auto tail = read_tail(*found, kCrashFileTail);
  if (!tail) return;
  std::string name = path_text(found->filename());
  // A name with a space or a non-ASCII letter, for instance, is replaced by `fallback`; the
  // content is still added.
  if (!is_safe_file_name(name)) name = fallback;
  files.push_back(
      {mask_secrets(name, secrets), mask_secrets(tail->text, secrets), tail->truncated});
}

}  // namespace

Result<GatheredReport> gather_bug_report(const fs::path& data_root, const Config& config,
                                         const std::optional<std::string>& pack,
                                         const std::vector<DisplayInfo>& displays,
                                         const std::vector<Account>& game_accounts) {
  BugReport report;
  // The given pack wins even when it proves unsafe: the next line then clears it, and the
  // configured pack is not tried in its place.
  std::optional<std::string> chosen = pack ? pack : config.pack;
  // The id becomes part of paths and of the log's name below, so it is checked before any use.
  if (chosen && !is_safe_id(*chosen)) chosen.reset();
  report.pack = chosen;

  std::vector<Account> accounts;
  if (config.account) accounts.push_back(*config.account);
  accounts.insert(accounts.end(), game_accounts.begin(), game_accounts.end());
  // Built before the first file is read, since the texts gathered below are masked with it.
  const std::vector<std::string> secrets = secret_list(accounts);

  if (auto tail = read_tail(logs_dir(data_root) / "launcher.log", kLauncherLogTail))
    report.files.push_back({"launcher.log", mask_secrets(tail->text, secrets), tail->truncated});

  std::vector<Screenshot> screenshots;
  if (chosen) {
    const std::string& id = *chosen;
    if (auto tail = read_tail(game_log_file(data_root, id), kGameLogTail)) {
      std::string rendered;
      {
        std::vector<LogRecord> records = parse_log_text(tail->text, kNoLineLimit);
        std::size_t raw = tail->text.size();
        // The raw text, up to 6 MiB, is dropped before rendering, and the records go at the end of
        // this block, before masking makes its copies. This keeps the peak of memory down.
        tail->text = std::string();
        // Half the raw length is only a starting capacity; the string grows when the rendered log
        // is longer.
        rendered = render_game_log(records, raw / 2);
      }
      report.files.push_back(
          {fmt::format("game-{}.log", id), mask_secrets(rendered, secrets), tail->truncated});
    }
    const fs::path instance = instance_dir(data_root, id);
    add_crash_file(
        report.files,
        newest_recent_file(instance / "crash-reports", "crash-", ".txt", FileTime::clock::now()),
        "crash-report.txt", secrets);
    add_crash_file(report.files,
                   newest_recent_file(instance, "hs_err_pid", ".log", FileTime::clock::now()),
                   "hs_err.log", secrets);
    report.mods = list_mods(instance / "mods");
    for (ModFile& m : report.mods)
      m.name = mask_secrets(m.name, secrets);
    screenshots =
        prepare_screenshots(recent_screenshots(instance / "screenshots", FileTime::clock::now()));
    // The names leave the computer in the upload form, outside the compressed body, so they are
    // masked here on their own.
    for (Screenshot& shot : screenshots)
      shot.file_name = mask_secrets(shot.file_name, secrets);
  }

  report.settings = settings_section(config);
  // Settings that could not be written are null, which passes through unchanged.
  mask_strings(report.settings, secrets);
  report.device = device_id(data_root);
  report.version = launcher_version();
  report.specs = specs_json(survey_computer(data_root, displays, config.memory_mb));
  mask_strings(report.specs, secrets);

  // May shorten texts and set their flags in `report`, so the loop below must come after it to
  // list the sizes that were really sent.
  PM_TRY(std::string body, compress_report(report));
  GatheredReport out;
  out.body = std::move(body);
  for (const ReportFile& f : report.files)
    out.files.push_back({f.name, f.text.size(), f.truncated});
  out.screenshots = std::move(screenshots);
  return out;
}

std::string_view second_half(std::string_view text) {
  // For "abc\ndef\nghi", 11 bytes, the middle is 5, the next line feed is at 7, and "ghi" stays.
  // When that line feed is the last byte, nothing stays.
  std::size_t start = text.size() / 2;
  // Bytes of the form 10xxxxxx continue a character; passing over them keeps the result
  // well-formed UTF-8.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    ++start;
  auto lf = text.find('\n', start);
  if (lf != std::string_view::npos) start = lf + 1;
  return text.substr(start);
}

Result<std::string> compress_report(BugReport& report) {
  // Each round writes and compresses the whole report again, as the compressed size cannot be told
  // from the text's length. Texts of 3,000,000 and 1,000,000 bytes: the first falls to about
  // 1,500,000, then 750,000, and after that the second is the longest and is cut next.
  for (;;) {
    auto text = json::to_text(report, false);
    if (!text.ok()) return json::to_core_error("отчёта об ошибке", text.error());
    auto body = gzip_compress(*text, 6);
    if (!body.ok()) {
      return CoreError::other(
          fmt::format("не удалось сжать отчёт об ошибке: {}", body.error().text));
    }
    // Without files there is nothing to cut, so the body is returned at whatever size it has.
    if (body->size() <= kMaxReportBody || report.files.empty()) return std::move(body).value();
    auto longest = report.files.begin();
    for (auto it = report.files.begin(); it != report.files.end(); ++it) {
      // With >=, the later of two equally long texts is cut first.
      if (it->text.size() >= longest->text.size()) longest = it;
    }
    std::string& t = longest->text;
    // The longest being this short means they all are. Further cuts would gain little, so the body
    // is returned as it is.
    if (t.size() < kShortestCut) return std::move(body).value();
    t = std::string(second_half(t));
    longest->truncated = true;
  }
}

// ---- the bug-report service -----------------------------------------------------------------

bool is_report_number(std::string_view text) {
  // The text becomes one segment of an address. These characters leave no way to add a slash, a
  // dot or a query to it.
  if (text.size() != 36) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

std::optional<std::string> parse_refusal(std::string_view text) {
  auto r = json::from_text<Refusal>(text);
  // A body that is not JSON or does not have this shape, such as a proxy's HTML page, gives none,
  // and the callers fall back on the status.
  if (!r.ok()) return std::nullopt;
  return r->error_message;
}

std::string session_expired_text() {
  return "Сессия больше не действительна, войдите заново";
}

std::string status_with_reason(std::uint16_t status) {
  return http::status_words(status);
}

// The arguments are taken by value because a coroutine keeps its parameters across suspension,
// while references could outlive what they refer to.
Task<Result<ServiceAnswer>> post_report_body(std::string address, Account account,
                                             std::string body) {
  http::Request req;
  req.method = "POST";
  // Only the request uses the rewritten address; errors name the one that was passed in.
  req.url = rewrite_url(address);
  req.header("authorization", "Bearer " + account.access_token);
  req.header("content-type", "application/json");
  req.header("content-encoding", "gzip");
  req.body = std::move(body);
  req.timeout = kReportRequestTimeout;
  req.max_body = bounds::kServiceAnswer;
  http::AnswerSink sink;
  auto sent = co_await http::send(std::move(req), &sink);
  // A status in the sink means that an answer had begun. Without one the request itself failed,
  // and `sent` holds the reason.
  if (!sink.status) co_return http::failure_error(address, sent.error());
  ServiceAnswer a;
  a.status = *sink.status;
  if (sent.ok()) {
    a.body = std::move(sink.body);
  } else if (a.status >= 200 && a.status <= 299) {
    co_return http::failure_error(address, sent.error());
  }
  co_return a;
}

namespace {

// The service's own text for a refusal, else its status; `what` names what was refused.
CoreError refused(const ServiceAnswer& answer, const Account& account, std::string_view what) {
  // A service that echoes its request must not hand the token to the page or the log.
  if (auto message = parse_refusal(answer.body))
    return CoreError::other(auth::server_text(std::move(*message), account));
  return CoreError::other(
      fmt::format("сервер ответил {} на {}", status_with_reason(answer.status), what));
}

}  // namespace

Task<Result<Sent>> send_bug_report(std::string auth_url, Account account, GatheredReport report) {
  const std::string address = http::service_address(auth_url, "/api/launcher/bug-reports");
  // Moves only the body out; the screenshots stay in `report` for the upload below.
  PM_CO_TRY(ServiceAnswer answer,
            co_await post_report_body(address, account, std::move(report.body)));
  const std::uint16_t status = answer.status;
  if (status >= 200 && status <= 299) {
    auto sent = json::from_text<Sent>(answer.body);
    // Without a readable answer the report's number is unknown, so no screenshot can be sent.
    if (!sent.ok()) {
      co_return CoreError::http(address, http::undecodable_body(sent.error()));
    }
    Sent out = std::move(sent).value();
    // Replaces any count in the service's answer. An id that is no report number gives 0 here, and
    // the report still counts as sent.
    out.images =
        co_await upload_screenshots(auth_url, account, out.id, std::move(report.screenshots));
    // The page shows the number and opens the address; the log keeps the number. The server
    // itself was told the number as it gave it.
    out.id = auth::server_text(std::move(out.id), account);
    out.url = auth::server_text(std::move(out.url), account);
    for (SentFile& f : out.files)
      f.name = auth::server_text(std::move(f.name), account);
    co_return out;
  }
  // These three statuses have texts of their own; any other goes to refused(), which prefers the
  // service's message.
  if (status == 401) co_return CoreError::auth(session_expired_text());
  if (status == 404)
    co_return CoreError::other("Сервер пока не принимает сообщения об ошибках из лаунчера");
  if (status == 413) {
    co_return CoreError::other(
        "Логи не поместились в сообщение об ошибке. Пришлите их администрации из папки логов");
  }
  co_return refused(answer, account, "сообщение об ошибке");
}

Task<std::uint32_t> upload_screenshots(std::string auth_url, Account account, std::string report,
                                       std::vector<Screenshot> screenshots) {
  if (!is_report_number(report)) co_return 0;
  const std::string address = http::service_address(auth_url, "/api/reports/" + report + "/images");
  std::uint32_t accepted = 0;
  const std::string shown_report = auth::server_text(report, account);
  // One request at a time: each is awaited before the next starts, and a failure moves on to the
  // next picture.
  for (Screenshot& s : screenshots) {
    http::Request req;
    req.method = "POST";
    req.url = rewrite_url(address);
    req.header("authorization", "Bearer " + account.access_token);
    req.timeout = kReportRequestTimeout;
    req.max_body = bounds::kServiceAnswer;
    // The picture is moved into the form, but the name is copied because the log lines below still
    // need it.
    req.form.push_back(http::FormPart{"image", std::move(s.jpeg), s.file_name, "image/jpeg"});
    req.form.push_back(http::FormPart{"source", "launcher", std::nullopt, std::nullopt});
    if (s.taken_at)
      req.form.push_back(
          http::FormPart{"takenAt", std::to_string(*s.taken_at), std::nullopt, std::nullopt});
    http::AnswerSink sink;
    auto sent = co_await http::send(std::move(req), &sink);
    if (!sink.status) {
      log::target(kTarget).warn("could not send screenshot {} for bug report {}: {}", s.file_name,
                                shown_report, source_chain_text(sent.error().source));
      continue;
    }
    // The status alone decides: a picture counts as accepted even when the body of the answer
    // broke off.
    if (*sink.status >= 200 && *sink.status <= 299) {
      ++accepted;
      continue;
    }
    // A broken body may hold half a message, so it is dropped and the reason comes from the
    // status.
    std::string body = sent.ok() ? std::move(sink.body) : std::string();
    std::string reason = parse_refusal(body).value_or(status_with_reason(*sink.status));
    reason = auth::server_text(std::move(reason), account);
    log::target(kTarget).warn("screenshot {} refused for bug report {}: {}", s.file_name,
                              shown_report, reason);
  }
  co_return accepted;
}

Task<Result<AddedLogs>> add_report_logs(std::string auth_url, Account account, std::string report,
                                        GatheredReport gathered) {
  // The number comes from the server and goes into the address: nothing else may.
  if (!is_report_number(report))
    co_return CoreError::other(fmt::format("странный номер сообщения об ошибке: {}", report));
  const std::string address =
      http::service_address(auth_url, "/api/launcher/bug-reports/" + report + "/files");
  PM_CO_TRY(ServiceAnswer answer,
            co_await post_report_body(address, account, std::move(gathered.body)));
  // Unlike in send_bug_report, 401, 404 and 413 have no texts of their own here.
  if (answer.status < 200 || answer.status > 299)
    co_return refused(answer, account, "логи к сообщению об ошибке");
  AddedLogs added;
  // Counts what was gathered and sent, not what the service says it stored; the screenshots below
  // are counted by its answers.
  added.files = gathered.files.size();
  added.screenshots = co_await upload_screenshots(
      std::move(auth_url), std::move(account), std::move(report), std::move(gathered.screenshots));
  co_return added;
}

}  // namespace pellomire::core
