// Commands answered at once on the main thread that concern the running games and the computer.
#include "app/commands/commands.hpp"
#include "core/diagnostics/device.hpp"

namespace pellomire::app {

void register_session_commands(Dispatcher& d) {
  // Asks every running game to close; with no game running the message reaches nobody.
  d.add_main("close_games", [](Context& ctx) -> CommandResult {
    PM_TRY(AppState * state, ctx.state());
    state->close_signal->send();
    return null_answer();
  });
  d.add_main("max_sensible_memory", [](Context&) -> CommandResult {
    return json_answer(std::to_string(core::max_sensible_memory()));
  });
}

}  // namespace pellomire::app
