// The file host's session token, where it travels, and get_bytes's rules for a status and a
// bound, against the demo community over loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "community/gen.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/settings.hpp"
#include "core/foundation/url.hpp"
#include "tests/support/net_support.hpp"

namespace pellomire::core {
namespace {

using community::FaultRule;
using community::gen_path;
using test::NetTest;

// Any name other than "eu" selects the ru base. Callers dereference the result without a check, so
// both bases must parse as addresses.
std::optional<std::string> origin_of_files(std::string_view which) {
  const BuildSettings& s = build_settings();
  return url_origin(which == "eu" ? s.eu_files_base : s.ru_files_base);
}

// The store with the home file host's origin: which addresses get the token.
class HttpSession : public NetTest {};

// Each row asks session_token_for about one address while a single session for the eu file host is
// stored. Scheme, host and port must all match, and the path plays no part.
TEST_F(HttpSession, TokenOnlyForTheStoredOrigin) {
  std::string files = build_settings().eu_files_base;  // https://127.0.0.1:PORT
  // The base ends in its port, so the last colon is the one before it; the first colon belongs to
  // the scheme.
  std::string port = files.substr(files.rfind(':') + 1);
  remember_session(Session{*origin_of_files("eu"), "tok"});
  struct Case {
    std::string address;
    bool token;
  };
  const Case cases[] = {
      {files + "/packs.json", true},
      {files, true},
      {"HTTPS://127.0.0.1:" + port + "/x", true},
      {"http://127.0.0.1:" + port + "/x", false},
      {"https://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "/x", false},
      {"https://localhost:" + port + "/x", false},
      {build_settings().eu_api_base + "/api/launcher/probe", false},
      {build_settings().ru_files_base + "/x", false},
      {"file:///x", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_token_for(c.address).has_value(), c.token) << c.address;
  }
  // An empty token is still a session: the answer must be an optional holding "", not nullopt.
  // RefusalTexts below depends on the same difference.
  remember_session(Session{*origin_of_files("eu"), ""});
  EXPECT_EQ(session_token_for(files + "/a"), std::optional<std::string>(""));

  // With a named host: its subdomains are other origins.
  BuildSettings saved = build_settings();
  // The settings are global, so they are copied before the override and put back at the end. The
  // checks between are EXPECT, not ASSERT, so a failure cannot skip the restore.
  BuildSettings named = saved;
  named.eu_files_base = "https://files.example";
  override_build_settings(named);
  // This has to follow the override, because an origin that is not a file host in the current
  // settings would not be kept.
  remember_session(Session{"https://files.example", "tok"});
  // 443 is the default https port, so spelling it out leaves the origin the same.
  EXPECT_TRUE(session_token_for("https://files.example:443/a").has_value());
  EXPECT_FALSE(session_token_for("https://cdn.files.example/a").has_value());
  // The stored origin is a plain string prefix of this address, so comparing by prefix would
  // wrongly match here.
  EXPECT_FALSE(session_token_for("https://files.example.evil/a").has_value());
  override_build_settings(saved);
}

TEST_F(HttpSession, OnlyAFileHostOverHttpsIsRemembered) {
  const BuildSettings& s = build_settings();
  struct Case {
    std::string origin;
    std::string probe;  // an address of that origin
    bool kept;
  };
  const Case cases[] = {
      {*origin_of_files("eu"), s.eu_files_base + "/a", true},
      {*origin_of_files("ru"), s.ru_files_base + "/a", true},
      {*url_origin(s.eu_api_base), s.eu_api_base + "/a", false},
      {*url_origin(s.site_url), s.site_url + "/a", false},
      {"http://" + origin_of_files("eu")->substr(8), "http://" + s.eu_files_base.substr(8) + "/a",
       false},
      {"https://elsewhere.example", "https://elsewhere.example/a", false},
  };
  // Every row starts from a stored eu session and then tries to replace it. Only one session is
  // held: when the ru origin is kept, its own probe gets "tok" and the eu address gets nothing.
  for (const auto& c : cases) {
    remember_session(Session{*origin_of_files("eu"), "old"});
    remember_session(Session{c.origin, "tok"});
    EXPECT_EQ(session_token_for(c.probe), c.kept ? std::optional<std::string>("tok") : std::nullopt)
        << c.origin;
    // A refused origin leaves no session behind, not even the old one.
    EXPECT_EQ(session_token_for(s.eu_files_base + "/a").has_value(),
              c.kept && c.probe.starts_with(s.eu_files_base))
        << c.origin;
  }
}

TEST_F(HttpSession, RefusalTexts) {
  std::string files = build_settings().eu_files_base;
  std::string address = files + "/packs/a.json";
  EXPECT_EQ(refusal_for_status(403, address)->display(), "Сервер отказал в доступе к " + address);
  // Asked before any session is stored, so the 401 text tells the user to log in. After
  // remember_session below, the same status and address give the text about a session that was not
  // accepted, even though the token is empty.
  EXPECT_EQ(refusal_for_status(401, address)->display(),
            "Файлы сборки выдаются только после входа в аккаунт");
  remember_session(Session{*origin_of_files("eu"), ""});
  EXPECT_EQ(refusal_for_status(401, address)->display(),
            "Сервер файлов не принял сессию. Выйдите из аккаунта и войдите заново");
  // The session does not cover the API origin, so this 401 reads as if nobody had logged in.
  EXPECT_EQ(refusal_for_status(401, build_settings().eu_api_base + "/x")->display(),
            "Файлы сборки выдаются только после входа в аккаунт");
  EXPECT_EQ(refusal_for_status(403, address)->kind(), ErrorKind::Auth);
  // Statuses other than 401 and 403 yield no refusal here; get_bytes reports a 404 as a network
  // error, as StatusRulesAndTheAddressTheyName shows.
  EXPECT_FALSE(refusal_for_status(404, address).has_value());
  EXPECT_FALSE(refusal_for_status(429, address).has_value());
}

TEST_F(HttpSession, TokenTravelsToTheFileHostOnly) {
  remember_session(Session{*origin_of_files("eu"), "tok-1"});
  // The results are dropped because only the headers that reached each host matter, whatever the
  // answer was.
  for (const char* host : {"eu-files", "eu-api", "site"}) {
    auto r = runtime::block_on(get_bytes(base(host) + "/probe-target", test::kTestBound));
    (void)r;
  }
  auto log = requests();
  // The exact count keeps the loop below from passing on an empty log.
  ASSERT_EQ(log.size(), 3u);
  for (const auto& req : log) {
    if (req.host == "eu-files") {
      EXPECT_EQ(req.authorization, std::optional<std::string>("Bearer tok-1"));
    } else {
      EXPECT_FALSE(req.authorization.has_value()) << req.host;
    }
  }
}

// The caller asks for the eu address and the session names the eu origin, yet the request arrives
// at ru-files. The token must survive that rewrite, so matching the stored origin against the
// rewritten address alone would lose it.
TEST_F(HttpSession, TokenFollowsTheRewriteToTheOtherRegion) {
  remember_session(Session{*origin_of_files("eu"), "tok-ru"});
  apply_region(region_table()[1]);
  auto r = runtime::block_on(get_bytes(base("eu-files") + gen_path("r", 10), test::kTestBound));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].host, "ru-files");
  EXPECT_EQ(log[0].authorization, std::optional<std::string>("Bearer tok-ru"));
}

// Line feed, carriage return, 0x7f and 0x01 may not stand in a header value. The call must fail
// before anything is sent, and the error text must not reveal the token.
TEST_F(HttpSession, TokenThatCannotBeAHeaderIsNeverSent) {
  for (std::string bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("x\x7f"), std::string("\x01")}) {
    remember_session(Session{*origin_of_files("eu"), bad});
    auto r = runtime::block_on(get_bytes(base("eu-files") + gen_path("t", 1), test::kTestBound));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().display().find(bad), std::string::npos);
  }
  // Checked before the tab case, whose request would be logged. A tab is allowed in a header
  // value, and that last call shows the path itself can be fetched.
  EXPECT_TRUE(requests().empty());
  remember_session(Session{*origin_of_files("eu"), "with\ttab"});
  auto ok = runtime::block_on(get_bytes(base("eu-files") + gen_path("t", 1), test::kTestBound));
  EXPECT_TRUE(ok.ok());
}

