// SHA-1 and SHA-256 digests as lowercase hexadecimal text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/runtime.hpp"
#include "core/error.hpp"

namespace pellomire::core {

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// The SHA-1 of a file's content, read through one 64 KiB buffer on the blocking pool.
runtime::Task<Result<std::string>> sha1_file(std::filesystem::path path);
// Blocking form of sha1_file, for code already running on the blocking pool.
Result<std::string> sha1_file_now(const std::filesystem::path& path);
// The SHA-1 of many files, one result per file in the order given, read side by side on the
// blocking pool (as many at once as the computer has processors).
runtime::Task<std::vector<Result<std::string>>> sha1_files(
    std::vector<std::filesystem::path> paths);

// True when the file's SHA-1 equals `expected` ignoring ASCII letter case; false when it differs
// or the file cannot be read.
runtime::Task<bool> file_has_sha1(std::filesystem::path path, std::string expected);

// Compares two digest texts ignoring ASCII letter case.
bool digest_equal(std::string_view a, std::string_view b);

// Lowercase hex of raw bytes.
std::string to_hex(std::string_view bytes);

// Lowercase hex of `bytes` random bytes from the system's secure generator.
std::string random_hex(std::size_t bytes);

// A random version-4 UUID (RFC 4122 variant) from the same generator, as 32 lowercase hex digits
// without dashes.
std::string random_uuid_hex();

// A running digest over bytes that arrive piece by piece.
class Digest {
 public:
  enum class Algorithm { Sha1, Sha256 };
  explicit Digest(Algorithm a);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  void update(std::string_view bytes);
  // The digest of everything so far, as lowercase hex; the state starts again afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomire::core
