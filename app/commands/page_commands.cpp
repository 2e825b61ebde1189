/*
 * Checks addresses and folders before they reach the system's opener, and removes installed packs
 * for a reinstall. An address passes through admit_page_url, and what is opened is the normal form
 * it returns, not the text that came in. The opener is called on the main thread: directly from
 * the commands registered there, through on_main_thread from a task. Disk work in the tasks runs
 * in blocking calls. A reinstall needs both that no pack is busy in this process and that the data
 * folder's lock is free, and it keeps that lock until it is done.
 */
#include "app/commands/page_commands.hpp"
#include "app/commands/commands_log.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "core/base/build_info.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/url.hpp"
#include "platform/file_lock.hpp"
#include "platform/opener.hpp"
#include "platform/text.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// The scheme of an absolute address (letters, digits, "+", "-", "." after a first letter, then
// ":"), in lower case.
std::optional<std::string> url_scheme(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::nullopt;
  }
  return platform::ascii_lower(url.substr(0, colon));
}

// Where curl and a browser read an address differently: a browser takes "\" for "/" and drops
// tabs, line breaks and the blanks and controls around an address, curl keeps them (and stops
// at a zero byte). An address without any of them reads the same to both.
bool reads_alike(std::string_view url) {
  // next_code_point moves i forward. Whole characters are compared because single bytes would
  // mislead: the Cyrillic "А" is D0 90 in UTF-8, and its second byte alone would fall into the
  // control range 7F to 9F.
  for (std::size_t i = 0; i < url.size();) {
    char32_t c = platform::next_code_point(url, i);
    if (c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || platform::is_white_space(c))
      return false;
  }
  return true;
}

}  // namespace

core::Result<std::string, CommandError> admit_page_url(const std::string& url) {
  if (!reads_alike(url)) {
    return CommandError{
        fmt::format("неверный адрес {}: в адресе есть «\\», пробел или управляющий символ", url)};
  }
  core::Url h;
  // The flag lets the parser take schemes that curl itself does not support, so that such an
  // address is refused below for its scheme and not as malformed.
  CURLUcode rc = h.set(CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // Addresses without an authority ("mailto:a@b.c") are addresses all the same, just not
    // ones the launcher opens.
    auto scheme = url_scheme(url);
    if (scheme && *scheme != "http" && *scheme != "https") {
      return CommandError{fmt::format("лаунчер открывает только адреса https, а не {}", url)};
    }
    return CommandError{fmt::format("неверный адрес {}: {}", url, curl_url_strerror(rc))};
  }
  std::string scheme = platform::ascii_lower(h.get(CURLUPART_SCHEME).value_or(""));
  std::string host = platform::ascii_lower(h.get(CURLUPART_HOST).value_or(""));
  // The whole host is compared, so plain http passes for "localhost" on any port but not for a
  // longer name that merely begins with it. A missing scheme became "" above and is refused.
  bool admitted =
      scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"));
  if (!admitted) {
    return CommandError{fmt::format("лаунчер открывает только адреса https, а не {}", url)};
  }
  // The parser's normal form: lowercase scheme and host, "/" for a bare host.
  h.set(CURLUPART_SCHEME, scheme);
  h.set(CURLUPART_HOST, host);
  auto normal = h.get(CURLUPART_URL);
  if (!normal) return CommandError{fmt::format("неверный адрес {}: {}", url, "bad URL")};
  return *normal;
}

std::optional<std::string> open_or_record_page(const std::string& url) {
  const char* file =
      core::build_info::kDevelopment ? std::getenv("PELLOMIRE_OPENED_PAGES") : nullptr;
  // Outside development builds the variable is not even read; an empty one counts as unset.
  if (file == nullptr || *file == '\0') return platform::open_uri(url);
  std::FILE* f = std::fopen(file, "a");
  if (f == nullptr) return fmt::format("cannot write {}: {}", file, std::strerror(errno));
  std::string line = url + "\n";
  bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // fclose comes first in the condition, so the file is closed even after a short write. Its
  // result matters too: buffered text may reach the disk only here, and a full disk shows up only
  // now.
  if (std::fclose(f) != 0 || !written) return fmt::format("cannot write {}", file);
  return std::nullopt;
}

CommandResult open_page(AppHandle& app, const std::string& url) {
  PM_TRY(std::string normal, admit_page_url(url));
  // The checked form is opened, while the error quotes the address as the page sent it.
  if (auto e = app.open_url(normal)) {
    return error_answer(fmt::format("не удалось открыть {}: {}", url, *e));
  }
  return null_answer();
}

Task<CommandResult> on_main_thread(AppHandle& app, std::function<CommandResult()> fn) {
  // A promise cannot be copied; sharing it keeps the posted closure copyable, as a std::function
  // needs. The future is taken before the closure is posted, and the wait for it goes to a
  // blocking call so that the task's own thread is not held up.
  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto future = answered->get_future();
  app.post_to_main([fn = std::move(fn), answered] { answered->set_value(fn()); });
  auto wait = [f = std::move(future)]() mutable { return f.get(); };
  co_return co_await core::runtime::blocking(std::move(wait));
}

