#include "core/launch/gamelog.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/base/text.hpp"

namespace pellomire::core {

namespace {

constexpr std::string_view kEventOpen = "<log4j:Event";
constexpr std::string_view kEventClose = "</log4j:Event>";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// Where `needle` begins in `text` from `from` on: looked for by its byte at `key`, which is
// rarer in the game's lines than their "<".
std::size_t find_by(std::string_view text, std::string_view needle, std::size_t key,
                    std::size_t from = 0) {
  if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
  const char* const data = text.data();
  const char* p = data + from + key;
  const char* const last = data + text.size() - needle.size() + key;
  while (p <= last) {
    p = static_cast<const char*>(
        std::memchr(p, needle[key], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) break;
    if (std::memcmp(p - key, needle.data(), needle.size()) == 0)
      return static_cast<std::size_t>(p - key - data);
    ++p;
  }
  return std::string_view::npos;
}

// The byte after "<log4j:" and "</log4j:" names the element.
constexpr std::size_t kOpenKey = 7;
constexpr std::size_t kCloseKey = 8;

LogRecord raw_record(std::string message) {
  LogRecord r;
  r.level = LogLevel::Raw;
  r.message = std::move(message);
  return r;
}

// Makes `r` the raw record of a line, keeping the room its message had.
void set_raw(LogRecord& r, std::string_view line) {
  r.time.reset();
  r.level = LogLevel::Raw;
  r.logger.reset();
  r.thread.reset();
  r.message.assign(line);
  r.throwable.reset();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The five named entities of `text` replaced, appended to `out`; every other reference stays.
void append_unescaped(std::string& out, std::string_view text) {
  const std::size_t from = out.size();
  out.append(text);
  if (text.find('&') == std::string_view::npos) return;
  std::string tail = out.substr(from);
  // "&amp;" goes last, so "&amp;lt;" reads "&lt;" and not "<".
  replace_all(tail, "&lt;", "<");
  replace_all(tail, "&gt;", ">");
  replace_all(tail, "&quot;", "\"");
  replace_all(tail, "&apos;", "'");
  replace_all(tail, "&amp;", "&");
  out.resize(from);
  out += tail;
}

std::optional<std::uint64_t> parse_timestamp(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool equals_upper(std::string_view v, std::string_view upper) {
  if (v.size() != upper.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Level names are plain ASCII words: an escaped one names no level we know.
LogLevel parse_level(std::optional<std::string_view> v) {
  if (!v) return LogLevel::Info;
  if (equals_upper(*v, "INFO")) return LogLevel::Info;
  if (equals_upper(*v, "TRACE")) return LogLevel::Trace;
  if (equals_upper(*v, "DEBUG")) return LogLevel::Debug;
  if (equals_upper(*v, "WARN") || equals_upper(*v, "WARNING")) return LogLevel::Warn;
  if (equals_upper(*v, "ERROR")) return LogLevel::Error;
  if (equals_upper(*v, "FATAL")) return LogLevel::Fatal;
  return LogLevel::Info;
}

// The attributes of an opening tag that a record takes, each as written, escapes and all.
struct EventAttributes {
  std::optional<std::string_view> logger;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> level;
  std::optional<std::string_view> thread;
};

// Each attribute is the value of the first `name="..."` that follows a space, in one walk over
// the tag for all of them. A value is stepped over whole, so that a space inside it is never
// taken for the start of a name; a quote that is never closed ends the walk.
EventAttributes event_attributes(std::string_view tag) {
  EventAttributes a;
  struct Wanted {
    std::string_view name;
    std::optional<std::string_view>* value;
    bool found = false;
  };
  Wanted wanted[] = {{"logger", &a.logger},
                     {"timestamp", &a.timestamp},
                     {"level", &a.level},
                     {"thread", &a.thread}};
  int left = std::size(wanted);
  const char* const p = tag.data();
  const std::size_t n = tag.size();
  // Tags are short: a plain loop beats a call for each character looked for.
  auto find = [&](char c, std::size_t from) {
    while (from < n && p[from] != c)
      ++from;
    return from < n ? from : std::string_view::npos;
  };
  for (std::size_t space = find(' ', 0); space != std::string_view::npos && left > 0;) {
    const std::size_t at = space + 1;
    // Where the value of the attribute that begins here ends.
    std::size_t close = std::string_view::npos;
    bool named = false;
    for (Wanted& w : wanted) {
      const std::size_t begin = at + w.name.size() + 2;
      if (w.found || begin > n || p[at] != w.name[0] || p[begin - 2] != '=' ||
          p[begin - 1] != '"' || tag.compare(at, w.name.size(), w.name) != 0)
        continue;
      w.found = true;
      --left;
      close = find('"', begin);
      if (close != std::string_view::npos) *w.value = tag.substr(begin, close - begin);
      named = true;
      break;
    }
    if (!named) {
      std::size_t i = at;
      while (i < n && p[i] != ' ' && p[i] != '"')
        ++i;
      if (i == n) break;
      if (p[i] == ' ') {
        space = i;
        continue;
      }
      close = find('"', i + 1);
    }
    if (close == std::string_view::npos) break;
    space = find(' ', close + 1);
  }
  return a;
}

// An attribute into an optional text, absent when missing or empty; its room is kept.
void set_attribute(std::optional<std::string>& into, std::optional<std::string_view> value) {
  if (!value || value->empty()) {
    into.reset();
    return;
  }
  if (!into) into.emplace();
  into->clear();
  append_unescaped(*into, *value);
}

// Element content appended to `out`: CDATA sections unchanged, the text around them unescaped.
void append_text_with_cdata(std::string& out, std::string_view content) {
  while (true) {
    std::size_t open = content.find(kCdataOpen);
    if (open == std::string_view::npos) break;
    append_unescaped(out, content.substr(0, open));
    std::string_view inner = content.substr(open + kCdataOpen.size());
    std::size_t close = inner.find(kCdataClose);
    if (close == std::string_view::npos) {
      out += inner;
      return;
    }
    out += inner.substr(0, close);
    content = inner.substr(close + kCdataClose.size());
  }
  append_unescaped(out, content);
}

// The content between the first `open` and its `close`, CDATA sections skipped over; none
// without the closing tag. A section that is never closed holds the rest of the event: up to its
// closing tag, which belongs to the event and not to the section.
std::optional<std::string_view> element_content(std::string_view text, std::string_view open,
                                                std::string_view close) {
  const std::size_t at = find_by(text, open, kOpenKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + open.size();
  // Whichever of the closing tag and a section begins first decides: both begin with "<".
  const char* const data = text.data();
  for (std::size_t from = begin;;) {
    const auto* lt = static_cast<const char*>(std::memchr(data + from, '<', text.size() - from));
    if (lt == nullptr) return std::nullopt;
    const std::size_t pos = static_cast<std::size_t>(lt - data);
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with(close)) return text.substr(begin, pos - begin);
    if (rest.starts_with(kCdataOpen)) {
      const std::size_t cdata_end = text.find(kCdataClose, pos + kCdataOpen.size());
      if (cdata_end == std::string_view::npos) {
        const std::size_t event_end = text.rfind(kEventClose);
        return text.substr(begin, event_end == std::string_view::npos || event_end < begin
                                      ? std::string_view::npos
                                      : event_end - begin);
      }
      from = cdata_end + kCdataClose.size();
      continue;
    }
    from = pos + 1;
  }
}

void trim_end(std::string& s) {
  s.resize(trim_white_space_end(s).size());
}

// How many of the bytes are double quotes, eight at a time.
std::size_t count_quotes(const char* p, std::size_t n) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t count = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= 0x2222222222222222ULL;
    // A byte of x is zero exactly where the high bit of y is set.
    const std::uint64_t y = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Only the high bit of each byte can be set: their sum gathers in the top byte.
    count += static_cast<std::size_t>(((y >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; n > 0; ++p, --n)
    count += *p == '"';
  return count;
}

// Where the opening tag ends: the first ">" outside a quoted attribute value.
std::size_t tag_end(std::string_view text) {
  std::size_t from = 0;
  bool quoted = false;
  for (;;) {
    const std::size_t gt = text.find('>', from);
    if (gt == std::string_view::npos) return gt;
    quoted ^= (count_quotes(text.data() + from, gt - from) & 1) != 0;
    if (!quoted) return gt;
    from = gt + 1;
  }
}

// One complete event's text (its lines joined by line feeds) made into `r`, whose texts keep
// their room from one event to the next.
void read_event(std::string_view text, LogRecord& r) {
  const std::size_t end = tag_end(text);
  if (end == std::string_view::npos) {
    set_raw(r, text);
    return;
  }
  const EventAttributes attributes = event_attributes(text.substr(0, end));
  r.time = attributes.timestamp ? parse_timestamp(*attributes.timestamp) : std::nullopt;
  r.level = parse_level(attributes.level);
  set_attribute(r.logger, attributes.logger);
  set_attribute(r.thread, attributes.thread);
  r.message.clear();
  if (auto m = element_content(text, "<log4j:Message>", "</log4j:Message>")) {
    append_text_with_cdata(r.message, *m);
    trim_end(r.message);
  }
  auto t = element_content(text, "<log4j:Throwable>", "</log4j:Throwable>");
  if (!t) {
    r.throwable.reset();
    return;
  }
  if (!r.throwable) r.throwable.emplace();
  r.throwable->clear();
  append_text_with_cdata(*r.throwable, *t);
  trim_end(*r.throwable);
  if (r.throwable->empty()) r.throwable.reset();
}

// The event as the game's layout writes it, one element a line:
//
//   <log4j:Event logger="…" timestamp="…" level="…" thread="…">
//   	<log4j:Message><![CDATA[…]]></log4j:Message>
//   </log4j:Event>
//
// read straight from its three lines at `at`, where no event is open, into `r`; where the next
// line begins, or npos when the text there is anything else (then the lines go the general
// way). Only what the general way reads the same is taken: no "<" in the tag but its first or
// in the message (so no element, closing tag or section hides there), no "]]>" in the message.
std::size_t read_plain_event(std::string_view text, std::size_t at, LogRecord& r) {
  constexpr std::size_t npos = std::string_view::npos;
  constexpr std::string_view kHead = "<log4j:Event logger=\"";
  constexpr std::string_view kMessageOpen = "<log4j:Message><![CDATA[";
  constexpr std::string_view kMessageClose = "]]></log4j:Message>";
  if (text.compare(at, kHead.size(), kHead) != 0) return npos;
  const std::size_t lf1 = text.find('\n', at);
  if (lf1 == npos) return npos;
  const std::size_t lf2 = text.find('\n', lf1 + 1);
  if (lf2 == npos) return npos;
  const std::size_t lf3 = text.find('\n', lf2 + 1);
  if (lf3 == npos) return npos;
  if (text.substr(lf2 + 1, lf3 - lf2 - 1) != kEventClose) return npos;
  // Three lines this long would be one event by the general way's bounds too.
  if (lf3 - at >= kMaxEventBytes / 2) return npos;

  const std::string_view tag = text.substr(at, lf1 - at);
  if (tag.find('<', 1) != npos || !tag.ends_with("\">")) return npos;
  // The four values, each up to its closing quote and followed by the next name.
  std::string_view values[4];
  constexpr std::string_view kAfter[4] = {"\" timestamp=\"", "\" level=\"", "\" thread=\"", "\">"};
  std::size_t from = kHead.size();
  for (int i = 0; i < 4; ++i) {
    const std::size_t close = tag.find('"', from);
    if (close == npos || tag.compare(close, kAfter[i].size(), kAfter[i]) != 0) return npos;
    values[i] = tag.substr(from, close - from);
    from = close + kAfter[i].size();
  }
  if (from != tag.size()) return npos;

  std::string_view line = text.substr(lf1 + 1, lf2 - lf1 - 1);
  std::size_t indent = 0;
  while (indent < line.size() && (line[indent] == '\t' || line[indent] == ' '))
    ++indent;
  line.remove_prefix(indent);
  if (!line.starts_with(kMessageOpen) || !line.ends_with(kMessageClose) ||
      line.size() < kMessageOpen.size() + kMessageClose.size())
    return npos;
  const std::string_view message =
      line.substr(kMessageOpen.size(), line.size() - kMessageOpen.size() - kMessageClose.size());
  if (message.find('<') != npos || message.find(kCdataClose) != npos) return npos;

  r.time = parse_timestamp(values[1]);
  r.level = parse_level(values[2]);
  set_attribute(r.logger, values[0]);
  set_attribute(r.thread, values[3]);
  r.message.assign(message);
  trim_end(r.message);
  r.throwable.reset();
  return lf3 + 1;
}

LogRecord parse_event(std::string_view text) {
  LogRecord r;
  read_event(text, r);
  return r;
}

}  // namespace

namespace {

// The lines of an unfinished event as raw records; the text is emptied.
void give_back(std::string& pending, std::vector<LogRecord>& out) {
  if (pending.empty()) return;
  std::string_view rest = pending;
  while (true) {
    std::size_t lf = rest.find('\n');
    out.push_back(raw_record(std::string(rest.substr(0, lf))));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  pending.clear();
}

}  // namespace

void flush_log_lines(GameLogParser& parser, std::vector<LogRecord>& out) {
  give_back(parser.pending, out);
  parser.pending_lines = {};
  parser.inside = false;
}

std::vector<LogRecord> flush_log_lines(GameLogParser& parser) {
  std::vector<LogRecord> out;
  flush_log_lines(parser, out);
  return out;
}

namespace {

// The line without its leading white space.
std::string_view head_of(std::string_view line) {
  // Lines mostly begin with a visible ASCII character, after a few tabs or spaces at most.
  std::size_t i = 0;
  while (i < line.size() && (line[i] == '\t' || line[i] == ' '))
    ++i;
  line.remove_prefix(i);
  const unsigned char first = line.empty() ? 0 : static_cast<unsigned char>(line.front());
  return first > 0x20 && first < 0x7F ? line : trim_white_space_start(line);
}

bool has_event_close(std::string_view line) {
  // Most often it ends the line.
  return line.ends_with(kEventClose) ||
         find_by(line, kEventClose, kCloseKey) != std::string_view::npos;
}

}  // namespace

LineStep step_line(OpenEvent& open, std::string_view line) {
  LineStep step;
  const std::string_view head = head_of(line);
  if (head.starts_with(kEventOpen)) {
    // A new event before the last one closed: the unfinished one was not an event after all.
    step.opens = true;
    step.drops_open = open.is_open();
    open = {};
  } else if (!open.is_open()) {
    step.kind = head.empty() ? LineStep::Kind::Blank : LineStep::Kind::Plain;
    return step;
  }
  ++open.lines;
  open.bytes += line.size() + 1;
  // The bytes first: the record an event becomes is as large as its lines, the closing one with
  // them.
  if (open.bytes > kMaxEventBytes) {
    step.kind = LineStep::Kind::Overflows;
    open = {};
  } else if (has_event_close(line)) {
    step.kind = LineStep::Kind::Closes;
    open = {};
  } else if (open.lines >= kMaxEventLines) {
    step.kind = LineStep::Kind::Overflows;
    open = {};
  } else {
    step.kind = LineStep::Kind::Held;
  }
  return step;
}

void parse_log_line(GameLogParser& parser, std::string_view line, std::vector<LogRecord>& out) {
  const LineStep step = step_line(parser.pending_lines, line);
  if (step.drops_open) give_back(parser.pending, out);
  switch (step.kind) {
    case LineStep::Kind::Blank:
      return;
    case LineStep::Kind::Plain:
      out.push_back(raw_record(std::string(line)));
      return;
    case LineStep::Kind::Held:
    case LineStep::Kind::Closes:
    case LineStep::Kind::Overflows:
      break;
  }
  // An event's first line opens it and so is never empty.
  if (!parser.pending.empty()) parser.pending += '\n';
  parser.pending += line;
  parser.inside = step.kind == LineStep::Kind::Held;
  if (step.kind == LineStep::Kind::Closes) {
    out.push_back(parse_event(parser.pending));
    parser.pending.clear();
  } else if (step.kind == LineStep::Kind::Overflows) {
    give_back(parser.pending, out);
  }
}

std::vector<LogRecord> parse_log_line(GameLogParser& parser, std::string_view line) {
  std::vector<LogRecord> out;
  parse_log_line(parser, line, out);
  return out;
}

void parse_log_lines(std::string_view text, const std::function<void(const LogRecord&)>& each) {
  // parse_log_line's way, with the open event kept as where it begins in the text instead of a
  // copy: its lines stand there joined by line feeds already.
  LogRecord r;
  std::size_t event_begin = 0;
  OpenEvent open_lines;
  auto raw_lines = [&](std::string_view lines) {
    while (true) {
      const std::size_t lf = lines.find('\n');
      set_raw(r, lines.substr(0, lf));
      each(r);
      if (lf == std::string_view::npos) break;
      lines.remove_prefix(lf + 1);
    }
  };
  std::size_t at = 0;
  while (at < text.size()) {
    // Most events come as the game's layout writes them.
    if (!open_lines.is_open())
      if (const std::size_t next = read_plain_event(text, at, r); next != std::string_view::npos) {
        each(r);
        at = next;
        continue;
      }
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(at, lf - at);
    const LineStep step = step_line(open_lines, line);
    if (step.drops_open) raw_lines(text.substr(event_begin, at - 1 - event_begin));
    if (step.opens) event_begin = at;
    switch (step.kind) {
      case LineStep::Kind::Blank:
      case LineStep::Kind::Held:
        break;
      case LineStep::Kind::Plain:
        set_raw(r, line);
        each(r);
        break;
      case LineStep::Kind::Closes:
        read_event(text.substr(event_begin, lf - event_begin), r);
        each(r);
        break;
      case LineStep::Kind::Overflows:
        raw_lines(text.substr(event_begin, lf - event_begin));
        break;
    }
    at = lf + 1;
  }
  if (open_lines.is_open()) {
    std::string_view rest = text.substr(event_begin);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    raw_lines(rest);
  }
}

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
  while (reader.next_ == reader.ready_.size()) {
    if (reader.rest_.empty()) {
      if (reader.flushed_) return std::nullopt;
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

void append_log_record_json(std::string& out, const LogRecord& record) {
  auto text_or_null = [&out](const std::optional<std::string>& v) {
    if (v) {
      json::quote_into(out, *v);
    } else {
      out += "null";
    }
  };
  out += R"({"time":)";
  if (record.time) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *record.time).ptr);
  } else {
    out += "null";
  }
  // The level names need no escapes.
  out += R"(,"level":")";
  out += json::EnumNames<LogLevel>::names[static_cast<std::size_t>(record.level)];
  out += R"(","logger":)";
  text_or_null(record.logger);
  out += R"(,"thread":)";
  text_or_null(record.thread);
  out += R"(,"message":)";
  json::quote_into(out, record.message);
  out += R"(,"throwable":)";
  text_or_null(record.throwable);
  out += '}';
}

}  // namespace pellomire::core
