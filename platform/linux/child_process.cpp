// posix_spawn starts the child (glibc spawns with a vfork-style clone: no copy of this large,
// many-threaded process, and a failed exec is reported back as an error). Right after the
// spawn the child is opened as a pidfd. Until the child is collected its number cannot be
// reused, and from then on the pidfd is the only way we touch it: the exit is awaited by
// polling the pidfd, collected with waitid(P_PIDFD), and a kill goes through
// pidfd_send_signal, which after the exit fails harmlessly instead of reaching another process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child_process.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace pellomire::platform {

namespace asio = boost::asio;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// The environment of this process without the dropped variables, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& d : drop)
      dropped = dropped || name == d;
    if (!dropped) env.emplace_back(entry);
  }
  return env;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// A posix_spawn attribute or file-action set, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  asio::posix::stream_descriptor pidfd_wait;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::optional<ExitStatus> status;

  Impl(const asio::any_io_executor& ex) : pidfd_wait(ex), out(ex), err(ex) {}

  asio::posix::stream_descriptor& stream(Stream s) { return s == Stream::Out ? out : err; }
};

constexpr int kPipeBytes = 1 << 20;

std::error_code ChildProcess::spawn(const asio::any_io_executor& ex, const SpawnOptions& options,
                                    std::unique_ptr<ChildProcess>& result) {
  Fd out_r, out_w, err_r, err_w;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return last_error();
  out_r.fd = p[0];
  out_w.fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return last_error();
  err_r.fd = p[0];
  err_w.fd = p[1];
  // A child that floods its output would otherwise wait for the reader every 64 KiB, the two
  // taking turns; a megabyte (what an unprivileged process may ask for) lets both run at once.
  // Best effort: a smaller pipe is only slower.
  for (int fd : {out_r.fd, err_r.fd})
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0)
    return {e, std::system_category()};
  setup.actions_ok = true;
  if (int e = posix_spawnattr_init(&setup.attr); e != 0) return {e, std::system_category()};
  setup.attr_ok = true;

  auto& fa = setup.actions;
  int e = 0;
  if (!options.inherit_stdin)
    e = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  // Nothing of the launcher's (sockets, files, other children's pipes) leaks into the child.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string dir = options.working_dir.string();
  if (e == 0 && !dir.empty()) e = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Start the child with default signal handling and no blocked signals, whatever the
  // launcher ignores (SIGPIPE) or blocks on its threads.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (e == 0) e = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (e == 0)
    e = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (e != 0) return {e, std::system_category()};

  std::string program = options.program.string();
  std::vector<std::string> env = child_environment(options.drop_env);
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : env)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  e = posix_spawn(&pid, program.c_str(), &fa, &setup.attr, argv.data(), envp.data());
  if (e != 0) return {e, std::system_category()};
  out_w.reset();
  err_w.reset();

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Not yet collected, so the number is still this child's.
    std::error_code ec = last_error();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ec;
  }
  auto impl = std::make_unique<Impl>(ex);
  impl->pid = pid;
  impl->pidfd = pidfd;
  boost::system::error_code bec;
  // The descriptor owns the pidfd from here on and closes it with the ChildProcess.
  impl->pidfd_wait.assign(pidfd, bec);
  if (bec) {
    pidfd_send_signal(pidfd, SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    ::close(pidfd);
    return bec;
  }
  impl->out.assign(out_r.release(), bec);
  if (!bec) impl->err.assign(err_r.release(), bec);
  if (bec) {
    pidfd_send_signal(pidfd, SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    return bec;
  }
  result.reset(new ChildProcess(std::move(impl)));
  return {};
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

int ChildProcess::id() const {
  return impl_->pid;
}

asio::awaitable<std::size_t> ChildProcess::read_some(Stream s, char* buffer, std::size_t size,
                                                     std::error_code& ec) {
  auto& d = impl_->stream(s);
  if (!d.is_open()) {
    ec = {};
    co_return 0;
  }
  auto [bec, n] =
      co_await d.async_read_some(asio::buffer(buffer, size), asio::as_tuple(asio::use_awaitable));
  if (bec == asio::error::eof) {
    ec = {};
    co_return 0;
  }
  ec = bec;
  co_return n;
}

void ChildProcess::cancel_reads() {
  boost::system::error_code ignored;
  if (impl_->out.is_open()) impl_->out.cancel(ignored);
  if (impl_->err.is_open()) impl_->err.cancel(ignored);
}

bool ChildProcess::read_available(Stream s, std::string& out) {
  auto& d = impl_->stream(s);
  if (!d.is_open()) return false;
  boost::system::error_code ec;
  d.non_blocking(true, ec);
  if (ec) return false;
  char buffer[65536];
  for (;;) {
    std::size_t n = d.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;
    out.append(buffer, n);
  }
}

void ChildProcess::close_stream(Stream s) {
  boost::system::error_code ignored;
  impl_->stream(s).close(ignored);
}

namespace {

// Collects the child when it has ended; false while it runs.
bool collect_if_ended(int pidfd, std::optional<ExitStatus>& status, std::error_code& ec) {
  if (status) return true;
  siginfo_t info{};
  int r =
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  if (r != 0) {
    if (errno != EAGAIN) ec = last_error();
    return false;
  }
  if (info.si_pid == 0) return false;
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  status = st;
  return true;
}

}  // namespace

asio::awaitable<std::error_code> ChildProcess::wait(ExitStatus& status) {
  for (;;) {
    std::error_code ec;
    if (collect_if_ended(impl_->pidfd, impl_->status, ec)) {
      status = *impl_->status;
      co_return std::error_code();
    }
    if (ec) co_return ec;
    // The pidfd turns readable once, when the child ends, and the reactor reports that edge
    // only to a wait already queued. So the wait is queued first and the child looked at
    // after: an end that came before is seen here, one that comes later completes the wait.
    auto queued = [this](auto handler) {
      impl_->pidfd_wait.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
      std::error_code look;
      if (collect_if_ended(impl_->pidfd, impl_->status, look) || look) {
        boost::system::error_code ignored;
        impl_->pidfd_wait.cancel(ignored);
      }
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [waited] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(queued), token);
    if (impl_->status) continue;
    if (waited) co_return waited;
  }
}

std::error_code ChildProcess::kill() {
  if (pidfd_send_signal(impl_->pidfd, SIGKILL) != 0 && errno != ESRCH) return last_error();
  return {};
}

}  // namespace pellomire::platform
