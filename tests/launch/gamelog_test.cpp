// The game log parser over output in the shape the game's console layouts print (log4j XML
// events, as the logging configurations the version documents name set up), and read_game_log
// over saved game logs.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/foundation/dirs.hpp"
#include "core/launch/gamelog.hpp"
#include "tests/support/command_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {
namespace {

using core::LogLevel;
using core::LogRecord;

LogRecord raw(std::string message) {
  LogRecord r;
  r.level = LogLevel::Raw;
  r.message = std::move(message);
  return r;
}

LogRecord event(std::uint64_t time, LogLevel level, std::string logger, std::string thread,
                std::string message, std::optional<std::string> throwable = std::nullopt) {
  return LogRecord{
      time, level, std::move(logger), std::move(thread), std::move(message), std::move(throwable)};
}

std::vector<LogRecord> feed(const std::vector<std::string>& lines) {
  core::GameLogParser parser;
  std::vector<LogRecord> out;
  for (const auto& line : lines) {
    for (auto& r : core::parse_log_line(parser, line))
      out.push_back(std::move(r));
  }
  for (auto& r : core::flush_log_lines(parser))
    out.push_back(std::move(r));
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

std::string json_of(const std::vector<LogRecord>& records) {
  return core::json::to_compact(records);
}

// The lines as one text, its last line ended and not, give the records `whole` (their JSON).
void expect_whole_text_reads_as(const std::vector<std::string>& lines, const std::string& whole,
                                const std::string& name) {
  std::string text = join(lines);
  for (bool ended : {true, false}) {
    if (!ended) text.pop_back();
    std::vector<LogRecord> from_text;
    core::parse_log_lines(text, [&](const LogRecord& r) { from_text.push_back(r); });
    EXPECT_EQ(json_of(from_text), whole) << name << (ended ? "" : ", the last line unended");
  }
}

// The console output of a start of the game: the runtime's own lines, then events.
const std::vector<std::string> kStartOutput = {
    "Picked up _JAVA_OPTIONS: -Xss2m",
    R"(<log4j:Event logger="net.minecraft.client.Minecraft" timestamp="1735732800123" level="INFO" thread="Render thread">)",
    R"(	<log4j:Message><![CDATA[Setting user: Стив]]></log4j:Message>)",
    R"(</log4j:Event>)",
    "",
    R"(<log4j:Event logger="com.mojang.blaze3d.platform.GLX" timestamp="1735732800456" level="ERROR" thread="Render thread">)",
    R"(	<log4j:Message><![CDATA[Failed to create window:)",
    "",
    R"(the driver does not support OpenGL 3.2]]></log4j:Message>)",
    R"(	<log4j:Throwable><![CDATA[java.lang.IllegalStateException: GLFW error 65543: WGL: OpenGL profile requested but WGL_ARB_create_context_profile is unavailable)",
    R"(	at com.mojang.blaze3d.platform.Window.m_85442_(Window.java:196))",
    R"(	at net.minecraft.client.Minecraft.<init>(Minecraft.java:463))",
    R"(]]></log4j:Throwable>)",
    R"(</log4j:Event>)",
    "   indented raw line  ",
};

TEST(GameLogParserTest, EventsOfTheConsoleLayoutAndTheLinesAroundThem) {
  auto records = feed(kStartOutput);
  std::vector<LogRecord> want = {
      raw("Picked up _JAVA_OPTIONS: -Xss2m"),
      event(1735732800123, LogLevel::Info, "net.minecraft.client.Minecraft", "Render thread",
            "Setting user: Стив"),
      event(1735732800456, LogLevel::Error, "com.mojang.blaze3d.platform.GLX", "Render thread",
            "Failed to create window:\n\nthe driver does not support OpenGL 3.2",
            "java.lang.IllegalStateException: GLFW error 65543: WGL: OpenGL profile requested but "
            "WGL_ARB_create_context_profile is unavailable\n"
            "\tat com.mojang.blaze3d.platform.Window.m_85442_(Window.java:196)\n"
            "\tat net.minecraft.client.Minecraft.<init>(Minecraft.java:463)"),
      raw("   indented raw line  "),
  };
  EXPECT_EQ(json_of(records), json_of(want));
  // The whole text gives the same records as its lines fed one by one, CRLF or not.
  EXPECT_EQ(json_of(core::parse_log_text(join(kStartOutput), core::kNoLineLimit)), json_of(want));
  std::string crlf;
  for (const auto& l : kStartOutput)
    crlf += l + "\r\n";
  EXPECT_EQ(json_of(core::parse_log_text(crlf, core::kNoLineLimit)), json_of(want));
}

TEST(GameLogParserTest, TheRecordsJsonForm) {
  core::json::Writer w(false);
  core::write_log_record(event(42, LogLevel::Warn, "FML", "main", "a \"b\"", "x"), w);
  EXPECT_EQ(
      *std::move(w).finish(),
      R"({"time":42,"level":"warn","logger":"FML","thread":"main","message":"a \"b\"","throwable":"x"})");
  EXPECT_EQ(
      core::json::to_compact(raw("  x")),
      R"({"time":null,"level":"raw","logger":null,"thread":null,"message":"  x","throwable":null})");
  // The text written straight is the writer's, for every level, absent members, the largest
  // time and texts that need escapes.
  const std::vector<LogRecord> records = {
      raw(""),
      raw("tab\t \"quoted\" back\\slash \x01\x1f\x7f Ж 😀"),
      event(0, LogLevel::Trace, "", "", ""),
      event(18446744073709551615u, LogLevel::Debug, "a\nb", "Render thread", "m", "E\n\tat x"),
      event(1, LogLevel::Info, "l", "t", "m"),
      event(2, LogLevel::Warn, "l", "t", "m"),
      event(3, LogLevel::Error, "l", "t", "m", ""),
      event(4, LogLevel::Fatal, "l", "t", "m"),
      LogRecord{std::nullopt, LogLevel::Info, std::nullopt, "t", "m", std::nullopt},
  };
  for (const auto& r : records) {
    std::string direct = "before ";
    core::append_log_record_json(direct, r);
    EXPECT_EQ(direct, "before " + core::json::to_compact(r));
  }
}

// One event on one line with the given opening-tag attributes and inner text.
LogRecord one(const std::string& attributes, const std::string& inner) {
  auto r = feed({"<log4j:Event" + attributes + ">" + inner + "</log4j:Event>"});
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? LogRecord{} : r[0];
}

TEST(GameLogParserTest, AttributesOfTheOpeningTag) {
  struct Case {
    std::string attributes;
    std::optional<std::uint64_t> time;
    LogLevel level;
    std::optional<std::string> logger;
    std::optional<std::string> thread;
  };
  const std::vector<Case> cases = {
      {R"( timestamp="+42" level="warning")", 42, LogLevel::Warn, {}, {}},
      {R"( timestamp="-5" level="Warning")", {}, LogLevel::Warn, {}, {}},
      {R"( timestamp="12a" level="WARNING")", {}, LogLevel::Warn, {}, {}},
      {R"( timestamp="" level="WARN")", {}, LogLevel::Warn, {}, {}},
      {R"( timestamp="18446744073709551615" level="trace")",
       18446744073709551615u,
       LogLevel::Trace,
       {},
       {}},
      {R"( timestamp="18446744073709551616" level="Debug")", {}, LogLevel::Debug, {}, {}},
      {R"( level="INFO")", {}, LogLevel::Info, {}, {}},
      {R"( level="NOTICE")", {}, LogLevel::Info, {}, {}},
      {R"( logger="" thread="")", {}, LogLevel::Info, {}, {}},
      {R"( level="error" logger="a&amp;b" thread="Рендер")", {}, LogLevel::Error, "a&b", "Рендер"},
      {R"( level='fatal' thread="x")", {}, LogLevel::Info, {}, "x"},
      {R"( level="FATAL" thread="pool > 1")", {}, LogLevel::Fatal, {}, "pool > 1"},
      // The name must follow a space: "xlevel" is another attribute.
      {R"( xlevel="ERROR")", {}, LogLevel::Info, {}, {}},
      {R"( xlevel="ERROR" level="debug")", {}, LogLevel::Debug, {}, {}},
      // A space inside a value followed by the name is no attribute of that name.
      {R"( thread="a level" level="WARN")", {}, LogLevel::Warn, {}, "a level"},
      {R"( thread="a level=" level="WARN")", {}, LogLevel::Warn, {}, "a level="},
  };
  for (const auto& c : cases) {
    LogRecord r = one(c.attributes, "<log4j:Message>m</log4j:Message>");
    EXPECT_EQ(r.time, c.time) << c.attributes;
    EXPECT_EQ(r.level, c.level) << c.attributes;
    EXPECT_EQ(r.logger, c.logger) << c.attributes;
    EXPECT_EQ(r.thread, c.thread) << c.attributes;
    EXPECT_EQ(r.message, "m") << c.attributes;
  }
}

TEST(GameLogParserTest, MessageAndThrowableTexts) {
  struct Case {
    std::string inner;
    std::string message;
    std::optional<std::string> throwable;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {"<log4j:Message>a &amp;lt; b</log4j:Message>", "a &lt; b", {}},
      {"<log4j:Message>&lt;b&gt; &quot;q&quot; &apos;s&apos; &#10;</log4j:Message>",
       "<b> \"q\" 's' &#10;",
       {}},
      {"<log4j:Message><![CDATA[&lt; stays]]></log4j:Message>", "&lt; stays", {}},
      {"<log4j:Message>x&amp;<![CDATA[&amp;]]>&amp;</log4j:Message>", "x&&amp;&", {}},
      // A closing tag inside CDATA is text.
      {"<log4j:Message><![CDATA[</log4j:Message> inside]]> after</log4j:Message>",
       "</log4j:Message> inside after",
       {}},
      {"<log4j:Message>trailing  \t</log4j:Message><log4j:Throwable> \t </log4j:Throwable>",
       "trailing",
       {}},
      {"<log4j:Message>m</log4j:Message><log4j:Throwable><![CDATA[E: x\n\tat a]]>\n"
       "</log4j:Throwable>",
       "m", "E: x\n\tat a"},
      // Without its closing tag an element is absent.
      {"<log4j:Message>unclosed", "", {}},
      // Attributes on the element's tag are not recognised.
      {"<log4j:Message lang=\"ru\">m</log4j:Message>", "", {}},
      // An unterminated CDATA section runs to the end of the event, whose closing tag is not
      // the message's: so does a line cut inside the message.
      {"<log4j:Message><![CDATA[open", "open", {}},
      {"<log4j:Message><![CDATA[open\nmore\n", "open\nmore", {}},
      {"<log4j:Message>m</log4j:Message><log4j:Throwable><![CDATA[E\n\tat a", "m", "E\n\tat a"},
  };
  for (const auto& c : cases) {
    LogRecord r = one(R"( level="INFO")", c.inner);
    EXPECT_EQ(r.message, c.message) << c.inner;
    EXPECT_EQ(r.throwable, c.throwable) << c.inner;
  }
}

TEST(GameLogParserTest, BrokenEventsBecomeRawLines) {
  const std::string open = R"(<log4j:Event logger="a" timestamp="1" level="INFO" thread="t">)";
  const std::string close = "</log4j:Event>";
  const std::string msg = "<log4j:Message>m</log4j:Message>";
  LogRecord complete = event(1, LogLevel::Info, "a", "t", "m");

  // A second opening line before the first closed: the first one's lines are raw.
  EXPECT_EQ(json_of(feed({open, "  part", open, msg, close})),
            json_of({raw(open), raw("  part"), complete}));
  // An opening tag without its ">" is no tag.
  EXPECT_EQ(json_of(feed({R"(<log4j:Event logger="a)", close})),
            json_of({raw("<log4j:Event logger=\"a\n</log4j:Event>")}));
  // Outside an event, a line that merely contains an opening tag is raw, and blank lines
  // (Unicode white space included) give nothing; inside one, they stay in the text.
  EXPECT_EQ(json_of(feed({"note: " + open, "", " \t", "\xE3\x80\x80", "\xC2\xA0" + open,
                          "<log4j:Message>a", "", "b</log4j:Message>", close})),
            json_of({raw("note: " + open), event(1, LogLevel::Info, "a", "t", "a\n\nb")}));
  // An event cut off by the end of the stream.
  EXPECT_EQ(json_of(feed({open, msg})), json_of({raw(open), raw(msg)}));

  // 2000 lines without a closing tag are given back, and the lines after them are raw until the
  // next opening line.
  std::vector<std::string> lines = {open};
  for (int i = 1; i < 1999; ++i)
    lines.push_back(fmt::format("line {}", i));
  core::GameLogParser parser;
  for (const auto& l : lines)
    EXPECT_TRUE(core::parse_log_line(parser, l).empty());
  auto cut = core::parse_log_line(parser, "line 1999");
  ASSERT_EQ(cut.size(), core::kMaxEventLines);
  EXPECT_EQ(cut.front().message, open);
  EXPECT_EQ(cut.back().message, "line 1999");
  EXPECT_FALSE(parser.inside);
  EXPECT_FALSE(parser.pending_lines.is_open());
  EXPECT_TRUE(parser.pending.empty());
  EXPECT_EQ(json_of(core::parse_log_line(parser, msg)), json_of({raw(msg)}));
  EXPECT_EQ(json_of(core::parse_log_line(parser, close)), json_of({raw(close)}));
  EXPECT_TRUE(core::parse_log_line(parser, open).empty());
  EXPECT_EQ(json_of(core::parse_log_line(parser, msg + close)), json_of({complete}));
}

// The output is parsed in pieces side by side, cut where record_starts_at says a record may
// begin: each piece parsed on its own must give the records the whole gives line by line.
TEST(GameLogParserTest, PiecesCutAtRecordStartsParseLikeTheWhole) {
  const std::string open = R"(<log4j:Event logger="a" timestamp="1" level="INFO" thread="t">)";
  const std::string msg = "<log4j:Message>m</log4j:Message>";
  const std::string close = "</log4j:Event>";
  std::vector<std::string> overlong = {open};
  for (std::size_t i = 1; i < core::kMaxEventLines + 3; ++i)
    overlong.push_back(fmt::format("l{}", i));
  overlong.insert(overlong.end(), {msg, close, "after"});
  // Few lines, but long ones: past the bytes an event may hold, it is given back as well.
  std::vector<std::string> heavy = {open};
  for (std::size_t i = 0; i < core::kMaxEventBytes / (1024 * 1024) + 1; ++i)
    heavy.push_back(std::string(1024 * 1024, 'a' + static_cast<char>(i % 26)));
  heavy.insert(heavy.end(), {msg, close, open, msg, close});
  // Held lines just within those bytes, and a closing line that takes the event past them: one
  // record would be larger than an event may be, so it is given back too.
  std::vector<std::string> closed_past = {open};
  for (std::size_t i = 0; i < 255; ++i)
    closed_past.push_back(std::string(64 * 1024, 'h'));
  closed_past.push_back(msg + std::string(8 * 1024 * 1024, 'c') + close);
  closed_past.insert(closed_past.end(), {open, msg, close});
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // Where records may begin, by line; empty when not checked.
    std::vector<bool> starts;
  };
  const std::vector<Case> cases = {
      {"the start of the game", kStartOutput, {}},
      {"an event on one line between raw ones",
       {"a", open + msg + close, "  ", "b"},
       {true, true, true, true}},
      {"a multi-line message with tags in CDATA, as lines read them",
       {open, "<log4j:Message><![CDATA[one", "", "<log4j:Event x", close + "]]></log4j:Message>",
        close, "raw"},
       {true, false, false, true, false, true, true}},
      {"an event cut by the next one",
       {open, "  part", open, msg, close, ""},
       {true, false, true, false, false, true}},
      {"an event never closed", {"x", open, msg}, {true, true, false}},
      {"an event never closed, a blank line in it",
       {"x", open, "", msg},
       {true, true, false, false}},
      {"an event longer than the parser keeps", overlong, {}},
      {"an event heavier than the parser keeps", heavy, {}},
      {"an event its closing line makes heavier than the parser keeps", closed_past, {}},
  };
  for (const Case& c : cases) {
    core::OpenEvent starts;
    std::vector<bool> seen;
    std::vector<std::vector<std::string>> pieces;
    for (const auto& line : c.lines) {
      seen.push_back(core::record_starts_at(starts, line));
      if (seen.back() || pieces.empty()) pieces.emplace_back();
      pieces.back().push_back(line);
    }
    if (!c.starts.empty()) {
      EXPECT_EQ(seen, c.starts) << c.name;
    }
    std::vector<LogRecord> parts;
    std::vector<LogRecord> parts_as_texts;
    for (const auto& piece : pieces) {
      for (auto& r : feed(piece))
        parts.push_back(std::move(r));
      core::parse_log_lines(join(piece), [&](const LogRecord& r) { parts_as_texts.push_back(r); });
    }
    const std::string whole = json_of(feed(c.lines));
    EXPECT_EQ(json_of(parts), whole) << c.name;
    // The pieces go to the parser as texts, not line by line: the records are the same, and so
    // they are for the whole text, its last line ended or not.
    EXPECT_EQ(json_of(parts_as_texts), whole) << c.name;
    expect_whole_text_reads_as(c.lines, whole, c.name);
  }
  // A heavy event is given back at the line that takes it past the bound, the closing one as
  // well; the lines after it are raw until the next event, which is read as ever.
  for (const auto* lines : {&heavy, &closed_past}) {
    const auto records = feed(*lines);
    ASSERT_EQ(records.size(), lines->size() - 2);
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
      EXPECT_EQ(records[i].level, LogLevel::Raw) << i;
    EXPECT_EQ(records.back().message, "m");
    EXPECT_EQ(records.back().level, LogLevel::Info);
  }
  // After the overlong event is given back, its lines are records of their own.
  core::OpenEvent starts;
  for (std::size_t i = 0; i < core::kMaxEventLines; ++i)
    EXPECT_EQ(core::record_starts_at(starts, overlong[i]), i == 0) << i;
  EXPECT_TRUE(core::record_starts_at(starts, overlong[core::kMaxEventLines]));
}

TEST(GameLogParserTest, EventsInTheLayoutsOwnShapeReadAsAnyOther) {
  // Whole texts read the layout's three-line events straight; whatever differs from that shape
  // in the least goes the general way. Both give what the lines give one by one.
  auto tag = [](std::string_view logger, std::string_view time, std::string_view level,
                std::string_view thread) {
    return fmt::format(R"(<log4j:Event logger="{}" timestamp="{}" level="{}" thread="{}">)", logger,
                       time, level, thread);
  };
  auto message = [](std::string_view m) {
    return fmt::format("\t<log4j:Message><![CDATA[{}]]></log4j:Message>", m);
  };
  const std::string open =
      tag("net.minecraft.client.Minecraft", "1735732800123", "INFO", "Render thread");
  const std::string close = "</log4j:Event>";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // The records, where they are checked beside the lines' own.
    std::optional<std::vector<LogRecord>> records;
  };
  const std::vector<Case> cases = {
      {"the layout's event",
       {open, message("Setting user: Стив"), close},
       {{event(1735732800123, LogLevel::Info, "net.minecraft.client.Minecraft", "Render thread",
               "Setting user: Стив")}}},
      {"escapes in the values, an empty logger, a bad time, a level in small letters",
       {tag("", "12a", "warn", "a &amp; b"), message("x &lt; y  \t"), close},
       {{LogRecord{std::nullopt, LogLevel::Warn, std::nullopt, "a & b", "x &lt; y",
                   std::nullopt}}}},
      {"an empty message, and messages ending in brackets",
       {open, message(""), close, open, message("a]"), close, open, message("b]]"), close},
       {}},
      {"a section's end inside the message", {open, message("a]]>b"), close}, {}},
      {"tags inside the message",
       {open, message("<b>bold</b>"), close, open, message("x</log4j:Event>y"), close},
       {}},
      {"a tag in a value", {tag("<log4j:Message>", "1", "INFO", "t"), message("m"), close}, {}},
      {"the message indented by spaces, or not at all",
       {open, "  <log4j:Message><![CDATA[m]]></log4j:Message>", close, open,
        "<log4j:Message><![CDATA[m]]></log4j:Message>", close},
       {}},
      {"attributes in another order, or one more",
       {R"(<log4j:Event timestamp="1" logger="a" level="INFO" thread="t">)", message("m"), close,
        R"(<log4j:Event logger="a" timestamp="1" level="INFO" thread="t" x="y">)", message("m"),
        close},
       {}},
      {"a message without a section, or a throwable after it",
       {open, "\t<log4j:Message>a &amp; b</log4j:Message>", close, open, message("m"),
        "\t<log4j:Throwable><![CDATA[E]]></log4j:Throwable>", close},
       {}},
      {"closing tags that differ",
       {open, message("m"), "  </log4j:Event>", open, message("m"), "</log4j:Event> ", "after"},
       {}},
      {"an event cut short, by the next one or the end",
       {open, message("m"), open, message("n"), close, open, message("o")},
       {}},
  };
  for (const Case& c : cases) {
    const std::string whole = json_of(feed(c.lines));
    if (c.records) {
      EXPECT_EQ(whole, json_of(*c.records)) << c.name;
    }
    expect_whole_text_reads_as(c.lines, whole, c.name);
  }
}

TEST(GameLogParserTest, TheLineLimitOfAWholeText) {
  const std::string text = join({"first", R"(<log4j:Event level="WARN">)",
                                 "<log4j:Message>m</log4j:Message>", "</log4j:Event>", "last"});
  // The window begins inside the event: its remaining lines are raw.
  EXPECT_EQ(json_of(core::parse_log_text(text, 3)),
            json_of({raw("<log4j:Message>m</log4j:Message>"), raw("</log4j:Event>"), raw("last")}));
  EXPECT_EQ(core::parse_log_text(text, 4).size(), 2u);
  EXPECT_EQ(core::parse_log_text(text, 5).size(), 3u);
  EXPECT_EQ(core::parse_log_text(text, 0).size(), 0u);
  EXPECT_EQ(json_of(core::parse_log_text("a\nb", 1)), json_of({raw("b")}));
  EXPECT_EQ(json_of(core::parse_log_text("a\n\n", 1)), json_of({}));
  EXPECT_EQ(json_of(core::parse_log_text("a\r\n\r\nb\r", 2)), json_of({raw("b")}));
  EXPECT_TRUE(core::parse_log_text("", core::kNoLineLimit).empty());
}

// ---------------------------------------------------------------------------------------------
// read_game_log

class ReadGameLogTest : public ::testing::Test {
 protected:
  app::CommandResult read(const nlohmann::json& args) {
    return commands.call("read_game_log", args);
  }

