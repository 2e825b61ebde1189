// Installing Minecraft versions and the Java runtime from the demo community's game mirror and
// Java runtime service, in process on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "community/community.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/install.hpp"
#include "core/installation/java.hpp"
#include "core/installation/meta.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

// The runtime service's list, where its faults are scripted.
constexpr const char* kJavaList = "/v3/assets/latest/17/hotspot";

// Each test installs into a launcher root inside its own temporary folder, against the demo
// community's hosts. Faults are scripted through c().faults(), traffic is read back with
// requests(), progress with sink_ and log lines with LogCapture. A scripted fault covers one
// answer unless times says otherwise.
class InstallNetTest : public test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Raised to debug so that the log lines the tests count are written at these two targets.
    for (const char* target : {"pellomire_core::meta", "pellomire_core::install"}) {
      log::target(target).set_level(spdlog::level::debug);
    }
  }
  void TearDown() override {
    // The level belongs to the named target and outlives the fixture, so it is put back for the
    // tests that follow.
    for (const char* target : {"pellomire_core::meta", "pellomire_core::install"}) {
      log::target(target).set_level(spdlog::level::info);
    }
    NetTest::TearDown();
  }

  // With java false the runtime is left out, for tests that concern only the game's own files.
  Result<InstallOutcome> install(const std::string& version, bool java = true) {
    InstallOptions options;
    options.java = java;
    return block_on(install_version(root(), version, options, sink_, host_platform()));
  }
  fs::path root() const { return dir_ / "PellomireLauncher"; }
  // Host and path of every request as one string each, so that a test can compare the whole list
  // and notice an extra request as well as a missing one.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.host + " " + r.path);
    return out;
  }
  bool reported(ProgressStage stage, const std::string& detail) const {
    auto all = sink_->reports();
    return std::any_of(all.begin(), all.end(), [&](const ProgressPayload& p) {
      return p.stage == stage && p.detail == detail;
    });
  }

  test::TempDir dir_;
  // Held by a pointer so that a test can put a new sink in place and record the next run alone.
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
};

