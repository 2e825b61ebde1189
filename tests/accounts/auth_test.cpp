// The auth module against the demo community: how each answer status becomes a result, the
// request bodies, the protocol root, the profile's textures, and the secrets kept out of every
// error text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "community/accounts.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/base64.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"
#include "tests/support/auth_support.hpp"
#include "tests/support/net_support.hpp"

namespace pellomire::core::auth {
namespace {

using runtime::block_on;

// Fixture for the tests that talk to the demo community. A test either lets the community answer
// by itself or plants a reply with `answer` before making the call, so the planting has to come
// first. `api` and `root` supply the addresses that the expected error texts are built from.
class AuthClient : public test::NetTest {
 protected:
  // The base sets up first, then requests captured earlier are dropped. The capture tests assert
  // exact counts, such as 3 in BodiesGoOutInKeyOrder, and read entries by index, so a leftover
  // would shift them.
  void SetUp() override {
    NetTest::SetUp();
    test::clear_captured();
  }

  std::string api() const { return base("eu-api"); }
  // Spelled out by hand instead of calling `protocol_root`, so that a mistake in that function
  // cannot slip into the expected texts as well.
  std::string root() const { return api() + "/api/yggdrasil"; }

  // The next request to `path` on the host is answered with this status and body.
  void answer(const std::string& path, int status, std::string body = "",
              const std::string& host = "eu-api") {
    // One rule covers one request, which is why the loops below plant a new one on each pass.
    // `path` is the full path on the host, with the protocol prefix included; a request to another
    // path or host does not meet the rule.
    community::FaultRule rule;
    rule.host = host;
    rule.path = path;
    rule.status = status;
    rule.body = std::move(body);
    c().faults().add(std::move(rule));
  }

  // Signs in with a demo account and no planted reply, so the tokens returned are live in the
  // community's table. A failure is recorded with EXPECT, since ASSERT works only in functions
  // returning void, and the caller then goes on with an empty Account.
  Account sign_in(const std::string& nickname = "Steve") {
    std::string url = api();
    std::string password = "demo";
    std::string token = new_client_token();
    auto a = block_on(authenticate(url, nickname, password, token));
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().display());
    return a.ok() ? *a : Account{};
  }

  // Hands back the result unjudged, for tests that plant the reply first. The nickname and
  // password are fixed because the planted status and body decide the outcome; the client token
  // can be chosen, since some answers leave it in place.
  Result<Account> authenticate_with(const std::string& client_token = "ct") {
    std::string url = api();
    std::string user = "Steve";
    std::string password = "demo";
    std::string token = client_token;
    return block_on(authenticate(url, user, password, token));
  }
};

TEST(AuthRoot, TrailingSlashesGo) {
  EXPECT_EQ(protocol_root("https://a.example"), "https://a.example/api/yggdrasil");
  EXPECT_EQ(protocol_root("https://a.example/"), "https://a.example/api/yggdrasil");
  EXPECT_EQ(protocol_root("https://a.example//"), "https://a.example/api/yggdrasil");
  EXPECT_EQ(protocol_root("https://a.example/sub/"), "https://a.example/sub/api/yggdrasil");
}

TEST(AuthClientToken, IsARandomVersion4UuidInHex) {
  std::string a = new_client_token();
  std::string b = new_client_token();
  EXPECT_NE(a, b);
  // A UUID without hyphens is 32 hex digits. The groups before the third hold 8 + 4 = 12 digits,
  // so index 12 is the version digit and must be 4; index 16 opens the fourth group and carries
  // the variant, whose top bits 10 leave 8, 9, a or b.
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_EQ(t[12], '4') << t;
    EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos) << t;
  }
  Config c = default_config();
  // Three states are checked: no account, an account with an empty client token, and one with a
  // token. The first two get a generated token of 32 characters; a stored token is returned
  // unchanged, even one as short as "kept".
  EXPECT_EQ(choose_client_token(c).size(), 32u);
  c.account = Account{"Steve", "u", "a", ""};
  EXPECT_EQ(choose_client_token(c).size(), 32u);
  c.account->client_token = "kept";
  EXPECT_EQ(choose_client_token(c), "kept");
}

