// ping_server: the status of the game server of the pack the player would play, through the
// pack's routes, or the server its manifest names when it has none.
#include "app/commands/catalogue_commands.hpp"
#include "app/commands/commands.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"
#include "core/installation/sync.hpp"
#include "core/launch/status.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// A server that is down, slow or full is a status with its error, not a failed command.
Task<CommandResult> ping_server(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto chosen = co_await read_chosen_pack(state->data_root, false);
  if (!chosen.ok()) co_return error_answer(chosen.error());
  core::Config* config = &chosen->config;
  core::PackEntry pack = std::move(chosen->list.chosen);

  auto pinged = co_await core::ping_routes(pack.routes, config->route);
  if (pinged) co_return json_answer(core::json::to_compact(pinged->status));

  auto manifest = co_await core::fetch_manifest(pack.manifest);
  if (!manifest.ok()) co_return error_answer(manifest.error());
  if (!manifest->server) co_return error_answer("в манифесте сборки не указан сервер");
  core::ServerStatus status =
      co_await core::ping_server_status(manifest->server->host, manifest->server->port);
  co_return json_answer(core::json::to_compact(status));
}

}  // namespace

void register_status_commands(Dispatcher& d) {
  d.add_task("ping_server", ping_server);
}

}  // namespace pellomire::app
