// The game's settings file: merging settings into real options.txt files, the data version read
// from a client jar, the whole-file write through a temporary file and the first file of a new
// game folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "core/installation/game_options.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

const fs::path kGameConfig = fs::path(PELLOMIRE_FIXTURES_DIR) / "game-config";

using test::lines_of;

TEST(MergeOptionsTest, TheFirstLineOfAKeyIsSetAndEverythingElsePasses) {
  struct Case {
    const char* name;
    std::string text;
    OptionPairs pairs;
    std::string expected;
  };
  // A pair sets the first line whose text before the first colon equals its key exactly; pairs
  // that found no line are appended in their own order. For a key given twice on "a:0", the first
  // pair takes the line and the second is appended, giving a:1 and a:2. Merging that again must
  // add nothing, so the second pair has to find the second line then.
  const Case cases[] = {
      {"empty text", "", {{"a", "1"}, {"b", "2"}}, "a:1\nb:2\n"},
      {"later lines of a key stay", "a:0\na:5\nc", {{"a", "1"}}, "a:1\na:5\nc\n"},
      {"case and blanks count", "A:0\n a:0\n", {{"a", "1"}}, "A:0\n a:0\na:1\n"},
      {"crlf becomes lf", "a:0\r\nb:0\r\n", {{"b", "9"}}, "a:0\nb:9\n"},
      {"every carriage return before a line feed goes",
       "a:0\r\r\nb:0\r\r\r\n\r\r\nc:1\r",
       {{"b", "9"}},
       "a:0\nb:9\n\nc:1\n"},
      {"a carriage return inside a line stays", "a:0\rb\r\n", {}, "a:0\rb\n"},
      {"a final line end is added", "x:1", {}, "x:1\n"},
      {"a key given twice", "a:0\n", {{"a", "1"}, {"a", "2"}}, "a:1\na:2\n"},
      {"the key ends at the first colon", "key:a:b\n", {{"key", "c:d"}}, "key:c:d\n"},
      {"empty lines and lines without a colon", "\nplain\n\n", {{"k", "v"}}, "\nplain\n\nk:v\n"},
      {"an empty key", ":x\n", {{"", "y"}}, ":y\n"},
      {"the pairs' order is kept for the appended ones",
       "b:0\n",
       {{"c", "3"}, {"b", "2"}, {"a", "1"}},
       "b:2\nc:3\na:1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_options(c.text, c.pairs), c.expected) << c.name;
    // The merge runs before every launch: a merged file merges to itself.
    EXPECT_EQ(merge_options(c.expected, c.pairs), c.expected) << c.name << ", merged again";
  }
}

TEST(MergeOptionsTest, RealFilesChangeOnlyInTheMergedLines) {
  for (const char* name : {"options-1.21.1-neoforge.txt", "options-1.18.2-modded.txt"}) {
    const std::string original = test::read_file(kGameConfig / name);
    // Both fixtures hold the first two keys and lack the third, so one merge covers replacing a
    // line in place and appending a new one.
    const OptionPairs tier = {
        {"renderDistance", "6"}, {"graphicsMode", "0"}, {"pellomireTier", "low"}};
    const std::string merged = merge_options(original, tier);

    auto before = lines_of(original);
    auto after = lines_of(merged);
    // This must stop the test on a mismatch, because the loop below reads after[i] for every index
    // of before.
    ASSERT_EQ(after.size(), before.size() + 1) << name;  // only the missing key is appended
    EXPECT_EQ(after.back(), "pellomireTier:low") << name;
    // Replaced lines keep their place and the new one goes last, so the same index names the same
    // line in both lists.
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i].starts_with("renderDistance:")) {
        EXPECT_EQ(after[i], "renderDistance:6") << name;
      } else if (before[i].starts_with("graphicsMode:")) {
        EXPECT_EQ(after[i], "graphicsMode:0") << name;
      } else {
        EXPECT_EQ(after[i], before[i]) << name << " line " << i;
      }
    }

    // Written on another system with CRLF line ends, the same file merges to the same text.
    std::string crlf;
    // The lines are joined again with CRLF. The merge drops a carriage return before a line feed,
    // so the result must equal the merge of the original byte for byte.
    for (const auto& line : before)
      crlf += line + "\r\n";
    EXPECT_EQ(merge_options(crlf, tier), merged) << name;
  }
}

