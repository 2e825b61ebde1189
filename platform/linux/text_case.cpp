#include <glib.h>

#include "platform/text.hpp"

namespace pellomire::platform {

std::string lower_case(std::string_view s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out = lower != nullptr ? lower : "";
  g_free(lower);
  g_free(valid);
  return out;
}

}  // namespace pellomire::platform
