// What a bug report carries, made on this machine: the log tails, the game log rendered back,
// secret masking, the settings section, the folder listings, the compression within the
// service's limit, the image codecs and the screenshots.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/accounts/auth.hpp"
#include "core/base/gzip.hpp"
#include "core/base/image.hpp"
#include "core/base/runtime.hpp"
#include "core/diagnostics/bugreport.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/region.hpp"
#include "tests/support/image_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Rgba;
using test::TempDir;

// Copied into a std::string so the tables below can build their expected texts with +.
const std::string kHidden(auth::kHidden);

// Undoes the gzip layer so the tests can compare what was packed. A stream that does not end
// properly is reported as a test failure, and whatever was inflated up to that point is still
// returned.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapping only, so a bare
  // deflate or zlib stream would fail here. zlib also checks the trailer's checksum and length in
  // this mode.
  inflateInit2(&z, 16 + 15);
  std::string out;
  char buf[65536];
  // The zlib field is not const in its default build, hence the cast; inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Leaves on Z_STREAM_END or on the first error. Input that stops short cannot loop forever: once
  // no more progress is possible inflate gives Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out holds the room left over, so the difference is what this round produced; the last
    // round usually fills only part of the buffer.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The age is counted back from the same moment the test hands to the code it checks, so limits can
// be hit to the second. A negative age gives a time in the future.
void set_age(const fs::path& p, std::chrono::seconds age, FileTime now) {
  fs::last_write_time(p, now - age);
}

// ---- log tails --------------------------------------------------------------------------------

TEST(ReadTail, StartsAtALineWhenCutAndNeverReadsPastItsLimit) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t limit;
    std::string text;
    bool truncated;
  };
  // One byte over: the last 13 of 14 bytes are "first\nsecond\n", which start in the middle of a
  // line, so all up to the first line feed goes. With no line feed to start after, the raw tail is
  // kept. In the fifth row the 9 bytes begin with the second half of "я", which goes with its
  // broken line. In the last row there is no line to skip to, so the stray half letter becomes
  // U+FFFD and "б" stays whole.
  const Case cases[] = {
      {"exactly the limit", "first\nsecond\n", 13, "first\nsecond\n", false},
      {"one byte over", "xfirst\nsecond\n", 13, "second\n", true},
      {"no line feed in the tail", "0123456789", 4, "6789", true},
      {"empty", "", 10, "", false},
      {"cut inside a letter, a line after", "яя\nдом\n", 9, "дом\n", true},
      {"cut inside a letter, no line", "aяб", 3, "\xEF\xBF\xBD\xD0\xB1", true},
  };
  for (const auto& c : cases) {
    auto path = dir / "log.txt";
    test::write_file(path, c.content);
    auto tail = read_tail(path, c.limit);
    // Fatal, because the lines after it dereference the optional.
    ASSERT_TRUE(tail.has_value()) << c.what;
    EXPECT_EQ(tail->text, c.text) << c.what;
    EXPECT_EQ(tail->truncated, c.truncated) << c.what;
  }
  // A missing file and a folder both give an empty optional, which differs from the empty text
  // that an empty file gives.
  EXPECT_FALSE(read_tail(dir / "missing.log", 100).has_value());
  EXPECT_FALSE(read_tail(dir.path(), 100).has_value());
  // A file with no end gives what it held when it was opened, not what it grows to.
  auto endless = read_tail("/dev/zero", 1024);
  ASSERT_TRUE(endless.has_value());
  EXPECT_EQ(endless->text, "");
}

TEST(ReadTail, UnreadableFileGivesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  auto path = dir / "locked.log";
  test::write_file(path, "secret\n");
  // Only the file's own permission bits are taken away; the folder stays writable, so the file can
  // still be removed.
  fs::permissions(path, fs::perms::none);
  EXPECT_FALSE(read_tail(path, 100).has_value());
}

// ---- the game log rendered back ---------------------------------------------------------------