TEST(AuthBase64, DecodesStrictly) {
  struct Case {
    const char* text;
    const char* value;  // null: fails with `error`
    const char* error;
  };
  // Positions in the errors count from zero, and the length is checked before the characters, so
  // "aGk==" is reported for its length 5 and not for its padding. In "aGl=" three characters carry
  // 18 bits for 2 bytes, leaving 2 bits that must be zero: "l" is 37, binary 100101, and ends in
  // 01, while the "k" of "aGk=" is 36, binary 100100, and passes.
  const Case cases[] = {
      {"", "", nullptr},
      {"aGk=", "hi", nullptr},
      {"aGVsbG8=", "hello", nullptr},
      {"aGVsbG8h", "hello!", nullptr},
      {"aGk", nullptr, "длина текста 3 не кратна 4"},
      {"aGk==", nullptr, "длина текста 5 не кратна 4"},
      {"aG k", nullptr, "недопустимый символ на позиции 2"},
      {"aGk=aGk=", nullptr, "лишний символ «=» на позиции 3"},
      {"aGl=", nullptr, "лишние биты в последнем символе на позиции 2"},
      {"a===", nullptr, "лишний символ «=» на позиции 1"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    // The null pointer picks the branch, not an empty value: the first case expects an empty
    // string and is a success.
    if (c.value != nullptr) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, c.value);
      // Strict decoding leaves one accepted spelling for any bytes, so encoding the result must
      // give back the very text that was read.
      EXPECT_EQ(base64_encode(*r), c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(AuthMask, HidesEverySpellingOfASecret) {
  // The first secret holds a quote and a slash, the characters that JSON may write with a
  // backslash. A service that echoes a request can thus return it in three forms: raw, with the
  // quote escaped, and with both escaped. The empty third entry must be skipped, since an empty
  // string matches at every position.
  std::vector<std::string> secrets{"pa\"ss/w", "tok", ""};
  EXPECT_EQ(mask_secrets(R"(got pa"ss/w and pa\"ss/w and pa\"ss\/w, tok twice: tok)", secrets),
            "got <скрыто> and <скрыто> and <скрыто>, <скрыто> twice: <скрыто>");
  // An empty secret hides nothing; a text without secrets stays as it is.
  EXPECT_EQ(mask_secrets("Неверный ник или пароль", secrets), "Неверный ник или пароль");
}

TEST_F(AuthClient, RefusalsFollowTheStatusTable) {
  struct Case {
    int status;
    const char* body;
    std::string text;
  };
  // The service's own words, else the status in Russian and the address asked.
  const std::string asked = " на запрос " + root() + "/authserver/authenticate";
  // `errorMessage` is asked first and `message` steps in when it is null or absent. An empty
  // `errorMessage` still counts as the service's words and gives an empty text. A number in its
  // place, or anything after the closing brace, discards the whole body, so even a usable
  // `message` is passed over and the status speaks. Status 429 has a fixed text of its own, and
  // 599, which has no Russian words, shows as the bare number.
  const Case cases[] = {
      {403, R"({"errorMessage":"Неверный пароль","message":"другое"})", "Неверный пароль"},
      {403, R"({"message":"Только message"})", "Только message"},
      {403, R"({"errorMessage":null,"message":"Из message"})", "Из message"},
      {403, R"({"errorMessage":""})", ""},
      {401, R"({"errorMessage":"<b>как есть</b>","extra":[1,2]})", "<b>как есть</b>"},
      {429, R"({"errorMessage":"Подождите немного"})", "Подождите немного"},
      {429, "", "Слишком много попыток, подождите минуту"},
      {429, "not json", "Слишком много попыток, подождите минуту"},
      {500, "<html>oops</html>",
       "сервер авторизации ответил 500 (внутренняя ошибка сервера)" + asked},
      {404, R"({"error":"NotFound"})", "сервер авторизации ответил 404 (файл не найден)" + asked},
      {403, R"({"errorMessage":5,"message":"m"})",
       "сервер авторизации ответил 403 (доступ запрещён)" + asked},
      {403, R"({"errorMessage":"a"} trailing)",
       "сервер авторизации ответил 403 (доступ запрещён)" + asked},
      {599, "", "сервер авторизации ответил 599" + asked},
  };
  for (const auto& k : cases) {
    answer("/api/yggdrasil/authserver/authenticate", k.status, k.body);
    auto r = authenticate_with();
    ASSERT_FALSE(r.ok()) << k.status << " " << k.body;
    // The kind is Auth for all these statuses, 500 and 599 included. `validate` and `refresh`
    // differ here: they report a 5xx as Other.
    EXPECT_EQ(r.error().kind(), ErrorKind::Auth) << k.body;
    EXPECT_EQ(r.error().display(), k.text) << k.status << " " << k.body;
  }
  // The same mapping serves sign-up and the texture requests.
  answer("/api/auth/sign-up/email", 400, R"({"message":"Код не подошёл"})");
  std::string url = api();
  // The reply is planted, so the form is never judged by the demo service. Sign-up lives under
  // /api/auth, outside the protocol root, and yet a status of 400 goes through the same mapping.
  SignUp form{"Nobody", "n@example.org", "password1", "X"};
  auto s = block_on(sign_up(url, form));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "Код не подошёл");
}

TEST_F(AuthClient, AShortPasswordLeavesTheServiceTextAlone) {
  // Masking a password of a few characters would cut the service's own words to pieces; the
  // client token is masked whatever its length.
  struct Case {
    const char* password;
    const char* client_token;
    std::string said;
    std::string shown;
  };
  // The limit lies between seven and eight characters: "1234567" stays in the text and "12345678"
  // is hidden. The one-letter passwords occur inside the service's words, "е" twice in "Неверный"
  // alone, so masking them would break the sentence. The last case shows that a client token of
  // one character is hidden all the same.
  const Case cases[] = {
      {"е", "ct", "Неверный ник или пароль", "Неверный ник или пароль"},
      {"о", "ct", "Неверный ник или пароль", "Неверный ник или пароль"},
      {"1234567", "ct", "код 1234567 не подошёл", "код 1234567 не подошёл"},
      {"12345678", "ct", "код 12345678 не подошёл", "код <скрыто> не подошёл"},
      // Eight characters in sixteen bytes.
      {"парольчк", "ct", "вы прислали парольчк", "вы прислали <скрыто>"},
      {"е", "x", "ваш токен x", "ваш токен <скрыто>"},
  };
  for (const auto& k : cases) {
    answer("/api/yggdrasil/authserver/authenticate", 403,
           nlohmann::json{{"errorMessage", k.said}}.dump());
    std::string url = api();
    auto r = block_on(authenticate(url, "Steve", k.password, k.client_token));
    ASSERT_FALSE(r.ok()) << k.password;
    EXPECT_EQ(r.error().display(), k.shown) << k.password;
  }
  // Sign-up, with the demo service's own text for a short password.
  std::string url = api();
  // No reply is planted, so the demo service itself refuses the one-character password. That
  // password is "8" and the refusal contains the digit 8, which masking would have replaced.
  SignUp form{"ShortPass", "short@pellomire.test", "8", "PELLOMIRE-DEMO"};
  auto s = block_on(sign_up(url, form));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "Пароль должен быть не короче 8 символов");
}

TEST_F(AuthClient, AuthenticateReadsTheAnswer) {
  Account a = sign_in();
  EXPECT_EQ(a.username, "Steve");
  // Both comparisons go to the community's own table: the id must be the stored one, and the
  // access token must lead back to the same account, which proves that it is live.
  EXPECT_EQ(a.uuid, community::accounts(c()).find("Steve")->uuid);
  EXPECT_EQ(community::accounts(c()).account_for_token(a.access_token)->nickname, "Steve");

  std::string path = "/api/yggdrasil/authserver/authenticate";
  // The client token in the answer wins over the one sent, so "other" replaces "mine". Later
  // requests must carry the token that the service holds.
  answer(path, 200,
         R"({"accessToken":"t","clientToken":"other","selectedProfile":{"id":"u","name":"N"}})");
  auto r = authenticate_with("mine");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->client_token, "other");
  EXPECT_EQ(r->access_token, "t");

  // No client token in the answer: the one sent stays.
  answer(path, 200,
         R"({"accessToken":"t","clientToken":null,"selectedProfile":{"id":"u","name":"N"}})");
  r = authenticate_with("mine");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->client_token, "mine");

  // Status 200 alone is not a sign-in. With the profile absent or null there is no name or id to
  // fill the Account with, and the result is an Auth error.
  for (const char* body :
       {R"({"accessToken":"t"})", R"({"accessToken":"t","selectedProfile":null})"}) {
    answer(path, 200, body);
    r = authenticate_with();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Auth);
    EXPECT_EQ(r.error().display(), "сервер авторизации не вернул игровой профиль");
  }

  // An answer that is not an AuthResponse is an unreadable answer, not a refusal.
  answer(path, 200, R"({"selectedProfile":{"id":"u","name":"N"}})");
  r = authenticate_with();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  // Column 41 is the closing brace of the body, which is 41 characters long: a missing field is
  // known only once the object ends.
  EXPECT_EQ(r.error().display(),
            "ошибка сети при запросе " + root() +
                "/authserver/authenticate: сервер прислал не тот документ, что ожидался (строка "
                "1, столбец 41)");
  // The same error has two renderings. `display` gives the Russian text for the player, without
  // the field's name, while `log_core_error` keeps the parser's English message that names
  // `accessToken`.
  EXPECT_EQ(log_core_error(r.error()),
            "ошибка сети при запросе " + root() +
                "/authserver/authenticate: error decoding response body: missing field "
                "`accessToken` at line 1 column 41");
}