// What get_bytes makes of an answer it does not take.
class GetBytes : public NetTest {};

TEST_F(GetBytes, PastItsBoundNamesTheAddressAndTheBound) {
  const std::string address = base("eu-files") + "/grown.json";
  struct Case {
    FaultRule rule;
    std::uint64_t bound;
    const char* shown;
  };
  // The bounds are 1,048,576, 4,096 and 88 bytes, which also exercises each unit of the message.
  // The endless body can only end in an error if reading stops at the bound, and 89 against 88 is
  // over by a single byte.
  const Case cases[] = {
      {{.status = 200, .generated_bytes = 2ull << 30}, 1 << 20, "1.0 МБ"},
      {{.status = 200, .endless = true}, 4 << 10, "4 КБ"},
      {{.status = 200, .generated_bytes = 89, .hide_length = true}, 88, "88 Б"},
  };
  for (const Case& k : cases) {
    FaultRule rule = k.rule;
    rule.host = "eu-files";
    rule.path = "/grown.json";
    c().faults().add(rule);
    auto r = runtime::block_on(get_bytes(address, k.bound));
    ASSERT_FALSE(r.ok()) << k.shown;
    EXPECT_EQ(r.error().display(),
              fmt::format("слишком большой ответ от {}: больше {}", address, k.shown));
  }
  // At the bound itself the body is whole.
  c().faults().add(FaultRule{.host = "eu-files",
                             .path = "/grown.json",
                             .status = 200,
                             .generated_bytes = 88,
                             .hide_length = true});
  // 88 bytes against a bound of 88 succeeds, so the bound is inclusive.
  auto whole = runtime::block_on(get_bytes(address, 88));
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(whole->size(), 88u);
}

