/*
 * Replaces files through a temporary sibling, reads them back whole, and locks a folder through an
 * open descriptor. A write goes create, write, fsync, close, rename, in that order, so the final
 * name is pointed only at finished bytes. From creation on, a failing step unlinks the temporary
 * file before it throws.
 */
#include "community/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace pellomire::community {

namespace {

std::runtime_error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path;
    temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // EEXIST means another file already holds this name; the next round takes a new counter value
    // and so a new name. Any other error, or about a hundred collisions in a row, gives up.
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw io_error("cannot create", temp, errno);
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error number is kept first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw io_error("cannot write", temp, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw io_error("cannot flush", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw io_error("cannot rename into", path, err);
  }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

FolderLock::FolderLock(const std::filesystem::path& dir) {
  auto path = dir / ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw io_error("cannot open", path, errno);
  // Waits until the present holder lets go. A signal can break the wait with EINTR, which just
  // starts it again.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd_);
      throw io_error("cannot lock", path, err);
    }
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace pellomire::community
