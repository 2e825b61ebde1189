#include "core/launch/game_output.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "core/base/text.hpp"

namespace pellomire::core {

namespace asio = boost::asio;

namespace {

// What one parsing job takes at a time: small enough that a pipe's fill is parsed by several at
// once, large enough that handing it over costs little beside it.
constexpr std::size_t kParseBytes = 512 * 1024;

}  // namespace

LineQueue::Sender& LineQueue::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    Sender gone(std::move(*this));
    q_ = std::move(o.q_);
  }
  return *this;
}

LineQueue::Sender::~Sender() {
  if (!q_) return;
  runtime::detail::Callback wake;
  {
    std::lock_guard lock(q_->m_);
    if (--q_->senders_ == 0) wake = std::move(q_->receiver_waiting_);
  }
  if (wake) wake();
}

runtime::Task<bool> LineQueue::Sender::send(LineBatch batch) {
  LineQueue& q = *q_;
  auto has_room = [&q, n = batch.text.size()] {
    return q.batches_.empty() || q.bytes_ + n <= q.capacity_;
  };
  for (;;) {
    runtime::detail::Callback wake;
    {
      std::unique_lock lock(q.m_);
      if (q.receiver_gone_) co_return false;
      if (has_room()) {
        q.bytes_ += batch.text.size();
        q.batches_.push_back(std::move(batch));
        wake = std::move(q.receiver_waiting_);
        lock.unlock();
        if (wake) wake();
        co_return true;
      }
    }
    // Full: wait for the receiver to take lines out (or to go).
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&q, &has_room](auto handler) {
          auto ex = asio::get_associated_executor(handler, runtime::executor());
          std::unique_lock lock(q.m_);
          if (q.receiver_gone_ || has_room()) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          q.senders_waiting_.emplace_back(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }
}

LineQueue::Receiver::~Receiver() {
  if (!q_) return;
  std::vector<runtime::detail::Callback> wake;
  {
    std::lock_guard lock(q_->m_);
    q_->receiver_gone_ = true;
    q_->batches_.clear();
    q_->bytes_ = 0;
    wake.swap(q_->senders_waiting_);
  }
  for (auto& w : wake)
    w();
}

bool LineQueue::Receiver::try_receive(std::vector<LineBatch>& into) {
  LineQueue& q = *q_;
  std::vector<runtime::detail::Callback> wake;
  {
    std::lock_guard lock(q.m_);
    if (q.batches_.empty()) return false;
    for (auto& batch : q.batches_)
      into.push_back(std::move(batch));
    q.batches_.clear();
    q.bytes_ = 0;
    wake.swap(q.senders_waiting_);
  }
  for (auto& w : wake)
    w();
  return true;
}

runtime::Task<bool> LineQueue::Receiver::receive(std::vector<LineBatch>& into) {
  LineQueue& q = *q_;
  for (;;) {
    if (try_receive(into)) co_return true;
    {
      std::lock_guard lock(q.m_);
      if (q.batches_.empty() && q.senders_ == 0) co_return false;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&q](auto handler) {
          auto ex = asio::get_associated_executor(handler, runtime::executor());
          std::unique_lock lock(q.m_);
          if (!q.batches_.empty() || q.senders_ == 0) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          q.receiver_waiting_ = runtime::detail::Callback(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }
}

std::pair<LineQueue::Sender, LineQueue::Receiver> LineQueue::make(std::size_t capacity) {
  auto q = std::make_shared<LineQueue>(capacity);
  q->senders_ = 1;
  return {Sender(q), Receiver(q)};
}

LineQueue::Sender LineQueue::another(const Sender& s) {
  std::lock_guard lock(s.q_->m_);
  ++s.q_->senders_;
  return Sender(s.q_);
}

namespace {

// An event's opening line as the game writes it: where a batch may be cut without following
// the events up to there.
constexpr std::string_view kOpeningLine = "\n<log4j:Event";

// As much as a pipe holds (see the child's pipes): a game that floods its output is read in few
// steps.
constexpr std::size_t kReadBytes = 1 << 20;
// What a pipe is read into: several reads one after the other, so that a pipe read in small
// steps does not take a buffer of its own for each.
constexpr std::size_t kBufferBytes = 4 * kReadBytes;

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
    // About what the queues and the parser hold of one pipe at the most, and the one being
    // read into.
    if (free_.size() < 16) free_.push_back(std::move(buffer));
  }

  std::mutex m_;
  std::vector<std::unique_ptr<ReadBuffer>> free_;
};

// One pipe's output cut into batches as it is read. Every complete line goes into a batch at
// once, for the log, where it was read unless it has to change (a carriage return before its
// line feed, bytes that are not UTF-8, a line over the bound); for the parser the batches are cut
// where records begin, and the lines of an event still open at the end of a read wait, as a
// copy, for the rest of it.
class OutputCutter {
 public:
  // Where the next read goes: behind what was read before.
  std::span<char> room();
  // The batches of the lines that the `n` bytes read into the room complete; none read: the
  // output has ended, and what is left comes.
  std::vector<LineBatch> cut(std::size_t n);

 private:
  // The complete lines of `bytes`, and the last unended one when `end`, as the log takes them.
  std::shared_ptr<const std::string> changed_lines(std::string_view bytes, bool end);
  // The lines of `text` that end the open event (up to the line that opens the next one, at
  // the most): where they end.
  std::size_t finish_open_event(std::string_view text);
  std::vector<LineBatch> batches(std::shared_ptr<const void> owner, std::string_view text,
                                 bool end);

  std::shared_ptr<ReadBuffers> buffers_ = std::make_shared<ReadBuffers>();
  // The buffer read into: bytes before `cut_` are cut (batches may refer to them), those from
  // there up to `used_` are the unended line.
  std::shared_ptr<ReadBuffer> buffer_;
  std::size_t cut_ = 0;
  std::size_t used_ = 0;
  // Dropping the rest of a line that was cut.
  bool skipping_ = false;
  // The lines of the event open at the end of the last read, each followed by a line feed, and
  // how many there are.
  std::string open_event_;
  OpenEvent open_lines_;
};

std::span<char> OutputCutter::room() {
  // A read, and the line feed an unended last line is given at the end.
  const std::size_t wanted = kReadBytes + 1;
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
  return {buffer_->bytes.get() + used_, buffer_->size - used_ - 1};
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
  const std::size_t last = bytes.rfind('\n');
  const std::size_t complete = last == std::string_view::npos ? 0 : last + 1;
  const std::size_t unended = bytes.size() - complete;
  const bool cut_unended = unended > kMaxGameLineBytes;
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
    if (!cut_unended && lines.size() <= kMaxGameLineBytes &&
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
  if (text.empty() && (!end || !open_lines_.is_open())) return ready;

  std::size_t from = 0;
  if (open_lines_.is_open()) {
    from = finish_open_event(text);
    if (open_lines_.is_open() && !end) {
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

}  // namespace

runtime::Task<void> read_output_lines(std::shared_ptr<StartedProcess> game, platform::Stream which,
                                      LineQueue::Sender lines) {
  OutputLines& pipe = which == platform::Stream::Out ? game->out() : game->err();
  OutputCutter cutter;
  for (;;) {
    const std::span<char> room = cutter.room();
    const std::size_t n = co_await pipe.read(room.data(), room.size());
    for (auto& batch : cutter.cut(n))
      if (!co_await lines.send(std::move(batch))) co_return;
    if (n == 0) co_return;
  }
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

// What a stage of the output's road holds and has not yet handed on, and the one task that may
// wait for it to drop: the stages hand batches on from threads of their own, and the task feeding
// them waits only when they are behind.
class Backlog {
 public:
  void added(std::size_t bytes) {
    std::lock_guard lock(m_);
    bytes_ += bytes;
    ++count_;
  }

  // `count` batches of `bytes` in all are handed on.
  void done(std::size_t bytes, std::size_t count) {
    runtime::detail::Callback wake;
    {
      std::lock_guard lock(m_);
      bytes_ -= bytes;
      count_ -= count;
      if (waiter_ && has_room()) wake = std::move(waiter_);
    }
    if (wake) wake();
  }

  // Waits while what is held comes to `bytes` or more, or, for none, while any batch is held.
  runtime::Task<void> below(std::size_t bytes) {
    {
      std::lock_guard lock(m_);
      limit_ = bytes;
      if (has_room()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, runtime::executor());
          std::unique_lock lock(m_);
          if (has_room()) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = runtime::detail::Callback(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }

 private:
  bool has_room() const { return limit_ == 0 ? count_ == 0 : bytes_ < limit_; }

  std::mutex m_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
  std::size_t limit_ = 0;
  runtime::detail::Callback waiter_;
};

// Writes batches to the game log on the blocking pool, one write after the other, in the order
// they come. A job runs only while batches wait, and takes every one waiting at once: a flood
// costs a hand-over now and then, not one per batch through the runtime's threads. A write that
// fails loses its lines from the log, never from the page, and the next ones are tried all the
// same.
class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  explicit LogWriter(GameLogWriter write) : write_(std::move(write)) {}

  void add(LineBatch batch) {
    backlog_.added(batch.text.size());
    std::lock_guard lock(m_);
    waiting_.push_back(std::move(batch));
    if (!writing_) {
      writing_ = true;
      asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->work(); });
    }
  }

  // Waits while the batches not yet written hold `bytes` or more, or, for none, while any is
  // left.
  runtime::Task<void> below(std::size_t bytes) { return backlog_.below(bytes); }

  // Lets go of the log once everything is written (which may close a file: call it where
  // blocking is fine).
  void close() {
    GameLogWriter write;
    std::unique_lock lock(m_);
    written_.wait(lock, [this] { return !writing_; });
    write = std::move(write_);
  }

 private:
  void work() {
    std::vector<LineBatch> taken;
    std::unique_lock lock(m_);
    while (!waiting_.empty()) {
      taken.swap(waiting_);
      lock.unlock();
      std::size_t bytes = 0;
      // Batches cut from one read lie side by side in its text: they go in one write.
      for (std::size_t i = 0; i < taken.size();) {
        const char* begin = taken[i].text.data();
        std::size_t size = taken[i].text.size();
        for (++i; i < taken.size() && taken[i].text.data() == begin + size; ++i)
          size += taken[i].text.size();
        if (write_) (void)write_(std::string_view(begin, size));
        bytes += size;
      }
      backlog_.done(bytes, taken.size());
      taken.clear();
      lock.lock();
    }
    writing_ = false;
    written_.notify_all();
  }

  // Belongs to the job writing, then to `close`.
  GameLogWriter write_;
  std::mutex m_;
  std::condition_variable written_;
  std::vector<LineBatch> waiting_;
  bool writing_ = false;
  Backlog backlog_;
};

// Parses batches on the blocking pool, at most `jobs` at once, and hands their records to the
// sink in the order the batches came. Whichever job finishes the batch next in turn sends it,
// and those behind it that are done already: nothing waits for a batch's parse but the batches
// behind it, and the task that feeds the parser goes on taking lines meanwhile.
class OrderedParser : public std::enable_shared_from_this<OrderedParser> {
 public:
  OrderedParser(std::size_t jobs, RecordSink sink)
      : jobs_(jobs), encode_(std::move(sink.encode)), send_(std::move(sink.send)) {}

  // Takes the batch without waiting.
  void add(LineBatch batch) {
    backlog_.added(batch.text.size());
    std::lock_guard lock(m_);
    waiting_.push_back({next_seq_++, std::move(batch)});
    if (running_ < jobs_) {
      ++running_;
      asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->work(); });
    }
  }

  // Waits while the batches not yet sent hold `bytes` or more, or, for none, while any is left.
  runtime::Task<void> below(std::size_t bytes) { return backlog_.below(bytes); }

  // Nothing is sent from now on; waits for a send under way to end.
  void close() {
    std::unique_lock lock(m_);
    closed_ = true;
    sent_.wait(lock, [this] { return !sending_; });
  }

 private:
  struct Job {
    std::uint64_t seq = 0;
    LineBatch batch;
  };
  struct Parsed {
    Messages messages;
    std::size_t bytes = 0;
  };

  void work() {
    std::unique_lock lock(m_);
    while (!waiting_.empty()) {
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      Parsed parsed{rooms_.take(), job.batch.text.size()};
      try {
        encode_batch(job.batch, encode_, parsed.messages);
      } catch (...) {
        // Those records are lost to the page; the log has them.
        runtime::detail::log_task_failure(std::current_exception());
        parsed.messages.text.clear();
        parsed.messages.ends.clear();
      }
      job.batch = {};
      lock.lock();
      parsed_.emplace(job.seq, std::move(parsed));
      if (!sending_) send_in_turn(lock);
    }
    --running_;
  }

  // Sends every parsed batch that is next in turn; called holding the lock, which it lets go of
  // around each send.
  void send_in_turn(std::unique_lock<std::mutex>& lock) {
    sending_ = true;
    for (auto it = parsed_.find(next_send_); it != parsed_.end(); it = parsed_.find(next_send_)) {
      Parsed parsed = std::move(it->second);
      parsed_.erase(it);
      ++next_send_;
      const bool closed = closed_;
      lock.unlock();
      if (!closed && !parsed.messages.ends.empty()) {
        try {
          send_(parsed.messages.text, parsed.messages.ends);
        } catch (...) {
          runtime::detail::log_task_failure(std::current_exception());
        }
      }
      rooms_.give_back(std::move(parsed.messages));
      backlog_.done(parsed.bytes, 1);
      lock.lock();
    }
    sending_ = false;
    sent_.notify_all();
  }

  const std::size_t jobs_;
  const RecordSink::Encode encode_;
  const RecordSink::Send send_;
  MessageRooms rooms_;

  std::mutex m_;
  std::condition_variable sent_;
  std::deque<Job> waiting_;
  std::map<std::uint64_t, Parsed> parsed_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t next_send_ = 0;
  std::size_t running_ = 0;
  bool sending_ = false;
  bool closed_ = false;
  // Of the batches taken and not yet sent.
  Backlog backlog_;
};

}  // namespace

runtime::Task<void> forward_game_output(LineQueue::Receiver lines, GameLogWriter log,
                                        RecordSink sink) {
  // Batches are parsed side by side, as many at once as half the processors (what a flood of
  // the game's output takes, leaving the rest to the game and the page), and their records go
  // to the sink in the order the batches came; the log is written by a job of its own, in the
  // order of the queue. What is taken from the queue and not yet parsed or written is bounded,
  // so a slow sink or a slow disk holds the game back through its pipe.
  auto parser =
      std::make_shared<OrderedParser>(std::max(2u, runtime::processors() / 2), std::move(sink));
  // Should this task end early, the sink hears nothing more from the jobs still running.
  struct Closing {
    std::shared_ptr<OrderedParser> parser;
    ~Closing() { parser->close(); }
  } closing{parser};
  auto to_log = std::make_shared<LogWriter>(std::move(log));
  std::vector<LineBatch> taken;
  while (co_await lines.receive(taken)) {
    for (auto& batch : taken) {
      co_await parser->below(kGameParsingBytes);
      co_await to_log->below(kGameLineQueueBytes);
      parser->add(batch);
      // The log has the lines in the order they were read.
      to_log->add(std::move(batch));
    }
    taken.clear();
  }
  co_await parser->below(0);
  // Named, not a temporary of the co_await: the compiler would destroy such a lambda, and the
  // writer it holds, twice.
  auto close_log = [to_log] { to_log->close(); };
  co_await runtime::blocking(std::move(close_log));
}

GameLogWriter game_log_writer(platform::OutputFile file,
                              std::function<void(std::error_code)> failed) {
  struct Log {
    platform::OutputFile file;
    std::function<void(std::error_code)> failed;
  };
  auto log = std::make_shared<Log>(Log{std::move(file), std::move(failed)});
  return [log](std::string_view bytes) {
    std::error_code e = log->file.write(bytes);
    if (e && log->failed) std::exchange(log->failed, nullptr)(e);
    return e;
  };
}

runtime::Task<void> forward_game_output(LineQueue::Receiver lines, platform::OutputFile file,
                                        RecordSink sink) {
  GameLogWriter log = game_log_writer(std::move(file));
  co_await forward_game_output(std::move(lines), std::move(log), std::move(sink));
}

}  // namespace pellomire::core
