// The mod loader's profile and its install programs: the records, the data map and argument
// expansion, a jar's main class, the merge of the loader's version document into the game's, and
// the demo loader's real install programs run on the demo Java runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/catalogue/pack.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/loader.hpp"
#include "core/installation/prepare.hpp"
#include "tests/installation/installation_data.hpp"
#include "tests/support/archive_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using runtime::block_on;

// The build must define this macro. SetUp copies the three tool jars out of the folder by their
// plain file names.
const fs::path kLoaderJars = PELLOMIRE_DEMO_LOADER_DIR;

// Each field has more than one accepted spelling here: a processor or a data value may be an
// object or a positional array, and the unknown key "beside" must be ignored. The array ["g:c:1",
// [], ["x"], ["client"]] reads as jar, classpath, args, sides, with the outputs left off. ["file",
// "AB12", 3, ...] reads as kind, sha1, size, url. The document is built anew on each call, so a
// caller may change its copy freely.
Json minimal_profile() {
  return Json::parse(R"({
    "schema": 1, "loader": "acme", "version": "2.0", "minecraft": "1.20.1",
    "profile": {"id": "acme-2.0", "mainClass": "a.B"},
    "install": {
      "libraries": [],
      "processors": [{"jar": "g:a:1"}, {"jar": "g:b:1", "sides": null}, ["g:c:1", [], ["x"], ["client"]]],
      "data": {
        "X": {"kind": "literal", "value": "v", "beside": 1},
        "F": ["file", "AB12", 3, "https://127.0.0.1:1/f"],
        "L": {"coordinate": "g:a:1", "kind": "library"}
      }
    }
  })");
}

