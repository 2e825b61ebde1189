// get_config and save_config: the page reads and replaces the player's settings whole.
#include "app/commands/commands.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

Task<CommandResult> get_config(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  // The settings are serialised from the parsed config, not passed on as the file's text, so the
  // page gets what the launcher itself read.
  auto text = core::config_to_json(*config);
  if (!text.ok()) co_return error_answer(core::json::to_core_error("launcher.json", text.error()));
  co_return json_answer(std::move(text).value());
}

Task<CommandResult> save_config(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(core::Config config, ctx.value<core::Config>("config"));
  auto root = state->data_root;
  // The guard lives until the coroutine returns, so the write ends before another holder of
  // config_lock starts. The argument is parsed before it, so a malformed one is answered without
  // waiting for the lock.
  auto guard = co_await core::config_lock().lock();
  auto written = co_await core::write_config(root, config);
  if (!written.ok()) co_return error_answer(written.error());
  co_return null_answer();
}

}  // namespace

void register_config_commands(Dispatcher& d) {
  d.add_task("get_config", get_config);
  d.add_task("save_config", save_config);
}

}  // namespace pellomire::app
