// The preparation of the demo packs at Play, end to end against the demo community in process:
// the signed manifest and loader profile, the game's documents and files from the game mirror,
// the Java runtime from the runtime service, the demo loader's real install programs run on it,
// the pack's files with the player's answer about edited settings files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "community/accounts.hpp"
#include "community/catalogue.hpp"
#include "community/loaders.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/base/process.hpp"
#include "core/catalogue/pack.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/url.hpp"
#include "core/installation/loader.hpp"
#include "core/installation/prepare.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

constexpr const char* kProfile = "/loaders/neoforge-47.1.106/install_profile.json";
constexpr const char* kConfig = "config/pellomire-core.json";

// Every file under the folder by relative path, with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), folder).generic_string()] = test::read_file(e.path());
  }
  return out;
}

class PrepareTest : public test::NetTest {
 protected:
  void TearDown() override {
    community::publish_demo_catalogue(c());
    community::publish_demo_loaders(c());
    test::NetTest::TearDown();
  }

  fs::path root() const { return dir_ / "PellomireLauncher"; }

  void sign_in(const char* player = community::kDemoTester) {
    auto account = block_on(
        auth::authenticate(base("eu-api"), player, community::kDemoPassword, "client-token"));
    ASSERT_TRUE(account.ok()) << account.error().display();
    remember_session(Session{*url_origin(base("eu-files")), account->access_token});
  }

  PackEntry entry(const std::string& id) {
    auto index = block_on(fetch_pack_index(base("eu-files") + "/packs.json"));
    EXPECT_TRUE(index.ok()) << index.error().display();
    for (const PackEntry& p : index->packs) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no pack " << id;
    return {};
  }

  Result<PrepareOutcome> prepare(const PackEntry& pack, DefaultsAnswer answer = DefaultsAnswer::Ask,
                                 std::optional<std::map<std::string, bool>> optional = {}) {
    sink_ = std::make_shared<test::RecordingSink>();
    c().requests().clear();
    std::optional<PartInfo> part;
    if (!pack.parts.empty()) part = pack.parts.front();
    return block_on(prepare_pack(root(), pack, std::nullopt, sink_, part, std::move(optional),
                                 answer, host_platform()));
  }

  // A preparation that must end with the pack in hand.
  PreparedPack prepared(const PackEntry& pack, DefaultsAnswer answer = DefaultsAnswer::Ask) {
    auto r = prepare(pack, answer);
    EXPECT_TRUE(r.ok()) << r.error().display();
    if (!r.ok() || !std::holds_alternative<PreparedPack>(*r)) {
      ADD_FAILURE() << "not prepared";
      return {};
    }
    return std::get<PreparedPack>(std::move(*r));
  }

  // The reports in order as "stage done/total detail", a download batch's byte reports as one
  // "stage download".
  std::vector<std::string> report_kinds() const {
    std::vector<std::string> out;
    for (const ProgressPayload& p : sink_->reports()) {
      std::string stage(json::enum_name(p.stage));
      bool step = p.unit == ProgressUnit::Items ||
                  (p.detail && (*p.detail == "поиск сборки" || *p.detail == "индекс ассетов"));
      std::string kind =
          step ? fmt::format("{} {}/{} {}", stage, p.done, p.total, p.detail.value_or("-"))
               : stage + " download";
      if (out.empty() || out.back() != kind) out.push_back(kind);
    }
    return out;
  }

  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.host + " " + r.path);
    return out;
  }

  fs::path patched() const {
    return *library_path(libraries_dir(root()), "net.neoforged:neoforge:47.1.106:client");
  }

  LoaderProfile demo_profile() {
    Manifest m;
    m.minecraft = "1.20.1";
    m.loader.profile = base("eu-files") + kProfile;
    auto p = block_on(fetch_loader_profile(m));
    EXPECT_TRUE(p.ok()) << p.error().display();
    return std::move(p).value();
  }

  // A document of the file host as it serves it now.
  std::string fetched(const std::string& path) {
    auto body = block_on(get_bytes(base("eu-files") + path, test::kTestBound));
    EXPECT_TRUE(body.ok()) << body.error().display();
    return body.ok() ? *body : std::string();
  }

  // Listed in single quotes, as real profiles write their literals.
  std::string listed_patched_sha1() {
    std::string quoted = std::get<DataLiteral>(demo_profile().install.data.at("PATCHED_SHA")).value;
    EXPECT_TRUE(quoted.size() == 42 && quoted.front() == '\'' && quoted.back() == '\'') << quoted;
    return quoted.size() == 42 ? quoted.substr(1, 40) : quoted;
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingSink> sink_;
};

