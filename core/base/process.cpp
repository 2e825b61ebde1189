#include "core/base/process.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace pellomire::core {

namespace asio = boost::asio;
using platform::ChildProcess;
using platform::Stream;

std::string describe_exit(const ExitStatus& status) {
  if (status.code) return fmt::format("exit code {}", *status.code);
  if (status.signal) return fmt::format("killed by signal {}", *status.signal);
  return "unknown exit";
}

namespace {

platform::SpawnOptions spawn_options(const ProcessSetup& setup, bool inherit_stdin) {
  return {setup.program,     setup.args,    setup.working_dir,
          setup.dropped_env, inherit_stdin, setup.ends_with_launcher};
}

// Collects one pipe until it ends. Once the program has ended (`ended`, set on the same
// strand) the waiting read is cancelled and what the pipe still holds is taken without
// waiting: everything the program itself wrote is there by then, and a child it left behind
// holding the pipe cannot keep us here.
runtime::Task<void> collect(ChildProcess& child, Stream s, std::string& into, const bool& ended) {
  char buffer[65536];
  for (;;) {
    if (ended) {
      child.read_available(s, into);
      break;
    }
    std::error_code ec;
    std::size_t n = co_await child.read_some(s, buffer, sizeof buffer, ec);
    into.append(buffer, n);
    if (ec == std::errc::operation_canceled) continue;
    if (ec || n == 0) break;
  }
  child.close_stream(s);
}

struct CaptureState {
  CapturedRun run;
  bool ended = false;
  std::optional<std::error_code> wait_error;
};

// In an optional: co_spawn hands back only what can be made empty first.
runtime::Task<std::optional<Result<CapturedRun>>> capture_on_strand(
    ProcessSetup setup, std::optional<std::chrono::milliseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<ChildProcess> child;
  if (auto ec = ChildProcess::spawn(ex, spawn_options(setup, false), child)) {
    co_return CoreError::io(setup.program, ec);
  }
  CaptureState st;
  asio::steady_timer timer(ex);

  auto waiter = [&]() -> runtime::Task<void> {
    if (auto ec = co_await child->wait(st.run.status)) {
      // The exit cannot be awaited: make sure it comes, then collect it.
      st.wait_error = ec;
      child->kill();
    }
    st.ended = true;
    timer.cancel();
    child->cancel_reads();
  };
  auto deadline = [&]() -> runtime::Task<void> {
    // The program may have ended before this began: then there is nothing left to limit.
    if (!limit || st.ended) co_return;
    timer.expires_after(*limit);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || st.ended) co_return;
    st.run.timed_out = true;
    child->kill();
  };
  co_await (collect(*child, Stream::Out, st.run.out, st.ended) &&
            collect(*child, Stream::Err, st.run.err, st.ended) && waiter() && deadline());
  if (st.wait_error) co_return CoreError::io(setup.program, *st.wait_error);
  co_return std::move(st.run);
}

}  // namespace

runtime::Task<Result<CapturedRun>> run_captured(ProcessSetup setup,
                                                std::optional<std::chrono::milliseconds> limit) {
  // The pipes, the exit and the timer of one run are served on one strand: the child's
  // handles are never touched from two threads at once.
  auto strand = asio::make_strand(runtime::executor());
  auto r = co_await asio::co_spawn(strand, capture_on_strand(std::move(setup), limit),
                                   asio::use_awaitable);
  co_return std::move(*r);
}

namespace {

// Where to cut a text to at most `limit` bytes without splitting a UTF-8 character: back over
// at most three continuation bytes.
std::size_t cut_at(std::string_view text, std::size_t limit) {
  std::size_t at = limit;
  for (int i = 0;
       i < 3 && at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
       ++i)
    --at;
  return at > 0 ? at : limit;
}

}  // namespace

void LineSplitter::add(std::string_view bytes) {
  // Keep only the unfinished line, then add behind it.
  buffer_.erase(0, start_);
  searched_ -= std::min(searched_, start_);
  start_ = 0;
  buffer_.append(bytes);
}

bool LineSplitter::over_limit(std::string_view rest) const {
  // A carriage return at the very end may stand before a line feed still to come, and then it
  // is no part of the line.
  return rest.size() > limit_ && (rest.size() - limit_ > 1 || ended_ || rest.back() != '\r');
}

