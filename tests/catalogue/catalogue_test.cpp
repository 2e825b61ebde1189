// The pack catalogue against the demo community: the signed index and manifests as served,
// tampered and unsigned documents, the choice of pack with the folder migrations and the
// settings carry-over, the tester rule, and the commands list_packs and account_access.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "community/accounts.hpp"
#include "community/catalogue.hpp"
#include "community/game_servers.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/catalogue/access.hpp"
#include "core/catalogue/pack.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/url.hpp"
#include "core/installation/sync.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {
namespace {

namespace fs = std::filesystem;
using core::runtime::block_on;

// An application handle without a window. Events are dropped, and a function posted to the main
// thread runs at once on the thread that posts it, so a command under test never waits for a main
// loop.
class QuietHandle : public app::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_folder(const fs::path&) override { return std::nullopt; }
};

// Runs the launcher's commands and core functions against the demo community, with a data folder
// of its own for each test.
class CatalogueTest : public NetTest {
 protected:
  // The data folder is only named here, not created. One test relies on this to show that a failed
  // command leaves nothing on the disk.
  CatalogueTest() : state(dir.path() / "data"), dispatcher(handle) {
    dispatcher.set_state(&state);
    app::register_commands(dispatcher);
  }

  // Tests overwrite, remove and re-sign documents on the community's file host. Publishing the
  // demo catalogue again puts them back, and it has to be done before the base fixture is taken
  // down.
  void TearDown() override {
    community::publish_demo_catalogue(c());
    NetTest::TearDown();
  }

  const fs::path& root() const { return state.data_root; }
  std::string files() const { return base("eu-files"); }

  // Runs a command as the page would and blocks until it has answered. `args` is JSON text. The
  // callback refers to the local promise, which stays alive because this function returns only
  // after the answer has been set.
  app::CommandResult call(const std::string& name, const std::string& args = "{}") {
    std::promise<app::CommandResult> answer;
    auto f = answer.get_future();
    app::Invocation inv;
    inv.name = name;
    inv.args = nlohmann::json::parse(args);
    inv.respond = [&answer](app::CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.invoke_dispatch(std::move(inv))) << name;
    return f.get();
  }

  // Signs a demo player in through the real authentication service. A failure is recorded and an
  // empty account returned, so the test goes on and shows what follows from it.
  core::Account sign_in(const std::string& nickname) {
    auto account = block_on(core::auth::authenticate(base("eu-api"), nickname,
                                                     community::kDemoPassword, "client-token"));
    EXPECT_TRUE(account.ok()) << (account.ok() ? "" : account.error().display());
    return account.ok() ? *account : core::Account{};
  }

  // Writes the settings to the data folder, where the commands read them. The ASSERT inside ends
  // only this helper and not the test that called it.
  void save(const core::Config& config) {
    auto written = block_on(core::write_config(root(), config));
    ASSERT_TRUE(written.ok()) << written.error().display();
  }

  // Reads the settings afresh from the disk, so a test sees what a command has written and not the
  // copy it holds itself.
  core::Config saved() {
    auto config = block_on(core::read_config(root()));
    EXPECT_TRUE(config.ok());
    return config.ok() ? *config : core::Config{};
  }

  // The served bytes of a document of the shared store.
  std::string served(const std::string& path) {
    auto file = c().host("eu-files").files()->get(path);
    // A document that is not there gives an empty string.
    return file ? file->bytes : std::string();
  }

