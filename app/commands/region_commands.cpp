// settle_region and set_region: the page's view of the region choice.
#include "app/commands/commands.hpp"
#include "core/foundation/region.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// Takes no arguments from the page. The core:: qualifier on the inner call matters, as the plain
// name would find this command itself.
Task<CommandResult> settle_region(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  auto view = co_await core::settle_region(root);
  if (!view.ok()) co_return error_answer(view.error());
  co_return json_answer(core::region_view_to_json(*view));
}

// The id is optional: none is passed on to core::set_region, not refused here. Success is answered
// in the same JSON form as settle_region, so both can be read alike.
Task<CommandResult> set_region(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::optional<std::string> id, ctx.optional_text("id"));
  auto root = state->data_root;
  auto view = co_await core::set_region(root, id);
  if (!view.ok()) co_return error_answer(view.error());
  co_return json_answer(core::region_view_to_json(*view));
}

}  // namespace

void register_region_commands(Dispatcher& d) {
  d.add_task("settle_region", settle_region);
  d.add_task("set_region", set_region);
}

}  // namespace pellomire::app
