// Reading ZIP archives (jars among them) and gzip-compressed tar archives, entry by entry, with
// every entry's content checked by the reader as it is read (CRC-32 and sizes for ZIP).
//
// The reader never writes anything: what becomes of an entry's name, and whether it may land
// somewhere, is decided by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/platform.hpp"
#include "core/error.hpp"

namespace pellomire::core {

struct ArchiveEntry {
  enum class Type : std::uint8_t { File, Directory, Symlink, Hardlink, Other };
  // The stored name as UTF-8: taken as it is when it is UTF-8, else read as code page 437.
  std::string name;
  Type type = Type::File;
  // A symbolic or hard link's target, as stored.
  std::string link_target;
  // The content's size as the archive states it, when it does.
  std::optional<std::uint64_t> size;
  // The permission bits as stored (0 when the archive keeps none).
  std::uint32_t mode = 0;
};

class ArchiveReader {
 public:
  // A file that cannot be opened: `Io` with its path; one that is no archive of the kind:
  // `Archive` with its path.
  static Result<std::unique_ptr<ArchiveReader>> open(const std::filesystem::path& file,
                                                     ArchiveKind kind);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry, in the order of a ZIP archive's central directory; none after the last.
  // A damaged header: `Archive` with the archive's path.
  Result<std::optional<ArchiveEntry>> next();
  // The whole content of the current entry. A damaged or truncated content (a CRC-32 that
  // does not match among them) is the reader's error text.
  Result<std::string, SourceError> read_all();
  // The content piece by piece; `sink` returns false to stop early.
  template <class Sink>
  Result<void, SourceError> read_chunks(Sink&& sink);

  const std::filesystem::path& path() const { return path_; }

 private:
  ArchiveReader() = default;
  // Up to `size` bytes of the current entry; 0 at its end.
  Result<std::size_t, SourceError> read_some(char* buffer, std::size_t size);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
};

template <class Sink>
Result<void, SourceError> ArchiveReader::read_chunks(Sink&& sink) {
  char buffer[65536];
  for (;;) {
    auto n = read_some(buffer, sizeof buffer);
    if (!n.ok()) return std::move(n).error();
    if (*n == 0 || !sink(std::string_view(buffer, *n))) return {};
  }
}

// Text in code page 437 as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// CRC-32 (the ZIP one) of bytes, continued from `crc`.
std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace pellomire::core
