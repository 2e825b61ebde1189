// Text helpers over UTF-8 that several modules share: characters and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pellomire::core {

// The byte length of the UTF-8 character that starts at `at` (1 for a byte that starts no valid
// character, so that a walk over damaged text still moves on). `at` must be inside the text.
std::size_t utf8_char_length(std::string_view text, std::size_t at);
// The code point of the valid UTF-8 character that starts at `at`; none for a byte that starts
// no valid character. `at` must be inside the text.
std::optional<char32_t> utf8_code_point(std::string_view text, std::size_t at);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the Unicode white space at its start, its end, or both.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace pellomire::core