TEST_F(AuthClient, AnswersPastTheirBoundAreRefusedWithTheAddress) {
  const std::string authenticate_path = "/api/yggdrasil/authserver/authenticate";
  const std::string metadata_path = "/api/yggdrasil/";
  // Three ways to exceed the bound: a huge body, one that does not end, and one byte above 1 <<
  // 20, so 1048577 bytes are already too many. The suffix in 2ull << 30 matters: the result
  // 2147483648 does not fit a 32-bit int.
  const community::FaultRule grown[] = {
      {.status = 200, .generated_bytes = 2ull << 30},
      {.status = 200, .endless = true},
      {.status = 200, .generated_bytes = (1 << 20) + 1, .hide_length = true},
  };
  // The rule is taken by value because the host and path are filled in here and the table is
  // const. The same copy then serves both requests, first for signing in and then for the
  // metadata.
  for (community::FaultRule rule : grown) {
    rule.host = "eu-api";
    rule.path = authenticate_path;
    c().faults().add(rule);
    auto signed_in = authenticate_with();
    ASSERT_FALSE(signed_in.ok());
    EXPECT_EQ(signed_in.error().display(),
              "слишком большой ответ от " + root() + "/authserver/authenticate: больше 1.0 МБ");

    rule.path = metadata_path;
    c().faults().add(rule);
    auto metadata = block_on(prefetch_metadata(api()));
    ASSERT_FALSE(metadata.ok());
    // The address ends in "/" because the metadata is read from the protocol root itself with one
    // slash added.
    EXPECT_EQ(metadata.error().display(),
              "слишком большой ответ от " + root() + "/: больше 1.0 МБ");
  }
  // A refusal is still told by its status, whatever follows it.
  c().faults().add(
      {.host = "eu-api", .path = authenticate_path, .status = 429, .generated_bytes = 2ull << 30});
  auto refused = authenticate_with();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Слишком много попыток, подождите минуту");
}