TEST_F(PrepareTest, EachDemoPackIsPreparedEndToEndAndTheNextPlayOnlyChecks) {
  sign_in();
  const PackEntry main = entry("main");
  test::LogCapture log;
  PreparedPack p = prepared(main);
  EXPECT_EQ(report_kinds(), (std::vector<std::string>{
                                "metadata 1/5 манифест сборки",
                                "metadata 2/5 манифест Minecraft",
                                "metadata 3/5 профиль загрузчика",
                                "metadata 5/5 -",
                                "java 0/0 поиск сборки",
                                "java download",
                                "java 0/1 распаковка",
                                "java 1/1 -",
                                // The index is asked for as the libraries start: one stream.
                                "minecraft 0/" + std::to_string(p.version.asset_index->total_size) +
                                    " индекс ассетов",
                                "minecraft download",
                                "loader download",
                                "loader 0/3 installertools 2.1.2",
                                "loader 1/3 jarsplitter 2.1.2",
                                "loader 2/3 binarypatcher 2.1.2",
                                "loader 3/3 -",
                                "content download",
                            }));
  EXPECT_EQ(log.matching("modpack main: optional mods on {\"minimap\"}, off [\"shaders\", "
                         "\"shader-presets\"]")
                .size(),
            1u);

  // What the launch is handed.
  EXPECT_EQ(p.version.id, "neoforge-47.1.106");
  EXPECT_EQ(p.version.main_class, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  EXPECT_EQ(p.game.client_jar, version_jar_path(root(), "1.20.1"));
  EXPECT_EQ(p.game.natives, natives_dir(root(), "neoforge-47.1.106"));
  EXPECT_EQ(p.game.log_config, root() / "log_configs" / "client-1.12.xml");
  EXPECT_EQ(p.game.asset_index, "5");
  ASSERT_FALSE(p.game.classpath.empty());
  EXPECT_EQ(p.game.classpath.front(),
            *library_path(libraries_dir(root()), "cpw.mods:bootstraplauncher:1.1.2"));
  for (const fs::path& jar : p.game.classpath)
    EXPECT_TRUE(fs::is_regular_file(jar)) << jar;
  EXPECT_EQ(p.java.major, 17u);
  EXPECT_EQ(p.game_dir, instance_dir(root(), "main"));
  ASSERT_TRUE(p.part);
  EXPECT_EQ(p.part->id, "full");
  EXPECT_EQ(p.routes.size(), main.routes.size());
  for (const FileEntry& f : p.manifest.files) {
    EXPECT_FALSE(f.optional == "shaders" || f.optional == "shader-presets") << f.path;
    EXPECT_TRUE(block_on(file_has_sha1(p.game_dir / f.path, f.sha1))) << f.path;
  }
  EXPECT_TRUE(block_on(file_has_sha1(patched(), listed_patched_sha1())));

  // The loader's main class starts the demo game with the arguments it is given.
  std::string cp;
  for (const fs::path& jar : p.game.classpath)
    cp += jar.string() + ":";
  cp += p.game.client_jar.string();
  auto game =
      block_on(run_captured({p.java.path,
                             {"-Dpellomire.demo.commands=exit 7", "-cp", cp, p.version.main_class},
                             p.game_dir},
                            std::chrono::minutes(1)));
  ASSERT_TRUE(game.ok()) << game.error().display();
  EXPECT_EQ(game->status.code, 7) << game->err;
  EXPECT_NE(game->out.find("Exiting with code 7"), std::string::npos);

  // The next Play fetches the three signed documents and the version manifest, and checks.
  test::LogCapture again;
  auto patched_at = fs::last_write_time(patched());
  prepared(main);
  EXPECT_EQ(request_paths(), (std::vector<std::string>{
                                 "eu-files /packs/main/manifest.json",
                                 "eu-files /packs/main/manifest.json.sig",
                                 "mirror /mc/game/version_manifest_v2.json",
                                 std::string("eu-files ") + kProfile,
                                 std::string("eu-files ") + kProfile + ".sig",
                             }));
  EXPECT_EQ(
      report_kinds(),
      (std::vector<std::string>{
          "metadata 1/5 манифест сборки", "metadata 2/5 манифест Minecraft",
          "metadata 3/5 профиль загрузчика", "metadata 5/5 -",
          "minecraft 0/" + std::to_string(p.version.asset_index->total_size) + " индекс ассетов",
          "minecraft download", "loader download", "loader 1/1 -", "content 1/1 -"}));
  EXPECT_TRUE(again.matching("processor ").empty());
  EXPECT_EQ(again.matching("the patched client is already in place: " + patched().string()).size(),
            1u);
  EXPECT_EQ(fs::last_write_time(patched()), patched_at);

  // The tester pack, on the same loader: its own game folder, the loader's work already done.
  PreparedPack t = prepared(entry("test"));
  EXPECT_EQ(t.game_dir, instance_dir(root(), "test"));
  EXPECT_FALSE(t.part);
  EXPECT_TRUE(fs::is_regular_file(t.game_dir / "mods" / "pellomire-core-1.1.0-beta.jar"));
  EXPECT_EQ(t.version.id, "neoforge-47.1.106");
  auto kinds = report_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "loader 1/1 -"), kinds.end());

  // The tuning pack, on another Minecraft and another loader version: that loader's programs run.
  test::LogCapture horizon_log;
  PreparedPack h = prepared(entry("horizon"));
  EXPECT_EQ(h.version.id, "neoforge-26.1.0.1");
  EXPECT_EQ(h.game.client_jar, version_jar_path(root(), "26.1"));
  EXPECT_EQ(horizon_log.matching("processor ").size(), 3u);
  EXPECT_TRUE(fs::is_regular_file(
      *library_path(libraries_dir(root()), "net.neoforged:neoforge:26.1.0.1:client")));
}

