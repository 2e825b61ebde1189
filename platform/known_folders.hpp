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

// The per-user folder the system makes at login for sockets and the like (XDG_RUNTIME_DIR);
// none when it is not set. Whether it is fit for use is the caller's to check.
std::optional<std::filesystem::path> runtime_folder();

}  // namespace pellomire::platform
