// The game's launch: the Java command line built from a prepared pack's version document, the
// game process started in the pack's game folder, and its output written to the pack's game log
// and handed on as parsed records.
//
// The command line is pure: `build_command_line` reads the version document in either style
// (modern `arguments` with conditional entries, or legacy `minecraftArguments` words) and adds
// the launcher's own arguments (authentication agent, memory, logging configuration, extra JVM
// arguments, window size, the server to join). Platform constants come from a `Platform`.
//
// The output of a running game goes through two reader tasks (standard output and standard
// error) into one bounded queue of lines and out of it through one forwarding task, which has
// each line written to the game log and gives the records the log parser makes of it to a sink.
// A reader cuts what it read into lines and queues them at once, so the log holds them in the order
// they were read; for the parser the batches are cut where records begin, so the forwarding task
// parses several batches at once on the blocking pool while it hands the records of earlier ones
// to the sink, in order, and a task of its own writes the log. A full queue holds the readers
// back, so a game that writes faster than its lines are handled waits on its own output pipe
// instead of filling memory; a line is cut at a bound of several MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/platform.hpp"
#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/installation/install.hpp"
#include "core/installation/meta.hpp"
#include "core/installation/sync.hpp"
#include "core/launch/gamelog.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

// ---- the command line -----------------------------------------------------------------------

// The game's authentication agent: its jar and the API root it is pointed at.
struct AuthAgent {
  std::filesystem::path jar;
  std::string api;
};

// The identity and options of one launch.
struct LaunchSettings {
  std::string username;
  std::string uuid;
  std::string access_token;
  // The pack's and the player's JVM arguments, each passed unchanged and unexpanded.
  std::vector<std::string> extra_jvm_args;
  // "host:port" of the game server to join.
  std::optional<std::string> server;
  std::optional<AuthAgent> auth_agent;
  // The authentication API's metadata as base64 text, handed to the agent.
  std::optional<std::string> prefetched;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t memory_mb = 4096;
};

struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // Where the main class stands in `args`: what follows it are the game's own arguments.
  std::size_t main_class = 0;
};

// The name-based (version 3) UUID of "OfflinePlayer:" and the name, as 32 lowercase hex digits.
std::string offline_uuid(std::string_view username);

// A launch for the name without an account: its offline UUID, the access token "0", a 1280 x 720
// window, 4096 MiB, nothing else.
LaunchSettings offline_settings(std::string username);

// The values of the version documents' "${name}" placeholders for one launch.
using Placeholders = std::map<std::string, std::string, std::less<>>;

Placeholders launch_placeholders(const std::filesystem::path& data_root,
                                 const std::filesystem::path& game_dir, const VersionInfo& version,
                                 const GameFiles& files, const LaunchSettings& settings,
                                 const Platform& platform);

// Every "${name}" whose name is a key replaced by its value in one pass from left to right: an
// inserted value is never looked at again, so a player name or folder that holds a placeholder
// stays as it is. A name that is not a key stays as written.
std::string substitute_placeholders(std::string_view text, const Placeholders& values);

// The texts of a modern argument list: plain entries expanded, conditional ones taken when
// their rules allow them on `platform` with the one launch feature that is on,
// has_custom_resolution.
std::vector<std::string> expand_arguments(const std::vector<Argument>& arguments,
                                          const Placeholders& values, const Platform& platform);

// The words of a legacy `minecraftArguments` text, split at Unicode white space (empty words
// skipped), each expanded.
class LegacyArguments {
 public:
  LegacyArguments(std::string_view text, const Placeholders& values)
      : rest_(text), values_(values) {}
  friend std::optional<std::string> next_legacy_argument(LegacyArguments& words);

 private:
  std::string_view rest_;
  const Placeholders& values_;
};

std::optional<std::string> next_legacy_argument(LegacyArguments& words);

// A legacy launch's server text as "--server" and "--port" take it: split at the last ":" when
// what follows is a port number (digits with an optional "+", at most 65535, kept as written),
// else the whole text with port "25565".
struct LegacyServer {
  std::string host;
  std::string port;
};
LegacyServer split_legacy_server(std::string_view server);

// The game's command line: `java` as the program, the game folder as its working folder. Fails
// only for a document with neither `arguments` nor `minecraftArguments`.
Result<LaunchCommand> build_command_line(const std::filesystem::path& data_root,
                                         const std::filesystem::path& game_dir,
                                         const VersionInfo& version, const GameFiles& files,
                                         const std::filesystem::path& java,
                                         const LaunchSettings& settings, const Platform& platform);

