// read_game_log: the records of a pack's saved game log, for the game log screen after the game
// has ended (or while it still writes).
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

struct ReadLog {
  std::string text;
  std::optional<std::string> failure;
};

ReadLog read_log(const std::filesystem::path& file) {
  ReadLog r;
  std::error_code ec = platform::read_file(file, r.text);
  if (ec == std::errc::no_such_file_or_directory) {
    r.text.clear();
    return r;
  }
  if (ec) {
    r.failure = core::SourceError::os(ec).text;
    return r;
  }
  // The game may be writing the file right now: a character cut at its very end is the part of
  // a line still on its way, not a damaged file.
  r.text.resize(r.text.size() - unfinished_char_at_end(r.text));
  if (!core::is_valid_utf8(r.text)) r.failure = "файл не в кодировке UTF-8";
  return r;
}

Task<CommandResult> read_game_log(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string pack, ctx.required_text("pack"));
  if (!core::is_safe_id(pack))
    co_return error_answer(fmt::format("недопустимый идентификатор сборки «{}»", pack));
  auto file = core::game_log_file(state->data_root, pack);
  auto read = [file]() -> CommandResult {
    ReadLog log = read_log(file);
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