// The unchanged document has to read first. Only then does a failure in the table below show that
// its single change was the cause.
TEST(LoaderProfileTest, ReadsTheProfileAndRefusesWhatIsNotOne) {
  const std::string address = "https://127.0.0.1:1/loaders/acme/install_profile.json";
  auto good = read_loader_profile(minimal_profile().dump(), address, "1.20.1");
  ASSERT_TRUE(good.ok()) << good.error().display();
  EXPECT_EQ(good->profile.main_class, "a.B");
  const auto& ps = good->install.processors;
  ASSERT_EQ(ps.size(), 3u);
  // The first processor has no "sides" key and the second has a null one, and both must read as no
  // value. That differs from an empty list: the install tests below show that no value runs for
  // the client and an empty list does not.
  EXPECT_TRUE(ps[0].classpath.empty() && ps[0].args.empty() && !ps[0].sides);
  EXPECT_FALSE(ps[1].sides);
  EXPECT_EQ(ps[2].args, std::vector<std::string>{"x"});
  const auto& data = good->install.data;
  EXPECT_EQ(std::get<DataLiteral>(data.at("X")).value, "v");
  // The size comes from the third place of the array form, so this also pins the order of the
  // positional fields.
  EXPECT_EQ(std::get<DataFile>(data.at("F")).size, 3u);
  EXPECT_EQ(std::get<DataLibrary>(data.at("L")).coordinate, "g:a:1");

  // Each change edits a fresh minimal profile, so the cases do not depend on their order.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;  // a part of the log's text
  };
  // This prefix has two jobs: it begins the expected log text, and the loop uses it to tell a
  // document that could not be read from one that was read and then refused.
  const std::string unreadable =
      "не удалось разобрать JSON из " + address + " (профиль загрузчика): ";
  const Case cases[] = {
      {"schema 2", [](Json& j) { j["schema"] = 2; },
       "профиль загрузчика версии 2 не поддерживается, ожидалась 1"},
      {"another Minecraft", [](Json& j) { j["minecraft"] = "1.20.4"; },
       "профиль загрузчика собран под Minecraft 1.20.4, а сборка объявляет 1.20.1"},
      {"no data", [](Json& j) { j["install"].erase("data"); }, unreadable + "missing field `data`"},
      {"no processors", [](Json& j) { j["install"].erase("processors"); },
       unreadable + "missing field `processors`"},
      {"a kind with a capital", [](Json& j) { j["install"]["data"]["X"]["kind"] = "Literal"; },
       unreadable + "unknown variant `Literal`, expected one of `file`, `library`, `literal`"},
      {"no kind", [](Json& j) { j["install"]["data"]["X"].erase("kind"); },
       unreadable + "missing field `kind`"},
      {"a file without its size",
       [](Json& j) {
         // F is an array in the minimal profile and has no key to erase, so the whole value is
         // replaced by an object that lacks the size.
         j["install"]["data"]["F"] = Json::parse(R"({"kind":"file","sha1":"a","url":"u"})");
       },
       unreadable + "missing field `size`"},
      {"no profile", [](Json& j) { j.erase("profile"); }, unreadable + "missing field `profile`"},
  };
  for (const Case& c : cases) {
    Json j = minimal_profile();
    c.change(j);
    auto r = read_loader_profile(j.dump(), address, "1.20.1");
    ASSERT_FALSE(r.ok()) << c.name;
    // The log keeps the reader's own detail, such as the missing field, so the expected text is
    // searched for within it and not compared whole.
    EXPECT_NE(log_core_error(r.error()).find(c.error), std::string::npos)
        << c.name << ": " << log_core_error(r.error());
    // The player reads which document it was and where, never the reader's words.
    if (c.error.starts_with(unreadable)) {
      // dump() without an indent writes a single line, which is why the row is known to be 1. The
      // column depends on where the reader gave up and is left open.
      EXPECT_TRUE(r.error().display().starts_with(
          "не удалось разобрать JSON из " + address +
          " (профиль загрузчика): это не тот документ, что ожидался (строка 1, столбец "))
          << c.name << ": " << r.error().display();
    } else {
      // A profile that was read but refused says the same to the player as the table lists, so
      // here the whole text is compared.
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
  // A second value after the document is an error even though the first one is complete, while the
  // blanks and line ends around it in the last check are accepted.
  auto trailing = read_loader_profile(minimal_profile().dump() + " {}", address, "1.20.1");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(read_loader_profile(" \n" + minimal_profile().dump() + "\n", address, "1.20.1").ok());
}

// Expansion takes two steps: processor_data turns the data values and the downloaded files into
// one map of names to text, then substitute_processor_arg fills each argument from it. The test
// keeps one map for the whole table and builds others only where the data changes.
TEST(LoaderProfileTest, TheDataMapAndTheArgumentsOfTheInstallPrograms) {
  const fs::path root = "/data/root";
  const fs::path libs = libraries_dir(root);
  auto profile = read_loader_profile(minimal_profile().dump(), "p", "1.20.1");
  ASSERT_TRUE(profile.ok());
  // The file's name joins the loader, its version and the data name, so files of two loader
  // versions do not collide in the shared meta folder.
  auto patch = loader_data_file(root, *profile, "PATCH_DATA");
  ASSERT_TRUE(patch.ok());
  EXPECT_EQ(*patch, meta_dir(root) / "acme-2.0-PATCH_DATA");

  // This is a copy, so the values added and replaced below leave the profile itself as it was
  // read.
  std::map<std::string, DataValue> values = profile->install.data;
  values["A"] = DataLiteral{"x"};
  values["PATCH_DATA"] = DataFile{"ab", 1, "u"};
  // A data value of the file kind stands for a path on disk, and that path comes from this map. F
  // and PATCH_DATA are the two file values, so both need an entry.
  DownloadedData files{{"F", meta_dir(root) / "acme-2.0-F"}, {"PATCH_DATA", *patch}};
  auto data = processor_data(root, "1.20.1", values, files);
  ASSERT_TRUE(data.ok()) << data.error().display();

  struct Case {
    const char* arg;
    std::string expanded;
  };
  // An argument wholly in square brackets is a library coordinate and becomes its path: in
  // net.x:y:1:slim@txt the dots of the group become folders, the classifier follows the version
  // and the part after @ replaces the jar extension, giving net/x/y/1/y-1-slim.txt. Names in
  // braces are replaced wherever they stand, more than once if repeated. An unknown name or an
  // unclosed brace stays as written and is no error. {L} gives the library's path, not its
  // coordinate.
  const Case cases[] = {
      {"[g:a:v]", (libs / "g" / "a" / "v" / "a-v.jar").string()},
      {"[net.x:y:1:slim@txt]", (libs / "net/x/y/1/y-1-slim.txt").string()},
      {"--side={SIDE}", "--side=client"},
      {"{A}{A}", "xx"},
      {"{UNKNOWN} and {A", "{UNKNOWN} and {A"},
      {"{MINECRAFT_JAR}", version_jar_path(root, "1.20.1").string()},
      {"{ROOT}/libraries/", root.string() + "/libraries/"},
      {"{LIBRARY_DIR}|{MINECRAFT_VERSION}", libs.string() + "|1.20.1"},
      {"{L}", (libs / "g/a/1/a-1.jar").string()},
      {"{PATCH_DATA}", patch->string()},
  };
  for (const Case& c : cases) {
    auto r = substitute_processor_arg(c.arg, libs, *data);
    ASSERT_TRUE(r.ok()) << c.arg << ": " << r.error().display();
    EXPECT_EQ(*r, c.expanded) << c.arg;
  }
  // Brackets with nothing inside are still taken as a coordinate, so they fail and do not pass
  // through as plain text.
  auto empty = substitute_processor_arg("[]", libs, *data);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::Other);

  // A data value of a built-in name replaces it.
  values["SIDE"] = DataLiteral{"server"};
  // The map has to be built again: the earlier one was made before SIDE was added and still says
  // client.
  auto replaced = processor_data(root, "1.20.1", values, files);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*substitute_processor_arg("--side={SIDE}", libs, *replaced), "--side=server");

  // With no downloaded files both F and PATCH_DATA lack one. The error names F, the first of the
  // two in the sorted map.
  auto missing = processor_data(root, "1.20.1", values, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "файл для data.F не скачан");
  values.erase("F");
  // The complete file map is passed again, so only this coordinate, which has no colons to split
  // at, can make the call fail.
  values["L"] = DataLibrary{"no-coordinate"};
  EXPECT_FALSE(processor_data(root, "1.20.1", values, files).ok());

  // A name that would leave the meta folder never becomes a path.
  for (const char* version : {"../x", "a/b"}) {
    // The version becomes part of a file name both for downloaded data and for the mark, so a
    // separator in it must be refused in both places. "a/b" climbs nowhere but would still name a
    // file in another folder.
    LoaderProfile odd = *profile;
    odd.version = version;
    EXPECT_FALSE(loader_data_file(root, odd, "N").ok()) << version;
    EXPECT_FALSE(processors_mark(root, odd).ok()) << version;
  }
}