TEST_F(PrepareTest, TheForgeShapedPackRunsOnTheJarsItsLoadersInstallMakes) {
  sign_in();
  const PackEntry forge = entry("forge");
  test::LogCapture log;
  PreparedPack p = prepared(forge);
  EXPECT_EQ(p.version.id, "1.20.1-forge-47.1.0");
  EXPECT_EQ(p.version.main_class, "cpw.mods.modlauncher.Launcher");
  EXPECT_EQ(p.game.client_jar, version_jar_path(root(), "1.20.1"));
  EXPECT_EQ(log.matching("processor ").size(), 4u);

  // The loader's own jars are listed without an address, made by its install programs and
  // asked of no host; the first is on the class path.
  Manifest m;
  m.minecraft = "1.20.1";
  m.loader.profile = base("eu-files") + "/loaders/forge-47.1.0/install_profile.json";
  auto profile = block_on(fetch_loader_profile(m));
  ASSERT_TRUE(profile.ok()) << profile.error().display();
  std::vector<const Artifact*> made;
  for (const auto* libs : {&profile->profile.libraries, &profile->install.libraries}) {
    for (const Library& lib : *libs) {
      if (lib.downloads->artifact->url.empty()) made.push_back(&*lib.downloads->artifact);
    }
  }
  ASSERT_EQ(made.size(), 2u);
  const fs::path own = libraries_dir(root()) / made[0]->path;
  ASSERT_FALSE(p.game.classpath.empty());
  EXPECT_EQ(p.game.classpath.front(), own);
  for (const Artifact* a : made) {
    EXPECT_TRUE(block_on(file_has_sha1(libraries_dir(root()) / a->path, a->sha1))) << a->path;
  }
  for (const std::string& asked : request_paths())
    EXPECT_EQ(asked.find("/net/minecraftforge/forge/"), std::string::npos) << asked;

  // The game starts through the launch handler in that jar, which wants the jars beside it.
  std::string cp;
  for (const fs::path& jar : p.game.classpath)
    cp += jar.string() + ":";
  cp += p.game.client_jar.string();
  auto game = block_on(run_captured({p.java.path,
                                     {"-Dpellomire.demo.commands=exit 7", "-cp", cp,
                                      p.version.main_class, "--launchTarget", "fmlclient"},
                                     p.game_dir},
                                    std::chrono::minutes(1)));
  ASSERT_TRUE(game.ok()) << game.error().display();
  EXPECT_EQ(game->status.code, 7) << game->err;

  // The next Play proves their work done and fetches no jar: the loader's install jars and the
  // game's libraries never take each other's place. The loader's own jar gone makes them run
  // again.
  test::LogCapture again;
  prepared(forge);
  EXPECT_TRUE(again.matching("processor ").empty());
  for (const std::string& asked : request_paths())
    EXPECT_FALSE(asked.ends_with(".jar")) << asked;
  fs::remove(own);
  test::LogCapture remade;
  prepared(forge);
  EXPECT_EQ(remade.matching("processor ").size(), 4u);
  EXPECT_TRUE(block_on(file_has_sha1(own, made[0]->sha1)));
}

