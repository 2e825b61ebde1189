// UTF-8 text one character at a time, the Unicode White_Space rule and trimming by it, and case.
// Every layer above uses these: they are the one implementation of each.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellomire::platform {

// The byte length of the UTF-8 character that starts at `at` (1 for a byte that starts no valid
// character, so that a walk over damaged text still moves on). `at` must be inside the text.
std::size_t utf8_char_length(std::string_view text, std::size_t at);
// The code point of the valid UTF-8 character that starts at `at`; none for a byte that starts
// no valid character. `at` must be inside the text.
std::optional<char32_t> utf8_code_point(std::string_view text, std::size_t at);

// The code point of UTF-8 text at `i`, advancing `i` past it; a byte that starts no valid
// sequence stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Whether a code point has the Unicode White_Space property (a byte-order mark has not).
bool is_white_space(char32_t c);

// The text without the Unicode white space at its start, its end, or both. A byte that starts no
// valid character is never white space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The text with the ASCII letters in lower case, every other byte as it stands.
std::string ascii_lower(std::string_view s);

// The text in lower case by the full Unicode mapping (a character may become several); bytes that
// are not valid UTF-8 become U+FFFD first.
std::string lower_case(std::string_view s);

// The text with each character in its simple Unicode upper-case form: one character for one, never
// several ("ß" stays), as NTFS compares names through its table of upper-case forms. That table
// leaves the characters beyond the Basic Multilingual Plane alone and dates from the system's
// Unicode version; taking this one's for every character only ever makes more names one. Bytes
// that are not valid UTF-8 stand for themselves.
std::string upper_case_simple(std::string_view s);

// A path as UTF-8 text and back, right on every system (a Windows path is UTF-16 underneath):
// the one way a path becomes text that is logged, shown, stored or compared, and text becomes a
// path. Bytes of a POSIX name that are not UTF-8 pass through unchanged.
// With `generic`, "/" separates the parts on every system.
std::string path_utf8(const std::filesystem::path& p, bool generic = false);
std::filesystem::path utf8_path(std::string_view text);

}  // namespace pellomire::platform
