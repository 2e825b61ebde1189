// Opening addresses and folders with the system's handlers, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellomire::platform {

// None on success, else why not, for the player: in Russian where the cause is one a player
// meets (no program on the system opens such an address or a folder), else the system's words.
std::optional<std::string> open_uri(const std::string& uri);
// Opens the folder as a file URI.
std::optional<std::string> open_folder(const std::filesystem::path& folder);

}  // namespace pellomire::platform