TEST_F(AuthClient, ValidateTellsValidRefusedAndUnavailableApart) {
  Account a = sign_in();
  std::string url = api();
  auto live = block_on(validate(url, a));
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(*live);

  std::string path = "/api/yggdrasil/authserver/validate";
  struct Case {
    // An empty `valid` stands for an error result, which keeps "the token is refused" and "the
    // service could not tell" apart.
    int status;
    std::optional<bool> valid;
  };
  // Statuses 204 and 200 mean valid. Statuses 401 and 403 are an answer too, a successful result
  // holding false. A 404 belongs with the 500: it says nothing about the token, so it becomes an
  // error and must not be read as a refusal.
  for (Case k : {Case{204, true}, Case{200, true}, Case{401, false}, Case{403, false},
                 Case{500, std::nullopt}, Case{404, std::nullopt}}) {
    // The 403 comes with a message to show that `validate` judges by the status and does not turn
    // the service's words into an error.
    answer(path, k.status, k.status == 403 ? R"({"errorMessage":"нет"})" : "");
    auto r = block_on(validate(url, a));
    if (k.valid) {
      ASSERT_TRUE(r.ok()) << k.status;
      EXPECT_EQ(*r, *k.valid) << k.status;
    } else {
      ASSERT_FALSE(r.ok()) << k.status;
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      EXPECT_EQ(r.error().display(), "сервер авторизации временно недоступен: " + root() +
                                         "/authserver/validate ответил " +
                                         http::status_words(static_cast<std::uint16_t>(k.status)));
    }
  }

  // Nobody there: a transport failure naming the address.
  std::string dead = test::dead_auth_url();
  auto r = block_on(validate(dead, a));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  // Just the beginning is compared, so whatever follows the reason in the text is left open. The
  // kind is Http, unlike the Other given when a service did reply with a bad status.
  EXPECT_TRUE(r.error().display().starts_with(
      "ошибка сети при запросе https://127.0.0.1:1/api/yggdrasil/authserver/validate: сервер "
      "отклонил соединение"))
      << r.error().display();
}