// The arguments, in order, that still hold "${".
std::vector<std::string> unresolved_placeholders(const std::vector<std::string>& args);

// The authentication base of a manifest's `auth` (its `api` without trailing "/" and without
// "/api/yggdrasil" at the end); empty without `auth`.
std::string authlib_api_base(const Manifest& manifest);

// The command as the launcher log shows it: the program unquoted, each argument after a space,
// one holding a space in double quotes, the argument after "--accessToken" as "<скрыто>"; and
// `secret` (the session's token, when longer than 7 bytes) hidden wherever else it appears.
std::string masked_command_line(const LaunchCommand& command, std::string_view secret);

// ---- the process ----------------------------------------------------------------------------

// The Java runtimes from 9 on read argument files.
inline constexpr std::uint32_t kFirstJavaWithArgumentFiles = 9;

// The launcher's own class that starts the game on an older Java (see `game_process_setup`).
inline constexpr std::string_view kGameStarterClass = "pellomire.launch.GameStarter";

// Where the game starter's jar is kept in the data folder.
std::filesystem::path game_starter_jar(const std::filesystem::path& data_root);

// An argument file's text that gives the Java launcher exactly `args`: each quoted, with the
// escapes it reads.
std::string argument_file_text(const std::vector<std::string>& args);

// What the game is started with, and what its argument file holds.
struct GameProcess {
  ProcessSetup setup;
  // None when no argument holds the token, and so nothing needs a file.
  std::optional<std::string> argument_file_text;
};

// The game's process: left running when the launcher ends, with `JAVA_TOOL_OPTIONS`. Every
// argument that holds the session's token (the one after "--accessToken", and any that holds
// `secret` when it is longer than 7 bytes) stays off the command line, which every user of the
// computer may read; it goes to `argument_file`, which only this user may read:
//   - on a Java that reads argument files, the command line names the file at the first such
//     argument, and the file holds that argument and every one after it;
//   - on an older Java the command line starts the game starter (`starter_jar`, on the boot
//     class path, so the game's class path stays what the game sees) with the file, which holds
//     the JVM's "-D" properties that carry the token, the main class and the game's arguments;
//     the starter sets the properties, deletes the file and calls the main class. Any other JVM
//     option with the token would show, and fails: `Other`.
Result<GameProcess> game_process_setup(const LaunchCommand& command, std::uint32_t java_major,
                                       const std::filesystem::path& argument_file,
                                       std::string_view secret,
                                       const std::filesystem::path& starter_jar);

// The exit code of an ended game: its own, or 128 and the signal that ended it.
int game_exit_code(const ExitStatus& status);

// Waits until the game has ended: its exit code, or `Other` "не дождался процесса игры: {}".
runtime::Task<Result<int>> wait_for_game(StartedProcess& game);
// Terminates the game at once and collects it; an ended game is only collected. `Other`
// "не удалось закрыть игру: {}".
runtime::Task<Status> kill_game(StartedProcess& game);

// ---- the output -----------------------------------------------------------------------------

// A line of game output is kept whole up to this length. A longer one is cut there (at a
// character boundary) and ends with kCutLineMarker; the rest of it, up to its line feed, is
// dropped.
inline constexpr std::size_t kMaxGameLineBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kCutLineMarker = "… [line cut at 8 MiB]";
// What the queue between the readers and the forwarding task holds at most, in bytes of lines.
inline constexpr std::size_t kGameLineQueueBytes = 1024 * 1024;
// What the forwarding task has parsed at once at most, in bytes of lines, beside the queue.
inline constexpr std::size_t kGameParsingBytes = 4 * 1024 * 1024;

// Lines as they travel together: each followed by a line feed. The batches cut from one read of
// a pipe share the text they stand in.
struct LineBatch {
  // What keeps the text's bytes.
  std::shared_ptr<const void> owner;
  // The lines for the log.
  std::string_view text;
  // What the parser reads of them when that is not the text itself: whole records (a text that
  // a parser of its own, flushed at its end, reads as the pipe's parser would). The lines of an
  // event still open at the end of a read come with the batch that holds its end, in front of
  // that batch's lines, in a text of their own (`records_owner`).
  std::optional<std::string_view> records;
  std::shared_ptr<const std::string> records_owner;
};