TEST_F(PrepareTest, TheInstallProgramsRunAgainUnlessTheirWorkIsProvenWhole) {
  sign_in();
  const PackEntry main = entry("main");
  prepared(main);
  const std::string patched_sha1 = listed_patched_sha1();
  const fs::path slim =
      *library_path(libraries_dir(root()), "net.minecraft:client:1.20.1-20230612.114412:slim");
  auto ran_again = [&](const std::function<void()>& damage) {
    damage();
    test::LogCapture log;
    prepared(main);
    EXPECT_TRUE(block_on(file_has_sha1(patched(), patched_sha1)));
    return log.matching("processor ").size();
  };
  // One byte of the patched client, one of another listed output, the mark of the program that
  // lists none: each makes all three run again from the first; nothing makes them skip.
  EXPECT_EQ(ran_again([&] {
              std::string bytes = test::read_file(patched());
              bytes[bytes.size() / 2] ^= 1;
              test::write_file(patched(), bytes);
            }),
            3u);
  EXPECT_EQ(ran_again([&] { test::write_file(slim, test::read_file(slim) + "x"); }), 3u);
  EXPECT_EQ(ran_again([&] { fs::remove(meta_dir(root()) / "neoforge-47.1.106-processors.done"); }),
            3u);
  EXPECT_EQ(ran_again([] {}), 0u);

  // The patcher killed half-way: its half-written output is not taken for its work, and the
  // next Play completes.
  LoaderProfile stalling = demo_profile();
  for (Processor& pr : stalling.install.processors) {
    if (pr.jar.find("binarypatcher") != std::string::npos) pr.args.push_back("--stall-halfway");
  }
  fs::remove(patched());
  auto files = block_on(download_loader_files(root(), stalling, nullptr));
  ASSERT_TRUE(files.ok()) << files.error().display();
  const fs::path java = root() / "java" / "17" / "bin" / "java";
  Status killed = block_on(run_processors(root(), "1.20.1", stalling, *files, java, nullptr,
                                          host_platform(), std::chrono::seconds(3)));
  ASSERT_FALSE(killed.ok());
  ASSERT_TRUE(killed.error().as<CoreError::ProcessorFailed>()) << killed.error().display();
  ASSERT_TRUE(fs::is_regular_file(patched()));
  EXPECT_FALSE(block_on(file_has_sha1(patched(), patched_sha1)));
  test::LogCapture log;
  prepared(main);
  EXPECT_EQ(log.matching("processor ").size(), 3u);
  EXPECT_TRUE(block_on(file_has_sha1(patched(), patched_sha1)));
}

