/*
 * Unpacks ZIP and gzip-compressed tar archives through libarchive, one entry at a time, and
 * measures what comes out against the caller's bounds. open() prepares the handle, next() steps to
 * an entry and resets the per-entry state, and read_some(), which read_chunks() and read_all()
 * rest on, unpacks that entry's content. The entry count and the unpacked total run on for the
 * reader's whole life, so the order is open, next, read, next. Two helpers stand apart from the
 * reader: a code page 437 decoder, used for names that are not UTF-8, and a CRC-32 over memory.
 */
#include "core/base/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

namespace pellomire::core {

namespace fs = std::filesystem;

// Sole owner of the libarchive handle, which keeps the library's headers out of archive.hpp.
struct ArchiveReader::Impl {
  struct archive* a = nullptr;
  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }
};

namespace {

// libarchive may have no text for an error, hence the fallback. The text is copied because it
// belongs to the handle, which open() frees on its way out with the error.
SourceError reader_error(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return SourceError::plain(text != nullptr ? std::string(text) : std::string(fallback));
}

}  // namespace

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::open(const fs::path& file, ArchiveKind kind,
                                                           ArchiveBounds bounds) {
  {
    // Told apart first: a file we cannot read is the disk's failure, not the archive's.
    std::ifstream probe(file, std::ios::binary);
    if (!probe) {
      // The error_code overload does not throw; a path that cannot be examined gives false and is
      // reported as missing.
      std::error_code ec;
      bool exists = fs::exists(file, ec);
      return CoreError::io(file, exists
                                     ? std::make_error_code(std::errc::permission_denied)
                                     : std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ArchiveReader> r(new ArchiveReader());
  r->path_ = file;
  r->bounds_ = bounds;
  r->impl_ = std::make_unique<Impl>();
  struct archive* a = archive_read_new();
  // Stored at once, so that every return below frees the handle through Impl.
  r->impl_->a = a;
  // Only the requested format is enabled; a tar file opened as Zip is refused, not detected.
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
#if defined(_WIN32)
  // Windows paths are wide strings, so the wide call takes them without a conversion. 65536 is the
  // read block size in bytes.
  int rc = archive_read_open_filename_w(a, file.c_str(), 65536);
#else
  int rc = archive_read_open_filename(a, file.c_str(), 65536);
#endif
  if (rc != ARCHIVE_OK) return CoreError::archive(file, reader_error(a, "not an archive"));
  return r;
}

ArchiveReader::~ArchiveReader() = default;

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveEntry>();
  // A warning is a name the process's locale cannot show; the name is read below anyway.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return CoreError::archive(path_, reader_error(impl_->a, "unreadable entry"));
  }
  // Checked after the end-of-archive test, so an archive holding exactly the bound passes: with a
  // bound of 2, the third header is refused.
  if (++entries_read_ > bounds_.entries) {
    return CoreError::archive(
        path_, SourceError::plain(fmt::format("в архиве больше {} записей", bounds_.entries)));
  }
  ArchiveEntry out;
  if (const char* utf8 = archive_entry_pathname_utf8(e); utf8 != nullptr) {
    out.name = utf8;
  } else if (const char* raw = archive_entry_pathname(e); raw != nullptr) {
    out.name = is_valid_utf8(raw) ? std::string(raw) : cp437_to_utf8(raw);
  }
  // Asked before the file type, because libarchive reports a hard link through this field and has
  // no file type for it.
  if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
    out.type = ArchiveEntry::Type::Hardlink;
    out.link_target = hard;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        out.type = ArchiveEntry::Type::File;
        break;
      case AE_IFDIR:
        out.type = ArchiveEntry::Type::Directory;
        break;
      case AE_IFLNK:
        out.type = ArchiveEntry::Type::Symlink;
        if (const char* t = archive_entry_symlink_utf8(e); t != nullptr) {
          out.link_target = t;
        } else if (const char* raw = archive_entry_symlink(e); raw != nullptr) {
          out.link_target = raw;
        }
        break;
      default:
        out.type = ArchiveEntry::Type::Other;
        break;
    }
  }
  // Left empty when the archive states no size; read_some() then has only the bounds to check
  // against.
  if (archive_entry_size_is_set(e)) out.size = static_cast<std::uint64_t>(archive_entry_size(e));
  out.mode = static_cast<std::uint32_t>(archive_entry_perm(e));
  // Kept for read_some() and its error texts, since `out` is moved to the caller. whole_read_ is
  // deliberately not reset here.
  entry_name_ = out.name;
  entry_size_ = out.size;
  entry_read_ = 0;
  return std::optional<ArchiveEntry>(std::move(out));
}

