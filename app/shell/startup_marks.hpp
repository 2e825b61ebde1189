// Moments of the window's start-up, for the start-up benchmark: a development build started
// with PELLOMIRE_STARTUP_MARKS naming a file appends one line per moment to it, the moment's
// name and the monotonic clock in nanoseconds, so the benchmark can place them beside what it
// sees on the screen. Release builds and runs without the variable write nothing.
#pragma once

#include <string_view>

namespace pellomire::app {

// Appends `name` with the time now; each name is written once a run, the first time.
void startup_mark(std::string_view name);

}  // namespace pellomire::app
