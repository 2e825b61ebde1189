// read_game_log: the records of a pack's saved game log, for the game log screen after the game
// has ended (or while it still writes).
#include <algorithm>
#include <deque>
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
// the same, a piece at a time.
class LogTail {
 public:
  explicit LogTail(std::size_t lines) : lines_(lines) {}

  // False once a piece is not UTF-8.
  bool add(std::string_view piece) {
    carry_.append(piece);
    const std::size_t whole = carry_.size() - unfinished_char_at_end(carry_);
    const std::string_view checked(carry_.data(), whole);
    if (!core::is_valid_utf8(checked)) return false;
    for (std::size_t at = checked.find('\n'); at != std::string_view::npos;
         at = checked.find('\n', at + 1))
      feeds_.push_back(held_.size() + at);
    held_.append(checked);
    carry_.erase(0, whole);
    // Dropped from the front now and then, not at every piece: each drop moves what is kept.
    if (held_.size() > 2 * kHeldLogBytes || feeds_.size() > 2 * (lines_ + 1)) cut();
    return true;
  }

  // The kept text. The game may be writing the file right now: a character cut at its very end
  // is the part of a line still on its way, not a damaged file, and is left out.
  std::string finish() && {
    cut();
    return std::move(held_);
  }

 private:
  void cut() {
    std::size_t from = 0;
    // More than `lines` line feeds: what follows the one before the last `lines` of them holds
    // the last lines whole, the unended one after the last line feed among them.
    if (feeds_.size() > lines_) from = feeds_[feeds_.size() - lines_ - 1] + 1;
    if (held_.size() - from > kHeldLogBytes) {
      const std::size_t edge = held_.size() - kHeldLogBytes;
      auto next = std::lower_bound(feeds_.begin(), feeds_.end(), edge);
      if (next != feeds_.end()) {
        from = *next + 1;
      } else {
        // One line longer than the bound: its end, from a character's start.
        from = edge;
        while (from < held_.size() && (static_cast<unsigned char>(held_[from]) & 0xC0) == 0x80)
          ++from;
      }
    }
    if (from == 0) return;
    held_.erase(0, from);
    auto first = std::lower_bound(feeds_.begin(), feeds_.end(), from);
    feeds_.erase(feeds_.begin(), first);
    for (std::size_t& f : feeds_)
      f -= from;
  }

  std::size_t lines_;
  std::string held_;
  std::string carry_;
  std::deque<std::size_t> feeds_;  // where the line feeds stand in held_
};

ReadLog read_log(const std::filesystem::path& file, std::size_t lines) {
  ReadLog r;
  LogTail tail(lines);
  bool utf8 = true;
  std::error_code ec = platform::read_file_pieces(
      file, kReadPiece, [&](std::string_view piece) { return utf8 = tail.add(piece); });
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
