// An abstract-namespace Unix socket: the kernel releases the name when its holder dies, so no
// stale file can block a later start, and binding it is the atomic claim. Any local user can
// reach an abstract name, so both sides check the peer's uid (SO_PEERCRED).
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/single_instance.hpp"

namespace pellomire::platform {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = '1';

std::string os_error(const char* what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

socklen_t address_for(const std::string& key, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string name = key + "." + std::to_string(::getuid());
  // A leading NUL puts the name in the abstract namespace.
  std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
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
  sockaddr_un addr;
  socklen_t len = address_for(key, addr);
  std::string message = encode(args, cwd);
  Claim c;
  // A holder that is just exiting leaves the name for a moment without a listener: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      c.detail = os_error("socket");
      return c;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) != 0) {
        c.detail = os_error("listen");
        ::close(fd);
        return c;
      }
      c.kind = Kind::First;
      c.guard.reset(new InstanceGuard(fd));
      return c;
    }
    int bind_errno = errno;
    ::close(fd);
    if (bind_errno != EADDRINUSE) {
      errno = bind_errno;
      c.detail = os_error("bind");
      return c;
    }
    switch (hand_over(addr, len, message, c.detail)) {
      case HandOver::Taken:
        c.kind = Kind::HandedOver;
        return c;
      case HandOver::Refused:
        return c;
      case HandOver::NoListener:
        break;
    }
  }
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