// Each case writes a real jar and reads it back. The last part tells apart four failures that a
// caller must not confuse: no Main-Class, a damaged entry, a file that is no archive and a file
// that is not there.
TEST(LoaderProfileTest, TheMainClassOfAJar) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: a jar without one
    std::string main_class;               // empty: an error of this kind
    ErrorKind error = ErrorKind::Other;
  };
  // Blanks around the value are trimmed, the first Main-Class wins, and a last line without a line
  // end still counts. The name is matched with its letter case, so main-class is not found. A
  // continuation line is left alone: "a.b" followed by " .C" gives a.b and not a.b.C.
  const Case cases[] = {
      {"blanks around", "Manifest-Version: 1.0\r\nMain-Class:  a.b.C \t\r\nX: y\r\n", "a.b.C"},
      {"the first of two", "Main-Class: first.One\nMain-Class: second.Two\n", "first.One"},
      {"no line end", "Main-Class:a.C", "a.C"},
      {"lower case", "Manifest-Version: 1.0\nmain-class: a.b.C\n", ""},
      {"a continuation is not joined", "Main-Class: a.b\n .C\n", "a.b"},
      {"not UTF-8", std::string("Main-Class: a\xff\n"), "", ErrorKind::Io},
      {"no manifest", std::nullopt, "", ErrorKind::Archive},
  };
  // The counter gives each case its own jar, j0.jar, j1.jar and so on.
  int n = 0;
  for (const Case& c : cases) {
    fs::path jar = dir / ("j" + std::to_string(n++) + ".jar");
    // The class entry keeps the jar a valid archive with something in it when a case has no
    // manifest.
    std::vector<test::TestEntry> entries{test::file_entry("a/B.class", "cafe")};
    if (c.manifest) entries.push_back(test::file_entry("META-INF/MANIFEST.MF", *c.manifest));
    test::write_archive(jar, ArchiveKind::Zip, entries);
    auto r = read_main_class(jar);
    if (!c.main_class.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.main_class) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.error) << c.name << ": " << r.error().display();
    // Only this kind has its text checked here, because only it means that the manifest was read
    // and held no main class.
    if (c.error == ErrorKind::Other) {
      EXPECT_EQ(r.error().display(), "в манифесте " + jar.string() + " нет Main-Class");
    }
  }
  // A manifest the headers say is there but whose bytes cannot be had names the damage: it is
  // no manifest without Main-Class.
  fs::path damaged = dir / "damaged.jar";
  // The manifest has 16 bytes, "Main-Class: a.B" and a line end, and the headers still state that
  // size while no compressed bytes are given. Those are the 0 and the 16 in the message below.
  test::write_zip_stating_no_compressed_bytes(
      damaged, {test::file_entry("META-INF/MANIFEST.MF", "Main-Class: a.B\n")});
  auto unread = read_main_class(damaged);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().display(),
            "архив повреждён: " + damaged.string() +
                ": запись «META-INF/MANIFEST.MF» распаковалась в 0 Б, а в архиве указано 16 Б");
  test::write_file(dir / "plain.jar", "not a zip");
  EXPECT_EQ(read_main_class(dir / "plain.jar").error().kind(), ErrorKind::Archive);
  EXPECT_EQ(read_main_class(dir / "missing.jar").error().kind(), ErrorKind::Io);
}

