// The process runner with real programs: /bin/sh scripts stand in for Java.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/process.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

using runtime::block_on;

// The lines a pipe gives from now on, read as the game's output is: waiting on the calling
// thread, the lines cut by a splitter; `first_only` stops once a line is complete.
std::vector<std::string> lines_of(OutputLines& pipe, bool first_only = false) {
  LineSplitter splitter;
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = pipe.read_waiting(buffer, sizeof buffer);
    if (n == 0) break;
    splitter.add(std::string_view(buffer, n));
    if (first_only && splitter.take_lines(text) > 0) break;
  }
  if (!first_only) {
    splitter.end();
    splitter.take_lines(text);
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

ProcessSetup sh(std::string script, std::filesystem::path dir = {}) {
  return {"/bin/sh", {"-c", std::move(script)}, std::move(dir)};
}

TEST(ProcessTest, CollectsBothPipesWhileTheProgramRuns) {
  // Far more than a pipe holds, on both outputs at once: a runner that read them one after
  // the other would leave the program stuck on the other pipe.
  auto run = block_on(run_captured(
      sh("i=0; while [ $i -lt 4000 ]; do "
         "echo \"out line $i with some padding to fill the pipe quickly\"; "
         "echo \"err line $i with some padding to fill the pipe quickly\" >&2; i=$((i+1)); done; "
         "exit 3")));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(std::count(run->out.begin(), run->out.end(), '\n'), 4000);
  EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 4000);
  EXPECT_TRUE(run->out.ends_with("out line 3999 with some padding to fill the pipe quickly\n"));
  EXPECT_TRUE(run->err.starts_with("err line 0 "));
}

TEST(ProcessTest, ArgumentsReachTheProgramUntouchedAndInputIsEmpty) {
  // No shell between us and the program: quotes, blanks and $ stay as they are.
  auto run = block_on(
      run_captured({"/bin/sh",
                    {"-c", "printf '%s|' \"$@\"; cat; echo end", "sh", "a b", "$HOME", "'q'", ""},
                    {}}));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "a b|$HOME|'q'||end\n");
  EXPECT_TRUE(run->status.success());
}

TEST(ProcessTest, RunsInTheWorkingFolder) {
  test::TempDir dir;
  auto run = block_on(run_captured(sh("pwd", dir.path())));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, JavaOptionVariablesNeverReachTheProgram) {
  ::setenv("_JAVA_OPTIONS", "-Xmx1m", 1);
  ::setenv("JAVA_TOOL_OPTIONS", "-Dx=y", 1);
  ::setenv("PELLOMIRE_KEPT", "kept", 1);
  auto run = block_on(run_captured(sh("env")));
  ::unsetenv("_JAVA_OPTIONS");
  ::unsetenv("JAVA_TOOL_OPTIONS");
  ::unsetenv("PELLOMIRE_KEPT");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out.find("_JAVA_OPTIONS="), std::string::npos);
  EXPECT_EQ(run->out.find("JAVA_TOOL_OPTIONS="), std::string::npos);
  EXPECT_NE(run->out.find("PELLOMIRE_KEPT=kept\n"), std::string::npos);
}

TEST(ProcessTest, TheTimeLimitKillsAHungProgram) {
  auto run = block_on(
      run_captured(sh("echo started; while :; do :; done"), std::chrono::milliseconds(200)));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, 9);
  EXPECT_FALSE(run->status.code.has_value());
  EXPECT_EQ(run->out, "started\n");
}

TEST(ProcessTest, AChildLeftHoldingThePipesDoesNotKeepTheRunGoing) {
  // The program ends at once, its own child sleeps on with both pipes open.
  auto run = block_on(run_captured(sh("echo before; sleep 30 & echo after")));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "before\nafter\n");
}

TEST(ProcessTest, AProgramThatCannotStartIsAnIoErrorNamingIt) {
  auto run = block_on(run_captured({"/nonexistent/java", {"-version"}, {}}));
  ASSERT_FALSE(run.ok());
  ASSERT_EQ(run.error().kind(), ErrorKind::Io);
  EXPECT_EQ(run.error().as<CoreError::Io>()->path, "/nonexistent/java");
}

