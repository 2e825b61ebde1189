// The page hands addresses and folders to the system's handlers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/dispatch.hpp"

namespace pellomire::app {

// The normalised address the opener may open: https anywhere, http only to localhost or
// 127.0.0.1, and never one holding "\", white space or a control character, which a browser
// would read as another address than the one checked. Otherwise the page's error text.
core::Result<std::string, CommandError> admit_page_url(const std::string& url);

// What the programs without a window (the CLI, browser mode) do with a page to open: in a
// development build with PELLOMIRE_OPENED_PAGES set, append the address as one line to that
// file instead of starting a browser, so scripts and tests see what would have opened; else
// open it with the system's handler. None on success, else why not.
std::optional<std::string> open_or_record_page(const std::string& url);

// Opens an https address (or a local http one) in the player's browser.
CommandResult open_page(AppHandle& app, const std::string& url);
// Runs `fn` on the main thread (where the opener lives) and gives its answer to the task.
core::runtime::Task<CommandResult> on_main_thread(AppHandle& app,
                                                  std::function<CommandResult()> fn);

// Opens a folder with the system's file manager.
CommandResult open_folder(AppHandle& app, const std::filesystem::path& folder);

}  // namespace pellomire::app