// The merge follows a different rule for each kind of field: single values come from the loader
// when it has them and otherwise from the game, libraries are joined with the loader's first, and
// arguments are joined with the game's first.
TEST(MergeVersionsTest, TheLoadersDocumentOverTheGames) {
  auto read = [](const fs::path& p) {
    auto v = json::from_text<VersionInfo>(test::read_file(p));
    // The lambda returns a value, and ASSERT macros work only in functions that return void, so a
    // failed read is recorded with EXPECT.
    EXPECT_TRUE(v.ok()) << p;
    return std::move(v).value();
  };
  const VersionInfo base = read(kGame / "versions" / "1.20.1.json");
  VersionInfo loader = read(kData / "neoforge-20.4.237-version.json");
  // Kept for the comparison after the merge, which shows that merge_versions did not change its
  // input.
  const VersionInfo loader_copy = loader;

  VersionInfo merged = merge_versions(base, loader);
  EXPECT_EQ(merged.id, "neoforge-20.4.237");
  EXPECT_EQ(merged.main_class, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  // The merged document stands on its own, so it must no longer point to a parent.
  EXPECT_FALSE(merged.inherits_from);
  EXPECT_EQ(merged.type, loader.type);
  ASSERT_EQ(merged.libraries.size(), loader.libraries.size() + base.libraries.size());
  EXPECT_EQ(merged.libraries.front().name, loader.libraries.front().name);
  // The index is the number of the loader's libraries, the place where the game's begin. The order
  // matters to whatever searches the list from its front.
  EXPECT_EQ(merged.libraries[loader.libraries.size()].name, base.libraries.front().name);
  ASSERT_TRUE(merged.arguments);
  EXPECT_EQ(merged.arguments->game.size(),
            base.arguments->game.size() + loader.arguments->game.size());
  // The game's first argument stays in front and the loader's last one ends the list, the reverse
  // of the order of the libraries.
  EXPECT_EQ(std::get<std::string>(merged.arguments->game.front()), "--username");
  EXPECT_EQ(std::get<std::string>(merged.arguments->game.back()), "forgeclient");
  EXPECT_EQ(merged.arguments->jvm.size(),
            base.arguments->jvm.size() + loader.arguments->jvm.size());
  EXPECT_EQ(merged.asset_index->id, base.asset_index->id);
  EXPECT_EQ(merged.downloads->client.sha1, base.downloads->client.sha1);
  EXPECT_EQ(merged.logging->client->file.id, base.logging->client->file.id);
  EXPECT_EQ(merged.java_version->major_version, 17u);  // the loader names none: the game's
  EXPECT_EQ(json::to_compact(loader), json::to_compact(loader_copy));  // inputs stay as they were

  // What the loader has wins; a side without arguments gives nothing to them.
  loader.java_version = JavaVersionRef{21};
  loader.minecraft_arguments = "--legacy";
  // With the loader's arguments gone, the merged list must be exactly as long as the game's.
  loader.arguments.reset();
  loader.processors = std::vector<Processor>{Processor{"g:a:1", {}, {}, {}, {}}};
  merged = merge_versions(base, loader);
  EXPECT_EQ(merged.java_version->major_version, 21u);
  EXPECT_EQ(merged.minecraft_arguments, "--legacy");
  EXPECT_EQ(merged.arguments->game.size(), base.arguments->game.size());
  EXPECT_EQ(merged.processors->size(), 1u);
  VersionInfo bare = base;
  // When neither side has arguments the merged document has none at all, not an empty list.
  bare.arguments.reset();
  EXPECT_FALSE(merge_versions(bare, loader).arguments);
}

// ---------------------------------------------------------------------------------------------
// The demo loader's install programs on the demo Java runtime

fs::path demo_java() {
  return test::java_in(PELLOMIRE_DEMO_JAVA_UNPACKED_DIR);
}

// Keeps the progress reports for later checks. Both methods take the lock, so a report may come
// from another thread while the test reads, and reports() hands out a copy that later reports do
// not change.
class Reports : public ProgressSink {
 public:
  void report(ProgressPayload p) override {
    std::lock_guard lock(m_);
    all_.push_back(std::move(p));
  }
  std::vector<ProgressPayload> reports() const {
    std::lock_guard lock(m_);
    return all_;
  }

 private:
  // Mutable because reports() is const and still has to lock it.
  mutable std::mutex m_;
  std::vector<ProgressPayload> all_;
};

// These coordinates decide where SetUp puts the jars and how the programs are named: the artifact
// and version of this one become "installertools 2.1.2" in the progress and the log, while errors
// carry the whole coordinate.
constexpr const char* kTools = "net.neoforged.installertools:installertools:2.1.2";
constexpr const char* kUtils = "net.neoforged.installertools:cli-utils:2.1.2@jar";
constexpr const char* kPatcher = "net.neoforged.installertools:binarypatcher:2.1.2";

// Gives each test its own launcher folder with the tool jars already at their library paths, as if
// they had been downloaded. A test then builds a profile, passes it to run and looks at the
// result, the files and the reports.
class InstallProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on without a
    // Java.
    ASSERT_FALSE(java_.empty()) << "no java in " << PELLOMIRE_DEMO_JAVA_UNPACKED_DIR;
    for (auto [coordinate, jar] :
         {std::pair{kTools, "installertools.jar"}, std::pair{kUtils, "cli-utils.jar"},
          std::pair{kPatcher, "binarypatcher.jar"}}) {
      // The coordinate is turned into a path by the same function the programs' jars are looked up
      // with, so the copies lie where run_processors expects them.
      fs::path target = *library_path(libs(), coordinate);
      fs::create_directories(target.parent_path());
      fs::copy_file(kLoaderJars / jar, target);
    }
    // The game data archive MCP_DATA reads.
    fs::path neoform = *library_path(libs(), "g:neoform:1@zip");
    fs::create_directories(neoform.parent_path());
    test::write_archive(neoform, ArchiveKind::Zip,
                        {test::file_entry("config.json", R"({"data": {"mappings": "m.tsrg"}})"),
                         test::file_entry("m.tsrg", "tsrg2 obf srg\n")});
  }

  fs::path libs() const { return libraries_dir(root_); }

  // One small but real program: it reads the game data archive and writes the file {MAPPINGS}
  // stands for. Without sides it runs for the client too, and it lists no outputs, so only the
  // mark can prove its work unless a test adds them.
  Processor mcp_data(std::optional<std::vector<std::string>> sides = std::nullopt) {
    return Processor{kTools,
                     {kUtils},
                     {"--task", "MCP_DATA", "--input", "[g:neoform:1@zip]", "--output",
                      "{MAPPINGS}", "--key", "mappings"},
                     std::move(sides),
                     std::nullopt};
  }

  // MAPPINGS is always in the data because the arguments of mcp_data name it. As a library value
  // it expands to the path that mappings() returns.
  LoaderProfile profile(std::vector<Processor> processors) {
    LoaderProfile p;
    p.schema = 1;
    p.loader = "acme";
    p.version = "2.0";
    p.minecraft = "1.20.1";
    p.install.processors = std::move(processors);
    p.install.data["MAPPINGS"] = DataLibrary{"g:neoform:1:mappings@txt"};
    return p;
  }

  // Waits for the whole stage, so files, reports and log lines can be checked as soon as it
  // returns. It uses java_ and sink_ as they are at the time of the call, which lets a test
  // replace java_ first.
  Status run(const LoaderProfile& p, std::chrono::milliseconds limit = kProcessorLimit) {
    return block_on(
        run_processors(root_, "1.20.1", p, {}, java_, sink_, Platform::linux_x64(), limit));
  }

  fs::path mappings() const { return *library_path(libs(), "g:neoform:1:mappings@txt"); }

  // The loader reports of the run, as "done/total detail".
  std::vector<std::string> loader_reports() {
    std::vector<std::string> out;
    for (const auto& r : sink_->reports()) {
      if (r.stage == ProgressStage::Loader)
        out.push_back(fmt::format("{}/{} {}", r.done, r.total, r.detail.value_or("-")));
    }
    // Each call empties the record by putting a new sink in place, so the next one sees only the
    // runs made since. Calling it twice after one run gives an empty list the second time.
    sink_ = std::make_shared<Reports>();
    return out;
  }

  // The folder comes before root_ because members are initialised in the order they are declared
  // and root_ is built from it.
  test::TempDir dir_;
  fs::path root_ = dir_ / "PellomireLauncher";
  // Not const: two tests below put a shell script in its place after SetUp has checked the real
  // one.
  fs::path java_ = demo_java();
  std::shared_ptr<Reports> sink_ = std::make_shared<Reports>();
};

