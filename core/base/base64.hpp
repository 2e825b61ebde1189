// Standard base64 (RFC 4648 section 4, with padding), read strictly.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace pellomire::core {

std::string base64_encode(std::string_view bytes);

// What is wrong with a text that is not strict base64, in Russian, naming the position.
struct Base64Fault {
  std::string text;
};

// Exactly one text for every byte string: padding where the length needs it, nothing outside
// the alphabet (no white space), no stray bits in the last symbol.
Result<std::string, Base64Fault> base64_decode(std::string_view text);

}  // namespace pellomire::core
