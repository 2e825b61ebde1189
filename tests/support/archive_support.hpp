// Small ZIP and gzip-compressed tar archives made in a test, entry by entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/platform.hpp"

namespace pellomire::test {

struct TestEntry {
  enum class Kind { File, Directory, Symlink, Hardlink };
  std::string name;
  std::string content;  // a file's bytes, a link's target
  Kind kind = Kind::File;
  unsigned mode = 0644;
};

TestEntry file_entry(std::string name, std::string content, unsigned mode = 0644);
TestEntry dir_entry(std::string name);
TestEntry symlink_entry(std::string name, std::string target);
TestEntry hardlink_entry(std::string name, std::string target);

// Writes the entries in order; throws std::runtime_error when the writer fails.
void write_archive(const std::filesystem::path& file, core::ArchiveKind kind,
                   const std::vector<TestEntry>& entries);

// A ZIP of the entries as write_archive makes it, except that its headers state a compressed size
// of 0 for every entry, their bytes still behind them: damage that a reader trusting the stated
// sizes takes for empty files.
void write_zip_stating_no_compressed_bytes(const std::filesystem::path& file,
                                           const std::vector<TestEntry>& entries);

}  // namespace pellomire::test
