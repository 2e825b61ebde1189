// Libraries, rules, Maven coordinates, the download plan and the natives, on the game maker's
// real version documents where they show the case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "community/zip.hpp"
#include "core/base/archive.hpp"
#include "core/base/log.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/libraries.hpp"
#include "core/installation/meta.hpp"
#include "tests/installation/installation_data.hpp"
#include "tests/support/archive_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

// Takes the bare file name, such as "1.7.10.json". A document that does not parse fails the
// calling test with the reader's message.
VersionInfo fixture(const std::string& name) {
  auto info = json::from_text<VersionInfo>(test::read_file(kGame / "versions" / name));
  EXPECT_TRUE(info.ok()) << name << ": " << info.error().text();
  return std::move(info).value();
}

// Text that does not parse fails the test and yields an empty list. An empty list allows every
// platform, so without that check a typo in a rule could pass as an allow.
std::vector<Rule> rules(const std::string& json_text) {
  auto r = json::from_text<std::vector<Rule>>(json_text);
  EXPECT_TRUE(r.ok()) << json_text << ": " << r.error().text();
  return r.ok() ? std::move(r).value() : std::vector<Rule>{};
}

// An empty list allows. Otherwise at least one matching allow is needed, and a matching disallow
// refuses wherever it stands: disallow followed by allow is false on both systems, so the last
// match does not win. A disallow that matches nothing, such as the one for osx alone, does not
// allow by itself.
TEST(RulesTest, TheWalkOnWindowsAndLinux) {
  struct Case {
    const char* rules;
    bool windows;
    bool linux;
  };
  // A rule matches when its conditions all hold. The version pattern beside "windows" does not
  // stop windows_x64 from matching. With no feature on, a feature wanted as false matches, one
  // wanted as true does not, and values that are not booleans ("yes", 1) do not stand in the way.
  const Case cases[] = {
      {R"([])", true, true},
      {R"([{"action":"allow"}])", true, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}])", false, true},
      {R"([{"action":"disallow","os":{"name":"osx"}}])", false, false},
      {R"([{"action":"disallow","os":{"name":"osx"}},{"action":"allow"}])", true, true},
      {R"([{"action":"allow","os":{"name":"windows"}},{"action":"disallow"}])", false, false},
      {R"([{"action":"disallow"},{"action":"allow"}])", false, false},
      {R"([{"action":"allow","os":{"name":"windows","version":"^10\\."}}])", true, false},
      {R"([{"action":"allow","os":{"arch":"x86"}}])", false, false},
      {R"([{"action":"allow","os":{"arch":"x86_64"}}])", true, true},
      {R"([{"action":"allow","os":{"name":"linux","arch":"x86_64"}}])", false, true},
      {R"([{"action":"allow","features":{"is_demo_user":true}}])", false, false},
      {R"([{"action":"allow","features":{"a":false,"b":"yes","c":1}}])", true, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", true, false},
  };
  std::set<std::string> none;
  for (const auto& c : cases) {
    EXPECT_EQ(rules_allow(rules(c.rules), Platform::windows_x64(), none), c.windows) << c.rules;
    EXPECT_EQ(rules_allow(rules(c.rules), Platform::linux_x64(), none), c.linux) << c.rules;
  }
}

// The set holds the names of the features that are on. A rule wanting true needs its own name in
// the set, another feature does not help, and a rule wanting false stops matching once that
// feature is on.
TEST(RulesTest, FeaturesThatAreOnMatchTheirTrueValue) {
  auto r = rules(R"([{"action":"allow","features":{"has_custom_resolution":true}}])");
  EXPECT_TRUE(rules_allow(r, Platform::windows_x64(), {"has_custom_resolution"}));
  EXPECT_FALSE(rules_allow(r, Platform::windows_x64(), {"is_demo_user"}));
  auto off = rules(R"([{"action":"allow","features":{"is_demo_user":false}}])");
  EXPECT_FALSE(rules_allow(off, Platform::windows_x64(), {"is_demo_user"}));
}

// An unknown system or action fails the reading of the whole list. It is not treated as a rule
// that merely does not match, which could turn a disallow into an allow.
TEST(RulesTest, AnUnknownSystemMakesTheRecordUnreadable) {
  auto r = json::from_text<std::vector<Rule>>(R"([{"action":"allow","os":{"name":"beos"}}])");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(
      r.error().message.find("unknown variant `beos`, expected one of `windows`, `linux`, `osx`"),
      std::string::npos)
      << r.error().message;
  auto a = json::from_text<std::vector<Rule>>(R"([{"action":"maybe"}])");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message.find("unknown variant `maybe`"), std::string::npos);
}