TEST_F(InstallNetTest, InstallsAVersionAndTheNextRunAsksOnlyForTheManifest) {
  test::LogCapture log;
  auto first = install("1.20.1");
  ASSERT_TRUE(first.ok()) << first.error().display();
  // A runtime that failed does not fail the install: the result is still ok and the error sits in
  // java_error, so both are checked.
  ASSERT_FALSE(first->java_error) << first->java_error->display();
  const InstalledVersion& v = first->installed;
  ASSERT_TRUE(v.java);
  EXPECT_EQ(v.java->major, 17u);
  EXPECT_EQ(v.java->path, root() / "java" / "17" / "bin" / "java");
  EXPECT_EQ(log.matching("Java " + v.java->version + " is ready: " + v.java->path.string()).size(),
            1u);
  EXPECT_TRUE(reported(ProgressStage::Metadata, "манифест Minecraft"));
  EXPECT_TRUE(reported(ProgressStage::Java, "поиск сборки"));
  EXPECT_TRUE(reported(ProgressStage::Java, "распаковка"));
  EXPECT_TRUE(reported(ProgressStage::Minecraft, "индекс ассетов"));
  EXPECT_TRUE(fs::is_empty(tmp_dir(root())));  // the runtime archive is gone

  // Everything the documents list is in place and right.
  auto info = json::from_text<VersionInfo>(test::read_file(meta_dir(root()) / "1.20.1.json"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(v.client_jar, version_jar_path(root(), "1.20.1"));
  // The expected digest comes from the version document on disk, so the jar is checked against
  // what was published and not against what the installer says of itself.
  EXPECT_TRUE(block_on(file_has_sha1(v.client_jar, info->downloads->client.sha1)));
  EXPECT_FALSE(v.class_path.empty());
  for (const auto& jar : v.class_path)
    EXPECT_TRUE(fs::is_regular_file(jar)) << jar;
  EXPECT_EQ(v.log_config, root() / "log_configs" / "client-1.12.xml");
  EXPECT_GT(v.assets, 0u);
  EXPECT_EQ(v.natives_folder, natives_dir(root(), "1.20.1"));
  EXPECT_TRUE(fs::is_directory(v.natives_folder / "lwjgl"));

  c().requests().clear();
  // A new sink and a cleared request list make everything checked from here on belong to the
  // second run.
  sink_ = std::make_shared<test::RecordingSink>();
  test::LogCapture again_log;
  auto again = install("1.20.1");
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->installed.class_path, v.class_path);
  EXPECT_EQ(again->installed.java->path, v.java->path);
  // The whole list is compared. The version document, asset index, game files and runtime are all
  // accepted from disk, and not even the Java service is asked; only the manifest has no such
  // shortcut.
  EXPECT_EQ(request_paths(), std::vector<std::string>{"mirror /mc/game/version_manifest_v2.json"});
  EXPECT_EQ(again_log.matching("manifest 1.20.1 taken from cache").size(), 1u);
  EXPECT_EQ(again_log.matching("asset index 5 taken from cache").size(), 1u);
  EXPECT_EQ(again_log.matching("is already installed: " + v.java->path.string()).size(), 1u);
}

TEST_F(InstallNetTest, VersionsWhoseJavaTheServiceHasNotInstallAllButIt) {
  // java is the major the version asks for. legacy_natives says whether native libraries lie
  // directly in the natives folder after the install; for 1.21.4 no file does.
  struct Case {
    const char* version;
    std::uint32_t java;
    bool legacy_natives;
  };
  const Case cases[] = {{"1.5.2", 8, true}, {"1.7.10", 8, true}, {"1.21.4", 21, false}};
  for (const auto& c : cases) {
    auto r = install(c.version);
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error().display();
    ASSERT_TRUE(r->java_error) << c.version;
    const auto* unavailable = r->java_error->as<CoreError::JavaUnavailable>();
    // as() gives null when the error is of another kind, so this must stop the test before the
    // fields are read.
    ASSERT_TRUE(unavailable) << r->java_error->display();
    EXPECT_EQ(unavailable->major, c.java);
    EXPECT_EQ(unavailable->platform, "linux-x64");
    EXPECT_EQ(r->java_error->display(),
              "для Java " + std::to_string(c.java) + " нет сборки под linux-x64");
    EXPECT_FALSE(r->installed.java);
    EXPECT_TRUE(fs::is_regular_file(r->installed.client_jar)) << c.version;
    for (const auto& jar : r->installed.class_path)
      EXPECT_TRUE(fs::is_regular_file(jar)) << jar;
    std::vector<std::string> natives;
    // The iterator does not go into subfolders and only files are collected, so a META-INF folder
    // would go unnoticed here; it is looked for by name below.
    for (const auto& e : fs::directory_iterator(r->installed.natives_folder)) {
      if (e.is_regular_file()) natives.push_back(e.path().filename().string());
    }
    EXPECT_EQ(!natives.empty(), c.legacy_natives) << c.version;
    for (const auto& n : natives)
      EXPECT_TRUE(n.ends_with(".so")) << c.version << ": " << n;
    EXPECT_FALSE(fs::exists(r->installed.natives_folder / "META-INF")) << c.version;
    EXPECT_FALSE(fs::exists(r->installed.natives_folder / "MANIFEST.MF")) << c.version;
  }
}

TEST_F(InstallNetTest, CachedDocumentsAreUsedOnlyWhileTheirDigestHolds) {
  // Fills the cache, and gives the published bytes that the later steps compare with.
  auto first = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_TRUE(first.ok()) << first.error().display();
  fs::path cached = meta_dir(root()) / "1.20.1.json";
  std::string published = test::read_file(cached);

  // One byte changed: fetched again and written over.
  std::string changed = published;
  // Flips the lowest bit of the middle byte. The length stays the same, so only the digest can
  // tell this copy from the published one.
  changed[changed.size() / 2] ^= 1;
  test::write_file(cached, changed);
  c().requests().clear();
  ASSERT_TRUE(block_on(load_version_info(root(), "1.20.1")).ok());
  // One request for the manifest, which holds the digest, and one for the document that failed it.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(test::read_file(cached), published);

  // A download that keeps coming with other bytes is refused and the cache keeps what it had.
  test::write_file(cached, changed);
  // times = -1 spoils every answer, so trying again cannot help. The manifest lies at another path
  // and arrives intact.
  c().faults().add({.host = "mirror", .path = "/v1/packages/*", .times = -1, .wrong_bytes = 1});
  auto refused = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_FALSE(refused.ok());
  const auto* mismatch = refused.error().as<CoreError::ChecksumMismatch>();
  ASSERT_TRUE(mismatch) << refused.error().display();
  // The mismatch names the cache path, although the refused bytes were never written there.
  EXPECT_EQ(mismatch->path, cached);
  EXPECT_EQ(test::read_file(cached), changed);

  // The manifest is needed every time, the cache notwithstanding.
  c().faults().clear();
  // A single 404 is scripted and the call still fails, so a 404 is not tried again and no cached
  // copy stands in for the manifest. The fault is then spent, and the lookup of an unknown version
  // below gets the real manifest.
  c().faults().add({.host = "mirror", .path = "/mc/game/version_manifest_v2.json", .status = 404});
  auto offline = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().kind(), ErrorKind::Http);

  auto missing = block_on(load_version_info(root(), "1.20.1-RC1"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "версия Minecraft 1.20.1-RC1 не найдена в манифесте Mojang");
}

// An unsigned document whose bytes went wrong on the way is fetched again, as a file is: one
// wrong answer costs one pause and the next is taken; a fault that stays fails once every try is
// spent, naming the document, and nothing wrong is cached.
TEST_F(InstallNetTest, AnUnsignedDocumentThatArrivesWrongIsFetchedAgain) {
  auto info = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_TRUE(info.ok()) << info.error().display();
  ASSERT_TRUE(info->asset_index);
  const AssetIndexRef ref = *info->asset_index;
  const std::string mirror = base("mirror");
  const fs::path version_cache = meta_dir(root()) / "1.20.1.json";
  const fs::path index_cache = asset_indexes_dir(root()) / (ref.id + ".json");
  // The fetches return results of different types. Reducing each to a Status lets all rows share
  // one function type; the value, if there is one, is dropped.
  auto status_of = [](auto r) -> Status {
    if (r.ok()) return {};
    return std::move(r).error();
  };
  struct Case {
    const char* what;
    std::string host;
    std::string path;  // of the fault: exact, or a prefix ending in "*"
    std::function<Status()> fetch;
    std::string stays;  // how the text of a fault that stays begins
    // Where the document would be stored. Empty for the manifest and the Java service's answer,
    // for which no stored copy is checked.
    std::optional<fs::path> cache;
  };
  const Case cases[] = {
      {"the version manifest", "mirror", "/mc/game/version_manifest_v2.json",
       [&] { return status_of(block_on(load_version_info(root(), "1.20.1"))); },
       "не удалось разобрать JSON из " + mirror +
           "/mc/game/version_manifest_v2.json (список версий Minecraft): ",
       std::nullopt},
      {"a version document", "mirror", "/v1/packages/*",
       [&] {
         // A cached copy whose digest holds would be used without a request, and the scripted
         // fault would never be met.
         fs::remove(version_cache);
         return status_of(block_on(load_version_info(root(), "1.20.1")));
       },
       "контрольная сумма не совпала для " + path_text(version_cache) + ": ожидали ",
       version_cache},
      {"the asset index", "mirror", "/v1/packages/*",
       [&] {
         fs::remove(index_cache);
         return status_of(block_on(load_asset_index(root(), ref)));
       },
       "контрольная сумма не совпала для " + path_text(index_cache) + ": ожидали ", index_cache},
      {"the Java service's answer", "java", kJavaList,
       [&] {
         // A whole runtime on disk would be taken as installed without asking the service.
         // Removing the folder also means that the good answer leads to a full install.
         fs::remove_all(root() / "java");
         return status_of(block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform())));
       },
       "не удалось разобрать JSON из " +
           runtime_query_url(base("java"), 17, host_platform().runtime) + " (ответ службы Java): ",
       std::nullopt},
  };
  // Counts the requests the row's fault applies to. The query is cut off because kJavaList has
  // none. Other traffic of the same fetch stays out: for a version document the manifest request
  // is not counted, and for Java neither is the archive's download, which has another path.
  auto asked = [&](const Case& k) {
    std::string prefix = k.path.ends_with('*') ? k.path.substr(0, k.path.size() - 1) : k.path;
    std::size_t n = 0;
    for (const auto& q : requests()) {
      std::string path = q.path.substr(0, q.path.find('?'));
      bool same = k.path.ends_with('*') ? path.starts_with(prefix) : path == k.path;
      if (q.host == k.host && same) ++n;
    }
    return n;
  };
  using std::chrono::milliseconds;
  for (const Case& k : cases) {
    // One wrong answer, then the right one.
    c().faults().add({.host = k.host, .path = k.path, .wrong_bytes = 1});
    c().requests().clear();
    // The pauses are recorded per fetch, so those of the previous one have to go first.
    pauses_->clear();
    Status once = k.fetch();
    ASSERT_TRUE(once.ok()) << k.what << ": " << once.error().display();
    EXPECT_EQ(asked(k), 2u) << k.what;
    // Two requests with one pause of 400 ms between them: the first answer is thrown away and the
    // second is taken.
    EXPECT_EQ(pauses_->pauses(), std::vector<milliseconds>{milliseconds(400)}) << k.what;
    if (k.cache) {
      EXPECT_TRUE(fs::is_regular_file(*k.cache)) << k.what;
    }

    // Wrong every time: every try is spent, with the engine's pauses, and the last fault stands.
    c().faults().add({.host = k.host, .path = k.path, .times = -1, .wrong_bytes = 1});
    c().requests().clear();
    pauses_->clear();
    Status stays = k.fetch();
    // A fault with times = -1 never runs out. It is removed before the checks, so that the next
    // row, which starts with one good fetch after one bad, is not spoiled by it.
    c().faults().clear();
    ASSERT_FALSE(stays.ok()) << k.what;
    EXPECT_TRUE(stays.error().display().starts_with(k.stays))
        << k.what << ": " << stays.error().display();
    EXPECT_EQ(asked(k), std::size_t(http::kAttempts)) << k.what;
    // Pauses fall between tries, so three of them go with four tries, and each is twice the one
    // before: 400, 800, 1600 ms.
    EXPECT_EQ(pauses_->pauses(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(800), milliseconds(1600)}))
        << k.what;
    if (k.cache) {
      // The fetch deleted the cached copy before asking, so a file here could only hold the wrong
      // bytes.
      EXPECT_FALSE(fs::exists(*k.cache)) << k.what;
    }
  }
}

