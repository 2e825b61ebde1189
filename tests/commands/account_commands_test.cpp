// The account and texture commands through the real dispatcher, against the demo community's
// account service: their answers, their exact failure texts, what they keep in launcher.json,
// what they log, and that no token or password ever shows in a log line or an error text.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/account_commands.hpp"
#include "app/commands/device_report.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "community/accounts.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/base64.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/settings.hpp"
#include "tests/support/auth_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::app {
namespace {

using core::runtime::block_on;

// Stands in for the shell. Events are discarded, the open calls report no error, and the file
// dialog is scripted by each test through `pick`, so commands run with no window or main loop.
class TestHandle : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  // Runs the work at once on the calling thread, so it has finished by the time this returns. A
  // queue would need a main loop to drain it, and these tests run none.
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override {
    return std::nullopt;
  }
  // The dialog's settings are recorded before the hook runs, so they can be checked however the
  // dialog ends. With no hook set, `done` is destroyed on return, which is how a dialog that
  // vanishes without an answer is played.
  void pick_file(const FileDialog& dialog, std::function<void(PickResult)> done) override {
    last_dialog = dialog;
    if (pick) pick(std::move(done));
  }
  // What the "player" does with the dialog; unset: the callback is dropped unanswered.
  std::function<void(std::function<void(PickResult)>)> pick;
  FileDialog last_dialog;
};

// Sign-up refuses a nickname that is already taken, so a test that creates a player asks for a new
// name instead of using a fixed one.
std::string fresh_nickname() {
  return test::unique_nickname();
}

// Gives each test its own data folder, state and dispatcher, and sends commands by name as the
// page would. Along the way it gathers every failure text and every token it hands out. TearDown
// then searches the log and those texts for the secrets, so each test also checks for leaks
// without asking for it.
class AccountCommands : public test::NetTest {
 protected:
  // `state` is built from `dir` and `dispatcher` from `handle`, so both sources must stay declared
  // above their users: members are constructed in order of declaration, not in the order written
  // here.
  AccountCommands() : state(dir.path() / "data"), dispatcher(handle) {
    dispatcher.set_state(&state);
    register_commands(dispatcher);
  }

  // The base set-up goes first, so that anything it leaves in the capture is cleared as well and a
  // test that counts log lines starts from its own.
  void SetUp() override {
    NetTest::SetUp();
    test::clear_captured();
  }

  // Turns the asynchronous dispatch into a plain call. The responder fills a promise on this stack
  // frame and get() holds the frame until the answer is in, so capturing it by reference is sound.
  // A command must answer exactly once: without an answer this waits forever, and a second
  // set_value throws.
  CommandResult call(const std::string& name,
                     const nlohmann::json& args = nlohmann::json::object()) {
    std::promise<CommandResult> answer;
    auto f = answer.get_future();
    Invocation inv;
    inv.name = name;
    inv.args = args;
    inv.respond = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.invoke_dispatch(std::move(inv))) << name;
    CommandResult r = f.get();
    // Failure texts are what the page would show, so they are kept for the search for secrets in
    // TearDown.
    if (!r.ok()) errors.push_back(r.error().text);
    return r;
  }
  // Returns the answer as JSON text. A command with no result gives the four letters null, while
  // an empty string means that the command failed and the expectation has already been recorded.
  std::string ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args.dump() << ": " << (r.ok() ? "" : r.error().text);
    return r.ok() ? r.value() : "";
  }
  // The mirror of ok(): the command has to fail, and its text is returned for an exact comparison.
  // An unexpected success yields an empty string, so the caller's comparison fails too.
  std::string error(const std::string& name,
                    const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args.dump();
    return r.ok() ? "" : r.error().text;
  }

  // Reads the file anew on each call, so a test sees what a command really wrote and not a copy
  // held in memory.
  core::Config config() {
    auto c = block_on(core::read_config(state.data_root));
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : core::Config{};
  }
  // The data folder may not exist before the first write, so it is created here. A failed ASSERT
  // leaves just this helper; the calling test runs on with the failure recorded.
  void save(const core::Config& c) {
    std::filesystem::create_directories(state.data_root);
    ASSERT_TRUE(block_on(core::write_config(state.data_root, c)).ok());
  }
  // Changes one field of the stored settings and keeps the rest. Tests rely on this to move a
  // signed-in player to another service address without losing the account.
  void set_auth_url(const std::string& url) {
    core::Config c = config();
    c.auth_url = url;
    save(c);
  }
  // Signs in through the real command and returns the account as the page receives it. Both tokens
  // join `secrets`, so from here on they may not appear in any log line or failure text of the
  // test.
  core::Account sign_in(const std::string& nickname = "Steve",
                        const std::string& password = "demo") {
    auto text = ok("login", {{"username", nickname}, {"password", password}});
    // The sign-in's device report runs in the background: let it end, so the requests and log
    // lines that follow are the test's own.
    EXPECT_TRUE(wait_for_device_reports(*state.device_reports, std::chrono::seconds(10)));
    // A failed login leaves `text` empty, and parsing an empty string would throw. The empty
    // object gives empty tokens instead, which the search in TearDown skips.
    auto j = nlohmann::json::parse(text.empty() ? "{}" : text);
    core::Account a;
    a.username = j.value("username", "");
    a.uuid = j.value("uuid", "");
    a.access_token = j.value("access_token", "");
    a.client_token = j.value("client_token", "");
    secrets.push_back(a.access_token);
    secrets.push_back(a.client_token);
    return a;
  }
  // Adds the account straight to the community's store, without a sign-up request. Tests that
  // change textures or expire sessions use such a player, so that Steve and Alex stay as they
  // were.
  std::string new_player() {
    std::string nickname = fresh_nickname();
    EXPECT_TRUE(community::accounts(c()).add_account(nickname, "password1"));
    secrets.push_back("password1");
    return nickname;
  }

  // The wait comes first because a device report still running could write a log line after the
  // search had passed. The base tear-down comes last, once the service is no longer needed.
  void TearDown() override {
    EXPECT_TRUE(wait_for_device_reports(*state.device_reports, std::chrono::seconds(10)));
    // No token and no password in any log line or error text of the test.
    for (const auto& s : secrets) {
      // Short strings turn up in ordinary text by chance, and an empty one is found at position 0
      // of every line, so neither would say anything about a leak.
      if (s.size() < 6) continue;
      for (const auto& line : log.lines())
        EXPECT_EQ(line.find(s), std::string::npos) << line;
      for (const auto& text : errors)
        EXPECT_EQ(text.find(s), std::string::npos) << text;
    }
    NetTest::TearDown();
  }

  // The order here is also the order of life: the log capture is built first and destroyed last,
  // so it covers the others from start to end, and the dispatcher goes before the state and handle
  // it refers to.
  test::LogCapture log;
  test::TempDir dir;
  TestHandle handle;
  AppState state;
  Dispatcher dispatcher;
  std::vector<std::string> errors;
  std::vector<std::string> secrets{"demo-password-never-logged"};
};