// The classifier is the fourth part of the name and counts as natives when it starts with
// "natives-"; "sources" and a bare "natives" do not. It must then equal the platform's own
// classifier exactly, so natives-windows-arm64 and natives-windows@jar are left out on
// windows_x64. A fifth part is ignored. A library without a natives classifier is kept on both
// platforms.
TEST(NativesTest, ClassifierInTheName) {
  struct Case {
    const char* name;
    std::optional<std::string> classifier;
    bool windows;
    bool linux;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"a.b:c:1.0", none, true, true},
      {"a.b:c", none, true, true},
      {"a.b:c:1.0:sources", none, true, true},
      {"a.b:c:1.0:natives", none, true, true},
      {"a.b:c:1.0:natives-", "natives-", false, false},
      {"a.b:c:1.0:natives-windows", "natives-windows", true, false},
      {"a.b:c:1.0:natives-windows:extra", "natives-windows", true, false},
      {"a.b:c:1.0:natives-windows-arm64", "natives-windows-arm64", false, false},
      {"a.b:c:1.0:natives-windows-x86", "natives-windows-x86", false, false},
      {"a.b:c:1.0:natives-windows@jar", "natives-windows@jar", false, false},
      {"a.b:c:1.0:natives-linux", "natives-linux", false, true},
      {"a.b:c:1.0:natives-macos", "natives-macos", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_natives_classifier(c.name), c.classifier) << c.name;
    // The library has a name and nothing else, so the name alone decides and no rule takes part.
    std::vector<Library> libs(1);
    libs[0].name = c.name;
    EXPECT_EQ(platform_libraries(libs, Platform::windows_x64()).size(), c.windows ? 1u : 0u)
        << c.name;
    EXPECT_EQ(platform_libraries(libs, Platform::linux_x64()).size(), c.linux ? 1u : 0u) << c.name;
  }
}

// One system goes by several spellings, and they must not be mixed up: macOS on arm64 is
// "natives-macos-arm64" in library names, "osx" as the key of a library's natives table, and
// "mac-aarch64" for the runtime.
TEST(NativesTest, ThePlatformsClassifiersAndConstants) {
  Platform win = Platform::windows_x64(), lin = Platform::linux_x64(),
           mac = Platform::macos_arm64();
  EXPECT_EQ(win.natives_classifier(), "natives-windows");
  EXPECT_EQ(lin.natives_classifier(), "natives-linux");
  EXPECT_EQ(mac.natives_classifier(), "natives-macos-arm64");
  EXPECT_EQ(win.natives_key(), "windows");
  EXPECT_EQ(lin.natives_key(), "linux");
  EXPECT_EQ(mac.natives_key(), "osx");
  EXPECT_EQ(win.classpath_separator(), ';');
  EXPECT_EQ(lin.classpath_separator(), ':');
  EXPECT_EQ(win.java_executable(), "javaw.exe");
  EXPECT_EQ(lin.java_executable(), "java");
  EXPECT_EQ(win.java_folder(), "bin");
  EXPECT_EQ(mac.java_folder(), "Contents/Home/bin");
  EXPECT_EQ(win.presence_os(), "windows-x64");
  EXPECT_EQ(lin.presence_os(), "linux-x64");
  EXPECT_EQ(runtime_platform(mac.runtime), "mac-aarch64");
  EXPECT_EQ(win.runtime_archive(), ArchiveKind::Zip);
  EXPECT_EQ(lin.runtime_archive(), ArchiveKind::TarGz);
  // This holds only when the tests run on 64-bit x86 Linux.
  EXPECT_EQ(host_platform().presence_os(), "linux-x64");
}

// In this document natives are libraries of their own, told apart by the classifier in the name.
// The netty epoll jar and java-objc-bridge carry no "natives-" classifier, so it is their rules
// that keep them off Windows.
TEST(NativesTest, ModernDocumentKeepsOnlyThisPlatformsNatives) {
  VersionInfo info = fixture("1.20.1.json");
  // platform_libraries returns pointers, so the names are copied out for the comparisons.
  auto names = [&](const Platform& p) {
    std::vector<std::string> out;
    for (const Library* l : platform_libraries(info.libraries, p))
      out.push_back(l->name);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  auto win = names(Platform::windows_x64());
  auto lin = names(Platform::linux_x64());
  EXPECT_TRUE(has(win, "org.lwjgl:lwjgl:3.3.1:natives-windows"));
  EXPECT_FALSE(has(win, "org.lwjgl:lwjgl:3.3.1:natives-windows-arm64"));
  EXPECT_FALSE(has(win, "org.lwjgl:lwjgl:3.3.1:natives-windows-x86"));
  EXPECT_FALSE(has(win, "org.lwjgl:lwjgl:3.3.1:natives-linux"));
  EXPECT_FALSE(has(win, "ca.weblite:java-objc-bridge:1.1"));
  EXPECT_TRUE(has(lin, "org.lwjgl:lwjgl:3.3.1:natives-linux"));
  EXPECT_FALSE(has(lin, "org.lwjgl:lwjgl:3.3.1:natives-windows"));
  EXPECT_TRUE(has(lin, "io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64"));
  EXPECT_FALSE(has(win, "io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64"));
  EXPECT_TRUE(has(win, "org.lwjgl:lwjgl:3.3.1"));
  EXPECT_TRUE(has(lin, "org.lwjgl:lwjgl:3.3.1"));
}

// Here one library entry carries a table of natives for each system, and the classifier has to be
// looked up in it. The paths are compared in the document's order, after the rules have removed
// what the platform may not have.
TEST(NativesTest, LegacyNativesOfTheOldDocument) {
  VersionInfo info = fixture("1.7.10.json");
  auto natives = [&](const Platform& p) {
    std::vector<std::string> out;
    for (const Library* l : platform_libraries(info.libraries, p)) {
      // Empty for a library without natives for this platform, which is normal for most of the
      // list.
      if (auto n = legacy_natives_classifier(*l, p)) {
        out.push_back(n->artifact->path);
        EXPECT_EQ(n->exclude, std::vector<std::string>{"META-INF/"}) << l->name;
      }
    }
    return out;
  };
  EXPECT_EQ(natives(Platform::windows_x64()),
            (std::vector<std::string>{
                "org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-windows.jar",
                "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-windows.jar",
                "tv/twitch/twitch-platform/5.16/twitch-platform-5.16-natives-windows-64.jar",
                "tv/twitch/twitch-external-platform/4.5/"
                "twitch-external-platform-4.5-natives-windows-64.jar"}));
  // twitch-platform is disallowed on Linux, twitch-external-platform has no Linux natives.
  EXPECT_EQ(natives(Platform::linux_x64()),
            (std::vector<std::string>{
                "org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar",
                "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar"}));
}

// The template is filled in for the platform and the result must exist among the classifiers. Only
// natives-windows-32 is offered, so windows_x64 gets nothing instead of the nearest match.
TEST(NativesTest, ArchTemplateNeedsItsClassifier) {
  auto lib =
      json::from_text<Library>(R"({"name":"a:b:1","natives":{"windows":"natives-windows-${arch}"},
      "downloads":{"classifiers":{"natives-windows-32":{"path":"p32.jar","sha1":"x","size":1,"url":"u"}}}})");
  ASSERT_TRUE(lib.ok());
  EXPECT_FALSE(legacy_natives_classifier(*lib, Platform::windows_x64()));
  // A table with no entry for the platform's key also gives nothing, even though a classifier is
  // there to download.
  auto osx = json::from_text<Library>(R"({"name":"a:b:1","natives":{"osx":"natives-osx"},
      "downloads":{"classifiers":{"natives-osx":{"path":"p.jar","sha1":"x","size":1,"url":"u"}}}})");
  ASSERT_TRUE(osx.ok());
  EXPECT_FALSE(legacy_natives_classifier(*osx, Platform::windows_x64()));
}

