// The game session: one task per running game that waits at once for the game's end, the
// player's close request (close_games) and the presence heartbeats' orders (close, ban, sign
// out, send the logs), closes the game when told to, and cleans up after it: the pack freed and
// "idle", the end reported to the server, the close or ban notice, the tuning hint and the
// window back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/commands/play_commands.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "core/foundation/config.hpp"
#include "core/launch/game_process.hpp"
#include "core/launch/presence.hpp"

namespace pellomire::app {

// Everything one session owns.
struct GameSession {
  AppHandle* app = nullptr;
  AppState* state = nullptr;
  std::filesystem::path data_root;
  std::string auth_url;
  core::Account account;
  core::Presence presence;
  core::RunningGame game;
  std::optional<CloseSignal::Receiver> close;
  std::string pack;
  std::filesystem::path game_dir;
  PackStateGuard guard;
  // The window was minimized for the game.
  bool hide_on_launch = false;
};

// Starts the session on a strand of its own and returns at once; nobody waits for it.
void start_game_session(GameSession session);

// The session itself; it never fails (every failure is a log line).
core::runtime::Task<void> watch_game(GameSession session);

}  // namespace pellomire::app