  std::filesystem::path log_of(const std::string& pack) const {
    return core::game_log_file(commands.state.data_root, pack);
  }

  TempDir dir;
  CommandRunner commands{dir.path() / "data"};
};

TEST_F(ReadGameLogTest, RefusesUnsafePackIdsBeforeTouchingAFile) {
  for (const std::string& id :
       std::vector<std::string>{"Main", "../x", "a/b", "..", "", "main\n", std::string(65, 'a')}) {
    auto r = read({{"pack", id}});
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().text, fmt::format("недопустимый идентификатор сборки «{}»", id));
  }
  for (const char* args : {R"({})", R"({"pack": 5})", R"({"pack": null})"}) {
    auto r = read(nlohmann::json::parse(args));
    ASSERT_FALSE(r.ok()) << args;
    EXPECT_NE(r.error().text.find("pack"), std::string::npos) << r.error().text;
  }
}

TEST_F(ReadGameLogTest, AnswersTheSavedRecords) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    std::string answer;                // the JSON answer, or the error text
    bool ok = true;
  };
  const std::string event_lines =
      "<log4j:Event logger=\"L\" timestamp=\"7\" level=\"INFO\" thread=\"T\">\n"
      "<log4j:Message><![CDATA[Привет]]></log4j:Message>\n</log4j:Event>\n";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "[]"},
      {"empty", "", "[]"},
      {"events", "raw\n" + event_lines,
       R"([{"time":null,"level":"raw","logger":null,"thread":null,"message":"raw","throwable":null},)"
       R"({"time":7,"level":"info","logger":"L","thread":"T","message":"Привет","throwable":null}])"},
      // Still being written: the event is cut, and so is the last character.
      {"writing", "Привет\n<log4j:Event level=\"INFO\">\nП\xD0",
       R"([{"time":null,"level":"raw","logger":null,"thread":null,"message":"Привет","throwable":null},)"
       R"({"time":null,"level":"raw","logger":null,"thread":null,"message":"<log4j:Event level=\"INFO\">","throwable":null},)"
       R"({"time":null,"level":"raw","logger":null,"thread":null,"message":"П","throwable":null}])"},
      {"damaged", "ok\n\xFF\xFE broken\nok\n",
       "не удалось прочитать лог: файл не в кодировке UTF-8", false},
      {"damaged-end", "ok\n\xD0\xD0", "не удалось прочитать лог: файл не в кодировке UTF-8", false},
  };
  for (const auto& c : cases) {
    if (c.bytes) write_file(log_of(c.name), *c.bytes);
    auto r = read({{"pack", c.name}});
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.ok() ? *r : r.error().text, c.answer) << c.name;
  }

  // A folder where the file should be is a read failure with the system's text.
  std::filesystem::create_directories(log_of("folder"));
  auto r = read({{"pack", "folder"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with("не удалось прочитать лог: ")) << r.error().text;
}

TEST_F(ReadGameLogTest, KeepsTheLastTwentyThousandLines) {
  // 30000 lines: an event sits across the window's edge, whose remaining lines come back raw.
  std::string text;
  for (int i = 0; i < 9998; ++i)
    text += fmt::format("old {}\n", i);
  text += "<log4j:Event level=\"INFO\">\n<log4j:Message>cut</log4j:Message>\n</log4j:Event>\n";
  for (int i = 0; i < 19999; ++i)
    text += fmt::format(
        "<log4j:Event level=\"WARN\"><log4j:Message>{}</log4j:Message></log4j:Event>\n", i);
  write_file(log_of("main"), text);
  auto r = read({{"pack", "main"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto records = nlohmann::json::parse(*r);
  ASSERT_EQ(records.size(), 20000u);
  EXPECT_EQ(records[0]["level"], "raw");
  EXPECT_EQ(records[0]["message"], "</log4j:Event>");
  EXPECT_EQ(records[1]["level"], "warn");
  EXPECT_EQ(records[1]["message"], "0");
  EXPECT_EQ(records[19999]["message"], "19998");
}

TEST_F(ReadGameLogTest, LinesLongerThanTheBoundAnswerTheWholeLinesWithinItsLastBytes) {
  // 40 lines of 1 MiB each, line feed included: the last 16 MiB hold 16 of them whole, the
  // first starting right at the bound's edge, although the read has long dropped the file's
  // start by then.
  constexpr std::size_t kLine = 1 << 20;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    std::string line = fmt::format("line {} ", i);
    line.resize(kLine - 1, 'x');
    text += line + "\n";
  }
  write_file(log_of("main"), text);
  auto r = read({{"pack", "main"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto records = nlohmann::json::parse(*r);
  ASSERT_EQ(records.size(), 16u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string message = records[i]["message"];
    EXPECT_TRUE(message.starts_with(fmt::format("line {} ", 24 + i))) << message.substr(0, 12);
    EXPECT_EQ(message.size(), kLine - 1);
  }
}

// The answer of raw lines `lines` (that need no escapes in JSON).
std::string raw_records(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (const auto& line : lines)
    out += fmt::format(R"({}{{"time":null,"level":"raw","logger":null,"thread":null,)"
                       R"("message":"{}","throwable":null}})",
                       out.size() > 1 ? "," : "", line);
  return out + "]";
}

TEST_F(ReadGameLogTest, CharactersCutBetweenThePiecesReadAreCheckedWhole) {
  // The file is read a piece at a time, pieces of some power of two in size. A line of
  // 1.5 MiB of one character, after 0 to 3 bytes of ASCII, has every kind of cut character at
  // their edges.
  int file = 0;
  for (const std::string ch : {"П", "€", "😀"}) {
    for (std::size_t pad = 0; pad < ch.size(); ++pad) {
      std::string line(pad, 'a');
      while (line.size() < (std::size_t{3} << 19))
        line += ch;
      const std::string name = fmt::format("cut{}", ++file);
      write_file(log_of(name), line + "\nend\n");
      auto r = read({{"pack", name}});
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().text;
      EXPECT_TRUE(*r == raw_records({line, "end"})) << name;
    }
  }
  // The start of a character at a piece's end with no end in the next, and damage long before
  // the end that is answered: the file is not UTF-8 all the same.
  std::vector<std::pair<std::string, std::string>> damaged;
  for (int power = 16; power <= 22; ++power) {
    const std::size_t edge = std::size_t{1} << power;
    damaged.emplace_back(fmt::format("across{}", power),
                         std::string(edge - 1, 'a') + "\xE2\x82" + "a\nend\n");
  }
  std::string early = "\xFF\n";
  while (early.size() < (std::size_t{20} << 20))
    early += "a line of the log that is well formed\n";
  damaged.emplace_back("early", early);
  for (const auto& [name, bytes] : damaged) {
    write_file(log_of(name), bytes);
    auto r = read({{"pack", name}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text, "не удалось прочитать лог: файл не в кодировке UTF-8") << name;
  }
}

TEST_F(ReadGameLogTest, TheBoundsEdgeInsideAnEventStartsTheAnswerBehindIt) {
  // Lines of 1000 bytes: the screen's last lines are longer than the bound, whose edge falls
  // inside an event of long lines. The answer starts with the first line behind that event, not
  // with its last lines as raw records; an event whose opening line lies at the edge is whole.
  auto raw_line = [](const std::string& name) {
    std::string line = name + " ";
    line.resize(999, 'r');
    return line + "\n";
  };
  const std::string open = R"(<log4j:Event logger="L" timestamp="7" level="WARN" thread="T">)";
  std::string event = open + "\n<log4j:Message><![CDATA[";
  for (int i = 0; i < 3; ++i)
    event += std::string(999, 'm') + "\n";
  event += "]]></log4j:Message>\n</log4j:Event>\n";
  struct Case {
    std::string name;
    // Bytes after the event: the bound's edge lies that far before their end.
    std::size_t after;
    std::string first;
  };
  constexpr std::size_t kBound = 16 << 20;
  const std::vector<Case> cases = {
      {"the edge among the event's lines", kBound - 1500, "behind 0 "},
      {"the edge at the event's closing line", kBound - 10, "behind 0 "},
      {"the edge at the event's opening line", kBound - event.size() - 1, "event"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
      text += raw_line(fmt::format("before {}", i));
    text += event;
    std::string after;
    for (int i = 0; after.size() < c.after; ++i)
      after += raw_line(fmt::format("behind {}", i));
    after.resize(c.after);
    after.back() = '\n';
    text += after;
    write_file(log_of("main"), text);
    auto r = read({{"pack", "main"}});
    ASSERT_TRUE(r.ok()) << r.error().text;
    const std::string first =
        c.first == "event"
            ? R"([{"time":7,"level":"warn","logger":"L","thread":"T","message":")" +
                  std::string(999, 'm') + "\\n"
            : R"([{"time":null,"level":"raw","logger":null,"thread":null,"message":")" + c.first;
    EXPECT_TRUE(r->starts_with(first)) << c.name << ": " << r->substr(0, 120);
  }
}

TEST_F(ReadGameLogTest, AHugeLogCostsNoMoreMemoryThanItsLastLines) {
  // Half a gigabyte of a log that reads as zero bytes (a sparse file: nothing on the disk), then
  // more than the screen's lines: the answer is that of the last lines alone.
  std::string lines;
  for (int i = 0; i < 20500; ++i)
    lines += fmt::format(
        "<log4j:Event level=\"INFO\"><log4j:Message>{}</log4j:Message></log4j:Event>\n", i);
  write_file(log_of("small"), lines);
  const auto huge = log_of("huge");
  write_file(huge, "");
  std::filesystem::resize_file(huge, std::uint64_t{512} << 20);
  {
    std::ofstream out(huge, std::ios::binary | std::ios::app);
    out << "\n" << lines;
  }
  auto expected = read({{"pack", "small"}});
  ASSERT_TRUE(expected.ok()) << expected.error().text;

  std::optional<app::CommandResult> r;
  const double held = peak_growth_mb([&] { r = read({{"pack", "huge"}}); });
  ASSERT_TRUE(r->ok()) << r->error().text;
  EXPECT_EQ(**r, *expected);
  EXPECT_EQ(nlohmann::json::parse(**r).size(), 20000u);
  EXPECT_LT(held, 100.0) << "MB held for a log of 512 MB";
}

TEST_F(ReadGameLogTest, ReadsLeaveNoMemoryBehindOnAnyThreadOfThePool) {
  // A log past what a read holds, read as often as a player opens the log screen: each read may
  // fall on another thread of the pool, and none may keep what its read took.
  std::string text;
  for (int i = 0; text.size() < (18u << 20); ++i)
    text += fmt::format(
        "<log4j:Event logger=\"net.minecraft.client.Minecraft\" timestamp=\"{}\" level=\"INFO\" "
        "thread=\"Render thread\">\n\t<log4j:Message><![CDATA[Loaded {} of the textures of "
        "the pack, and some words more]]></log4j:Message>\n</log4j:Event>\n",
        1735732800000 + i, i);
  write_file(log_of("main"), text);
  // And one of long lines, whose answer is as long as the bound.
  text.clear();
  for (int i = 0; text.size() < (18u << 20); ++i)
    text += fmt::format("a long line {} {}\n", i, std::string(64 << 10, 'x'));
  write_file(log_of("long"), text);
  text = {};
  ASSERT_TRUE(read({{"pack", "main"}}).ok());
  const double grown = resident_growth_mb([&] {
    for (int i = 0; i < 64; ++i)
      ASSERT_TRUE(read({{"pack", i % 4 == 3 ? "long" : "main"}}).ok());
  });
  EXPECT_LT(grown, 8.0) << "MB kept after 64 reads";
}

}  // namespace
}  // namespace pellomire::test
