#include "core/launch/game_output.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/text.hpp"

namespace pellomire::core {

namespace asio = boost::asio;

namespace {

// What the parser takes as one batch at most. A read is smaller; the lines of an event that took
// many reads come as batches of this size.
constexpr std::size_t kParseBytes = 512 * 1024;

// An event's opening line as the game writes it: where a batch may be cut without following
// the events up to there.
constexpr std::string_view kOpeningLine = "\n<log4j:Event";

// What a pipe is read into: many reads one after the other, so that a pipe read in small steps
// does not take a buffer of its own for each.
constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;

}  // namespace

namespace detail {

// Bytes read from a pipe, never written again where batches were cut from them: those refer to
// them until they are done with.
struct ReadBuffer {
  explicit ReadBuffer(std::size_t n) : bytes(new char[n]), size(n) {}
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// The buffers one pipe is read into, each used again once every batch cut from it is done with:
// fresh memory for every buffer would cost a page fault every few kilobytes.
class ReadBuffers : public std::enable_shared_from_this<ReadBuffers> {
 public:
  // One of at least `n` bytes.
  std::shared_ptr<ReadBuffer> take(std::size_t n) {
    std::unique_ptr<ReadBuffer> buffer;
    if (n <= kBufferBytes) {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<ReadBuffer>(std::max(n, kBufferBytes));
    return {buffer.release(), [self = shared_from_this()](ReadBuffer* b) { self->give_back(b); }};
  }

 private:
  void give_back(ReadBuffer* b) {
    std::unique_ptr<ReadBuffer> buffer(b);
    // One that grew for a long line is not kept.
    if (buffer->size > kBufferBytes) return;
    std::lock_guard lock(m_);
    // What the parser holds of one pipe at the most (kGameParsingBytes), the one being read into
    // and one more: a flood keeps reusing these, and a quiet game holds no more.
    if (free_.size() < kGameParsingBytes / kBufferBytes + 2) free_.push_back(std::move(buffer));
  }

  std::mutex m_;
  std::vector<std::unique_ptr<ReadBuffer>> free_;
};

}  // namespace detail

using detail::ReadBuffer;
using detail::ReadBuffers;

OutputCutter::OutputCutter() : buffers_(std::make_shared<ReadBuffers>()) {}
OutputCutter::~OutputCutter() = default;

std::span<char> OutputCutter::room() {
  // A read, and the line feed an unended last line is given at the end.
  const std::size_t wanted = kGameReadBytes + 1;
  if (!buffer_ || buffer_->size - used_ < wanted) {
    const std::size_t unended = used_ - cut_;
    if (buffer_ && buffer_.use_count() == 1 && buffer_->size - unended >= wanted) {
      // Nothing refers to it any longer (only this reader can take a new hold of it), and
      // whatever read it before is done: the unended line moves to its front.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::memmove(buffer_->bytes.get(), buffer_->bytes.get() + cut_, unended);
    } else {
      // A long line grows its buffer twice over, not a read at a time.
      std::size_t n = unended + wanted;
      if (n > kBufferBytes) n *= 2;
      auto next = buffers_->take(n);
      if (unended > 0) std::memcpy(next->bytes.get(), buffer_->bytes.get() + cut_, unended);
      buffer_ = std::move(next);
    }
    cut_ = 0;
    used_ = unended;
  }
  // The last byte stays free for that line feed.
  return {buffer_->bytes.get() + used_, std::min(kGameReadBytes, buffer_->size - used_ - 1)};
}

std::shared_ptr<const std::string> OutputCutter::changed_lines(std::string_view bytes, bool end) {
  LineSplitter lines;
  lines.limit_lines(kMaxGameLineBytes, kCutLineMarker);
  lines.add(bytes);
  if (end) lines.end();
  auto text = std::make_shared<std::string>();
  lines.take_lines(*text);
  // A reader that stopped here would let the pipe fill and freeze the game. Bad bytes never
  // form a line feed, so the lines stay as they were.
  if (!is_valid_utf8(*text)) *text = utf8_lossy(*text);
  return text;
}

std::vector<LineBatch> OutputCutter::cut(std::size_t n) {
  const bool end = n == 0;
  // The unended line before them holds no line feed: only the bytes read now are searched, so
  // a long line costs no more than its bytes, however many reads bring it.
  const std::size_t fresh = used_;
  used_ += n;
  char* const b = buffer_->bytes.get();
  if (skipping_) {
    const auto* lf = static_cast<const char*>(std::memchr(b + cut_, '\n', used_ - cut_));
    if (lf == nullptr) {
      cut_ = used_;
      if (!end) return {};
      buffer_.reset();
      cut_ = used_ = 0;
      return batches(nullptr, {}, true);
    }
    cut_ = static_cast<std::size_t>(lf - b) + 1;
    skipping_ = false;
  }
  const std::string_view bytes(b + cut_, used_ - cut_);
  const std::size_t searched = std::max(cut_, fresh);
  const auto* last = static_cast<const char*>(::memrchr(b + searched, '\n', used_ - searched));
  const std::size_t complete =
      last == nullptr ? 0 : static_cast<std::size_t>(last - bytes.data()) + 1;
  const std::size_t unended = bytes.size() - complete;
  // A carriage return at the very end may stand before a line feed still to come, and then it
  // is no part of the line.
  const bool cut_unended =
      unended > kMaxGameLineBytes + (!end && unended > 0 && bytes.back() == '\r' ? 1 : 0);
  const bool ends_unended = end && unended > 0;

  std::shared_ptr<const void> owner;
  std::string_view text;
  if (complete > 0 || cut_unended || ends_unended) {
    std::string_view lines = bytes.substr(0, complete);
    if (ends_unended && !cut_unended) {
      // The room left space for the line feed it is given.
      b[used_] = '\n';
      lines = std::string_view(bytes.data(), bytes.size() + 1);
    }
    // No line of the bound's length and its line feed is longer than the bound.
    if (!cut_unended && lines.size() <= kMaxGameLineBytes + 1 &&
        std::memchr(lines.data(), '\r', lines.size()) == nullptr && is_valid_utf8(lines)) {
      owner = buffer_;
      text = lines;
    } else {
      auto changed = changed_lines(bytes, end);
      text = *changed;
      owner = std::move(changed);
    }
  }
  if (cut_unended) skipping_ = !end;
  if (end) {
    buffer_.reset();
    cut_ = used_ = 0;
  } else if (cut_unended) {
    cut_ = used_;
  } else {
    cut_ += complete;
  }
  return batches(std::move(owner), text, end);
}

std::size_t OutputCutter::finish_open_event(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && open_lines_.is_open()) {
    const std::size_t lf = text.find('\n', at);
    if (step_line(open_lines_, text.substr(at, lf - at)).drops_open) {
      // The next event begins here, and the open one was none.
      open_lines_ = {};
      break;
    }
    at = lf + 1;
  }
  open_event_.append(text.substr(0, at));
  return at;
}

std::vector<LineBatch> OutputCutter::batches(std::shared_ptr<const void> owner,
                                             std::string_view text, bool end) {
  std::vector<LineBatch> ready;
  events_.closes = 0;
  events_.open_after = false;
  if (text.empty() && (!end || !open_lines_.is_open())) return ready;

  std::size_t from = 0;
  if (open_lines_.is_open()) {
    from = finish_open_event(text);
    events_.closes = from;
    if (open_lines_.is_open() && !end) {
      events_.open_after = true;
      ready.push_back({owner, text, std::string_view(), nullptr});
      return ready;
    }
    auto event = std::make_shared<std::string>(std::move(open_event_));
    open_event_.clear();
    open_lines_ = {};
    ready.push_back({owner, text.substr(0, from), std::string_view(*event), event});
  }

  // Where the event open at the end begins. No event is open at `from`, and an opening line
  // opens one whatever came before: the lines are followed from the last one on.
  std::size_t tail = text.size();
  if (!end) {
    std::size_t at = from;
    if (const std::size_t last = text.rfind(kOpeningLine);
        last != std::string_view::npos && last + 1 > from)
      at = last + 1;
    OpenEvent open;
    std::size_t begin = at;
    while (at < text.size()) {
      const std::size_t lf = text.find('\n', at);
      if (step_line(open, text.substr(at, lf - at)).opens) begin = at;
      at = lf + 1;
    }
    if (open.is_open()) {
      tail = begin;
      open_lines_ = open;
      open_event_.assign(text.substr(tail));
      events_.open_after = true;
    }
  }

  // Batches of about kParseBytes each, cut before opening lines.
  std::size_t begin = from;
  while (tail - begin > kParseBytes) {
    const std::size_t next = text.find(kOpeningLine, begin + kParseBytes - 1);
    if (next == std::string_view::npos || next + 1 >= tail) break;
    ready.push_back({owner, text.substr(begin, next + 1 - begin), std::nullopt, nullptr});
    begin = next + 1;
  }
  if (begin < text.size()) {
    LineBatch last{owner, text.substr(begin), std::nullopt, nullptr};
    if (tail < text.size()) last.records = text.substr(begin, tail - begin);
    ready.push_back(std::move(last));
  }
  return ready;
}

namespace {

// The messages of a batch's records, one after the other in one text: one allocation for a
// batch, not one for each of its thousands of records.
struct Messages {
  std::string text;
  // Where each ends in the text.
  std::vector<std::size_t> ends;
};

// The texts of messages sent already, kept for the batches to come: fresh memory for each batch
// would cost a page fault every few kilobytes.
class MessageRooms {
 public:
  Messages take() {
    std::lock_guard lock(m_);
    if (free_.empty()) return {};
    Messages m = std::move(free_.back());
    free_.pop_back();
    return m;
  }
  void give_back(Messages m) {
    // One grown for a batch of long lines is not kept.
    if (m.text.capacity() > 4 * kParseBytes) return;
    m.text.clear();
    m.ends.clear();
    std::lock_guard lock(m_);
    // About as many as batches are parsed at once.
    if (free_.size() < 32) free_.push_back(std::move(m));
  }

