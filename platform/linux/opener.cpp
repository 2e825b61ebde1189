#include <gio/gio.h>

#include "platform/opener.hpp"

namespace pellomire::platform {

std::optional<std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error != nullptr ? error->message : "no application handles the address";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::optional<std::string> open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return open_uri(text);
}

}  // namespace pellomire::platform