// The check for content that ends short runs only on the call that finds the end, so a sink that
// stops early skips it.
Status ArchiveReader::read_some(const fs::path& blame, char* buffer, std::size_t size,
                                std::size_t& got) {
  got = 0;
  auto entry_too_large = [this] {
    return CoreError::archive(
        path_, SourceError::plain(fmt::format("запись «{}» распаковывается больше чем в {}",
                                              entry_name_, byte_size_text(bounds_.entry))));
  };
  auto whole_too_large = [this] {
    return CoreError::archive(
        path_, SourceError::plain(fmt::format("архив распаковывается больше чем в {}",
                                              byte_size_text(bounds_.whole))));
  };
  // A size the archive states is believed when it is too large, before a byte is unpacked; the
  // bytes themselves are counted all the same, whatever it states.
  if (entry_read_ == 0 && entry_size_) {
    if (*entry_size_ > bounds_.entry) return entry_too_large();
    // With a whole bound of 100 and 70 already read, a stated 31 is refused and 30 passes. The min
    // keeps the unsigned subtraction from wrapping.
    if (*entry_size_ > bounds_.whole - std::min(whole_read_, bounds_.whole)) {
      return whole_too_large();
    }
  }
  la_ssize_t n = archive_read_data(impl_->a, buffer, size);
  if (n < 0) return CoreError::io(blame, reader_error(impl_->a, "unreadable entry content"));
  auto count = static_cast<std::uint64_t>(n);
  // Compared by subtraction so that no sum can overflow. Neither difference wraps, because the
  // counters advance only after these checks pass.
  if (count > bounds_.entry - entry_read_) return entry_too_large();
  if (count > bounds_.whole - whole_read_) return whole_too_large();
  // The reader takes a ZIP entry's stated compressed size at its word: one stated as 0 ends at
  // once, with no check of its CRC-32. Content that is not what the entry states is damage, never
  // a shorter file.
  if (entry_size_ && (n == 0 ? entry_read_ != *entry_size_ : count > *entry_size_ - entry_read_)) {
    // With 10 bytes stated and 8 read, this is reached if the content ends there or if the next
    // piece brings more than 2. `got` is still 0, so the offending piece never reaches the sink.
    return CoreError::archive(
        path_, SourceError::plain(
                   fmt::format("запись «{}» распаковалась в {}, а в архиве указано {}", entry_name_,
                               byte_size_text(n == 0 ? entry_read_ : entry_read_ + count),
                               byte_size_text(*entry_size_))));
  }
  entry_read_ += count;
  whole_read_ += count;
  got = static_cast<std::size_t>(n);
  return {};
}

Result<std::string> ArchiveReader::read_all(std::uint64_t max, const fs::path& blame) {
  auto too_long = [&] {
    return CoreError::archive(
        path_,
        SourceError::plain(fmt::format("запись «{}» больше {}", entry_name_, byte_size_text(max))));
  };
  if (entry_read_ == 0 && entry_size_ && *entry_size_ > max) return too_long();
  std::string out;
  // A sink that stops early still makes read_chunks() return success, so this flag tells an
  // overlong entry from a finished one.
  bool past = false;
  PM_TRY_VOID(read_chunks(blame, [&](std::string_view piece) {
    // `out` never outgrows `max`, so the subtraction cannot wrap. With a max of 10 and 8 bytes
    // held, a piece of 2 fits and one of 3 stops the read.
    if (piece.size() > max - out.size()) {
      past = true;
      return false;
    }
    out.append(piece);
    return true;
  }));
  if (past) return too_long();
  return out;
}

std::string cp437_to_utf8(std::string_view bytes) {
  // The upper half of code page 437, as Unicode code points.
  static constexpr char16_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
  };
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    char16_t u = kHigh[c - 0x80];
    // Every table value fits in 16 bits, so two or three UTF-8 bytes are enough. Byte 0x80 maps to
    // 0x00C7 and is written as 0xC3 0x87.
    if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Passing one call's result as the next call's `crc` gives the checksum of the joined pieces;
// empty input returns `crc` unchanged.
std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc) {
  // zlib takes at most 4 GiB per call.
  uLong c = crc;
  while (!bytes.empty()) {
    // Pieces of at most 1 GiB keep the cast to uInt lossless; 5 GiB takes five passes.
    std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    c = ::crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace pellomire::core
