// The game's process: started in the pack's game folder from its command line, with the session's
// token kept off the command line in an argument file, its output forwarded to the pack's game
// log and to a record sink (see game_output.hpp), and waited for or killed through its handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/launch/command_line.hpp"
#include "core/launch/game_output.hpp"

namespace pellomire::core {

// The Java runtimes from 9 on read argument files.
inline constexpr std::uint32_t kFirstJavaWithArgumentFiles = 9;

// The launcher's own class that starts the game on an older Java (see `game_process_setup`).
inline constexpr std::string_view kGameStarterClass = "pellomire.launch.GameStarter";

// Where the game starter's jar is kept in the data folder.
std::filesystem::path game_starter_jar(const std::filesystem::path& data_root);

// An argument file's text that gives the Java launcher exactly `args`: each quoted, with the
// escapes it reads.
std::string argument_file_text(const std::vector<std::string>& args);

// What the game is started with, and what its argument file holds.
struct GameProcess {
  ProcessSetup setup;
  // None when no argument holds the token, and so nothing needs a file.
  std::optional<std::string> argument_file_text;
};

// The game's process: left running when the launcher ends, with `JAVA_TOOL_OPTIONS`. Every
// argument that holds the session's token (the one after "--accessToken", and any that holds
// `secret` when it is longer than 7 bytes) stays off the command line, which every user of the
// computer may read; it goes to `argument_file`, which only this user may read:
//   - on a Java that reads argument files, the command line names the file at the first such
//     argument, and the file holds that argument and every one after it;
//   - on an older Java the command line starts the game starter (`starter_jar`, on the boot
//     class path, so the game's class path stays what the game sees) with the file, which holds
//     the JVM's "-D" properties that carry the token, the main class and the game's arguments;
//     the starter sets the properties, deletes the file and calls the main class. Any other JVM
//     option with the token would show, and fails: `Other`.
Result<GameProcess> game_process_setup(const LaunchCommand& command, std::uint32_t java_major,
                                       const std::filesystem::path& argument_file,
                                       std::string_view secret,
                                       const std::filesystem::path& starter_jar);

// The exit code of an ended game: its own, or 128 and the signal that ended it.
int game_exit_code(const ExitStatus& status);

// Waits until the game has ended: its exit code, or `Other` "не дождался процесса игры: {}".
runtime::Task<Result<int>> wait_for_game(StartedProcess& game);
// Terminates the game at once and collects it; an ended game is only collected. `Other`
// "не удалось закрыть игру: {}".
runtime::Task<Status> kill_game(StartedProcess& game);

// A started game.
struct RunningGame {
  std::shared_ptr<StartedProcess> process;
  // The argument file it was started with, to remove when it has ended.
  std::optional<std::filesystem::path> argument_file;
  // Sent once every line of its output has been written and handed on (its output can outlast
  // the process: a child it left behind may hold the pipe).
  std::shared_ptr<runtime::OneShot<bool>> output_done;
};

// Starts the game in the command's working folder (made first) with both outputs piped,
// emptying the pack's game log ("game-{pack}.log" in the data folder's `logs`) for its output,
// and starts the readers of its output (see `forward_game_output`). Logs the masked command and the
// log's path. The session's token (`secret`) goes to an argument file in the data folder's `tmp`
// (see `game_process_setup`), and the files there that launchers which have ended left behind are
// removed first. Failures are `Io` naming the folder, file or program concerned (or the `Other`
// of `game_process_setup`); nothing is left running then.
runtime::Task<Result<RunningGame>> start_game(LaunchCommand command,
                                              std::filesystem::path data_root, std::string pack,
                                              std::uint32_t java_major, std::string secret,
                                              RecordSink sink);

// Removes a started game's argument file; a missing one is no failure.
void remove_argument_file(const RunningGame& game);

}  // namespace pellomire::core
