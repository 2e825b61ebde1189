// The one way the launcher starts programs: a Java version probe, a mod loader's install
// programs and the game itself.
//
// A program is started from an argument list (never through a shell), in a chosen folder, with
// the launcher's environment less the variables its setup drops. Two ways to run one:
//   - `run_captured`: input empty, both outputs collected whole while the program runs (a full
//     pipe never stalls it), an optional time limit after which it is killed;
//   - `start_process`: input inherited, the outputs read line by line by the caller's tasks, an
//     awaitable exit and a kill.
// Waiting and killing go through a handle bound to that one process, never its number.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "platform/child_process.hpp"

namespace pellomire::core {

struct ProcessSetup {
  std::filesystem::path program;
  // The arguments after the program's name, each passed as it stands.
  std::vector<std::string> args;
  // Empty: the launcher's own current folder.
  std::filesystem::path working_dir;
  // The launcher's helpers end with it, however it ends, so that none goes on writing into the
  // data folder behind the next run's back. The game is set apart: it is left running.
  bool ends_with_launcher = true;
  // Both Java option variables would change how the helpers' Java behaves, behind the player's
  // back. The game keeps `JAVA_TOOL_OPTIONS`: players give it agents and proxies through it.
  std::vector<std::string> dropped_env = {"_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"};
};

using ExitStatus = platform::ExitStatus;

// "exit code 1", "killed by signal 9".
std::string describe_exit(const ExitStatus& status);

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
  // The time limit ran out and the program was killed.
  bool timed_out = false;
};

// Runs the program to its end. It cannot be started: `Io` with the program's path. Output that
// a program's own children write after it has ended is not waited for.
runtime::Task<Result<CapturedRun>> run_captured(
    ProcessSetup setup, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Program output cut into lines as it arrives: each line without its line feed and one carriage
// return before it; a last line without a line feed comes once the output has ended. Bytes come
// as written (they need not be UTF-8).
class LineSplitter {
 public:
  // From now on a line longer than `bytes` comes cut to at most that many bytes (at the start of
  // a UTF-8 character when the cut falls inside one) and followed by `marker`, and the rest of it
  // up to its line feed is dropped: a program that writes without line feeds cannot make the
  // splitter grow without end.
  void limit_lines(std::size_t bytes, std::string_view marker = {}) {
    limit_ = bytes;
    marker_ = marker;
  }
  // The next bytes of the output, behind those it holds.
  void add(std::string_view bytes);
  // Nothing more comes: an unended last line is a line now.
  void end() { ended_ = true; }
  bool ended() const { return ended_; }
  // The next complete line, valid until the splitter changes; none when more has to come first.
  // A cut line comes without its marker: see `cut`.
  std::optional<std::string_view> take_line();
  // Whether the line take_line gave last was cut, and what follows a cut line.
  bool cut() const { return cut_; }
  std::string_view marker() const { return marker_; }
  // Every complete line, each followed by a line feed (a cut one by its marker first), appended
  // to `text`; how many.
  std::size_t take_lines(std::string& text);

 private:
  // Whether the unended line `rest` is past the limit already.
  bool over_limit(std::string_view rest) const;

  std::string buffer_;
  std::size_t start_ = 0;
  // Where the search for the next line feed goes on: the bytes before it hold none.
  std::size_t searched_ = 0;
  std::size_t limit_ = std::string::npos;
  std::string_view marker_;
  // Dropping the rest of a line that was cut.
  bool skipping_ = false;
  bool ended_ = false;
  bool cut_ = false;
};

// One output pipe of a started program, read as it comes by a caller that cuts the lines itself
// (with a LineSplitter), on a thread of its own: the game's output is read as fast as the game
// writes it. One thread reads one pipe.
class OutputLines {
 public:
  OutputLines(std::shared_ptr<platform::ChildProcess> child, platform::Stream stream)
      : child_(std::move(child)), stream_(stream) {}
  // What the pipe holds, at most `size` bytes into `buffer`, waiting for it on the calling thread;
  // how many, 0 at the end of the output or on a read error.
  std::size_t read_waiting(char* buffer, std::size_t size);

 private:
  std::shared_ptr<platform::ChildProcess> child_;
  platform::Stream stream_;
  // The end of the output or a failed read was seen.
  bool done_ = false;
};

class StartedProcess {
 public:
  explicit StartedProcess(std::shared_ptr<platform::ChildProcess> child,
                          std::filesystem::path program);
  int id() const;
  OutputLines& out() { return out_; }
  OutputLines& err() { return err_; }
  // Until the program has ended; afterwards at once. One task waits at a time.
  runtime::Task<Result<ExitStatus>> wait();
  // Forced termination; harmless once it has ended. `Io` with the program's path.
  Status kill();

 private:
  std::shared_ptr<platform::ChildProcess> child_;
  std::filesystem::path program_;
  OutputLines out_;
  OutputLines err_;
};

// Starts the program with the launcher's standard input and both outputs piped; letting go of
// it does not end the program. It cannot be started: `Io` with the program's path.
Result<std::shared_ptr<StartedProcess>> start_process(ProcessSetup setup);

}  // namespace pellomire::core
