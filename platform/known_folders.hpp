// The user's folders that the operating system names.
#pragma once

#include <filesystem>
#include <optional>

namespace pellomire::platform {

// The per-user folder for application data that roams with the user (the launcher's data
// folder lives in it). None when the system cannot say.
std::optional<std::filesystem::path> roaming_app_data();

// The per-user folder for configuration that stays on this computer; the token key lives there.
std::optional<std::filesystem::path> local_config();

}  // namespace pellomire::platform
