// The game started as the launcher starts it: the demo game on the demo Java runtime (its argv,
// environment and process list as it records them), and /bin/sh where a test needs output the
// game would never write. The output reaches the game log and the record sink; the process is
// waited for and killed through its handle.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/java.hpp"
#include "core/launch/command_line.hpp"
#include "core/launch/game_output.hpp"
#include "core/launch/game_process.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/game_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;
using test::Records;

constexpr const char* kGameToken = "d3adb33fcafe4a5b9c0d1e2f3a4b5c6d";
// About what one parsing job takes.
constexpr std::size_t kParseBytesForTest = 64 * 1024;

class GameStartTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(test::demo_java().empty()); }

  Result<RunningGame> start(LaunchCommand c, std::uint32_t java_major) {
    return block_on(
        start_game(std::move(c), root_, "main", java_major, kGameToken, records_.sink()));
  }
  int finish(RunningGame& g) {
    auto code = block_on(wait_for_game(*g.process));
    EXPECT_TRUE(code.ok());
    block_on(g.output_done->receive());
    return code.ok() ? *code : -1;
  }

  test::TempDir dir_;
  const fs::path root_ = dir_ / "data";
  // A folder name beyond ASCII and with a space, as a player's may be.
  const fs::path game_dir_ = root_ / "instances" / "главная сборка";
  Records records_;
};