TEST_F(PrepareTest, ALoaderProfileThatIsNotTheCommunitysIsRefusedBeforeAnythingRuns) {
  sign_in();
  const PackEntry main = entry("main");
  const std::string original = fetched(kProfile);
  ASSERT_FALSE(original.empty());

  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  };
  auto signed_with = [&](const std::string& key, nlohmann::json value) {
    auto doc = nlohmann::ordered_json::parse(original);
    doc[key] = std::move(value);
    community::publish_signed(c(), kProfile, doc.dump(2));
  };
  const Case cases[] = {
      {"one byte changed, the signature kept",
       [&] {
         std::string tampered = original;
         tampered[tampered.find("binarypatcher")] = 'B';
         c().put_file("eu-files", kProfile, tampered);
       },
       "подпись профиля загрузчика неверна, файл мог быть подменён: " + base("eu-files") +
           kProfile},
      {"schema 2", [&] { signed_with("schema", 2); },
       "профиль загрузчика версии 2 не поддерживается, ожидалась 1"},
      {"another Minecraft", [&] { signed_with("minecraft", "1.20.4"); },
       "профиль загрузчика собран под Minecraft 1.20.4, а сборка объявляет 1.20.1"},
  };
  for (const Case& k : cases) {
    k.publish();
    test::LogCapture log;
    auto r = prepare(main);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().display(), k.error) << k.name;
    EXPECT_TRUE(log.matching("processor ").empty()) << k.name;
    for (const std::string& path : request_paths()) {
      EXPECT_EQ(path.find("/loaders/maven/"), std::string::npos) << k.name << ": " << path;
      EXPECT_EQ(path.find("java "), std::string::npos) << k.name << ": " << path;
    }
    EXPECT_FALSE(fs::exists(patched())) << k.name;
    community::publish_demo_loaders(c());
  }
}

// A preparation that finds everything in place writes nothing: a full disk does not stop Play.
TEST_F(PrepareTest, APreparationWithNothingToInstallNeedsNoRoomOnTheDisk) {
  test::OwnDisk disk(root(), std::uint64_t{2} << 30);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a file system of its own";
  sign_in();
  const PackEntry main = entry("main");
  prepared(main);
  ASSERT_TRUE(disk.fill());
  const auto before = snapshot(instance_dir(root(), "main"));
  auto again = prepare(main);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(std::holds_alternative<PreparedPack>(*again));
  EXPECT_EQ(snapshot(instance_dir(root(), "main")), before);
  // Nothing half-written is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".part")) << e.path();
  }
}

TEST_F(PrepareTest, TheManifestIsCheckedBeforeTheGameFolderIsTouched) {
  sign_in();
  PackEntry other = entry("main");
  other.id = "other";
  auto wrong = prepare(other);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(),
            "манифест по адресу " + other.manifest +
                " описывает сборку «main», а в списке она значится как «other»");
  EXPECT_FALSE(fs::exists(instance_dir(root(), "other")));

  // A manifest that promises another Java: a warning, and the game's own need wins.
  const PackEntry main = entry("main");
  auto manifest = nlohmann::ordered_json::parse(fetched("/packs/main/manifest.json"));
  manifest["java"]["major"] = 21;
  community::publish_signed(c(), "/packs/main/manifest.json", manifest.dump(2));
  test::LogCapture log;
  PreparedPack p = prepared(main);
  EXPECT_EQ(p.java.major, 17u);
  EXPECT_EQ(log.matching("the modpack manifest promises Java 21, but Minecraft 1.20.1 requires 17. "
                         "Taking 17")
                .size(),
            1u);
}

// Every document a Play fetches, where it lives and how the player's texts name it, with the
// fetch that asks for it and the cache that must go for the fetch to happen.
struct Document {
  std::string host;
  std::string path;
  std::string name;
  std::function<Status()> fetch;
  std::function<void()> uncache = [] {};
};

