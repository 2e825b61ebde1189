// Text helpers over UTF-8 that several modules share: characters and Unicode white space. They
// live with the platform layer, the lowest one, so that it and every layer above share one
// implementation.
#pragma once

#include "platform/text.hpp"

namespace pellomire::core {

using platform::is_white_space;
using platform::path_utf8;
using platform::trim_white_space;
using platform::trim_white_space_end;
using platform::trim_white_space_start;
using platform::utf8_char_length;
using platform::utf8_code_point;
using platform::utf8_path;

}  // namespace pellomire::core