// The grammar is group:artifact:version, then an optional classifier and an optional @extension,
// with jar as the default. Dots in the group become folders. The parts are checked from the left,
// so the error names the first one missing.
TEST(CoordinateTest, GrammarAndPaths) {
  struct Case {
    const char* text;
    const char* path;  // generic form, or the error's text
    bool ok;
  };
  // The extension is cut off at the "@" before the parts are counted, which is why "g:a@zip:v" has
  // no version. An empty classifier counts as absent, an empty extension leaves a name ending in a
  // dot, and a fifth part is refused even when it is empty.
  const Case cases[] = {
      {"org.example.tools:patcher:2.1:fat", "org/example/tools/patcher/2.1/patcher-2.1-fat.jar",
       true},
      {"org.example:mappings:3.0@zip", "org/example/mappings/3.0/mappings-3.0.zip", true},
      {"g:a:v", "g/a/v/a-v.jar", true},
      {"g:a:v:", "g/a/v/a-v.jar", true},
      {"g:a:v:c@zip", "g/a/v/a-v-c.zip", true},
      {"g:a:v@", "g/a/v/a-v.", true},
      {"", "в координате нет группы: ", false},
      {":a:v", "в координате нет группы: :a:v", false},
      {"g", "в координате нет артефакта: g", false},
      {"g::v", "в координате нет артефакта: g::v", false},
      {"g:a", "в координате нет версии: g:a", false},
      {"g:a:", "в координате нет версии: g:a:", false},
      {"g:a@zip:v", "в координате нет версии: g:a@zip:v", false},
      {"g:a:v:c:d", "лишние части в координате: g:a:v:c:d", false},
      {"g:a:v::", "лишние части в координате: g:a:v::", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_coordinate(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(coordinate_path(*parsed).generic_string(), c.path) << c.text;
      // library_path does both steps at once, and its failures must carry the same text as
      // parse_coordinate's.
      EXPECT_EQ(library_path("/libs", c.text)->generic_string(), std::string("/libs/") + c.path);
    } else {
      EXPECT_EQ(parsed.error().display(), c.path);
      EXPECT_EQ(library_path("/libs", c.text).error().display(), c.path);
    }
  }
  auto g = parse_coordinate("g:a:v:c@zip");
  EXPECT_EQ(g->classifier, "c");
  EXPECT_EQ(g->extension, "zip");
  // The trailing colon leaves no classifier at all, not an empty one, which would have put a stray
  // dash into the file name.
  EXPECT_FALSE(parse_coordinate("g:a:v:")->classifier);
}

// These coordinates parse but are refused when turned into a path. A parent step is refused for
// itself: "g:..:v" would come to g/../v, which is still inside /libs, and fails all the same.
TEST(CoordinateTest, ACoordinateCannotLeadOutOfTheLibraries) {
  for (const char* text : {"g:a:../../../x", "..:a:v", "g:a:v@/../../x", "g:..:v"}) {
    auto p = library_path("/libs", text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_NE(p.error().display().find("за пределы папки библиотек"), std::string::npos) << text;
  }
}

// A label is the artifact and its version; the group and classifier are dropped. A name without a
// colon comes back whole.
TEST(CoordinateTest, Labels) {
  EXPECT_EQ(library_label("c"), "c");
  EXPECT_EQ(library_label("a.b:c"), "c");
  EXPECT_EQ(library_label("a.b:c:1.0"), "c 1.0");
  EXPECT_EQ(library_label("a.b:c:1.0:natives-windows"), "c 1.0");
}

// A library with a direct download: fixed digest "ab", size 5, and an address built from the path
// exactly as given, backslashes included. It has no classifiers, so it never yields natives.
Library artifact_library(std::string name, std::string path) {
  Library l;
  l.name = std::move(name);
  l.downloads = LibraryDownloads{Artifact{path, "ab", 5, "https://h/" + path}, std::nullopt};
  return l;
}

// Paths are compared after backslashes become slashes, so "a\x.jar" is the same file as "a/x.jar".
// The third library therefore adds neither a job nor a class-path entry, and the first one keeps
// its place and its address.
TEST(PlanTest, OneJobPerArtifactPathAtTheFirstPlace) {
  fs::path root = "/data";
  std::vector<Library> libs{artifact_library("a:x:1", "a/x.jar"),
                            artifact_library("b:y:1", "b/y.jar"),
                            artifact_library("c:x:2", "a\\x.jar")};
  std::vector<DownloadJob> jobs;
  auto plan = plan_libraries(libs, root, Platform::windows_x64(), jobs);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(plan->class_path,
            (std::vector<fs::path>{"/data/libraries/a/x.jar", "/data/libraries/b/y.jar"}));
  EXPECT_EQ(jobs[0].url, "https://h/a/x.jar");
  EXPECT_EQ(jobs[0].sha1, "ab");
  EXPECT_EQ(jobs[0].size, 5u);
}

TEST(PlanTest, RepositoryAddressesWithAndWithoutDigests) {
  // The loaders' Maven form: sha1 and size beside the url are checked.
  auto profile =
      nlohmann::json::parse(test::read_file(kData / "fabric-loader-0.16.10-1.21.4.json"));
  auto libs = json::from_value<std::vector<Library>>(profile.at("libraries"));
  ASSERT_TRUE(libs.ok()) << libs.error().text();
  std::vector<DownloadJob> jobs;
  auto plan = plan_libraries(*libs, "/data", Platform::linux_x64(), jobs);
  ASSERT_TRUE(plan.ok());
  // One job for each library also means that none was filtered out or merged, which lets the loop
  // below pair them by index.
  ASSERT_EQ(jobs.size(), libs->size());
  std::size_t checked = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].sha1, (*libs)[i].sha1) << (*libs)[i].name;
    // A size that the document does not give becomes 0 in the job.
    EXPECT_EQ(jobs[i].size, (*libs)[i].size.value_or(0)) << (*libs)[i].name;
    if (jobs[i].sha1) ++checked;
  }
  EXPECT_EQ(checked, 6u);  // the asm and mixin jars list theirs
  EXPECT_EQ(jobs[0].url, "https://maven.fabricmc.net/org/ow2/asm/asm/9.7.1/asm-9.7.1.jar");
  EXPECT_EQ(plan->class_path.size(), jobs.size());

  std::vector<Library> plain(2);
  plain[0].name = "a.b:c:1.0";
  // The trailing slashes are reduced to one before the coordinate's path is appended.
  plain[0].url = "https://maven.example/repo///";
  plain[1] = plain[0];
  // plan_libraries is handed the caller's vector, so it is emptied to make the counts below those
  // of this call.
  jobs.clear();
  plan = plan_libraries(plain, "/data", Platform::windows_x64(), jobs);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(jobs.size(), 2u);  // a repository address is never merged
  EXPECT_EQ(jobs[0].url, "https://maven.example/repo/a/b/c/1.0/c-1.0.jar");
  EXPECT_EQ(jobs[0].path, "/data/libraries/a/b/c/1.0/c-1.0.jar");
  EXPECT_FALSE(jobs[0].sha1);
  EXPECT_EQ(jobs[0].size, 0u);
  EXPECT_EQ(plan->class_path.size(), 2u);
}

