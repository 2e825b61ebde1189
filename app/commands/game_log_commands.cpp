// read_game_log: the records of a pack's saved game log, for the game log screen after the game
// has ended (or while it still writes).
#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "core/foundation/dirs.hpp"
#include "core/launch/gamelog.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// The bytes of a UTF-8 character that a writer has not finished at the end of the file.
std::size_t unfinished_char_at_end(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t needed = (b & 0xE0) == 0xC0   ? 2
                         : (b & 0xF0) == 0xE0 ? 3
                         : (b & 0xF8) == 0xF0 ? 4
                                              : 0;
    return needed > back ? back : 0;
  }
  return 0;
}

// What is held of a log's end at most: the screen's lines of any real log fit many times over
// (a line is some hundred bytes), and a log of any size costs no more than this.
constexpr std::size_t kHeldLogBytes = 16 << 20;
// What is kept before them: whether an event is open where they begin. An open event began at
// most its bound's bytes before, and the line feed before its first line tells where that is.
constexpr std::size_t kKeptLogBytes = kHeldLogBytes + core::kMaxEventBytes + 1;
constexpr std::size_t kReadPiece = 1 << 20;

struct ReadLog {
  std::string text;
  std::optional<std::string> failure;
};

// A text checked to be UTF-8 a piece at a time, a character cut between two pieces among them.
class Utf8Pieces {
 public:
  // False once the text so far is not UTF-8.
  bool add(std::string_view piece) {
    if (!cut_.empty()) {
      const auto lead = static_cast<unsigned char>(cut_[0]);
      const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
      const std::size_t rest = std::min(length - cut_.size(), piece.size());
      cut_.append(piece.substr(0, rest));
      piece.remove_prefix(rest);
      if (cut_.size() < length) return true;
      if (!core::is_valid_utf8(cut_)) return false;
      cut_.clear();
    }
    const std::size_t cut = unfinished_char_at_end(piece);
    if (!core::is_valid_utf8(piece.substr(0, piece.size() - cut))) return false;
    cut_.assign(piece.substr(piece.size() - cut));
    return true;
  }
  // The bytes of a character the text ends inside.
  std::size_t unfinished() const { return cut_.size(); }

 private:
  std::string cut_;
};