 private:
  std::mutex m_;
  std::vector<Messages> free_;
};

void encode_batch(const LineBatch& batch, const RecordSink::Encode& encode, Messages& m) {
  const std::string_view records = batch.records.value_or(batch.text);
  // About what the messages of the game's events take beside their lines.
  m.text.reserve(records.size() + records.size() / 2);
  m.ends.reserve(records.size() / 128);
  parse_log_lines(records, [&](const LogRecord& r) {
    encode(m.text, r);
    m.ends.push_back(m.text.size());
  });
}

// Parses batches on the blocking pool and hands their records to the sink in the order the
// batches came. One job runs at a time and takes every batch waiting: when the sink keeps only
// its latest records, the job parses the newest batches first and stops once they hold as many
// as it keeps, and lets go of the older ones unparsed, whose records would be pushed out of the
// sink before it showed them. In a flood, then, a job parses a few batches whatever the game
// prints meanwhile, and the readers that feed the parser go on reading.
class RecordParser : public std::enable_shared_from_this<RecordParser> {
 public:
  explicit RecordParser(RecordSink sink)
      : keep_(sink.keep), encode_(std::move(sink.encode)), send_(std::move(sink.send)) {}

  // Takes the batches without waiting.
  void add(std::span<LineBatch> batches) {
    std::lock_guard lock(m_);
    for (auto& batch : batches) {
      held_bytes_ += batch.text.size();
      ++held_;
      waiting_.push_back(std::move(batch));
    }
    if (!running_ && !waiting_.empty()) {
      running_ = true;
      asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->work(); });
    }
  }