TEST(DataVersionTest, WorldVersionOfTheClientJar) {
  test::TempDir dir;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<Entries> jar;  // none: no file at all
    std::optional<std::uint64_t> version;
    // Read only for rows without a version. The default, Other, stands for a version.json that
    // parses but holds no usable world_version.
    ErrorKind kind = ErrorKind::Other;
  };
  const std::string game =
      R"({"id":"1.20.1","name":"1.20.1","world_version":3465,"java_version":17})";
  // The number must be an integer that fits std::uint64_t: 18446744073709551615 is its maximum and
  // is read exactly, and one more is refused, not rounded or wrapped. Invalid UTF-8 is an Io
  // error, not a Json one, although the braces and quotes are in order. A version.json inside a
  // folder does not count, so that jar fails as an archive without the entry.
  const Case cases[] = {
      {"a real game's version.json",
       Entries{{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"version.json", game}}, 3465},
      {"the largest data version",
       Entries{{"version.json", R"({"world_version":18446744073709551615})"}},
       std::numeric_limits<std::uint64_t>::max()},
      {"negative", Entries{{"version.json", R"({"world_version":-1})"}}, std::nullopt},
      {"fractional", Entries{{"version.json", R"({"world_version":3465.5})"}}, std::nullopt},
      {"a text", Entries{{"version.json", R"({"world_version":"3465"})"}}, std::nullopt},
      {"too large", Entries{{"version.json", R"({"world_version":18446744073709551616})"}},
       std::nullopt},
      {"absent", Entries{{"version.json", R"({"id":"1.20.1"})"}}, std::nullopt},
      {"not an object", Entries{{"version.json", "[3465]"}}, std::nullopt},
      {"not JSON", Entries{{"version.json", "{"}}, std::nullopt, ErrorKind::Json},
      {"not UTF-8", Entries{{"version.json", "{\"id\":\"\xff\"}"}}, std::nullopt, ErrorKind::Io},
      {"only in a folder", Entries{{"data/version.json", game}}, std::nullopt, ErrorKind::Archive},
      {"no jar", std::nullopt, std::nullopt, ErrorKind::Io},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path jar = dir / ("client-" + std::to_string(n++) + ".jar");
    // The "no jar" row skips this, so its path names nothing and the read fails with Io.
    if (c.jar) test::write_jar(jar, *c.jar);
    auto version = block_on(read_data_version(jar));
    if (c.version) {
      ASSERT_TRUE(version.ok()) << c.name << ": " << version.error().display();
      EXPECT_EQ(*version, *c.version) << c.name;
      // The checks below call error(), which only a failed result has.
      continue;
    }
    ASSERT_FALSE(version.ok()) << c.name;
    EXPECT_EQ(version.error().kind(), c.kind) << c.name << ": " << version.error().display();
    // Negative, fractional, quoted, too large and absent numbers, and a document that is no
    // object, share one text: to the reader each means that there is no world_version.
    if (c.kind == ErrorKind::Other) {
      EXPECT_EQ(version.error().display(),
                "в version.json из " + jar.string() + " нет world_version");
    }
    if (c.kind == ErrorKind::Json) {
      EXPECT_TRUE(
          version.error().display().starts_with("не удалось разобрать JSON из version.json"))
          << version.error().display();
    }
  }

  // The file exists but is no archive, so the kind is Archive; a path with no file at all gives
  // Io.
  fs::path text = dir / "not-a-jar.jar";
  test::write_file(text, "lang:ru_ru\n");
  auto version = block_on(read_data_version(text));
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().kind(), ErrorKind::Archive);
}

