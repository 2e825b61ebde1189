// Files of the state folder: written whole or not at all, keys readable by their owner only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellomire::community {

// Writes `bytes` to a fresh temporary file beside `path` (created with `mode`, so a key is never
// readable by others, not even for a moment), flushes it to disk and renames it over `path`.
// A reader sees the old file or the new one, never a part. Throws std::runtime_error naming the
// path on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       unsigned mode = 0644);

// The whole content of a file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// An exclusive advisory lock on `dir`/.lock, held for the object's life: two communities
// started on one state folder must not both generate certificates and overwrite each other's.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace pellomire::community
