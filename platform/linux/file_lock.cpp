#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellomire::platform {

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::error_code FileLock::open(const std::filesystem::path& file) {
  release();
  // No link is followed: the lock is the data folder's own file.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  fd_ = fd;
  return {};
}

bool FileLock::try_lock(std::error_code& ec) {
  ec.clear();
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) {
      ec = {errno, std::generic_category()};
      return false;
    }
  }
  return true;
}

std::error_code FileLock::lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

void FileLock::release() {
  // Closing the only descriptor of the file gives the lock back.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace pellomire::platform
