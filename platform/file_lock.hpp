// A lock that processes take on one file to do one thing at a time. The system releases it when
// the holder ends, however it ends, so a crash never leaves it taken; the programs the holder
// starts do not inherit it.
#pragma once

#include <filesystem>
#include <system_error>

namespace pellomire::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the lock's file, created when missing; takes nothing yet.
  std::error_code open(const std::filesystem::path& file);
  // Takes the lock if nobody holds it: false (and no error) when another holder has it.
  bool try_lock(std::error_code& ec);
  // Takes the lock, waiting for as long as another holder keeps it.
  std::error_code lock();
  // Gives the lock back and closes the file.
  void release();

 private:
  int fd_ = -1;
};

}  // namespace pellomire::platform
