// The Java runtime without the runtime service: version probes on the machine's real JDK and
// on small scripts, the service's answer, and unpacking of archives made in the test.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/foundation/bounds.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/java.hpp"
#include "tests/installation/installation_data.hpp"
#include "tests/support/archive_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;
using test::dir_entry;
using test::file_entry;
using test::hardlink_entry;
using test::symlink_entry;

// A real JDK whose path the build supplies. The tests below expect it to report major 17 with a
// version beginning "17.", so pointing the macro at another major fails them.
const fs::path kJava = PELLOMIRE_TEST_JAVA;

// The first number is the major, except that "1." hands over to the number after it: "1.8.0_392"
// gives 8, while a bare "1" stays 1. A dash or underscore ends a number, as in "9-ea" and
// "1.7_80". Zero means no major could be read: empty text, letters, a plus after the number, or a
// value past 32 bits such as "99999999999".
TEST(JavaVersionTest, MajorOfAVersionText) {
  struct Case {
    const char* text;
    std::uint32_t major;
  };
  const Case cases[] = {{"1.8.0_392", 8}, {"17.0.9", 17}, {"21", 21},         {"9-ea", 9},
                        {"1", 1},         {"1.", 0},      {"abc", 0},         {"", 0},
                        {"+11.0.2", 11},  {"1.7_80", 7},  {"99999999999", 0}, {"17+35", 0},
                        {"1.x", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(java_major(c.text), c.major) << c.text;
}

// The version is the quoted text on the version line, which need not come first. When none can be
// read, the error quotes the first line of the output with the blanks around it trimmed.
TEST(JavaVersionTest, ReadsTheVersionLine) {
  struct Case {
    const char* err;
    const char* version;  // or the error's text
    bool ok;
  };
  // In the row starting with "first", an unquoted version line stands before a quoted one and the
  // result is still an error: the search does not go on to a better line.
  const Case cases[] = {
      {"openjdk version \"17.0.9\" 2023-10-17\r\nOpenJDK Runtime Environment\n", "17.0.9", true},
      {"Picked up something\njava version \"1.8.0_392\"\n", "1.8.0_392", true},
      {"no line of that kind\nat all\n",
       "не разобрал вывод java -version из /j: no line of that kind", false},
      {"  garbage without newline  ",
       "не разобрал вывод java -version из /j: garbage without newline", false},
      {"first\nversion 17 unquoted\nversion \"17\"\n",
       "не разобрал вывод java -version из /j: first", false},
      {"", "не разобрал вывод java -version из /j: ", false},
  };
  for (const auto& c : cases) {
    // "/j" need not exist, since the output is passed in as text. The path comes back in the
    // result, or inside the error.
    auto r = read_java_version("/j", c.err);
    ASSERT_EQ(r.ok(), c.ok) << c.err;
    if (c.ok) {
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(r->path, "/j");
    } else {
      EXPECT_EQ(r.error().display(), c.version);
    }
  }
}

TEST(JavaVersionTest, TheMachinesJdkAnswers) {
  auto r = block_on(java_major_of(kJava));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->major, 17u);
  EXPECT_EQ(r->path, kJava);
  EXPECT_TRUE(r->version.starts_with("17."));
  // A program that cannot be started comes back as an Io error, not as a major of 0.
  auto missing = block_on(java_major_of("/nonexistent/bin/java"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// A folder gets "bin" and the platform's executable name appended. "java.exe" was never created in
// the temporary folder, yet it is returned unchanged, so a path that is no existing folder is
// taken as the executable itself and its existence is not checked here.
TEST(JavaVersionTest, OverrideFolderUsesItsBin) {
  test::TempDir dir;
  EXPECT_EQ(find_java_executable(dir.path(), Platform::windows_x64()), dir / "bin" / "javaw.exe");
  EXPECT_EQ(find_java_executable(dir.path(), Platform::linux_x64()), dir / "bin" / "java");
  EXPECT_EQ(find_java_executable(dir / "java.exe", Platform::windows_x64()), dir / "java.exe");
}

TEST(RuntimeServiceTest, QueryAndAnswer) {
  EXPECT_EQ(runtime_query_url("https://api.example", 17, Platform::windows_x64().runtime),
            "https://api.example/v3/assets/latest/17/hotspot?os=windows&architecture=x64"
            "&image_type=jre&vendor=eclipse");
  EXPECT_EQ(runtime_query_url("https://api.example", 21, Platform::linux_x64().runtime),
            "https://api.example/v3/assets/latest/21/hotspot?os=linux&architecture=x64"
            "&image_type=jre&vendor=eclipse");
  // The base is joined as it stands, so "b" gives "b/v3/...". This platform's arm64 is spelled
  // "aarch64" and its system "mac" in the query.
  EXPECT_EQ(
      runtime_query_url("b", 8, Platform::macos_arm64().runtime),
      "b/v3/assets/latest/8/hotspot?os=mac&architecture=aarch64&image_type=jre&vendor=eclipse");

  auto answer =
      json::from_text<std::vector<RuntimeAsset>>(test::read_file(kData / "adoptium-latest.json"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0].release_name, "jdk-16.0.2+7");
  EXPECT_EQ((*answer)[0].binary.package.size, 205463525u);
  EXPECT_EQ((*answer)[0].binary.package.checksum.size(), 64u);
  EXPECT_EQ((*answer)[0].version.semver, "16.0.2+7");

  struct Case {
    const char* text;
    const char* error;
  };
  // Each row breaks one rule of the answer's shape. The duplicate row also lacks its other fields,
  // but the repeated name is what gets reported.
  const Case bad[] = {
      {R"([{"binary":{"package":{"link":"l","checksum":"c","size":1}},"version":{"semver":"s"}}])",
       "missing field `release_name`"},
      {R"([{"release_name":"r","binary":{"package":{"link":"l","checksum":"c"}},"version":{"semver":"s"}}])",
       "missing field `size`"},
      {R"([{"release_name":"r","release_name":"r"}])", "duplicate field `release_name`"},
      {R"([{"release_name":"r","binary":[],"version":{"semver":"s"}}])",
       "expected struct Binary with 1 element"},
      {R"({"release_name":"r"})", "expected a sequence"},
  };
  for (const auto& c : bad) {
    auto r = json::from_text<std::vector<RuntimeAsset>>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Matching a part of the text leaves the reader free to add more around it, such as a
    // position.
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

// A stand-in Java: a script that answers -version with the given text on standard error.
void fake_java(const fs::path& exe, const std::string& stderr_text) {
  fs::create_directories(exe.parent_path());
  // The text lands between single quotes in the shell script, so it must not contain one; double
  // quotes are fine. It goes to standard error, where the version probe looks, and the script
  // ignores its arguments.
  test::write_file(exe, "#!/bin/sh\nprintf '%s\\n' '" + stderr_text + "' >&2\n");
  // Without the execute bit the probe could not start the script, and the tests would see a start
  // failure instead of the text.
  fs::permissions(exe, fs::perms::owner_all);
}

// A missing folder is a silent no, while a folder whose Java has the wrong major or cannot be
// understood is also a no but leaves one warning. Nothing here is an error to the caller.
TEST(InstalledJavaTest, ChecksTheFoldersExecutableAndMajor) {
  test::TempDir dir;
  // One capture serves the whole test. The counts below stay at 1 because each expected message
  // contains its own folder's path.
  test::LogCapture log;
  Platform linux = Platform::linux_x64();
  EXPECT_FALSE(block_on(find_installed_java(dir / "none", linux, 17)));
  EXPECT_TRUE(log.lines().empty());

  fake_java(dir / "eight" / "bin" / "java", "openjdk version \"1.8.0_392\"");
  EXPECT_FALSE(block_on(find_installed_java(dir / "eight", linux, 17)));
  EXPECT_EQ(log.matching((dir / "eight").string() + " holds Java 8, but 17 is required").size(),
            1u);

  // This script starts and exits normally, so what fails is the reading of its output, not the
  // launch.
  fake_java(dir / "talks" / "bin" / "java", "nothing useful");
  EXPECT_FALSE(block_on(find_installed_java(dir / "talks", linux, 17)));
  EXPECT_EQ(log.matching("could not query " + (dir / "talks" / "bin" / "java").string() +
                         ": не разобрал вывод java -version")
                .size(),
            1u);

  fake_java(dir / "ok" / "bin" / "java", "openjdk version \"17.0.9\" 2023-10-17");
  auto found = block_on(find_installed_java(dir / "ok", linux, 17));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "17.0.9");
  EXPECT_EQ(found->path, dir / "ok" / "bin" / "java");
  // The Windows runtime keeps javaw.exe in the same place.
  EXPECT_FALSE(block_on(find_installed_java(dir / "ok", Platform::windows_x64(), 17)));
}

// The fourth argument is null and the override alone satisfies the call, so the launcher's own
// java folder is not even created.
TEST(EnsureJavaTest, OverrideOfTheRightMajorIsTakenAndNothingElseIsAsked) {
  test::TempDir dir;
  test::LogCapture log;
  auto r = block_on(ensure_java(dir.path(), kJava, 17, nullptr, Platform::linux_x64()));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->path, kJava);
  EXPECT_EQ(log.matching("from java_override: " + kJava.string()).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "java"));
}

// An unusable override costs a warning and not the launch: the call still succeeds with the
// runtime under java/21.
TEST(EnsureJavaTest, AnOverrideThatDoesNotFitFallsBackToTheLaunchersOwn) {
  test::TempDir dir;
  fake_java(dir / "java" / "21" / "bin" / "java", "openjdk version \"21.0.1\" 2023-10-17");
  // Has to follow fake_java, which creates the java/21 folder.
  ASSERT_TRUE(write_runtime_record(dir / "java" / "21").ok());
  struct Case {
    fs::path override_path;
    std::string warning;
  };
  // The second warning is cut off where the system's own message would begin, so the test does not
  // depend on its wording.
  const Case cases[] = {
      {kJava, "java_override " + kJava.string() +
                  " is Java 17, the game needs 21: taking the launcher's own"},
      {dir / "missing" / "java", "java_override " + (dir / "missing" / "java").string() +
                                     " does not run (ошибка файловой системы: "},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row; with a shared one the "already installed" line would be
    // counted twice in the second round.
    test::LogCapture log;
    auto r = block_on(ensure_java(dir.path(), c.override_path, 21, nullptr, Platform::linux_x64()));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->version, "21.0.1");
    EXPECT_EQ(log.matching(c.warning).size(), 1u) << c.warning;
    EXPECT_EQ(log.matching("Java 21.0.1 is already installed: ").size(), 1u);
  }
}

// Builds archives in a temporary folder and names the target for unpacking. The target is not
// created here, so unpack_java has to make data/java/17 itself.
class UnpackTest : public ::testing::Test {
 protected:
  // The name depends on the kind alone: a test may hold one ZIP and one tar at once, but a second
  // archive of the same kind replaces the first.
  fs::path archive(ArchiveKind kind, const std::vector<test::TestEntry>& entries) {
    fs::path p = dir_ / (kind == ArchiveKind::Zip ? "rt.zip" : "rt.tar.gz");
    test::write_archive(p, kind, entries);
    return p;
  }
  fs::path runtime() const { return dir_ / "data" / "java" / "17"; }
  test::TempDir dir_;
};

// The first folder is stripped, so jdk-17/bin/java lands at bin/java, and an entry outside it,
// top-file, is dropped without failing the unpacking. Links are kept when they stay inside:
// ../java.base/LICENSE read from legal/java.base leads back to legal/java.base/LICENSE.
TEST_F(UnpackTest, ATarLosesItsTopFolderAndKeepsModesAndInnerLinks) {
  auto a = archive(
      ArchiveKind::TarGz,
      {dir_entry("jdk-17/"), file_entry("jdk-17/bin/java", "#!/bin/sh\n", 0755),
       file_entry("jdk-17/release", "JAVA_VERSION=17"), file_entry("top-file", "x"),
       dir_entry("jdk-17/legal/java.base/"), file_entry("jdk-17/legal/java.base/LICENSE", "gpl"),
       symlink_entry("jdk-17/legal/java.desktop", "java.base"),
       symlink_entry("jdk-17/legal/java.base/ADDITIONAL", "../java.base/LICENSE")});
  ASSERT_TRUE(unpack_java(a, runtime(), ArchiveKind::TarGz).ok());
  EXPECT_EQ(test::read_file(runtime() / "bin" / "java"), "#!/bin/sh\n");
  auto perms = fs::status(runtime() / "bin" / "java").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  // The execute bit comes from the entry's mode and is not given to every file.
  EXPECT_EQ(fs::status(runtime() / "release").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_FALSE(fs::exists(runtime() / "top-file"));
  EXPECT_FALSE(fs::exists(runtime().parent_path() / "top-file"));
  EXPECT_TRUE(fs::is_symlink(runtime() / "legal" / "java.desktop"));
  EXPECT_EQ(test::read_file(runtime() / "legal" / "java.base" / "ADDITIONAL"), "gpl");
}

// The top folder has another name here and no entry of its own, so stripping cannot rely on
// either.
TEST_F(UnpackTest, AZipForWindowsLandsTheSameWay) {
  auto a = archive(ArchiveKind::Zip, {file_entry("jdk-17.0.9+9-jre/bin/javaw.exe", "MZ", 0755),
                                      dir_entry("jdk-17.0.9+9-jre/lib/"),
                                      file_entry("jdk-17.0.9+9-jre/lib/modules", "mods")});
  ASSERT_TRUE(unpack_java(a, runtime(), ArchiveKind::Zip).ok());
  EXPECT_EQ(test::read_file(runtime() / "bin" / "javaw.exe"), "MZ");
  EXPECT_EQ(test::read_file(runtime() / "lib" / "modules"), "mods");
  // A tar is not read as a ZIP.
  auto tar = archive(ArchiveKind::TarGz, {file_entry("a/b", "x")});
  Status r = unpack_java(tar, dir_ / "other", ArchiveKind::Zip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Archive);
}

TEST_F(UnpackTest, AnArchiveOfMoreEntriesThanTheBoundIsRefused) {
  // Empty files under the top folder: next to no bytes, one file of the disk each.
  std::vector<test::TestEntry> entries{dir_entry("jdk/")};
  // With the folder entry this makes kRuntimeEntries + 1 entries, one more than allowed, so the
  // last file is the one over the bound.
  for (std::uint64_t i = 1; i <= bounds::kRuntimeEntries; ++i)
    entries.push_back(file_entry(fmt::format("jdk/f{}", i), ""));
  auto a = archive(ArchiveKind::TarGz, entries);
  Status r = unpack_java(a, runtime(), ArchiveKind::TarGz);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), fmt::format("архив повреждён: {}: в архиве больше {} записей",
                                             a.string(), bounds::kRuntimeEntries));
  EXPECT_FALSE(fs::exists(runtime() / fmt::format("f{}", bounds::kRuntimeEntries)));
}

// Every row must fail with an Archive error naming the archive, for both kinds, and leave no x in
// any folder above the target.
TEST_F(UnpackTest, HostileArchivesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* what;
    std::vector<test::TestEntry> entries;
  };
  // From data/java/17 the link "../../../x" reaches the work folder, and from a/b below it the
  // same text reaches data/java, one step outside. The last row's link points to a folder inside
  // the target and is still refused: no entry may be written through a link.
  const Case cases[] = {
      {"parent steps", {file_entry("jdk/bin/java", "ok"), file_entry("jdk/../../x", "evil")}},
      {"absolute name", {file_entry("/x", "evil")}},
      {"parent steps after the top", {file_entry("jdk/../x", "evil")}},
      {"absolute link", {symlink_entry("jdk/x", "/tmp")}},
      {"link out", {symlink_entry("jdk/x", "../../../x")}},
      {"link out from below", {symlink_entry("jdk/a/b/x", "../../../x")}},
      {"hard link", {file_entry("jdk/a", "a"), hardlink_entry("jdk/x", "jdk/a")}},
      {"through a link",
       {symlink_entry("jdk/l", "."), symlink_entry("jdk/l/m", ".."),
        file_entry("jdk/l/m/x", "evil")}},
      {"through a link to a folder",
       {dir_entry("jdk/d/"), symlink_entry("jdk/l", "d"), file_entry("jdk/l/x", "evil")}},
  };
  for (const auto& c : cases) {
    for (ArchiveKind kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
      // A ZIP has no hard links to refuse.
      if (kind == ArchiveKind::Zip && c.entries.back().kind == test::TestEntry::Kind::Hardlink)
        continue;
      // A new folder for each round, so a file left by one case cannot be blamed on another.
      test::TempDir work;
      fs::path a = work / "rt.archive";
      test::write_archive(a, kind, c.entries);
      fs::path folder = work / "data" / "java" / "17";
      Status r = unpack_java(a, folder, kind);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind(), ErrorKind::Archive) << c.what << ": " << r.error().display();
      EXPECT_EQ(r.error().as<CoreError::Archive>()->path, a);
      EXPECT_FALSE(fs::exists(work / "x")) << c.what;
      EXPECT_FALSE(fs::exists(work / "data" / "x")) << c.what;
      EXPECT_FALSE(fs::exists(work / "data" / "java" / "x")) << c.what;
      EXPECT_FALSE(fs::exists("/x"));
    }
  }
}

}  // namespace
}  // namespace pellomire::core