  // Requests for paths that begin with `prefix`.
  std::vector<community::LoggedRequest> requests_for(const std::string& prefix) const {
    std::vector<community::LoggedRequest> out;
    for (const auto& r : requests()) {
      // Matching by prefix is relied upon: `/packs.json` also finds the request for
      // `/packs.json.sig`, so one full load of a signed document counts as 2.
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // An index whose one pack is for testers only; its path on the file host.
  std::string publish_testers_only() {
    // The document is properly signed, so whatever refuses its pack is the tester rule and not the
    // signature check.
    community::publish_signed(
        c(), "/tests/testers.json",
        R"({"schema":1,"packs":[)"
        R"({"id":"beta","name":"B","minecraft":"1","loader":["t","1"],"manifest":"m",)"
        R"("testers":true}]})");
    return "/tests/testers.json";
  }

  // Members are built in this order and the constructor needs it: the state takes its path from
  // the folder, and the dispatcher takes the handle.
  TempDir dir;
  QuietHandle handle;
  app::AppState state;
  app::Dispatcher dispatcher;
};

TEST_F(CatalogueTest, TheDemoIndexAndItsManifestsVerifyAndRead) {
  auto index = block_on(core::fetch_pack_index(files() + "/packs.json"));
  ASSERT_TRUE(index.ok()) << index.error().display();
  // The tests below count on these four packs in this order: main, test, horizon, forge. Index 1
  // is the pack for testers only.
  ASSERT_EQ(index->packs.size(), 4u);
  const core::PackEntry& main = index->packs[0];
  EXPECT_EQ(main.id, "main");
  EXPECT_EQ(main.parts.size(), 2u);
  EXPECT_EQ(main.routes.size(), 2u);
  ASSERT_EQ(main.optional.size(), 3u);
  EXPECT_EQ(main.optional[2].requires_, std::vector<std::string>{"shaders"});
  EXPECT_EQ(main.replaces.at(0).id, "season1");
  EXPECT_TRUE(index->packs[1].testers);
  EXPECT_EQ(index->packs[2].id, "horizon");
  EXPECT_EQ(index->packs[2].minecraft, "26.1");
  EXPECT_EQ(index->packs[3].id, "forge");
  EXPECT_EQ(index->packs[3].loader.type, "forge");

  for (const core::PackEntry& pack : index->packs) {
    // Emptied for each pack, so that the two requests counted below belong to this manifest alone.
    c().requests().clear();
    auto manifest = block_on(core::fetch_manifest(pack.manifest));
    ASSERT_TRUE(manifest.ok()) << manifest.error().display();
    EXPECT_EQ(manifest->id, pack.id);
    EXPECT_EQ(manifest->minecraft, pack.minecraft);
    // The document, then its signature; nothing else.
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/packs/" + pack.id + "/manifest.json");
    EXPECT_EQ(seen[1].path, "/packs/" + pack.id + "/manifest.json.sig");
    // Every part a pack lists in the index is in its manifest.
    for (const core::PartInfo& part : pack.parts) {
      // Applying a part changes the manifest, so each part is tried on a fresh copy.
      core::Manifest m = *manifest;
      EXPECT_TRUE(core::apply_part(m, part.id).ok()) << pack.id << " " << part.id;
    }
  }
}

TEST_F(CatalogueTest, TheDemoKeyIsTheOneTheDemoBuildTrusts) {
  // The demo build's settings file, the settings the tests run with and the community's signing
  // key must agree. If the key were changed in one place only, the launcher would refuse each
  // document the community signs.
  std::ifstream in(PELLOMIRE_DEMO_SETTINGS);
  auto demo = nlohmann::json::parse(in);
  EXPECT_EQ(demo.at("pack_pubkey"), community::demo_pack_public_key());
  EXPECT_EQ(community_settings(c()).pack_pubkey, community::demo_pack_public_key());
  EXPECT_EQ(community::demo_pack_public_key().size(), 44u);
  std::string doc = "any document";
  // Goes through the launcher's own check, which is given no key here, so it shows that the key in
  // use matches the one the community signs with.
  EXPECT_TRUE(core::verify_signature(doc, community::sign_with_demo_key(doc)).ok());
}

TEST_F(CatalogueTest, PackFilesNeedASignedInPlayerAndTestersOnlyPacksATester) {
  // Fetched with nobody signed in: the manifest can be read by anyone, only the files it lists
  // need a session.
  auto manifest = block_on(core::fetch_manifest(files() + "/packs/test/manifest.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error().display();
  const core::FileEntry& jar = manifest->files.at(0);
  // The same file is fetched four times, and only the remembered session differs: none, a made-up
  // token, an ordinary player, a tester. Each of the three refusals has its own text, so the
  // player can tell whether to sign in, sign in again, or has no right to the file.
  auto fetch = [&] { return block_on(core::get_bytes(jar.url, kTestBound)); };

  auto anonymous = fetch();
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().display(), "Файлы сборки выдаются только после входа в аккаунт");

  // A session belongs to an origin, and this is the file host's. The tokens below come from the
  // API host but are remembered for the host that serves the files.
  auto origin = *core::url_origin(files());
  core::remember_session(core::Session{origin, "not-a-token"});
  auto refused = fetch();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "Сервер файлов не принял сессию. Выйдите из аккаунта и войдите заново");

  core::remember_session(core::Session{origin, sign_in(community::kDemoPlayer).access_token});
  auto player = fetch();
  ASSERT_FALSE(player.ok());
  EXPECT_EQ(player.error().display(), "Сервер отказал в доступе к " + jar.url);

  core::remember_session(core::Session{origin, sign_in(community::kDemoTester).access_token});
  auto tester = fetch();
  ASSERT_TRUE(tester.ok()) << tester.error().display();
  // Size and hash are checked against the manifest, so an error page served with a success status
  // would not pass for the file.
  EXPECT_EQ(tester->size(), jar.size);
  EXPECT_EQ(core::sha1_hex(*tester), jar.sha1);
}

// A pack that asks for authorization cannot start without the agent: every demo pack does ask.
TEST_F(CatalogueTest, EveryPackShipsTheAuthenticationAgentTheBuildMade) {
  // The jar as the build made it is the reference. The manifest's hash and size and the served
  // bytes are each compared with it, so an outdated copy in any one pack is noticed.
  const std::string built = read_file(PELLOMIRE_DEMO_AGENT_JAR);
  // A tester's session, because the pack `test` gives its files to testers only and the loop goes
  // through that pack too.
  core::remember_session(
      core::Session{*core::url_origin(files()), sign_in(community::kDemoTester).access_token});
  for (const char* pack : {"main", "test", "horizon", "forge"}) {
    SCOPED_TRACE(pack);
    auto manifest = block_on(core::fetch_manifest(files() + "/packs/" + pack + "/manifest.json"));
    ASSERT_TRUE(manifest.ok()) << manifest.error().display();
    // Fatal, since the next line reads through the optional.
    ASSERT_TRUE(manifest->auth);
    EXPECT_EQ(manifest->auth->api, base("eu-api") + "/api/yggdrasil");
    auto agent =
        std::find_if(manifest->files.begin(), manifest->files.end(),
                     [](const core::FileEntry& f) { return f.path == "authlib-injector.jar"; });
    // Also fatal: without the agent in the list the iterator would be the end and the lines below
    // would read through it.
    ASSERT_NE(agent, manifest->files.end());
    EXPECT_EQ(agent->policy, core::FilePolicy::Managed);
    EXPECT_EQ(agent->sha1, core::sha1_hex(built));
    EXPECT_EQ(agent->size, built.size());

    auto served = block_on(core::get_bytes(agent->url, kTestBound));
    ASSERT_TRUE(served.ok()) << served.error().display();
    EXPECT_EQ(*served, built);
  }
}

TEST_F(CatalogueTest, TamperedUnsignedOrGrownDocumentsAreRefusedAndNothingIsCached) {
  // What differs between the index and a manifest: where it is served, its size limit as the
  // message prints it, how to load it, and its name in the texts.
  struct Doc {
    std::string path;
    const char* bound;
    std::function<core::Status(const std::string&)> fetch;
    std::string of;  // how the texts name it
  };
  // The two loaders return different result types. Each lambda keeps only success or the error, so
  // a single loop can put both documents through the same steps.
  const Doc docs[] = {
      {"/packs.json", "4.0 МБ",
       [](const std::string& url) -> core::Status {
         auto r = block_on(core::fetch_pack_index(url));
         if (!r.ok()) return r.error();
         return core::Status{};
       },
       "списка сборок"},
      {"/packs/main/manifest.json", "16.0 МБ",
       [](const std::string& url) -> core::Status {
         auto r = block_on(core::fetch_manifest(url));
         if (!r.ok()) return r.error();
         return core::Status{};
       },
       "манифеста сборки"},
  };
  for (const Doc& doc : docs) {
    const std::string url = files() + doc.path;
    // The untouched document must load first; otherwise the refusals below could have some other
    // cause.
    ASSERT_TRUE(doc.fetch(url).ok()) << doc.path;

    // One byte flipped inside a name: still JSON, same shape, but not what was signed.
    std::string bytes = served(doc.path);
    std::size_t at = bytes.find("\"name\"");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes takes 6 bytes. In compact JSON the colon and the opening quote
    // follow and the value starts at offset 8, so offset 12 lies inside the name. Flipping the
    // lowest bit leaves the length as it was.
    bytes[at + 12] = static_cast<char>(bytes[at + 12] ^ 0x01);
    // Only the document is replaced. The signature beside it still belongs to the old bytes.
    c().put_file("eu-files", doc.path, bytes);
    c().requests().clear();
    core::Status tampered = doc.fetch(url);
    ASSERT_FALSE(tampered.ok()) << doc.path;
    EXPECT_EQ(tampered.error().kind(), core::ErrorKind::ManifestSignatureInvalid);
    EXPECT_EQ(tampered.error().display(),
              "подпись " + doc.of + " неверна, файл мог быть подменён: " + url);
    // Fetched afresh, not taken from an earlier load, and once: what arrived whole and does
    // not match would arrive the same again.
    EXPECT_EQ(requests_for(doc.path).size(), 2u) << doc.path;

    // A signature file that holds no signature is the one named.
    community::publish_demo_catalogue(c());
    // The document is whole again by now and just the signature file is broken, so the address in
    // the message must end in `.sig`.
    c().put_file("eu-files", doc.path + ".sig", "not a signature");
    core::Status garbled = doc.fetch(url);
    ASSERT_FALSE(garbled.ok()) << doc.path;
    EXPECT_EQ(garbled.error().display(),
              "подпись " + doc.of + " неверна, файл мог быть подменён: " + url + ".sig");

    community::publish_demo_catalogue(c());
    ASSERT_TRUE(c().host("eu-files").files()->remove(doc.path + ".sig"));
    core::Status unsigned_doc = doc.fetch(url);
    ASSERT_FALSE(unsigned_doc.ok()) << doc.path;
    // A missing signature is reported as a network failure with the 404, not as a wrong signature:
    // nothing arrived that could have been checked.
    EXPECT_EQ(unsigned_doc.error().kind(), core::ErrorKind::Http);
    EXPECT_EQ(unsigned_doc.error().display(), "ошибка сети при запросе " + url + ".sig (подпись " +
                                                  doc.of + "): сервер ответил 404: файл не найден");

    // A document or a signature past its bound: refused as it shows, whatever it would say.
    struct Grown {
      std::string path;
      community::FaultRule rule;
      std::string bound;
    };
    // The three cases meet the limit in different ways. The first body never ends. The second
    // would be 2 GiB long. The third is 4097 bytes, one more than the 4 KB allowed, with its
    // length hidden, so it shows only while the bytes are being read.
    const Grown grown[] = {
        {doc.path, {.status = 200, .endless = true}, doc.bound},
        {doc.path + ".sig", {.status = 200, .generated_bytes = 2ull << 30}, "4 КБ"},
        {doc.path + ".sig", {.status = 200, .generated_bytes = 4097, .hide_length = true}, "4 КБ"},
    };
    for (const Grown& g : grown) {
      // The table is const, so the rule is copied before the host and path are filled in.
      community::FaultRule rule = g.rule;
      rule.host = "eu-files";
      rule.path = g.path;
      c().faults().add(rule);
      core::Status refused = doc.fetch(url);
      ASSERT_FALSE(refused.ok()) << g.path;
      EXPECT_EQ(refused.error().display(),
                "слишком большой ответ от " + files() + g.path + ": больше " + g.bound);
    }

    community::publish_demo_catalogue(c());
    // With the catalogue restored the same address loads again, so none of the refusals above has
    // left anything behind that spoils a later load.
    EXPECT_TRUE(doc.fetch(url).ok()) << doc.path;
  }

  // The page sees the same text, and the data folder is left alone.
  std::string bytes = served("/packs.json");
  // Only the last byte is replaced and the length stays the same, yet the signature must no longer
  // match.
  bytes.back() = ' ';
  c().put_file("eu-files", "/packs.json", bytes);
  auto answer = call("list_packs");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text,
            "подпись списка сборок неверна, файл мог быть подменён: " + files() + "/packs.json");
  // This test saves no settings, so if the folder existed, the command would have made it.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(CatalogueTest, ASignedManifestCannotReachOutsideTheGameFolder) {
  // A step up, an absolute path, a drive letter, and a path that starts inside the folder but
  // climbs out: `mods/../../x` comes down to `../x`.
  for (const char* path : {"../x", "/etc/x", "C:/x", "mods/../../x"}) {
    // Apart from its path the entry is in order: the SHA-1 is that of empty content and agrees
    // with the size of 0. The path alone is left as the reason to refuse it.
    std::string body = R"({"schema":1,"id":"main","name":"N","minecraft":"1.20.1",)"
                       R"("loader":["neoforge","1","https://f/p"],"java":[17],"files":[)"
                       R"({"path":)" +
                       core::json::quote(path) +
                       R"(,"sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709",)"
                       R"("size":0,"url":")" +
                       files() + R"(/packs/main/files/x","policy":"managed"}]})";
    // Signed with the accepted key, which shows that a valid signature does not excuse a bad path.
    community::publish_signed(c(), "/tests/escape.json", body);
    c().requests().clear();
    auto manifest = block_on(core::fetch_manifest(files() + "/tests/escape.json"));
    ASSERT_FALSE(manifest.ok()) << path;
    EXPECT_EQ(manifest.error().display(),
              std::string("в манифесте сборки «main» недопустимый путь файла «") + path + "»");
    // The refusal comes while the manifest is read, before any of its files is asked for.
    EXPECT_TRUE(requests_for("/packs/main/files/").empty());
  }
}