// The test goes through one profile's life: a first run, a repeat that is skipped, a change of its
// content, and the loss of the mark. The version stays 2.0 throughout, so the mark has to depend
// on what the profile says and not on its name alone.
TEST_F(InstallProgramsTest, AMarkVouchesOnlyForAWholeRunOfTheSameProfile) {
  // Only the program for the client runs: not one for the server, not one for no side.
  LoaderProfile p =
      profile({mcp_data(std::vector<std::string>{}), mcp_data(std::vector<std::string>{"server"}),
               mcp_data(std::vector<std::string>{"server", "client"})});
  test::LogCapture log;
  ASSERT_TRUE(run(p).ok());
  // The total counts only the programs that run for the client: three are listed, one counts. The
  // first report comes before that program starts and the second closes the stage.
  EXPECT_EQ(loader_reports(), (std::vector<std::string>{"0/1 installertools 2.1.2", "1/1 -"}));
  EXPECT_EQ(test::read_file(mappings()), "tsrg2 obf srg\n");
  EXPECT_EQ(log.matching("processor installertools 2.1.2 -> "
                         "pellomire.demo.installer.tools.InstallerTools")
                .size(),
            1u);
  ASSERT_TRUE(fs::is_regular_file(*processors_mark(root_, p)));

  // The same profile again: nothing runs.
  test::LogCapture again;
  ASSERT_TRUE(run(p).ok());
  // A skipped stage sends the closing report alone. The tests below rely on this: two reports mean
  // that the single program ran, one means that it was passed over.
  EXPECT_EQ(loader_reports(), std::vector<std::string>{"1/1 -"});
  EXPECT_TRUE(again.matching("processor ").empty());
  EXPECT_EQ(again.matching("the loader's install programs have run already").size(), 1u);

  // A profile published anew under the same version, or a mark that is gone: they run again.
  p.install.data["EXTRA"] = DataLiteral{"1"};
  // The output is removed so that finding it afterwards proves the program really ran.
  fs::remove(mappings());
  ASSERT_TRUE(run(p).ok());
  EXPECT_EQ(loader_reports().size(), 2u);
  EXPECT_TRUE(fs::exists(mappings()));
  // This time the output is left in place. It does not count as proof, because the program lists
  // no digest for it.
  fs::remove(*processors_mark(root_, p));
  ASSERT_TRUE(run(p).ok());
  EXPECT_EQ(loader_reports().size(), 2u);
}

// Listed outputs are checked against the files themselves, so they can replace a lost mark and
// also overrule one that is still there.
TEST_F(InstallProgramsTest, ListedOutputsInAnyLetterCaseProveTheWorkOnTheirOwn) {
  std::string listed = sha1_hex("tsrg2 obf srg\n");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : listed)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Processor p = mcp_data();
  // The key is expanded like an argument and gives the file's path; the value is the SHA-1 that
  // file must have.
  p.outputs = std::map<std::string, std::string>{{"{MAPPINGS}", listed}};
  LoaderProfile with_outputs = profile({p});
  ASSERT_TRUE(run(with_outputs).ok());
  EXPECT_EQ(loader_reports().size(), 2u);
  // Every program lists its outputs: they are the proof, with or without the mark.
  fs::remove(*processors_mark(root_, with_outputs));
  ASSERT_TRUE(run(with_outputs).ok());
  EXPECT_EQ(loader_reports(), std::vector<std::string>{"1/1 -"});
  // One byte of an output changed: they run again.
  test::write_file(mappings(), "tsrg2 obf srG\n");
  ASSERT_TRUE(run(with_outputs).ok());
  EXPECT_EQ(loader_reports().size(), 2u);
  EXPECT_EQ(test::read_file(mappings()), "tsrg2 obf srg\n");
}

