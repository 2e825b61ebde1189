/*
 * Converts bytes to padded base64 text and back, three bytes to four symbols. Encoding has no
 * failure result; decoding goes group by group and returns at the first fault, so a partly built
 * string never reaches the caller. The encoder's table and the ranges in symbol_value are inverses
 * of each other and have to change together.
 */
#include "core/base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace pellomire::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The exact final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned step a byte above 0x7F could sign-extend and overwrite its neighbours in
  // the OR.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string, Base64Fault> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail(Base64Fault{fmt::format("длина текста {} не кратна 4", text.size())});
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // One byte already needs two symbols, so padding can only stand third or fourth in the
        // final group.
        if (!last || j < 2) {
          return fail(Base64Fault{fmt::format("лишний символ «=» на позиции {}", i + j)});
        }
        ++padding;
        continue;
      }
      if (padding > 0) {
        return fail(Base64Fault{fmt::format("символ после «=» на позиции {}", i + j)});
      }
      v[j] = symbol_value(c);
      if (v[j] < 0) {
        return fail(Base64Fault{fmt::format("недопустимый символ на позиции {}", i + j)});
      }
    }
    // "QQ==" is the byte "A"; "QR==" would give the same byte with a stray low bit set, so it is
    // refused.
    if ((padding == 2 && (v[1] & 0x0F) != 0) || (padding == 1 && (v[2] & 0x03) != 0)) {
      return fail(Base64Fault{
          fmt::format("лишние биты в последнем символе на позиции {}", i + 3 - padding)});
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (padding < 2) out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    if (padding < 1) out.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
  }
  return out;
}

}  // namespace pellomire::core
