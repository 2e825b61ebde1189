// A Unix socket in a folder that only this user can create names in: the user's runtime folder
// (XDG_RUNTIME_DIR, made by the system at login, mode 0700) or, without a fit one, the user's
// own configuration folder, made private here. No other local user can bind the name first. A
// socket file outlives a holder that died, so claims take turns under a lock on a file beside
// it (released by the kernel with its holder): the one that finds no listener removes the
// stale name and binds it, and nobody removes a live one. Both sides still check the peer's uid
// (SO_PEERCRED): root may reach into the folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform/known_folders.hpp"
#include "platform/single_instance.hpp"

namespace pellomire::platform {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = '1';

std::string os_error(const char* what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

// A folder that is this user's and closed to everyone else.
bool private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Where the instance's name lives, or why there is no such place.
std::optional<std::filesystem::path> instance_folder(std::string& detail) {
  if (auto runtime = runtime_folder(); runtime && private_folder(*runtime)) return runtime;
  auto config = local_config();
  if (!config) {
    detail = "no runtime folder and no home folder";
    return std::nullopt;
  }
  auto folder = *config / "PellomireLauncher";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    ::chmod(folder.c_str(), 0700);
  if (!private_folder(folder)) {
    detail = folder.string() + " is not a folder of this user's alone";
    return std::nullopt;
  }
  return folder;
}

bool address_for(const std::filesystem::path& socket_path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The working folder and then each argument, each ended by a NUL.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    parts.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

enum class HandOver { Taken, NoListener, Refused };

HandOver hand_over(const sockaddr_un& addr, socklen_t len, const std::string& message,
                   std::string& detail) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    detail = os_error("socket");
    return HandOver::Refused;
  }
  HandOver result = HandOver::Refused;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    result = (errno == ECONNREFUSED || errno == ENOENT) ? HandOver::NoListener : HandOver::Refused;
    detail = os_error("connect");
  } else if (!peer_is_this_user(fd)) {
    detail = "the instance name is held by another user";
  } else {
    set_timeouts(fd, 10);
    char ack = 0;
    if (!write_all(fd, message) || ::shutdown(fd, SHUT_WR) != 0) {
      detail = os_error("send");
    } else if (::recv(fd, &ack, 1, 0) != 1 || ack != kAck) {
      detail = "the running instance did not confirm the hand-over";
    } else {
      result = HandOver::Taken;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

InstanceGuard::Claim InstanceGuard::claim(const std::string& key,
                                          const std::vector<std::string>& args,
                                          const std::string& cwd) {
  Claim c;
  auto folder = instance_folder(c.detail);
  if (!folder) return c;
  const auto socket_path = *folder / (key + ".socket");
  sockaddr_un addr;
  socklen_t len = 0;
  if (!address_for(socket_path, addr, len)) {
    c.detail = "the instance's socket path is too long: " + socket_path.string();
    return c;
  }
  const auto lock_path = *folder / (key + ".lock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    c.detail = os_error("open the instance lock");
    return c;
  }
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      c.detail = os_error("lock the instance");
      ::close(lock);
      return c;
    }
  }
  switch (hand_over(addr, len, encode(args, cwd), c.detail)) {
    case HandOver::Taken:
      c.kind = Kind::HandedOver;
      break;
    case HandOver::Refused:
      break;
    case HandOver::NoListener: {
      // Nobody listens: the name, if there is one, is a dead holder's.
      ::unlink(socket_path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        c.detail = os_error("socket");
      } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        c.detail = os_error("bind");
        ::close(fd);
      } else if (::listen(fd, 16) != 0) {
        c.detail = os_error("listen");
        ::close(fd);
      } else {
        c.kind = Kind::First;
        c.detail.clear();
        c.guard.reset(new InstanceGuard(fd));
      }
      break;
    }
  }
  ::close(lock);
  return c;
}

void InstanceGuard::serve(Handler handler) {
  handler_ = std::move(handler);
  thread_ = std::thread([this] { loop(); });
}

void InstanceGuard::loop() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    if (!peer_is_this_user(fd)) {
      ::close(fd);
      continue;
    }
    set_timeouts(fd, 5);
    std::string bytes;
    char buf[4096];
    bool complete = false;
    while (bytes.size() <= kMaxMessage) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) complete = true;
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (!complete) {
      ::close(fd);
      continue;
    }
    std::string ack(1, kAck);
    write_all(fd, ack);
    ::close(fd);
    auto parts = split_nul(bytes);
    std::string cwd = parts.empty() ? std::string() : parts.front();
    std::vector<std::string> args;
    if (parts.size() > 1) args.assign(parts.begin() + 1, parts.end());
    if (handler_) handler_(std::move(args), std::move(cwd));
  }
}

InstanceGuard::~InstanceGuard() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

}  // namespace pellomire::platform
