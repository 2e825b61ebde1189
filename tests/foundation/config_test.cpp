/*
 * Fixes how the launcher's settings are read, written and protected. Text goes through
 * parse_config into a Config and comes out through config_to_json, in compact form, or
 * config_to_file_text, indented and with protected tokens; read_config and write_config do the
 * same for launcher.json in a data folder. The file tests work in temporary folders, and the key
 * tests also point XDG_CONFIG_HOME at one, since the token key is looked up there. A broken file
 * reads as the defaults plus a warning, so an ok result alone does not show that the file was
 * understood; the values or the log do.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "core/base/runtime.hpp"
#include "core/foundation/config.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

using runtime::block_on;
using test::TempDir;

// Compared byte for byte, so it fixes the order of the keys as well as the defaults. The adjacent
// raw strings join into one line without spaces; a new setting has to be added here at the place
// where the writer puts it.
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

// The table separates what is forgiven from what is refused. An unknown sound passes, while an
// unknown tier does not; a repeated key passes inside the parts map, while a repeated field of the
// record itself does not.
TEST(ConfigRecordTest, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  // The memory rows stand on both sides of the u32 range: 0 and 4294967295 pass, -1 and 4294967296
  // do not, and 4096.0 is refused for its type although its value would fit. A short array is
  // accepted where the fields left out have defaults: ["low"] serves for a tuning entry, but [1,2]
  // does not for a window, which needs all three.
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
  // The text streamed after a check is evaluated only when the check fails, so r.error() is not
  // touched on a result that is ok. Errors are searched for a part of their text, which lets the
  // rows leave out the position.
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos)
          << c.text << ": " << r.error().text();
    }
  }
  // Acceptance alone does not show what was stored, so some accepted rows are read again for their
  // values. For the repeated key in parts the later value "y" wins.
  EXPECT_EQ(parse_config(R"({"button_sound":"Click"})")->button_sound, ButtonSound::Click);
  EXPECT_EQ(parse_config(R"({"button_sound":"laser"})")->button_sound, ButtonSound::Laser);
  EXPECT_EQ(parse_config(R"({"parts":{"a":"x","a":"y"}})")->parts.at("a"), "y");
  auto tuned = parse_config(R"({"tuning":{"p":{}}})");
  EXPECT_FALSE(tuned->tuning.at("p").tier.has_value());
  EXPECT_FALSE(tuned->tuning.at("p").quiet);
  // An array fills the fields in their written order: 2 goes to schema and "u" to packs_url, and
  // what follows keeps its default, such as 4096 for the memory.
  auto positional = parse_config(R"([2,"u"])");
  EXPECT_EQ(positional->schema, 2u);
  EXPECT_EQ(positional->packs_url, "u");
  EXPECT_EQ(positional->memory_mb, 4096u);
}

// The input lists "b" before "a" and the output sorts them, so the order of a hand-edited file is
// not kept. Reading the written text and writing it again must give the same bytes.
TEST(ConfigRecordTest, UnknownKeysAreDroppedAndWritesAreStable) {
  auto c = parse_config(R"({"zzz":[1,{"a":null}],"parts":{"b":"1","a":"2"},"memory_mb":0})");
  ASSERT_TRUE(c.ok());
  auto once = *config_to_json(*c);
  EXPECT_EQ(once.find("zzz"), std::string::npos);
  EXPECT_NE(once.find(R"("parts":{"a":"2","b":"1"})"), std::string::npos);
  EXPECT_EQ(*config_to_json(*parse_config(once)), once);
}

// Needs a usable token key, since the file text is made with an account in it. Both sample tokens
// contain the word "secret", so one search covers the two of them.
TEST(ConfigRecordTest, IndentedFormProtectsTokens) {
  Config c = default_config();
  c.account = Account{"Steve", "u-1", "access-secret", "client-secret"};
  auto text = config_to_file_text(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_NE(text->find("    \"username\": \"Steve\",\n"), std::string::npos);
  // The text ends at its closing brace, without a line break.
  EXPECT_NE(text->back(), '\n');
  // Parsing undoes the protection, so callers see the original tokens in the Config and handle
  // protected ones only as file text.
  auto back = parse_config(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->account->access_token, "access-secret");
  EXPECT_EQ(back->account->client_token, "client-secret");
  // Protected bytes change from write to write; everything else stays.
  auto again = config_to_file_text(c);
  EXPECT_NE(*again, *text);
}

// A token that cannot be unprotected is kept as it is instead of failing the parse. The second
// value has the shape of Base64, so shape alone must not lead to its being decoded.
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
  // JSON text has to be Unicode, and this path has a byte that is not. Writing a replacement
  // character would store the name of another file, so the conversion returns an error, unlike the
  // display of errors, which does replace such bytes.
  c.java_override = std::filesystem::path(std::string("/opt/\xff"));
  auto r = config_to_json(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
}

// A first start is no fault: reading gives the defaults without a log line and without making the
// data folder, which is left to the first write.
TEST(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  test::LogCapture log;
  auto c = block_on(read_config(dir / "data"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*config_to_json(*c), kDefaultCompact);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_TRUE(log.lines().empty());
}

// The root does not exist yet, so this also shows that write_config makes the folder.
TEST(ConfigFileTest, WriteThenReadRoundTrips) {
  TempDir dir;
  auto root = dir / "data";
  Config c = default_config();
  c.pack = "main";
  c.account = Account{"Steve", "u", "a", "b"};
  ASSERT_TRUE(block_on(write_config(root, c)).ok());
  auto text = test::read_file(root / "launcher.json");
  // These 18 characters reach one space into the third line, enough to show an indent of two
  // spaces and the place of the first key.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"schema\": 1,\n ");
  EXPECT_FALSE(std::filesystem::exists(root / "launcher.json.tmp"));
  auto back = block_on(read_config(root));
  ASSERT_TRUE(back.ok());
  // The compact form takes in the whole record, so the two configs are compared through it. Unlike
  // the file text, it comes out the same for the same tokens.
  EXPECT_EQ(*config_to_json(*back), *config_to_json(c));
}

// Whatever makes the file unreadable as settings, the player is never locked out: one warning
// naming what is wrong and where, the defaults, the file as it was, and a copy of its bytes
// before the first write replaces it.
TEST(ConfigFileTest, CorruptFileWarnsFallsBackAndIsKeptOnTheNextWrite) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Columns count bytes from 1. In the third row the object takes 12 bytes and a space follows, so
  // "junk" starts at column 14. In the first Latin-1 row 26 bytes come before the first 0xE9,
  // which gives column 27. The empty text is reported at column 0, as there is no byte to point
  // at.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"pack\":\"a\"} junk", "trailing characters at line 1 column 14"},
      // A hand edit saved in Latin-1: the first byte that is not UTF-8 is named.
      {"{\"memory_mb\":4096,\"pack\":\"\xe9t\xe9\"}",
       "stream did not contain valid UTF-8 at line 1 column 27"},
      {"{\n  \"memory_mb\": 4096,\n  \"pack\": \"caf\xe9\"\n}",
       "stream did not contain valid UTF-8 at line 3 column 15"},
      {"{\"pack\":\"\xff\"}", "stream did not contain valid UTF-8 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto root = dir / "data";
    test::write_file(root / "launcher.json", c.text);
    test::LogCapture log;
    // Reading twice shows that a read repairs nothing: the second one meets the same bytes and
    // warns again, which makes the two warnings expected below. The missing pack also shows that a
    // file is refused as a whole, since the row with junk has a readable "a" before it.
    for (int read = 0; read < 2; ++read) {
      auto again = block_on(read_config(root));
      ASSERT_TRUE(again.ok()) << c.reason << ": " << again.error().display();
      EXPECT_FALSE(again->pack.has_value());
      EXPECT_EQ(again->memory_mb, 4096u);
    }
    auto warnings = log.matching("launcher.json is corrupt (");
    ASSERT_EQ(warnings.size(), 2u) << c.reason;
    // Only the end of the line is compared, as what comes before the level differs from run to
    // run.
    EXPECT_TRUE(warnings[0].ends_with(" WARN pellomire_core::config: launcher.json is corrupt (" +
                                      c.reason + "), falling back to defaults"))
        << warnings[0];
    EXPECT_EQ(test::read_file(root / "launcher.json"), c.text);  // left as it is

    // The write starts from the defaults the failed read gave, with one change. It has to copy the
    // corrupt bytes aside before the new settings take their place, and the next read then finds
    // the change.
    auto c2 = block_on(read_config(root));
    c2->route = "ru";
    ASSERT_TRUE(block_on(write_config(root, *c2)).ok());
    EXPECT_EQ(test::read_file(root / "launcher.json.corrupt"), c.text);
    auto back = block_on(read_config(root));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->route, "ru");
  }
}

// A folder cannot be read as settings, and here the defaults are not used as a way out: the read
// itself fails. The write error names launcher.json, the place the player knows, and not the
// temporary file.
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
  EXPECT_EQ(std::get<CoreError::Io>(w.error().v).path, root / "launcher.json");
}

TEST(ConfigFileTest, LeftoverTemporaryFileIsReused) {
  TempDir dir;
  auto root = dir / "data";
  // What an interrupted save may leave behind. It is much longer than the settings text, and it
  // must neither block the next save nor remain beside the new file.
  test::write_file(root / "launcher.json.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(block_on(write_config(root, default_config())).ok());
  EXPECT_FALSE(std::filesystem::exists(root / "launcher.json.tmp"));
  EXPECT_TRUE(block_on(read_config(root)).ok());
}

// A save on a full disk fails, and leaves the settings as they were with nothing beside them: no
// temporary file, no partial copy of a corrupt file.
TEST(ConfigFileTest, ASaveOnAFullDiskLeavesTheFileAsItWasAndNothingBesideIt) {
  TempDir dir;
  auto root = dir / "data";
  // A file system of 1 MiB mounted on the data folder, so that filling it touches no other disk.
  // Mounting needs rights an ordinary run lacks, hence the skip.
  test::OwnDisk disk(root, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a file system of its own";
  auto entries = [&root] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root))
      names.insert(e.path().filename().string());
    return names;
  };
  // The empty string stands for the settings just written and the other for a corrupt file. With
  // the second, the save also has to copy the old bytes aside, so there is one more file that
  // could be left half written.
  for (const std::string& old_text : {std::string(), std::string("{not json")}) {
    Config c = default_config();
    // This write needs room, so it comes before the disk is filled; the filler removed at the end
    // of the round makes that possible in the second one too.
    ASSERT_TRUE(block_on(write_config(root, c)).ok());
    if (!old_text.empty()) test::write_file(root / "launcher.json", old_text);
    const std::string before = test::read_file(root / "launcher.json");
    ASSERT_TRUE(disk.fill());
    // The memory goes from 4096 to 5120, so a save that reached the file in spite of its error
    // would change the bytes compared below.
    c.memory_mb = c.memory_mb + 1024;
    auto w = block_on(write_config(root, c));
    ASSERT_FALSE(w.ok()) << old_text;
    EXPECT_EQ(w.error().kind(), ErrorKind::Io);
    EXPECT_EQ(test::read_file(root / "launcher.json"), before);
    // The whole set of names is compared, so a leftover under a name not thought of here fails as
    // well.
    EXPECT_EQ(entries(), (std::set<std::string>{"launcher.json", "filler"})) << old_text;
    std::filesystem::remove(root / "filler");
  }
}

// Another program (or another user, before the data folder was checked) may have put links at
// the names the writer uses: they are replaced, never followed, and the settings, their
// temporary file and the corrupt copy are the user's alone whatever the umask and whatever the
// old file's mode was.
TEST(ConfigFileTest, WritesFollowNoPlantedLinkAndKeepTheFilesPrivate) {
  // The victim lies outside the data folder and both links lead to it. If the writer opened either
  // name through its link, the text "precious" would be overwritten.
  TempDir dir;
  auto root = dir / "data";
  auto victim = dir / "victim";
  test::write_file(victim, "precious");
  test::write_file(root / "launcher.json", "not json");
  ::chmod((root / "launcher.json").c_str(), 0666);
  std::filesystem::create_symlink(victim, root / "launcher.json.tmp");
  std::filesystem::create_symlink(victim, root / "launcher.json.corrupt");
  // With the umask at 0 nothing takes permission bits away, so the private mode has to come from
  // the writer itself. The mask belongs to the whole process: it is put back before the first
  // ASSERT, which could leave the test early and pass the open mask on to later tests.
  mode_t saved = ::umask(0);

  Config c = default_config();
  c.account = Account{"Steve", "u", "access", "client"};
  auto written = block_on(write_config(root, c));
  ::umask(saved);
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(test::read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(root / "launcher.json.tmp"));
  for (const char* name : {"launcher.json", "launcher.json.corrupt"}) {
    // lstat looks at the name itself and not at what a link leads to, so a link left in place
    // fails the check for a regular file. The mask 07777 takes in the special bits too, which
    // makes the comparison mean exactly 0600.
    struct stat st {};
    ASSERT_EQ(::lstat((root / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(test::read_file(root / "launcher.json.corrupt"), "not json");
  EXPECT_EQ(block_on(read_config(root))->account->access_token, "access");
}

// The token key lives in the configuration folder, outside the data folder. A key file that
// cannot serve must not lock the player out: it is replaced by a fresh key, once, with one
// warning naming it; what it protected is lost and the player signs in again.
TEST(TokenKeyTest, AKeyFileThatCannotServeIsReplacedOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& key, const std::filesystem::path& home)> plant;
  };
  // A key has 32 bytes, so 31 and 33 miss it by one on either side. The link leads to a file of
  // the right length, so being a link is the one thing wrong with it.
  const Case cases[] = {
      {"empty", [](auto& key, auto&) { test::write_file(key, ""); }},
      {"short", [](auto& key, auto&) { test::write_file(key, std::string(31, 'k')); }},
      {"long", [](auto& key, auto&) { test::write_file(key, std::string(33, 'k')); }},
      {"a link",
       [](auto& key, auto& home) {
         test::write_file(home / "elsewhere", std::string(32, 'k'));
         std::filesystem::create_symlink(home / "elsewhere", key);
       }},
  };
  for (const auto& c : cases) {
    TempDir home;
    // Has to be set before the key is looked up; it also keeps the test away from the key of the
    // user who runs it.
    test::ScopedEnv env("XDG_CONFIG_HOME", (home / "config").string());
    auto key = home / "config" / "PellomireLauncher" / "token.key";
    std::filesystem::create_directories(key.parent_path());
    c.plant(key, home.path());
    test::LogCapture log;
    TempDir data;
    Config config = default_config();
    config.account = Account{"Steve", "u", "access-token", "client-token"};
    // The first write replaces the unusable key and the second must go on with the new one.
    // Another replacement in the second round would add a warning to the count below. The tokens
    // read back show that writing and reading use the same key.
    for (int write = 0; write < 2; ++write) {
      auto written = block_on(write_config(data.path(), config));
      ASSERT_TRUE(written.ok()) << c.what << ": " << written.error().display();
      auto back = block_on(read_config(data.path()));
      ASSERT_TRUE(back.ok()) << c.what;
      EXPECT_EQ(back->account->access_token, "access-token") << c.what;
      EXPECT_EQ(back->account->client_token, "client-token") << c.what;
    }
    auto warnings = log.matching("token key " + key.string());
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_size, 32) << c.what;
    // No permission bit for the group or for others may be set; the owner's bits are left open
    // here.
    EXPECT_EQ(st.st_mode & 077, 0u) << c.what;
    // Replacing the link must remove the link alone, so the file it led to still has its bytes.
    // The other rows plant no such file.
    if (std::filesystem::exists(home / "elsewhere")) {
      EXPECT_EQ(test::read_file(home / "elsewhere"), std::string(32, 'k'));
    }
  }
}

// Where no key can be kept, nothing is written in the clear, and the player reads why and where.
TEST(TokenKeyTest, WithoutAPlaceForTheKeyNothingIsWrittenAndTheTextSaysWhere) {
  TempDir home;
  test::ScopedEnv env("XDG_CONFIG_HOME", (home / "config").string());
  auto folder = home / "config" / "PellomireLauncher";
  // A plain file takes the name the key's folder needs, so the folder cannot be made and no key
  // can be stored.
  test::write_file(folder, "a file where the folder should be");
  TempDir data;
  Config config = default_config();
  config.account = Account{"Steve", "u", "access-token", "client-token"};
  auto written = block_on(write_config(data.path(), config));
  ASSERT_FALSE(written.ok());
  // The text has to name the folder that stands in the way, as that is where the player can act.
  // The word JSON must not show, even though the tokens are protected on the way to a JSON file.
  const std::string text = written.error().display();
  EXPECT_TRUE(text.starts_with(
      "не удалось надёжно сохранить ключи учётной записи: " + folder.string() + ": "))
      << text;
  EXPECT_EQ(text.find("JSON"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(data / "launcher.json"));
  // Without an account there is nothing to protect.
  config.account.reset();
  // The place for the key is as unusable as before, so this write succeeds only if the key is not
  // needed for a config without tokens.
  EXPECT_TRUE(block_on(write_config(data.path(), config)).ok());
}

}  // namespace
}  // namespace pellomire::core
