/*
 * Turns the game's output, line by line, into LogRecords. A log4j:Event is gathered in
 * GameLogParser from its opening line to its closing tag and then read as one piece of XML; a
 * non-blank line outside an event becomes a raw record. LogTextReader drives the same parser over
 * a whole text or its last lines and hands out one record per call. A caller that feeds lines
 * itself has to flush after the last one, or an event still open is lost. RecordStarts follows the
 * same grouping with a line count alone, through the shared line_kind and event_end.
 */
#include "core/gamelog.hpp"

#include <charconv>

#include "core/text.hpp"

namespace pellomire::core {

namespace {

// No ">" here, because attributes follow the name in the opening tag.
constexpr std::string_view kEventOpen = "<log4j:Event";
constexpr std::string_view kEventClose = "</log4j:Event>";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

LogRecord raw_record(std::string message) {
  LogRecord r;
  r.level = LogLevel::Raw;
  r.message = std::move(message);
  return r;
}

// The search resumes after the inserted text, so a replacement is not scanned again: "&amp;amp;"
// becomes "&amp;" and stays so. `from` must not be empty, since an empty string matches at each
// position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::optional<std::uint64_t> parse_timestamp(std::string_view v) {
  // std::from_chars takes no leading plus sign, so one is removed by hand: "+17" gives 17, while
  // "++17" still fails.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The error code covers text without digits and values above 2^64-1; the end check rejects
  // leftovers, as in "12ms", where parsing stops after the 2.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A missing or unknown level counts as Info; Raw is not chosen here, so it keeps marking text that
// was not read as an event.
LogLevel parse_level(const std::optional<std::string>& v) {
  if (!v) return LogLevel::Info;
  std::string upper = *v;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "TRACE") return LogLevel::Trace;
  if (upper == "DEBUG") return LogLevel::Debug;
  if (upper == "WARN" || upper == "WARNING") return LogLevel::Warn;
  if (upper == "ERROR") return LogLevel::Error;
  if (upper == "FATAL") return LogLevel::Fatal;
  return LogLevel::Info;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The trimmed view starts where the string does, so its length is enough to cut the string in
// place.
std::optional<std::string> trimmed_end(std::optional<std::string> v) {
  if (v) v->resize(trim_white_space_end(*v).size());
  return v;
}

// The content between the first `open` and its `close`, CDATA sections skipped over.
std::optional<std::string> element_text(std::string_view text, std::string_view open,
                                        std::string_view close) {
  std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + open.size();
  std::size_t from = begin;
  std::size_t end = std::string_view::npos;
  while (true) {
    std::size_t closing = text.find(close, from);
    std::size_t cdata = text.find(kCdataOpen, from);
    // A section that starts before the closing tag may hold that tag as plain text, so the search
    // jumps past it. In "a<![CDATA[</x>]]>b</x>" with close "</x>", the tag at 10 lies behind the
    // section at 1; `from` moves to 17 and the tag at 18 ends the content.
    if (cdata != std::string_view::npos && (closing == std::string_view::npos || cdata < closing)) {
      std::size_t cdata_end = text.find(kCdataClose, cdata + kCdataOpen.size());
      if (cdata_end == std::string_view::npos) {
        // An unterminated section holds the rest of the text.
        end = text.size();
        break;
      }
      from = cdata_end + kCdataClose.size();
      continue;
    }
    // An element that is not closed counts as absent, not as one that runs to the end of the text.
    if (closing == std::string_view::npos) return std::nullopt;
    end = closing;
    break;
  }
  return xml_text_with_cdata(text.substr(begin, end - begin));
}

// One complete event's text (its lines joined by line feeds) as a record.
LogRecord parse_event(std::string_view text) {
  // A ">" inside a quoted attribute value does not end the opening tag.
  std::size_t tag_end = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == '>' && !quoted) {
      tag_end = i;
      break;
    }
  }
  // Without an end to the opening tag there are no attributes to read, so the whole text is kept
  // as one raw record, line feeds included.
  if (tag_end == std::string_view::npos) return raw_record(std::string(text));
  std::string_view tag = text.substr(0, tag_end);

