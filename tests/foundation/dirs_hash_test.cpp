/*
 * Checks the naming rules and the layout of the data folder, and the SHA-1 and SHA-256 helpers
 * used on files. The path functions are compared as plain values under a made-up root, while
 * ensure_data_dirs and the file digests run on temporary folders through block_on. File digests
 * are held against sha1_hex of the same bytes, which is itself held against known digests, so a
 * fault in sha1_hex shows first in the vector test.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/base/hash.hpp"
#include "core/foundation/dirs.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

using runtime::block_on;

// By these rows an id has 1 to 64 characters, starts with a lower-case ASCII letter or a digit,
// and may go on with hyphens, dots and underscores as well. Slashes, backslashes and colons are
// out, so an accepted id can serve as a single file name.
TEST(IdentifierTest, SafeIdRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"a", true},
      {"0", true},
      {"a-b.c_d9", true},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {"Abc", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"сборка", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_safe_id(c.id), c.ok) << c.id;
}

TEST(DataFolderTest, PathsInsideTheDataFolder) {
  path root = "/data";
  // The first two characters of the hash name the subfolder, so a hash of just two gives the same
  // name twice.
  EXPECT_EQ(asset_object_path(root, "ab"), path("/data/assets/objects/ab/ab"));
  EXPECT_EQ(asset_object_path(root, "0123456789abcdef0123456789abcdef01234567"),
            path("/data/assets/objects/01/0123456789abcdef0123456789abcdef01234567"));
  EXPECT_EQ(game_log_file(root, "x"), path("/data/logs/game-x.log"));
  EXPECT_EQ(tuning_file(root, "x"), path("/data/tuning/x.json"));
  EXPECT_EQ(ledger_file(root, "x"), path("/data/sync/x.json"));
  EXPECT_EQ(version_jar_path(root, "1.20.1"), path("/data/versions/1.20.1/1.20.1.jar"));
  EXPECT_EQ(instance_dir(root, "p"), path("/data/instances/p"));
  EXPECT_EQ(natives_dir(root, "1.7.10"), path("/data/natives/1.7.10"));
}

TEST(DataFolderTest, FindsTheFolderUnderTheUsersData) {
  auto root = find_data_root();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->filename(), "PellomireLauncher");
  // The run needs XDG_DATA_HOME to be set, because the value from getenv goes straight into a
  // path.
  EXPECT_EQ(root->parent_path(), path(std::getenv("XDG_DATA_HOME")));
}

TEST(DataFolderTest, EnsureDataDirsCreatesTheStandingFolders) {
  test::TempDir dir;
  auto root = dir / "PellomireLauncher";
  ASSERT_TRUE(block_on(ensure_data_dirs(root)).ok());
  for (const char* sub : {"meta", "java", "libraries", "assets/indexes", "assets/objects",
                          "versions", "instances", "sync", "logs", "log_configs", "tmp"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / sub)) << sub;
  }
  // The folders for natives and tuning are not part of the standing set, so code that writes there
  // cannot count on ensure_data_dirs having made them.
  EXPECT_FALSE(std::filesystem::exists(root / "natives"));
  EXPECT_FALSE(std::filesystem::exists(root / "tuning"));
  ASSERT_TRUE(block_on(ensure_data_dirs(root)).ok());  // complete already: no error
}

TEST(DataFolderTest, EnsureDataDirsStopsAtTheFirstFailure) {
  test::TempDir dir;
  auto root = dir / "PellomireLauncher";
  // A file under the name of the first folder makes the very first step fail. That "java" is
  // missing afterwards shows that the work stops there, and the error names the folder that could
  // not be made.
  test::write_file(root / "meta", "not a folder");
  auto r = block_on(ensure_data_dirs(root));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(std::get<CoreError::Io>(r.error().v).path, root / "meta");
  EXPECT_FALSE(std::filesystem::exists(root / "java"));
}

TEST(HashTest, PublishedTestVectors) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, FilesAcrossTheBufferBoundary) {
  test::TempDir dir;
  // 65536 bytes end exactly on the boundary and 65537 leave a single byte after it, while 200000
  // is three such blocks and 3392 bytes. Size 0 covers a file whose first read gives nothing.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(i * 31 + 7);
    auto p = dir / ("f" + std::to_string(size));
    test::write_file(p, content);
    auto d = block_on(sha1_file(p));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, sha1_hex(content));
  }
}

TEST(HashTest, FileHasSha1) {
  test::TempDir dir;
  test::write_file(dir / "abc", "abc");
  // Capital digits match, as the case is ignored, but a digest cut short does not match as a
  // prefix. A missing file counts as a plain no here, whereas sha1_file reports it as an Io error
  // with the path.
  EXPECT_TRUE(block_on(file_has_sha1(dir / "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D")));
  EXPECT_FALSE(block_on(file_has_sha1(dir / "abc", "a9993e")));
  EXPECT_FALSE(
      block_on(file_has_sha1(dir / "missing", "a9993e364706816aba3e25717850c26c9cd0d89d")));
  auto missing = block_on(sha1_file(dir / "missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::get<CoreError::Io>(missing.error().v).path, dir / "missing");
}

TEST(HashTest, ManyFilesSideBySideKeepTheirOrder) {
  test::TempDir dir;
  std::vector<path> paths;
  std::vector<std::optional<std::string>> expected;
  for (int i = 0; i < 40; ++i) {
    auto p = dir / ("f" + std::to_string(i));
    paths.push_back(p);
    // Files 5, 18 and 31 are not written, so failures stand among the successes and one of them
    // must not end the rest.
    if (i % 13 == 5) {
      expected.emplace_back();  // missing
      continue;
    }
    // The lengths run from 0 to 195000 bytes, so the files can finish in another order than they
    // were given. Files 26 apart share a letter but differ in length, which keeps their digests
    // apart.
    std::string content(static_cast<std::size_t>(i) * 5000, static_cast<char>('a' + i % 26));
    test::write_file(p, content);
    expected.emplace_back(sha1_hex(content));
  }
  auto results = block_on(sha1_files(paths));
  ASSERT_EQ(results.size(), paths.size());
  // Results are matched by index alone, and callers may do the same: a failed file keeps its slot
  // instead of shortening the list.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (expected[i]) {
      ASSERT_TRUE(results[i].ok()) << i;
      EXPECT_EQ(*results[i], *expected[i]) << i;
    } else {
      ASSERT_FALSE(results[i].ok()) << i;
      EXPECT_EQ(std::get<CoreError::Io>(results[i].error().v).path, paths[i]);
    }
  }
  EXPECT_TRUE(block_on(sha1_files({})).empty());
}

}  // namespace
}  // namespace pellomire::core
