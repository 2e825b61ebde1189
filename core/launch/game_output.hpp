// The output of a running game: two readers (standard output and standard error), each on a
// thread of its own, cut what they read into lines, write them to the game log at once (so the
// log holds them in the order they were read, but that an event's lines stay together there: the
// other pipe's lines that come meanwhile follow its last one) and hand them to the log parser,
// whose records go to a sink. For the parser the batches are cut where records begin, and a job on
// the blocking pool parses them while the readers go on, and hands their records to the sink in
// order. A sink that keeps only its latest records is not sent (and nobody parses) those that later
// ones would push out. A parser that falls behind holds the readers back, so a game that writes
// faster than its lines are handled waits on its own output pipe instead of filling memory; a line
// is cut at a bound of several MiB.
#pragma once

#include <cstddef>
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
// What the parser holds and has not yet handed on at most, in bytes of lines: a few milliseconds
// of a flood at full speed, so that a parse held up for a moment does not hold the game up.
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

// Where the records of a game's output go (the page, in the launcher), in two steps: `encode`
// appends a record's message to a text and runs on the blocking pool (so the costly part of
// handing a record on belongs there); `send` takes the messages a batch at a time, in the order
// of the output: one after the other in `text`, each ending where `ends` says. A receiver that
// keeps only a pack's latest `keep` records says so: a record that at least that many later ones
// follow by the time it would be parsed is never parsed nor sent. 0 keeps every record.
struct RecordSink {
  using Encode = std::function<void(std::string& into, const LogRecord&)>;
  using Send = std::function<void(std::string_view text, std::span<const std::size_t> ends)>;
  Encode encode;
  Send send;
  std::size_t keep = 0;
};

// Where the game log goes: writes every byte or fails.
using GameLogWriter = std::function<std::error_code(std::string_view)>;

// Writes into the file, which closes when the writer is let go of; `failed` hears of the first
// write that fails (the next ones would only say it again). A write that fails part of the way,
// as on a full disk, loses its lines from the log, but the log never holds the start of a line
// glued to the next: the rest of the line it was writing goes first once the disk has room.
GameLogWriter game_log_writer(platform::OutputFile file,
                              std::function<void(std::error_code)> failed = nullptr);

// How the lines of one read of a pipe stand to that pipe's events: in the log, the lines of an
// event stay together, and the other pipe's lines that come meanwhile follow its last one.
struct ReadEvents {
  platform::Stream pipe = platform::Stream::Out;
  // How many bytes of the lines (those of all the read's batches, one after the other) end an
  // event that was open before them; all of them when it is still open.
  std::size_t closes = 0;
  // An event is open after the last of them.
  bool open_after = false;
};

// What one read of a pipe takes at most. A read holds the pipe from the game's writes while it
// copies, so a read of the whole pipe (a megabyte) would keep a game that floods its output
// waiting for each; this much lets both go on at once and still costs few reads.
inline constexpr std::size_t kGameReadBytes = 128 * 1024;

namespace detail {
struct ReadBuffer;
class ReadBuffers;
}  // namespace detail

// One pipe's output cut into batches as it is read. Every complete line goes into a batch at
// once, for the log, where it was read unless it has to change (a carriage return before its
// line feed, bytes that are not UTF-8, a line over the bound); for the parser the batches are cut
// where records begin, and the lines of an event still open at the end of a read wait, as a
// copy, for the rest of it.
class OutputCutter {
 public:
  OutputCutter();
  ~OutputCutter();
  OutputCutter(const OutputCutter&) = delete;
  OutputCutter& operator=(const OutputCutter&) = delete;

  // Where the next read goes, kGameReadBytes of it: behind what was read before.
  std::span<char> room();
  // The batches of the lines that the `n` bytes read into the room complete; none read: the
  // output has ended, and what is left comes.
  std::vector<LineBatch> cut(std::size_t n);
  // How the lines of the last cut stand to the pipe's events (its `pipe` is left as it is).
  const ReadEvents& events() const { return events_; }

 private:
  // The complete lines of `bytes`, and the last unended one when `end`, as the log takes them.
  std::shared_ptr<const std::string> changed_lines(std::string_view bytes, bool end);
  // The lines of `text` that end the open event (up to the line that opens the next one, at
  // the most): where they end.
  std::size_t finish_open_event(std::string_view text);
  std::vector<LineBatch> batches(std::shared_ptr<const void> owner, std::string_view text,
                                 bool end);

  std::shared_ptr<detail::ReadBuffers> buffers_;
  // The buffer read into: bytes before `cut_` are cut (batches may refer to them), those from
  // there up to `used_` are the unended line.
  std::shared_ptr<detail::ReadBuffer> buffer_;
  std::size_t cut_ = 0;
  std::size_t used_ = 0;
  // Dropping the rest of a line that was cut.
  bool skipping_ = false;
  // The lines of the event open at the end of the last read, each followed by a line feed, and
  // how many there are.
  std::string open_event_;
  OpenEvent open_lines_;
  ReadEvents events_;
};

// Where the readers of a game's two pipes hand their lines, from threads of their own (they
// wait here): the lines go to the log at once, in the order they come, but for those that come
// while the other pipe has an event open in the log: they wait, up to an event's bound, for its
// last line, and the reader of the other pipe writes them behind it. They go to the parser at
// once, whose records go to the sink in the order the lines came. A failed write loses those
// lines from the log only: the next ones are written. A reader waits while the parser holds
// kGameParsingBytes.
class GameOutput {
 public:
  GameOutput(GameLogWriter log, RecordSink sink);
  ~GameOutput();
  GameOutput(const GameOutput&) = delete;
  GameOutput& operator=(const GameOutput&) = delete;

  // Empties an older log with a write of nothing, unless the first lines have done so.
  void empty_log();
  // The batches cut from one read of a pipe; those that lie side by side go in one write.
  void take(std::span<LineBatch> batches, const ReadEvents& events = {});
  // Once every reader has ended: waits until the sink has every record, then lets go of the
  // log (which may close a file).
  void finish();
  // The sink hears nothing more; waits for a send under way to end.
  void close();

 private:
  struct Parser;
  // Holding the log's mutex.
  void empty_log_once();
  void log_lines(std::span<const LineBatch> batches, const ReadEvents& events);
  void write_lines(std::span<const LineBatch> batches, std::size_t from, std::size_t to);
  void hold_lines(int pipe, std::span<const LineBatch> batches, std::size_t from, std::size_t to,
                  bool open_after);
  void write_held(int pipe);
  std::mutex log_mutex_;
  GameLogWriter log_;
  bool emptied_ = false;
  // The pipe whose event the log ends inside, if any (an index of `held_`).
  std::optional<int> open_in_log_;
  // The lines of each pipe that wait for the other one's event to end, each followed by a line
  // feed, and whether they leave an event of their own open.
  struct Held {
    std::string lines;
    bool open = false;
  };
  Held held_[2];
  std::unique_ptr<Parser> parser_;
};

// Reads one output pipe of the game on the calling thread, cut into lines, until the pipe ends
// or a read fails. A line that is not valid UTF-8 goes on with U+FFFD in place of its bad bytes.
// What each batch gives the parser is whole records (see `LineBatch`).
void read_output_lines(StartedProcess& game, platform::Stream which, GameOutput& output);

// Reads both pipes of the game, each on a thread of the blocking pool, into the log and the
// sink (see GameOutput), and empties an older log before the first of the lines; ends once both
// pipes have ended and the sink has every record.
runtime::Task<void> forward_game_output(std::shared_ptr<StartedProcess> game, GameLogWriter log,
                                        RecordSink sink);

}  // namespace pellomire::core