TEST(NicknameRule, CountsCharactersAndAllowsLatinDigitsAndUnderscore) {
  struct Case {
    const char* input;
    const char* error;  // null: passes
  };
  const char* length = "Ник должен быть от 3 до 16 символов";
  const char* alphabet = "В нике допустимы латинские буквы, цифры и подчёркивание";
  // The bounds are 3 and 16 inclusive: "a_1234567890_xyz" has 16 characters and passes, one more
  // makes 17 and fails. Length is judged before the alphabet, so the 21-character Cyrillic name
  // gets the length text, while "Ник", with 3 characters, gets the alphabet text.
  const Case cases[] = {
      {"Steve", nullptr},
      {" Steve ", nullptr},
      {"\t\u3000Steve\u00a0\n", nullptr},
      {"abc", nullptr},
      {"a_1234567890_xyz", nullptr},
      {"ab", length},
      {"  ab  ", length},
      {"a_1234567890_xyz1", length},
      {"", length},
      {"   ", length},
      {"Ник", alphabet},
      {"Игрок_с_длинным_ником", length},
      {"Ste ve", alphabet},
      {"Steve!", alphabet},
      {"Stéve", alphabet},
  };
  for (const auto& c : cases) {
    // Trimming is a separate step that comes before the check. "  ab  " is 6 characters as typed
    // but 2 once trimmed, and so is too short.
    auto message = check_nickname(trim_white_space(c.input));
    if (c.error == nullptr) {
      EXPECT_FALSE(message) << c.input << ": " << message.value_or("");
    } else {
      // The fallback word turns a missing message into a readable mismatch, where reading an empty
      // optional would be undefined.
      EXPECT_EQ(message.value_or("passes"), c.error) << c.input;
    }
  }
  // An em space before and a paragraph separator after: trimming goes by Unicode white space, not
  // just by the ASCII blanks.
  EXPECT_EQ(trim_white_space("\u2003 Steve\u2029"), "Steve");
}

TEST_F(AccountCommands, LoginRefusesBeforeAnyRequest) {
  struct Case {
    nlohmann::json args;
    std::string text;
  };
  // The first case breaks two rules at once, a short nickname and an empty password, and expects
  // the nickname's text: the nickname is checked first. The last two fail earlier still, while the
  // arguments are being read.
  const Case cases[] = {
      {{{"username", "ab"}, {"password", ""}}, "Ник должен быть от 3 до 16 символов"},
      {{{"username", "Игрок"}, {"password", "x"}},
       "В нике допустимы латинские буквы, цифры и подчёркивание"},
      {{{"username", " Steve "}, {"password", ""}}, "Введите пароль"},
      {{{"username", "Steve"}},
       "invalid args `password` for command `login`: command login missing required key password"},
      {{{"username", 5}, {"password", "x"}},
       "invalid args `username` for command `login`: invalid type: integer `5`, expected a string"},
  };
  // launcher.json cannot even be read: none of these get that far.
  std::filesystem::create_directories(state.data_root / "launcher.json");
  for (const auto& c : cases)
    EXPECT_EQ(error("login", c.args), c.text) << c.args.dump();
  // A refusal made on the launcher's side must cost no request. The blank password below then gets
  // as far as launcher.json, and the file system error is the proof that it passed the argument
  // checks.
  EXPECT_TRUE(requests().empty());
  // A password of blanks is a password.
  EXPECT_TRUE(error("login", {{"username", "Steve"}, {"password", "   "}})
                  .starts_with("ошибка файловой системы: "));
}

