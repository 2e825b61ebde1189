// The child is started the way glibc's posix_spawn starts one, by a clone that shares this
// process's memory until the exec (no copy of this large, many-threaded process), but with a
// step posix_spawn has no place for: a child that is to end with the launcher asks for SIGKILL
// when its parent goes, before the exec. A failed exec is reported back as an error. Right
// after the spawn the child is opened as a pidfd. Until the child is collected its number
// cannot be reused, and from then on the pidfd is the only way we touch it: the exit is awaited
// by polling the pidfd, collected with waitid(P_PIDFD), and a kill goes through
// pidfd_send_signal, which after the exit fails harmlessly instead of reaching another process.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// A descriptor moved above standard input, output and error (where it lands when the launcher
// runs with one of them closed), so that the child's dup2 onto 0, 1 and 2 never overwrites
// another of the descriptors it still has to place.
std::error_code above_standard(Fd& d) {
  if (d.fd > 2) return {};
  int moved = ::fcntl(d.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_error();
  d.reset();
  d.fd = moved;
  return {};
}

// What the child needs between the clone and the exec, prepared by the parent: the child shares
// the parent's memory then and must not allocate or take a lock.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  // -1: the launcher's own standard input.
  int in;
  int out;
  int err;
  // Null: the launcher's own current folder.
  const char* dir;
  bool ends_with_launcher;
  pid_t launcher;
  // Written by the child when it cannot get as far as the program; read once it is gone.
  volatile int error;
};

void close_from_3() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // A kernel without close_range: every number a descriptor may have.
  rlimit limit{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
  if (top == RLIM_INFINITY || top > (1u << 20)) top = 1u << 20;
  for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd)
    ::close(fd);
}

int child_main(void* arg) {
  auto* s = static_cast<ChildStart*>(arg);
  // Every signal was blocked before the clone. Each disposition goes back to the default before
  // any is let in: a handler of the launcher's must never run in here, where its memory is the
  // launcher's, and the program starts as if from a fresh process, whatever the launcher ignores
  // (SIGPIPE).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (s->ends_with_launcher) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto failed;
    // A launcher that ended before the line above sent nothing: the child has been handed to
    // another parent by now, and goes too.
    if (::getppid() != s->launcher) ::_exit(127);
  }
  if (s->in >= 0 && ::dup2(s->in, 0) < 0) goto failed;
  if (::dup2(s->out, 1) < 0 || ::dup2(s->err, 2) < 0) goto failed;
  // Nothing of the launcher's (sockets, files, other children's pipes) leaks into the child.
  close_from_3();
  if (s->dir != nullptr && ::chdir(s->dir) != 0) goto failed;
  {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(s->program, s->argv, s->envp);
failed:
  s->error = errno;
  ::_exit(127);
}

// Enough for child_main and the calls it makes; the pages are only taken as they are touched.
constexpr std::size_t kChildStack = 256 * 1024;

// Starts the child: its number, or the reason it could not get to its program.
std::error_code clone_child(ChildStart& start, pid_t& pid) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return last_error();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: this thread waits until the child has gone on to its program or given up.
  pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack,
                CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return {clone_error, std::system_category()};
  if (start.error != 0) {
    ::waitpid(pid, nullptr, 0);
    return {start.error, std::system_category()};
  }
  return {};
}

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

  Fd null_in;
  if (!options.inherit_stdin) {
    null_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in.fd < 0) return last_error();
  }
  for (Fd* d : {&out_w, &err_w, &null_in})
    if (d->fd != -1)
      if (auto ec = above_standard(*d)) return ec;

  std::string program = options.program.string();
  std::string dir = options.working_dir.string();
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

  ChildStart start{program.c_str(),
                   argv.data(),
                   envp.data(),
                   null_in.fd,
                   out_w.fd,
                   err_w.fd,
                   dir.empty() ? nullptr : dir.c_str(),
                   options.ends_with_launcher,
                   ::getpid(),
                   0};
  pid_t pid = -1;
  if (auto ec = clone_child(start, pid)) return ec;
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

std::size_t ChildProcess::read_waiting(Stream s, char* buffer, std::size_t size,
                                       std::error_code& ec) {
  ec = {};
  auto& d = impl_->stream(s);
  if (!d.is_open()) return 0;
  const int fd = d.native_handle();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = last_error();
      return 0;
    }
    // A descriptor an earlier wait of a task made non-blocking.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      ec = last_error();
      return 0;
    }
  }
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
