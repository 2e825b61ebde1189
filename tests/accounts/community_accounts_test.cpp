// The demo community's account service on its own: what the launcher's tests and the other
// community modules rely on (tokens, expiry, the access check, the control routes, texture
// checks, the signed profile).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "community/accounts.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/base64.hpp"
#include "core/foundation/http.hpp"
#include "tests/support/auth_support.hpp"
#include "tests/support/net_support.hpp"

namespace pellomire::community {
namespace {

using core::runtime::block_on;
using Json = nlohmann::json;

// Fixture that speaks to the account service in plain HTTP, so its raw statuses and bodies can be
// checked without the auth module in between. `api` and `control` both go through `send` and
// differ in the address they put in front; `token_for`, `validate` and `refresh` are built on
// `api`.
class AccountService : public test::NetTest {
 protected:
  struct Reply {
    // Zero is no HTTP status, so a request that failed in transport cannot match an expected one.
    int status = 0;
    std::string body;
  };

  Reply send(std::string method, std::string url, std::string body = "", std::string bearer = "") {
    core::http::Request req;
    req.max_body = test::kTestBound;
    req.method = std::move(method);
    req.url = std::move(url);
    // An empty body or bearer means that none is sent. The access check without a token depends on
    // this: it must go out with no authorization header at all.
    if (!body.empty()) req.json_body(std::move(body));
    if (!bearer.empty()) req.header("authorization", "Bearer " + bearer);
    auto r = block_on(core::http::send(std::move(req)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().source.text);
    if (!r.ok()) return {};
    return {r->head.status, r->body};
  }
  Reply api(std::string method, const std::string& path, std::string body = "",
            std::string bearer = "") {
    return send(std::move(method), base("eu-api") + path, std::move(body), std::move(bearer));
  }
  // The body defaults to an empty JSON object, which suits the POST routes. GET calls pass "" to
  // send no body.
  Reply control(std::string method, const std::string& path, std::string body = "{}") {
    return send(std::move(method), c().control_base() + path, std::move(body));
  }

  std::string token_for(const std::string& nickname, const std::string& password = "demo") {
    auto r =
        api("POST", "/api/yggdrasil/authserver/authenticate",
            Json{{"username", nickname}, {"password", password}, {"clientToken", "ct"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // A missing field gives an empty token instead of throwing, and the checks made with it then
    // fail in the test that asked for it.
    return Json::parse(r.body).value("accessToken", "");
  }
  int validate(const std::string& token) {
    return api("POST", "/api/yggdrasil/authserver/validate", Json{{"accessToken", token}}.dump())
        .status;
  }
  // The token is replaced in place, and only on 200. After a refused refresh it still holds the
  // old value, so the following checks test the token that was refused.
  int refresh(std::string& token) {
    auto r = api("POST", "/api/yggdrasil/authserver/refresh", Json{{"accessToken", token}}.dump());
    if (r.status == 200) token = Json::parse(r.body).at("accessToken");
    return r.status;
  }

  Accounts& accounts() { return community::accounts(c()); }
};

TEST_F(AccountService, TheDemoAccountsSignInAndTheTesterIsMarked) {
  std::string steve = token_for("Steve");
  std::string alex = token_for("alex");  // nicknames ignore case
  EXPECT_EQ(accounts().account_for_token(steve)->nickname, "Steve");
  EXPECT_FALSE(accounts().account_for_token(steve)->tester);
  EXPECT_TRUE(accounts().account_for_token(alex)->tester);
  EXPECT_FALSE(accounts().account_for_token("no-such-token"));

  EXPECT_EQ(api("GET", "/api/launcher/access", "", steve).body, R"({"tester":false})");
  EXPECT_EQ(api("GET", "/api/launcher/access", "", alex).body, R"({"tester":true})");
  // No token and an unknown token are both answered with 401, whereas a known account without the
  // tester mark gets 200 and false.
  EXPECT_EQ(api("GET", "/api/launcher/access").status, 401);
  EXPECT_EQ(api("GET", "/api/launcher/access", "", "forged").status, 401);
  // The other region's API host shares the table.
  EXPECT_EQ(send("GET", base("ru-api") + "/api/launcher/access", "", alex).body,
            R"({"tester":true})");

  // A wrong password and an unknown nickname both give 403, so the status does not tell whether
  // the nickname exists.
  auto wrong = api("POST", "/api/yggdrasil/authserver/authenticate",
                   Json{{"username", "Steve"}, {"password", "nope"}}.dump());
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(Json::parse(wrong.body).at("errorMessage"), "Неверный ник или пароль");
  auto unknown = api("POST", "/api/yggdrasil/authserver/authenticate",
                     Json{{"username", "Nobody"}, {"password", "demo"}}.dump());
  EXPECT_EQ(unknown.status, 403);
}

TEST_F(AccountService, TokensGoStaleThenEnd) {
  // An account of its own, because the expire and revoke routes below work by nickname and would
  // otherwise end tokens of the shared demo accounts.
  std::string nickname = test::unique_nickname("Clock");
  ASSERT_TRUE(accounts().add_account(nickname, "password1"));
  std::string token = token_for(nickname, "password1");
  EXPECT_EQ(validate(token), 204);

  // Past the token's lifetime it no longer validates, but a refresh brings a new one.
  accounts().advance_clock(std::chrono::hours(25));
  EXPECT_EQ(validate(token), 403);
  EXPECT_FALSE(accounts().account_for_token(token));
  // Kept aside because `refresh` overwrites `token`, and the old value is needed to show that the
  // exchange ended it for good.
  std::string old = token;
  EXPECT_EQ(refresh(token), 200);
  EXPECT_NE(token, old);
  EXPECT_EQ(validate(token), 204);
  EXPECT_EQ(validate(old), 403);
  EXPECT_EQ(refresh(old), 403);

  // Through the control endpoint: stale, then revoked.
  EXPECT_EQ(control("POST", "/control/accounts/" + nickname + "/expire").status, 204);
  EXPECT_EQ(validate(token), 403);
  EXPECT_EQ(refresh(token), 200);
  EXPECT_EQ(control("POST", "/control/accounts/" + nickname + "/revoke").status, 204);
  EXPECT_EQ(validate(token), 403);
  EXPECT_EQ(refresh(token), 403);
  EXPECT_EQ(control("POST", "/control/accounts/NoSuchPlayer/revoke").status, 404);

  // Past the refresh lifetime nothing is left.
  token = token_for(nickname, "password1");
  // 1382400 seconds are 16 days of 86400 seconds. A negative step is refused with 400, so this
  // route cannot turn the clock back.
  EXPECT_EQ(control("POST", "/control/accounts/clock", R"({"advance_s":1382400})").status, 204);
  EXPECT_EQ(refresh(token), 403);
  EXPECT_EQ(control("POST", "/control/accounts/clock", R"({"advance_s":-1})").status, 400);

  // Invalidation ends a token and always answers 204.
  token = token_for(nickname, "password1");
  EXPECT_EQ(api("POST", "/api/yggdrasil/authserver/invalidate", Json{{"accessToken", token}}.dump())
                .status,
            204);
  EXPECT_EQ(validate(token), 403);
  // Even a body that names no token gets 204, so a client learns nothing from the answer about
  // whether the token was known.
  EXPECT_EQ(api("POST", "/api/yggdrasil/authserver/invalidate", "{}").status, 204);
}

TEST_F(AccountService, ControlShowsNoSecretsAndAddsAccountsAndInvites) {
  std::string token = token_for("Steve");
  auto table = control("GET", "/control/accounts", "");
  EXPECT_EQ(table.status, 200);
  // The raw text is searched, so the token would be found under any key. A live token for Steve
  // has to exist first, or the search would prove nothing.
  EXPECT_EQ(table.body.find(token), std::string::npos);
  auto j = Json::parse(table.body);
  bool found = false;
  for (const auto& a : j) {
    EXPECT_FALSE(a.contains("password"));
    // `tokens` is a number, not a list. At least 1 is asked for rather than exactly 1, since Steve
    // may hold tokens from other sign-ins.
    if (a.at("nickname") == "Steve") found = a.at("tokens").get<int>() >= 1;
  }
  EXPECT_TRUE(found) << table.body;

  std::string nickname = test::unique_nickname("Ctl");
  EXPECT_EQ(
      control("POST", "/control/accounts",
              Json{{"nickname", nickname}, {"password", "password1"}, {"tester", true}}.dump())
          .status,
      200);
  EXPECT_TRUE(accounts().find(nickname)->tester);
  EXPECT_EQ(
      control("POST", "/control/accounts", Json{{"nickname", "Steve"}, {"password", "x"}}.dump())
          .status,
      400);
  // The answer has no body, hence 204, while adding an account above gives 200. An invite without
  // a code is refused.
  EXPECT_EQ(control("POST", "/control/invites", R"({"code":"CTL-CODE","uses":1})").status, 204);
  EXPECT_EQ(control("POST", "/control/invites", R"({"uses":1})").status, 400);
  EXPECT_EQ(control("GET", "/control/nothing-here", "").status, 404);
}

TEST_F(AccountService, TextureUploadsAreChecked) {
  std::string nickname = test::unique_nickname("Tex");
  ASSERT_TRUE(accounts().add_account(nickname, "password1"));
  std::string token = token_for(nickname, "password1");
  std::string uuid = accounts().find(nickname)->uuid;
  std::string url = base("eu-api");
  // Put together by hand from the service's own id and token, so the uploads do not depend on the
  // auth module's sign-in.
  core::Account a{nickname, uuid, token, "ct"};

  struct Case {
    bool cape;
    std::string bytes;
    const char* text;  // null: accepted
  };
  // The order matters: the 128×64 skin is the last one accepted, and the download at the end
  // expects it, which also proves that the refused files replaced nothing. A size of 22×17 suits a
  // cape but not a skin, and 64×64 the reverse. 2048×2048 is 64×64 times 32 and is still refused,
  // so multiples have an upper limit. The last file adds a full 1024 * 1024 bytes to a PNG and is
  // over 1 MiB however small that PNG is.
  const Case cases[] = {
      {false, test::fake_png(64, 64), nullptr},
      {false, test::fake_png(128, 64), nullptr},
      {true, test::fake_png(64, 32), nullptr},
      {true, test::fake_png(22, 17), nullptr},
      {false, test::fake_png(22, 17),
       "Скин должен быть 64×64 или 64×32 (или кратный), а этот 22×17"},
      {true, test::fake_png(64, 64),
       "Плащ должен быть 64×32 или 22×17 (или кратный), а этот 64×64"},
      {false, test::fake_png(2048, 2048),
       "Скин должен быть 64×64 или 64×32 (или кратный), а этот 2048×2048"},
      {false, "GIF89a", "Это не PNG-файл"},
      {false, test::fake_png(64, 64) + std::string(1024 * 1024, 'z'), "Файл текстуры больше 1 МиБ"},
  };
  for (const auto& k : cases) {
    auto r = block_on(core::auth::upload_texture(url, a, k.cape, false, k.bytes));
    if (k.text == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), k.text);
    }
  }
  // Only one's own profile, and only with a valid token.
  core::Account foreign = a;
  // A valid token with somebody else's id is refused for the profile; the forged token with the
  // right id below is refused for the session. Changing one field at a time shows that both checks
  // exist.
  foreign.uuid = accounts().find("Steve")->uuid;
  auto r = block_on(core::auth::delete_texture(url, foreign, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Менять можно только свой профиль");
  core::Account forged = a;
  forged.access_token = "forged";
  r = block_on(core::auth::delete_texture(url, forged, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Сессия недействительна, войдите заново");

  // Stored textures are served from the site host as PNG.
  auto textures = block_on(core::auth::profile_textures(url, uuid));
  ASSERT_TRUE(textures.ok());
  ASSERT_TRUE(textures->skin_url);
  EXPECT_TRUE(textures->skin_url->starts_with(base("site") + "/textures/"));
  auto served = send("GET", *textures->skin_url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, test::fake_png(128, 64));
  // A name of 64 zeros belongs to no stored texture, and the site answers 404.
  EXPECT_EQ(send("GET", base("site") + "/textures/" + std::string(64, '0')).status, 404);
}

TEST_F(AccountService, SignedProfilesVerifyWithTheMetadataKey) {
  std::string uuid = accounts().find("Steve")->uuid;
  auto meta = Json::parse(api("GET", "/api/yggdrasil").body);
  std::string pem = meta.at("signaturePublickey");
  // Signatures have to be asked for with `unsigned=false`; the plain request at the end of the
  // test gets none.
  auto profile = Json::parse(api("GET", "/api/yggdrasil/sessionserver/session/minecraft/profile/" +
                                            uuid + "?unsigned=false")
                                 .body);
  EXPECT_EQ(profile.at("id"), uuid);
  EXPECT_EQ(profile.at("name"), "Steve");

  // The BIO reads straight from the memory of `pem` without copying it, so the string has to
  // outlive it. The key that is read stands on its own, and the BIO can be freed before the key is
  // used.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  int checked = 0;
  for (const auto& p : profile.at("properties")) {
    std::string value = p.at("value");
    auto sig = core::base64_decode(p.at("signature").get<std::string>());
    ASSERT_TRUE(sig.ok());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key), 1);
    // The signature covers the base64 text of `value` as it is sent, not the decoded document, so
    // the value goes in undecoded. Only a return of 1 means a match; 0 or a negative number is a
    // failure.
    EXPECT_EQ(
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(value.data()), value.size()),
        1)
        << p.at("name");
    EVP_MD_CTX_free(ctx);
    ++checked;
  }
  EVP_PKEY_free(key);
  // Makes sure that the loop really ran: with an empty list of properties no signature would be
  // checked and the test would pass all the same.
  EXPECT_EQ(checked, 2);

  // Unsigned by default; an unknown player is 204.
  auto plain = Json::parse(
      api("GET", "/api/yggdrasil/sessionserver/session/minecraft/profile/" + uuid).body);
  EXPECT_FALSE(plain.at("properties").at(0).contains("signature"));
  EXPECT_EQ(
      api("GET", "/api/yggdrasil/sessionserver/session/minecraft/profile/" + std::string(32, '0'))
          .status,
      204);
}

}  // namespace
}  // namespace pellomire::community
