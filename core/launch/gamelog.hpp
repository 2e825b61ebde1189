// Records of the game's output, as the game log screen and the "pellomire://log" event carry them,
// and the parser that makes them from the game's output lines.
//
// The game writes its log as log4j XML events: an opening `<log4j:Event logger=".."
// timestamp=".." level=".." thread="..">` tag, a `<log4j:Message>` element, for an exception a
// `<log4j:Throwable>` element (texts usually in CDATA sections) and the closing tag, spread over
// several lines. Everything else the game or the Java runtime prints is plain text and becomes a
// raw record, one per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pellomire::core {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Fatal, Raw };

struct LogRecord {
  // Whole milliseconds since 1970-01-01 UTC.
  std::optional<std::uint64_t> time;
  LogLevel level = LogLevel::Raw;
  std::optional<std::string> logger;
  std::optional<std::string> thread;
  std::string message;
  std::optional<std::string> throwable;

  bool operator==(const LogRecord&) const = default;
};

// An event holds at most this many lines; one that runs longer without its closing tag is given
// back as raw records, so a broken event never grows without bound.
inline constexpr std::size_t kMaxEventLines = 2000;
// And at most this many bytes, its closing line among them: a line may be several MiB long, and
// 2000 of them would otherwise be held in memory until the event closed, and become one record.
inline constexpr std::size_t kMaxEventBytes = 16 * 1024 * 1024;
// The lines of a saved game log that the game log screen reads back.
inline constexpr std::size_t kGameLogScreenLines = 20000;
inline constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();

// How much of an event is open: its lines and their bytes with their line feeds, none outside an
// event.
struct OpenEvent {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  bool is_open() const { return lines > 0; }
};

// The state between lines of one stream: the lines of the event being read, joined by line
// feeds as the event's text is.
struct GameLogParser {
  std::string pending;
  OpenEvent pending_lines;
  bool inside = false;
};

// Feeds one line (without its terminator, so without a line feed); appends the records this
// line completes, in order, to `out`. The game's output goes through here line by line.
void parse_log_line(GameLogParser& parser, std::string_view line, std::vector<LogRecord>& out);
// The same, giving the records.
std::vector<LogRecord> parse_log_line(GameLogParser& parser, std::string_view line);
// Gives the lines of an unfinished event as raw records and starts afresh. Called when the
// stream ends.
void flush_log_lines(GameLogParser& parser, std::vector<LogRecord>& out);
std::vector<LogRecord> flush_log_lines(GameLogParser& parser);

// The records of a text of whole lines, each ended by a line feed: what parse_log_line gives for
// its lines one by one and flush_log_lines at the end, each handed to `each` in order. The record
// handed over is only valid during the call (its room is used again for the next one), so that
// a flood of output costs no allocation per record.
void parse_log_lines(std::string_view text, const std::function<void(const LogRecord&)>& each);

// What one line does to the event being read: the one rule of where an event begins and ends,
// which the parser follows line by line, over a whole text, and wherever the output is cut into
// pieces that are parsed on their own.
struct LineStep {
  enum class Kind : std::uint8_t {
    // Outside an event: a blank line gives nothing, any other line is a raw record of its own.
    Blank,
    Plain,
    // The line joins the event, which is still open after it.
    Held,
    // The line joins the event and completes it.
    Closes,
    // The line joins the event, which has grown too long to be one: its lines are raw records.
    Overflows,
  };
  // The line opens an event (and so its kind is one of the last three).
  bool opens = false;
  // An event was open and this line opens another: the open one's lines are raw records.
  bool drops_open = false;
  Kind kind = Kind::Blank;
};

// Takes the next line (without its line feed); `open` is how much of an event is open, and is
// brought up to date.
LineStep step_line(OpenEvent& open, std::string_view line);

// Takes the next line as step_line does; true when a parser may start afresh at it: before it no
// event is open, or it opens one and so ends the open one. A text cut only before such lines
// gives, each piece parsed by a parser of its own and flushed at its end, the records the whole
// text gives line by line.
inline bool record_starts_at(OpenEvent& open, std::string_view line) {
  const bool outside = !open.is_open();
  return step_line(open, line).drops_open || outside;
}

// The records of a whole text, one line at a time, from its last `limit` lines.
class LogTextReader {
 public:
  LogTextReader(std::string_view text, std::size_t limit);

  // The next record, or none after the last.
  friend std::optional<LogRecord> next_log_record(LogTextReader& reader);

 private:
  std::string_view rest_;
  GameLogParser parser_;
  // Records made and not handed out yet, from `next_` on.
  std::vector<LogRecord> ready_;
  std::size_t next_ = 0;
  bool flushed_ = false;
};

std::optional<LogRecord> next_log_record(LogTextReader& reader);

// Every record of the last `limit` lines of a text (lines end at a line feed, with one carriage
// return before it dropped); kNoLineLimit reads them all.
std::vector<LogRecord> parse_log_text(std::string_view text, std::size_t limit);

// Writes a record in its JSON form.
void write_log_record(const LogRecord& record, json::Writer& writer);
// Appends the same JSON text to `out`, written straight rather than through a json::Writer: a game
// that floods its log has millions of records to send.
void append_log_record_json(std::string& out, const LogRecord& record);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<LogLevel> {
  static constexpr std::string_view expecting = "enum LogLevel";
  static constexpr std::array<std::string_view, 7> names{"trace", "debug", "info", "warn",
                                                         "error", "fatal", "raw"};
};

// The writer of a record: members in this order, absent ones as null.
template <>
struct Record<LogRecord> {
  static constexpr std::string_view expecting = "struct LogRecord";
  static constexpr auto fields = Fields{
      field("time", &LogRecord::time),       field("level", &LogRecord::level),
      field("logger", &LogRecord::logger),   field("thread", &LogRecord::thread),
      field("message", &LogRecord::message), field("throwable", &LogRecord::throwable),
  };
};

}  // namespace pellomire::core::json