TEST_F(CatalogueTest, ListPacksAnswersEveryPackInIndexOrder) {
  // The settings hold an account but no pack, so the answer has to fill in the choice itself:
  // `main` with its part `full`.
  core::Config config = core::default_config();
  config.account = sign_in(community::kDemoPlayer);
  save(config);
  auto answer = call("list_packs");
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  const std::string& text = answer.value();
  // The answer is compared as text, which pins the order of the members and the nulls as well as
  // the values. Searching backwards from position 0 and finding 0 means that the answer begins
  // with this text.
  EXPECT_EQ(text.rfind(R"({"packs":[{"id":"main","name":"Основная","minecraft":"1.20.1",)"
                       R"("loader":{"type":"neoforge","version":"47.1.106"},"manifest":")" +
                           files() +
                           R"(/packs/main/manifest.json","testers":false,)"
                           R"("parts":[{"id":"full","name":"Полная",)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"({"id":"shader-presets","name":"Настройки шейдеров","about":null,)"
                      R"("default":true,"requires":["shaders"]}],)"
                      R"("replaces":[{"id":"season1","off":["minimap"]}]},)"
                      R"({"id":"test","name":"Тестовая",)"),
            std::string::npos)
      << text;
  // The routes lead to the community's port that refuses connections.
  EXPECT_NE(text.find(R"("testers":true,"parts":[],"routes":[{"id":"eu","name":"Европа",)"
                      R"("host":"127.0.0.1","port":)" +
                      std::to_string(community::game_servers(c()).closed_port()) +
                      R"(}],"optional":[],"replaces":[]},{"id":"horizon","name":"Горизонт",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("replaces":[]}],"pack":"main","part":"full"})"), std::string::npos)
      << text;
  // The index request carried the player's session; the file is as it was.
  auto index_requests = requests_for("/packs.json");
  // The index and its signature. Both go to the file host, so both carry the token.
  ASSERT_EQ(index_requests.size(), 2u);
  for (const auto& r : index_requests) {
    EXPECT_EQ(r.authorization, "Bearer " + config.account->access_token);
  }
  // Listing the packs shows a default choice but does not write it into the settings; there the
  // pack stays unset.
  EXPECT_EQ(saved().pack, std::nullopt);
}