TEST_F(InstallNetTest, ALinkPlantedAtTheCacheIsNotWrittenThrough) {
  const fs::path cached = meta_dir(root()) / "1.20.1.json";
  fs::path temp = cached;
  // += extends the file name itself, giving 1.20.1.json.tmp in the same folder; / would make a
  // path below it.
  temp += ".tmp";
  for (const fs::path& planted : {cached, temp}) {
    fs::path mine = dir_ / "players-own.json";
    test::write_file(mine, "the player's own");
    std::error_code ignored;
    // The first round leaves a good document at this path. Left there, it would be served from the
    // cache in the second round, and the link at the temporary name would never be met.
    fs::remove(cached, ignored);
    fs::create_directories(meta_dir(root()));
    fs::create_symlink(mine, planted);
    auto info = block_on(load_version_info(root(), "1.20.1"));
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_EQ(test::read_file(mine), "the player's own") << planted;
    // The path itself must be a real file again. Seen through a link, the player's file would pass
    // a plain check as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached))) << planted;
    EXPECT_TRUE(json::from_text<VersionInfo>(test::read_file(cached)).ok()) << planted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << planted;
  }
}

TEST_F(InstallNetTest, ANativesJarThatInflatesPastItsBoundIsRefused) {
  c().faults().add(
      {.host = "mirror", .path = "/mc/game/version_manifest_v2.json", .variant = "natives-bomb"});
  auto r = install("1.7.10", false);
  ASSERT_FALSE(r.ok());
  const auto* refused = r.error().as<CoreError::Archive>();
  ASSERT_TRUE(refused) << r.error().display();
  // The error names the jar the entry came from, in the libraries folder, and not the natives
  // folder it was to be unpacked into.
  EXPECT_TRUE(refused->path.string().starts_with(libraries_dir(root()).string())) << refused->path;
  EXPECT_TRUE(refused->path.filename().string().ends_with("-natives-linux.jar")) << refused->path;
  EXPECT_EQ(r.error().display(),
            "архив повреждён: " + path_text(refused->path) +
                ": запись «liblwjgl64.so» распаковывается больше чем в 64.0 МБ");
  // Nothing of the bomb stays, nor of the jars unpacked before it: the natives folder, never
  // put in place, is not there, and nothing is left beside it.
  fs::path natives = natives_dir(root(), "1.7.10");
  EXPECT_FALSE(fs::exists(natives));
  // Counts the entries beside the natives folder. The iterator throws if the parent is missing, so
  // this holds only when that folder was made and is empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(natives.parent_path()), fs::directory_iterator()),
            0);
}

