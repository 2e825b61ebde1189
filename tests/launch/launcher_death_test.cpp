// What is left when the launcher is killed: a real launcher process (the stand-in, which starts
// one program through the process runner) killed with SIGKILL while its program runs. This test
// adopts the orphans (a child subreaper), so that it can collect them and tell how they ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/base/process.hpp"
#include "tests/support/support.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace pellomire::core {
namespace {

using runtime::block_on;

// A guard against a hang; nothing waits on time otherwise.
constexpr int kStallMs = 60'000;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

struct Orphan {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts the stand-in launcher with `way` and a shell that reports its number through a FIFO and
// then sleeps; the shell, as the FIFO named it, opened as a pidfd while it is known to run.
Orphan start_under_launcher(const test::TempDir& dir, const std::string& way,
                            std::shared_ptr<StartedProcess>& launcher) {
  const std::string fifo = (dir / ("pid-" + way)).string();
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(reader, 0);
  auto started = start_process({PELLOMIRE_STAND_IN_LAUNCHER,
                                {way, "/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 1000", fifo},
                                {}});
  EXPECT_TRUE(started.ok());
  if (!started.ok()) return {};
  launcher = *started;
  Orphan o;
  char text[32] = {};
  if (readable_within(reader, kStallMs) && ::read(reader, text, sizeof text - 1) > 0) {
    o.pid = std::stoi(text);
    o.pidfd = pidfd_open(o.pid);
  }
  ::close(reader);
  return o;
}

// How a process collected through its pidfd ended: the signal that killed it, or -1.
int collect_signal(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0)
    return -1;
  return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : -1;
}

TEST(LauncherDeathTest, TheHelpersEndWithTheLauncherAndTheGameStays) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir dir;
  for (const std::string way : {"helper", "game"}) {
    std::shared_ptr<StartedProcess> launcher;
    Orphan child = start_under_launcher(dir, way, launcher);
    ASSERT_GE(child.pidfd, 0) << way;
    ASSERT_TRUE(launcher->kill().ok());
    auto killed = block_on(launcher->wait());
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->signal, SIGKILL);
    // The launcher has gone whole by now, and with it went what was sent to its children.
    if (way == "helper") {
      ASSERT_TRUE(readable_within(child.pidfd, kStallMs)) << "the helper outlived its launcher";
      EXPECT_EQ(collect_signal(child.pidfd), SIGKILL);
    } else {
      // Alive: it is what our own signal ends, not one sent before.
      EXPECT_FALSE(readable_within(child.pidfd, 0));
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, child.pidfd, SIGTERM, nullptr, 0), 0);
      EXPECT_EQ(collect_signal(child.pidfd), SIGTERM);
    }
    ::close(child.pidfd);
  }
}

}  // namespace
}  // namespace pellomire::core