TEST_F(AccountCommands, LoginTrimsTheNicknameAndStoresTheAccount) {
  // The blanks around the name must be gone from the answer, from the stored account and from the
  // name the service looks up.
  core::Account a = sign_in(" Steve ");
  EXPECT_EQ(a.username, "Steve");
  EXPECT_EQ(a.uuid, community::accounts(c()).find("Steve")->uuid);
  EXPECT_EQ(a.client_token.size(), 32u);
  // This comes from the file and not from the command's answer, so it shows that the login was
  // written to disk.
  auto stored = config().account;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, "Steve");
  EXPECT_EQ(stored->access_token, a.access_token);
  EXPECT_EQ(community::accounts(c()).account_for_token(a.access_token)->nickname, "Steve");
  // The tokens are not in the file in plain text.
  std::string file = test::read_file(core::config_path(state.data_root));
  // config() returned this same token a few lines above, so whatever form the file holds must be
  // one that read_config can turn back into the token.
  EXPECT_EQ(file.find(a.access_token), std::string::npos);

  // The next sign-in reuses the stored client token, also as someone else.
  core::Account b = sign_in("Alex");
  EXPECT_EQ(b.username, "Alex");
  EXPECT_EQ(b.client_token, a.client_token);
  EXPECT_EQ(config().account->username, "Alex");

  // A wrong password is the service's text; the stored account stays.
  EXPECT_EQ(error("login", {{"username", "Steve"}, {"password", "wrong-password"}}),
            "Неверный ник или пароль");
  EXPECT_EQ(config().account->username, "Alex");
}