TEST_F(InstallNetTest, ARuntimeThatIsNotWholeIsInstalledAgain) {
  const fs::path folder = root() / "java" / "17";
  const fs::path part = root() / "java" / "17.part";
  auto first = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_TRUE(first.ok()) << first.error().display();
  const char* const kept[] = {"lib/modules", "lib/tzdb.dat", "release",
                              "conf/security/java.security", "bin/java"};
  // Taken from the first, whole install, before anything is damaged. Each repair must bring back
  // exactly these sizes.
  std::map<std::string, std::uintmax_t> sizes;
  for (const char* f : kept)
    sizes[f] = fs::file_size(folder / f);
  // The archive's name in tmp is built from the release name, which only the service's list gives;
  // the test needs it to plant a cut archive in the right place.
  auto assets = block_on(get_json<std::vector<RuntimeAsset>>(
      runtime_query_url(base("java"), 17, host_platform().runtime), bounds::kJavaService));
  ASSERT_TRUE(assets.ok() && !assets->empty());
  const fs::path archive = tmp_dir(root()) / (assets->front().release_name + ".tar.gz");

  struct Case {
    const char* what;
    std::function<void()> damage;
    bool installed_again;
  };
  // The rows share one folder, and each starts from the runtime the row before left whole. The
  // order matters for the last one: with nothing damaged, it shows that the repaired runtime is
  // accepted and not installed over and over.
  const Case cases[] = {
      {"cut mid-unpack",
       [&] {
         // What a kill in the middle leaves: files that never came, the archive in tmp, the
         // folder the unpacking went into.
         fs::remove(folder / "release");
         fs::remove(folder / "lib" / "tzdb.dat");
         // The record goes only in this row. The two after it keep theirs and lose or shorten a
         // file, so having a record is not enough: the folder must also match it.
         fs::remove(folder / kRuntimeRecord);
         fs::create_directories(part / "lib");
         test::write_file(part / "lib" / "modules", "cut");
         // The leftover has the name of the real archive but not its bytes, so it must not be
         // unpacked as it is.
         test::write_file(archive, "the first bytes of the archive");
       },
       true},
      {"a file cut short",
       [&] { fs::resize_file(folder / "lib" / "modules", sizes["lib/modules"] / 2); }, true},
      {"a file deleted by hand",
       [&] { fs::remove(folder / "conf" / "security" / "java.security"); }, true},
      {"whole", [] {}, false},
  };
  for (const Case& k : cases) {
    k.damage();
    c().requests().clear();
    test::LogCapture log;
    auto r = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
    ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().display();
    bool downloaded = false;
    // Only the archive's own path counts as a download; a question to the same host for the list
    // does not.
    for (const auto& q : requests())
      downloaded = downloaded || (q.host == "java" && q.path.starts_with("/releases/download/"));
    EXPECT_EQ(downloaded, k.installed_again) << k.what;
    EXPECT_EQ(log.matching("is already installed: ").size(), k.installed_again ? 0u : 1u) << k.what;
    EXPECT_EQ(log.matching(folder.string() + " is not a whole Java runtime (").size(),
              k.installed_again ? 1u : 0u)
        << k.what;
    for (const char* f : kept)
      EXPECT_EQ(fs::file_size(folder / f), sizes[f]) << k.what << ": " << f;
    // Neither the folder of the broken unpack nor the archive may outlive a good install,
    // whichever row left them.
    EXPECT_FALSE(fs::exists(part)) << k.what;
    EXPECT_TRUE(fs::is_empty(tmp_dir(root()))) << k.what;
  }
}

