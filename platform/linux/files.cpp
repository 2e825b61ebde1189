#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/files.hpp"

namespace pellomire::platform {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Makes a rename durable: the folder's entry is what changed.
void sync_parent(const std::filesystem::path& path) {
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Writes every byte to the open file and closes it.
std::error_code write_and_close(int fd, std::string_view bytes, bool sync) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

// A file made anew at `path`: what stands at the name (a stale file, a planted link) is removed
// first, and the file is created exclusively without following a link.
int create_new(const std::filesystem::path& path, unsigned mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  }
  return fd;
}

}  // namespace

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync,
                               unsigned mode) {
  int fd = create_new(path, mode);
  if (fd < 0) return last_error();
  auto ec = write_and_close(fd, bytes, sync);
  // A file cut short by a full disk or a failing device is of no use to anyone; it would only
  // stand there until the next write of the same name.
  if (ec) ::unlink(path.c_str());
  return ec;
}

std::optional<SaveFailure> save_file(const std::filesystem::path& target,
                                     const std::filesystem::path& temp, std::string_view bytes,
                                     bool sync, unsigned mode) {
  if (auto ec = write_new_file(temp, bytes, sync, mode)) return SaveFailure{temp, ec};
  if (auto ec = replace_file(temp, target)) return SaveFailure{target, ec};
  return std::nullopt;
}

bool file_holds(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) == bytes.size();
  char buf[65536];
  std::size_t at = 0;
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      same = false;
      break;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    same = at + got <= bytes.size() && bytes.compare(at, got, std::string_view(buf, got)) == 0;
    at += got;
  }
  ::close(fd);
  return same && at == bytes.size();
}

FolderTrust folder_trust(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return FolderTrust::Missing;
  const uid_t me = ::geteuid();
  // A link is as good as whoever could have put it there; the system's own links are trusted.
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != me && st.st_uid != 0) return FolderTrust::OtherOwner;
    if (::stat(folder.c_str(), &st) != 0) return FolderTrust::Missing;
  }
  if (st.st_uid != me) return FolderTrust::OtherOwner;
  if ((st.st_mode & S_IWOTH) != 0) return FolderTrust::WritableByOthers;
  return FolderTrust::Own;
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  return read_file_prefix(path, out, static_cast<std::size_t>(-1));
}

std::error_code read_file_prefix(const std::filesystem::path& path, std::string& out,
                                 std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.clear();
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::error_code read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                                 const std::function<bool(std::string_view)>& each) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string buf(std::max<std::size_t>(piece, 1), '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0 || !each(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  return {};
}

std::error_code read_file_end(const std::filesystem::path& path, std::uint64_t limit,
                              std::string& out, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto fail = [fd] {
    auto ec = last_error();
    ::close(fd);
    return ec;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t want = size > limit ? limit : size;
  out.assign(static_cast<std::size_t>(want), '\0');
  std::uint64_t got = 0;
  // pread at fixed offsets: the count is settled before the first read, so a file that grows
  // meanwhile adds nothing.
  while (got < want) {
    ssize_t n = ::pread(fd, out.data() + got, static_cast<std::size_t>(want - got),
                        static_cast<off_t>(size - want + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;  // it shrank under us: keep what was there
    got += static_cast<std::uint64_t>(n);
  }
  out.resize(static_cast<std::size_t>(got));
  ::close(fd);
  return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  sync_parent(to);
  return {};
}

std::error_code exchange_folder(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    sync_parent(to);
    return {};
  }
  const int swap_error = errno;
  if (swap_error != ENOENT && swap_error != EINVAL && swap_error != ENOSYS &&
      swap_error != ENOTSUP) {
    return {swap_error, std::generic_category()};
  }
  if (swap_error != ENOENT) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    if (ec) return ec;
  }
  // Nothing at `to` now: a plain rename, which says so itself when `from` is the one missing.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  sync_parent(to);
  return {};
}

OutputFile::~OutputFile() {
  close();
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), to_empty_(std::exchange(o.to_empty_, false)) {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, -1);
    to_empty_ = std::exchange(o.to_empty_, false);
  }
  return *this;
}

std::error_code OutputFile::open_with(const std::filesystem::path& path, int flags) {
  close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return last_error();
  handle_ = fd;
  return {};
}

std::error_code OutputFile::open(const std::filesystem::path& path, unsigned mode) {
  close();
  int fd = create_new(path, mode);
  if (fd < 0) return last_error();
  handle_ = fd;
  return {};
}

std::error_code OutputFile::open_log(const std::filesystem::path& path, bool truncate) {
  if (auto ec = open_with(path, O_NOFOLLOW | O_APPEND)) return ec;
  int fd = static_cast<int>(handle_);
  // Each process logging here holds a shared lock for as long as it runs; one that can take the
  // lock alone knows that emptying the file takes no running launcher's lines with it, and keeps
  // it alone until the file is empty.
  if (truncate && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    to_empty_ = true;
    return {};
  }
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return {};
}

void OutputFile::empty_log() {
  if (!to_empty_) return;
  to_empty_ = false;
  int fd = static_cast<int>(handle_);
  // Should emptying fail, this run's lines are appended to the long log all the same.
  [[maybe_unused]] int emptied = ::ftruncate(fd, 0);
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
}

std::error_code OutputFile::write(std::string_view bytes, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (handle_ == -1) return std::make_error_code(std::errc::bad_file_descriptor);
  empty_log();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (written != nullptr) *written += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code OutputFile::sync() {
  if (handle_ == -1) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code OutputFile::close() {
  if (handle_ == -1) return {};
  empty_log();
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code free_space(const std::filesystem::path& folder, FreeSpace& out) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  out.available = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  out.file_system = static_cast<std::uint64_t>(st.f_fsid);
  return {};
}

}  // namespace pellomire::platform
