// pellomire-cli: the real dispatcher and AppState without a window.
//
//   pellomire-cli invoke <command> '<json args>'
//
// Prints one JSON line per event raised meanwhile, {"event":NAME,"payload":PAYLOAD}, and last the
// answer, {"ok":VALUE} or {"error":TEXT}; exits 0 or 1 accordingly. Log lines go to stderr.
// pick_png answers the path in PELLOMIRE_CLI_PICK (development builds), or null without it; a
// page to open goes to the file named by PELLOMIRE_OPENED_PAGES when it is set. Work the command
// left running in the background (a device report after a sign-in) ends before the program does.
//
//   pellomire-cli download <url> <sha1 or -> <target file> [size]
//
// Fetches one file through the download engine the same way, with its progress events.
//
//   pellomire-cli install-version <minecraft id>           (development builds)
//
// Installs one Minecraft version into the data folder on its own (version document, Java,
// libraries, client jar, logging configuration, assets, natives) with its progress events. The
// last line is {"ok":INSTALLED} with the class path, the natives folder, the asset count and
// the Java runtime; when only the Java runtime could not be had, {"installed":INSTALLED} comes
// first (its "java" null) and the last line is {"error":TEXT}.
//
//   pellomire-cli prepare [--defaults ask|keep|replace]     (development builds)
//
// Prepares the signed-in player's chosen pack the way Play does (its part, optional mods and
// Java override from launcher.json), with its progress events. The last line is
// {"ok":{"prepared":PREPARED}}, or {"ok":{"ask":[PATHS]}} when settings files that the player
// changed must first be answered for (nothing in the game folder has changed then).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/device_report.hpp"
#include "app/commands/page_commands.hpp"
#include "app/commands/play_commands.hpp"
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/logging.hpp"
#include "app/state.hpp"
#include "core/base/build_info.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/catalogue/pack.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/download.hpp"
#include "core/foundation/region.hpp"
#include "core/installation/install.hpp"
#include "core/installation/prepare.hpp"
#include "platform/opener.hpp"

namespace pellomire::app {
namespace {

class CliHandle : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(out_mutex_);
    std::string line =
        "{\"event\":" + core::json::quote(event) + ",\"payload\":" + payload_json + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    {
      // Whoever waits for the packs to go idle looks again.
      std::lock_guard queue_lock(queue_mutex_);
    }
    cv_.notify_one();
  }

  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  std::optional<std::string> open_url(const std::string& url) override {
    return open_or_record_page(url);
  }
  std::optional<std::string> open_folder(const std::filesystem::path& folder) override {
    return platform::open_folder(folder);
  }

  // There is no window to show a dialog in. A development build answers it with the file named
  // by PELLOMIRE_CLI_PICK, so scripts can drive pick_png; without it the player "cancels".
  void pick_file(const FileDialog&, std::function<void(PickResult)> done) override {
    const char* chosen =
        core::build_info::kDevelopment ? std::getenv("PELLOMIRE_CLI_PICK") : nullptr;
    if (chosen != nullptr && *chosen != '\0') {
      done(PickResult(std::optional<std::filesystem::path>(chosen)));
    } else {
      done(PickResult(std::optional<std::filesystem::path>()));
    }
  }