TEST_F(InstallNetTest, DocumentsPastTheirBoundAreRefusedAndNothingIsCached) {
  const std::string mirror = base("mirror");
  const std::string refused = "слишком большой ответ от ";

  // Each fault in this test covers a single answer and still fails its call, so an answer past its
  // bound is refused at once and not asked for again.
  c().faults().add({.host = "mirror",
                    .path = "/mc/game/version_manifest_v2.json",
                    .status = 200,
                    .endless = true});
  auto manifest = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().display(),
            refused + mirror + "/mc/game/version_manifest_v2.json: больше 8.0 МБ");

  // 2ull << 30 is 2 GiB, far above the document's bound of 4 MB. The manifest is good this time,
  // so the refusal falls on the document itself.
  c().faults().add(
      {.host = "mirror", .path = "/v1/packages/*", .status = 200, .generated_bytes = 2ull << 30});
  auto document = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_FALSE(document.ok());
  std::string shown = document.error().display();
  EXPECT_TRUE(shown.starts_with(refused + mirror + "/v1/packages/")) << shown;
  EXPECT_TRUE(shown.ends_with("/1.20.1.json: больше 4.0 МБ")) << shown;
  EXPECT_FALSE(fs::exists(meta_dir(root()) / "1.20.1.json"));

  // The asset index's size is in the version document: one byte more is refused.
  auto info = block_on(load_version_info(root(), "1.20.1"));
  ASSERT_TRUE(info.ok()) << info.error().display();
  ASSERT_TRUE(info->asset_index);
  const AssetIndexRef& ref = *info->asset_index;
  // The fault's path is cut out of the URL by the mirror's length, which is right only if the URL
  // begins with that address.
  ASSERT_TRUE(ref.url.starts_with(mirror));
  // The bound here is not a constant but ref.size, so size + 1 is the smallest answer that must
  // fail. With the length hidden, the excess can show only while the bytes are counted.
  c().faults().add({.host = "mirror",
                    .path = ref.url.substr(mirror.size()),
                    .status = 200,
                    .generated_bytes = ref.size + 1,
                    .hide_length = true});
  auto index = block_on(load_asset_index(root(), ref));
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().display(), refused + ref.url + ": больше " + byte_size_text(ref.size));
  EXPECT_FALSE(fs::exists(asset_indexes_dir(root()) / (ref.id + ".json")));
  // The fault is spent, and the real index loads under the same bound: a document as long as its
  // stated size is allowed.
  EXPECT_TRUE(block_on(load_asset_index(root(), ref)).ok());

  c().faults().add({.host = "java", .path = kJavaList, .status = 200, .endless = true});
  auto java = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_FALSE(java.ok());
  EXPECT_EQ(
      java.error().display(),
      refused + runtime_query_url(base("java"), 17, host_platform().runtime) + ": больше 4.0 МБ");
}