TEST_F(GameStartTest, TheGameGetsItsArgumentsWithoutShowingTheToken) {
  test::ScopedEnv java_options("_JAVA_OPTIONS", "-Xmx1M");
  // The players' agents and proxies come this way.
  test::ScopedEnv tool_options("JAVA_TOOL_OPTIONS", "-Dpellomire.tool=on");
  test::ScopedEnv kept("PELLOMIRE_TEST_KEPT", "yes");
  const std::vector<std::string> game_args = {"--username", "Steve",           "--accessToken",
                                              kGameToken,   "--clientId",      "",
                                              "--gameDir",  game_dir_.string()};
  for (std::uint32_t java_major : {17u, 8u}) {
    records_.clear();
    fs::create_directories(root_ / "logs");
    test::write_file(game_log_file(root_, "main"), "a line of the game before\n");
    test::LogCapture log;
    auto game = start(test::demo_game_command(game_dir_, {"-Xmx256M"}, game_args), java_major);
    ASSERT_TRUE(game.ok()) << game.error().display();
    ASSERT_TRUE(records_.wait_for("Demo game ready"));

    auto launch = test::read_json_file(game_dir_ / "pellomire-demo/launch.json");
    EXPECT_EQ(launch["argv"], nlohmann::json(game_args)) << java_major;
    EXPECT_EQ(launch["env"].count("_JAVA_OPTIONS"), 0u);
    EXPECT_EQ(launch["env"]["PELLOMIRE_TEST_KEPT"], "yes");
    EXPECT_EQ(launch["env"]["JAVA_TOOL_OPTIONS"], "-Dpellomire.tool=on");
    EXPECT_EQ(launch["properties"]["pellomire.tool"], "on");
    EXPECT_EQ(launch["properties"]["java.class.path"], test::demo_client_jar_file().string());
    EXPECT_EQ(launch["working_dir"], game_dir_.string());
    const std::string listed = launch["command_line"].dump();
    EXPECT_EQ(listed.find(kGameToken), std::string::npos) << listed;
    ASSERT_TRUE(game->argument_file);
    if (java_major >= 9) {
      struct stat st {};
      ASSERT_EQ(::stat(game->argument_file->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(listed.find("@" + game->argument_file->string()), std::string::npos);
    } else {
      // The starter took it and deleted it.
      EXPECT_NE(listed.find(game->argument_file->string()), std::string::npos);
      EXPECT_FALSE(fs::exists(*game->argument_file));
    }

    test::drop_demo_commands(game_dir_, "exit 3\n");
    EXPECT_EQ(finish(*game), 3);
    remove_argument_file(*game);
    EXPECT_FALSE(fs::exists(*game->argument_file));

    // The launcher's log shows the command without the token; the game's log has every line the
    // game wrote, the earlier game's lines gone.
    auto launching = log.matching("INFO pellomire_core::launch: launching: ");
    ASSERT_EQ(launching.size(), 1u);
    EXPECT_NE(launching[0].find("--accessToken <скрыто>"), std::string::npos);
    for (const auto& line : log.lines())
      EXPECT_EQ(line.find(kGameToken), std::string::npos) << line;
    EXPECT_EQ(log.matching("game log: " + game_log_file(root_, "main").string()).size(), 1u);
    std::string text = test::read_file(game_log_file(root_, "main"));
    EXPECT_EQ(text.find("a line of the game before"), std::string::npos);
    EXPECT_EQ(parse_log_text(text, kNoLineLimit), records_.all());
    EXPECT_EQ(records_.all().back().message, "Exiting with code 3");
  }
}

// Output only a broken program writes: line ends of every kind, bytes that are not UTF-8, a line
// without end, an event the game never closed.
TEST_F(GameStartTest, EveryLineReachesTheLogAndThePageAsItCan) {
  const std::string script =
      "printf 'a\\r\\nb\\rc\\n\\n'; "
      "printf '\\377\\376 bad\\n' >&2; printf 'after the bad line\\n' >&2; "
      "head -c 40001 /dev/zero | tr '\\0' x; printf 'Ж\\n'; "
      "printf '<log4j:Event logger=\"g\" timestamp=\"1\" level=\"INFO\" thread=\"t\">\\n'; "
      "printf '<log4j:Message>open</log4j:Message>\\n'; "
      "printf 'last without end'";
  LaunchCommand c{"/bin/sh", {"-c", script}, game_dir_, 0};
  auto game = start(c, 0);
  ASSERT_TRUE(game.ok()) << game.error().display();
  EXPECT_EQ(finish(*game), 0);

  std::vector<std::string> raw;
  for (const auto& r : records_.all()) {
    EXPECT_EQ(r.level, LogLevel::Raw);
    raw.push_back(r.message);
  }
  // 40,003 bytes: far more than a read buffer or a pipe's page, far less than the bound.
  const std::string long_line = std::string(40001, 'x') + "Ж";
  auto pos = [&](const std::string& m) {
    return std::find(raw.begin(), raw.end(), m) - raw.begin();
  };
  // Each pipe keeps its order; the two interleave as they come.
  const std::vector<std::string> out = {
      "a",
      "b\rc",
      long_line,
      "<log4j:Event logger=\"g\" timestamp=\"1\" level=\"INFO\" thread=\"t\">",
      "<log4j:Message>open</log4j:Message>",
      "last without end"};
  const std::vector<std::string> err = {"\xEF\xBF\xBD\xEF\xBF\xBD bad", "after the bad line"};
  for (const auto* stream : {&out, &err}) {
    for (std::size_t i = 0; i < stream->size(); ++i) {
      ASSERT_LT(pos((*stream)[i]), static_cast<long>(raw.size())) << (*stream)[i].substr(0, 40);
      if (i > 0) {
        EXPECT_LT(pos((*stream)[i - 1]), pos((*stream)[i]));
      }
    }
  }
  EXPECT_EQ(raw.size(), out.size() + err.size());
  // The file has the same lines, the empty one among them.
  std::string text = test::read_file(game_log_file(root_, "main"));
  EXPECT_NE(text.find("a\nb\rc\n\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + long_line + "\n"), std::string::npos);
  // The line without end is given one; only the other pipe's lines may come after it.
  const std::string last = "last without end\n";
  const auto at = text.find(last);
  ASSERT_NE(at, std::string::npos);
  std::string after = text.substr(at + last.size());
  for (const auto& line : err)
    if (auto from = after.find(line + "\n"); from != std::string::npos)
      after.erase(from, line.size() + 1);
  EXPECT_EQ(after, "");
}

// Output of many pipe fills: events of every shape fall across the edges of the reads, and the
// batches are parsed side by side; the page gets the records of the whole text, in order.
TEST_F(GameStartTest, AFloodOfEventsArrivesWholeAndInOrder) {
  std::string text;
  for (int i = 0; text.size() < 400 * 1024; ++i) {
    const std::string open = fmt::format(
        "<log4j:Event logger=\"net.minecraft.{}\" timestamp=\"{}\" level=\"{}\" "
        "thread=\"Render &lt;{}&gt;\">\n",
        i % 7, 1735732800000 + i, i % 3 == 0 ? "WARN" : "INFO", i % 5);
    switch (i % 4) {
      case 0:
        text += open + fmt::format("\t<log4j:Message><![CDATA[event {}]]></log4j:Message>\n", i);
        break;
      case 1:
        text += open + fmt::format(
                           "\t<log4j:Message><![CDATA[several lines {}\n\n</log4j:Event> "
                           "inside]]></log4j:Message>\n",
                           i);
        break;
      case 2:
        text += open + fmt::format(
                           "\t<log4j:Message>fail {} &amp; more</log4j:Message>\n"
                           "\t<log4j:Throwable><![CDATA[java.lang.IllegalStateException: {}\n"
                           "\tat a.b.C.d(C.java:{})\n\tat a.b.E.f(E.java:1)\n]]>"
                           "</log4j:Throwable>\n",
                           i, i, i);
        break;
      default:
        text += fmt::format("a raw line {} of the runtime, Ж\n", i);
        continue;
    }
    text += "</log4j:Event>\n";
  }
  const fs::path fixture = dir_ / "flood.txt";
  test::write_file(fixture, text);
  auto game =
      start(LaunchCommand{"/bin/sh", {"-c", "cat \"$0\"", fixture.string()}, game_dir_, 0}, 0);
  ASSERT_TRUE(game.ok()) << game.error().display();
  EXPECT_EQ(finish(*game), 0);
  EXPECT_EQ(test::read_file(game_log_file(root_, "main")), text);
  const auto want = parse_log_text(text, kNoLineLimit);
  const auto got = records_.all();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << i;
}

// Each pipe has its own events: a line on standard error while an event is open on standard
// output is a record of its own at once and leaves the event whole. In the log it waits for the
// event's last line, so that the log reads back as the page saw it: the script writes the rest of
// the event only once the page has the other pipe's line.
TEST_F(GameStartTest, TheOtherPipeWaitsInTheLogForAnOpenEventToEnd) {
  const std::string open = R"(<log4j:Event logger="g" timestamp="1" level="INFO" thread="t">)";
  const fs::path log = game_log_file(root_, "main");
  const fs::path go = dir_ / "go";
  const std::string script =
      "logged() { timeout 60 sh -c 'until grep -qF -- \"$1\" \"$2\"; do :; done' - \"$1\" \"$0\"; "
      "}; "
      "printf '%s\\n' '" +
      open +
      "'; logged '<log4j:Event'; "
      "printf 'from the other pipe\\n' >&2; "
      "timeout 60 sh -c 'until [ -e \"$0\" ]; do :; done' \"$1\"; "
      "printf '<log4j:Message>whole</log4j:Message>\\n</log4j:Event>\\n'";
  auto game =
      start(LaunchCommand{"/bin/sh", {"-c", script, log.string(), go.string()}, game_dir_, 0}, 0);
  ASSERT_TRUE(game.ok()) << game.error().display();
  ASSERT_TRUE(records_.wait_for("from the other pipe"));
  EXPECT_EQ(test::read_file(log), open + "\n");
  test::write_file(go, "");
  EXPECT_EQ(finish(*game), 0);

  const std::string text = test::read_file(log);
  EXPECT_EQ(text, open +
                      "\n<log4j:Message>whole</log4j:Message>\n</log4j:Event>\nfrom the other "
                      "pipe\n");
  const LogRecord event{1, LogLevel::Info, "g", "t", "whole", std::nullopt};
  const LogRecord line{std::nullopt, LogLevel::Raw,         std::nullopt,
                       std::nullopt, "from the other pipe", std::nullopt};
  EXPECT_EQ(records_.all(), (std::vector<LogRecord>{line, event}));
  EXPECT_EQ(parse_log_text(text, kNoLineLimit), (std::vector<LogRecord>{event, line}));
}

// What each read of a pipe does to the log, as the readers hand it over: while one pipe has an
// event open there, the other's lines wait for its end, and so does a pipe's own event that
// opens meanwhile (then the first pipe's lines wait for that one). Lines held longer than an
// event can be go in where they are; those still held when the output ends follow at the end.
TEST_F(GameStartTest, TheLogKeepsTheLinesOfEachEventTogether) {
  using platform::Stream;
  struct Read {
    Stream pipe;
    std::string lines;
    std::size_t closes;
    bool open_after;
  };
  struct Case {
    std::string name;
    std::vector<Read> reads;
    std::string log;
  };
  const std::string flood = std::string(kMaxEventBytes, 'e') + "\n";
  const std::vector<Case> cases = {
      {"a line of the other pipe follows the event",
       {{Stream::Out, "<open 1\n", 0, true},
        {Stream::Err, "e1\n", 0, false},
        {Stream::Out, "m 1\n", 4, true},
        {Stream::Err, "e2\n", 0, false},
        {Stream::Out, "close 1\no1\n", 8, false},
        {Stream::Err, "e3\n", 0, false}},
       "<open 1\nm 1\nclose 1\ne1\ne2\no1\ne3\n"},
      {"the other pipe's own event opens while it waits",
       {{Stream::Out, "<open 1\n", 0, true},
        {Stream::Err, "e1\n<open 2\n", 0, true},
        {Stream::Out, "close 1\no1\n<open 3\n", 8, true},
        {Stream::Out, "close 3\n", 8, false},
        {Stream::Err, "close 2\ne2\n", 8, false}},
       "<open 1\nclose 1\ne1\n<open 2\nclose 2\no1\n<open 3\nclose 3\ne2\n"},
      {"an event that never ends holds nothing back past its bound",
       {{Stream::Out, "<open 1\n", 0, true},
        {Stream::Err, flood, 0, false},
        {Stream::Err, "e2\n", 0, false},
        {Stream::Out, "m 1\n", 4, true}},
       "<open 1\n" + flood + "e2\nm 1\n"},
      {"what waits when the output ends follows it",
       {{Stream::Out, "<open 1\n", 0, true}, {Stream::Err, "e1\n", 0, false}},
       "<open 1\ne1\n"},
  };
  fs::create_directories(root_);
  for (const Case& c : cases) {
    records_.clear();
    const fs::path log = root_ / "game.log";
    platform::OutputFile file;
    ASSERT_FALSE(file.open(log)) << c.name;
    GameOutput output(game_log_writer(std::move(file)), records_.sink());
    std::thread reader([&] {
      for (const Read& r : c.reads) {
        auto text = std::make_shared<const std::string>(r.lines);
        // Cut in two as a read's batches may be, one half a line long.
        const std::size_t half = text->size() / 2;
        std::vector<LineBatch> batches{
            {text, std::string_view(*text).substr(0, half), std::nullopt, nullptr},
            {text, std::string_view(*text).substr(half), std::nullopt, nullptr}};
        output.take(batches, ReadEvents{r.pipe, r.closes, r.open_after});
      }
      output.finish();
    });
    reader.join();
    EXPECT_EQ(test::read_file(log), c.log) << c.name;
  }
}

// Several queues' worth of batches, some cut from one text side by side: the log gets them in
// order. A full disk loses the log but never a record, and a disk full for a while loses only the
// lines whose writes failed: the next ones are written.
TEST_F(GameStartTest, TheLogIsWrittenInOrderAndAFullDiskLosesOnlyIt) {
  std::vector<std::shared_ptr<const std::string>> texts;
  std::string all;
  std::size_t lines = 0;
  for (int t = 0; t < 8; ++t) {
    std::string text;
    for (; text.size() < 3 * kParseBytesForTest; ++lines)
      text += fmt::format("line {}\n", lines);
    all += text;
    texts.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  struct Case {
    fs::path log;
    // The writes that fail first; the disk is full for good at /dev/full.
    int failing;
  };
  fs::create_directories(root_);
  for (const Case& c :
       {Case{root_ / "game.log", 0}, Case{"/dev/full", 0}, Case{root_ / "for a while.log", 2}}) {
    records_.clear();
    platform::OutputFile file;
    ASSERT_FALSE(file.open(c.log)) << c.log;
    // Each text goes as three batches, as a pipe's read is cut, from a reader's thread.
    auto feed = [&texts](GameOutput& output) {
      for (const auto& t : texts) {
        std::vector<LineBatch> batches;
        std::string_view rest = *t;
        for (int i = 0; i < 3; ++i) {
          std::size_t end = i == 2 ? rest.size() : rest.find('\n', rest.size() / 3) + 1;
          batches.push_back({t, rest.substr(0, end), std::nullopt, nullptr});
          rest.remove_prefix(end);
        }
        output.take(batches);
      }
      output.finish();
    };
    // What the failed writes had to write.
    auto lost = std::make_shared<std::string>();
    if (c.failing == 0) {
      GameOutput output(game_log_writer(std::move(file)), records_.sink());
      std::thread reader(feed, std::ref(output));
      reader.join();
    } else {
      auto shared = std::make_shared<platform::OutputFile>(std::move(file));
      GameLogWriter writer = [shared, lost, failing = c.failing](std::string_view bytes) mutable {
        if (bytes.empty()) return std::error_code();
        if (failing-- > 0) {
          lost->append(bytes);
          return std::make_error_code(std::errc::no_space_on_device);
        }
        return shared->write(bytes);
      };
      GameOutput output(std::move(writer), records_.sink());
      std::thread reader(feed, std::ref(output));
      reader.join();
      // Batches of different texts never go in one write.
      ASSERT_TRUE(all.starts_with(*lost));
      ASSERT_LT(lost->size(), all.size());
    }
    const auto got = records_.all();
    ASSERT_EQ(got.size(), lines) << c.log;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i].message, fmt::format("line {}", i)) << c.log;
    if (c.log != "/dev/full") {
      EXPECT_EQ(test::read_file(c.log), all.substr(lost->size())) << c.log;
    }
  }
}

// A disk that fills up and then has room again: the lines whose writes failed are lost from the
// log, but none is glued to the next, not even the one a write stopped in the middle of. A small
// file system of its own fills up for real.
TEST_F(GameStartTest, AFullDiskLosesWholeLinesOnly) {
  const fs::path disk = dir_ / "small disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no file system of its own to fill: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Full but for one page.
  const fs::path filler = disk / "filler";
  {
    platform::OutputFile f;
    ASSERT_FALSE(f.open(filler));
    while (!f.write(std::string(4096, 'f'))) {
    }
  }
  fs::resize_file(filler, fs::file_size(filler) - 4096);

  auto line = [](std::size_t i) { return fmt::format("line {:06} {}\n", i, std::string(90, 'x')); };
  std::size_t next = 0;
  auto feed = [&](GameOutput& output) {
    auto text = std::make_shared<std::string>();
    for (std::size_t end = next + 300; next < end; ++next)
      *text += line(next);
    std::vector<LineBatch> batches{{text, *text, std::nullopt, nullptr}};
    output.take(batches);
  };
  const fs::path log = disk / "game.log";
  platform::OutputFile file;
  ASSERT_FALSE(file.open(log));
  std::optional<std::error_code> failed;
  GameOutput output(game_log_writer(std::move(file), [&](std::error_code e) { failed = e; }),
                    records_.sink());
  std::thread reader([&] {
    feed(output);
    feed(output);
    fs::remove(filler);
    feed(output);
    feed(output);
    output.finish();
  });
  reader.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::errc::no_space_on_device);
  EXPECT_EQ(records_.all().size(), next);

  // The first page's lines, the one it ends in completed, then those that came with room again.
  const std::vector<std::string> lines = test::lines_of(test::read_file(log));
  ASSERT_GT(lines.size(), 600u);
  std::size_t previous = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = std::stoul(lines[i].substr(5, 6));
    ASSERT_EQ(lines[i] + "\n", line(n)) << i;
    if (i > 0) {
      ASSERT_GT(n, previous) << i;
    }
    previous = n;
  }
  EXPECT_EQ(lines.front() + "\n", line(0));
  EXPECT_EQ(lines.back() + "\n", line(next - 1));
  EXPECT_LT(lines.size(), next);
}

// A sink that keeps only the latest records gets the last of them all, in order, while the
// batches that newer ones would push out of it wait unparsed behind a slow send; the log gets
// every line.
TEST_F(GameStartTest, ASinkThatKeepsTheLatestRecordsGetsThemWholeAndInOrder) {
  constexpr std::size_t kKeep = 1000;
  std::vector<std::shared_ptr<const std::string>> texts;
  std::string all;
  std::size_t lines = 0;
  for (int t = 0; t < 40; ++t) {
    std::string text;
    for (; text.size() < kParseBytesForTest; ++lines)
      text += fmt::format("line {}\n", lines);
    all += text;
    texts.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  fs::create_directories(root_);
  const fs::path log = root_ / "game.log";
  platform::OutputFile file;
  ASSERT_FALSE(file.open(log));
  // The first send waits until every batch is in.
  std::mutex m;
  std::condition_variable cv;
  bool fed = false;
  RecordSink sink = records_.sink(kKeep);
  sink.send = [&, send = std::move(sink.send)](std::string_view text,
                                               std::span<const std::size_t> ends) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return fed; });
    }
    send(text, ends);
  };
  GameOutput output(game_log_writer(std::move(file)), std::move(sink));
  std::thread reader([&] {
    for (const auto& t : texts) {
      std::vector<LineBatch> batch{{t, *t, std::nullopt, nullptr}};
      output.take(batch);
    }
    {
      std::lock_guard lock(m);
      fed = true;
    }
    cv.notify_all();
    output.finish();
  });
  reader.join();
  const auto got = records_.all();
  ASSERT_GE(got.size(), kKeep);
  EXPECT_LT(got.size(), lines) << "every batch was parsed";
  std::size_t previous = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t n = std::stoul(got[i].message.substr(5));
    if (i > 0) {
      ASSERT_GT(n, previous) << i;
    }
    previous = n;
  }
  for (std::size_t i = 0; i < kKeep; ++i)
    ASSERT_EQ(got[got.size() - kKeep + i].message, fmt::format("line {}", lines - kKeep + i));
  EXPECT_EQ(test::read_file(log), all);
}