// The old document shows both kinds of entry in one plan: jars for the class path and jars to
// unpack. A library may supply natives without being a class-path entry itself.
TEST(PlanTest, ArtifactWinsOverAddressAndNativesOnlyLibrariesAreLogged) {
  test::LogCapture log;
  auto& install_log = log::target("pellomire_core::install");
  // The skipping message is looked for in the log, so the target's level is lowered to debug. The
  // logger outlives this test, hence the return to info further down.
  install_log.set_level(spdlog::level::debug);
  VersionInfo info = fixture("1.7.10.json");
  std::vector<DownloadJob> jobs;
  auto plan = plan_libraries(info.libraries, "/data", Platform::windows_x64(), jobs);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->natives.size(), 4u);
  // No two entries of this document share a file, so every job belongs to exactly one class-path
  // entry or one natives jar.
  EXPECT_EQ(jobs.size(), plan->class_path.size() + plan->natives.size());
  for (const auto& p : plan->class_path)
    EXPECT_EQ(p.string().find("natives"), std::string::npos) << p;
  // Libraries with natives alone are no class-path entry.
  EXPECT_EQ(
      log.matching("library org.lwjgl.lwjgl:lwjgl-platform:2.9.1 has no source, skipping").size(),
      1u);
  install_log.set_level(spdlog::level::info);

  Library both = artifact_library("a.b:c:1.0", "from/artifact.jar");
  // The library now has both sources. The job must take the artifact's address, not one built from
  // the repository and the coordinate.
  both.url = "https://maven.example";
  jobs.clear();
  plan = plan_libraries({both}, "/data", Platform::windows_x64(), jobs);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].url, "https://h/from/artifact.jar");
}