CommandResult open_folder(AppHandle& app, const std::filesystem::path& folder) {
  if (auto e = app.open_folder(folder)) {
    return error_answer(fmt::format("не удалось открыть {}: {}", core::path_text(folder), *e));
  }
  return null_answer();
}

namespace {

Task<CommandResult> open_instance_folder(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string pack, ctx.required_text("pack"));
  // The id comes from the page and becomes part of a path, so it is checked before the path is
  // built.
  if (!core::is_safe_id(pack)) {
    co_return error_answer(fmt::format("недопустимый идентификатор сборки «{}»", pack));
  }
  auto folder = core::instance_dir(state->data_root, pack);
  auto make = [folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec;
  };
  std::error_code ec = co_await core::runtime::blocking(std::move(make));
  if (ec) {
    co_return error_answer(fmt::format("не удалось создать {}: {}", core::path_text(folder),
                                       core::SourceError::os(ec).text));
  }
  AppHandle& app = ctx.app();
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  std::function<CommandResult()> open = [&app, folder] { return open_folder(app, folder); };
  co_return co_await on_main_thread(app, std::move(open));
}

// Any pack being prepared or running holds files under the folders a reinstall removes.
bool any_pack_busy(const AppState& state) {
  // An entry lives from claim_pack until its guard is released, so an empty map means nothing is
  // being prepared or played by this process. Other processes are met through the file lock.
  std::lock_guard lock(state.pack_states->first);
  return !state.pack_states->second.empty();
}

constexpr const char* kReinstallBusy =
    "Переустановка невозможна, пока сборка готовится к запуску или игра запущена: закройте игру "
    "и попробуйте снова";

// The data folder's preparation lock, which a preparation in any launcher process holds while
// it installs: taken for the whole removal, so that none begins meanwhile; none (and no error)
// when a preparation holds it now.
Task<core::Result<std::optional<platform::FileLock>>> lock_for_reinstall(
    std::filesystem::path root) {
  auto take = [root]() -> core::Result<std::optional<platform::FileLock>> {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return core::CoreError::io(root, ec);
    const auto file = core::prepare_lock_file(root);
    platform::FileLock lock;
    if (auto opened = lock.open(file)) return core::CoreError::io(file, opened);
    // A false result has two meanings: with ec set the attempt failed and is an error, with ec
    // clear somebody else holds the lock and the answer is an empty optional.
    if (!lock.try_lock(ec)) {
      if (ec) return core::CoreError::io(file, ec);
      return std::optional<platform::FileLock>();
    }
    return std::optional<platform::FileLock>(std::move(lock));
  };
  co_return co_await core::runtime::blocking(std::move(take));
}

Task<CommandResult> reinstall(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  if (any_pack_busy(*state)) co_return error_answer(kReinstallBusy);
  auto root = state->data_root;
  // Lives in this coroutine's frame until it returns, so every exit below, including a failed
  // removal, lets the lock go.
  auto folder_lock = co_await lock_for_reinstall(root);
  if (!folder_lock.ok()) co_return error_answer(folder_lock.error());
  if (!*folder_lock) {
    logger().info("another launcher process is preparing a modpack in {}, not reinstalling",
                  core::path_text(root));
    co_return error_answer(kReinstallBusy);
  }
  // Of an instance only "mods" is listed; whatever else is in its folder stays. Without an
  // "instances" folder the iterator sets ec and the loop does not run.
  auto list = [root] {
    std::vector<std::filesystem::path> paths = {root / "versions", core::libraries_dir(root),
                                                core::meta_dir(root)};
    std::error_code ec;
    std::filesystem::directory_iterator it(root / "instances", ec), end;
    while (!ec && it != end) {
      paths.push_back(it->path() / "mods");
      it.increment(ec);
    }
    return paths;
  };
  std::vector<std::filesystem::path> paths = co_await core::runtime::blocking(std::move(list));
  for (const auto& p : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(p, ec)) || ec) continue;
    auto remove = [p] {
      std::error_code e;
      std::filesystem::remove_all(p, e);
      return e;
    };
    std::error_code removed = co_await core::runtime::blocking(std::move(remove));
    // The first failure ends the work and leaves the earlier folders removed. Trying again is
    // possible, as folders that no longer exist are skipped.
    if (removed) {
      co_return error_answer(fmt::format("не удалось удалить {}: {}", core::path_text(p),
                                         core::SourceError::os(removed).text));
    }
  }
  logger().info("the modpacks were removed, they will be installed again on the next start");
  co_return null_answer();
}

}  // namespace

void register_page_commands(Dispatcher& d) {
  d.add_main("open_page", [](Context& ctx) -> CommandResult {
    PM_TRY(std::string url, ctx.required_text("url"));
    return open_page(ctx.app(), url);
  });
  d.add_main("open_logs_folder", [](Context& ctx) -> CommandResult {
    PM_TRY(AppState * state, ctx.state());
    return open_folder(ctx.app(), core::logs_dir(state->data_root));
  });
  d.add_task("open_instance_folder", open_instance_folder);
  d.add_task("reinstall", reinstall);
}

}  // namespace pellomire::app