// A line is whole up to the bound, however many reads it took; past it, it is cut (before the
// character the bound falls in) with a marker, and the events around it are read as ever.
TEST_F(GameStartTest, LinesAreWholeUpToTheBoundAndCutWithAMarkerPastIt) {
  const std::string open = R"(<log4j:Event logger="g" timestamp="1" level="INFO" thread="t">)";
  auto run_of = [](std::size_t n, char c) {
    return fmt::format("head -c {} /dev/zero | tr '\\0' {}; ", n, c);
  };
  const std::size_t bound = kMaxGameLineBytes;
  const std::string script =
      // An event on one line with a 40 KB message.
      "printf '%s' '" + open + "<log4j:Message>'; " + run_of(40000, 'm') +
      "printf '</log4j:Message></log4j:Event>\\n'; "
      // A two-byte letter across the bound.
      + run_of(bound - 1, 'y') +
      "printf 'ЖЖ\\n'; "
      // An event on one line past the bound: its closing tag is cut off.
      "printf '%s' '" +
      open + "<log4j:Message>'; " + run_of(bound, 'c') +
      "printf '</log4j:Message></log4j:Event>\\n'; "
      // An event whose message line is past the bound, closed on the next line.
      "printf '%s\\n' '" +
      open + "'; printf '<log4j:Message><![CDATA['; " + run_of(bound + 10, 'z') +
      "printf ']]></log4j:Message>\\n</log4j:Event>\\n'; "
      "printf 'next\\n'";
  auto game = start(LaunchCommand{"/bin/sh", {"-c", script}, game_dir_, 0}, 0);
  ASSERT_TRUE(game.ok());
  EXPECT_EQ(finish(*game), 0);
  const auto all = records_.all();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0],
            (LogRecord{1, LogLevel::Info, "g", "t", std::string(40000, 'm'), std::nullopt}));
  const std::string cut_letter = std::string(bound - 1, 'y') + std::string(kCutLineMarker);
  EXPECT_EQ(all[1], (LogRecord{std::nullopt, LogLevel::Raw, std::nullopt, std::nullopt, cut_letter,
                               std::nullopt}));
  const std::string cut_event =
      open + "<log4j:Message>" +
      std::string(bound - open.size() - std::string_view("<log4j:Message>").size(), 'c') +
      std::string(kCutLineMarker);
  EXPECT_EQ(all[2].level, LogLevel::Raw);
  EXPECT_EQ(all[2].message, cut_event);
  // The section runs to the end of the event, as one that is never closed does: up to its
  // closing tag, which is the event's.
  const std::string cut_message =
      "<log4j:Message><![CDATA[" +
      std::string(bound - std::string_view("<log4j:Message><![CDATA[").size(), 'z') +
      std::string(kCutLineMarker);
  EXPECT_EQ(all[3], (LogRecord{1, LogLevel::Info, "g", "t", cut_message.substr(24), std::nullopt}));
  EXPECT_EQ(all[4].message, "next");
  // The log has the lines as the page has them.
  EXPECT_EQ(test::read_file(game_log_file(root_, "main")),
            open + "<log4j:Message>" + std::string(40000, 'm') +
                "</log4j:Message></log4j:Event>\n" + cut_letter + "\n" + cut_event + "\n" + open +
                "\n" + cut_message + "\n</log4j:Event>\nnext\n");
}