// An empty address means the file is expected to be on the disk already. It still needs its
// class-path entry, here the first, or the game would start without the loader's jar.
TEST(PlanTest, ALoadersOwnJarWithoutAnAddressIsOnTheClassPathButNeverFetched) {
  // A real loader's version document: its own jar is made by its install, "url": "".
  auto info =
      json::from_text<VersionInfo>(test::read_file(kData / "forge-1.16.4-35.1.4-version.json"));
  ASSERT_TRUE(info.ok()) << info.error().text();
  ASSERT_EQ(info->libraries.front().name, "net.minecraftforge:forge:1.16.4-35.1.4");
  std::vector<DownloadJob> jobs;
  auto plan = plan_libraries(info->libraries, "/data", Platform::windows_x64(), jobs);
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  ASSERT_EQ(plan->class_path.size(), info->libraries.size());
  const fs::path own =
      "/data/libraries/net/minecraftforge/forge/1.16.4-35.1.4/forge-1.16.4-35.1.4.jar";
  EXPECT_EQ(plan->class_path.front(), own);
  // One job fewer than libraries; the loop then confirms that the loader's own jar is the one left
  // out.
  ASSERT_EQ(jobs.size(), info->libraries.size() - 1);
  for (const DownloadJob& job : jobs) {
    EXPECT_TRUE(job.url.starts_with("https://files.minecraftforge.net/maven/")) << job.url;
    EXPECT_NE(job.path, own);
  }
}

// Downloads are merged by path, unpacking is not: both libraries name n/w.jar, giving one job and
// two natives entries, because each entry has its own exclude list.
TEST(PlanTest, SharedNativesJarIsFetchedOnceAndListedTwice) {
  auto lib = json::from_text<Library>(R"({"name":"a:b:1","natives":{"windows":"natives-windows"},
      "extract":{"exclude":["META-INF/"]},
      "downloads":{"classifiers":{"natives-windows":{"path":"n/w.jar","sha1":"x","size":1,"url":"u"}}}})");
  ASSERT_TRUE(lib.ok());
  std::vector<Library> libs{*lib, *lib};
  libs[1].name = "a:c:1";
  // Without an extract section the exclude list is empty, so the first library's list must not
  // leak into the second.
  libs[1].extract.reset();
  std::vector<DownloadJob> jobs;
  auto plan = plan_libraries(libs, "/data", Platform::windows_x64(), jobs);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(jobs.size(), 1u);
  ASSERT_EQ(plan->natives.size(), 2u);
  EXPECT_EQ(plan->natives[0].exclude, std::vector<std::string>{"META-INF/"});
  EXPECT_TRUE(plan->natives[1].exclude.empty());
  EXPECT_TRUE(plan->class_path.empty());
}

// The same checks apply on every system: "C:\x.jar" or "\\server\x.jar" is an ordinary file name
// on Linux, yet it is refused there too. So is a colon anywhere in the path, as in
// "a/x.jar:stream". One bad path fails the whole plan.
TEST(PlanTest, PathsThatWouldLeaveTheLibrariesStopThePlan) {
  for (const char* bad :
       {"../x.jar", "/etc/x.jar", "a/../../x.jar", "\\\\server\\x.jar", "C:\\x.jar", "C:x.jar",
        "a\\..\\..\\x.jar", "a/C:x.jar", "a/x.jar:stream"}) {
    std::vector<DownloadJob> jobs;
    auto plan =
        plan_libraries({artifact_library("a:b:1", bad)}, "/data", Platform::windows_x64(), jobs);
    EXPECT_FALSE(plan.ok()) << bad;
  }
  Library repo;
  // With a repository address the path comes from the coordinate, so the parent steps sit in the
  // version instead of an artifact's path.
  repo.name = "g:a:../../../../etc";
  repo.url = "https://maven.example";
  std::vector<DownloadJob> jobs;
  EXPECT_FALSE(plan_libraries({repo}, "/data", Platform::windows_x64(), jobs).ok());
  // Without a colon the whole text is read as the group, so the artifact is the part reported
  // missing.
  repo.name = "not a coordinate";
  auto plan = plan_libraries({repo}, "/data", Platform::windows_x64(), jobs);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().display(), "в координате нет артефакта: not a coordinate");
}

// Makes jars in a temporary folder and compares the natives folder before and after. The tests
// rely on new contents being prepared beside the folder and on that place being gone afterwards,
// whether the call succeeds or fails.
class NativesExtractTest : public ::testing::Test {
 protected:
  fs::path jar(const std::string& name, const std::vector<test::TestEntry>& entries) {
    fs::path p = dir_ / name;
    test::write_archive(p, ArchiveKind::Zip, entries);
    return p;
  }
  // Every file under the folder by relative path, with its content.
  static std::map<std::string, std::string> files(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // A missing folder and an empty one both give an empty map, so a test that cares about the
    // difference has to check for the folder itself.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      // Folders are left out, so the java, lwjgl, jna and netty folders that extraction makes do
      // not show up in the comparisons.
      if (e.is_regular_file())
        out[fs::relative(e.path(), folder).generic_string()] = test::read_file(e.path());
    }
    return out;
  }
  // Where the new folder is built: a sibling with ".part" added to the name, not a child of the
  // folder.
  static fs::path beside(const fs::path& folder) { return folder.string() + ".part"; }
  test::TempDir dir_;
};

TEST_F(NativesExtractTest, WritesFilesByNameWithoutExcludedEntries) {
  auto a = jar(
      "a.jar",
      {test::file_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"),
       test::dir_entry("windows/"), test::file_entry("windows/x64/org/lwjgl/lwjgl.dll", "dll one"),
       test::file_entry("META-INF\\SIGNED.SF", "sig"), test::file_entry("liblwjgl.so", "so one")});
  auto b = jar("b.jar", {test::file_entry("lwjgl.dll", "dll two")});
  test::LogCapture log;
  auto folder = block_on(prepare_natives({{a, {"META-INF/"}}, {b, {}}}, dir_.path(), "1.7.10"));
  ASSERT_TRUE(folder.ok()) << folder.error().display();
  EXPECT_EQ(*folder, natives_dir(dir_.path(), "1.7.10"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*folder))
    names.push_back(e.path().filename().string());
  // The order in which a directory is listed is not specified, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"java", "jna", "liblwjgl.so", "lwjgl", "lwjgl.dll",
                                             "netty"}));
  EXPECT_EQ(test::read_file(*folder / "lwjgl.dll"), "dll two");  // the later jar's wins
  EXPECT_EQ(log.matching("unpacking 2 native jars into").size(), 1u);
}

