// The page hands addresses and folders to the system's handlers.
#pragma once

#include <filesystem>
#include <string>

#include "app/dispatch.hpp"

namespace pellomire::app {

// The normalised address the opener may open: https anywhere, http only to localhost or
// 127.0.0.1, and never one holding "\", white space or a control character, which a browser
// would read as another address than the one checked. Otherwise the page's error text.
core::Result<std::string, CommandError> admit_page_url(const std::string& url);

// Opens an https address (or a local http one) in the player's browser.
CommandResult open_page(AppHandle& app, const std::string& url);
// Opens a folder with the system's file manager.
CommandResult open_folder(AppHandle& app, const std::filesystem::path& folder);

}  // namespace pellomire::app