TEST_F(InstallNetTest, ARuntimeOfAnotherMajorIsReplacedWhole) {
  fs::path folder = root() / "java" / "17";
  fs::create_directories(folder / "bin");
  // A script plays the old runtime and prints its version to stderr, as Java does. In the old
  // numbering the major is the second part, so 1.8.0_392 is Java 8.
  test::write_file(folder / "bin" / "java",
                   "#!/bin/sh\necho 'openjdk version \"1.8.0_392\"' >&2\n");
  // The launcher has to run the file to learn its version, and a freshly written text file is not
  // executable.
  fs::permissions(folder / "bin" / "java", fs::perms::owner_all);
  // A file the new runtime does not have. It would survive if the new files were unpacked over the
  // old folder.
  test::write_file(folder / "stale-file", "from the old runtime");
  // The record makes the folder count as whole, which leaves the major as the one reason to
  // replace it and leads to the log line checked below.
  ASSERT_TRUE(write_runtime_record(folder).ok());  // whole, but of another major
  test::LogCapture log;
  auto r = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->major, 17u);
  EXPECT_EQ(log.matching(folder.string() + " holds Java 8, but 17 is required").size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "stale-file"));

  // The stage's reports, in order: the search, the download's bytes, unpacking, done.
  std::vector<std::string> seen;
  // Turns the reports into steps that do not depend on how the download was cut into pieces. Equal
  // steps in a row are kept once, so any number of byte reports becomes a single "bytes".
  for (const auto& p : sink_->reports()) {
    if (p.stage != ProgressStage::Java) continue;
    std::string step = p.detail.value_or("") + " " + std::to_string(p.done) + "/" +
                       std::to_string(p.total) + (p.unit == ProgressUnit::Items ? " items" : "");
    // The search also reports in bytes, as 0 of 0, and is left out by its text so that it stays a
    // step of its own.
    if (p.unit == ProgressUnit::Bytes && p.detail != "поиск сборки") step = "bytes";
    if (seen.empty() || seen.back() != step) seen.push_back(step);
  }
  // The last report has no detail, so its step begins with the blank that joins the parts: " 1/1
  // items".
  EXPECT_EQ(seen, (std::vector<std::string>{"поиск сборки 0/0", "bytes", "распаковка 0/1 items",
                                            " 1/1 items"}));
}