// With the ru region applied, the given and sent addresses differ. A 403 refusal names the address
// the caller gave, while the network errors name the one actually contacted.
TEST_F(GetBytes, StatusRulesAndTheAddressTheyName) {
  remember_session(Session{*origin_of_files("eu"), "tok"});
  apply_region(region_table()[1]);
  std::string given = base("eu-files") + "/status-target";
  std::string sent = base("ru-files") + "/status-target";
  struct Case {
    int status;
    std::string display;  // empty: success
  };
  // 204 and 299 count as success, but 304 does not. 599 has no description, so its message ends at
  // the number.
  const Case cases[] = {
      {403, "Сервер отказал в доступе к " + given},
      {401, "Сервер файлов не принял сессию. Выйдите из аккаунта и войдите заново"},
      {404, "ошибка сети при запросе " + sent + ": сервер ответил 404: файл не найден"},
      {500, "ошибка сети при запросе " + sent + ": сервер ответил 500: внутренняя ошибка сервера"},
      {304, "ошибка сети при запросе " + sent + ": сервер ответил 304: не изменилось"},
      {511, "ошибка сети при запросе " + sent + ": сервер ответил 511: нужен вход в сеть"},
      {599, "ошибка сети при запросе " + sent + ": сервер ответил 599"},
      {204, ""},
      {299, ""},
  };
  for (const auto& c : cases) {
    // A 5xx is tried again: it stands on every try.
    this->c().faults().clear();
    // A rule with times = -1 would go on answering in later rows, hence the clear before it. The
    // body is empty for 204 and 304 because HTTP allows them none. The loop variable c hides the
    // fixture's c(), so the call needs this->.
    this->c().faults().add(FaultRule{.host = "ru-files",
                                     .path = "/status-target",
                                     .times = -1,
                                     .status = c.status,
                                     .body = c.status == 204 || c.status == 304 ? "" : "page"});
    auto r = runtime::block_on(get_bytes(given, test::kTestBound));
    if (c.display.empty()) {
      // The streamed r.error() is evaluated only when the check fails, so a successful result is
      // never asked for its error.
      EXPECT_TRUE(r.ok()) << c.status << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

}  // namespace
}  // namespace pellomire::core