// Remembers a leftover session and loads the list without an account, then loads it with an
// account but from a host that is not the file host. Neither load may send a token.
TEST_F(CatalogueTest, TheSessionGoesOnlyToTheFileHostOfARegion) {
  // Without an account the store is cleared and the index travels without a token.
  core::remember_session(core::Session{*core::url_origin(files()), "stale"});
  core::Config config = core::default_config();
  auto anonymous = block_on(core::load_pack_list(root(), config));
  ASSERT_TRUE(anonymous.ok()) << anonymous.error();
  for (const auto& r : requests_for("/packs.json"))
    EXPECT_FALSE(r.authorization) << r.path;
  // The leftover token must also be forgotten, not just left out of these two requests.
  EXPECT_FALSE(core::session_token_for(files() + "/packs.json"));

  // An index on another host is fetched without the token, and no session is kept for it.
  std::string index = served("/packs.json");
  // The signature covers the bytes and not the address, so the same index stays valid when another
  // host serves it.
  std::string sig = community::sign_with_demo_key(index);
  // One route serves both addresses. Its group is empty for the document and holds `.sig` for the
  // signature, and that picks the body.
  c().host("eu-api").get("/elsewhere/packs.json(\\.sig)?",
                         [index, sig](const httplib::Request&, httplib::Response& res,
                                      const community::Host::Params& p) {
                           community::set_body(res, p[0].empty() ? index : sig, "text/plain");
                         });
  c().requests().clear();
  config.account = sign_in(community::kDemoPlayer);
  config.packs_url = base("eu-api") + "/elsewhere/packs.json";
  auto elsewhere = block_on(core::load_pack_list(root(), config));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  auto seen = requests_for("/elsewhere/");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen)
    EXPECT_FALSE(r.authorization) << r.path;
  EXPECT_FALSE(core::session_token_for(config.packs_url));
  // No token is kept for the file host either, although the player is signed in: the load from the
  // other host has not set a session anywhere.
  EXPECT_FALSE(core::session_token_for(files() + "/packs/main/files/x"));
}

TEST_F(CatalogueTest, AccountAccessAnswersTheTesterFlag) {
  // With nobody signed in the answer is a plain false, and the access service is not asked at all.
  auto nobody = call("account_access");
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(nobody.value(), R"({"tester":false})");
  EXPECT_TRUE(requests_for("/api/launcher/access").empty());

  struct Case {
    const char* nickname;
    const char* answer;
  };
  for (const Case& who : {Case{community::kDemoPlayer, R"({"tester":false})"},
                          Case{community::kDemoTester, R"({"tester":true})"}}) {
    core::Config config = core::default_config();
    config.account = sign_in(who.nickname);
    save(config);
    auto answer = call("account_access");
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer.value(), who.answer) << who.nickname;
  }
  // The token in the settings was good a moment ago and is now refused by the service, as happens
  // when a session is ended elsewhere.
  ASSERT_TRUE(community::accounts(c()).revoke_sessions(community::kDemoTester));
  auto revoked = call("account_access");
  ASSERT_FALSE(revoked.ok());
  // The refusal must reach the page as an error. Answering false would present a tester with a
  // lapsed session as an ordinary player.
  EXPECT_EQ(revoked.error().text, "Сессия больше не действительна, войдите заново");
  // A refusal does not sign the player out.
  EXPECT_TRUE(saved().account.has_value());
}

TEST_F(CatalogueTest, TheAccessCheckReadsEveryKindOfAnswer) {
  const std::string address = base("eu-api") + "/api/launcher/access";
  // An answer the service might give, and what the check must make of it.
  struct Case {
    int status;
    std::string body;
    std::string result;  // "true", "false" or the failure's display text
    // How many answers the fault gives (-1: all): a 5xx is asked again, every other once.
    int times = 1;
    std::size_t asked = 1;
  };
  const std::string http = "ошибка сети при запросе " + address + ": ";
  // A 404, an empty object and an empty array all mean no tester, and unknown members are ignored.
  // Anything that cannot be read is a failure and never a false. The columns follow from the
  // bodies: in `{"tester":"yes"}` the value ends at byte 15, and in the body with the member twice
  // the second name ends at byte 23. A redirect is reported and not followed.
  const Case cases[] = {
      {200, "{}", "false"},
      {200, R"({"tester":true,"more":[1]})", "true"},
      {200, "[true]", "true"},
      {200, "[]", "false"},
      {404, "gone", "false"},
      {204, "", http + "сервер прислал пустой текст вместо ожидаемого документа"},
      {200, R"({"tester":"yes"})",
       http + "сервер прислал не тот документ, что ожидался (строка 1, столбец 15)"},
      {200, R"({"tester":true,"tester":true})",
       http + "сервер прислал не тот документ, что ожидался (строка 1, столбец 23)"},
      {401, "", "Сессия больше не действительна, войдите заново"},
      {403, "", http + "сервер ответил 403: доступ запрещён"},
      {503, "", http + "сервер ответил 503: служба временно недоступна", -1, core::http::kAttempts},
      {302, "", "неожиданный ответ 302 (адрес временно перенесён) от " + address},
      {600, "", "неожиданный ответ 600 от " + address},
  };
  core::Account account;
  // The fault answers in place of the service, so any token will do; it only has to show up in the
  // request.
  account.access_token = "token";
  for (const Case& k : cases) {
    c().faults().add({.host = "eu-api",
                      .path = "/api/launcher/access",
                      .times = k.times,
                      .status = k.status,
                      .body = k.body});
    c().requests().clear();
    // Every "/" at the end of the base goes before the route is appended.
    auto r = block_on(core::check_access(base("eu-api") + "//", account));
    // The 503 rule repeats without end and would otherwise answer the following cases too.
    c().faults().clear();
    std::string got = r.ok() ? (*r ? "true" : "false") : r.error().display();
    EXPECT_EQ(got, k.result) << k.status << " " << k.body;
    // The prefix matches any path, so a request to some other address would also be counted here.
    auto seen = requests_for("/");
    ASSERT_EQ(seen.size(), k.asked) << k.status;
    for (const auto& q : seen) {
      EXPECT_EQ(q.path, "/api/launcher/access");
      EXPECT_EQ(q.authorization, "Bearer token");
    }
  }
}

