// The command handlers, registered by subsystem.
#pragma once

#include "app/dispatch.hpp"

namespace pellomire::app {

// A group's function is defined beside its handlers, as register_config_commands is, and adds them
// to the dispatcher by name. A group newly declared here takes effect only once register_commands
// calls it too.
void register_config_commands(Dispatcher& d);
void register_region_commands(Dispatcher& d);
void register_session_commands(Dispatcher& d);
void register_page_commands(Dispatcher& d);
void register_account_commands(Dispatcher& d);
void register_texture_commands(Dispatcher& d);
void register_update_commands(Dispatcher& d);
void register_catalogue_commands(Dispatcher& d);
void register_status_commands(Dispatcher& d);
void register_game_log_commands(Dispatcher& d);
void register_play_commands(Dispatcher& d);
void register_tuning_commands(Dispatcher& d);
void register_bugreport_commands(Dispatcher& d);

}  // namespace pellomire::app