TEST(RenderGameLog, WritesEachRecordAsTheGameWouldHave) {
  // Takes its arguments in the order they appear in a rendered line, thread before logger, while
  // LogRecord stores the logger first. Both are optional strings, so a swap would compile without
  // a word.
  auto rec = [](std::optional<std::uint64_t> time, LogLevel level,
                std::optional<std::string> thread, std::optional<std::string> logger,
                std::string message, std::optional<std::string> throwable = std::nullopt) {
    return LogRecord{time,
                     level,
                     std::move(logger),
                     std::move(thread),
                     std::move(message),
                     std::move(throwable)};
  };
  struct Case {
    LogRecord record;
    const char* text;
  };
  // 45,296,000 ms is 12 h 34 min 56 s. The fourth row adds a whole day and 999 ms, and both
  // vanish: only the time of day in whole seconds is written. A logger is cut to what follows its
  // last dot, except "a.b.", where nothing follows and the name stays whole. Raw records keep
  // their message untouched, spaces included, while a throwable loses its trailing white space,
  // the ideographic and no-break spaces too.
  const Case cases[] = {
      {rec(45'296'000, LogLevel::Warn, "main", "a.b.Client", "x"),
       "[12:34:56Z] [main/WARN] [Client]: x\n"},
      {rec(std::nullopt, LogLevel::Warn, std::nullopt, std::nullopt, "x"), "[WARN]: x\n"},
      {rec(0, LogLevel::Error, std::nullopt, "Client", "x", "t  "),
       "[00:00:00Z] [ERROR] [Client]: x\nt\n"},
      {rec(86'400'000 + 3'600'000 + 61'999, LogLevel::Raw, std::nullopt, std::nullopt, "  raw "),
       "[01:01:01Z]   raw \n"},
      {rec(std::nullopt, LogLevel::Raw, std::nullopt, std::nullopt, "plain"), "plain\n"},
      {rec(std::nullopt, LogLevel::Info, "t", "a.b.", "m"), "[t/INFO] [a.b.]: m\n"},
      {rec(std::nullopt, LogLevel::Fatal, std::nullopt, "Boot", "two\nlines",
           "java.lang.Error\n\tat x\u3000\u00a0\n"),
       "[FATAL] [Boot]: two\nlines\njava.lang.Error\n\tat x\n"},
      {rec(std::nullopt, LogLevel::Trace, std::nullopt, std::nullopt, ""), "[TRACE]: \n"},
      {rec(std::nullopt, LogLevel::Debug, std::nullopt, std::nullopt, "d"), "[DEBUG]: d\n"},
  };
  std::vector<LogRecord> all;
  std::string expected;
  for (const auto& c : cases) {
    // Each record is rendered alone first, so a failure points at one row; the run over all of
    // them then shows that nothing is put between records.
    EXPECT_EQ(render_game_log({c.record}), c.text);
    all.push_back(c.record);
    expected += c.text;
  }
  EXPECT_EQ(render_game_log(all, 4096), expected);
  EXPECT_EQ(render_game_log({}), "");
}

// ---- secrets ----------------------------------------------------------------------------------

TEST(Secrets, OnlyTokensLongerThanSevenBytesInAccountOrder) {
  // "short" has 5 bytes and is left out, while "12345678" has 8 and is just long enough.
  // "access-token-1" belongs to both accounts and is listed once, at the place where it first
  // appears.
  Account a{"Steve", "u", "access-token-1", "short"};
  Account b{"Alex", "v", "12345678", "access-token-1"};
  EXPECT_EQ(secret_list({a, b}), (std::vector<std::string>{"access-token-1", "12345678"}));
  EXPECT_TRUE(secret_list({}).empty());
}

TEST(Secrets, MaskingHidesTokensWhereverTheyStand) {
  // The second secret holds a slash and a quote, so that its JSON-escaped form differs from its
  // plain one and both have to be found.
  const std::vector<std::string> secrets = {"tok3n-AbCdEf", "a/b\"c-long"};
  struct Case {
    std::string in;
    std::string out;
  };
  // Two ways of masking meet here: whatever follows --accessToken, known or not, and the known
  // secrets wherever they stand. The value ends at white space, U+3000 included, and separators
  // are kept as written. A flag with no value is left as it is, and the flag's case matters. A
  // known token after the flag gives one mask, not a mask of a mask.
  const Case cases[] = {
      {"x --accessToken abc123 --version 1", "x --accessToken " + kHidden + " --version 1"},
      {"--accessToken=abc", "--accessToken=" + kHidden},
      {"--accessToken =\tabc", "--accessToken =\t" + kHidden},
      {"--accessToken\n", "--accessToken\n"},
      {"--accessToken", "--accessToken"},
      {"--accessToken abc\u3000next", "--accessToken " + kHidden + "\u3000next"},
      {"--ACCESSTOKEN abc", "--ACCESSTOKEN abc"},
      {"--accessToken x --accessToken y", "--accessToken " + kHidden + " --accessToken " + kHidden},
      {"url?t=tok3n-AbCdEf&x=1", "url?t=" + kHidden + "&x=1"},
      {"tok3n-AbCdEftok3n-AbCdEf", kHidden + kHidden},
      {"--accessToken tok3n-AbCdEf done", "--accessToken " + kHidden + " done"},
      {R"({"t":"a\/b\"c-long"})", R"({"t":")" + kHidden + R"("})"},
      {"a/b\"c-long", kHidden},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_secrets(c.in, secrets), c.out) << c.in;
}

TEST(Secrets, MaskingALongLogIsOnePass) {
  // Ten thousand tokens in a six-megabyte text: replacing in place would move the text once
  // for each of them.
  std::string line = "session tok3n-AbCdEf given, " + std::string(600, 'x') + "\n";
  // Each line has 629 bytes, 12 of them the token, which makes about 6.3 MB in all.
  std::string text;
  for (int i = 0; i < 10'000; ++i)
    text += line;
  std::string masked = mask_secrets(text, {"tok3n-AbCdEf"});
  EXPECT_EQ(masked.find("tok3n"), std::string::npos);
  // Each 12-byte token gives way to one mask, and nothing else may change the length. Should the
  // mask be shorter than 12 bytes, the unsigned difference wraps and the sum wraps back to the
  // right value.
  EXPECT_EQ(masked.size(), text.size() + 10'000 * (kHidden.size() - 12));
}

// ---- the settings section -----------------------------------------------------------------------

TEST(SettingsSection, IsTheConfigWithoutTheAccountWithTheRegionInUse) {
  // The region is state shared by the whole process, and settings_section reads it for
  // active_region. It is set here so the result does not depend on which test ran before.
  apply_region(home_region());
  Config c = default_config();
  nlohmann::json s = settings_section(c);
  ASSERT_TRUE(s.is_object());
  EXPECT_FALSE(s.contains("account"));
  EXPECT_EQ(s["memory_mb"], 4096);
  EXPECT_EQ(s["hide_on_launch"], true);
  EXPECT_EQ(s["button_sound"], "click");
  // nlohmann::json keeps object keys sorted, so the dump has one fixed spelling whatever order the
  // members were filled in.
  EXPECT_EQ(s["window"].dump(), R"({"fullscreen":false,"height":720,"width":1280})");
  EXPECT_TRUE(s["pack"].is_null());
  EXPECT_TRUE(s["route"].is_null());
  EXPECT_EQ(s["active_region"], "eu");
  // The full list of keys is pinned, not just the absence of the account: a setting newly added to
  // the section fails here until someone decides it may go into a report.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_region", "auth_url", "button_sound",
                                            "extra_jvm_args", "hide_on_launch", "java_override",
                                            "memory_mb", "optional", "pack", "packs_url", "parts",
                                            "route", "schema", "tuning", "window"}));

  // Compared as a whole dump, so neither the tokens nor the name can turn up under some other key
  // either.
  Config signed_in = c;
  signed_in.account = Account{"Steve", "uuid", "access-secret", "client-secret"};
  EXPECT_EQ(settings_section(signed_in).dump(), s.dump());

  // The config gives "b" before "a" and "tier" before "quiet"; the section gives them sorted at
  // each level. A null value is kept as a null, not dropped.
  auto parsed = parse_config(
      R"({"optional":{"b":{"z":true,"a":false},"a":{"m":true}},"tuning":{"p":{"tier":null,"quiet":true}}})");
  ASSERT_TRUE(parsed.ok());
  auto sorted = settings_section(*parsed);
  EXPECT_EQ(sorted["optional"].dump(), R"({"a":{"m":true},"b":{"a":false,"z":true}})");
  EXPECT_EQ(sorted["tuning"].dump(), R"({"p":{"quiet":true,"tier":null}})");

  // The same config gives another active_region once the region changes, so the value comes from
  // the region in use and not from the config.
  apply_region(region_table()[1]);
  EXPECT_EQ(settings_section(c)["active_region"], "ru");
  // Put back for the tests that run later in the same process.
  apply_region(home_region());

  Config odd = c;
  // \xff cannot occur in UTF-8, so this path has no JSON form. The whole section then becomes
  // null, and the caller gets no exception.
  odd.java_override = fs::path(std::string("/opt/java\xff"));
  EXPECT_TRUE(settings_section(odd).is_null());
}