  // Waits while the batches not yet sent hold `bytes` or more, or, for none, while any is left.
  void wait_below(std::size_t bytes) {
    std::unique_lock lock(m_);
    handed_on_.wait(lock, [&] { return bytes == 0 ? held_ == 0 : held_bytes_ < bytes; });
  }

  // Nothing is sent from now on; waits for a send under way to end.
  void close() {
    std::unique_lock lock(m_);
    closed_ = true;
    handed_on_.wait(lock, [this] { return !sending_; });
  }

 private:
  void work() {
    std::vector<LineBatch> taken;
    std::vector<Messages> parsed;
    std::unique_lock lock(m_);
    while (!waiting_.empty()) {
      taken.swap(waiting_);
      lock.unlock();
      std::size_t bytes = 0;
      for (const auto& batch : taken)
        bytes += batch.text.size();
      // The newest first, back to the oldest the sink still keeps records of.
      std::size_t records = 0;
      for (auto it = taken.rbegin(); it != taken.rend() && (keep_ == 0 || records < keep_); ++it) {
        Messages m = rooms_.take();
        try {
          encode_batch(*it, encode_, m);
        } catch (...) {
          // Those records are lost to the sink; the log has them.
          runtime::detail::log_task_failure(std::current_exception());
          m.text.clear();
          m.ends.clear();
        }
        records += m.ends.size();
        parsed.push_back(std::move(m));
      }
      const std::size_t count = taken.size();
      // The read buffers go back before the sink takes its time.
      taken.clear();
      send(parsed);
      lock.lock();
      held_bytes_ -= bytes;
      held_ -= count;
      handed_on_.notify_all();
    }
    running_ = false;
  }