TEST_F(AuthClient, RefreshReplacesOnlyWhatTheAnswerCarries) {
  Account a = sign_in();
  std::string url = api();
  // No reply is planted, so the community really exchanges the token. The new account comes back
  // as a separate value and `a` keeps its old access token, which is dead from here on; the later
  // refreshes with `a` depend on planted replies.
  auto fresh = block_on(refresh(url, a));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->access_token, a.access_token);
  EXPECT_EQ(fresh->client_token, a.client_token);
  EXPECT_EQ(fresh->username, "Steve");
  // The old token ended with the refresh.
  EXPECT_FALSE(community::accounts(c()).account_for_token(a.access_token));

  std::string path = "/api/yggdrasil/authserver/refresh";
  // An answer with nothing but a new access token is enough. Name, id and client token are then
  // carried over from the account passed in.
  answer(path, 200, R"({"accessToken":"new"})");
  auto kept = block_on(refresh(url, a));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->access_token, "new");
  EXPECT_EQ(kept->username, a.username);
  EXPECT_EQ(kept->uuid, a.uuid);
  EXPECT_EQ(kept->client_token, a.client_token);

  // Here the answer carries all the fields, and each one replaces the old value, so a player
  // renamed on the service gets the new name with a refresh.
  answer(path, 200,
         R"({"accessToken":"new","clientToken":"c2","selectedProfile":{"id":"u2","name":"N2"}})");
  auto moved = block_on(refresh(url, a));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->username, "N2");
  EXPECT_EQ(moved->uuid, "u2");
  EXPECT_EQ(moved->client_token, "c2");

  // A 403 and a 502 must stay distinguishable by kind: Auth means the session is over and carries
  // the service's words, Other means the service is away and says nothing about the session.
  answer(path, 403, R"({"errorMessage":"Сессия истекла"})");
  auto refused = block_on(refresh(url, a));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Auth);
  EXPECT_EQ(refused.error().display(), "Сессия истекла");

  answer(path, 502);
  auto down = block_on(refresh(url, a));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind(), ErrorKind::Other);
  EXPECT_EQ(down.error().display(), "сервер авторизации временно недоступен: " + root() +
                                        "/authserver/refresh ответил 502 (ошибка шлюза)");
}

TEST_F(AuthClient, InvalidateAcceptsAnyAnswer) {
  Account a = sign_in();
  std::string url = api();
  ASSERT_TRUE(block_on(invalidate(url, a)).ok());
  EXPECT_FALSE(community::accounts(c()).account_for_token(a.access_token));
  // By now the token is already gone and the service answers 500 with an unreadable body, yet the
  // call succeeds. An error is left for the case where no answer comes at all, as with the dead
  // address below.
  answer("/api/yggdrasil/authserver/invalidate", 500, "broken");
  EXPECT_TRUE(block_on(invalidate(url, a)).ok());
  std::string dead = test::dead_auth_url();
  auto r = block_on(invalidate(dead, a));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

TEST_F(AuthClient, BodiesGoOutInKeyOrder) {
  // The capture address has a path of its own, "/capture", which must survive in front of the
  // protocol path. The results of the three calls are dropped, because what matters here is what
  // was sent and not what came back.
  std::string url = test::capture_auth_url();
  std::string user = "Steve";
  std::string password = "pw";
  std::string token = "ct";
  (void)block_on(authenticate(url, user, password, token));
  Account a{"Steve", "u", "at", "ct"};
  (void)block_on(validate(url, a));
  // The two-character password goes out as it is: `sign_up` leaves judging its length to the
  // service. The nickname is sent twice, as `name` and as `username`.
  SignUp form{"Nick", "e@x", "pw", "CODE"};
  (void)block_on(sign_up(url, form));
  auto got = test::captured();
  // An ASSERT, because the lines below index into the list. The bodies are compared as whole
  // strings, which pins the alphabetical order of the keys and the absence of spaces as well as
  // the values.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/capture/api/yggdrasil/authserver/authenticate");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(
      got[0].body,
      R"({"agent":{"name":"Minecraft","version":1},"clientToken":"ct","password":"pw","username":"Steve"})");
  EXPECT_EQ(got[1].path, "/capture/api/yggdrasil/authserver/validate");
  EXPECT_EQ(got[1].body, R"({"accessToken":"at","clientToken":"ct"})");
  EXPECT_EQ(got[2].path, "/capture/api/auth/sign-up/email");
  EXPECT_EQ(
      got[2].body,
      R"({"email":"e@x","inviteCode":"CODE","name":"Nick","password":"pw","username":"Nick"})");
}

TEST_F(AuthClient, TheRootIgnoresTrailingSlashesAndTextsNameTheBuiltAddress) {
  Account a = sign_in();
  for (std::string suffix : {"/", "//"}) {
    // The log is emptied before each pass, so that neither the sign-in above nor the previous
    // suffix is counted and the single entry is surely this request.
    c().requests().clear();
    std::string url = api() + suffix;
    ASSERT_TRUE(block_on(validate(url, a)).ok());
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/api/yggdrasil/authserver/validate");
  }

  // In the other region the request goes to its host, and the text names the home address.
  apply_region(region_table()[1]);
  c().requests().clear();
  // The fault is planted on ru-api while `url` still names eu-api. If the request did not switch
  // hosts, it would miss the rule and the validation would succeed with the live token, failing
  // the test.
  answer("/api/yggdrasil/authserver/validate", 500, "", "ru-api");
  std::string url = api();
  auto r = block_on(validate(url, a));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "сервер авторизации временно недоступен: " + root() +
                "/authserver/validate ответил 500 (внутренняя ошибка сервера)");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].host, "ru-api");
}

