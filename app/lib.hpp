// The program's start-up and run: single-instance check, logging, the build configuration,
// the setup hook, the window (or, in development builds, browser mode) and the main loop.
#pragma once

namespace pellomire::app {

// Never returns: the process ends inside, with the main loop's exit code.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace pellomire::app
