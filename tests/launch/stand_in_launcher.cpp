// A launcher for the tests that kill one: it starts one program through the process runner, the
// way the launcher starts its helpers (`helper`) or the game (`game`), and waits for it.
//
//   stand_in_launcher helper|game PROGRAM [ARGUMENT]...
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/launch/game_process.hpp"

using namespace pellomire;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stand_in_launcher helper|game PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  const std::string way = argv[1];
  core::LaunchCommand command{argv[2], std::vector<std::string>(argv + 3, argv + argc), {}, 0};
  if (way == "helper") {
    auto run = core::runtime::block_on(
        core::run_captured(core::ProcessSetup{command.program, command.args, {}}));
    return run.ok() ? 0 : 1;
  }
  // Nothing holds a token: the game's setup without an argument file.
  auto setup = core::game_process_setup(command, 17, {}, "", {});
  if (!setup.ok()) return 1;
  auto game = core::start_process(std::move(setup->setup));
  if (!game.ok()) return 1;
  auto status = core::runtime::block_on((*game)->wait());
  return status.ok() ? 0 : 1;
}