TEST_F(CatalogueTest, TheSingleInstanceFolderMovesToTheFirstPack) {
  struct Case {
    const char* what;
    bool instances_too;
  };
  // The move depends on `instances` being absent. Once that folder exists, even empty, the old
  // `instance` folder must stay where it is.
  for (const Case& c : {Case{"only instance", false}, Case{"instance and instances", true}}) {
    // Each case starts from an empty data folder, so nothing moved in the previous one is left.
    fs::remove_all(root());
    write_file(root() / "instance" / "options.txt", "lang:ru_ru\n");
    if (c.instances_too) fs::create_directories(root() / "instances");
    core::Config config = core::default_config();
    // The first pack gets it even when the player chose another.
    config.pack = "test";
    save(config);
    // Starts before the command runs, so that the line about the move is caught.
    LogCapture log;
    auto answer = call("list_packs");
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    if (c.instances_too) {
      EXPECT_TRUE(fs::exists(root() / "instance" / "options.txt")) << c.what;
      EXPECT_FALSE(fs::exists(root() / "instances" / "main")) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root() / "instance")) << c.what;
      EXPECT_EQ(read_file(root() / "instances" / "main" / "options.txt"), "lang:ru_ru\n");
      // The move is written to the log exactly once, which tells a player's log reader where the
      // folder went.
      EXPECT_EQ(log.matching("moving the game folder of the single-modpack launcher to").size(),
                1u);
    }
  }
}

// The demo index says that `main` replaces `season1`. A player whose settings still name the old
// pack must end up on the new one with the game folder, the file ledger and the chosen part.
TEST_F(CatalogueTest, ChoosingAReplacedPackMovesItsFolderAndLedgerAndCarriesItsChoices) {
  struct Case {
    const char* what;
    bool new_folder_exists;
  };
  // In the second case the new pack already has a folder with the player's own file. Then neither
  // folder nor ledger is moved, but the settings are carried over all the same.
  for (const Case& c : {Case{"folder moves", false}, Case{"new folder there already", true}}) {
    fs::remove_all(root());
    write_file(root() / "instances" / "season1" / "mods" / "old.jar", "old");
    write_file(core::ledger_file(root(), "season1"), R"({"files":{"options.txt":"abc"}})");
    if (c.new_folder_exists) write_file(root() / "instances" / "main" / "keep.txt", "mine");
    core::Config config = core::default_config();
    config.pack = "season1";
    // The entry for `other` has nothing to do with the replacement and has to come through
    // unchanged.
    config.parts = {{"season1", "lite"}, {"other", "x"}};
    config.optional = {{"season1", {{"shaders", true}}}};
    if (c.new_folder_exists) config.optional["main"] = {{"minimap", true}};
    config.memory_mb = 6144;
    save(config);

    LogCapture log;
    auto answer = call("list_packs");
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    if (c.new_folder_exists) {
      EXPECT_TRUE(fs::exists(root() / "instances" / "season1" / "mods" / "old.jar")) << c.what;
      EXPECT_TRUE(fs::exists(core::ledger_file(root(), "season1"))) << c.what;
      EXPECT_FALSE(fs::exists(core::ledger_file(root(), "main"))) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root() / "instances" / "season1")) << c.what;
      EXPECT_EQ(read_file(root() / "instances" / "main" / "mods" / "old.jar"), "old");
      // The ledger has to go along with the folder it describes, with its content untouched.
      EXPECT_EQ(read_file(core::ledger_file(root(), "main")), R"({"files":{"options.txt":"abc"}})");
      EXPECT_FALSE(fs::exists(core::ledger_file(root(), "season1"))) << c.what;
    }
    core::Config after = saved();
    EXPECT_EQ(after.pack, "main") << c.what;
    // The part is carried over to the new id and the old entry is gone: `season1` with `lite`
    // becomes `main` with `lite`.
    EXPECT_EQ(after.parts, (std::map<std::string, std::string>{{"main", "lite"}, {"other", "x"}}));
    // The replacing pack's `off` list switches the minimap off unless the player chose already.
    std::map<std::string, bool> main_choices{{"minimap", c.new_folder_exists}};
    EXPECT_EQ(after.optional.at("main"), main_choices) << c.what;
    // The optional choices differ from the part here: they stay under the old id, and `shaders`
    // does not appear under `main`.
    EXPECT_EQ(after.optional.at("season1"), (std::map<std::string, bool>{{"shaders", true}}));
    EXPECT_EQ(after.memory_mb, 6144u);
    EXPECT_EQ(log.matching("modpack season1 was replaced by main").size(), 1u) << c.what;
    EXPECT_EQ(log.matching("carrying the settings of season1 over to main").size(), 1u);

    // Done once: the next load finds the pack by its own id and moves nothing.
    LogCapture again;
    ASSERT_TRUE(call("list_packs").ok());
    EXPECT_TRUE(again.matching("season1").empty()) << c.what;
  }
}

