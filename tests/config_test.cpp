/*
 * Pins down how launcher settings are read from JSON and written back, first as text in memory and
 * then as launcher.json on disk. The ConfigRecordTest cases run text through parse_config and the
 * two writers and compare exact output or pieces of error text. The ConfigFileTest cases drive
 * read_config and write_config through block_on, with a fresh TempDir for each settings folder.
 * Together they fix what happens to a file that is missing, corrupt, not UTF-8 or really a folder.
 * Configs are compared in their compact form, because the file form holds protected tokens whose
 * bytes differ between writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/config.hpp"
#include "core/runtime.hpp"
#include "tests/support.hpp"

namespace pellomire::core {
namespace {

using runtime::block_on;
using test::TempDir;

// Compared byte for byte, so key order counts as much as the values. Unset optionals are written
// as null and empty maps as {}, not left out; a new setting or a changed default has to be entered
// here too.
const char* kDefaultCompact =
    R"({"schema":1,"packs_url":"https://files.example/packs.json","pack":null,"parts":{},)"
    R"("optional":{},"route":null,"auth_url":"https://api.example","account":null,)"
    R"("memory_mb":4096,"window":{"width":1280,"height":720,"fullscreen":false},)"
    R"("java_override":null,"extra_jvm_args":[],"hide_on_launch":true,"button_sound":"click",)"
    R"("tuning":{}})";

TEST(ConfigRecordTest, EmptyObjectGivesEveryDefault) {
  auto c = parse_config("{}");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*config_to_json(*c), kDefaultCompact);
}

TEST(ConfigRecordTest, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  // Both sides of each limit are listed: 4294967295 is the largest u32 and passes, 4294967296 is
  // one more and fails. A repeated key is accepted inside the parts map but refused for a field of
  // the record itself. An unknown button_sound is tolerated, an unknown tier is not.
  const Case cases[] = {
      {R"({"button_sound":"Click"})", nullptr},
      {R"({"button_sound":"nope"})", nullptr},
      {R"({"button_sound":3})", "invalid type: integer `3`, expected a string"},
      {R"({"tuning":{"p":{}}})", nullptr},
      {R"({"tuning":{"p":{"tier":"ultra"}}})",
       "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {R"({"window":{"width":1}})", "missing field `height`"},
      {R"({"account":{"username":"a","uuid":"u","access_token":"t"}})",
       "missing field `client_token`"},
      {R"({"memory_mb":0})", nullptr},
      {R"({"memory_mb":4294967295})", nullptr},
      {R"({"memory_mb":4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {R"({"memory_mb":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"memory_mb":4294967296})", "invalid value"},
      {R"({"memory_mb":"4096"})", "invalid type: string, expected u32"},
      {R"({"parts":{"a":"x","a":"y"}})", nullptr},
      {R"({"schema":1,"schema":1})", "duplicate field `schema`"},
      {R"({"window":null})", "invalid type: null, expected struct WindowSize"},
      {R"({"pack":null,"route":null,"account":null,"java_override":null})", nullptr},
      {"{} \n\t", nullptr},
      {"{} x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {R"({"account":"x"})", "invalid type: string, expected struct Account"},
      {R"({"window":[1,2]})", "invalid length 2, expected struct WindowSize with 3 elements"},
      {R"({"tuning":{"p":[]}})", "invalid length 0, expected struct Tuned with 2 elements"},
      {R"({"tuning":{"p":["low"]}})", nullptr},
      {R"([2,"u"])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The expected text is only looked for inside the error, so an entry may give just the
      // telling part of a message.
      EXPECT_NE(r.error().text().find(c.error), std::string::npos)
          << c.text << ": " << r.error().text();
    }
  }
  // Capitals and small letters both reach the same kind of value here, so names of sounds are
  // matched without regard to case in these spellings.
  EXPECT_EQ(parse_config(R"({"button_sound":"Click"})")->button_sound, ButtonSound::Click);
  EXPECT_EQ(parse_config(R"({"button_sound":"laser"})")->button_sound, ButtonSound::Laser);
  // Of two equal keys in a map the later one wins: "x" is replaced by "y".
  EXPECT_EQ(parse_config(R"({"parts":{"a":"x","a":"y"}})")->parts.at("a"), "y");
  auto tuned = parse_config(R"({"tuning":{"p":{}}})");
  EXPECT_FALSE(tuned->tuning.at("p").tier.has_value());
  EXPECT_FALSE(tuned->tuning.at("p").quiet);
  // An array fills the fields in their order and the rest keep their defaults: [2,"u"] sets schema
  // and packs_url, and memory_mb stays 4096.
  auto positional = parse_config(R"([2,"u"])");
  EXPECT_EQ(positional->schema, 2u);
  EXPECT_EQ(positional->packs_url, "u");
  EXPECT_EQ(positional->memory_mb, 4096u);
}

TEST(ConfigRecordTest, UnknownKeysAreDroppedAndWritesAreStable) {
  auto c = parse_config(R"({"zzz":[1,{"a":null}],"parts":{"b":"1","a":"2"},"memory_mb":0})");
  ASSERT_TRUE(c.ok());
  auto once = *config_to_json(*c);
  EXPECT_EQ(once.find("zzz"), std::string::npos);
  // The input has b before a; the output is sorted by key, which is what makes a second write
  // equal to the first.
  EXPECT_NE(once.find(R"("parts":{"a":"2","b":"1"})"), std::string::npos);
  EXPECT_EQ(*config_to_json(*parse_config(once)), once);
}

TEST(ConfigRecordTest, IndentedFormProtectsTokens) {
  Config c = default_config();
  // Both tokens contain the word "secret", so the single search below covers the two of them.
  c.account = Account{"Steve", "u-1", "access-secret", "client-secret"};
  auto text = config_to_file_text(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret"), std::string::npos);
  // Four spaces are two levels of a two-space indent: the account object and then its field.
  EXPECT_NE(text->find("    \"username\": \"Steve\",\n"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  auto back = parse_config(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->account->access_token, "access-secret");
  EXPECT_EQ(back->account->client_token, "client-secret");
  // Protected bytes change from write to write; everything else stays.
  auto again = config_to_file_text(c);
  // Two file texts of one config must therefore not be compared for equality.
  EXPECT_NE(*again, *text);
}

TEST(ConfigRecordTest, PlainAndForeignTokensAreTakenAsTheyStand) {
  // A token from before the protection, and Base64 that this user did not protect.
  auto c = parse_config(
      R"({"account":{"username":"a","uuid":"u","access_token":"plain-token","client_token":"aGVsbG8="}})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->account->access_token, "plain-token");
  EXPECT_EQ(c->account->client_token, "aGVsbG8=");
}

TEST(ConfigRecordTest, JavaOverrideThatIsNotUnicodeCannotBeWritten) {
  Config c = default_config();
  // The byte 0xff occurs nowhere in valid UTF-8, so this path has no JSON string form and the
  // writer returns an error instead of altering it.
  c.java_override = std::filesystem::path(std::string("/opt/\xff"));
  auto r = config_to_json(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
}

TEST(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  test::LogCapture log;
  auto c = block_on(read_config(dir / "data"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*config_to_json(*c), kDefaultCompact);
  // Reading must not create even the folder, and a missing file is a normal first start, so
  // nothing is logged.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConfigFileTest, WriteThenReadRoundTrips) {
  TempDir dir;
  auto root = dir / "data";
  Config c = default_config();
  c.pack = "main";
  c.account = Account{"Steve", "u", "a", "b"};
  ASSERT_TRUE(block_on(write_config(root, c)).ok());
  auto text = test::read_file(root / "launcher.json");
  // Eighteen characters take in the brace, the whole schema line and one space of the next line,
  // enough to show the indented form.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"schema\": 1,\n ");
  EXPECT_FALSE(std::filesystem::exists(root / "launcher.json.tmp"));
  auto back = block_on(read_config(root));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*config_to_json(*back), *config_to_json(c));
}

TEST(ConfigFileTest, CorruptFileWarnsFallsBackAndIsKeptOnTheNextWrite) {
  // Empty text, a byte order mark and trailing junk. The last one has a good object up front, yet
  // its pack must not survive: a corrupt file gives the defaults as a whole.
  for (std::string corrupt : {std::string(""), std::string("\xEF\xBB\xBF{}"),
                              std::string("{\"pack\":\"a\"} junk")}) {
    TempDir dir;
    auto root = dir / "data";
    test::write_file(root / "launcher.json", corrupt);
    test::LogCapture log;
    auto c = block_on(read_config(root));
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(c->pack.has_value());
    auto warnings = log.matching("launcher.json is corrupt (");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" WARN pellomire_core::config: launcher.json is corrupt ("),
              std::string::npos);
    EXPECT_NE(warnings[0].find("), falling back to defaults"), std::string::npos);
    EXPECT_EQ(test::read_file(root / "launcher.json"), corrupt);  // left as it is

    // The write is what moves the corrupt bytes aside to launcher.json.corrupt; the read before it
    // has left the file alone.
    c->route = "ru";
    ASSERT_TRUE(block_on(write_config(root, *c)).ok());
    EXPECT_EQ(test::read_file(root / "launcher.json.corrupt"), corrupt);
    EXPECT_EQ(block_on(read_config(root))->route, "ru");
  }
}

TEST(ConfigFileTest, NonUtf8FileFailsEveryReadUntilAWriteReplacesIt) {
  TempDir dir;
  auto root = dir / "data";
  test::write_file(root / "launcher.json", "{\"pack\":\"\xff\"}");
  // Read twice to show that a failed read changes nothing. Bad UTF-8 is an Io error and gets no
  // defaults, unlike text that merely fails to parse.
  for (int i = 0; i < 2; ++i) {
    auto c = block_on(read_config(root));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::Io);
    EXPECT_NE(c.error().display().find((root / "launcher.json").string()), std::string::npos);
  }
  ASSERT_TRUE(block_on(write_config(root, default_config())).ok());
  EXPECT_TRUE(block_on(read_config(root)).ok());
  EXPECT_TRUE(std::filesystem::exists(root / "launcher.json.corrupt"));
}

TEST(ConfigFileTest, FolderInPlaceOfTheFileFailsWithIo) {
  TempDir dir;
  auto root = dir / "data";
  std::filesystem::create_directories(root / "launcher.json");
  auto r = block_on(read_config(root));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  auto w = block_on(write_config(root, default_config()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::Io);
  // The error names launcher.json itself, not the temporary file beside it.
  EXPECT_EQ(std::get<CoreError::Io>(w.error().v).path, root / "launcher.json");
}

TEST(ConfigFileTest, LeftoverTemporaryFileIsReused) {
  TempDir dir;
  auto root = dir / "data";
  // Left behind as if an earlier write had stopped halfway; the name being taken must not make the
  // next write fail.
  test::write_file(root / "launcher.json.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(block_on(write_config(root, default_config())).ok());
  EXPECT_FALSE(std::filesystem::exists(root / "launcher.json.tmp"));
  EXPECT_TRUE(block_on(read_config(root)).ok());
}

}  // namespace
}  // namespace pellomire::core
