// The process-wide logger: the console and launcher.log, one line format.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <spdlog/sinks/sink.h>

namespace pellomire::app {

enum class Console { Stdout, Stderr };

// Installs the logger. With a data folder, launcher.log in its logs folder is emptied when it
// is larger than 2 MiB and appended to otherwise, and "launcher log: {}" is logged; without one
// (or when the file cannot be opened) only the console gets the lines, after the warning
// "data folder not found, logging to the console only", or, for a data folder refused because
// another user owns it or may write into it, a warning that says so. Returns the log file's
// path.
std::optional<std::filesystem::path> setup_logging(Console console, bool with_file = true);

// Whether the console is coloured: unless NO_COLOR is set and not empty.
bool console_colours();

// The sink of launcher.log in the data folder's logs folder (made when missing): the file is
// emptied first when it is larger than 2 MiB and no other launcher logs into it, and appended to
// otherwise. Null when the folder or the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> open_launcher_log(const std::filesystem::path& data_root);

}  // namespace pellomire::app