// The cutter, read by read, at the edges that matter: a line of exactly the bound whose carriage
// return and line feed come in two reads is whole, as it would be in one; a longer one is cut
// with the marker; and each read says how its lines stand to the pipe's events. A read takes
// what one read of the pipe takes at most.
TEST(OutputCutterTest, ReadsCutAtAnyByteGiveTheSameLines) {
  const std::size_t bound = kMaxGameLineBytes;
  const std::string x(bound, 'x');
  const std::string cut = x + std::string(kCutLineMarker) + "\n";
  struct Case {
    std::string name;
    // What each read brings, read in as few reads as the room allows.
    std::vector<std::string> reads;
    std::string log;
    // For each read that gives lines: (closes, open_after).
    std::vector<std::pair<std::size_t, bool>> events;
  };
  const std::vector<Case> cases = {
      {"the bound ended by CR LF across two reads", {x + "\r", "\nnext\n"}, x + "\nnext\n", {}},
      {"the bound ended by CR LF in one read", {x + "\r\nnext\n"}, x + "\nnext\n", {}},
      {"one byte past the bound before CR LF", {x + "y\r", "\nnext\n"}, cut + "next\n", {}},
      {"the bound ended by CR alone at the end", {x + "\r"}, cut, {}},
      {"an event over three reads, another open at the end",
       {"raw\n<log4j:Event a>\n<log4j:Message>", "m</log4j:Message>\n", "</log4j:Event>\nr\n",
        "<log4j:Event b>\n"},
       "raw\n<log4j:Event a>\n<log4j:Message>m</log4j:Message>\n</log4j:Event>\nr\n"
       "<log4j:Event b>\n",
       {{0, true}, {33, true}, {15, false}, {0, true}, {0, false}}},
      {"an event that another opening line ends",
       {"<log4j:Event a>\n", "one\n<log4j:Event b>\n</log4j:Event>\n"},
       "<log4j:Event a>\none\n<log4j:Event b>\n</log4j:Event>\n",
       {{0, true}, {4, false}, {0, false}}},
  };
  for (const Case& c : cases) {
    OutputCutter cutter;
    std::string log;
    std::vector<std::pair<std::size_t, bool>> events;
    auto take = [&](std::size_t n) {
      std::size_t size = 0;
      for (const auto& batch : cutter.cut(n)) {
        log += batch.text;
        size += batch.text.size();
      }
      if (size > 0 || n == 0)
        events.emplace_back(cutter.events().closes, cutter.events().open_after);
    };
    for (const std::string& read : c.reads) {
      for (std::string_view rest = read; !rest.empty();) {
        const std::span<char> room = cutter.room();
        ASSERT_EQ(room.size(), kGameReadBytes) << c.name;
        const std::size_t n = std::min(rest.size(), room.size());
        std::memcpy(room.data(), rest.data(), n);
        take(n);
        rest.remove_prefix(n);
      }
    }
    (void)cutter.room();
    take(0);
    EXPECT_TRUE(log == c.log) << c.name << ": " << log.substr(0, 60) << "… (" << log.size()
                              << " bytes)";
    if (!c.events.empty()) {
      EXPECT_EQ(events, c.events) << c.name;
    }
  }
}

