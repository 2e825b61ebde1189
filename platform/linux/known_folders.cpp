/*
 * Finds the user's base folders from the environment, with the home folder as fallback for two of
 * them; an unset, empty or relative value counts as absent, and no folder is created or checked
 * for existence.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/known_folders.hpp"

namespace pellomire::platform {

namespace {

std::optional<std::filesystem::path> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return std::filesystem::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                            pw->pw_dir[0] == '/') {
    // The path copies pw_dir at once, since a later passwd lookup may overwrite getpwuid's static
    // storage.
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under home.
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return std::filesystem::path(v);
  auto h = home();
  if (!h) return std::nullopt;
  // With HOME=/home/u and XDG_DATA_HOME unset, ".local/share" gives /home/u/.local/share.
  return *h / fallback;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() {
  return xdg("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> local_config() {
  return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> runtime_folder() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v == '/')
    return std::filesystem::path(v);
  // Home is no substitute here; instance_folder turns to local_config itself on nullopt.
  return std::nullopt;
}

}  // namespace pellomire::platform