TEST_F(AccountCommands, LoginWithAnEmptyStoredClientTokenMakesANewOne) {
  core::Config cfg = config();
  // The last field is the client token. An account is present but has nothing to reuse, so testing
  // for the account alone would carry the empty token into the new login.
  cfg.account = core::Account{"Old", "u", "a", ""};
  save(cfg);
  core::Account a = sign_in();
  // 32 digits of lower-case hex, which is 128 bits.
  EXPECT_EQ(a.client_token.size(), 32u);
  EXPECT_EQ(a.client_token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(AccountCommands, LoginFailuresOfTheService) {
  // Port 1 on loopback refuses the connection at once, so the network failure comes without a
  // timeout. The expected text also shows that the launcher appends /api/yggdrasil to the
  // configured address itself.
  set_auth_url(test::dead_auth_url());
  EXPECT_TRUE(
      error("login", {{"username", "Steve"}, {"password", "demo"}})
          .starts_with("ошибка сети при запросе https://127.0.0.1:1/api/yggdrasil/authserver/"
                       "authenticate: сервер отклонил соединение"));
  set_auth_url(base("eu-api"));
  // A fault with no `times` answers one matching request and is then used up. That is why the
  // faults of this test can be added one after another, and why the later wrong password reaches
  // the real service.
  c().faults().add(
      {.host = "eu-api", .path = "/api/yggdrasil/authserver/authenticate", .status = 429});
  EXPECT_EQ(error("login", {{"username", "Steve"}, {"password", "demo"}}),
            "Слишком много попыток, подождите минуту");
  // Status 200 is not enough for a login: this answer has both tokens but no profile, so there is
  // no nickname or uuid to store and the command must fail.
  c().faults().add({.host = "eu-api",
                    .path = "/api/yggdrasil/authserver/authenticate",
                    .status = 200,
                    .body = R"({"accessToken":"t","clientToken":"c"})"});
  EXPECT_EQ(error("login", {{"username", "Steve"}, {"password", "demo"}}),
            "сервер авторизации не вернул игровой профиль");
  // Three failed logins of different kinds, and none of them may leave a half-made account in the
  // file.
  EXPECT_FALSE(config().account);
  // A wrong password of one letter: the service's text as it wrote it.
  EXPECT_EQ(error("login", {{"username", "Steve"}, {"password", "е"}}), "Неверный ник или пароль");

  // A service that repeats the request in its refusal: the password and the client token do
  // not reach the page.
  set_auth_url(test::echo_auth_url());
  std::string password = "echoed-password-42";
  // Listed before the command runs, so TearDown also looks for the password in the log lines of
  // this login.
  secrets.push_back(password);
  std::string text = error("login", {{"username", "Steve"}, {"password", password}});
  // Shows that the echo really arrived. Without this the password could be missing simply because
  // some other text came back, and the next check would prove nothing.
  EXPECT_TRUE(text.starts_with("you sent {\"agent\"")) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
}

TEST_F(AccountCommands, RegisterSignsUpWithAnInviteCode) {
  std::string nickname = fresh_nickname();
  std::string email = nickname + "@pellomire.test";
  // The nickname, email and invite code are sent with blanks around them and still work, so they
  // are trimmed on the way. The answer is null because signing up does not sign the player in.
  EXPECT_EQ(ok("register", {{"username", " " + nickname + " "},
                            {"email", " " + email + " "},
                            {"password", "long-password"},
                            {"inviteCode", " PELLOMIRE-DEMO\t"}}),
            "null");
  secrets.push_back("long-password");
  // No settings file may appear from a sign-up alone; the sign-in further down is what stores an
  // account.
  EXPECT_FALSE(std::filesystem::exists(core::config_path(state.data_root)));
  auto created = community::accounts(c()).find(nickname);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->tester);
  EXPECT_EQ(sign_in(nickname, "long-password").username, nickname);

  // The code is good for one use. The second player spends it, and the first refused case below
  // then tries it again.
  community::accounts(c()).add_invite("ONCE-ONLY", 1);
  std::string second = fresh_nickname();
  // An ASSERT, because the case with the spent code means nothing unless this sign-up went
  // through.
  ASSERT_EQ(ok("register", {{"username", second},
                            {"email", second + "@pellomire.test"},
                            {"password", "long-password"},
                            {"inviteCode", "ONCE-ONLY"}}),
            "null");
  struct Case {
    nlohmann::json args;
    std::string text;
  };
  std::string third = fresh_nickname();
  // These refusals are the service's own, passed to the page word for word. Nicknames are compared
  // without regard to case, so "steve" collides with Steve, and `email` already belongs to the
  // first player of this test.
  const Case cases[] = {
      {{{"username", third},
        {"email", third + "@x.test"},
        {"password", "long-password"},
        {"inviteCode", "ONCE-ONLY"}},
       "Неверный или уже использованный код приглашения"},
      {{{"username", third},
        {"email", third + "@x.test"},
        {"password", "long-password"},
        {"inviteCode", ""}},
       "Неверный или уже использованный код приглашения"},
      {{{"username", "steve"},
        {"email", "s@x.test"},
        {"password", "long-password"},
        {"inviteCode", "PELLOMIRE-DEMO"}},
       "Ник «steve» уже занят"},
      {{{"username", third},
        {"email", email},
        {"password", "long-password"},
        {"inviteCode", "PELLOMIRE-DEMO"}},
       "Эта почта уже зарегистрирована"},
      {{{"username", third},
        {"email", "nope"},
        {"password", "long-password"},
        {"inviteCode", "PELLOMIRE-DEMO"}},
       "Укажите адрес электронной почты"},
      {{{"username", third},
        {"email", third + "@x.test"},
        {"password", "short"},
        {"inviteCode", "PELLOMIRE-DEMO"}},
       "Пароль должен быть не короче 8 символов"},
      // A password of one character is no secret worth cutting the service's text for.
      {{{"username", third},
        {"email", third + "@x.test"},
        {"password", "8"},
        {"inviteCode", "PELLOMIRE-DEMO"}},
       "Пароль должен быть не короче 8 символов"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(error("register", k.args), k.text) << k.args.dump();
  // None of the refused attempts may have created the account on its way to the refusal.
  EXPECT_FALSE(community::accounts(c()).find(third));

  // The cases above did reach the service, so the list is emptied before checking that the next
  // two refusals send nothing. The short email and password would not suit the service either, but
  // the nickname stops the command first.
  c().requests().clear();
  EXPECT_EQ(error("register",
                  {{"username", "a b"}, {"email", "e"}, {"password", "p"}, {"inviteCode", "c"}}),
            "В нике допустимы латинские буквы, цифры и подчёркивание");
  EXPECT_EQ(
      error("register", {{"username", third}, {"email", "e"}, {"password", "p"}}),
      "invalid args `inviteCode` for command `register`: command register missing required key "
      "inviteCode");
  EXPECT_TRUE(requests().empty());
}

TEST_F(AccountCommands, SessionCheckKeepsRefreshesAndSignsOut) {
  // Nobody signed in: no request at all.
  EXPECT_EQ(ok("session_check"), "null");
  EXPECT_TRUE(requests().empty());

  std::string nickname = new_player();
  core::Account a = sign_in(nickname, "password1");
  // A session that the service still accepts comes back unchanged, with the same tokens.
  EXPECT_EQ(ok("session_check"), core::json::to_compact(a));

  // A stale session is refreshed and the new tokens are written.
  ASSERT_TRUE(community::accounts(c()).expire_sessions(nickname));
  // The service refuses the stale access token, so the command goes on to a refresh. The access
  // token changes while the client token stays, and the new one has to be in the file too, or the
  // next start would present a token the service has already dropped.
  auto refreshed = nlohmann::json::parse(ok("session_check"));
  std::string fresh_token = refreshed.at("access_token");
  secrets.push_back(fresh_token);
  EXPECT_NE(fresh_token, a.access_token);
  EXPECT_EQ(refreshed.at("client_token"), a.client_token);
  EXPECT_EQ(refreshed.at("username"), nickname);
  EXPECT_EQ(config().account->access_token, fresh_token);
  EXPECT_FALSE(community::accounts(c()).account_for_token(a.access_token));
  EXPECT_EQ(community::accounts(c()).account_for_token(fresh_token)->nickname, nickname);

  // One that has run out altogether: signed out, with the service's reason in the log.
  community::accounts(c()).advance_clock(std::chrono::hours(24 * 16));
  // After 16 days the refresh is refused as well. That is a verdict on the session, so the account
  // is removed from the file and the page gets null.
  EXPECT_EQ(ok("session_check"), "null");
  EXPECT_FALSE(config().account);
  EXPECT_EQ(log.matching("session expired: Сессия истекла, войдите заново").size(), 1u);
}

TEST_F(AccountCommands, SessionCheckKeepsTheSessionThroughTrouble) {
  core::Account a = sign_in();
  std::string stored = core::json::to_compact(a);
  std::string root = base("eu-api") + "/api/yggdrasil";

  // A server error says nothing about the session, so the account has to be kept. The same holds
  // for the two troubles that follow; signing out takes a refusal from the refresh itself.
  c().faults().add({.host = "eu-api", .path = "/api/yggdrasil/authserver/validate", .status = 500});
  EXPECT_EQ(ok("session_check"), stored);
  EXPECT_EQ(log.matching("session check failed, keeping the session: сервер авторизации временно "
                         "недоступен: " +
                         root + "/authserver/validate ответил 500 (внутренняя ошибка сервера)")
                .size(),
            1u);

  // A 401 from the validation is no reason to sign out, just the cue to try a refresh. The refresh
  // then meets a gateway error, which leaves the question open, and the session stays.
  c().faults().add({.host = "eu-api", .path = "/api/yggdrasil/authserver/validate", .status = 401});
  c().faults().add({.host = "eu-api", .path = "/api/yggdrasil/authserver/refresh", .status = 502});
  EXPECT_EQ(ok("session_check"), stored);
  EXPECT_EQ(log.matching("session refresh failed, keeping the session: сервер авторизации временно "
                         "недоступен: " +
                         root + "/authserver/refresh ответил 502 (ошибка шлюза)")
                .size(),
            1u);

  set_auth_url(test::dead_auth_url());
  EXPECT_EQ(ok("session_check"), stored);
  EXPECT_EQ(log.matching("session check failed, keeping the session: ошибка сети при запросе "
                         "https://127.0.0.1:1/api/yggdrasil/authserver/validate")
                .size(),
            1u);
  // After three failed checks the file still holds the token from the first sign-in.
  EXPECT_EQ(config().account->access_token, a.access_token);

  // A refusal of the refresh with the service's text signs out.
  set_auth_url(base("eu-api"));
  // The same path as with the 401 above, but now the refresh itself is refused with a reason, and
  // this is the answer that ends the session.
  c().faults().add({.host = "eu-api", .path = "/api/yggdrasil/authserver/validate", .status = 403});
  c().faults().add({.host = "eu-api",
                    .path = "/api/yggdrasil/authserver/refresh",
                    .status = 403,
                    .body = R"({"errorMessage":"Аккаунт заблокирован"})"});
  EXPECT_EQ(ok("session_check"), "null");
  EXPECT_EQ(log.matching("session expired: Аккаунт заблокирован").size(), 1u);
  EXPECT_FALSE(config().account);
}

// A service under its own auth_url whose validation refuses every session and whose refresh
// first runs the test's hook (standing in for the player signing in again while the answer is
// on its way) and then answers as the test says.
struct SwitchingService {
  // Guards the fields below, which the test writes and the server's handler reads. The handler
  // holds it while the hook runs, so a hook must not lock it again.
  std::mutex m;
  std::function<void()> during_refresh;
  int status = 200;
  std::string body;
};
// One instance for the whole process: the routes are registered once and keep using it after the
// test that set it up has ended.
SwitchingService& switching() {
  static SwitchingService s;
  return s;
}

// Adds the routes on the first call and afterwards just builds the address. The /switch prefix
// keeps them apart from the ordinary account routes on the same host.
std::string switching_auth_url(community::Community& c) {
  static std::once_flag once;
  std::call_once(once, [&c] {
    using community::Host;
    Host& api = c.host("eu-api");
    api.post("/switch/api/yggdrasil/authserver/validate",
             [](const httplib::Request&, httplib::Response& res, const Host::Params&) {
               community::set_json(res, {{"errorMessage", "нет"}}, 403);
             });
    api.post("/switch/api/yggdrasil/authserver/refresh",
             [](const httplib::Request&, httplib::Response& res, const Host::Params&) {
               std::lock_guard lock(switching().m);
               // The hook finishes before the answer is written, so by the time the launcher sees
               // the result of its refresh, the file already holds the other account.
               if (switching().during_refresh) switching().during_refresh();
               res.status = switching().status;
               community::set_body(res, switching().body, "application/json");
             });
  });
  return c.base("eu-api") + "/switch";
}

TEST_F(AccountCommands, SessionCheckLeavesASessionThatChangedMeanwhile) {
  std::string url = switching_auth_url(c());
  core::Config cfg = config();
  cfg.auth_url = url;
  cfg.account = core::Account{"Steve", "u1", "checked-access-token", "checked-client-token"};
  save(cfg);
  core::Account other{"Alex", "u2", "newer-access-token", "newer-client-token"};
  // Writes the file directly instead of calling login, since it runs on the server's side in the
  // middle of another command.
  auto sign_in_elsewhere = [this, other] {
    core::Config now = config();
    now.account = other;
    save(now);
  };
  struct Case {
    int status;
    const char* body;
  };
  // Both outcomes of a late refresh could do harm. Storing the 200 would overwrite the newer
  // account with a token of the old one, and acting on the 403 would sign the newer account out.
  for (Case k : {Case{200, R"({"accessToken":"refreshed-token"})"},
                 Case{403, R"({"errorMessage":"Сессия истекла"})"}}) {
    // The previous round leaves the other account in the file, so each round starts again from the
    // one to be checked.
    save(cfg);
    {
      // The lock has to be released before session_check runs: the handler takes the same mutex,
      // and the command would wait for its answer forever.
      std::lock_guard lock(switching().m);
      switching().during_refresh = sign_in_elsewhere;
      switching().status = k.status;
      switching().body = k.body;
    }
    EXPECT_EQ(ok("session_check"), core::json::to_compact(other)) << k.body;
    EXPECT_EQ(config().account->access_token, "newer-access-token") << k.body;
  }
  // The hook holds a pointer to this fixture, while the service object outlives the test, so it is
  // dropped before the fixture goes.
  std::lock_guard lock(switching().m);
  switching().during_refresh = nullptr;
}

TEST_F(AccountCommands, LogoutSignsOutEvenWithoutTheService) {
  core::Account a = sign_in();
  EXPECT_EQ(ok("logout"), "null");
  EXPECT_FALSE(config().account);
  // With the service in reach, logging out also ends the session there and does not just forget it
  // locally.
  EXPECT_FALSE(community::accounts(c()).account_for_token(a.access_token));

  sign_in();
  // The service cannot be told now, yet the player must still be signed out here; the failure
  // becomes one log line and not an error on the page.
  set_auth_url(test::dead_auth_url());
  EXPECT_EQ(ok("logout"), "null");
  EXPECT_FALSE(config().account);
  EXPECT_EQ(log.matching("could not tell the server about the logout: ошибка сети при запросе "
                         "https://127.0.0.1:1/api/yggdrasil/authserver/invalidate")
                .size(),
            1u);

  // With nobody signed in nothing is sent, and the file is written all the same.
  std::filesystem::remove(core::config_path(state.data_root));
  // The sign-ins above left their requests in the list, and the check below is about this logout
  // alone.
  c().requests().clear();
  EXPECT_EQ(ok("logout"), "null");
  EXPECT_TRUE(std::filesystem::exists(core::config_path(state.data_root)));
  EXPECT_TRUE(requests().empty());
}

TEST_F(AccountCommands, ForgetRefusedSessionDropsOnlyThatSession) {
  core::Account a = sign_in();
  // Differs from the stored account in the access token alone. That is enough to count as another
  // session, so a late refusal of an old token cannot sign out a newer login.
  core::Account other = a;
  other.access_token = "some-other-token";
  block_on(forget_refused_session(&state, other));
  EXPECT_EQ(config().account->access_token, a.access_token);
  block_on(forget_refused_session(&state, a));
  EXPECT_FALSE(config().account);
  // A null state is accepted and does nothing.
  block_on(forget_refused_session(nullptr, a));

  // A folder in place of launcher.json makes reading fail. The file has to go first, because a
  // folder cannot be created over it. The failure is expected in the log, as this call has no
  // answer to carry it.
  std::filesystem::remove(core::config_path(state.data_root));
  std::filesystem::create_directories(core::config_path(state.data_root));
  block_on(forget_refused_session(&state, a));
  EXPECT_EQ(log.matching("could not read the settings to sign out: ошибка файловой системы").size(),
            1u);
}

// ---- textures -----------------------------------------------------------------------------

class TextureCommands : public AccountCommands {
 protected:
  // Writes an image of the given size. The fill byte makes the files differ, so comparing contents
  // shows which upload is being served.
  std::filesystem::path write_png(const std::string& name, std::uint32_t w, std::uint32_t h,
                                  char fill) {
    auto p = dir.path() / name;
    test::write_file(p, test::fake_png(w, h, fill));
    return p;
  }
  nlohmann::json textures() { return nlohmann::json::parse(ok("player_textures")); }
};

TEST_F(TextureCommands, SetClearAndPreviewChangeWhatTheCommunityServes) {
  std::string nickname = new_player();
  sign_in(nickname, "password1");
  // The whole answer is compared as text, so the names, their order and the explicit nulls are all
  // part of what the page relies on.
  EXPECT_EQ(ok("player_textures"), R"({"skinUrl":null,"capeUrl":null,"slim":false})");
  EXPECT_EQ(ok("texture_preview", {{"cape", false}}), "null");

  auto slim_skin = write_png("slim.png", 64, 64, 's');
  EXPECT_EQ(ok("set_texture", {{"path", slim_skin.string()}, {"cape", false}, {"slim", true}}),
            "null");
  auto t = textures();
  EXPECT_TRUE(t.at("skinUrl").is_string());
  EXPECT_TRUE(t.at("capeUrl").is_null());
  EXPECT_EQ(t.at("slim"), true);
  // The community must hold exactly the bytes of the file, so the upload neither re-encodes nor
  // trims the image.
  EXPECT_EQ(community::accounts(c()).texture(nickname, false), test::read_file(slim_skin));

  auto classic = write_png("classic.png", 64, 32, 'c');
  EXPECT_EQ(ok("set_texture", {{"path", classic.string()}, {"cape", false}, {"slim", false}}),
            "null");
  EXPECT_EQ(textures().at("slim"), false);
  EXPECT_EQ(community::accounts(c()).slim(nickname), false);
  std::string png = test::read_file(classic);
  // The preview arrives as a data URL holding the image itself, so the page can show it without a
  // request of its own.
  EXPECT_EQ(ok("texture_preview", {{"cape", false}}),
            core::json::quote("data:image/png;base64," + core::base64_encode(png)));

  // A cape ignores the slim flag.
  auto cape = write_png("cape.png", 64, 32, 'k');
  EXPECT_EQ(ok("set_texture", {{"path", cape.string()}, {"cape", true}, {"slim", true}}), "null");
  // The cape was sent with `slim` true, but the flag still describes the classic skin uploaded
  // before it.
  t = textures();
  EXPECT_TRUE(t.at("capeUrl").is_string());
  EXPECT_EQ(t.at("slim"), false);
  EXPECT_EQ(
      ok("texture_preview", {{"cape", true}}),
      core::json::quote("data:image/png;base64," + core::base64_encode(test::read_file(cape))));

  // Skin and cape are cleared separately: the skin goes and the cape has to survive until its own
  // call.
  EXPECT_EQ(ok("clear_texture", {{"cape", false}}), "null");
  t = textures();
  EXPECT_TRUE(t.at("skinUrl").is_null());
  EXPECT_TRUE(t.at("capeUrl").is_string());
  EXPECT_EQ(ok("texture_preview", {{"cape", false}}), "null");
  EXPECT_EQ(ok("clear_texture", {{"cape", true}}), "null");
  EXPECT_EQ(ok("player_textures"), R"({"skinUrl":null,"capeUrl":null,"slim":false})");
  EXPECT_FALSE(community::accounts(c()).texture(nickname, true));
}

TEST_F(TextureCommands, Refusals) {
  auto png = write_png("skin.png", 64, 64, 's');
  const char* signed_out = "Нужно войти в аккаунт";
  EXPECT_EQ(error("player_textures"), signed_out);
  EXPECT_EQ(error("texture_preview", {{"cape", true}}), signed_out);
  // The path does not exist either, yet the sign-in text wins: the account is checked before the
  // file is touched.
  EXPECT_EQ(
      error("set_texture", {{"path", "/nowhere/at/all.png"}, {"cape", false}, {"slim", false}}),
      signed_out);
  EXPECT_EQ(error("clear_texture", {{"cape", false}}), signed_out);
  EXPECT_TRUE(requests().empty());

  std::string nickname = new_player();
  sign_in(nickname, "password1");
  c().requests().clear();
  EXPECT_EQ(
      error("set_texture",
            {{"path", (dir.path() / "missing.png").string()}, {"cape", false}, {"slim", false}}),
      "не удалось прочитать файл: нет такого файла или папки");
  EXPECT_EQ(
      error("set_texture", {{"path", png.string()}, {"cape", "yes"}, {"slim", false}}),
      "invalid args `cape` for command `set_texture`: invalid type: string, expected a boolean");
  EXPECT_TRUE(requests().empty());

  // A file past what any skin or cape weighs is refused before it is read: nothing is sent, and
  // a huge one takes no memory.
  const std::uint64_t bound = core::build_settings().texture_max_bytes;
  ASSERT_GT(bound, 0u);
  // The first size is the smallest one over the limit, the second is 64 MiB. Together they show
  // that the limit is exact and that memory use does not follow the size of the file.
  for (std::uint64_t size : {bound + 1, std::uint64_t{64} << 20}) {
    auto big = write_png("big.png", 64, 64, 'b');
    // Stretching a well-formed image keeps its beginning intact, so size is the one thing left to
    // refuse it for.
    std::filesystem::resize_file(big, size);
    std::string refusal;
    const double held = test::peak_growth_mb([&] {
      refusal = error("set_texture", {{"path", big.string()}, {"cape", false}, {"slim", false}});
    });
    EXPECT_EQ(refusal,
              fmt::format("файл «big.png» слишком большой для скина или плаща: {}, а можно не "
                          "больше {}",
                          core::byte_size_text(size), core::byte_size_text(bound)));
    // Reading the 64 MiB file whole would take far more than 8 MB, so staying below shows that the
    // size was judged without loading the contents.
    EXPECT_LT(held, 8.0) << "MB for a file of " << size << " bytes";
  }
  EXPECT_TRUE(requests().empty());

  // The service judges the file.
  auto text = dir.path() / "notes.txt";
  test::write_file(text, "not an image");
  EXPECT_EQ(error("set_texture", {{"path", text.string()}, {"cape", false}, {"slim", false}}),
            "Это не PNG-файл");
  // 65 is not a multiple of 64. The service's text names the measured size, so it did read the
  // image header.
  auto odd = write_png("odd.png", 65, 64, 'o');
  EXPECT_EQ(error("set_texture", {{"path", odd.string()}, {"cape", false}, {"slim", false}}),
            "Скин должен быть 64×64 или 64×32 (или кратный), а этот 65×64");

  // A session the service no longer takes.
  ASSERT_TRUE(community::accounts(c()).revoke_sessions(nickname));
  EXPECT_EQ(error("set_texture", {{"path", png.string()}, {"cape", false}, {"slim", false}}),
            "Сессия недействительна, войдите заново");
  EXPECT_EQ(error("clear_texture", {{"cape", true}}), "Сессия недействительна, войдите заново");

  // The profile address answers 204 for an unknown player: nothing to show.
  core::Config cfg = config();
  // Relies on the account still being in launcher.json: the refused upload and removal just above
  // do not sign the player out.
  cfg.account->uuid = "00000000000000000000000000000000";
  save(cfg);
  EXPECT_EQ(ok("player_textures"), R"({"skinUrl":null,"capeUrl":null,"slim":false})");
  EXPECT_EQ(ok("texture_preview", {{"cape", false}}), "null");

  set_auth_url(test::dead_auth_url());
  EXPECT_TRUE(
      error("player_textures")
          .starts_with("ошибка сети при запросе https://127.0.0.1:1/api/yggdrasil/sessionserver/"
                       "session/minecraft/profile/00000000000000000000000000000000: "));
}

// A service that echoes the tokens it was sent in its refusals: whichever command meets it, the
// page is shown the text with the signed-in account's tokens hidden.
TEST_F(TextureCommands, AServerEchoingTheTokensNeverShowsThemToThePage) {
  std::string nickname = new_player();
  core::Account account = sign_in(nickname, "password1");
  const std::string echo =
      fmt::format("токен {} клиента \"{}\"", account.access_token, account.client_token);
  // Each token is replaced on its own by the same mark, and the rest of the service's text, quotes
  // included, stays as it was.
  const std::string hidden = "токен <скрыто> клиента \"<скрыто>\"";
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* path;
  };
  // Signing up needs no session, but it runs here with an account stored, and that account's
  // tokens have to be hidden from its errors as well.
  const Case cases[] = {
      {"player_textures", nlohmann::json::object(),
       "/api/yggdrasil/sessionserver/session/minecraft/profile/*"},
      {"texture_preview",
       {{"cape", false}},
       "/api/yggdrasil/sessionserver/session/minecraft/profile/*"},
      {"register",
       {{"username", fresh_nickname()},
        {"email", "someone@pellomire.test"},
        {"password", "long-password"},
        {"inviteCode", "PELLOMIRE-DEMO"}},
       "/api/auth/sign-up/email"},
  };
  for (const Case& k : cases) {
    // The first two cases share a path and their faults never run out, so the old one is removed
    // before the next is added.
    c().faults().clear();
    // With `times` at -1 the fault answers every matching request, however many the command makes.
    c().faults().add({.host = "eu-api",
                      .path = k.path,
                      .times = -1,
                      .status = 400,
                      .body = nlohmann::json{{"errorMessage", echo}}.dump()});
    EXPECT_EQ(error(k.command, k.args), hidden) << k.command;
  }
  c().faults().clear();
}

TEST_F(TextureCommands, PickPngAsksTheShellsDialog) {
  handle.pick = [](std::function<void(AppHandle::PickResult)> done) {
    done(AppHandle::PickResult(std::optional<std::filesystem::path>("/home/player/скин.png")));
  };
  EXPECT_EQ(ok("pick_png"), core::json::quote("/home/player/скин.png"));
  EXPECT_EQ(handle.last_dialog.title, "Выберите файл");
  EXPECT_EQ(handle.last_dialog.filter_name, "Изображение PNG");
  EXPECT_EQ(handle.last_dialog.extensions, std::vector<std::string>{"png"});

  // An empty path means the player closed the dialog. That is a normal outcome, so the answer is
  // null and not an error.
  handle.pick = [](std::function<void(AppHandle::PickResult)> done) {
    done(AppHandle::PickResult(std::optional<std::filesystem::path>()));
  };
  EXPECT_EQ(ok("pick_png"), "null");

  // The callback goes away unanswered, or the dialog cannot be shown.
  handle.pick = nullptr;
  EXPECT_EQ(error("pick_png"), "диалог выбора файла закрылся неожиданно");
  // The shell's own reason, "no display", does not reach the page; this failure gets the same text
  // as a dropped callback.
  handle.pick = [](std::function<void(AppHandle::PickResult)> done) {
    done(core::fail(std::string("no display")));
  };
  EXPECT_EQ(error("pick_png"), "диалог выбора файла закрылся неожиданно");
  // Answered later from elsewhere, and a second answer is dropped.
  std::function<void(AppHandle::PickResult)> kept;
  handle.pick = [&kept](std::function<void(AppHandle::PickResult)> done) {
    kept = std::move(done);
  };
  // call() would block until the answer came, and here the test has to give that answer itself
  // after the dispatch, so the invocation is built by hand.
  std::promise<CommandResult> answer;
  Invocation inv;
  inv.name = "pick_png";
  inv.respond = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
  ASSERT_TRUE(dispatcher.invoke_dispatch(std::move(inv)));
  auto f = answer.get_future();
  while (!kept)
    std::this_thread::yield();
  // The first answer decides the result. The second must be swallowed before it reaches the
  // responder, where set_value on a filled promise would throw.
  kept(AppHandle::PickResult(std::optional<std::filesystem::path>("/a.png")));
  kept(AppHandle::PickResult(std::optional<std::filesystem::path>("/b.png")));
  EXPECT_EQ(f.get().value(), "\"/a.png\"");
}

}  // namespace
}  // namespace pellomire::app
