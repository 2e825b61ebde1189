#include <gio/gio.h>

#include "platform/opener.hpp"

namespace pellomire::platform {

namespace {

// The player's words for what can go wrong with one kind of thing to open.
struct OpenWhat {
  const char* no_handler;   // no program on the system opens it
  const char* missing;      // it is not there; null when the kind has no such case
  const char* not_started;  // the program that opens it would not start
};

// Why the system's handler could not be started, for the player: in Russian for what a player
// meets, else the system's own words.
std::string refusal_text(const GError* error, const OpenWhat& what) {
  if (error == nullptr) return what.no_handler;
  if (error->domain == G_IO_ERROR) {
    // "No application is registered as handling this file" comes as "not supported".
    if (error->code == G_IO_ERROR_NOT_SUPPORTED) return what.no_handler;
    if (error->code == G_IO_ERROR_NOT_FOUND)
      return what.missing != nullptr ? what.missing : what.no_handler;
    if (error->code == G_IO_ERROR_PERMISSION_DENIED) return "нет прав доступа";
  }
  if (error->domain == G_SPAWN_ERROR) return what.not_started;
  return error->message;
}

std::optional<std::string> launch(const std::string& uri, const OpenWhat& what) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = refusal_text(error, what);
  if (error != nullptr) g_error_free(error);
  return text;
}

constexpr OpenWhat kAddress{"в системе нет программы, которая открывает такие адреса", nullptr,
                            "не удалось запустить программу, которая открывает такие адреса"};
constexpr OpenWhat kFolder{"в системе нет программы, которая открывает папки", "папки нет на диске",
                           "не удалось запустить программу, которая открывает папки"};

}  // namespace

std::optional<std::string> open_uri(const std::string& uri) {
  return launch(uri, kAddress);
}

std::optional<std::string> open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return launch(text, kFolder);
}

}  // namespace pellomire::platform