  LogRecord r;
  // A timestamp that does not parse leaves the time empty; the rest of the record is still used.
  if (auto ts = xml_attribute(tag, "timestamp")) r.time = parse_timestamp(*ts);
  r.level = parse_level(xml_attribute(tag, "level"));
  r.logger = non_empty(xml_attribute(tag, "logger"));
  r.thread = non_empty(xml_attribute(tag, "thread"));
  r.message = trimmed_end(element_text(text, "<log4j:Message>", "</log4j:Message>"))
                  .value_or(std::string());
  // Trimming comes before the emptiness test, so a throwable of nothing but white space ends up
  // absent. The message differs: when missing it becomes an empty string.
  r.throwable =
      non_empty(trimmed_end(element_text(text, "<log4j:Throwable>", "</log4j:Throwable>")));
  return r;
}

}  // namespace

// Gives up on the open event and returns its lines as raw records, one per line, in their order.
// It appends to `out` and leaves the parser ready for a new event.
void flush_log_lines(GameLogParser& parser, std::vector<LogRecord>& out) {
  // Without this guard an idle parser would yield one empty record, because the loop pushes before
  // it looks for an end.
  if (parser.pending_lines > 0) {
    std::string_view rest = parser.pending;
    while (true) {
      std::size_t lf = rest.find('\n');
      out.push_back(raw_record(std::string(rest.substr(0, lf))));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  // `rest` is a view into `pending`, so the text may be cleared only after the loop.
  parser.pending.clear();
  parser.pending_lines = 0;
  parser.inside = false;
}

std::vector<LogRecord> flush_log_lines(GameLogParser& parser) {
  std::vector<LogRecord> out;
  flush_log_lines(parser, out);
  return out;
}

namespace {

// What a line is to the parser, given whether an event is open before it.
enum class LineKind : std::uint8_t { Blank, Plain, Opening, InEvent };

// The opening test comes first, so an event's start is seen even while another is open. Inside an
// event a blank line is InEvent, not Blank, which keeps empty lines within messages and stack
// traces.
LineKind line_kind(std::string_view line, bool inside) {
  std::string_view head = trim_white_space_start(line);
  if (head.starts_with(kEventOpen)) return LineKind::Opening;
  if (inside) return LineKind::InEvent;
  return head.empty() ? LineKind::Blank : LineKind::Plain;
}

// Whether an event whose `lines`-th line this is ends with it: closed, or too long to be one.
enum class EventEnd : std::uint8_t { Open, Closed, TooLong };

// The closing tag is looked for before the limit, so an event that closes on line kMaxEventLines
// itself still counts as complete.
EventEnd event_end(std::string_view line, std::size_t lines) {
  if (line.find(kEventClose) != std::string_view::npos) return EventEnd::Closed;
  return lines >= kMaxEventLines ? EventEnd::TooLong : EventEnd::Open;
}

}  // namespace

// Takes one line without its line feed and appends none, one or several records to `out`: none
// while an event is still growing, several when an unfinished event is flushed.
void parse_log_line(GameLogParser& parser, std::string_view line, std::vector<LogRecord>& out) {
  switch (line_kind(line, parser.inside)) {
    case LineKind::Blank:
      return;
    case LineKind::Plain:
      out.push_back(raw_record(std::string(line)));
      return;
    case LineKind::Opening:
      // A new event before the last one closed: the unfinished one was not an event after all.
      if (parser.inside) flush_log_lines(parser, out);
      parser.inside = true;
      break;
    case LineKind::InEvent:
      break;
  }

  // The separator goes before each line but the first, so `pending` gets no trailing line feed and
  // flush_log_lines can split it back into the same lines.
  if (parser.pending_lines > 0) parser.pending += '\n';
  parser.pending += line;
  ++parser.pending_lines;
  // This runs for the opening line too, so an event written on a single line is finished in the
  // same call.
  switch (event_end(line, parser.pending_lines)) {
    case EventEnd::Closed:
      out.push_back(parse_event(parser.pending));
      parser.pending.clear();
      parser.pending_lines = 0;
      parser.inside = false;
      break;
    case EventEnd::TooLong:
      flush_log_lines(parser, out);
      break;
    case EventEnd::Open:
      break;
  }
}

// Tells whether `line` begins a new record, and moves the count on. For an opening line, a text
// line, a closing line and then a plain line the answers are true, false, false, true.
bool record_starts_at(RecordStarts& starts, std::string_view line) {
  const LineKind kind = line_kind(line, starts.event_lines > 0);
  const bool begins = starts.event_lines == 0 || kind == LineKind::Opening;
  // An opening line inside an event restarts the count, as parse_log_line flushes and starts over.
  // `begins` is worked out before this, from the count as it stood.
  if (kind == LineKind::Opening) starts.event_lines = 0;
  if (kind == LineKind::Opening || kind == LineKind::InEvent) {
    ++starts.event_lines;
    if (event_end(line, starts.event_lines) != EventEnd::Open) starts.event_lines = 0;
  }
  return begins;
}

std::vector<LogRecord> parse_log_line(GameLogParser& parser, std::string_view line) {
  std::vector<LogRecord> out;
  parse_log_line(parser, line, out);
  return out;
}

// `limit` counts lines, not records. If the cut falls inside an event, its remaining lines come
// out as raw ones, since their opening line was not read.
LogTextReader::LogTextReader(std::string_view text, std::size_t limit) {
  // A final line feed ends the last line; it does not start an empty one.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = 0;
  if (limit == 0) {
    start = text.size();
  } else if (end > 0) {
    // Walk back over `limit` line feeds: the last lines begin after the one found last.
    std::size_t seen = 0;
    std::size_t at = end;
    while (at > 0) {
      // Searching from at - 1 steps past the line feed found before. For "a\nb\nc\n" and limit 2,
      // `end` is 5; line feeds are found at 3 and then 1, so the text starts at 2, with "b". With
      // fewer lines than the limit, `start` stays 0.
      std::size_t lf = text.rfind('\n', at - 1);
      if (lf == std::string_view::npos) break;
      if (++seen == limit) {
        start = lf + 1;
        break;
      }
      at = lf;
    }
  }
  rest_ = text.substr(start);
}

std::optional<LogRecord> next_log_record(LogTextReader& reader) {
  // A line may yield no record, so reading goes on until one is ready or the text has run out.
  while (reader.next_ == reader.ready_.size()) {
    if (reader.rest_.empty()) {
      if (reader.flushed_) return std::nullopt;
      // Set before the flush, so the second arrival at the end returns nothing. The loop then
      // checks again, as the flush may have made records ready.
      reader.flushed_ = true;
      flush_log_lines(reader.parser_, reader.ready_);
      continue;
    }
    std::size_t lf = reader.rest_.find('\n');
    std::string_view line = reader.rest_.substr(0, lf);
    reader.rest_ = lf == std::string_view::npos ? std::string_view() : reader.rest_.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_log_line(reader.parser_, line, reader.ready_);
  }
  LogRecord r = std::move(reader.ready_[reader.next_]);
  // Emptying the drained list keeps it from growing over a long text and makes both sides of the
  // loop condition 0, so the next call reads on.
  if (++reader.next_ == reader.ready_.size()) {
    reader.ready_.clear();
    reader.next_ = 0;
  }
  return r;
}

std::vector<LogRecord> parse_log_text(std::string_view text, std::size_t limit) {
  LogTextReader reader(text, limit);
  std::vector<LogRecord> out;
  while (auto r = next_log_record(reader))
    out.push_back(std::move(*r));
  return out;
}

void write_log_record(const LogRecord& record, json::Writer& writer) {
  json::encode(writer, record);
}

std::optional<std::string> xml_attribute(std::string_view tag, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 3);
  // The leading space keeps a name from matching the tail of a longer one: "level" is not found in
  // sublevel="x".
  needle += ' ';
  needle += name;
  needle += "=\"";
  std::size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + needle.size();
  std::size_t end = tag.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(tag.substr(begin, end - begin));
}

std::optional<std::string> xml_element_text(std::string_view text, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  return element_text(text, open, close);
}

std::string xml_text_with_cdata(std::string_view content) {
  // Content without a section takes the short way through xml_unescape.
  if (content.find(kCdataOpen) == std::string_view::npos) return xml_unescape(content);
  std::string out;
  while (true) {
    std::size_t open = content.find(kCdataOpen);
    if (open == std::string_view::npos) break;
    // Entities are resolved outside sections only; inside, text is literal.
    // "a&amp;<![CDATA[&amp;]]>" gives "a&&amp;".
    out += xml_unescape(content.substr(0, open));
    std::string_view inner = content.substr(open + kCdataOpen.size());
    std::size_t close = inner.find(kCdataClose);
    if (close == std::string_view::npos) {
      // An unterminated section gives its remaining text unchanged, which matches how element_text
      // sets the end of such content.
      out += inner;
      return out;
    }
    out += inner.substr(0, close);
    content = inner.substr(close + kCdataClose.size());
  }
  out += xml_unescape(content);
  return out;
}

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  if (text.find('&') == std::string_view::npos) return out;
  // "&amp;" goes last, so "&amp;lt;" reads "&lt;" and not "<".
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

}  // namespace pellomire::core
