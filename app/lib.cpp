/*
 * Takes the process from its arguments to the main loop and ends it from inside. Logging comes up
 * first, then the single-instance claim, the build context, the shell, the dispatcher with its
 * state and commands, and the bridge between page and dispatcher; the window opens once these are
 * ready. They refer to one another and live as locals of the running function, which is never left
 * by returning, so those references hold until the process ends. Browser mode, where compiled in,
 * follows a similar path without the claim.
 */
#include "app/lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/dispatch.hpp"
#include "app/logging.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"
#include "app/shell/startup_marks.hpp"
#include "app/shell/window.hpp"
#include "app/state.hpp"
#include "core/base/build_info.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/settings.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#ifdef PELLOMIRE_BROWSER_MODE
#include "app/shell/browser_mode.hpp"
#endif

namespace pellomire::app {

namespace {

// The error text for a failed thread start names this size too; change both together.
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

auto& lib_log() {
  return core::log::target("pellomire_lib");
}

// The task runtime's threads may still run: leave without tearing down globals under them.
[[noreturn]] void leave(int code) {
  // _Exit runs no destructors or exit handlers and need not flush streams, so whatever is still
  // buffered is written out by hand first.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  lib_log().error("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  leave(1);
}

// The instance is one per user and application, and per data folder: two launchers on one
// data folder would fight over its files, while one with its data elsewhere disturbs nothing.
std::string instance_key() {
  std::string data = "";
  if (auto root = core::find_data_root(); root.ok()) data = root->string();
  // The line break keeps the two parts apart, so "ab" with "c" and "a" with "bc" give different
  // keys. 24 hex digits keep 96 bits of the digest and give a name of 34 characters, however long
  // the path is.
  return "pellomire-" + core::sha256_hex(core::build_settings().app_id + "\n" + data).substr(0, 24);
}

// Ends in one of three ways: an exception from the build leaves with 101, a returned text means
// the thread could not be made and leaves with 1, and otherwise the context has been filled and
// can be dereferenced.
BuildContext build_context_on_own_thread() {
  std::optional<BuildContext> context;
  std::optional<std::string> thread_error;
  try {
    thread_error = platform::run_on_thread_with_stack(kConfigStack, "build-context",
                                                      [&] { context.emplace(build_context()); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated configuration failed during its creation: %s\n", e.what());
    leave(101);
  } catch (...) {
    std::fprintf(stderr, "the generated configuration failed during its creation\n");
    leave(101);
  }
  if (thread_error) fatal("unable to create thread with 8MiB stack: " + *thread_error);
  return std::move(*context);
}

// The dispatcher gets a bare pointer while the caller gets ownership, so the caller must keep the
// result for as long as commands can run. Moving the unique_ptr leaves the state at the same
// address.
std::unique_ptr<AppState> setup_app(Dispatcher& dispatcher) {
  auto state = make_app_state();
  if (!state.ok()) fatal("failed to start the application: " + state.error().display());
  dispatcher.set_state(state->get());
  return std::move(state).value();
}

#ifdef PELLOMIRE_BROWSER_MODE
[[noreturn]] void run_browser_mode() {
  setup_logging(Console::Stdout, true);
  BuildContext context = build_context_on_own_thread();
  BrowserMode shell(context);
  Dispatcher dispatcher(shell.handle());
  auto state = setup_app(dispatcher);
  register_commands(dispatcher);
  Bridge bridge(context, dispatcher, shell.handle(), shell.controls());
  // Serving starts after the state and commands are in place, so the first request already finds
  // its handler.
  auto address = shell.serve(bridge);
  if (!address.ok()) fatal("failed to start the application: " + address.error().display());
  lib_log().info("browser mode listening on 127.0.0.1");
  // The address carries the run's secret: it goes to the one who started us, never to the log.
  std::string line = "browser mode: " + *address + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, since a piped stdout is buffered and the run below lasts until the end.
  std::fflush(stdout);
  leave(shell.run());
}
#endif

}  // namespace

void run_app(int argc, char** argv) {
  startup_mark("process start");
  std::vector<std::string> args(argv + 1, argv + argc);
#ifdef PELLOMIRE_BROWSER_MODE
  for (const auto& a : args)
    if (a == "--browser-mode") run_browser_mode();
#endif

  // Logging comes first, also for a second start: its lines, the hand-over among them, reach
  // the running launcher's log (which a second start never empties).
  setup_logging(Console::Stdout, true);
  std::error_code ec;
  // With the error code, an unreadable working directory gives an empty path instead of an
  // exception.
  std::string cwd = core::path_utf8(std::filesystem::current_path(ec));
  auto claim = platform::InstanceGuard::claim(instance_key(), args, cwd);
  if (claim.kind == platform::InstanceGuard::Kind::HandedOver) {
    lib_log().info("the launcher is already running; it was asked to come forward");
    leave(0);
  }
  if (claim.kind == platform::InstanceGuard::Kind::Unavailable)
    lib_log().warn("running without the single-instance guard: {}", claim.detail);

  // Built only after the claim, so a start that hands over does not pay for it.
  BuildContext context = build_context_on_own_thread();

  auto shell = WindowShell::create(context, args);
  if (!shell.ok()) fatal("failed to start the application: " + shell.error());
  WindowShell& window = **shell;

  Dispatcher dispatcher(window.handle());
  auto state = setup_app(dispatcher);
  register_commands(dispatcher);
  Bridge bridge(context, dispatcher, window.handle(), window.controls());
  // Opening comes last: the page may call commands as soon as it loads, and the dispatcher looks
  // them up without a lock, so registration must be over by then.
  window.open(bridge, state->data_root / context.window.state_file);

  if (claim.guard) {
    AppHandle& handle = window.handle();
    claim.guard->serve([&handle, &window](std::vector<std::string>, std::string) {
      // Focusing is posted so that it runs on the main thread, whichever thread the callback comes
      // on. The second start's arguments and directory are ignored.
      handle.post_to_main([&window] { window.focus_main_window(); });
    });
  }

  leave(window.run());
}

}  // namespace pellomire::app