TEST_F(InstallProgramsTest, AListedDigestInTheQuotesOfARealProfileIsTheDigestInside) {
  // As real profiles list them: the output's digest a data literal in single quotes.
  Processor p = mcp_data();
  // Here the digest is a name in braces as well, so both sides of the entry have to be expanded
  // before they are compared.
  p.outputs = std::map<std::string, std::string>{{"{MAPPINGS}", "{MAPPINGS_SHA}"}};
  LoaderProfile quoted = profile({p});
  // The quotes belong to the literal's value. Compared with them, the digest would never match and
  // the first run would already fail.
  quoted.install.data["MAPPINGS_SHA"] = DataLiteral{"'" + sha1_hex("tsrg2 obf srg\n") + "'"};
  Status first = run(quoted);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(loader_reports().size(), 2u);
  // Without the mark the skip that follows can rest only on the quoted digest matching the file.
  fs::remove(*processors_mark(root_, quoted));
  ASSERT_TRUE(run(quoted).ok());
  EXPECT_EQ(loader_reports(), std::vector<std::string>{"1/1 -"});
}

TEST_F(InstallProgramsTest, WhatFailsTheStage) {
  // No program for the client: nothing is looked at, nothing reported.
  LoaderProfile none = profile({mcp_data(std::vector<std::string>{"server"})});
  // This patched client is never made, and the run still succeeds: with no program for the client
  // the check for it is not reached.
  none.install.data["PATCHED"] = DataLibrary{"g:missing:1"};
  test::LogCapture log;
  ASSERT_TRUE(run(none).ok());
  EXPECT_EQ(log.matching("no processors for the client").size(), 1u);
  EXPECT_TRUE(loader_reports().empty());

  Processor bad = mcp_data();
  // The second argument is the value of --task, so the program itself starts and then refuses the
  // task.
  bad.args[1] = "NOPE";
  auto failed = run(profile({bad, mcp_data()}));
  ASSERT_FALSE(failed.ok());
  // as<> gives null for an error of another kind, so the pointer is checked before its fields are
  // read.
  const auto* pf = failed.error().as<CoreError::ProcessorFailed>();
  ASSERT_TRUE(pf) << failed.error().display();
  EXPECT_EQ(pf->jar, kTools);
  EXPECT_EQ(pf->stderr_text, "installertools: the task NOPE is not one a client runs");
  EXPECT_EQ(failed.error().display(),
            std::string("процессор загрузчика ") + kTools +
                " завершился с ошибкой:\ninstallertools: the task NOPE is not one a client runs");
  EXPECT_FALSE(fs::exists(mappings()));  // the second never ran

  // A listed output with another digest, and a patched client that never came.
  Processor listed = mcp_data();
  // Forty hex digits have the shape of a SHA-1, so the failure comes from the comparison and not
  // from the form of the value.
  listed.outputs = std::map<std::string, std::string>{{"{MAPPINGS}", std::string(40, 'a')}};
  auto wrong = run(profile({listed}));
  ASSERT_FALSE(wrong.ok());
  ASSERT_TRUE(wrong.error().as<CoreError::ChecksumMismatch>()) << wrong.error().display();
  EXPECT_EQ(wrong.error().as<CoreError::ChecksumMismatch>()->actual, sha1_hex("tsrg2 obf srg\n"));
  LoaderProfile unpatched = profile({mcp_data()});
  // Only the data name PATCHED brings on this check. The program does its own work without fault,
  // and the stage fails because nothing wrote the file at that path.
  unpatched.install.data["PATCHED"] = DataLibrary{"g:patched:1"};
  auto missing = run(unpatched);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "процессор отработал, но пропатченный клиент не появился: " +
                                           library_path(libs(), "g:patched:1")->string());
  // A failed stage must leave no mark, or the next run would take the work as done.
  EXPECT_FALSE(fs::exists(*processors_mark(root_, unpatched)));
}