// A bounded queue of lines from several senders to one receiver, carried in batches (handing
// lines over one by one would cost more in waking threads than the lines themselves). It holds
// at most `capacity` bytes of lines, except that a batch always gets into an empty queue. It closes
// for the receiver when every sender is gone; the lines already queued are still received.
class LineQueue {
 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
    Sender& operator=(Sender&& o) noexcept;
    ~Sender();
    // Waits while the queue has no room for the batch; false when the receiver is gone (the
    // lines are dropped).
    runtime::Task<bool> send(LineBatch batch);

   private:
    friend class LineQueue;
    explicit Sender(std::shared_ptr<LineQueue> q) : q_(std::move(q)) {}
    std::shared_ptr<LineQueue> q_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : q_(std::move(o.q_)) {}
    ~Receiver();
    // Moves every queued batch to the end of `into`, waiting for one when none is there; false
    // (nothing taken) once the queue is closed and empty.
    runtime::Task<bool> receive(std::vector<LineBatch>& into);
    // The same without waiting: false when no batch is queued.
    bool try_receive(std::vector<LineBatch>& into);

   private:
    friend class LineQueue;
    explicit Receiver(std::shared_ptr<LineQueue> q) : q_(std::move(q)) {}
    std::shared_ptr<LineQueue> q_;
  };

  // The receiver and the first sender.
  static std::pair<Sender, Receiver> make(std::size_t capacity);
  // Another sender; call it while a sender still exists.
  static Sender another(const Sender& s);

  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

 private:
  std::mutex m_;
  std::size_t capacity_;
  std::deque<LineBatch> batches_;
  std::size_t bytes_ = 0;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  runtime::detail::Callback receiver_waiting_;
  std::vector<runtime::detail::Callback> senders_waiting_;
};

// Where the records of a game's output go (the page, in the launcher), in two steps: `encode`
// appends a record's message to a text and runs for several batches side by side on the
// blocking pool (so the costly part of handing a record on belongs there); `send` takes the
// messages one at a time, in the order of the output.
struct RecordSink {
  using Encode = std::function<void(std::string& into, const LogRecord&)>;
  Encode encode;
  std::function<void(std::string)> send;
};

// Reads one output pipe of the game into the queue, as lines, until the pipe ends, a read
// fails or the receiver is gone. A line that is not valid UTF-8 goes on with U+FFFD in place
// of its bad bytes. Every line read goes into the queue at once; what each batch gives the
// parser is whole records (see `LineBatch`).
runtime::Task<void> read_output_lines(std::shared_ptr<StartedProcess> game, platform::Stream which,
                                      LineQueue::Sender lines);

// Where the game log goes: writes every byte or fails.
using GameLogWriter = std::function<std::error_code(std::string_view)>;

// Takes the lines until the queue is closed and empty: each goes to the log with its line feed
// and through the log parser, whose records go to `sink`, batch after batch in the order of the
// queue. A failed write loses those lines from the log only: the next ones are written. The
// writer is let go of (on the blocking pool) once everything is written.
runtime::Task<void> forward_game_output(LineQueue::Receiver lines, GameLogWriter log,
                                        RecordSink sink);
// The same into an open file, closed at the end.
runtime::Task<void> forward_game_output(LineQueue::Receiver lines, platform::OutputFile file,
                                        RecordSink sink);

// A started game.
struct RunningGame {
  std::shared_ptr<StartedProcess> process;
  // The argument file it was started with, to remove when it has ended.
  std::optional<std::filesystem::path> argument_file;
  // Sent once every line of its output has been written and handed on (its output can outlast
  // the process: a child it left behind may hold the pipe).
  std::shared_ptr<runtime::OneShot<bool>> output_done;
};

// Starts the game in the command's working folder (made first) with both outputs piped,
// emptying the pack's game log ("game-{pack}.log" in the data folder's `logs`) for its output,
// and starts its reader and forwarding tasks. Logs the masked command and the log's path. The
// session's token (`secret`) goes to an argument file in the data folder's `tmp` (see
// `game_process_setup`), and the files there that launchers which have ended left behind are
// removed first. Failures are `Io` naming the folder, file or program concerned (or the `Other`
// of `game_process_setup`); nothing is left running then.
runtime::Task<Result<RunningGame>> start_game(LaunchCommand command,
                                              std::filesystem::path data_root, std::string pack,
                                              std::uint32_t java_major, std::string secret,
                                              RecordSink sink);

// Removes a started game's argument file; a missing one is no failure.
void remove_argument_file(const RunningGame& game);

}  // namespace pellomire::core
