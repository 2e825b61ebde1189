// read_game_log: the records of a pack's saved game log, for the game log screen after the game
// has ended (or while it still writes).
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "core/foundation/dirs.hpp"
#include "core/launch/gamelog.hpp"
#include "platform/files.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// How many bytes the UTF-8 character that `lead` begins takes; 0 for a byte no character
// begins with.
std::size_t char_length(unsigned char lead) {
  return lead < 0x80             ? 1
         : (lead & 0xE0) == 0xC0 ? 2
         : (lead & 0xF0) == 0xE0 ? 3
         : (lead & 0xF8) == 0xF0 ? 4
                                 : 0;
}

// The bytes of a UTF-8 character that a writer has not finished at the end of the file.
std::size_t unfinished_char_at_end(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = b < 0x80 ? 0 : char_length(b);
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
// the same, a piece at a time, but only the pieces that may hold those bytes (and the line feed
// before them) are kept: the lines are counted once, from the end, when the file has been read.
// A game may write a flood of lines meanwhile, and the log screen may ask for them while it does;
// a log of hundreds of megabytes costs one read of it and a copy of its end.
class LogTail {
 public:
  // `size`: how far the file is read, when known; pieces before its last bytes are not kept.
  LogTail(std::size_t lines, std::optional<std::uintmax_t> size) : lines_(lines), size_(size) {}

  // False once a piece is not UTF-8.
  bool add(std::string_view piece) {
    const std::uintmax_t at = end_;
    end_ += piece.size();
    if (!check(piece)) return false;
    // What is kept always holds the last kHeldLogBytes, where the answer starts at the earliest,
    // and the line feed before them, besides a character cut at the end, which is left out.
    constexpr std::uintmax_t kKept = kHeldLogBytes + 1 + 3;
    if (size_ && *size_ > kKept && at + piece.size() <= *size_ - kKept) {
      dropped_ = true;
      return true;
    }
    kept_.emplace_back(piece);
    kept_bytes_ += piece.size();
    while (kept_bytes_ - kept_.front().size() >= kKept) {
      kept_bytes_ -= kept_.front().size();
      kept_.pop_front();
      dropped_ = true;
    }
    return true;
  }

  // The kept text. The game may be writing the file right now: a character cut at its very end
  // is the part of a line still on its way, not a damaged file, and is left out.
  std::string finish() && {
    std::string held;
    held.reserve(kept_bytes_);
    for (const auto& piece : kept_)
      held += piece;
    held.resize(held.size() - std::min(held.size(), open_.size()));
    const char* const text = held.data();
    // What follows the line feed before the last `lines` of them holds the last lines whole,
    // the unended one after the last line feed among them.
    std::size_t from = 0;
    std::size_t end = held.size();
    std::size_t feeds = 0;
    for (; feeds <= lines_; ++feeds) {
      const void* lf = end == 0 ? nullptr : ::memrchr(text, '\n', end);
      if (lf == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
    }
    if (feeds > lines_) from = end + 1;
    // Lines that began before what is held are longer than the bound, as are lines longer
    // than it: the bound's bytes from the first line that starts within them.
    if ((feeds <= lines_ && dropped_) || held.size() - from > kHeldLogBytes) {
      const std::size_t edge = held.size() - std::min(held.size(), kHeldLogBytes);
      // A line that starts right at the edge is the first.
      const std::size_t after = edge == 0 ? 0 : edge - 1;
      const void* lf = ::memchr(text + after, '\n', held.size() - after);
      if (lf != nullptr) {
        from = static_cast<std::size_t>(static_cast<const char*>(lf) - text) + 1;
      } else {
        // One line longer than the bound: its end, from a character's start.
        from = edge;
        while (from < held.size() && (static_cast<unsigned char>(held[from]) & 0xC0) == 0x80)
          ++from;
      }
    }
    held.erase(0, from);
    return held;
  }

 private:
  // Checks the piece, the end of a character the last one left open first; what this one leaves
  // open waits for the next.
  bool check(std::string_view piece) {
    if (!open_.empty()) {
      const std::size_t length = char_length(static_cast<unsigned char>(open_[0]));
      const std::size_t wanted = std::min(length - open_.size(), piece.size());
      open_.append(piece.substr(0, wanted));
      piece.remove_prefix(wanted);
      if (open_.size() < length) return true;
      if (core::utf8_valid_length(open_) != open_.size()) return false;
      open_.clear();
    }
    const std::size_t whole = piece.size() - unfinished_char_at_end(piece);
    if (!core::is_valid_utf8(piece.substr(0, whole))) return false;
    open_.assign(piece.substr(whole));
    return true;
  }

  std::size_t lines_;
  std::optional<std::uintmax_t> size_;
  // How much of the file was read.
  std::uintmax_t end_ = 0;
  // The last pieces read, oldest first.
  std::deque<std::string> kept_;
  std::size_t kept_bytes_ = 0;
  // The start of a character at the end of what was read, whose end has not come yet.
  std::string open_;
  // Something before what is kept was read.
  bool dropped_ = false;
};

ReadLog read_log(const std::filesystem::path& file, std::size_t lines) {
  ReadLog r;
  // What the log held when the read began: a game flooding it meanwhile is not followed, a
  // piece at a time, for as long as it floods.
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(file, unknown);
  LogTail tail(lines, unknown ? std::nullopt : std::optional(size));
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
