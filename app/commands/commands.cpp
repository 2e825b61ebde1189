/*
 * Fills one dispatcher in a single call: each subsystem's own register function adds its handlers,
 * so a group left out here leaves its commands unregistered.
 */
#include "app/commands/commands.hpp"

namespace pellomire::app {

void register_commands(Dispatcher& d) {
  register_config_commands(d);
  register_region_commands(d);
  register_session_commands(d);
  register_page_commands(d);
  register_account_commands(d);
  register_texture_commands(d);
  register_update_commands(d);
  register_catalogue_commands(d);
  register_status_commands(d);
  register_game_log_commands(d);
  register_play_commands(d);
  register_tuning_commands(d);
  register_bugreport_commands(d);
}

}  // namespace pellomire::app