  // Runs posted work on this (the main) thread until the answer has arrived, and takes it. A
  // command answered on the main thread has answered before this is called.
  CommandResult run_until_answered() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(queue_mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || answer_.has_value(); });
        if (queue_.empty()) {
          CommandResult r = std::move(*answer_);
          answer_.reset();
          return r;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  void answer(CommandResult r) {
    {
      std::lock_guard lock(queue_mutex_);
      answer_.emplace(std::move(r));
    }
    cv_.notify_one();
  }

  // Runs posted work on this thread until `done` holds; it is looked at again after every event.
  void run_until(const std::function<bool()>& done) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(queue_mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || done(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void print_answer(const CommandResult& r) {
    std::lock_guard lock(out_mutex_);
    std::string line = r.ok() ? "{\"ok\":" + r.value() + "}\n"
                              : "{\"error\":" + core::json::quote(r.error().text) + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex out_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<CommandResult> answer_;
};

int usage() {
  std::fprintf(stderr,
               "usage: pellomire-cli invoke [--no-wait] <command> '<json args>' "
               "[<command> '<json args>']...\n"
               "       pellomire-cli download <url> <sha1 or -> <target file> [size]\n"
               "       pellomire-cli install-version <minecraft id>\n"
               "       pellomire-cli prepare [--defaults ask|keep|replace]\n");
  return 2;
}

// The application state of a command that is not dispatched; none (its error printed) when the
// data folder cannot serve.
std::unique_ptr<AppState> open_state(CliHandle& handle) {
  auto state = make_app_state();
  if (!state.ok()) {
    handle.print_answer(error_answer(state.error()));
    return nullptr;
  }
  return std::move(state).value();
}

// One verified download through the real download engine, with its progress events; the
// address is rewritten for the region that settle_region would choose.
int download(int argc, char** argv) {
  if (argc != 5 && argc != 6) return usage();
  setup_logging(Console::Stderr, false);
  CliHandle handle;
  auto state = open_state(handle);
  if (!state) return 1;
  core::DownloadJob job;
  job.url = argv[2];
  if (std::string(argv[3]) != "-") job.sha1 = argv[3];
  job.path = std::filesystem::absolute(argv[4]);
  if (argc == 6) job.size = std::stoull(argv[5]);
  // The size is the developer's own word, not a server's.
  job.size_signed = true;
  auto root = state->data_root;
  auto run = [&]() -> core::runtime::Task<core::Status> {
    auto settled = co_await core::settle_region(root);
    if (!settled.ok()) co_return std::move(settled).error();
    std::vector<core::DownloadJob> jobs{job};
    auto reporter = new_progress_reporter(handle);
    auto done =
        co_await core::download_all(std::move(jobs), reporter, core::ProgressStage::Content);
    co_return done;
  };
  core::Status done = core::runtime::block_on(run());
  CommandResult r = done.ok() ? null_answer() : error_answer(done.error());
  handle.print_answer(r);
  return r.ok() ? 0 : 1;
}

// One Minecraft version installed on its own, the way a preparation installs it.
int install_version(int argc, char** argv) {
  if (argc != 3 || !core::build_info::kDevelopment) return usage();
  setup_logging(Console::Stderr, false);
  // A development tool: show which documents came from the cache and which libraries have no
  // source.
  core::log::target("pellomire_core::meta").set_level(spdlog::level::debug);
  core::log::target("pellomire_core::install").set_level(spdlog::level::debug);
  CliHandle handle;
  auto state = open_state(handle);
  if (!state) return 1;
  auto root = state->data_root;
  std::string version = argv[2];
  auto run = [&]() -> core::runtime::Task<core::Result<core::InstallOutcome>> {
    auto config = co_await core::read_config(root);
    if (!config.ok()) co_return std::move(config).error();
    core::InstallOptions options;
    options.java_override = config->java_override;
    auto reporter = new_progress_reporter(handle);
    auto done =
        co_await core::install_version(root, version, options, reporter, core::host_platform());
    co_return done;
  };
  auto done = core::runtime::block_on(run());
  if (!done.ok()) {
    handle.print_answer(error_answer(done.error()));
    return 1;
  }
  auto installed = core::json::to_text(done->installed);
  if (!installed.ok()) {
    handle.print_answer(error_answer(installed.error().text()));
    return 1;
  }
  if (done->java_error) {
    handle.print_line("{\"installed\":" + *installed + "}\n");
    handle.print_answer(error_answer(*done->java_error));
    return 1;
  }
  handle.print_answer(json_answer(*installed));
  return 0;
}

bool packs_idle(const AppState& state) {
  auto& packs = *state.pack_states;
  std::lock_guard lock(packs.first);
  return packs.second.empty();
}

// The chosen pack prepared as Play prepares it, under the preparation lock.
int prepare(int argc, char** argv) {
  if (!core::build_info::kDevelopment) return usage();
  core::DefaultsAnswer defaults = core::DefaultsAnswer::Ask;
  if (argc == 4 && std::string(argv[2]) == "--defaults") {
    auto answer = core::json::enum_from_name<core::DefaultsAnswer>(argv[3]);
    if (!answer) return usage();
    defaults = *answer;
  } else if (argc != 2) {
    return usage();
  }
  setup_logging(Console::Stderr, false);
  CliHandle handle;
  auto state = open_state(handle);
  if (!state) return 1;
  AppState* app = state.get();
  auto root = app->data_root;
  auto run = [&]() -> core::runtime::Task<CommandResult> {
    auto config = co_await core::read_config(root);
    if (!config.ok()) co_return error_answer(config.error());
    if (!config->account) co_return error_answer(std::string("Сначала войдите под своим ником"));
    auto list = co_await core::resolve_pack(root, *config);
    if (!list.ok()) co_return error_answer(list.error());
    core::PackEntry pack = list->chosen;
    std::optional<std::string> wanted;
    if (auto it = config->parts.find(pack.id); it != config->parts.end()) wanted = it->second;
    auto part = co_await core::choose_part(pack, wanted, config->auth_url, config->account);
    if (!part.ok()) co_return error_answer(part.error());
    std::optional<std::map<std::string, bool>> optional;
    if (auto it = config->optional.find(pack.id); it != config->optional.end())
      optional = it->second;
    auto guard = co_await app->prepare_lock.lock();
    auto done = co_await core::prepare_pack(root, std::move(pack), config->java_override,
                                            new_progress_reporter(handle), std::move(*part),
                                            std::move(optional), defaults);
    if (!done.ok()) co_return error_answer(done.error());
    std::string answer;
    if (const auto* ask = std::get_if<core::PrepareAsk>(&*done)) {
      answer = "{\"ask\":" + core::json::to_compact(ask->paths) + "}";
    } else {
      auto text = core::json::to_text(std::get<core::PreparedPack>(*done));
      if (!text.ok()) co_return error_answer(text.error().text());
      answer = "{\"prepared\":" + *text + "}";
    }
    co_return json_answer(std::move(answer));
  };
  CommandResult r = core::runtime::block_on(run());
  handle.print_answer(r);
  return r.ok() ? 0 : 1;
}

int run(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "download") return download(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "prepare") return prepare(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "install-version") return install_version(argc, argv);
  if (argc < 3 || std::string(argv[1]) != "invoke") return usage();
  int at = 2;
  bool wait = true;
  if (std::string(argv[at]) == "--no-wait") {
    wait = false;
    ++at;
  }
  // Commands with their arguments; the arguments of the last one may be left out.
  std::vector<std::pair<std::string, std::string>> calls;
  for (; at < argc; at += 2)
    calls.emplace_back(argv[at], at + 1 < argc ? argv[at + 1] : "{}");
  if (calls.empty()) return usage();

  setup_logging(Console::Stderr, false);
  CliHandle handle;
  std::vector<nlohmann::json> args;
  for (const auto& [name, text] : calls) {
    try {
      args.push_back(nlohmann::json::parse(text));
    } catch (const nlohmann::json::parse_error& e) {
      handle.print_answer(error_answer(std::string("the arguments are not JSON: ") + e.what()));
      return 1;
    }
  }

  auto state = make_app_state();
  if (!state.ok()) {
    handle.print_answer(error_answer(state.error()));
    return 1;
  }
  Dispatcher dispatcher(handle);
  dispatcher.set_state(state->get());
  register_commands(dispatcher);

  bool ok = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Invocation inv;
    inv.name = calls[i].first;
    inv.args = std::move(args[i]);
    inv.respond = [&handle](CommandResult r) { handle.answer(std::move(r)); };
    if (!dispatcher.invoke_dispatch(std::move(inv))) {
      handle.print_answer(error_answer(command_not_found(calls[i].first)));
      ok = false;
      continue;
    }
    CommandResult r = handle.run_until_answered();
    handle.print_answer(r);
    ok = r.ok();
  }
  if (wait) {
    // The limits only guard against a fault here: a game runs until it ends or is closed, and a
    // report ends by itself within its retry pauses.
    handle.run_until([&] { return packs_idle(**state); });
    wait_until_none_open(*(*state)->game_sessions, std::chrono::hours(1));
    wait_until_none_open(*(*state)->game_outputs, std::chrono::hours(1));
    wait_until_none_open(*(*state)->log_attaches, std::chrono::hours(1));
  }
  wait_for_device_reports(*(*state)->device_reports, std::chrono::hours(1));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace pellomire::app

int main(int argc, char** argv) {
  int code = pellomire::app::run(argc, argv);
  std::fflush(stdout);
  // The task runtime's threads are still running; leave without tearing down globals under them.
  std::_Exit(code);
}
