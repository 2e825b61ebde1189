// Reading ZIP archives (jars among them) and gzip-compressed tar archives, entry by entry, with
// every entry's content checked by the reader as it is read (CRC-32 and sizes for ZIP).
//
// The reader never writes anything: what becomes of an entry's name, and whether it may land
// somewhere, is decided by the caller. Nor does it hold an entry whole: contents are handed on
// piece by piece, and every reader has a bound on what one entry and all of them together may
// unpack to, so that a small archive that inflates to gigabytes is refused at the first byte
// past its bound (or before its first byte, when the archive states a size past it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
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

// How much an archive may unpack to: each entry, and all entries read from it together; and how
// many entries it may hold, for one that is unpacked to files (an empty file costs no bytes, but
// a file of the disk's all the same: a few MB of them can use up every one the disk has).
struct ArchiveBounds {
  std::uint64_t entry = 0;
  std::uint64_t whole = 0;
  std::uint64_t entries = std::numeric_limits<std::uint64_t>::max();
};

class ArchiveReader {
 public:
  // A file that cannot be opened: `Io` with its path; one that is no archive of the kind:
  // `Archive` with its path.
  static Result<std::unique_ptr<ArchiveReader>> open(const std::filesystem::path& file,
                                                     ArchiveKind kind, ArchiveBounds bounds);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry, in the order of a ZIP archive's central directory; none after the last.
  // A damaged header, or an entry past the bound on their number: `Archive` with the archive's
  // path.
  Result<std::optional<ArchiveEntry>> next();
  // The content of the current entry piece by piece; `sink` returns false to stop early. A
  // damaged or truncated content (a CRC-32 that does not match among them) is `Io` with
  // `blame` (the file it was going into, or the archive) and the reader's text; a content past
  // the reader's bounds, or of another size than the entry states, is `Archive` with the
  // archive's path.
  template <class Sink>
  Status read_chunks(const std::filesystem::path& blame, Sink&& sink);
  // The whole content of a small entry (a document inside a jar), of at most `max` bytes; one
  // that is longer is `Archive` with the archive's path. Errors as for read_chunks.
  Result<std::string> read_all(std::uint64_t max, const std::filesystem::path& blame);

  const std::filesystem::path& path() const { return path_; }

 private:
  ArchiveReader() = default;
  // Up to `size` bytes of the current entry; 0 at its end.
  Status read_some(const std::filesystem::path& blame, char* buffer, std::size_t size,
                   std::size_t& got);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
  ArchiveBounds bounds_;
  std::string entry_name_;
  std::optional<std::uint64_t> entry_size_;
  std::uint64_t entry_read_ = 0;
  std::uint64_t whole_read_ = 0;
  std::uint64_t entries_read_ = 0;
};

template <class Sink>
Status ArchiveReader::read_chunks(const std::filesystem::path& blame, Sink&& sink) {
  char buffer[65536];
  for (;;) {
    std::size_t n = 0;
    PM_TRY_VOID(read_some(blame, buffer, sizeof buffer, n));
    if (n == 0 || !sink(std::string_view(buffer, n))) return {};
  }
}

// Text in code page 437 as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// CRC-32 (the ZIP one) of bytes, continued from `crc`.
std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace pellomire::core