// Each row puts a different x.so in place beside a right y.so. The folder is judged as a whole:
// one differing, cut, longer or missing file gets everything replaced.
TEST_F(NativesExtractTest, ARightFolderIsLeftAloneAndAnyDifferenceReplacesItWhole) {
  // Larger than one piece of the reader, so that a difference can show after the first.
  std::string entry(150'000, 'n');
  // Varies the content along its length, so a piece compared against the wrong offset would show.
  for (std::size_t i = 0; i < entry.size(); i += 7)
    entry[i] = static_cast<char>('a' + i % 26);
  std::string last_byte = entry;
  // Flips one bit of the last byte. The length is unchanged, so the difference shows only to a
  // comparison that reads to the end.
  last_byte.back() ^= 1;
  struct Case {
    const char* what;
    std::optional<std::string> present;
    bool replaced;
  };
  const Case cases[] = {
      {"same", entry, false},
      {"last-byte", last_byte, true},
      {"first-part", entry.substr(0, 70'000), true},
      {"longer", entry + "!", true},
      {"missing", std::nullopt, true},
  };
  auto a = jar("a.jar", {test::file_entry("x.so", entry), test::file_entry("y.so", "same")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / "natives" / c.what;
    fs::create_directories(folder);
    if (c.present) test::write_file(folder / "x.so", *c.present);
    test::write_file(folder / "y.so", "same");
    // A file no jar contains. It does not make a right folder wrong and stays there, but it is
    // gone once the folder is replaced.
    test::write_file(folder / "stale.so", "from a jar of before");
    // Links to the old files: were a file written in place, its link would see the write.
    const fs::path y_link = dir_ / (std::string(c.what) + "-y");
    fs::create_hard_link(folder / "y.so", y_link);
    const fs::path x_link = dir_ / (std::string(c.what) + "-x");
    if (c.present) fs::create_hard_link(folder / "x.so", x_link);

    ASSERT_TRUE(extract_natives({{a, {}}}, folder).ok());
    // Compared inside EXPECT_TRUE, which keeps 150,000 characters out of a failure message.
    EXPECT_TRUE(test::read_file(folder / "x.so") == entry);
    EXPECT_EQ(test::read_file(folder / "y.so"), "same");
    if (c.present) {
      // The link still leads to the old bytes, so the old file was not overwritten in place.
      EXPECT_TRUE(test::read_file(x_link) == *c.present);
    }
    // The right folder stays as it was, file by file; any other is the jars' alone.
    EXPECT_EQ(fs::hard_link_count(folder / "y.so"), c.replaced ? 1u : 2u);
    EXPECT_EQ(fs::exists(folder / "stale.so"), !c.replaced);
    for (const char* sub : {"java", "lwjgl", "jna", "netty"})
      EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
    EXPECT_FALSE(fs::exists(beside(folder)));
  }
}

// Both ways of being interrupted leave a ".part" folder, and the next call must remove it without
// letting its contents reach the natives folder.
TEST_F(NativesExtractTest, WhatAnUnpackingCutShortLeftBesideTheFolderIsCleared) {
  auto a = jar("a.jar", {test::file_entry("x.so", "new")});
  const fs::path folder = dir_ / "natives";
  fs::create_directories(folder);
  test::write_file(folder / "x.so", "old");
  // Killed while unpacking: a half-made folder beside the old one.
  fs::create_directories(beside(folder));
  test::write_file(beside(folder) / "x.so", "ne");
  // A file the jar does not contain: had the leftover folder been built upon instead of cleared,
  // half.so would turn up in the result.
  test::write_file(beside(folder) / "half.so", "h");
  ASSERT_TRUE(extract_natives({{a, {}}}, folder).ok());
  EXPECT_EQ(files(folder), (std::map<std::string, std::string>{{"x.so", "new"}}));
  EXPECT_FALSE(fs::exists(beside(folder)));
  // Killed right after the new folder took the old one's place: the old one is beside it.
  fs::create_directories(beside(folder));
  test::write_file(beside(folder) / "x.so", "old");
  // The folder is already right this time, so the leftover must be cleared even when there is
  // nothing to replace.
  ASSERT_TRUE(extract_natives({{a, {}}}, folder).ok());
  EXPECT_EQ(files(folder), (std::map<std::string, std::string>{{"x.so", "new"}}));
  EXPECT_FALSE(fs::exists(beside(folder)));
}

// Running out of room halfway must surface as the system's own error on the file being written,
// with the old folder still complete.
TEST_F(NativesExtractTest, ADiskWithoutRoomForTheNewFolderSaysSoAndLeavesTheOldOne) {
  const fs::path disk_folder = dir_ / "disk";
  fs::create_directories(disk_folder);
  // A file system of 8 MiB mounted on the folder, so that it can be filled without touching the
  // real disk.
  test::OwnDisk disk(disk_folder, 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "only root can mount a small file system";
  // A file found right is copied into the new folder before the one that differs is written.
  const std::string big = test::noise_text(400'000);
  // The jar is kept outside the small disk and takes none of its room.
  auto a = jar("a.jar", {test::file_entry("big.so", big), test::file_entry("small.so", "new")});
  const fs::path folder = disk_folder / "natives";
  ASSERT_TRUE(extract_natives({{a, {}}}, folder).ok());
  // Makes one file differ, so the next call has to build a new folder although big.so is still
  // right.
  test::write_file(folder / "small.so", "old");
  const auto before = files(folder);
  // Room for a part of the copy, not for all of it.
  ASSERT_TRUE(disk.fill());
  const fs::path filler = disk_folder / "filler";
  // Frees about 100,000 bytes while the copy of big.so needs 400,000, so the copy starts and then
  // fails partway.
  fs::resize_file(filler, fs::file_size(filler) - 100'000);

  Status r = extract_natives({{a, {}}}, folder);
  ASSERT_FALSE(r.ok());
  // The path in the error is the one under ".part", where the copy was being written, not the file
  // in the natives folder.
  EXPECT_EQ(r.error().display(), CoreError::io(beside(folder) / "big.so",
                                               std::make_error_code(std::errc::no_space_on_device))
                                     .display());
  EXPECT_EQ(files(folder), before);
  EXPECT_FALSE(fs::exists(beside(folder)));
}

// The four subfolders are needed even by a version without natives jars, so an empty list is no
// reason to skip the folder.
TEST_F(NativesExtractTest, NoJarsStillMakesTheFoldersAndLogsNothing) {
  test::LogCapture log;
  auto folder = block_on(prepare_natives({}, dir_.path(), "1.20.1"));
  ASSERT_TRUE(folder.ok());
  for (const char* sub : {"java", "lwjgl", "jna", "netty"})
    EXPECT_TRUE(fs::is_directory(*folder / sub));
  EXPECT_TRUE(log.matching("unpacking").empty());
}

// The good jar comes first and has a new first.so. The old one must survive the second jar's
// failure, so nothing may be moved into place before every jar has been read.
TEST_F(NativesExtractTest, ARefusedJarLeavesTheFolderAsItWas) {
  auto good = jar("good.jar", {test::file_entry("first.so", "new")});
  fs::path bad = dir_ / "bad.jar";
  test::write_file(bad, "this is no zip archive");
  fs::path folder = dir_ / "natives";
  fs::create_directories(folder);
  test::write_file(folder / "first.so", "old");
  Status r = extract_natives({{good, {}}, {bad, {}}}, folder);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), ErrorKind::Archive);
  EXPECT_EQ(r.error().as<CoreError::Archive>()->path, bad);
  EXPECT_EQ(files(folder), (std::map<std::string, std::string>{{"first.so", "old"}}));
  EXPECT_FALSE(fs::exists(beside(folder)));
  // A jar that does not exist is an Io error, unlike one that exists but cannot be read as an
  // archive. Both leave the folder untouched.
  Status missing = extract_natives({{good, {}}, {dir_ / "none.jar", {}}}, folder);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(files(folder), (std::map<std::string, std::string>{{"first.so", "old"}}));
  EXPECT_FALSE(fs::exists(beside(folder)));
}

// The archive states 300 bytes for the entry but unpacks to none. The count is checked against the
// stated size, since an empty library file would otherwise look like a successful extraction.
TEST_F(NativesExtractTest, AnEntryShorterThanItsHeadersSayIsDamageAndLeavesNoFile) {
  fs::path jar = dir_ / "lwjgl-natives.jar";
  test::write_zip_stating_no_compressed_bytes(
      jar, {test::file_entry("liblwjgl.so", std::string(300, 'n'))});
  fs::path folder = dir_ / "natives";
  Status r = extract_natives({{jar, {}}}, folder);
  ASSERT_FALSE(r.ok()) << "an empty liblwjgl.so taken for the library";
  EXPECT_EQ(r.error().display(),
            "архив повреждён: " + jar.string() +
                ": запись «liblwjgl.so» распаковалась в 0 Б, а в архиве указано 300 Б");
  EXPECT_FALSE(fs::exists(folder / "liblwjgl.so"));
  EXPECT_FALSE(fs::exists(beside(folder)));
}

// The same limit is tried with entries that write nothing and with entries that do, and the old
// folder stays in both rounds.
TEST_F(NativesExtractTest, AJarOfMoreEntriesThanTheBoundIsRefusedAndLeavesNothing) {
  // Folders, which extraction passes over, count as entries whatever becomes of them; files
  // are written until the bound shows, and none of them stays.
  for (bool folders : {true, false}) {
    SCOPED_TRACE(folders ? "folders" : "files");
    std::vector<test::TestEntry> entries;
    // The loop includes the bound itself, which makes one entry more than allowed.
    for (std::uint64_t i = 0; i <= bounds::kNativesEntries; ++i) {
      entries.push_back(folders ? test::dir_entry(fmt::format("d{}/", i))
                                : test::file_entry(fmt::format("f{}.so", i), "x"));
    }
    auto many = jar("many.jar", entries);
    const fs::path folder = dir_ / "natives";
    fs::create_directories(folder);
    test::write_file(folder / "old.so", "old");
    Status r = extract_natives({{many, {}}}, folder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), fmt::format("архив повреждён: {}: в архиве больше {} записей",
                                               many.string(), bounds::kNativesEntries));
    EXPECT_EQ(files(folder), (std::map<std::string, std::string>{{"old.so", "old"}}));
    EXPECT_FALSE(fs::exists(beside(folder)));
  }
}

TEST_F(NativesExtractTest, AnEntryWithoutAPlainNameNeverLeavesTheFolder) {
  auto a = jar("a.jar", {test::file_entry("../../escape.so", "x"), test::file_entry("dir/..", "y"),
                         test::file_entry("ok/inner.so", "z")});
  // Two levels deep, so that the two parent steps would lead to a place in the temporary folder,
  // which the test can check.
  fs::path folder = dir_ / "deep" / "natives";
  ASSERT_TRUE(extract_natives({{a, {}}}, folder).ok());
  EXPECT_TRUE(fs::exists(folder / "escape.so"));  // its last name, inside the folder
  EXPECT_TRUE(fs::exists(folder / "inner.so"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.so"));
  EXPECT_FALSE(fs::exists(dir_ / "deep" / "escape.so"));
}

// The bounds cover one entry's bytes, the whole archive's bytes and the number of entries. They
// apply while content is being read, so a caller that streams the pieces is not handed more than
// the whole's bound even when the archive is refused.
TEST(ArchiveTest, ContentPastTheReadersBoundsIsTheArchivesFaultAndNeverHandedOn) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<test::TestEntry> entries;
    ArchiveBounds bounds;
    std::string error;  // none: read to the end
  };
  const std::string eight(8, 'x');
  // Reaching a bound is allowed and passing it is not: two entries of 8 bytes fit {8, 16, 2}
  // exactly, while one further byte makes 17 and fails. Folders and empty files count as entries
  // though they add no bytes. Rows without a third number leave the entry bound at its default.
  const Case cases[] = {
      {"at the bounds",
       {test::file_entry("a", eight), test::file_entry("b", eight)},
       {8, 16, 2},
       ""},
      {"more entries than the bound, empty ones too",
       {test::file_entry("a", ""), test::dir_entry("d/"), test::file_entry("d/b", "")},
       {8, 16, 2},
       "в архиве больше 2 записей"},
      {"an entry past its bound",
       {test::file_entry("a", eight), test::file_entry("big", eight + "x")},
       {8, 100},
       "запись «big» распаковывается больше чем в 8 Б"},
      {"all entries past the whole's bound",
       {test::file_entry("a", eight), test::file_entry("b", eight), test::file_entry("c", "x")},
       {8, 16},
       "архив распаковывается больше чем в 16 Б"},
  };
  for (const Case& c : cases) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
      fs::path file = dir / "bounded.archive";
      test::write_archive(file, kind, c.entries);
      auto reader = ArchiveReader::open(file, kind, c.bounds);
      ASSERT_TRUE(reader.ok());
      std::uint64_t handed = 0;
      Status read;
      // A refusal can come from either call: next() reports it when moving to an entry,
      // read_chunks when going through the content. Both end in the same status, and an empty
      // entry marks the normal end.
      for (;;) {
        auto entry = (*reader)->next();
        if (!entry.ok()) {
          read = std::move(entry).error();
          break;
        }
        if (!*entry) break;
        read = (*reader)->read_chunks(dir / "out", [&](std::string_view piece) {
          handed += piece.size();
          return true;
        });
        if (!read.ok()) break;
      }
      EXPECT_LE(handed, c.bounds.whole) << c.what;
      if (c.error.empty()) {
        // A row without an error text must have been read to its end with no failure on the way.
        EXPECT_TRUE(read.ok()) << c.what << ": " << read.error().display();
        continue;
      }
      ASSERT_FALSE(read.ok()) << c.what;
      EXPECT_EQ(read.error().display(), "архив повреждён: " + file.string() + ": " + c.error)
          << c.what;
    }
  }

  // Headers that understate the content: the bytes themselves are counted.
  fs::path lying = dir / "lying.jar";
  // The stated size of 1000 fits the 4096 bound, while the content is 1,048,576 bytes, so a check
  // of the headers alone would let it through.
  test::write_file(lying, community::zip_of_zeros("libbomb.so", 1 << 20, 1000));
  auto reader = ArchiveReader::open(lying, ArchiveKind::Zip, {4096, 1 << 30});
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->next().ok());
  std::uint64_t handed = 0;
  Status read = (*reader)->read_chunks(dir / "out", [&](std::string_view piece) {
    handed += piece.size();
    return true;
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::Archive) << read.error().display();
  // The piece that would pass the bound must not be handed on first and refused afterwards.
  EXPECT_LE(handed, 4096u);

  // A document read whole has a bound of its own.
  fs::path jar = dir / "client.jar";
  test::write_archive(jar, ArchiveKind::Zip,
                      {test::file_entry("version.json", std::string(17, 'v'))});
  auto small = ArchiveReader::open(jar, ArchiveKind::Zip, {1 << 20, 1 << 20});
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE((*small)->next().ok());
  // The limit given here is separate from the reader's: 17 bytes are far below the 1 MiB the
  // reader allows, but one more than the 16 asked for.
  auto text = (*small)->read_all(16, jar);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().display(),
            "архив повреждён: " + jar.string() + ": запись «version.json» больше 16 Б");
}

// Plain ASCII is the same in both encodings and stays unchanged, while bytes from 0x80 up are
// mapped one by one: 0x80 becomes U+00C7 and 0xFF the no-break space U+00A0.
TEST(ArchiveTest, NamesThatAreNoUtf8AreReadAsCodePage437) {
  EXPECT_EQ(cp437_to_utf8("plain"), "plain");
  EXPECT_EQ(cp437_to_utf8("\x80\x81\xe1\xff"), "\u00c7\u00fc\u00df\u00a0");
  // The well-known check value of CRC-32, which pins down the polynomial, the bit order and the
  // final inversion together.
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace pellomire::core
