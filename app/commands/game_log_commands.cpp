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

// What is held of a log at most: the screen's lines of any real log fit many times over (a
// line is some hundred bytes), and a log of any size costs no more than this.
constexpr std::size_t kHeldLogBytes = 16 << 20;
constexpr std::size_t kReadPiece = 1 << 20;

struct ReadLog {
  std::string text;
  std::optional<std::string> failure;
};

// The end of a log that holds its last `lines` lines, or its last kHeldLogBytes bytes from a
// line's start when those lines are longer. The whole file is read and checked to be UTF-8 all
// the same, a piece at a time, and no more than twice kHeldLogBytes of its end are held: the
// lines are counted once, from the end, when the file has been read. A game may write a
// flood of lines meanwhile; a log of hundreds of megabytes is read as fast as the disk gives it.
class LogTail {
 public:
  explicit LogTail(std::size_t lines) : lines_(lines) {}

  // False once a piece is not UTF-8.
  bool add(std::string_view piece) {
    held_.append(piece);
    // From where the last check ended to a character cut at the end of this piece.
    const std::string_view held(held_);
    const std::size_t whole = held.size() - unfinished_char_at_end(held);
    if (!core::is_valid_utf8(held.substr(checked_, whole - checked_))) return false;
    checked_ = whole;
    // Dropped from the front now and then, not at every piece: each drop moves what is kept.
    // What is kept always holds the last kHeldLogBytes, where the answer starts at the earliest,
    // and the line feed before them.
    if (held_.size() > 2 * kHeldLogBytes) {
      const std::size_t from = checked_ - kHeldLogBytes - 1;
      held_.erase(0, from);
      checked_ -= from;
      dropped_ = true;
    }
    return true;
  }

  // The kept text. The game may be writing the file right now: a character cut at its very end
  // is the part of a line still on its way, not a damaged file, and is left out.
  std::string finish() && {
    held_.resize(checked_);
    const char* const text = held_.data();
    // What follows the line feed before the last `lines` of them holds the last lines whole,
    // the unended one after the last line feed among them.
    std::size_t from = 0;
    std::size_t end = held_.size();
    std::size_t feeds = 0;
    for (; feeds <= lines_; ++feeds) {
      const void* lf = end == 0 ? nullptr : ::memrchr(text, '\n', end);
      if (lf == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
    }
    if (feeds > lines_) from = end + 1;
    // Lines that began before what is held are longer than the bound, as are lines longer
    // than it: the bound's bytes from the first line that starts within them.
    if ((feeds <= lines_ && dropped_) || held_.size() - from > kHeldLogBytes) {
      const std::size_t edge = held_.size() - std::min(held_.size(), kHeldLogBytes);
      // A line that starts right at the edge is the first.
      const std::size_t after = edge == 0 ? 0 : edge - 1;
      const void* lf = ::memchr(text + after, '\n', held_.size() - after);
      if (lf != nullptr) {
        from = static_cast<std::size_t>(static_cast<const char*>(lf) - text) + 1;
      } else {
        // One line longer than the bound: its end, from a character's start.
        from = edge;
        while (from < held_.size() && (static_cast<unsigned char>(held_[from]) & 0xC0) == 0x80)
          ++from;
      }
    }
    held_.erase(0, from);
    return std::move(held_);
  }

 private:
  std::size_t lines_;
  std::string held_;
  // What of `held_` is checked to be UTF-8: all but a character cut at its end.
  std::size_t checked_ = 0;
  // Something was dropped from the front.
  bool dropped_ = false;
};

ReadLog read_log(const std::filesystem::path& file, std::size_t lines) {
  ReadLog r;
  LogTail tail(lines);
  bool utf8 = true;
  // What the log held when the read began: a game flooding it meanwhile is not followed, a
  // piece at a time, for as long as it floods.
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(file, unknown);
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
    ReadLog log = read_log(file, core::kGameLogScreenLines);
    if (log.failure) return error_answer(fmt::format("не удалось прочитать лог: {}", *log.failure));
    auto records = core::parse_log_text(log.text, core::kGameLogScreenLines);
    return json_answer(core::json::to_compact(records));
  };
  CommandResult answer = co_await core::runtime::blocking(std::move(read));
  co_return answer;
}

}  // namespace

void register_game_log_commands(Dispatcher& d) {
  d.add_task("read_game_log", read_game_log);
}

}  // namespace pellomire::app