TEST_F(AuthClient, MetadataComesBackAsBase64) {
  for (std::string b : {api(), api() + "/", api() + "/api/yggdrasil"}) {
    if (b.ends_with("/api/yggdrasil")) continue;  // callers strip it; only slashes go here
    auto r = block_on(prefetch_metadata(b));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The function returns the whole document encoded as base64, so it has to be decoded before it
    // can be parsed.
    auto doc = base64_decode(*r);
    ASSERT_TRUE(doc.ok());
    auto j = nlohmann::json::parse(*doc);
    // The authentication agent's form: meta, skinDomains, a PEM public key.
    EXPECT_TRUE(j.at("meta").at("serverName").is_string());
    EXPECT_TRUE(j.at("meta").at("feature.non_email_login").get<bool>());
    EXPECT_EQ(j.at("skinDomains"), nlohmann::json::array({"127.0.0.1"}));
    std::string key = j.at("signaturePublickey");
    EXPECT_TRUE(key.starts_with("-----BEGIN PUBLIC KEY-----\n")) << key;
    EXPECT_TRUE(key.ends_with("-----END PUBLIC KEY-----\n")) << key;
  }
  // The last request was made with a base that ended in a slash, and its path still ends in
  // exactly one.
  EXPECT_EQ(requests().back().path, "/api/yggdrasil/");

  std::string url = api();
  // A refusal is an answer, told apart from a service that is away.
  for (int status : {401, 403}) {
    // These refusals get a fixed text with the address, the status number and advice to sign in
    // again. A 404 takes the other branch below and is reported as a service that is unavailable.
    answer("/api/yggdrasil/", status);
    auto refused = block_on(prefetch_metadata(url));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Auth);
    EXPECT_EQ(refused.error().display(), "Сервер авторизации отказал в доступе к " + root() +
                                             "/ (ответ " + std::to_string(status) +
                                             "): выйдите из аккаунта и войдите заново");
  }
  answer("/api/yggdrasil/", 404);
  auto missing = block_on(prefetch_metadata(url));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "сервер авторизации временно недоступен: " + root() + "/ ответил 404 (файл не найден)");
  // An empty body with status 200 is a success, and its base64 is the empty string. The document
  // is passed on without being checked for JSON.
  answer("/api/yggdrasil/", 200);
  auto empty = block_on(prefetch_metadata(url));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(AuthClient, RefusalTextsNeverCarryTheRequestsSecrets) {
  std::string url = test::echo_auth_url();
  std::string user = "Steve";
  // The quote and the slash make the password change its spelling when it is put into JSON. At 12
  // characters it is also long enough to be masked; a password below eight would be left in the
  // text.
  std::string password = "s3cr\"et/pass";
  std::string token = "client-secret-1234";
  auto r = block_on(authenticate(url, user, password, token));
  ASSERT_FALSE(r.ok());
  std::string text = r.error().display();
  // The service's echoed words must have arrived, otherwise the checks for missing secrets would
  // pass on a text that never held any.
  EXPECT_NE(text.find("you sent"), std::string::npos) << text;
  EXPECT_NE(text.find("<скрыто>"), std::string::npos) << text;
  // The search is for "s3cr", the part before the quote, because it reads the same in all
  // spellings of the password and would also betray one that was hidden only in part.
  for (const char* secret : {"s3cr", "client-secret-1234"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;

  // The access token and the client token differ, so a leak shows which one escaped. The three
  // calls below use this account and have to mask for themselves, just as signing in does.
  Account a{"Steve", "uuid1", "access-secret-5678", "client-secret-1234"};
  std::vector<std::string> texts;
  auto refreshed = block_on(refresh(url, a));
  ASSERT_FALSE(refreshed.ok());
  texts.push_back(refreshed.error().display());
  std::string png = test::fake_png(64, 64);
  auto uploaded = block_on(upload_texture(url, a, false, true, png));
  ASSERT_FALSE(uploaded.ok());
  texts.push_back(uploaded.error().display());
  auto deleted = block_on(delete_texture(url, a, true));
  ASSERT_FALSE(deleted.ok());
  texts.push_back(deleted.error().display());
  for (const auto& t : texts) {
    EXPECT_NE(t.find("<скрыто>"), std::string::npos) << t;
    EXPECT_EQ(t.find("access-secret-5678"), std::string::npos) << t;
    EXPECT_EQ(t.find("client-secret-1234"), std::string::npos) << t;
  }
}

// ---- textures -----------------------------------------------------------------------------

class ProfileTextures : public AuthClient {
 protected:
  std::string profile_path() const {
    return "/api/yggdrasil/sessionserver/session/minecraft/profile/u1";
  }

  // Plants the reply and reads the profile at once. The id "u1" must match the one in
  // `profile_path`, or the request would miss the planted reply.
  Result<PlayerTextures> read_with(int status, const std::string& body) {
    answer(profile_path(), status, body);
    std::string url = api();
    std::string uuid = "u1";
    return block_on(profile_textures(url, uuid));
  }

  // `properties` is inserted as raw JSON text and must be a complete array, brackets included.
  static std::string profile(const std::string& properties) {
    return R"({"id":"u1","name":"N","properties":)" + properties + "}";
  }
  // The textures are JSON inside base64 inside JSON, so `payload` is the inner document as plain
  // text and is encoded here.
  static std::string property(const std::string& name, const std::string& payload) {
    return R"({"name":")" + name + R"(","value":")" + base64_encode(payload) + R"("})";
  }
};

TEST_F(ProfileTextures, ReadsTheTexturesProperty) {
  const std::string skin = R"({"url":"https://t.example/s"})";
  struct Case {
    std::string body;
    std::optional<std::string> skin_url;
    std::optional<std::string> cape_url;
    bool slim;
  };
  // The property name is matched exactly, so "Textures" is ignored, and a property with another
  // name is not decoded: the payload "x" would not parse as JSON. `slim` is set by the exact model
  // "slim" alone; a null model, "SLIM" or no metadata leaves it false. A skin and a cape are
  // independent, and either may be absent.
  const Case cases[] = {
      {profile("[]"), std::nullopt, std::nullopt, false},
      {profile("[" + property("Textures", R"({"textures":{"SKIN":)" + skin + "}}") + "]"),
       std::nullopt, std::nullopt, false},
      {profile("[" + property("other", "x") + "]"), std::nullopt, std::nullopt, false},
      {profile("[" + property("textures", R"({"textures":{"SKIN":)" + skin + "}}") + "]"),
       "https://t.example/s", std::nullopt, false},
      {profile(
           "[" +
           property(
               "textures",
               R"({"textures":{"SKIN":{"url":"https://t.example/s","metadata":{"model":"slim"}}}})") +
           "]"),
       "https://t.example/s", std::nullopt, true},
      {profile(
           "[" +
           property(
               "textures",
               R"({"textures":{"SKIN":{"url":"https://t.example/s","metadata":{"model":null}}}})") +
           "]"),
       "https://t.example/s", std::nullopt, false},
      {profile(
           "[" +
           property(
               "textures",
               R"({"textures":{"SKIN":{"url":"https://t.example/s","metadata":{"model":"SLIM"}}}})") +
           "]"),
       "https://t.example/s", std::nullopt, false},
      {profile("[" +
               property("textures",
                        R"({"timestamp":1,"textures":{"CAPE":{"url":"https://t.example/c"}}})") +
               "]"),
       std::nullopt, "https://t.example/c", false},
      // Two of them: the first counts.
      {profile(
           "[" + property("textures", R"({"textures":{"CAPE":{"url":"https://t.example/1"}}})") +
           "," + property("textures", R"({"textures":{"CAPE":{"url":"https://t.example/2"}}})") +
           "]"),
       std::nullopt, "https://t.example/1", false},
  };
  for (const auto& k : cases) {
    auto r = read_with(200, k.body);
    ASSERT_TRUE(r.ok()) << k.body << ": " << r.error().display();
    EXPECT_EQ(r->skin_url, k.skin_url) << k.body;
    EXPECT_EQ(r->cape_url, k.cape_url) << k.body;
    EXPECT_EQ(r->slim, k.slim) << k.body;
  }
  // Status 204 means that there is no such profile or nothing to show, and it gives an empty
  // result without an error. The JSON form writes the absent addresses as null and does not leave
  // the keys out.
  auto none = read_with(204, "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::to_compact(*none), R"({"skinUrl":null,"capeUrl":null,"slim":false})");
}

TEST_F(ProfileTextures, UnreadableProfilesFailWithTheirTexts) {
  std::string url = root() + "/sessionserver/session/minecraft/profile/u1";
  // The player reads what was not right in Russian; the log keeps the reader's own words.
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string text;
    std::string log;
  };
  const std::string textures = "не удалось разобрать JSON из свойство textures профиля: ";
  const std::string network = "ошибка сети при запросе " + url + ": ";
  // The kind tells which layer failed: Http for the outer body, Auth for the base64 of the
  // property, Json for the document inside it. Columns count within the document being read, so
  // column 15 is the closing brace of {"timestamp":1}, not a place in the outer body, and column
  // 28 is the 5 in {"textures":{"SKIN":{"url":5}}}. The base64 error reads the same for the player
  // and in the log.
  const Case cases[] = {
      {200, R"({"id":"u1","properties":[{"name":"textures","value":"eyJ0ZXh0dXJlcyI6e30gfQ"}]})",
       ErrorKind::Auth, "не удалось разобрать текстуры профиля: длина текста 22 не кратна 4",
       "не удалось разобрать текстуры профиля: длина текста 22 не кратна 4"},
      {200, profile("[" + property("textures", R"({"timestamp":1})") + "]"), ErrorKind::Json,
       textures + "это не тот документ, что ожидался (строка 1, столбец 15)",
       textures + "missing field `textures` at line 1 column 15"},
      {200, profile("[" + property("textures", R"({"textures":{"SKIN":{"url":5}}})") + "]"),
       ErrorKind::Json, textures + "это не тот документ, что ожидался (строка 1, столбец 28)",
       textures + "invalid type: integer `5`, expected a string at line 1 column 28"},
      {200, R"({"id":"u1"})", ErrorKind::Http,
       network + "сервер прислал не тот документ, что ожидался (строка 1, столбец 11)",
       network + "error decoding response body: missing field `properties` at line 1 column 11"},
      {404, R"({"errorMessage":"Нет такого игрока"})", ErrorKind::Auth, "Нет такого игрока",
       "Нет такого игрока"},
  };
  for (const auto& k : cases) {
    auto r = read_with(k.status, k.body);
    ASSERT_FALSE(r.ok()) << k.body;
    EXPECT_EQ(r.error().kind(), k.kind) << k.body;
    EXPECT_EQ(r.error().display(), k.text) << k.body;
    EXPECT_EQ(log_core_error(r.error()), k.log) << k.body;
  }
}

TEST_F(ProfileTextures, UploadsAreMultipartAndDeletesCarryNoBody) {
  std::string url = test::capture_auth_url();
  Account a{"Steve", "u1", "tok", "ct"};
  std::string png = test::fake_png(64, 64);
  // The two flags are cape and slim, in that order: a plain skin, a slim skin, then a cape with
  // slim set. The checks below rely on this order of calls.
  ASSERT_TRUE(block_on(upload_texture(url, a, false, false, png)).ok());
  ASSERT_TRUE(block_on(upload_texture(url, a, false, true, png)).ok());
  ASSERT_TRUE(block_on(upload_texture(url, a, true, true, png)).ok());
  ASSERT_TRUE(block_on(delete_texture(url, a, true)).ok());
  auto got = test::captured();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].method, "PUT");
    EXPECT_EQ(got[i].authorization, "Bearer tok");
    EXPECT_TRUE(got[i].content_type.starts_with("multipart/form-data; boundary="))
        << got[i].content_type;
    // Guards the access to `parts[0]`; without it an upload with no parts would read past the end
    // of the vector.
    ASSERT_GE(got[i].parts.size(), 1u);
    EXPECT_EQ(got[i].parts[0].name, "file");
    EXPECT_EQ(got[i].parts[0].filename, "texture.png");
    EXPECT_EQ(got[i].parts[0].content_type, "image/png");
    EXPECT_EQ(got[i].parts[0].content, png);
  }
  EXPECT_EQ(got[0].path, "/capture/api/yggdrasil/api/user/profile/u1/skin");
  ASSERT_EQ(got[0].parts.size(), 2u);
  EXPECT_EQ(got[0].parts[1].name, "model");
  // A skin that is not slim still sends the `model` part, with empty content, so the absence of
  // the part is left to mean a cape.
  EXPECT_EQ(got[0].parts[1].content, "");
  ASSERT_EQ(got[1].parts.size(), 2u);
  EXPECT_EQ(got[1].parts[1].content, "slim");
  // A cape has no model, whatever the slim flag says.
  EXPECT_EQ(got[2].path, "/capture/api/yggdrasil/api/user/profile/u1/cape");
  EXPECT_EQ(got[2].parts.size(), 1u);
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_EQ(got[3].path, "/capture/api/yggdrasil/api/user/profile/u1/cape");
  EXPECT_EQ(got[3].authorization, "Bearer tok");
  EXPECT_EQ(got[3].body, "");

  std::string api_url = api();
  // The reply has no body, so the error falls back to the status in Russian and the address asked,
  // the same rule as for signing in.
  answer("/api/yggdrasil/api/user/profile/u1/skin", 413);
  auto big = block_on(upload_texture(api_url, a, false, false, png));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(),
            "сервер авторизации ответил 413 (запрос слишком велик) на запрос " + root() +
                "/api/user/profile/u1/skin");
}

}  // namespace
}  // namespace pellomire::core::auth