TEST(WriteOptionsTest, ReplacesTheFileWholeThroughATemporaryFile) {
  test::TempDir dir;
  fs::path target = dir / "game" / "deep" / "options.txt";
  ASSERT_TRUE(block_on(write_options(target, "a:1\n")).ok());  // the folders are made
  // The second write meets an existing file. Only its own text may remain, with nothing kept from
  // the first.
  ASSERT_TRUE(block_on(write_options(target, "b:2\n")).ok());
  EXPECT_EQ(test::read_file(target), "b:2\n");
  EXPECT_FALSE(fs::exists(dir / "game" / "deep" / "options.pellomire.tmp"));

  // A rename that fails (a folder is in the way) leaves the temporary file and the target.
  fs::path blocked = dir / "blocked" / "options.txt";
  // A file cannot be renamed onto a folder, so the write gets as far as the full temporary file
  // and fails at the last step.
  fs::create_directories(blocked / "inside");
  auto failed = block_on(write_options(blocked, "c:3\n"));
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(failed.error().kind(), ErrorKind::Io);
  // The error names the file the caller asked for, not the temporary one beside it.
  EXPECT_EQ(failed.error().as<CoreError::Io>()->path, blocked);
  EXPECT_EQ(test::read_file(dir / "blocked" / "options.pellomire.tmp"), "c:3\n");
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST(WriteOptionsTest, ALinkPlantedAtEitherNameIsNotWrittenThrough) {
  // The two names fail in different ways. A link at options.txt is harmless if the rename replaces
  // the link itself, but would be followed by a write in place. A link at the temporary name would
  // be followed by a plain open for writing, before any rename.
  for (const char* planted : {"options.txt", "options.pellomire.tmp"}) {
    test::TempDir dir;
    fs::path target = dir / "game" / "options.txt";
    fs::path mine = dir / "players-own.txt";
    test::write_file(mine, "the player's own");
    fs::create_directories(target.parent_path());
    fs::create_symlink(mine, dir / "game" / planted);
    ASSERT_TRUE(block_on(write_options(target, "a:1\n")).ok()) << planted;
    EXPECT_EQ(test::read_file(mine), "the player's own") << planted;
    // symlink_status does not follow links. Plain fs::is_regular_file(target) would also be true
    // for a link that still points to the player's file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << planted;
    EXPECT_EQ(test::read_file(target), "a:1\n") << planted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "game" / "options.pellomire.tmp"))) << planted;
  }
}

TEST(FirstOptionsTest, ANewGameFolderStartsInRussianWithTheDataVersion) {
  test::TempDir dir;
  fs::path jar = dir / "1.20.1.jar";
  test::write_jar(jar, {{"version.json", R"({"world_version":3465})"}});
  fs::path broken = dir / "broken.jar";
  test::write_jar(broken, {{"version.json", R"({"world_version":-1})"}});

  struct Case {
    const char* name;
    fs::path jar;
    std::optional<std::string> existing;  // the game folder's options.txt before
    FirstOptions outcome;
    std::string after;
  };
  // A data version that cannot be read is no error here: the version line is left out and the
  // language is still written. An existing file is judged by its presence and not by its content,
  // so an empty one stays empty.
  const Case cases[] = {
      {"with a data version", jar, std::nullopt, FirstOptions::Written,
       "version:3465\nlang:ru_ru\n"},
      {"without one", broken, std::nullopt, FirstOptions::Written, "lang:ru_ru\n"},
      {"without a jar", dir / "missing.jar", std::nullopt, FirstOptions::Written, "lang:ru_ru\n"},
      {"the player's file", jar, std::string("lang:en_us\n"), FirstOptions::LeftAlone,
       "lang:en_us\n"},
      {"even an empty one", jar, std::string(), FirstOptions::LeftAlone, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path game = dir / ("game-" + std::to_string(n++));
    // In rows without a file the game folder is missing too, so write_first_options has to make
    // it.
    if (c.existing) test::write_file(game / "options.txt", *c.existing);
    auto outcome = block_on(write_first_options(game, c.jar));
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    EXPECT_EQ(test::read_file(options_path(game)), c.after) << c.name;
  }
}

}  // namespace
}  // namespace pellomire::core