std::optional<std::string_view> LineSplitter::take_line() {
  cut_ = false;
  for (;;) {
    std::string_view rest = std::string_view(buffer_).substr(start_);
    // A long line that comes a piece at a time is searched once, not again with every piece.
    std::size_t nl = rest.find('\n', searched_ > start_ ? searched_ - start_ : 0);
    if (nl == std::string_view::npos) searched_ = buffer_.size();
    if (skipping_) {
      if (nl == std::string_view::npos) {
        start_ = buffer_.size();
        return std::nullopt;
      }
      start_ += nl + 1;
      skipping_ = false;
      continue;
    }
    if (nl != std::string_view::npos) {
      std::size_t end = nl;
      if (end > 0 && rest[end - 1] == '\r') --end;
      cut_ = end > limit_;
      std::size_t length = cut_ ? cut_at(rest, limit_) : end;
      start_ += nl + 1;
      return rest.substr(0, length);
    }
    if (over_limit(rest)) {
      start_ = buffer_.size();
      skipping_ = true;
      cut_ = true;
      return rest.substr(0, cut_at(rest, limit_));
    }
    if (ended_ && !rest.empty()) {
      start_ = buffer_.size();
      return rest;
    }
    return std::nullopt;
  }
}

namespace {

// The lines of `lines` (each ended by a line feed) appended to `text` without the carriage return
// directly before a line feed.
void append_without_returns(std::string& text, std::string_view lines) {
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while (p < end) {
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
    if (cr == nullptr) {
      text.append(p, end);
      return;
    }
    // Behind it there is at least the last line feed.
    text.append(p, cr[1] == '\n' ? cr : cr + 1);
    p = cr + 1;
  }
}

}  // namespace

std::size_t LineSplitter::take_lines(std::string& text) {
  std::size_t n = 0;
  std::string_view rest = std::string_view(buffer_).substr(start_);
  const std::size_t unsearched = searched_ > start_ ? searched_ - start_ : 0;
  const auto* lf =
      static_cast<const char*>(::memrchr(rest.data() + unsearched, '\n', rest.size() - unsearched));
  const std::size_t last = lf == nullptr ? std::string_view::npos : lf - rest.data();
  if (lf == nullptr) searched_ = buffer_.size();
  if (skipping_ || (last != std::string_view::npos && last > limit_)) {
    // What take_line does, a line at a time: there may be a line over the limit among them.
    while (auto line = take_line()) {
      text.append(*line);
      if (cut_) text.append(marker_);
      text += '\n';
      ++n;
    }
    return n;
  }
  // No line of these can be over the limit: they go in one piece, as they stand but for the
  // carriage returns before their line feeds.
  if (last != std::string_view::npos) {
    const std::string_view lines = rest.substr(0, last + 1);
    text.reserve(text.size() + lines.size());
    append_without_returns(text, lines);
    n = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    start_ += lines.size();
    rest.remove_prefix(lines.size());
  }
  if (over_limit(rest) || (ended_ && !rest.empty())) {
    auto line = take_line();
    text.append(*line);
    if (cut_) text.append(marker_);
    text += '\n';
    ++n;
  }
  return n;
}

std::size_t OutputLines::read_waiting(char* buffer, std::size_t size) {
  if (done_) return 0;
  std::error_code ec;
  const std::size_t n = child_->read_waiting(stream_, buffer, size, ec);
  if (ec || n == 0) done_ = true;
  return n;
}

StartedProcess::StartedProcess(std::shared_ptr<ChildProcess> child, std::filesystem::path program)
    : child_(child),
      program_(std::move(program)),
      out_(child, Stream::Out),
      err_(child, Stream::Err) {}

int StartedProcess::id() const {
  return child_->id();
}

runtime::Task<Result<ExitStatus>> StartedProcess::wait() {
  ExitStatus status;
  if (auto ec = co_await child_->wait(status)) co_return CoreError::io(program_, ec);
  co_return status;
}

Status StartedProcess::kill() {
  if (auto ec = child_->kill()) return CoreError::io(program_, ec);
  return {};
}

Result<std::shared_ptr<StartedProcess>> start_process(ProcessSetup setup) {
  std::unique_ptr<ChildProcess> child;
  if (auto ec = ChildProcess::spawn(runtime::executor(), spawn_options(setup, true), child)) {
    return CoreError::io(setup.program, ec);
  }
  return std::make_shared<StartedProcess>(std::shared_ptr<ChildProcess>(std::move(child)),
                                          setup.program);
}

}  // namespace pellomire::core