// The room the runtime takes unpacked is asked for before a byte of it is written: a disk that
// holds the archive but not the runtime fails with a text that says so and keeps the whole,
// checked archive; once room is made, the next try unpacks that archive without fetching it.
TEST_F(InstallNetTest, TheRoomOfTheUnpackedRuntimeIsCheckedBeforeTheUnpack) {
  // The sizes of the runtime and its archive, from a first install.
  auto measured = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_TRUE(measured.ok()) << measured.error().display();
  std::uint64_t unpacked = 0;
  for (const auto& e : fs::recursive_directory_iterator(root() / "java" / "17")) {
    // Links are left out: file_size() follows them and would count their targets a second time.
    if (fs::is_regular_file(e.symlink_status())) unpacked += e.file_size();
  }
  auto assets = block_on(get_json<std::vector<RuntimeAsset>>(
      runtime_query_url(base("java"), 17, host_platform().runtime), bounds::kJavaService));
  ASSERT_TRUE(assets.ok() && !assets->empty());
  const std::uint64_t archive_size = assets->front().binary.package.size;
  const fs::path archive = tmp_dir(root()) / (assets->front().release_name + ".tar.gz");
  // The measured install must go, or the next call would find a whole runtime and never reach the
  // check for room.
  fs::remove_all(root());

  // Room for the archive and the runtime, but a file of the player's takes half the runtime's.
  const std::uint64_t slack = std::uint64_t{8} << 20;
  // Slack is 8 MiB. The disk holds archive, runtime and 16 MiB; the ballast takes half the runtime
  // and 8 MiB. Once the archive is stored, half the runtime and 8 MiB are left, before the file
  // system's own needs. For a runtime of 100 MiB that is 58 MiB: the download fits and the unpack
  // does not.
  test::OwnDisk disk(root(), archive_size + unpacked + 2 * slack);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a file system of its own";
  const fs::path ballast = root() / "ballast";
  test::write_file(ballast, std::string(unpacked / 2 + slack, 'b'));

  c().requests().clear();
  auto full = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_FALSE(full.ok());
  const std::string shown = full.error().display();
  EXPECT_TRUE(shown.starts_with("на диске не хватает места для распаковки Java: нужно ")) << shown;
  // The text names the java folder, where the runtime would go, and not tmp, where the archive
  // lies.
  EXPECT_TRUE(shown.ends_with("(папка " + path_text(root() / "java") + ")")) << shown;
  // Nothing of the runtime was begun; the archive stays, whole.
  EXPECT_FALSE(fs::exists(root() / "java" / "17"));
  EXPECT_FALSE(fs::exists(root() / "java" / "17.part"));
  ASSERT_TRUE(fs::is_regular_file(archive));
  EXPECT_EQ(fs::file_size(archive), archive_size);

  // Without the ballast the disk has room for the runtime beside the stored archive, so the same
  // call can now finish.
  fs::remove(ballast);
  c().requests().clear();
  auto room = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_TRUE(room.ok()) << room.error().display();
  // Requests for the list are allowed; only fetching the archive again would mean that the kept
  // copy was not used.
  for (const auto& q : requests())
    EXPECT_FALSE(q.host == "java" && q.path.starts_with("/releases/download/")) << q.path;
  // The archive is kept only while it is still needed: after a good unpack it is deleted.
  EXPECT_TRUE(fs::is_empty(tmp_dir(root())));
}