TEST_F(PrepareTest, AFlakyServerNeverFailsAPlayAndOneThatKeepsFailingIsNamed) {
  using community::FaultRule;
  sign_in();
  const PackEntry main = entry("main");
  prepared(main);

  auto drop = [](const fs::path& p) {
    return [p] {
      std::error_code ec;
      fs::remove_all(p, ec);
    };
  };
  // The documents the caches keep are fetched again when their copies are gone.
  auto uncache_all = [&] {
    drop(root() / "java" / "17")();
    drop(meta_dir(root()) / "1.20.1.json")();
    drop(asset_indexes_dir(root()) / "5.json")();
  };
  uncache_all();
  auto play = [&]() -> Status {
    auto r = prepare(main, DefaultsAnswer::Keep);
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  ASSERT_TRUE(play().ok());
  auto requested = [&](const std::string& host, auto pred) {
    for (const auto& r : requests()) {
      if (r.host == host && pred(r.path)) return r.path;
    }
    ADD_FAILURE() << "no such request on " << host;
    return std::string();
  };
  const std::string version_doc =
      requested("mirror", [](const std::string& p) { return p.ends_with("/1.20.1.json"); });
  const std::string asset_index =
      requested("mirror", [](const std::string& p) { return p.ends_with("/5.json"); });
  // The request log keeps the path as sent, the faults match it decoded.
  const std::string java_archive_sent =
      requested("java", [](const std::string& p) { return !p.starts_with("/v3/"); });
  std::string java_archive = java_archive_sent;
  for (std::size_t at; (at = java_archive.find("%2B")) != std::string::npos;)
    java_archive.replace(at, 3, "+");

  auto index = [&]() -> Status {
    auto r = block_on(fetch_pack_index(base("eu-files") + "/packs.json"));
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  auto metadata = [&]() -> Status {
    auto r = block_on(auth::prefetch_metadata(base("eu-api")));
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  const std::vector<Document> documents = {
      {"eu-files", "/packs.json", "список сборок", index},
      {"eu-files", "/packs.json.sig", "подпись списка сборок", index},
      {"eu-files", "/packs/main/manifest.json", "манифест сборки", play},
      {"eu-files", "/packs/main/manifest.json.sig", "подпись манифеста сборки", play},
      {"mirror", "/mc/game/version_manifest_v2.json", "список версий Minecraft", play},
      {"mirror", version_doc, "документ версии 1.20.1", play,
       drop(meta_dir(root()) / "1.20.1.json")},
      {"eu-files", kProfile, "профиль загрузчика", play},
      {"eu-files", std::string(kProfile) + ".sig", "подпись профиля загрузчика", play},
      {"java", "/v3/assets/latest/17/hotspot", "ответ службы Java", play,
       drop(root() / "java" / "17")},
      {"mirror", asset_index, "индекс ресурсов 5", play,
       drop(asset_indexes_dir(root()) / "5.json")},
      {"eu-api", "/api/yggdrasil/", "данные сервера авторизации", metadata},
  };

  // One fault of a kind on every document at once, and one changed byte of the Java archive:
  // each is tried again, and the Play ends as it would have without them.
  const std::pair<const char*, FaultRule> once[] = {
      {"503", FaultRule{.status = 503, .body = "busy"}},
      {"429 with Retry-After", FaultRule{.status = 429, .retry_after = "1"}},
      {"a cut body", FaultRule{.cut_after = 10}},
  };
  for (const auto& [what, fault] : once) {
    uncache_all();
    c().faults().clear();
    for (const Document& d : documents) {
      FaultRule rule = fault;
      rule.host = d.host;
      rule.path = d.path;
      c().faults().add(rule);
    }
    c().faults().add(FaultRule{.host = "java", .path = java_archive, .wrong_bytes = 1});
    ASSERT_TRUE(index().ok()) << what;
    auto r = metadata();
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().display();
    std::vector<std::string> before = request_paths();
    PreparedPack p = prepared(main, DefaultsAnswer::Keep);
    EXPECT_EQ(c().faults().to_json(), nlohmann::json::array()) << what;
    EXPECT_EQ(p.java.major, 17u) << what;
    EXPECT_TRUE(fs::is_regular_file(p.java.path)) << what;
    for (const FileEntry& f : p.manifest.files)
      EXPECT_TRUE(block_on(file_has_sha1(p.game_dir / f.path, f.sha1))) << what << ": " << f.path;
    EXPECT_TRUE(block_on(file_has_sha1(patched(), listed_patched_sha1()))) << what;
    std::size_t archive_fetches = 0;
    for (const auto& q : requests())
      archive_fetches += q.host == "java" && q.path == java_archive_sent;
    EXPECT_EQ(archive_fetches, 2u) << what;
  }

  // The same fault on every try: the Play fails with a Russian text that names the document
  // and its address.
  const std::pair<FaultRule, std::string> always[] = {
      {FaultRule{.times = -1, .status = 503}, "сервер ответил 503: служба временно недоступна"},
      {FaultRule{.times = -1, .status = 429, .retry_after = "1"},
       "сервер ответил 429: слишком много запросов"},
      {FaultRule{.times = -1, .cut_after = 10},
       "ответ сервера оборвался: данные пришли не целиком"},
  };
  for (const Document& d : documents) {
    for (const auto& [fault, cause] : always) {
      c().faults().clear();
      d.uncache();
      FaultRule rule = fault;
      rule.host = d.host;
      rule.path = d.path;
      c().faults().add(rule);
      Status r = d.fetch();
      ASSERT_FALSE(r.ok()) << d.path << ": " << cause;
      const std::string text = r.error().display();
      const std::string address = base(d.host) + d.path;
      if (d.host == "eu-api" && fault.status) {
        // The authentication service answered: it is named as the service it is.
        EXPECT_EQ(text, "сервер авторизации временно недоступен: " + address + " ответил " +
                            std::to_string(*fault.status) + " (" +
                            cause.substr(cause.find(": ") + 2) + ")");
        continue;
      }
      EXPECT_TRUE(text.starts_with("ошибка сети при запросе " + address)) << text;
      EXPECT_TRUE(text.ends_with("(" + d.name + "): " + cause)) << text;
    }
  }
  c().faults().clear();

  // A Java archive that keeps arriving changed fails after its second fetch.
  drop(root() / "java" / "17")();
  c().faults().add(FaultRule{.host = "java", .path = java_archive, .times = -1, .wrong_bytes = 1});
  auto changed = prepare(main, DefaultsAnswer::Keep);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().as<CoreError::ChecksumMismatch>()) << changed.error().display();
  std::size_t archive_fetches = 0;
  for (const auto& q : requests())
    archive_fetches += q.host == "java" && q.path == java_archive_sent;
  EXPECT_EQ(archive_fetches, 2u);
}

TEST_F(PrepareTest, AnEditedSettingsFileIsAskedAboutWithNothingChangedThenKeptOrReplaced) {
  sign_in();
  const PackEntry main = entry("main");
  prepared(main);
  const fs::path game = instance_dir(root(), "main");
  const std::string edited = "{\"hud\": {\"showCoordinates\": false}}\n";
  test::write_file(game / kConfig, edited);

  httplib::Client control(c().control_base());
  auto publish = [&](const std::string& text) {
    nlohmann::json change{{"files", {{kConfig, text}}}};
    auto res = control.Post("/control/packs/main/revision", change.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  };
  publish("{\"hud\": {\"showCoordinates\": true}}\n");

  // Asked: nothing in the game folder, the ledger or the shared files changes; nothing is fetched
  // but the manifest.
  const auto before = snapshot(root());
  auto asked = prepare(main);
  ASSERT_TRUE(asked.ok()) << asked.error().display();
  ASSERT_TRUE(std::holds_alternative<PrepareAsk>(*asked));
  EXPECT_EQ(std::get<PrepareAsk>(*asked).paths, std::vector<std::string>{kConfig});
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"eu-files /packs/main/manifest.json",
                                                       "eu-files /packs/main/manifest.json.sig"}));

  // "keep": the player's copy stays and the next Play asks nothing.
  prepared(main, DefaultsAnswer::Keep);
  EXPECT_EQ(test::read_file(game / kConfig), edited);
  EXPECT_TRUE(std::holds_alternative<PreparedPack>(*prepare(main)));

  // A newer revision, "replace": the player's copy beside it as ".bak", still there a Play later.
  const std::string v3 = "{\"hud\": {\"showCoordinates\": true}, \"renderDistanceHint\": 8}\n";
  publish(v3);
  ASSERT_TRUE(std::holds_alternative<PrepareAsk>(*prepare(main)));
  prepared(main, DefaultsAnswer::Replace);
  EXPECT_EQ(test::read_file(game / kConfig), v3);
  EXPECT_EQ(test::read_file(game / (std::string(kConfig) + ".bak")), edited);
  EXPECT_TRUE(std::holds_alternative<PreparedPack>(*prepare(main)));
  EXPECT_EQ(test::read_file(game / (std::string(kConfig) + ".bak")), edited);
}

}  // namespace
}  // namespace pellomire::core

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
