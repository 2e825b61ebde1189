// The demo game as the output benchmarks run it, and the floor they hold the launcher to: the
// same game with both streams piped into `cat` writing one file.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/launch/command_line.hpp"

namespace pellomire::bench {

// The demo Java runtime running the 1.20.1 client jar, written into `dir`, in the game folder
// `dir/game`; `commands` (separated by ";") run first, none when empty.
core::LaunchCommand demo_game(const std::filesystem::path& dir, const std::string& commands);

// What an exec call takes for `strings`: pointers into them, then a null.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

// Starts the game with its streams as `wire` sets them up; its process id.
pid_t spawn_game(const core::LaunchCommand& c,
                 const std::function<void(posix_spawn_file_actions_t&)>& wire);

// Waits for the process to end; its wait status.
int wait_for(pid_t pid);

// One pipe of the size the launcher's pipes are given, which `cat`, started at once, empties into
// `file`, as `game 2>&1 | cat > file` would.
class CatPipe {
 public:
  explicit CatPipe(const std::filesystem::path& file);
  CatPipe(const CatPipe&) = delete;
  CatPipe& operator=(const CatPipe&) = delete;
  ~CatPipe();

  // Both of the game's streams into the pipe.
  void wire(posix_spawn_file_actions_t& actions) const;
  // Once the game has started: only the game holds the writing end, so cat ends when it does.
  void close_writer();
  // Waits for cat; throws when it failed.
  void wait();

 private:
  pid_t cat_ = -1;
  int writer_ = -1;
};

}  // namespace pellomire::bench
