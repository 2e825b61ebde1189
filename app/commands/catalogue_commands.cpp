// list_packs and account_access: the page's view of the pack catalogue and of the player's
// tester access.
#include "app/commands/catalogue_commands.hpp"

#include "app/commands/commands.hpp"
#include "core/catalogue/access.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

// The answer of list_packs: every pack, and the pack and part that the launch would take for
// the settings as they stand, so that the page names the same ones (none where no pack, or no
// part of the pack, is open to the player).
struct PackCatalogue {
  std::vector<core::PackEntry> packs;
  std::optional<std::string> pack;
  std::optional<std::string> part;
};

}  // namespace pellomire::app

namespace pellomire::core::json {

template <>
struct Record<app::PackCatalogue> {
  static constexpr std::string_view expecting = "struct PackCatalogue";
  static constexpr auto R = FieldMode::Required;
  static constexpr auto fields = Fields{
      field("packs", &app::PackCatalogue::packs, R),
      field("pack", &app::PackCatalogue::pack, R),
      field("part", &app::PackCatalogue::part, R),
  };
};

}  // namespace pellomire::core::json

namespace pellomire::app {

using core::runtime::Task;

Task<core::Result<ChosenPack, std::string>> read_chosen_pack(std::filesystem::path root,
                                                             bool signed_in) {
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return config.error().display();
  if (signed_in && !config->account) co_return std::string("Сначала войдите под своим ником");
  auto list = co_await core::resolve_pack(root, *config);
  if (!list.ok()) co_return std::move(list).error();
  co_return ChosenPack{std::move(*config), std::move(*list)};
}

namespace {

// Every pack of the index in its order, testers-only ones included: the page decides what to
// show. The pack and part chosen are the launch's own choice (list_choice), never a rule of the
// page's. The list is answered whenever the index could be read: an access check that fails
// leaves out only what is for testers. Loading may move game folders and carry a replaced pack's
// settings into launcher.json.
Task<CommandResult> list_packs(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto config = co_await core::read_config(state->data_root);
  if (!config.ok()) co_return error_answer(config.error());
  auto choice = co_await core::list_choice(state->data_root, *config);
  if (!choice.ok()) co_return error_answer(choice.error());
  PackCatalogue answer{std::move(choice->index.packs), std::nullopt, std::nullopt};
  if (choice->pack) answer.pack = choice->pack->id;
  if (choice->part) answer.part = choice->part->id;
  co_return json_answer(core::json::to_compact(answer));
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
