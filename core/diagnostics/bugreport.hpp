// Bug reports: what one carries (the tails of the logs, the crash files, the mods listing, the
// settings, the computer survey, recent screenshots), gathered in one blocking call with every
// secret hidden, compressed within the service's limit, and sent to the community's
// bug-report service with its screenshots.
//
// The texts that leave the computer are cleared of the signed-in account's tokens, of the
// tokens of the accounts the running games were started with, and of any token that follows
// "--accessToken": in the files, the settings, the survey, the mods listing and the
// screenshots' names alike. Nothing here writes to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/diagnostics/device.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"
#include "core/launch/gamelog.hpp"

namespace pellomire::core {

// ---- log tails and secrets ----------------------------------------------------------------

inline constexpr std::uint64_t kLauncherLogTail = 1'048'576;
inline constexpr std::uint64_t kCrashFileTail = 1'048'576;
inline constexpr std::uint64_t kGameLogTail = 6'291'456;

struct LogTail {
  std::string text;
  // The file was larger than the limit: only its end was read.
  bool truncated = false;
};

// The last `limit` bytes of a file that may be being written meanwhile, as text (ill-formed
// UTF-8 becomes U+FFFD), starting after the first line feed when the file was cut. None when
// the file cannot be opened or read. Never reads more than `limit` bytes.
std::optional<LogTail> read_tail(const std::filesystem::path& file, std::uint64_t limit);

// The game's records as plain lines, one per record followed by a line feed:
// "[hh:mm:ssZ] [thread/LEVEL] [Logger]: message" and the throwable on the next lines; a raw
// record is its line. `reserve` is the capacity to start with.
std::string render_game_log(const std::vector<LogRecord>& records, std::size_t reserve = 0);

// The texts to hide, in order: each account's access token, then its client token, each only
// when longer than 7 bytes (a shorter one would hide ordinary words).
std::vector<std::string> secret_list(const std::vector<Account>& accounts);

// The text with every secret (as written, and as a JSON string would spell it) and every
// token that follows "--accessToken" (after blanks, tabs and "=") replaced by "<скрыто>".
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// ---- the settings -------------------------------------------------------------------------

// The settings as launcher.json has them, keys sorted at every depth, without the account and
// with "active_region"; null when they cannot be written (a path that is not Unicode).
nlohmann::json settings_section(const Config& config);

// ---- screenshots --------------------------------------------------------------------------

inline constexpr std::uint32_t kScreenshotSide = 1920;
inline constexpr std::size_t kScreenshotBytes = 921'600;
// What is not even decoded: a file larger than this, or a picture past the image limits.
inline constexpr std::uint64_t kScreenshotFileBytes = 64ull * 1024 * 1024;

struct ScreenshotCandidate {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

struct Screenshot {
  std::string file_name;  // the file's own name; its content is JPEG whatever the extension
  std::string jpeg;
  std::optional<std::uint64_t> taken_at;  // ms since 1970; none for a time before it
};

// The file as a JPEG of at most 1920 pixels a side and 921,600 bytes, or why not.
Result<Screenshot> prepare_screenshot(const ScreenshotCandidate& candidate);
// Each candidate in order; one that fails is logged (WARN) and left out.
std::vector<Screenshot> prepare_screenshots(const std::vector<ScreenshotCandidate>& candidates);

// ---- the contents -------------------------------------------------------------------------

inline constexpr std::size_t kMaxReportBody = 921'600;

struct ReportFile {
  std::string name;
  std::string text;
  bool truncated = false;
};

struct ModFile {
  std::string name;
  std::uint64_t size = 0;
};

struct SentFile {
  std::string name;
  std::uint64_t size = 0;
  bool truncated = false;
};

struct BugReport {
  std::string device;
  std::string version;
  std::optional<std::string> pack;
  // The survey's own order of members, not sorted.
  nlohmann::ordered_json specs = nlohmann::ordered_json::object();
  nlohmann::json settings;
  std::vector<ModFile> mods;
  std::vector<ReportFile> files;
};

struct GatheredReport {
  std::string body;  // the BugReport's compact JSON, gzip-compressed
  std::vector<SentFile> files;
  std::vector<Screenshot> screenshots;  // newest first
};

using FileTime = std::filesystem::file_time_type;

// 1 to 80 bytes of ASCII letters, digits, "-", "." and "_", a letter or digit first.
bool is_safe_file_name(std::string_view name);
// The regular file of the folder whose name has the prefix and the suffix and that was last
// written at most 3 days before `now` (or later), the newest of them; none when there is none.
std::optional<std::filesystem::path> newest_recent_file(const std::filesystem::path& folder,
                                                        std::string_view prefix,
                                                        std::string_view suffix, FileTime now);
// The regular files of the folder by the bytes of their names, the first 2,000.
std::vector<ModFile> list_mods(const std::filesystem::path& folder);
// The PNG files of the folder written at most 30 minutes before `now` (or later), newest first,
// at most 3.
std::vector<ScreenshotCandidate> recent_screenshots(const std::filesystem::path& folder,
                                                    FileTime now);

// What cutting a text keeps: from its middle (moved onto the start of a character, then past
// the next line feed when there is one) to its end.
std::string_view second_half(std::string_view text);

// Everything a report carries, read now: the tails of launcher.log, of the pack's game log
// (rendered back from its records), of its newest crash report and JVM crash log of the last
// three days; its mods listing and recent screenshots; the settings, the device id and the
// survey with `displays`. A `pack` that is not a safe id gives a report without a pack; none
// takes the configured one. The tokens of `config`'s account and of `game_accounts` (those the
// running games were started with) are hidden in every text. Blocking (run it on the blocking
// pool); fails only when the document cannot be written or compressed.
Result<GatheredReport> gather_bug_report(const std::filesystem::path& data_root,
                                         const Config& config,
                                         const std::optional<std::string>& pack,
                                         const std::vector<DisplayInfo>& displays,
                                         const std::vector<Account>& game_accounts = {});

// The report as one gzip stream of at most 921,600 bytes: while it is larger, the second half
// of the longest text (from a line start where there is one) is all of it that stays, until
// every text is under 4,096 bytes. The report's texts and flags are left as they were sent.
Result<std::string> compress_report(BugReport& report);

// ---- the bug-report service ---------------------------------------------------------------

struct Sent {
  std::string id;
  std::string url;
  std::vector<SentFile> files;
  std::uint32_t images = 0;
  // Whether the report's page is open in the player's browser: the command's own finding, set
  // after the service has answered, so that the page never says it opened when it did not.
  bool opened = false;
};

struct Refusal {
  std::optional<std::string> error_message;
};

inline constexpr auto kReportRequestTimeout = std::chrono::seconds(90);

// Exactly 36 characters, each an ASCII hexadecimal digit of either case or "-".
bool is_report_number(std::string_view text);
// The service's `errorMessage` in a refusal body; none when the body is no refusal or has none.
std::optional<std::string> parse_refusal(std::string_view text);
std::string session_expired_text();
// "500 (внутренняя ошибка сервера)"; the bare number for a status without a meaning.
std::string status_with_reason(std::uint16_t status);

// What the service answered: the final status and the body.
struct ServiceAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// POSTs a gathered body (gzip JSON) to `address` on the shared client with the account's
// bearer token and a 90-second limit. No answer, or a 2xx answer whose body breaks off, is
// `Http` naming `address`; another answer whose body breaks off has the empty body.
runtime::Task<Result<ServiceAnswer>> post_report_body(std::string address, Account account,
                                                      std::string body);

// A new draft report from the gathered one, then its screenshots: the service's answer with
// `images` the number of screenshots it accepted.
runtime::Task<Result<Sent>> send_bug_report(std::string auth_url, Account account,
                                            GatheredReport report);

// Posts the screenshots to the report one at a time; gives how many were accepted. Never
// fails: every refusal or failure is a WARN line.
runtime::Task<std::uint32_t> upload_screenshots(std::string auth_url, Account account,
                                                std::string report,
                                                std::vector<Screenshot> screenshots);

// What went to an existing report: the number of files in the gathered report and the number
// of its screenshots the service accepted.
struct AddedLogs {
  std::size_t files = 0;
  std::uint32_t screenshots = 0;
};

// The gathered body added to the existing report `report` (POST
// `{auth_url}/api/launcher/bug-reports/{report}/files`), then its screenshots. A text that is no
// report number is refused before anything is sent; an answer outside 2xx is `Other` with the
// service's `errorMessage` (the token hidden) or the status and its phrase; no answer is `Http`.
runtime::Task<Result<AddedLogs>> add_report_logs(std::string auth_url, Account account,
                                                 std::string report, GatheredReport gathered);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<ReportFile> {
  static constexpr std::string_view expecting = "struct ReportFile";
  static constexpr auto fields = Fields{
      field("name", &ReportFile::name),
      field("text", &ReportFile::text),
      field("truncated", &ReportFile::truncated),
  };
};

template <>
struct Record<ModFile> {
  static constexpr std::string_view expecting = "struct ModFile";
  static constexpr auto fields = Fields{
      field("name", &ModFile::name),
      field("size", &ModFile::size),
  };
};

template <>
struct Record<SentFile> {
  static constexpr std::string_view expecting = "struct SentFile";
  static constexpr auto fields = Fields{
      field("name", &SentFile::name, FieldMode::Required),
      field("size", &SentFile::size, FieldMode::Required),
      field("truncated", &SentFile::truncated, FieldMode::Required),
  };
};

template <>
struct Record<BugReport> {
  static constexpr std::string_view expecting = "struct BugReport";
  static constexpr auto fields = Fields{
      field("device", &BugReport::device),     field("version", &BugReport::version),
      field("pack", &BugReport::pack),         field("specs", &BugReport::specs),
      field("settings", &BugReport::settings), field("mods", &BugReport::mods),
      field("files", &BugReport::files),
  };
};

template <>
struct Record<Sent> {
  static constexpr std::string_view expecting = "struct Sent";
  static constexpr auto fields = Fields{
      field("id", &Sent::id, FieldMode::Required),
      field("url", &Sent::url, FieldMode::Required),
      field("files", &Sent::files, FieldMode::Required),
      field("images", &Sent::images),
      field("opened", &Sent::opened),
  };
};

template <>
struct Record<Refusal> {
  static constexpr std::string_view expecting = "struct Refusal";
  static constexpr auto fields = Fields{
      field("errorMessage", &Refusal::error_message),
  };
};

}  // namespace pellomire::core::json