TEST_F(CatalogueTest, APlayerWhoIsNoTesterNeverGetsATestersOnlyPack) {
  // A second index: a testers-only pack first, then an open one, then another testers-only.
  std::string custom =
      R"({"schema":1,"packs":[)"
      R"({"id":"beta","name":"B","minecraft":"1","loader":["t","1"],"manifest":"m","testers":true},)"
      R"({"id":"open","name":"O","minecraft":"1","loader":["t","1"],"manifest":"m"},)"
      R"({"id":"gamma","name":"G","minecraft":"1","loader":["t","1"],"manifest":"m","testers":true}]})";
  community::publish_signed(c(), "/tests/custom.json", custom);
  const std::string testers = publish_testers_only();

  // A pack in the settings, who is signed in, and which pack must come out. `asks` also pins when
  // the access service may be bothered.
  struct Case {
    const char* what;
    std::string index;
    std::optional<std::string> pack;
    const char* who;     // nullptr: nobody signed in
    std::string result;  // the pack id, or the failure text
    bool asks;           // the access check is made
  };
  const std::string demo = "/packs.json";
  // With nobody signed in the answer is known and no request is made. The unknown pack `nope`
  // falls back to the first of the index, `beta`, which is for testers, so access is checked and
  // the player gets `open`. Where no open pack is left, the result is an error text instead of a
  // pack.
  const Case cases[] = {
      {"open pack, nobody", demo, std::nullopt, nullptr, "main", false},
      {"testers pack, nobody", demo, "test", nullptr, "main", false},
      {"testers pack, player", demo, "test", community::kDemoPlayer, "main", true},
      {"testers pack, tester", demo, "test", community::kDemoTester, "test", true},
      {"first pack for testers, player", "/tests/custom.json", "beta", community::kDemoPlayer,
       "open", true},
      {"unknown pack falls to a testers-only first", "/tests/custom.json", "nope",
       community::kDemoPlayer, "open", true},
      {"later testers pack, tester", "/tests/custom.json", "gamma", community::kDemoTester, "gamma",
       true},
      {"no open pack at all", testers, std::nullopt, community::kDemoPlayer,
       "в списке сборок нет ни одной сборки, открытой для вашего аккаунта", true},
  };
  for (const Case& k : cases) {
    core::Config config = core::default_config();
    config.packs_url = files() + k.index;
    config.pack = k.pack;
    if (k.who != nullptr) config.account = sign_in(k.who);
    c().requests().clear();
    LogCapture log;
    auto r = block_on(core::resolve_pack(root(), config));
    std::string got = r.ok() ? r->chosen.id : r.error();
    EXPECT_EQ(got, k.result) << k.what;
    // One request when access matters and none otherwise, so an open pack does not depend on the
    // access service.
    EXPECT_EQ(requests_for("/api/launcher/access").size(), k.asks ? 1u : 0u) << k.what;
    // The line is due only when the chosen pack is in the index and was passed over for being for
    // testers. `nope` is left out because it is not in the index at all.
    if (r.ok() && k.pack && *k.pack != k.result && k.pack != "nope") {
      EXPECT_EQ(
          log.matching("modpack " + *k.pack + " is for testers only, taking " + k.result).size(),
          1u)
          << k.what;
    }
    // The choice in launcher.json is never changed by the tester rule.
    EXPECT_EQ(config.pack, k.pack) << k.what;
  }
}

// The cases where the pack or part the player chose is not the one played. The page's footer
// shows what list_packs answers, and the launch takes resolve_pack's pack and choose_part's
// part: both must be the same pack and part in every case (ui/src/store/derived.test.ts holds
// the page's half of this table).
TEST_F(CatalogueTest, TheFooterAndTheLaunchTakeTheSamePackAndPart) {
  // The index is built so that the first choice is often the wrong one: the first pack is for
  // testers, and so is the first part of the only open pack.
  std::string custom =
      R"({"schema":1,"packs":[)"
      R"({"id":"beta","name":"B","minecraft":"1","loader":["t","1"],"manifest":"m","testers":true},)"
      R"({"id":"open","name":"O","minecraft":"1","loader":["t","1"],"manifest":"m","parts":[)"
      R"({"id":"early","name":"E","testers":true},{"id":"main","name":"M"},{"id":"lite","name":"L"}]},)"
      R"({"id":"gamma","name":"G","minecraft":"1","loader":["t","1"],"manifest":"m","testers":true}]})";
  community::publish_signed(c(), "/tests/choice.json", custom);
  const std::string choice = "/tests/choice.json";
  const std::string demo = "/packs.json";
  const char* player = community::kDemoPlayer;
  const char* tester = community::kDemoTester;
  struct Case {
    const char* what;
    std::string index;
    std::optional<std::string> pack;
    std::optional<std::string> part;  // the settings' entry for `pack` (or for the pack chosen)
    const char* who;
    std::string chosen_pack;
    std::optional<std::string> chosen_part;
  };
  // Packs and parts fall back differently. A tester with no pack chosen gets the first pack,
  // `beta`, even though it is for testers; a tester with no part chosen gets the first open part,
  // `main`, and not `early`. `beta` and `gamma` have no parts, so no part is expected with them.
  const Case cases[] = {
      {"nothing chosen, a tester-only first pack for a player",
       choice,
       {},
       {},
       player,
       "open",
       "main"},
      {"nothing chosen, a tester-only first pack for a tester", choice, {}, {}, tester, "beta", {}},
      {"the chosen pack gone from the index", choice, "gone", {}, player, "open", "main"},
      {"the chosen pack gone, for a tester", choice, "gone", {}, tester, "beta", {}},
      {"a tester-only pack chosen by a player", choice, "gamma", {}, player, "open", "main"},
      {"a tester-only pack chosen by a tester", choice, "gamma", {}, tester, "gamma", {}},
      {"the chosen part gone from the pack", choice, "open", "gone", player, "open", "main"},
      {"a tester-only part chosen by a player", choice, "open", "early", player, "open", "main"},
      {"a tester-only part chosen by a tester", choice, "open", "early", tester, "open", "early"},
      {"no part chosen, a tester-only first part for a tester",
       choice,
       "open",
       {},
       tester,
       "open",
       "main"},
      {"a part chosen", choice, "open", "lite", player, "open", "lite"},
      {"the demo: a replaced pack with its part carried over", demo, "season1", "lite", player,
       "main", "lite"},
      {"the demo: a tester-only pack chosen by a player", demo, "test", {}, player, "main", "full"},
  };
  for (const Case& k : cases) {
    fs::remove_all(root());
    core::Config config = core::default_config();
    config.packs_url = files() + k.index;
    config.pack = k.pack;
    // The settings keep a part for each pack id, so a part can be set only in cases that also name
    // a pack.
    if (k.pack && k.part) config.parts[*k.pack] = *k.part;
    config.account = sign_in(k.who);
    save(config);

    // The footer's side: what list_packs answers.
    auto answer = call("list_packs");
    ASSERT_TRUE(answer.ok()) << k.what << ": " << answer.error().text;
    auto listed = nlohmann::json::parse(*answer);
    EXPECT_EQ(listed["pack"], k.chosen_pack) << k.what;
    // A pack without parts is answered with a null part, not with an empty string or a missing
    // choice.
    EXPECT_EQ(listed["part"], k.chosen_part ? nlohmann::json(*k.chosen_part) : nlohmann::json())
        << k.what;
    // Every pack of the index is listed: the demo's four, the three of the other.
    EXPECT_EQ(listed["packs"].size(), k.index == demo ? 4u : 3u) << k.what;

    // The launch's side, from the settings as the file holds them now.
    core::Config now = saved();
    auto resolved = block_on(core::resolve_pack(root(), now));
    ASSERT_TRUE(resolved.ok()) << k.what << ": " << resolved.error();
    EXPECT_EQ(resolved->chosen.id, k.chosen_pack) << k.what;
    std::optional<std::string> wanted;
    // The part is looked up under the pack that was resolved, not the one in the settings. If
    // `gamma` gave way to `open`, a part stored for `gamma` must not be asked of `open`.
    if (auto it = now.parts.find(resolved->chosen.id); it != now.parts.end()) wanted = it->second;
    auto part = block_on(core::choose_part(resolved->chosen, wanted, now.auth_url, now.account));
    ASSERT_TRUE(part.ok()) << k.what << ": " << part.error();
    // An empty result is no error: it means that the pack has no parts.
    EXPECT_EQ(*part ? std::optional<std::string>((*part)->id) : std::nullopt, k.chosen_part)
        << k.what;
  }
}