// The end of a log that holds its last `lines` lines, or its last kHeldLogBytes bytes from a
// line that starts a record when those lines are longer: never inside an event that began
// before them. The whole file is read and checked to be UTF-8 all the same, a piece at a time,
// and only its end is held: the lines are counted once, from the end, when the file has been
// read. A game may write a flood of lines meanwhile; a log of hundreds of megabytes is read as
// fast as the disk gives it.
class LogTail {
 public:
  // `size`: what the file held when the read began, when that is known.
  LogTail(std::size_t lines, std::optional<std::uint64_t> size) : lines_(lines) {
    if (!size) return;
    keep_from_ = *size > kKeptLogBytes ? *size - kKeptLogBytes : 0;
    held_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, kKeptLogBytes)) +
                  kReadPiece);
  }

  // False once a piece is not UTF-8.
  bool add(std::string_view piece) {
    if (!utf8_.add(piece)) return false;
    // What lies before the kept bytes is only checked.
    if (read_ < keep_from_) {
      const std::size_t skipped =
          static_cast<std::size_t>(std::min<std::uint64_t>(keep_from_ - read_, piece.size()));
      read_ += skipped;
      piece.remove_prefix(skipped);
    }
    if (piece.empty()) return true;
    if (held_.empty()) held_from_ = read_;
    held_.append(piece);
    read_ += piece.size();
    // A file of no known size, or one that grew: dropped from the front now and then, not at
    // every piece, for each drop moves what is kept.
    if (held_.size() > 2 * kKeptLogBytes) {
      const std::size_t from = held_.size() - kKeptLogBytes;
      held_.erase(0, from);
      held_from_ += from;
    }
    return true;
  }

  // The kept text. The game may be writing the file right now: a character cut at its very end
  // is the part of a line still on its way, not a damaged file, and is left out.
  std::string finish() && {
    held_.resize(held_.size() - std::min(held_.size(), utf8_.unfinished()));
    const std::string_view text(held_);
    const bool whole = held_from_ == 0;
    // What follows the line feed before the last `lines` of them holds the last lines whole,
    // the unended one after the last line feed among them.
    std::size_t from = 0;
    std::size_t end = text.size();
    std::size_t feeds = 0;
    for (; feeds <= lines_; ++feeds) {
      const void* lf = end == 0 ? nullptr : ::memrchr(text.data(), '\n', end);
      if (lf == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    }
    if (feeds > lines_) from = end + 1;
    // Lines that began before what is held are longer than the bound, as are lines longer
    // than it: the bound's bytes from the first line within them that starts a record.
    if ((feeds <= lines_ && !whole) || text.size() - from > kHeldLogBytes) {
      const std::size_t edge = text.size() - std::min(text.size(), kHeldLogBytes);
      // A line that starts right at the edge is the first.
      const std::size_t after = edge == 0 ? 0 : edge - 1;
      const void* lf = ::memchr(text.data() + after, '\n', text.size() - after);
      if (lf != nullptr) {
        from = record_start(
            text, whole, static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1);
      } else {
        // One line longer than the bound: its end, from a character's start.
        from = edge;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
          ++from;
      }
    }
    held_.erase(0, from);
    return std::move(held_);
  }

 private:
  // Where the records of the lines from `start` on begin: there, unless the lines held before
  // it leave an event open; then behind that event's last line, which the record of the event
  // would have had to begin before.
  static std::size_t record_start(std::string_view text, bool whole, std::size_t start) {
    // The held text may begin inside a line: the lines are followed from the first one whole.
    std::size_t at = whole ? 0 : text.find('\n') + 1;
    core::OpenEvent open;
    auto next_line = [&text](std::size_t from) {
      std::size_t lf = text.find('\n', from);
      if (lf == std::string_view::npos) lf = text.size();
      std::string_view line = text.substr(from, lf - from);
      // The parser reads the lines without a carriage return at their end.
      if (line.ends_with('\r')) line.remove_suffix(1);
      return std::pair{line, lf + 1};
    };
    while (at < start) {
      auto [line, next] = next_line(at);
      core::step_line(open, line);
      at = next;
    }
    while (open.is_open() && at < text.size()) {
      auto [line, next] = next_line(at);
      if (core::step_line(open, line).drops_open) return at;
      at = std::min(next, text.size());
    }
    // An event still open at the end of the file is on its way: its lines come as they are.
    return open.is_open() ? start : at;
  }

  std::size_t lines_;
  Utf8Pieces utf8_;
  // Where in the file the kept bytes begin, where what is held begins, and how much was read.
  std::uint64_t keep_from_ = 0;
  std::uint64_t held_from_ = 0;
  std::uint64_t read_ = 0;
  std::string held_;
};

ReadLog read_log(const std::filesystem::path& file, std::size_t lines) {
  ReadLog r;
  // What the log held when the read began: a game flooding it meanwhile is not followed, a
  // piece at a time, for as long as it floods.
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(file, unknown);
  LogTail tail(lines, unknown ? std::nullopt : std::optional<std::uint64_t>(size));
  bool utf8 = true;
  std::uintmax_t read = 0;
  std::error_code ec = platform::read_file_pieces(file, kReadPiece, [&](std::string_view piece) {
    if (!(utf8 = tail.add(piece))) return false;
    read += piece.size();
    return unknown || read < size;
  });
  if (ec == std::errc::no_such_file_or_directory) return r;
  if (ec) {
    r.failure = core::SourceError::os(ec).text;
    return r;
  }
  if (!utf8) {
    r.failure = "файл не в кодировке UTF-8";
    return r;
  }
  r.text = std::move(tail).finish();
  return r;
}

Task<CommandResult> read_game_log(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string pack, ctx.required_text("pack"));
  if (!core::is_safe_id(pack))
    co_return error_answer(fmt::format("недопустимый идентификатор сборки «{}»", pack));
  auto file = core::game_log_file(state->data_root, pack);
  auto read = [file]() -> CommandResult {
    CommandResult answer = [&file] {
      ReadLog log = read_log(file, core::kGameLogScreenLines);
      if (log.failure)
        return error_answer(fmt::format("не удалось прочитать лог: {}", *log.failure));
      auto records = core::parse_log_text(log.text, core::kGameLogScreenLines);
      return json_answer(core::json::to_compact(records));
    }();
    // The log's text and records took tens of MB on whichever thread of the pool this was; the
    // screen may be opened again and again.
    platform::release_free_memory();
    return answer;
  };
  CommandResult answer = co_await core::runtime::blocking(std::move(read));
  co_return answer;
}

}  // namespace

void register_game_log_commands(Dispatcher& d) {
  d.add_task("read_game_log", read_game_log);
}

}  // namespace pellomire::app