TEST(ProcessTest, StartedProcessGivesLinesAsTheyComeAndIsWaitedFor) {
  auto started = start_process(sh("printf 'one\\r\\ntwo\\n\\nthree'; printf 'bad\\n' >&2; exit 4"));
  ASSERT_TRUE(started.ok());
  auto p = *started;
  EXPECT_EQ(lines_of(p->out()), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(lines_of(p->err()), (std::vector<std::string>{"bad"}));
  // A pipe that has ended gives nothing more.
  EXPECT_TRUE(lines_of(p->out()).empty());
  auto status = block_on(p->wait());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 4);
  // Waiting again answers the same at once.
  EXPECT_EQ(block_on(p->wait())->code, 4);
}

TEST(ProcessTest, LongLinesArriveWhole) {
  auto started = start_process(sh("head -c 30000 /dev/zero | tr '\\0' x; echo; echo short"));
  ASSERT_TRUE(started.ok());
  auto p = *started;
  EXPECT_EQ(lines_of(p->out()), (std::vector<std::string>{std::string(30000, 'x'), "short"}));
  EXPECT_TRUE(block_on(p->wait())->success());
}

// A reader hands the splitter whatever a read gave: the lines do not depend on where the reads
// ended, a carriage return, a line over the limit, a line of just the limit whose carriage return
// and line feed come apart, or a character cut apart among them. A cut line ends with the marker,
// when there is one.
TEST(LineSplitterTest, LinesDoNotDependOnWhereTheReadsEnded) {
  const std::string bytes = "one\r\ntwo\rthree\n\n" + std::string(10, 'x') + "\nЖЖЖЖ\n" +
                            std::string(3, 'y') + "\r\r\n1234567\r\nlast";
  for (const std::string marker : {"", "[cut]"}) {
    const std::vector<std::string> want = {
        "one",   "two\rthr" + marker, "",    "xxxxxxx" + marker, "ЖЖЖ" + marker,
        "yyy\r", "1234567",           "last"};
    for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
      LineSplitter lines;
      lines.limit_lines(7, marker);
      std::string text;
      std::size_t count = 0;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        lines.add(std::string_view(bytes).substr(at, piece));
        count += lines.take_lines(text);
      }
      EXPECT_FALSE(text.ends_with("last\n")) << piece;
      lines.end();
      count += lines.take_lines(text);
      std::string joined;
      for (const auto& l : want)
        joined += l + "\n";
      EXPECT_EQ(text, joined) << piece << " " << marker;
      EXPECT_EQ(count, want.size()) << piece << " " << marker;
    }
  }
}

TEST(ProcessTest, AKilledProcessIsCollectedAndAKillAfterTheEndIsHarmless) {
  auto started = start_process(sh("echo up; exec sleep 30"));
  ASSERT_TRUE(started.ok());
  auto p = *started;
  int pid = p->id();
  EXPECT_EQ(lines_of(p->out(), true), std::vector<std::string>{"up"});
  ASSERT_TRUE(p->kill().ok());
  auto status = block_on(p->wait());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, 9);
  // Collected: no process of that number is left, not even a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(p->kill().ok());
  EXPECT_EQ(block_on(p->wait())->signal, 9);
}

TEST(ProcessTest, AWaitGivenUpLeavesTheProcessToBeKilledAndWaitedFor) {
  // The game's session waits for the end or for an order, whichever comes first.
  using namespace boost::asio::experimental::awaitable_operators;
  auto started = start_process(sh("exec sleep 30"));
  ASSERT_TRUE(started.ok());
  auto p = *started;
  auto race = [](StartedProcess* p) -> runtime::Task<bool> {
    boost::asio::steady_timer order(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    auto first = co_await (p->wait() || order.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(block_on(race(p.get())));
  ASSERT_TRUE(p->kill().ok());
  auto status = block_on(p->wait());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, 9);
}

TEST(ProcessTest, WaitingAndReadingRunSideBySide) {
  // The game's way: a thread per pipe and a task waiting for the end, all at once.
  auto started = start_process(
      sh("i=0; while [ $i -lt 2000 ]; do echo $i; echo e$i >&2; i=$((i+1)); done; exit 7"));
  ASSERT_TRUE(started.ok());
  auto p = *started;
  std::vector<std::string> out, err;
  std::thread read_out([&] { out = lines_of(p->out()); });
  std::thread read_err([&] { err = lines_of(p->err()); });
  auto status = block_on(p->wait());
  read_out.join();
  read_err.join();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 7);
  ASSERT_EQ(out.size(), 2000u);
  ASSERT_EQ(err.size(), 2000u);
  EXPECT_EQ(out.back(), "1999");
  EXPECT_EQ(err.back(), "e1999");
}

}  // namespace
}  // namespace pellomire::core