// Calls choose_part directly on packs made by hand, so no index is loaded and the access requests
// counted are its own.
TEST_F(CatalogueTest, ThePartChoiceAsksForAccessOnlyWhereAPartForTestersWouldBeGiven) {
  core::PackEntry pack;
  pack.id = "p";
  pack.name = "Проба";
  // The part for testers comes first on purpose: whoever falls back must pass over it and get the
  // second one.
  pack.parts = {{"early", "E", std::nullopt, true}, {"main", "M", std::nullopt, false}};
  // Dropping the last part removes the open one, which leaves a pack with nothing but a part for
  // testers.
  core::PackEntry closed = pack;
  closed.parts.pop_back();
  core::Config config = core::default_config();
  const core::Account player = sign_in(community::kDemoPlayer);
  const core::Account tester = sign_in(community::kDemoTester);
  const std::string refused = "В сборке «Проба» нет ни одной части, открытой для вашего аккаунта";
  struct Case {
    const char* what;
    const core::PackEntry& pack;
    std::optional<std::string> wanted;
    std::optional<core::Account> who;
    bool asks;
    std::string result;  // the part's id, or the failure text
    const char* line;    // the log line, or null
  };
  // Access is asked only if the answer could change the outcome. For `main`, for a part that is
  // gone and for no choice at all the result is the open part whoever plays, so even a tester
  // causes no request. In the closed pack the only part hangs on the answer, so a signed-in player
  // is checked.
  const Case cases[] = {
      {"an open part", pack, "main", player, false, "main", nullptr},
      {"a part for testers, for a player", pack, "early", player, true, "main",
       "part early of p is for testers only, taking main"},
      {"a part for testers, for a tester", pack, "early", tester, true, "early", nullptr},
      {"nobody signed in is no tester", pack, "early", std::nullopt, false, "main", nullptr},
      // Falling back gives the first open part, for which nobody's access matters.
      {"a part gone from the pack", pack, "gone", player, false, "main",
       "part gone is not in p, taking main"},
      {"no part chosen", pack, std::nullopt, tester, false, "main", nullptr},
      // Only parts for testers: a tester gets the first, anyone else no part and no game.
      {"only parts for testers, for a tester", closed, std::nullopt, tester, true, "early",
       nullptr},
      {"only parts for testers, for a player", closed, std::nullopt, player, true, refused,
       nullptr},
      {"only parts for testers, for nobody", closed, "gone", std::nullopt, false, refused, nullptr},
  };
  for (const Case& k : cases) {
    c().requests().clear();
    LogCapture log;
    auto part = block_on(core::choose_part(k.pack, k.wanted, config.auth_url, k.who));
    // Part, absence of a part and failure are folded into one text, so that a single column of the
    // table covers them.
    EXPECT_EQ(part.ok() ? (*part ? (*part)->id : "none") : part.error(), k.result) << k.what;
    EXPECT_EQ(requests_for("/api/launcher/access").size(), k.asks ? 1u : 0u) << k.what;
    if (k.line) {
      EXPECT_EQ(log.matching(k.line).size(), 1u) << k.what;
    }
    // Whenever parts exist, the log must not claim that none was taken.
    EXPECT_TRUE(log.matching("taking none").empty()) << k.what;
  }
  // A pack without parts succeeds with an empty result, even though the settings ask for part `x`.
  core::PackEntry bare;
  bare.id = "bare";
  auto none = block_on(core::choose_part(bare, std::string("x"), config.auth_url, player));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // The access service failing fails the launch only where a part for testers would be given.
  c().faults().add({.path = "/api/launcher/access", .times = -1, .status = 503});
  const std::string failed_text = "Не удалось проверить доступ к части сборки: ";
  // The two ways to end up at a part for testers: it was chosen, or the pack has no other.
  for (const auto& [of, wanted] :
       std::vector<std::pair<core::PackEntry, std::optional<std::string>>>{
           {pack, "early"}, {closed, std::nullopt}}) {
    auto failed = block_on(core::choose_part(of, wanted, config.auth_url, player));
    ASSERT_FALSE(failed.ok()) << wanted.value_or("none");
    EXPECT_TRUE(failed.error().starts_with(failed_text)) << failed.error();
  }
  // No choice, a part that is gone and an open part all lead to `main`, for which access is not
  // needed, so the outage does no harm.
  for (const std::optional<std::string>& wanted :
       {std::optional<std::string>(), std::optional<std::string>("gone"),
        std::optional<std::string>("main")}) {
    auto part = block_on(core::choose_part(pack, wanted, config.auth_url, player));
    ASSERT_TRUE(part.ok()) << part.error();
    EXPECT_EQ((*part)->id, "main");
  }
}