// A log opened to be emptied keeps the older lines until it is emptied (the game starts
// meanwhile), and holds the file alone till then: a second launcher of the same pack waits for it
// and then adds its lines without emptying the first one's.
TEST_F(GameStartTest, AnOlderLogIsEmptiedBeforeTheFirstLineAndOnlyByOne) {
  const fs::path log = dir_ / "game-main.log";
  test::write_file(log, "a line of the game before\n");
  platform::OutputFile first;
  ASSERT_FALSE(first.open_log(log, true));
  EXPECT_EQ(test::read_file(log), "a line of the game before\n");
  platform::OutputFile second;
  std::thread other([&] { EXPECT_FALSE(second.open_log(log, true)); });
  first.empty_log();
  EXPECT_EQ(test::read_file(log), "");
  EXPECT_FALSE(first.write("first\n"));
  other.join();
  EXPECT_FALSE(second.write("second\n"));
  EXPECT_FALSE(first.write("first again\n"));
  EXPECT_EQ(test::read_file(log), "first\nsecond\nfirst again\n");
}

TEST_F(GameStartTest, WaitingAndKilling) {
  auto ended = start(LaunchCommand{"/bin/sh", {"-c", "exit 5"}, game_dir_, 0}, 0);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(finish(*ended), 5);
  // An ended game is only collected.
  EXPECT_TRUE(block_on(kill_game(*ended->process)).ok());

  auto running =
      start(LaunchCommand{"/bin/sh", {"-c", "echo up; exec sleep 1000"}, game_dir_, 0}, 0);
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(records_.wait_for("up"));
  EXPECT_TRUE(block_on(kill_game(*running->process)).ok());
  EXPECT_EQ(finish(*running), 128 + 9);
}