  // Sends the parsed batches, the oldest first (they stand newest first).
  void send(std::vector<Messages>& parsed) {
    std::unique_lock lock(m_);
    for (auto it = parsed.rbegin(); it != parsed.rend() && !closed_; ++it) {
      if (it->ends.empty()) continue;
      sending_ = true;
      lock.unlock();
      try {
        send_(it->text, it->ends);
      } catch (...) {
        runtime::detail::log_task_failure(std::current_exception());
      }
      lock.lock();
      sending_ = false;
      handed_on_.notify_all();
    }
    lock.unlock();
    for (auto& m : parsed)
      rooms_.give_back(std::move(m));
    parsed.clear();
  }

  const std::size_t keep_;
  const RecordSink::Encode encode_;
  const RecordSink::Send send_;
  MessageRooms rooms_;

  std::mutex m_;
  std::condition_variable handed_on_;
  std::vector<LineBatch> waiting_;
  // The batches taken and not yet handed on, and their bytes.
  std::size_t held_ = 0;
  std::size_t held_bytes_ = 0;
  bool running_ = false;
  bool sending_ = false;
  bool closed_ = false;
};

}  // namespace

struct GameOutput::Parser {
  std::shared_ptr<RecordParser> parser;
};

GameOutput::GameOutput(GameLogWriter log, RecordSink sink)
    : log_(std::move(log)),
      parser_(std::make_unique<Parser>(Parser{std::make_shared<RecordParser>(std::move(sink))})) {}

GameOutput::~GameOutput() = default;

void GameOutput::empty_log() {
  std::lock_guard lock(log_mutex_);
  empty_log_once();
}

void GameOutput::empty_log_once() {
  if (emptied_) return;
  emptied_ = true;
  if (log_) (void)log_(std::string_view());
}

void GameOutput::take(std::span<LineBatch> batches, const ReadEvents& events) {
  parser_->parser->wait_below(kGameParsingBytes);
  {
    std::lock_guard lock(log_mutex_);
    empty_log_once();
    log_lines(batches, events);
  }
  parser_->parser->add(batches);
}

void GameOutput::log_lines(std::span<const LineBatch> batches, const ReadEvents& events) {
  const int self = events.pipe == platform::Stream::Out ? 0 : 1;
  const int other = 1 - self;
  std::size_t size = 0;
  for (const auto& batch : batches)
    size += batch.text.size();
  if (open_in_log_ == other) {
    hold_lines(self, batches, 0, size, events.open_after);
    return;
  }
  std::size_t from = 0;
  if (open_in_log_ == self) {
    // The lines that go on with the event the log ends inside.
    from = std::min(events.closes, size);
    write_lines(batches, 0, from);
    if (from == size && events.open_after) return;
    // It has ended: what the other pipe held back meanwhile follows it.
    open_in_log_.reset();
    write_held(other);
    if (open_in_log_ == other) {
      hold_lines(self, batches, from, size, events.open_after);
      return;
    }
  }
  write_lines(batches, from, size);
  if (events.open_after) open_in_log_ = self;
}

namespace {

// The bytes `from` to `to` of the batches' lines taken one after the other, handed to `each` a
// batch's share at a time.
template <class Each>
void each_piece(std::span<const LineBatch> batches, std::size_t from, std::size_t to, Each each) {
  std::size_t at = 0;
  for (const auto& batch : batches) {
    const std::size_t first = at;
    at += batch.text.size();
    const std::size_t start = std::max(first, from);
    const std::size_t end = std::min(at, to);
    if (start < end) each(batch.text.substr(start - first, end - start));
  }
}

}  // namespace

void GameOutput::write_lines(std::span<const LineBatch> batches, std::size_t from, std::size_t to) {
  // Batches cut from one read lie side by side in its text: they go in one write.
  const char* begin = nullptr;
  std::size_t size = 0;
  auto write = [&] {
    if (log_ && size > 0) (void)log_(std::string_view(begin, size));
  };
  each_piece(batches, from, to, [&](std::string_view piece) {
    if (begin != nullptr && piece.data() == begin + size) {
      size += piece.size();
      return;
    }
    write();
    begin = piece.data();
    size = piece.size();
  });
  write();
}

