// The output of a running game: it goes through two reader tasks (standard output and standard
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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "core/launch/gamelog.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

// A line of game output is kept whole up to this length. A longer one is cut there (at a
// character boundary) and ends with kCutLineMarker; the rest of it, up to its line feed, is
// dropped.
inline constexpr std::size_t kMaxGameLineBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kCutLineMarker = "… [line cut at 8 MiB]";
// What the queue between the readers and the forwarding task holds at most, in bytes of lines;
// and what waits to be written to the game log.
inline constexpr std::size_t kGameLineQueueBytes = 4 * 1024 * 1024;
// What the forwarding task has taken and not yet handed on at most, in bytes of lines, beside
// the queue: a few milliseconds of a flood at full speed, so that a parse held up for a moment
// does not hold the game up.
inline constexpr std::size_t kGameParsingBytes = 16 * 1024 * 1024;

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
// messages a batch at a time, in the order of the output: one after the other in `text`, each
// ending where `ends` says. A receiver that keeps only the latest records copies only those.
struct RecordSink {
  using Encode = std::function<void(std::string& into, const LogRecord&)>;
  using Send = std::function<void(std::string_view text, std::span<const std::size_t> ends)>;
  Encode encode;
  Send send;
};

// Reads one output pipe of the game into the queue, as lines, until the pipe ends, a read
// fails or the receiver is gone. A line that is not valid UTF-8 goes on with U+FFFD in place
// of its bad bytes. Every line read goes into the queue at once; what each batch gives the
// parser is whole records (see `LineBatch`).
runtime::Task<void> read_output_lines(std::shared_ptr<StartedProcess> game, platform::Stream which,
                                      LineQueue::Sender lines);

// Where the game log goes: writes every byte or fails.
using GameLogWriter = std::function<std::error_code(std::string_view)>;

// Writes into the file, which closes when the writer is let go of; `failed` hears of the first
// write that fails (the next ones would only say it again).
GameLogWriter game_log_writer(platform::OutputFile file,
                              std::function<void(std::error_code)> failed = nullptr);

// Takes the lines until the queue is closed and empty: each goes to the log with its line feed
// and through the log parser, whose records go to `sink`, batch after batch in the order of the
// queue. A failed write loses those lines from the log only: the next ones are written. The
// writer is let go of (on the blocking pool) once everything is written.
runtime::Task<void> forward_game_output(LineQueue::Receiver lines, GameLogWriter log,
                                        RecordSink sink);
// The same into an open file, closed at the end.
runtime::Task<void> forward_game_output(LineQueue::Receiver lines, platform::OutputFile file,
                                        RecordSink sink);

}  // namespace pellomire::core
