/*
 * Decodes UTF-8 one character at a time; character lengths, code points, stepping and trimming all
 * rest on that one decoder. A byte that starts no valid character counts as invalid with length 1,
 * so forward walks always advance. The trimmers return views into the caller's text, which must
 * outlive them. ASCII lower-casing and the path conversions copy bytes without decoding.
 */
#include "platform/text.hpp"

namespace pellomire::platform {

namespace {

// The defaults are the failure result, which decode returns as {}.
struct Decoded {
  char32_t c = 0;
  std::size_t length = 1;
  bool valid = false;
};

unsigned char byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (byte(s, i) & 0xC0) == 0x80;
}

Decoded decode(std::string_view s, std::size_t at) {
  unsigned char b = byte(s, at);
  if (b < 0x80) return {b, 1, true};
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return {};
  }
  for (std::size_t k = 1; k < n; ++k) {
    // The bounds check is in continuation, so a character cut off by the end of the text is
    // invalid.
    if (!continuation(s, at + k)) return {};
    c = (c << 6) | (byte(s, at + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, n, true};
}

// The start of the character that ends just before `end` (end > 0).
std::size_t previous_char(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Three steps back are enough, as a character has at most four bytes.
  for (std::size_t back = 0; back < 3 && start > 0 && (byte(s, start) & 0xC0) == 0x80; ++back)
    --start;
  Decoded d = decode(s, start);
  // If the character found does not end exactly at `end`, the last byte stands alone.
  return d.valid && start + d.length == end ? start : end - 1;
}

}  // namespace

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  return decode(text, at).length;
}

std::optional<char32_t> utf8_code_point(std::string_view text, std::size_t at) {
  Decoded d = decode(text, at);
  if (!d.valid) return std::nullopt;
  return d.c;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode(text, i);
    if (!d.valid || !is_white_space(d.c)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_char(text, end);
    Decoded d = decode(text, start);
    // An invalid byte at the end stops the trimming.
    if (!d.valid || start + d.length != end || !is_white_space(d.c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  Decoded d = decode(s, i);
  i += d.length;
  // `i` has already moved on by 1 for an invalid byte, so that byte is at i - 1.
  return d.valid ? d.c : static_cast<unsigned char>(s[i - 1]);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above and never match, so length and offsets stay
    // the same; video_adapter_keys relies on this.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string path_utf8(const std::filesystem::path& p, bool generic) {
  // Going through char8_t fixes the encoding as UTF-8, whatever the system's narrow encoding is.
  std::u8string text = generic ? p.generic_u8string() : p.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace pellomire::platform
