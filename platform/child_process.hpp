// A child process started from an argument list, with its output pipes and a handle that
// stays bound to that one process: waiting and killing never reach another process that later
// got the same number (a pidfd on Linux, a job object on Windows).
//
// The calls of one ChildProcess are not synchronised: each pipe is read by one task and one
// task waits, and `cancel_reads` belongs with the reads it ends (one strand). `kill` may be
// called from anywhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellomire::platform {

struct SpawnOptions {
  std::filesystem::path program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // Empty: the launcher's own current folder.
  std::filesystem::path working_dir;
  // Variables of the launcher's environment the child does not inherit.
  std::vector<std::string> drop_env;
  // Standard input: the launcher's own, or an empty input.
  bool inherit_stdin = false;
  // The child is killed when the launcher ends, however it ends (a crash and a SIGKILL among
  // them); otherwise it is left running on its own. The system ties this to the thread that
  // starts the child: start such children only from threads that live as long as the launcher.
  bool ends_with_launcher = true;
};

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

enum class Stream { Out, Err };

class ChildProcess {
 public:
  // Starts the program with standard output and standard error each into a new pipe. The
  // error is the system's reason when it cannot be started (a missing program among them).
  static std::error_code spawn(const boost::asio::any_io_executor& ex, const SpawnOptions& options,
                               std::unique_ptr<ChildProcess>& out);

  // Does not kill the process; an unreaped one is left to the system.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int id() const;

  // Reads what the pipe holds, waiting for it: 0 bytes with no error means the end of the
  // stream. `operation_aborted` after cancel_reads.
  boost::asio::awaitable<std::size_t> read_some(Stream s, char* buffer, std::size_t size,
                                                std::error_code& ec);
  // The same on the calling thread, which waits for the pipe (no task's thread, then): what one
  // thread reads as fast as the program writes costs neither of them a wake-up per read.
  // `cancel_reads` does not end it.
  std::size_t read_waiting(Stream s, char* buffer, std::size_t size, std::error_code& ec);
  // Ends the waiting reads of both pipes.
  void cancel_reads();
  // Appends what the pipe holds right now without waiting; false once the stream has ended
  // or failed.
  bool read_available(Stream s, std::string& out);
  // Closes the reading end; the process gets a broken pipe if it writes to it again.
  void close_stream(Stream s);

  // Waits until the process has ended and collects it; every later call answers at once with
  // the same status. A cancelled wait (through the awaiting task's cancellation) ends with
  // `operation_aborted` and leaves the process running.
  boost::asio::awaitable<std::error_code> wait(ExitStatus& status);
  // Forced termination. Harmless when the process has ended already (it is never confused with
  // another one).
  std::error_code kill();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomire::platform
