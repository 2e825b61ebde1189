// Generated files: deterministic pseudo-random content named by a seed text and a size, served
// by the file hosts at "/gen/{seed}/{size}" (and its SHA-1 at "/gen/{seed}/{size}.sha1"), so that
// tests and benchmarks can ask for any number of files of any size without storing them.
//
// Byte `i` of a file depends only on the seed and `i`, never on the size: a shorter file is a
// prefix of a longer one with the same seed. The content repeats every MiB (it is read from one
// fixed 1 MiB block at an offset derived from the seed and mixed with a per-seed pattern), which
// is what makes hundreds of megabytes cost next to nothing to produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellomire::community {

// The largest size the file hosts generate.
inline constexpr std::uint64_t kGenMaxSize = std::uint64_t{1} << 40;

// Writes bytes [offset, offset + len) of the file of `seed` to `out`.
void gen_fill(std::string_view seed, std::uint64_t offset, char* out, std::size_t len);

// Bytes [offset, offset + len) of the file of `seed`.
std::string gen_bytes(std::string_view seed, std::uint64_t offset, std::size_t len);

// SHA-1 of the first `size` bytes of the file of `seed`, as 40 lowercase hex digits.
std::string gen_sha1(std::string_view seed, std::uint64_t size);

// The path of the generated file on a file host: "/gen/{seed}/{size}". The seed must be usable
// as one path segment as it stands (letters, digits, "-", "_", "." are).
std::string gen_path(std::string_view seed, std::uint64_t size);

}  // namespace pellomire::community