// ---- folder listings ----------------------------------------------------------------------------

TEST(Listings, CrashFilesAreTheNewestOfTheLastThreeDays) {
  TempDir dir;
  // One moment serves for setting the ages and for the query; reading the clock again would blur
  // the edge of the three days.
  const FileTime now = FileTime::clock::now();
  auto put = [&](const std::string& name, std::chrono::seconds age) {
    test::write_file(dir / name, "x");
    set_age(dir / name, age, now);
  };
  // Three days are 259,200 seconds. One second more is too old, and exactly three days, put next,
  // still counts.
  put("crash-old.txt", 259'201s);
  EXPECT_FALSE(newest_recent_file(dir.path(), "crash-", ".txt", now));
  put("crash-edge.txt", 259'200s);
  EXPECT_EQ(newest_recent_file(dir.path(), "crash-", ".txt", now), dir / "crash-edge.txt");
  put("crash-new.txt", 10s);
  // These three are younger than crash-new.txt but must lose to it: prefix and suffix are matched
  // with their case, and the suffix must be the very end of the name.
  put("CRASH-newer.txt", 1s);
  put("crash-newer.TXT", 1s);
  put("crash-future.txt.bak", 0s);
  // A fitting name is not enough: the folder, though just created, is passed over, and so is the
  // link.
  fs::create_directory(dir / "crash-folder.txt");
  fs::create_symlink(dir / "crash-new.txt", dir / "crash-link.txt");
  EXPECT_EQ(newest_recent_file(dir.path(), "crash-", ".txt", now), dir / "crash-new.txt");
  // A time ahead of the clock counts as recent and as the newest, so a file stamped before the
  // clock was set back is still found.
  put("crash-ahead.txt", -60s);
  EXPECT_EQ(newest_recent_file(dir.path(), "crash-", ".txt", now), dir / "crash-ahead.txt");
  EXPECT_FALSE(newest_recent_file(dir / "none", "crash-", ".txt", now));
}

TEST(Listings, SafeFileNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The limit is 80 bytes inclusive. Dots, dashes and underscores may stand inside a name, but a
  // dot or a dash may not begin it. Spaces, slashes and letters outside ASCII are refused
  // anywhere.
  const Case cases[] = {
      {"crash-2024-01-01_12.00.00-client.txt", true},
      {"hs_err_pid42.log", true},
      {"a", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {"crash report.txt", false},
      {"crash-отчёт.txt", false},
      {"-crash.txt", false},
      {".hidden", false},
      {"a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_safe_file_name(c.name), c.safe) << c.name;
}

TEST(Listings, ModsAreTheFirst2000FilesByTheBytesOfTheirNames) {
  TempDir dir;
  for (int i = 0; i < 2'500; ++i)
    test::write_file(dir / fmt::format("mod-{:04}.jar", i), std::string(i % 7, 'x'));
  test::write_file(dir / "Zeta.jar", "zz");
  test::write_file(dir / "Alpha.txt", "a");
  // Its name would sort first of all, so a folder that was listed, or entered, would show at once
  // in mods[0].
  fs::create_directory(dir / "Aaa-folder");
  test::write_file(dir / "Aaa-folder" / "inner.jar", "x");
  auto mods = list_mods(dir.path());
  ASSERT_EQ(mods.size(), 2'000u);
  EXPECT_EQ(mods[0].name, "Alpha.txt");
  EXPECT_EQ(mods[0].size, 1u);
  EXPECT_EQ(mods[1].name, "Zeta.jar");
  EXPECT_EQ(mods[2].name, "mod-0000.jar");
  // Two places are taken by the capitals, leaving 1,998 for the numbered files, from 0000 to 1997.
  EXPECT_EQ(mods[1999].name, "mod-1997.jar");
  // File i was written with i % 7 bytes, here 2.
  EXPECT_EQ(mods[1999].size, 1997u % 7);
  EXPECT_TRUE(list_mods(dir / "none").empty());
}

TEST(Listings, ScreenshotsAreTheThreeNewestPngsOfHalfAnHour) {
  TempDir dir;
  const FileTime now = FileTime::clock::now();
  auto put = [&](const std::string& name, std::chrono::seconds age) {
    test::write_file(dir / name, "x");
    set_age(dir / name, age, now);
  };
  // The ending is matched whatever its case. old.png is a minute past the half hour, and edge.png,
  // at exactly 1,800 seconds, is still in.
  put("Shot.PNG", 600s);
  put("old.png", 1'860s);
  put("edge.png", 1'800s);
  put("note.txt", 1s);
  auto shots = recent_screenshots(dir.path(), now);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].path, dir / "Shot.PNG");
  EXPECT_EQ(shots[1].path, dir / "edge.png");
  // With these there are four that fit; the list runs from the newest, so edge.png is the one that
  // drops out.
  put("a.png", 30s);
  put("b.png", 20s);
  shots = recent_screenshots(dir.path(), now);
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0].path, dir / "b.png");
  EXPECT_EQ(shots[1].path, dir / "a.png");
  EXPECT_EQ(shots[2].path, dir / "Shot.PNG");
}

// ---- compression within the limit ---------------------------------------------------------------

TEST(Compression, GzipStreamsCarryNoNameNoTimeAndNoSystem) {
  auto gz = gzip_compress("hello, world\n", 6);
  ASSERT_TRUE(gz.ok());
  // Ten bytes of header and eight of trailer are the least a gzip stream can have around its data.
  ASSERT_GE(gz->size(), 18u);
  // After the two signature bytes and the method come zero flags, meaning no file name, then four
  // zero bytes of time, and 255 for an unknown system. Equal input thus gives no hint of when or
  // where it was packed. The length is given because the literal holds zero bytes.
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(*gz), "hello, world\n");
  auto empty = gzip_compress("", 6);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(gunzip(*empty), "");
  // Half hard to compress and half trivial, and at 6 MB far larger than a single buffer, so both
  // directions have to go round their loops many times.
  std::string big = test::noise_text(3'000'000) + std::string(3'000'000, 'a');
  EXPECT_EQ(gunzip(gzip_compress(big, 6).value()), big);
}

TEST(Compression, CutsKeepTheSecondHalfFromALineStart) {
  std::string no_lf = test::noise_text(10'000);
  // With no line feed after the middle the cut falls exactly half-way.
  EXPECT_EQ(second_half(no_lf), no_lf.substr(5'000));
  std::string lf = test::noise_text(10'000);
  lf[6'000] = '\n';
  // The first line feed after the middle is at 6,000, so the kept part starts at 6,001 and has
  // 10,000 - 6,001 = 3,999 bytes.
  EXPECT_EQ(second_half(lf).size(), 3'999u);
  // Half-way falls inside "я" (two bytes): the cut moves on to the next letter.
  std::string letters = "aaaяbbbb";  // 9 bytes: half is 4, inside the letter
  EXPECT_EQ(second_half(letters), "bbbb");
}

TEST(Compression, ASmallReportIsSentWholeAsCompactJson) {
  BugReport r;
  r.device = "0123456789abcdef0123456789abcdef";
  r.version = "1.2.3";
  r.pack = "demo";
  // Given as b, a and expected as a, b: inside the settings the keys are sorted, while the
  // report's own members keep a fixed order.
  r.settings = nlohmann::json{{"b", 1}, {"a", nullptr}};
  r.mods = {{"a.jar", 10}};
  r.files = {{"launcher.log", "line\n", true}};
  auto body = compress_report(r);
  ASSERT_TRUE(body.ok());
  // The exact text is compared, so order, spacing and the empty object for unset specs are all
  // part of what is promised.
  EXPECT_EQ(gunzip(*body),
            R"({"device":"0123456789abcdef0123456789abcdef","version":"1.2.3","pack":"demo",)"
            R"("specs":{},"settings":{"a":null,"b":1},"mods":[{"name":"a.jar","size":10}],)"
            R"("files":[{"name":"launcher.log","text":"line\n","truncated":true}]})");
}

TEST(Compression, OversizedReportsCutTheLongestTextUntilTheyFit) {
  // The two seeds give two different texts, so the checks below can tell which log was cut. The
  // noise has no line feeds, which makes each cut exactly half.
  BugReport r;
  r.files = {{"launcher.log", test::noise_text(800'000, 1), false},
             {"game-demo.log", test::noise_text(800'000, 2), false},
             {"crash.txt", "short\n", false}};
  // The report is changed in place: the texts are halved inside r until the packed body fits, and
  // the checks below read the result from r. Here 1.6 MB of noise becomes 1.2 MB, still too much,
  // and then 0.8 MB.
  auto body = compress_report(r);
  ASSERT_TRUE(body.ok());
  EXPECT_LE(body->size(), kMaxReportBody);
  auto doc = nlohmann::json::parse(gunzip(*body));
  // Equal lengths: the later one went first; then the other was the longest.
  EXPECT_EQ(doc["files"][1]["text"].get<std::string>(), r.files[1].text);
  EXPECT_EQ(r.files[1].text, test::noise_text(800'000, 2).substr(400'000));
  EXPECT_EQ(r.files[0].text, test::noise_text(800'000, 1).substr(400'000));
  EXPECT_TRUE(r.files[1].truncated);
  EXPECT_TRUE(r.files[0].truncated);
  EXPECT_EQ(r.files[2].text, "short\n");
  EXPECT_FALSE(r.files[2].truncated);
}

// The noise in specs cannot be cut and alone exceeds the limit, so the cutting goes on as long as
// it may. A text of 4,096 bytes is halved once to 2,048 and is then too short to cut again; one of
// 4,095 is not touched.
TEST(Compression, TextsUnder4096BytesAreNeverCut) {
  for (std::size_t length : {4'095u, 4'096u}) {
    BugReport r;
    r.specs = nlohmann::json{{"filler", test::noise_text(1'300'000)}};
    r.files = {{"crash.txt", std::string(length, 'c'), false}};
    auto body = compress_report(r);
    ASSERT_TRUE(body.ok());
    // Running out of texts to cut is not an error: the body comes back over the limit, and whoever
    // sends it has to look at its size.
    EXPECT_GT(body->size(), kMaxReportBody);
    EXPECT_EQ(r.files[0].text.size(), length == 4'095 ? 4'095u : 2'048u) << length;
    EXPECT_EQ(r.files[0].truncated, length == 4'096) << length;
  }
  // With no files there is nothing to cut from the start, and the call must still return.
  BugReport none;
  none.specs = nlohmann::json{{"filler", test::noise_text(1'300'000)}};
  auto body = compress_report(none);
  ASSERT_TRUE(body.ok());
  EXPECT_GT(body->size(), kMaxReportBody);
}

TEST(Gathering, ThePackIsTheGivenOneElseTheConfiguredOneAndOnlyASafeId) {
  TempDir dir;
  const fs::path root = dir.path();
  // No launcher.log: the game's files come first.
  test::write_file(game_log_file(root, "main"), "plain line\n");
  const fs::path inst = instance_dir(root, "main");
  // The space and the Cyrillic letters make this an unsafe name, so the report carries the file as
  // crash-report.txt. hs_err_pid1.log is a safe name and keeps its own.
  test::write_file(inst / "crash-reports" / "crash-2026 отчёт.txt", "crash\n");
  test::write_file(inst / "hs_err_pid1.log", "jvm\n");
  test::write_file(inst / "mods" / "a.jar", "a");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> configured;
    std::optional<std::string> pack;
  };
  // A given pack wins even when it is no good: "Main" and "a/b" lead to no pack at all, not back
  // to the configured "main". A configured id has to pass the same check.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "main", "main"},
      {"main", std::nullopt, "main"},
      {"Main", "main", std::nullopt},
      {"a/b", "main", std::nullopt},
      {std::nullopt, "Main", std::nullopt},
  };
  for (const auto& c : cases) {
    Config config = default_config();
    config.pack = c.configured;
    auto g = gather_bug_report(root, config, c.given, {});
    ASSERT_TRUE(g.ok()) << g.error().display();
    auto doc = nlohmann::json::parse(gunzip(g->body));
    std::vector<std::string> names;
    for (const auto& f : g->files)
      names.push_back(f.name);
    // Without a pack none of the game's files are looked for, so both the file list and the mods
    // are empty; the mods are then an empty array and not null.
    if (c.pack) {
      EXPECT_EQ(doc["pack"], *c.pack);
      // The order is fixed: the game log, the crash report, then the log of the Java machine's own
      // crash.
      EXPECT_EQ(names,
                (std::vector<std::string>{"game-main.log", "crash-report.txt", "hs_err_pid1.log"}));
      EXPECT_EQ(doc["mods"].size(), 1u);
      EXPECT_EQ(doc["files"][0]["text"], "plain line\n");
    } else {
      EXPECT_TRUE(doc["pack"].is_null())
          << c.given.value_or("-") << " " << c.configured.value_or("-");
      EXPECT_TRUE(names.empty());
      EXPECT_EQ(doc["mods"], nlohmann::json::array());
    }
    EXPECT_EQ(doc["device"].get<std::string>().size(), 32u);
    EXPECT_TRUE(doc["specs"].is_object());
    EXPECT_FALSE(doc["settings"].contains("account"));
  }
}

TEST(Gathering, TheSurveyKeepsTheOrderOfItsMembers) {
  TempDir dir;
  auto g = gather_bug_report(dir.path(), default_config(), std::nullopt,
                             {display_info(1920, 1080, 1.25, std::string("Монитор"))});
  ASSERT_TRUE(g.ok()) << g.error().display();
  // Parsed as ordered_json because plain json would sort the keys and hide the very order being
  // tested.
  auto doc = nlohmann::ordered_json::parse(gunzip(g->body));
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
      out.push_back(it.key());
    return out;
  };
  // Of the survey's members, those this computer has, in the survey's own order.
  std::vector<std::string> expected;
  for (const char* key :
       {"os", "kernel", "arch", "cpu", "memoryMb", "gpus", "displays", "disk", "allocatedMb"}) {
    if (doc["specs"].contains(key)) expected.push_back(key);
  }
  EXPECT_EQ(keys(doc["specs"]), expected);
  EXPECT_EQ(keys(doc["specs"]["displays"][0]),
            (std::vector<std::string>{"width", "height", "scale", "name"}));
  if (doc["specs"].contains("cpu")) {
    // Only the first key is pinned, since the processor's other members may differ between
    // machines.
    EXPECT_EQ(keys(doc["specs"]["cpu"]).front(), "name");
  }
  if (doc["specs"].contains("disk")) {
    EXPECT_EQ(keys(doc["specs"]["disk"]), (std::vector<std::string>{"totalMb", "freeMb"}));
  }
}

// ---- the service's texts ------------------------------------------------------------------------

TEST(ServiceTexts, ReportNumbersRefusalsAndStatuses) {
  struct Number {
    std::string text;
    bool ok;
  };
  // The rule is 36 characters, each a hex digit of either case or a dash; where the dashes stand
  // is not checked, so 36 dashes pass. The last row has the right length of 36 bytes, because "я"
  // takes two, and fails for its letter alone.
  const Number numbers[] = {
      {"0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2a", true},
      {"0F8C2A4E-1B3D-4C5E-8F6A-7B8C9D0E1F2A", true},
      {"0f8c2a4e1b3d4c5e8f6a7b8c9d0e1f2a0000", true},
      {"------------------------------------", true},
      {"0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2", false},
      {"0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2ab", false},
      {"0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2g", false},
      {"0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2 ", false},
      {"0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1fя", false},
  };
  for (const auto& n : numbers)
    EXPECT_EQ(is_report_number(n.text), n.ok) << n.text;

  struct Body {
    std::string text;
    std::optional<std::string> message;
  };
  // An empty message is still a message and differs from having none. An array gives its first
  // element, as if that were errorMessage. A null, a number, text after the JSON or no JSON at all
  // gives nothing.
  const Body bodies[] = {
      {R"({"errorMessage":"Уже отправлено"})", "Уже отправлено"},
      {R"({"errorMessage":"","other":1})", ""},
      {R"(  {"errorMessage":"x"}  )", "x"},
      {R"(["x"])", "x"},
      {R"({"errorMessage":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"errorMessage":5})", std::nullopt},
      {R"({"errorMessage":"x"} tail)", std::nullopt},
      {"Internal Server Error", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& b : bodies)
    EXPECT_EQ(parse_refusal(b.text), b.message) << b.text;

  // A status with a known reason has it in brackets; 599 has none, so the number stands alone with
  // no empty brackets.
  EXPECT_EQ(status_with_reason(500), "500 (внутренняя ошибка сервера)");
  EXPECT_EQ(status_with_reason(599), "599");
  EXPECT_EQ(session_expired_text(), "Сессия больше не действительна, войдите заново");
}

// ---- images -------------------------------------------------------------------------------------

TEST(Images, SizesFitWithinTheLongestSide) {
  struct Case {
    ImageSize from;
    ImageSize to;
  };
  // 1000x3000 is scaled by 1920 / 3000 = 0.64, which gives a width of 640. Pictures that fit are
  // not enlarged. The height of 1 in 1921x1 must not sink to 0, which would leave no picture.
  const Case cases[] = {
      {{3840, 2160}, {1920, 1080}}, {{1920, 1200}, {1920, 1200}}, {{1000, 3000}, {640, 1920}},
      {{1921, 1}, {1920, 1}},       {{5000, 5000}, {1920, 1920}}, {{100, 50}, {100, 50}},
  };
  for (const auto& c : cases) {
    ImageSize got = fit_within(c.from, 1920);
    EXPECT_EQ(got.width, c.to.width) << c.from.width << "x" << c.from.height;
    EXPECT_EQ(got.height, c.to.height) << c.from.width << "x" << c.from.height;
  }
}

TEST(Images, ScalingAveragesTheAreaEachPixelCovers) {
  RgbImage img{4, 2, {}};
  // Row 0: 0, 40, 80, 120 (grey); row 1: 200 everywhere.
  for (std::uint8_t v : {0, 40, 80, 120, 200, 200, 200, 200})
    for (int k = 0; k < 3; ++k)
      img.pixels.push_back(v);
  // Each output pixel covers a block of two by two: (0 + 40 + 200 + 200) / 4 = 110 and (80 + 120 +
  // 200 + 200) / 4 = 150.
  RgbImage half = scale_down(img, {2, 1});
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{110, 110, 110, 150, 150, 150}));

  // Three pixels into two: each output pixel takes one and a half source pixels.
  RgbImage row{3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180}};
  RgbImage two = scale_down(row, {2, 1});
  // The middle pixel is shared by halves: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 = 150.
  // Taking the nearest source pixel would give neither.
  EXPECT_EQ(two.pixels, (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));
}

TEST(Images, FormatsAreTakenFromTheContentBeforeTheName) {
  EXPECT_EQ(image_format_from_signature(std::string("\x89PNG\r\n\x1a\n", 8)), ImageFormat::Png);
  EXPECT_EQ(image_format_from_signature("\xff\xd8\xff\xe0"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_signature("GIF89a"), ImageFormat::Gif);
  // RIFF alone also opens other kinds of file, so WEBP must follow after the four bytes of length,
  // here filled with dots.
  EXPECT_EQ(image_format_from_signature("RIFF....WEBPVP8 "), ImageFormat::Webp);
  EXPECT_EQ(image_format_from_signature("hello"), std::nullopt);
  EXPECT_EQ(image_format_from_extension("a/Shot.PNG"), ImageFormat::Png);
  EXPECT_EQ(image_format_from_extension("a.JPEG"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_extension("a.txt"), std::nullopt);
}

TEST(Images, SizesAreCheckedBeforeAnyPixelIsDecoded) {
  struct Case {
    ImageSize size;
    bool fits;
  };
  // A side may reach 16,384 and the area 64,000,000 pixels, both inclusive. 16,384 x 3,906 is
  // 63,995,904 and fits; one more row makes 64,012,288. 8,000 x 8,000 is exactly the limit.
  const Case cases[] = {
      {{16'384, 3'906}, true}, {{16'384, 3'907}, false}, {{16'385, 1}, false},
      {{1, 16'385}, false},    {{8'000, 8'000}, true},   {{100'000, 100'000}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!check_image_size(c.size, {}).has_value(), c.fits)
        << c.size.width << "x" << c.size.height;

  // A header that claims ten billion pixels is refused from the header alone.
  std::string huge = test::png_header_claiming(100'000, 100'000);
  // Reading the size only reports what the header claims; the refusal comes from decode_image,
  // which checks it.
  auto size = read_image_size(ImageFormat::Png, huge);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->width, 100'000u);
  auto decoded = decode_image(ImageFormat::Png, huge, {});
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().text.find("too large"), std::string::npos) << decoded.error().text;
  // The decoder holds to the limits it is given too.
  auto small_limit =
      decode_image(ImageFormat::Png, test::png_file(40, 10, [](auto, auto) { return Rgba{}; }),
                   ImageLimits{32, 1'000});
  // The picture is 40 pixels wide, more than the 32 allowed here, though the default limits would
  // take it.
  EXPECT_FALSE(small_limit.ok());
}

// The most address space this process has held, in KiB.
std::uint64_t peak_address_space_kib() {
  std::istringstream status(test::read_file("/proc/self/status"));
  // The line reads like "VmPeak:   123456 kB". Cutting 7 characters drops the label, and stoull
  // skips the blanks and stops before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7));
  return 0;
}

TEST(Images, AChunkThatStatesGigabytesIsRefusedWithoutAskingForThem) {
  // Each in a fresh process, whose peak of address space tells what the decoder asked for even
  // when it never touched it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text chunks, and others the decoder has no use for either.
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "eXIf", "pCAL"}) {
    // The chunk states about 1.6 GiB inside a file of 204 bytes, so the claim can be refuted from
    // the length of the input.
    const std::string png = test::png_chunk_claiming(type, 1'719'205'925);
    ASSERT_EQ(png.size(), 204u);
    // The child exits with 0 only if the picture was refused and the peak grew by less than 64
    // MiB, which leaves room for ordinary allocations but not for the stated size. In the
    // threadsafe style the child runs this test again from its start up to this statement.
    EXPECT_EXIT(
        {
          const std::uint64_t before = peak_address_space_kib();
          auto decoded = decode_image(ImageFormat::Png, png, {});
          const std::uint64_t grown = peak_address_space_kib() - before;
          std::fprintf(stderr, "%s: %s, %llu KiB more address space\n", type,
                       decoded.ok() ? "decoded" : decoded.error().text.c_str(),
                       static_cast<unsigned long long>(grown));
          std::_Exit(!decoded.ok() && grown < 64 * 1024 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << type;
  }
  // A chunk of reasonable size that the decoder skips leaves the picture as it is.
  const std::string png =
      test::png_with_chunk(test::png_file(2, 1,
                                          [](auto x, auto) {
                                            return Rgba{static_cast<std::uint8_t>(x), 2, 3};
                                          }),
                           "tEXt", std::string("Software\0game", 13));
  // The text chunk holds a key of 8 bytes, a zero byte and a value of 4, hence the explicit 13 in
  // its making. Its content must not reach the pixels.
  auto decoded = decode_image(ImageFormat::Png, png, {});
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{0, 2, 3, 1, 2, 3}));
}

TEST(Images, DecodingDropsAlphaAndRefusesDamagedFiles) {
  std::string png = test::png_file(
      3, 2,
      [](std::uint32_t x, std::uint32_t y) {
        // Alpha is 0 throughout: blending or premultiplying would wipe out the colours expected
        // below.
        return Rgba{static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(100 + y), 7, 0};
      },
      true);
  auto img = decode_image(ImageFormat::Png, png, {});
  ASSERT_TRUE(img.ok()) << img.error().text;
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  // Fully transparent pixels keep their colour: the alpha channel is dropped, not blended.
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{0, 100, 7, 10, 100, 7, 20, 100, 7,  //
                                                    0, 101, 7, 10, 101, 7, 20, 101, 7}));

  // JPEG loses detail, so the way back is checked by format and size and not by pixel values.
  auto jpeg = encode_jpeg(*img, 85);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(image_format_from_signature(*jpeg), ImageFormat::Jpeg);
  auto again = decode_image(ImageFormat::Jpeg, *jpeg, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->width, 3u);

  // The closing chunk of a PNG takes 12 bytes, so losing 20 also damages the chunk before it. A
  // partly decoded picture is not accepted.
  auto cut_png = decode_image(ImageFormat::Png, png.substr(0, png.size() - 20), {});
  EXPECT_FALSE(cut_png.ok());
  RgbImage big{64, 64, std::vector<std::uint8_t>(64 * 64 * 3, 128)};
  std::string big_jpeg = encode_jpeg(big, 90).value();
  auto cut_jpeg = decode_image(ImageFormat::Jpeg, big_jpeg.substr(0, big_jpeg.size() / 2), {});
  EXPECT_FALSE(cut_jpeg.ok());
  // GIF is recognised by its signature but not decoded, so knowing the format does not mean that
  // the picture can be read.
  EXPECT_FALSE(decode_image(ImageFormat::Gif, "GIF89a", {}).ok());
}

TEST(Images, PalettesAndGreyWithTransparencyBecomeRgbWithoutIt) {
  // Three colours; the first fully transparent and the second half so, where tRNS is given.
  const std::string palette("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9);
  // Gives 0, 1, 2 in the first row and 1, 2, 0 in the second, so the rows differ and a mix-up of
  // them would show.
  auto index = [](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>((x + y) % 3);
  };
  const std::vector<std::uint8_t> coloured{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90,
                                           0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0x10, 0x20, 0x30};
  // Grey levels 0, 1 and 2 of two bits are 0, 85 and 170 of eight.
  const std::vector<std::uint8_t> grey{0,  0,  0,  85,  85,  85,  170, 170, 170,
                                       85, 85, 85, 170, 170, 170, 0,   0,   0};
  struct Case {
    const char* what;
    int color;
    int depth;
    std::string palette;
    std::string transparency;
    // A reference to one of the two vectors above, which outlive the table.
    const std::vector<std::uint8_t>& pixels;
  };
  // Colour type 3 is a palette and 0 is grey. The 2-byte transparency covers only the first two of
  // three palette entries, which PNG allows; the rest count as opaque. For grey the two bytes name
  // the one transparent level, here 1. At 2 bits three pixels share one byte, so the decoder has
  // to unpack them. The expected pixels are the same with and without transparency.
  const Case cases[] = {
      {"palette", 3, 8, palette, "", coloured},
      {"palette with transparency", 3, 8, palette, std::string("\x00\x80", 2), coloured},
      {"2-bit palette with transparency", 3, 2, palette, std::string("\x00\x80\xff", 3), coloured},
      {"2-bit grey with a transparent level", 0, 2, "", std::string("\x00\x01", 2), grey},
  };
  for (const auto& c : cases) {
    std::string png =
        test::png_low_depth_file(3, 2, c.color, c.depth, index, c.palette, c.transparency);
    auto img = decode_image(ImageFormat::Png, png, {});
    ASSERT_TRUE(img.ok()) << c.what << ": " << img.error().text;
    EXPECT_EQ(img->width, 3u) << c.what;
    EXPECT_EQ(img->pixels, c.pixels) << c.what;
  }
}

// ---- screenshots --------------------------------------------------------------------------------

Rgba gradient(std::uint32_t x, std::uint32_t y) {
  // The casts keep the low eight bits, so the pattern repeats every 256 pixels and works for a
  // picture of any size.
  return Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
              static_cast<std::uint8_t>(x ^ y)};
}

// Takes the size from the header without decoding. On failure the test is marked as failed and a
// default size comes back, so the caller's own checks can still run.
ImageSize jpeg_size(const std::string& jpeg) {
  auto s = read_image_size(ImageFormat::Jpeg, jpeg);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : ImageSize{};
}

TEST(Screenshots, BecomeJpegsOfAtMost1920PixelsASide) {
  TempDir dir;
  const FileTime now = FileTime::clock::now();
  struct Case {
    std::uint32_t w, h;
    std::uint32_t out_w, out_h;
    bool alpha;
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080, false},
      {1920, 1200, 1920, 1200, false},
      {1000, 3000, 640, 1920, true},
  };
  for (const auto& c : cases) {
    auto path = dir / fmt::format("{}x{}.png", c.w, c.h);
    test::write_file(path, test::png_file(c.w, c.h, gradient, c.alpha, 1));
    auto shot = prepare_screenshot({path, now});
    ASSERT_TRUE(shot.ok()) << shot.error().display();
    // The name stays that of the source, ".png" included, although the bytes sent are a JPEG.
    EXPECT_EQ(shot->file_name, path.filename().string());
    ImageSize s = jpeg_size(shot->jpeg);
    EXPECT_EQ(s.width, c.out_w);
    EXPECT_EQ(s.height, c.out_h);
    EXPECT_LE(shot->jpeg.size(), kScreenshotBytes);
    ASSERT_TRUE(shot->taken_at.has_value());
  }

  // A ".png" that holds a JPEG is read as the JPEG it is.
  auto disguised = dir / "disguised.png";
  // 8 x 4 pixels of three bytes each make the 96 values.
  test::write_file(disguised,
                   encode_jpeg(RgbImage{8, 4, std::vector<std::uint8_t>(96, 50)}, 85).value());
  auto shot = prepare_screenshot({disguised, now});
  ASSERT_TRUE(shot.ok()) << shot.error().display();
  EXPECT_EQ(jpeg_size(shot->jpeg).width, 8u);
  EXPECT_EQ(shot->file_name, "disguised.png");
}

TEST(Screenshots, TakenAtIsWholeMillisecondsSince1970) {
  TempDir dir;
  auto path = dir / "shot.png";
  test::write_file(path, test::png_file(4, 4, gradient));
  // The last 999 microseconds are cut off, not rounded: the result ends in 123, not 124.
  auto at = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::microseconds>(
      std::chrono::microseconds(1'700'000'000'123'999)));
  EXPECT_EQ(prepare_screenshot({path, at}).value().taken_at, 1'700'000'000'123u);
  // Ten seconds before 1970 would be negative, which the unsigned result cannot hold, so there is
  // no time at all. The screenshot itself is still prepared.
  auto before = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(-10)));
  EXPECT_EQ(prepare_screenshot({path, before}).value().taken_at, std::nullopt);
}

TEST(Screenshots, ThoseThatCannotBePreparedAreLoggedAndLeftOut) {
  TempDir dir;
  const FileTime now = FileTime::clock::now();
  auto good = dir / "good.png";
  test::write_file(good, test::png_file(16, 16, gradient));
  auto huge = dir / "huge.png";
  test::write_file(huge, test::png_header_claiming(100'000, 100'000));
  auto cut = dir / "cut.png";
  std::string jpeg =
      encode_jpeg(RgbImage{64, 64, std::vector<std::uint8_t>(64 * 64 * 3, 90)}, 90).value();
  test::write_file(cut, jpeg.substr(0, jpeg.size() * 2 / 3));
  auto noise_file = dir / "noise.png";
  // A fixed seed gives the same noise, and so the same JPEG sizes, on each run.
  std::mt19937 rng(7);
  // Noise does not compress: even at quality 40 this is far over 900 KiB.
  test::write_file(noise_file, test::png_file(
                                   1920, 1920,
                                   [&](auto, auto) {
                                     return Rgba{static_cast<std::uint8_t>(rng()),
                                                 static_cast<std::uint8_t>(rng()),
                                                 static_cast<std::uint8_t>(rng())};
                                   },
                                   false, 0));
  auto text = dir / "text.png";
  test::write_file(text, "not an image at all");
  auto unknown = dir / "unknown.dat";
  test::write_file(unknown, "not an image either");

  // Must exist before the call below, since it can only catch what is logged while it is in place.
  test::LogCapture log;
  // The good picture stands among the bad ones, so a failure before or after it must not stop the
  // rest. The warnings come in the order of the input, which is what the indexes below rely on.
  auto shots = prepare_screenshots({{huge, now},
                                    {good, now},
                                    {dir / "removed.png", now},
                                    {cut, now},
                                    {noise_file, now},
                                    {text, now},
                                    {unknown, now}});
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].file_name, "good.png");
  auto warned = log.matching("could not read screenshot");
  ASSERT_EQ(warned.size(), 6u);
  // The path shows twice: once from the warning and once from the error it quotes.
  EXPECT_NE(warned[0].find(path_text(huge) + ": " + path_text(huge) + ": the image is too large"),
            std::string::npos)
      << warned[0];
  EXPECT_NE(warned[1].find(path_text(dir / "removed.png")), std::string::npos) << warned[1];
  EXPECT_NE(warned[1].find("No such file"), std::string::npos) << warned[1];
  EXPECT_NE(warned[2].find(path_text(cut)), std::string::npos) << warned[2];
  EXPECT_NE(warned[3].find(path_text(noise_file) + ": слишком тяжёлый даже как JPEG"),
            std::string::npos)
      << warned[3];
  // The name says PNG and the content says nothing else: it is read as the PNG it claims to be.
  EXPECT_NE(warned[4].find("the PNG header is missing or damaged"), std::string::npos) << warned[4];
  // Neither the content nor the ".dat" ending names a format, so this one fails before any decoder
  // is chosen, unlike text.png above.
  EXPECT_NE(warned[5].find("could not be determined"), std::string::npos) << warned[5];
  for (const auto& l : warned)
    EXPECT_NE(l.find("WARN"), std::string::npos) << l;
  EXPECT_TRUE(prepare_screenshots({}).empty());
}

}  // namespace
}  // namespace pellomire::core