// Whether any process's command line, which every user of the computer may read, holds the text.
bool on_a_command_line(const std::string& text) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    if (platform::read_file(it->path() / "cmdline", cmdline)) continue;
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// A version document's token in the JVM's arguments as well as the game's, on a Java that reads
// argument files and on one that does not (a stand-in that says it is Java 8 and runs the demo
// Java): the game gets the same arguments and properties, and its class path is its own.
TEST_F(GameStartTest, TheTokenIsOnNoCommandLineOnAnyJava) {
  const fs::path java8 = dir_ / "java8" / "java";
  fs::create_directories(java8.parent_path());
  test::write_file(java8, fmt::format("#!/bin/sh\n"
                                      "if [ \"$1\" = -version ]; then\n"
                                      "  echo 'openjdk version \"1.8.0_392\"' >&2; exit 0\n"
                                      "fi\n"
                                      "exec '{}' \"$@\"\n",
                                      test::demo_java().string()));
  fs::permissions(java8, fs::perms::owner_all);
  auto probed = block_on(java_major_of(java8));
  ASSERT_TRUE(probed.ok()) << probed.error().display();
  ASSERT_EQ(probed->major, 8u);

  VersionInfo modern;
  modern.id = "1.20.1";
  modern.main_class = "net.minecraft.client.main.Main";
  modern.arguments = Arguments{{"--username", "${auth_player_name}", "--accessToken",
                                "${auth_access_token}", "--gameDir", "${game_directory}"},
                               {"-Dleak=${auth_access_token}", "-cp", "${classpath}"}};
  VersionInfo legacy;
  legacy.id = "1.12.2";
  legacy.main_class = modern.main_class;
  legacy.minecraft_arguments =
      "--username ${auth_player_name} --accessToken ${auth_access_token} --gameDir "
      "${game_directory}";
  GameFiles files;
  files.client_jar = test::demo_client_jar_file();
  files.natives = dir_ / "natives";
  files.asset_index = "5";
  // A token of this run alone: another test's game may show its own.
  const std::string token = random_hex(16);
  LaunchSettings settings = offline_settings("Steve");
  settings.access_token = token;
  settings.memory_mb = 256;
  const nlohmann::json modern_argv = {"--username", "Steve",     "--accessToken",
                                      token,        "--gameDir", game_dir_.string()};
  nlohmann::json legacy_argv = modern_argv;
  for (const char* a : {"--width", "1280", "--height", "720"})
    legacy_argv.push_back(a);
  // A starter left by another build of the launcher is written anew.
  fs::create_directories(game_starter_jar(root_).parent_path());
  test::write_file(game_starter_jar(root_), "an older starter");

  struct Case {
    std::string name;
    const VersionInfo& version;
    fs::path java;
    std::uint32_t major;
    const nlohmann::json& argv;
  };
  for (const Case& c : {Case{"modern on 17", modern, test::demo_java(), 17, modern_argv},
                        Case{"modern on 8", modern, java8, probed->major, modern_argv},
                        Case{"legacy on 8", legacy, java8, probed->major, legacy_argv}}) {
    records_.clear();
    test::LogCapture log;
    auto command = build_command_line(root_, game_dir_, c.version, files, c.java, settings,
                                      Platform::linux_x64());
    ASSERT_TRUE(command.ok()) << c.name;
    auto game = block_on(start_game(*command, root_, "main", c.major, token, records_.sink()));
    ASSERT_TRUE(game.ok()) << c.name << ": " << game.error().display();
    ASSERT_TRUE(records_.wait_for("Demo game ready")) << c.name;
    EXPECT_FALSE(on_a_command_line(token)) << c.name;

    auto launch = test::read_json_file(game_dir_ / "pellomire-demo/launch.json");
    EXPECT_EQ(launch["argv"], c.argv) << c.name;
    EXPECT_EQ(launch["properties"]["java.class.path"], files.client_jar.string()) << c.name;
    if (c.version.arguments) {
      EXPECT_EQ(launch["properties"]["leak"], token) << c.name;
    }
    for (const auto& line : log.lines())
      EXPECT_EQ(line.find(token), std::string::npos) << line;

    test::drop_demo_commands(game_dir_, "exit 0\n");
    EXPECT_EQ(finish(*game), 0) << c.name;
    remove_argument_file(*game);
  }
  EXPECT_NE(test::read_file(game_starter_jar(root_)), "an older starter");
  EXPECT_TRUE(fs::is_empty(tmp_dir(root_)));
}

