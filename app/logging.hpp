// The process-wide logger: the console and launcher.log, one line format.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

namespace pellomire::app {

enum class Console { Stdout, Stderr };

// Installs the logger. With a data folder, launcher.log in its logs folder is emptied when it
// is larger than 2 MiB and appended to otherwise, and "launcher log: {}" is logged; without one
// (or when the file cannot be opened) only the console gets the lines, after the warning
// "data folder not found, logging to the console only". Returns the log file's path.
std::optional<std::filesystem::path> setup_logging(Console console, bool with_file = true);

// Whether the console is coloured: unless NO_COLOR is set and not empty.
bool console_colours();

}  // namespace pellomire::app
