// The gzip writer of the reports the launcher sends.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/error.hpp"

namespace pellomire::core {

// One gzip stream (RFC 1952) of `data`, deflated at `level` (0 to 9). Its header names no file
// and carries no time, so the same bytes give the same stream on every computer. The error is
// the compressor's own text.
Result<std::string, SourceError> gzip_compress(std::string_view data, int level);

}  // namespace pellomire::core