// The argument files launchers left when they died go at the next launch; one of a launcher that
// runs (this one) stays, and so does what is not an argument file.
TEST_F(GameStartTest, ArgumentFilesOfLaunchersThatEndedAreRemoved) {
  const fs::path tmp = tmp_dir(root_);
  fs::create_directories(tmp);
  const std::string mark = platform::process_mark();
  const std::string number = mark.substr(0, mark.find('.'));
  const fs::path running = tmp / ("game-main-" + mark + "-0a1b2c3d.args");
  // This process's number with another start: a launcher that had it before.
  const fs::path ended = tmp / ("game-my-pack-" + number + ".1-0a1b2c3d.args");
  const fs::path unmarked = tmp / "game-my-pack-0a1b2c3d.args";
  const fs::path archive = tmp / "OpenJDK17U-jre.zip";
  for (const auto& f : {running, ended, unmarked, archive})
    test::write_file(f, "\"--accessToken\"\n\"old\"\n");
  auto game = start(LaunchCommand{"/bin/sh", {"-c", "exit 0"}, game_dir_, 0}, 17);
  ASSERT_TRUE(game.ok()) << game.error().display();
  EXPECT_EQ(finish(*game), 0);
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(unmarked));
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(GameStartTest, WhatCannotBeStartedSaysWhatIsMissing) {
  fs::create_directories(root_);
  test::write_file(dir_ / "file", "");
  struct Case {
    std::string name;
    fs::path root;
    LaunchCommand command;
    std::string want;
  };
  const fs::path blocked_root = dir_ / "blocked";
  fs::create_directories(blocked_root);
  test::write_file(blocked_root / "logs", "not a folder");
  for (const Case& c : {
           Case{"program", root_, LaunchCommand{dir_ / "no-java", {}, game_dir_, 0},
                (dir_ / "no-java").string()},
           Case{"game folder", root_, LaunchCommand{"/bin/sh", {}, dir_ / "file" / "game", 0},
                (dir_ / "file" / "game").string()},
           Case{"logs", blocked_root, LaunchCommand{"/bin/sh", {}, game_dir_, 0},
                (blocked_root / "logs").string()},
       }) {
    auto game = block_on(start_game(c.command, c.root, "main", 17, kGameToken, records_.sink()));
    ASSERT_FALSE(game.ok()) << c.name;
    EXPECT_EQ(game.error().kind(), ErrorKind::Io) << c.name;
    EXPECT_NE(game.error().display().find(c.want), std::string::npos) << game.error().display();
    // No argument file is left behind.
    std::error_code ec;
    if (fs::exists(tmp_dir(c.root))) {
      EXPECT_TRUE(fs::is_empty(tmp_dir(c.root), ec)) << c.name;
    }
  }
}

}  // namespace
}  // namespace pellomire::core