TEST_F(InstallNetTest, AWrongRuntimeDigestIsRefusedAndTheArchiveDeleted) {
  // The fault is set on the service's list, which gives the digest to compare with. The mismatch
  // comes to light only once the archive has been downloaded.
  c().faults().add({.host = "java", .path = kJavaList, .variant = "wrong-checksum"});
  auto r = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
  ASSERT_FALSE(r.ok());
  const auto* mismatch = r.error().as<CoreError::ChecksumMismatch>();
  ASSERT_TRUE(mismatch) << r.error().display();
  EXPECT_EQ(mismatch->path.parent_path(), tmp_dir(root()));
  // The archive is deleted on a mismatch, unlike when the disk is full, where it has passed its
  // check and is worth keeping.
  EXPECT_FALSE(fs::exists(mismatch->path));
  EXPECT_FALSE(fs::exists(root() / "java" / "17"));
}

TEST_F(InstallNetTest, HostileRuntimeArchivesAreRefusedAndNothingLandsOutside) {
  // This path lies in the system's shared temporary folder, outside the test's own, so a file from
  // elsewhere may already be there. In that case its write time must stay the same; otherwise it
  // must not appear.
  const fs::path escaped = fs::temp_directory_path() / "pellomire-escaped";
  const bool was_there = fs::exists(escaped);
  const auto was_written = was_there ? fs::last_write_time(escaped) : fs::file_time_type{};
  for (const char* variant : {"parent-entry", "absolute-symlink", "hard-link"}) {
    c().faults().add({.host = "java", .path = kJavaList, .variant = variant});
    auto r = block_on(ensure_java(root(), std::nullopt, 17, sink_, host_platform()));
    ASSERT_FALSE(r.ok()) << variant;
    EXPECT_EQ(r.error().kind(), ErrorKind::Archive) << variant << ": " << r.error().display();
    // Nothing above the runtime folder, nothing through the link, no half runtime kept.
    EXPECT_FALSE(fs::exists(root() / "x")) << variant;
    // The three places looked at are two, one and three levels above java/17, so an entry that
    // climbs out of the runtime folder is noticed at each of those heights.
    EXPECT_FALSE(fs::exists(root() / "java" / "x")) << variant;
    EXPECT_FALSE(fs::exists(dir_ / "x")) << variant;
    EXPECT_FALSE(fs::exists(root() / "java" / "17")) << variant;
    // Nor the archive, which the next try would only refuse again.
    EXPECT_TRUE(fs::is_empty(tmp_dir(root()))) << variant;
    if (was_there) {
      EXPECT_EQ(fs::last_write_time(escaped), was_written) << variant;
    } else {
      EXPECT_FALSE(fs::exists(escaped)) << variant;
    }
  }
}

}  // namespace
}  // namespace pellomire::core

// The suite has its own main because the tests talk to the community's hosts, which run in this
// same process. The result is passed on as the exit code.
int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
