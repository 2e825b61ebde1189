/*
 * Maps UTF-8 text to lower or upper case with GLib's Unicode tables, the lower-case way on the
 * whole string and the upper-case way one character at a time.
 */
#include <glib.h>

#include <array>

#include "platform/text.hpp"

namespace pellomire::platform {

std::string lower_case(std::string_view s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  // Both buffers are GLib's, so each needs its own g_free.
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out = lower != nullptr ? lower : "";
  g_free(lower);
  g_free(valid);
  return out;
}

std::string upper_case_simple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out += (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A') : s[i];
      ++i;
      continue;
    }
    const std::size_t length = utf8_char_length(s, i);
    std::optional<char32_t> c = utf8_code_point(s, i);
    if (!c) {
      // An invalid byte has length 1 and is copied unchanged.
      out.append(s, i, length);
    } else {
      // g_unichar_to_utf8 writes at most six bytes, with no terminator.
      std::array<gchar, 6> encoded{};
      gint n = g_unichar_to_utf8(g_unichar_toupper(*c), encoded.data());
      out.append(encoded.data(), static_cast<std::size_t>(n));
    }
    i += length;
  }
  return out;
}

}  // namespace pellomire::platform
