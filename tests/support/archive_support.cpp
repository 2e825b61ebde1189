/*
 * Turns a list of entries into an archive on disk through libarchive. The entry helpers fill a
 * TestEntry, where a link carries its target in place of content, and write_archive writes the
 * list in order. The variant with wrong sizes lets write_archive make a normal ZIP first, then
 * patches the headers in memory and saves the file again.
 */
#include "tests/support/archive_support.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "tests/support/support.hpp"

namespace pellomire::test {

TestEntry file_entry(std::string name, std::string content, unsigned mode) {
  return {std::move(name), std::move(content), TestEntry::Kind::File, mode};
}
TestEntry dir_entry(std::string name) {
  return {std::move(name), "", TestEntry::Kind::Directory, 0755};
}
TestEntry symlink_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), TestEntry::Kind::Symlink, 0777};
}
TestEntry hardlink_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), TestEntry::Kind::Hardlink, 0644};
}

void write_archive(const std::filesystem::path& file, core::ArchiveKind kind,
                   const std::vector<TestEntry>& entries) {
  struct archive* a = archive_write_new();
  if (kind == core::ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
    // them.
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) {
    // The message belongs to the archive object, so it is copied before that is freed.
    std::string e = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error(e);
  }
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    switch (t.kind) {
      case TestEntry::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TestEntry::Kind::Directory:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_size(e, 0);
        break;
      case TestEntry::Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.content.c_str());
        archive_entry_set_size(e, 0);
        break;
      case TestEntry::Kind::Hardlink:
        // A hard link is a regular file entry with a target set and no data of its own.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.content.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      std::string err = archive_error_string(a);
      archive_entry_free(e);
      archive_write_free(a);
      throw std::runtime_error(err);
    }
    // Only files have data to write; for a link, content is the target already stored in the
    // header.
    if (t.kind == TestEntry::Kind::File && !t.content.empty()) {
      archive_write_data(a, t.content.data(), t.content.size());
    }
    archive_entry_free(e);
  }
  // Closing finishes the file; for a ZIP this writes the central directory.
  archive_write_close(a);
  archive_write_free(a);
}

void write_zip_stating_no_compressed_bytes(const std::filesystem::path& file,
                                           const std::vector<TestEntry>& entries) {
  write_archive(file, core::ArchiveKind::Zip, entries);
  std::string zip = read_file(file);
  // The compressed size stands 18 bytes into a local header and 20 into a central one.
  const std::pair<std::string_view, std::size_t> headers[] = {
      {std::string_view("PK\x03\x04", 4), 18}, {std::string_view("PK\x01\x02", 4), 20}};
  // Four bytes replace four, so the offsets of later headers stay right. The search covers the
  // whole file, so the entries' own bytes should not contain either signature.
  for (const auto& [signature, at] : headers)
    for (std::size_t h = zip.find(signature); h != std::string::npos;
         h = zip.find(signature, h + 4))
      zip.replace(h + at, 4, 4, '\0');
  write_file(file, zip);
}

}  // namespace pellomire::test
