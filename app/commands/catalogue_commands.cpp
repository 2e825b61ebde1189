// list_packs and account_access: the page's view of the pack catalogue and of the player's
// tester access.
#include "app/commands/commands.hpp"
#include "core/access.hpp"
#include "core/config.hpp"
#include "core/packs.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// Every pack of the index in its order, testers-only ones included: the page decides what to
// show. Loading may move game folders and carry a replaced pack's settings into launcher.json.
Task<CommandResult> list_packs(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  auto list = co_await core::load_pack_list(root, *config);
  if (!list.ok()) co_return error_answer(list.error());
  co_return json_answer(core::json::to_compact(list->index.packs));
}

Task<CommandResult> account_access(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  core::Access access;
  if (config->account) {
    std::string auth_url = config->auth_url;
    core::Account account = *config->account;
    auto tester = co_await core::check_access(auth_url, account);
    if (!tester.ok()) co_return error_answer(tester.error());
    access.tester = *tester;
  }
  co_return json_answer(core::json::to_compact(access));
}

}  // namespace

void register_catalogue_commands(Dispatcher& d) {
  d.add_task("list_packs", list_packs);
  d.add_task("account_access", account_access);
}

}  // namespace pellomire::app