// The parts build on one another and share one profile and one folder: first nothing can make the
// jars, then a program makes them, then one is changed, and at last the program leaves one out.
TEST_F(InstallProgramsTest, ALoadersOwnJarsAreMadeByItsInstallNeverFetchedAndCheckedAfterIt) {
  // A real loader's documents: its own jar (in its version document) and its classes (in its
  // install part) come with "url": "", made by its install.
  auto version =
      json::from_text<VersionInfo>(test::read_file(kData / "forge-1.16.4-35.1.4-version.json"));
  ASSERT_TRUE(version.ok()) << version.error().text();
  // auto copies the array out of the parsed document, which is a temporary and gone after this
  // statement.
  auto installed =
      Json::parse(test::read_file(kData / "forge-1.16.4-35.1.4-install_profile.json"))["libraries"];
  auto install_libs = json::from_value<std::vector<Library>>(installed);
  ASSERT_TRUE(install_libs.ok()) << install_libs.error().text();
  auto universal = std::find_if(install_libs->begin(), install_libs->end(), [](const Library& l) {
    return l.name == "net.minecraftforge:forge:1.16.4-35.1.4:universal";
  });
  ASSERT_NE(universal, install_libs->end());
  // A program for the server only means that nothing runs here, so the checks below show that the
  // loader's own jars are looked for even then.
  LoaderProfile p = profile({mcp_data(std::vector<std::string>{"server"})});
  p.profile = *version;
  p.install.libraries = {*universal};
  // A reference into p: the digest and size set through it further down change the profile that
  // run gets. The list of libraries must not be replaced while it is in use.
  Artifact& own_listed = *p.profile.libraries.front().downloads->artifact;
  ASSERT_TRUE(own_listed.url.empty());
  ASSERT_TRUE(universal->downloads->artifact->url.empty());
  const fs::path own = *library_path(libs(), "net.minecraftforge:forge:1.16.4-35.1.4");
  const fs::path classes =
      *library_path(libs(), "net.minecraftforge:forge:1.16.4-35.1.4:universal");

  // Nothing to fetch: a jar without an address is asked of nobody.
  auto fetched = block_on(download_loader_files(root_, p, nullptr));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_FALSE(fs::exists(classes));

  // Not made (no program for the client here), or not as listed: the stage names the first.
  const std::string named = "net.minecraftforge:forge:1.16.4-35.1.4 (" + own.string() + ")";
  // Exactly the listed size, so the length passes and the digest is what fails.
  const std::string other = std::string(209'502, 'f');
  struct Case {
    const char* what;
    std::optional<std::string> there;
    std::string error;
  };
  // The missing case has to come first, because the later ones leave a file at the path. The size
  // is compared before the digest: "forge" is reported by its 5 bytes and no SHA-1 is named.
  const Case cases[] = {
      {"missing", std::nullopt,
       "нет библиотеки " + named + ": её должна была сделать установка загрузчика"},
      {"cut short", "forge",
       "библиотека " + named +
           " не та, что должна была сделать установка загрузчика: 5 байт вместо 209502"},
      {"other bytes", other,
       "библиотека " + named + " не та, что должна была сделать установка загрузчика: SHA-1 " +
           sha1_hex(other) + " вместо " + own_listed.sha1},
  };
  for (const Case& c : cases) {
    if (c.there) {
      fs::create_directories(own.parent_path());
      test::write_file(own, *c.there);
    }
    auto r = run(p);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }

  // Its install makes them (the digests listed being those of the jars it carries): once the
  // programs have run they are there, proven the next time; one changed since makes them all
  // run again.
  const std::string own_bytes = "the loader's own jar";
  const std::string classes_bytes = "the loader's classes";
  // The real digests belong to jars the test does not have, so the profile is made to list those
  // of the short texts the program will unpack.
  own_listed.sha1 = sha1_hex(own_bytes);
  own_listed.size = own_bytes.size();
  p.install.libraries[0].downloads->artifact->sha1 = sha1_hex(classes_bytes);
  p.install.libraries[0].downloads->artifact->size = classes_bytes.size();
  const fs::path installer = dir_ / "installer.jar";
  test::write_archive(installer, ArchiveKind::Zip,
                      {test::file_entry("maven/own.jar", own_bytes),
                       test::file_entry("maven/classes.jar", classes_bytes)});
  // One program unpacks both jars, each with a --from and --to pair. The targets are coordinates
  // in brackets, so they expand to the same paths as own and classes.
  p.install.processors = {
      Processor{kTools,
                {kUtils},
                {"--task", "EXTRACT_FILES", "--archive", installer.string(), "--from",
                 "maven/own.jar", "--to", "[net.minecraftforge:forge:1.16.4-35.1.4]", "--from",
                 "maven/classes.jar", "--to", "[net.minecraftforge:forge:1.16.4-35.1.4:universal]"},
                std::nullopt,
                std::nullopt}};
  Status made = run(p);
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_EQ(test::read_file(own), own_bytes);
  EXPECT_EQ(test::read_file(classes), classes_bytes);
  EXPECT_EQ(loader_reports().size(), 2u);
  ASSERT_TRUE(run(p).ok());
  EXPECT_EQ(loader_reports(), std::vector<std::string>{"1/1 -"});
  // The mark from the earlier run still fits the profile, so only the check of the file can find
  // this. "changed" has 7 bytes and the listed text 20, the two numbers in the log line.
  test::write_file(classes, "changed");
  test::LogCapture log;
  ASSERT_TRUE(run(p).ok());
  EXPECT_EQ(log.matching("net.minecraftforge:forge:1.16.4-35.1.4:universal (" + classes.string() +
                         ") has 7 bytes, not 20: running the install programs again")
                .size(),
            1u);
  EXPECT_EQ(loader_reports().size(), 2u);
  EXPECT_EQ(test::read_file(classes), classes_bytes);

  // A program that runs and leaves one of them out fails the stage once it is done.
  fs::remove(own);
  std::vector<std::string>& args = p.install.processors[0].args;
  args.erase(args.begin() + 4, args.begin() + 8);  // --from maven/own.jar --to [...]
  auto left_out = run(p);
  ASSERT_FALSE(left_out.ok());
  EXPECT_EQ(left_out.error().display(),
            "нет библиотеки " + named + ": её должна была сделать установка загрузчика");
  // Both reports have been sent by the time the stage fails, which shows that the jars are checked
  // after the last program and not before it.
  EXPECT_EQ(loader_reports().size(), 2u);
}

// The program is told to stall, so it would not end by itself in time. The limit is handed to run
// in place of the default, and the 3 seconds come back in the error as 3000 ms.
TEST_F(InstallProgramsTest, AProgramThatRunsTooLongIsKilledAndFails) {
  fs::path clean = dir_ / "clean.jar";
  fs::path patches = dir_ / "patches.zip";
  test::write_archive(clean, ArchiveKind::Zip, {test::file_entry("a/B.class", "cafe")});
  test::write_archive(patches, ArchiveKind::Zip, {test::file_entry("checksums.txt", "")});
  LoaderProfile p = profile({Processor{kPatcher,
                                       {kUtils},
                                       {"--clean", clean.string(), "--output", "{PATCHED}",
                                        "--apply", patches.string(), "--stall-halfway"},
                                       std::nullopt,
                                       std::nullopt}});
  p.install.data["PATCHED"] = DataLibrary{"g:patched:1"};
  auto r = run(p, std::chrono::seconds(3));
  ASSERT_FALSE(r.ok());
  const auto* pf = r.error().as<CoreError::ProcessorFailed>();
  ASSERT_TRUE(pf) << r.error().display();
  EXPECT_EQ(pf->jar, kPatcher);
  // Only the beginning is compared, since what the program wrote before it was stopped may follow.
  EXPECT_TRUE(pf->stderr_text.starts_with("не завершился за 3000 мс и остановлен"))
      << pf->stderr_text;
  // PATCHED was never finished, and without a mark the next run starts the program again.
  EXPECT_FALSE(fs::exists(*processors_mark(root_, p)));
}

TEST_F(InstallProgramsTest, AProgramKilledFromOutsideSaysBySignal) {
  // A Java that is killed as it starts, before it writes a word.
  java_ = dir_ / "java";
  // In the shell $$ is its own process number, and signal 9 cannot be caught, so nothing is
  // written to either stream. With no text to show, the error names the signal.
  test::write_file(java_, "#!/bin/sh\nkill -9 $$\n");
  // The script is started as a program, so it needs the right to execute.
  fs::permissions(java_, fs::perms::owner_all);
  auto r = run(profile({mcp_data()}));
  ASSERT_FALSE(r.ok());
  const auto* pf = r.error().as<CoreError::ProcessorFailed>();
  ASSERT_TRUE(pf) << r.error().display();
  EXPECT_EQ(r.error().display(), std::string("процессор загрузчика ") + kTools +
                                     " завершился с ошибкой:\nостановлен сигналом 9");
}

TEST_F(InstallProgramsTest, AFailingProgramShowsItsExceptionAndLogsItsWholeOutput) {
  // A program that ran out of disk: a progress line, then the stack trace of its exception.
  java_ = dir_ / "java";
  // The quoted 'EOF' keeps the shell from expanding anything in the trace, so it arrives as
  // written. The progress line goes to standard output and the trace to standard error, and the
  // exit code 1 is what makes it a failure.
  test::write_file(java_,
                   "#!/bin/sh\n"
                   "echo 'Patching 1 of 2'\n"
                   "cat >&2 <<'EOF'\n"
                   "Exception in thread \"main\" java.lang.RuntimeException: patching failed\n"
                   "\tat net.example.Patcher.main(Patcher.java:12)\n"
                   "Caused by: java.io.IOException: No space left on device\n"
                   "\tat java.base/java.io.FileOutputStream.writeBytes(Native Method)\n"
                   "\t... 3 more\n"
                   "EOF\n"
                   "exit 1\n");
  fs::permissions(java_, fs::perms::owner_all);
  test::LogCapture log;
  auto r = run(profile({mcp_data()}));
  ASSERT_FALSE(r.ok());
  // The player sees only the innermost cause, without "Caused by:" and without the outer exception
  // that says no more than "patching failed".
  EXPECT_EQ(r.error().display(), std::string("процессор загрузчика ") + kTools +
                                     " завершился с ошибкой:\njava.io.IOException: No space left "
                                     "on device");
  // The log keeps what the short message drops: a stack line from standard error here, and the
  // progress line from standard output below.
  EXPECT_EQ(log.matching("at java.base/java.io.FileOutputStream.writeBytes(Native Method)").size(),
            1u);
  EXPECT_EQ(log.matching("Patching 1 of 2").size(), 1u);
}

// These cases pin how one line is chosen from the two streams, without starting a program.
TEST(ProcessorFailureLine, TheExceptionsMessageNotItsTrace) {
  struct Case {
    const char* err;
    const char* out;
    const char* line;
  };
  // In a trace the last "Caused by" wins over the outer exception, and the words before the
  // exception's name are cut off. Standard output counts only when standard error is empty or
  // blank, as with "  \n\t\n"; then its closing line is taken, without the carriage return. Two
  // empty streams give an empty line, and the caller has to say something else.
  const Case cases[] = {
      {"Exception in thread \"main\" java.lang.IllegalStateException: bad jar\n\tat "
       "a.B.c(B.java:3)\n",
       "", "java.lang.IllegalStateException: bad jar"},
      {"java.io.IOException: outer\n\tat x.Y\nCaused by: java.nio.file.NoSuchFileException: /m/x\n"
       "\tat z.W\n\t... 7 more\n\n",
       "", "java.nio.file.NoSuchFileException: /m/x"},
      {"", "step 1\nError: the task NOPE is not one a client runs\r\n",
       "Error: the task NOPE is not one a client runs"},
      {"  \n\t\n", "only output\n", "only output"},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(processor_failure_line(c.err, c.out), c.line) << c.err << c.out;
}

}  // namespace
}  // namespace pellomire::core