// The page's list stands whenever the index could be read: with the access service down, what
// is for testers counts as not allowed, in the pack and part the answer names as chosen.
TEST_F(CatalogueTest, ListPacksAnswersTheIndexWhenTheAccessCheckFails) {
  std::string custom =
      R"({"schema":1,"packs":[)"
      R"({"id":"open","name":"O","minecraft":"1","loader":["t","1"],"manifest":"m","parts":[)"
      R"({"id":"main","name":"M"},{"id":"early","name":"E","testers":true}]},)"
      R"({"id":"beta","name":"B","minecraft":"1","loader":["t","1"],"manifest":"m","testers":true}]})";
  community::publish_signed(c(), "/tests/access.json", custom);
  const std::string testers = publish_testers_only();
  // Holds both sides of an outage: what the page is shown, and what Play would do with the same
  // settings. The expected pack and part are JSON values so that null can stand for none.
  struct Case {
    const char* what;
    std::string index;
    std::optional<std::string> pack;
    std::optional<std::string> part;
    nlohmann::json chosen_pack;
    nlohmann::json chosen_part;
    std::size_t packs;
    std::optional<std::string> resolves_to;  // what Play takes; none: it fails
  };
  // The player is a tester in each case, but that cannot be confirmed. For `test` the page shows
  // `main` with `full`, while Play fails. With the part `early` of `open` the page shows the part
  // `main`, and the pack still resolves because it is open to everyone. Where nothing is open the
  // list still has its one pack, with null for both choices.
  const Case cases[] = {
      {"the demo's pack for testers", "/packs.json", "test", {}, "main", "full", 4, {}},
      {"a part for testers", "/tests/access.json", "open", "early", "open", "main", 2, "open"},
      {"a pack for testers, and a part",
       "/tests/access.json",
       "beta",
       "early",
       "open",
       "main",
       2,
       {}},
      {"nothing open", testers, "beta", {}, nullptr, nullptr, 1, {}},
  };
  // Only the access address is broken, so signing in and loading the index go on working.
  c().faults().add({.path = "/api/launcher/access", .times = -1, .status = 503});
  for (const Case& k : cases) {
    fs::remove_all(root());
    core::Config config = core::default_config();
    config.packs_url = files() + k.index;
    config.pack = k.pack;
    if (k.pack && k.part) config.parts[*k.pack] = *k.part;
    config.account = sign_in(community::kDemoTester);
    save(config);
    c().requests().clear();
    LogCapture log;
    auto answer = call("list_packs");
    ASSERT_TRUE(answer.ok()) << k.what << ": " << answer.error().text;
    auto listed = nlohmann::json::parse(*answer);
    EXPECT_EQ(listed["packs"].size(), k.packs) << k.what;
    EXPECT_EQ(listed["pack"], k.chosen_pack) << k.what;
    EXPECT_EQ(listed["part"], k.chosen_part) << k.what;
    // Asked once (with its retries), and the failure said once, for the pack and the part
    // together.
    EXPECT_EQ(requests_for("/api/launcher/access").size(), std::size_t(core::http::kAttempts))
        << k.what;
    EXPECT_EQ(log.matching("WARN pellomire_core::packs: could not check the tester access, "
                           "choosing among the open packs: ")
                  .size(),
              1u)
        << k.what;
    // Play never takes another pack than the one chosen for want of the check: a pack for
    // testers is not played at all, one open to everyone is.
    core::Config now = saved();
    auto resolved = block_on(core::resolve_pack(root(), now));
    // Only the resolving of the pack is looked at here; whether the part can be played is a
    // separate question, settled by choose_part.
    if (k.resolves_to) {
      ASSERT_TRUE(resolved.ok()) << k.what << ": " << resolved.error();
      EXPECT_EQ(resolved->chosen.id, *k.resolves_to) << k.what;
    } else {
      ASSERT_FALSE(resolved.ok()) << k.what;
      EXPECT_EQ(resolved.error(),
                "Не удалось проверить доступ к сборке: ошибка сети при запросе " + base("eu-api") +
                    "/api/launcher/access: сервер ответил 503: служба временно недоступна")
          << k.what;
    }
  }
}

// The tester's pack with a flaky access service: a transient failure is asked again, and when
// the check cannot be had at all, Play of the pack fails with the check's text and installs
// nothing; it never takes the pack for everyone in silence.
TEST_F(CatalogueTest, APackForTestersIsPlayedOnlyWhenTheAccessCheckAnswers) {
  const std::string address = base("eu-api") + "/api/launcher/access";
  const std::string failed = "Не удалось проверить доступ к сборке: ";
  // `asked` counts the requests to the access service, retries included.
  struct Case {
    const char* what;
    std::optional<community::FaultRule> fault;
    bool revoke;
    std::string result;  // the pack resolved, or the failure text
    std::size_t asked;
  };
  // A rule without `times` answers once and is then spent. So the first two cases make 2 requests,
  // the failed one and the good one, and end in the tester's pack. A refused session is final and
  // is asked about once, as trying again could not change it.
  const Case cases[] = {
      {"one 503, then the answer",
       community::FaultRule{.path = "/api/launcher/access", .status = 503}, false, "test", 2},
      {"a cut answer, then the answer",
       community::FaultRule{.path = "/api/launcher/access", .cut_after = 2}, false, "test", 2},
      {"503 every time",
       community::FaultRule{.path = "/api/launcher/access", .times = -1, .status = 503}, false,
       failed + "ошибка сети при запросе " + address +
           ": сервер ответил 503: служба временно недоступна",
       core::http::kAttempts},
      {"a session the service no longer takes", std::nullopt, true,
       failed + "Сессия больше не действительна, войдите заново", 1},
  };
  for (const Case& k : cases) {
    fs::remove_all(root());
    core::Config config = core::default_config();
    config.pack = "test";
    config.account = sign_in(community::kDemoTester);
    save(config);
    if (k.revoke) {
      // Done after signing in, so the settings hold a token that was valid when it was given and
      // is refused now.
      ASSERT_TRUE(community::accounts(c()).revoke_sessions(community::kDemoTester));
    }
    if (k.fault) c().faults().add(*k.fault);
    c().requests().clear();
    auto r = block_on(core::resolve_pack(root(), config));
    // The endless 503 must be gone before the next case, which expects the real service to answer.
    c().faults().clear();
    EXPECT_EQ(r.ok() ? r->chosen.id : r.error(), k.result) << k.what;
    EXPECT_EQ(requests_for("/api/launcher/access").size(), k.asked) << k.what;
    // The settings keep the player's choice either way.
    EXPECT_EQ(config.pack, "test") << k.what;
  }

  // Play: the same text, and nothing is fetched for either pack or written for it.
  fs::remove_all(root());
  core::Config config = core::default_config();
  config.pack = "test";
  config.account = sign_in(community::kDemoTester);
  save(config);
  // Added after signing in and saving, and the request log is emptied next, so the entries
  // examined below come from `play` alone.
  c().faults().add({.path = "/api/launcher/access", .times = -1, .status = 503});
  c().requests().clear();
  auto play = call("play");
  ASSERT_FALSE(play.ok());
  EXPECT_EQ(play.error().text, failed + "ошибка сети при запросе " + address +
                                   ": сервер ответил 503: служба временно недоступна");
  // Looks through every logged request: a manifest address would mean that an installation had
  // begun, either of the chosen pack or of another in its place.
  for (const auto& q : c().requests().entries())
    EXPECT_EQ(q.path.find("/manifest.json"), std::string::npos) << q.path;
  // Neither a game folder nor a folder for versions has been made, so the failed start leaves the
  // data folder as it was in this respect.
  EXPECT_FALSE(fs::exists(root() / "instances"));
  EXPECT_FALSE(fs::exists(root() / "versions"));
  EXPECT_EQ(saved().pack, "test");
}

}  // namespace
}  // namespace pellomire::test