void GameOutput::hold_lines(int pipe, std::span<const LineBatch> batches, std::size_t from,
                            std::size_t to, bool open_after) {
  Held& held = held_[pipe];
  each_piece(batches, from, to, [&](std::string_view piece) { held.lines.append(piece); });
  held.open = open_after;
  // An event that takes longer than its bound to end is no event: past the bound the lines go
  // in where they are. A pipe that stops inside an event holds the other's lines until it goes
  // on or ends.
  if (held.lines.size() > kMaxEventBytes) {
    open_in_log_.reset();
    write_held(pipe);
  }
}

void GameOutput::write_held(int pipe) {
  Held held = std::exchange(held_[pipe], {});
  if (log_ && !held.lines.empty()) (void)log_(held.lines);
  if (held.open) open_in_log_ = pipe;
}

void GameOutput::finish() {
  parser_->parser->wait_below(0);
  std::lock_guard lock(log_mutex_);
  // Both pipes have ended, and so have their events.
  open_in_log_.reset();
  for (int pipe : {0, 1})
    write_held(pipe);
  log_ = nullptr;
}

void GameOutput::close() {
  parser_->parser->close();
}

void read_output_lines(StartedProcess& game, platform::Stream which, GameOutput& output) {
  OutputLines& pipe = which == platform::Stream::Out ? game.out() : game.err();
  OutputCutter cutter;
  for (;;) {
    const std::span<char> room = cutter.room();
    const std::size_t n = pipe.read_waiting(room.data(), room.size());
    std::vector<LineBatch> batches = cutter.cut(n);
    if (!batches.empty()) {
      ReadEvents events = cutter.events();
      events.pipe = which;
      output.take(batches, events);
    }
    if (n == 0) return;
  }
}

runtime::Task<void> forward_game_output(std::shared_ptr<StartedProcess> game, GameLogWriter log,
                                        RecordSink sink) {
  auto output = std::make_shared<GameOutput>(std::move(log), std::move(sink));
  // Should this task end early, the sink hears nothing more from the parser.
  struct Closing {
    std::shared_ptr<GameOutput> output;
    ~Closing() { output->close(); }
  } closing{output};
  // Each pipe is read on a thread of the pool of its own, as fast as the game writes, and its
  // lines go to the log from there: a task would be woken for every read, and each of those
  // wake-ups, and the hand-overs behind it, took the game's processor from it for a while. An
  // older log is emptied meanwhile, before the first of the lines.
  using namespace asio::experimental::awaitable_operators;
  auto read_out = [game, output] { read_output_lines(*game, platform::Stream::Out, *output); };
  auto read_err = [game, output] { read_output_lines(*game, platform::Stream::Err, *output); };
  auto empty = [output] { output->empty_log(); };
  co_await (runtime::blocking(std::move(read_out)) && runtime::blocking(std::move(read_err)) &&
            runtime::blocking(std::move(empty)));
  // The last records go out and the log is let go of (which may close a file).
  auto finish = [output] { output->finish(); };
  co_await runtime::blocking(std::move(finish));
}

GameLogWriter game_log_writer(platform::OutputFile file,
                              std::function<void(std::error_code)> failed) {
  struct Log {
    platform::OutputFile file;
    std::function<void(std::error_code)> failed;
    // What a failed write left of the line it was in the middle of, its line feed with it.
    std::string rest_of_line;

    std::error_code write(std::string_view bytes) {
      std::size_t written = 0;
      if (!rest_of_line.empty()) {
        // Lines written behind a line still cut short would be glued to it: until it is whole
        // they are lost, as a failed write's lines are.
        const std::error_code e = file.write(rest_of_line, &written);
        rest_of_line.erase(0, written);
        if (e) return e;
      }
      const std::error_code e = file.write(bytes, &written);
      if (e && written > 0 && bytes[written - 1] != '\n') {
        const std::size_t lf = bytes.find('\n', written);
        rest_of_line.assign(
            bytes.substr(written, lf == std::string_view::npos ? lf : lf + 1 - written));
      }
      return e;
    }
  };
  auto log = std::make_shared<Log>(Log{std::move(file), std::move(failed), {}});
  return [log](std::string_view bytes) {
    const std::error_code e = log->write(bytes);
    if (e && log->failed) std::exchange(log->failed, nullptr)(e);
    return e;
  };
}

}  // namespace pellomire::core
