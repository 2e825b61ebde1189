// UTF-8 text one code point at a time, and the Unicode White_Space rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellomire::platform {

// The code point of UTF-8 text at `i`, advancing `i` past it; a byte that starts no valid
// sequence stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `s` without the white space at either end.
std::string_view trim_space(std::string_view s);

// The text in lower case by the full Unicode mapping (a character may become several); bytes that
// are not valid UTF-8 become U+FFFD first.
std::string lower_case(std::string_view s);

}  // namespace pellomire::platform
