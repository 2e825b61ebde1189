// The shared HTTP client, the origin rule, the file host's session token and get_bytes, against
// the demo community over loopback.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "community/gen.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/settings.hpp"
#include "tests/support/net_support.hpp"

namespace pellomire::core {
namespace {

namespace asio = boost::asio;
using community::FaultRule;
using community::gen_bytes;
using community::gen_path;
using test::NetTest;

std::optional<std::string> origin_of_files(std::string_view which) {
  const BuildSettings& s = build_settings();
  return url_origin(which == "eu" ? s.eu_files_base : s.ru_files_base);
}

TEST(HttpOrigin, NormalisedOriginsAndNone) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://Example.COM:443/a/b?q#f", "https://example.com"},
      {"HTTPS://example.com", "https://example.com"},
      {"https://user:pw@example.com:8443/x", "https://example.com:8443"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:0080/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"ws://example.com:80/s", "ws://example.com"},
      {"wss://example.com:443/s", "wss://example.com"},
      {"ftp://example.com:21/f", "ftp://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://bücher.example/x", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.example/x", "https://xn--bcher-kva.example"},
      {"blob:https://example.com:443/1234-abcd", "https://example.com"},
      {"blob:ftp://example.com/x", std::nullopt},
      {"blob:blob:https://example.com/x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/plain,hello", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"custom://example.com/x", std::nullopt},
      {"example.com/no-scheme", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_origin(c.address), c.origin) << c.address;
  }
}

// The store with the home file host's origin: which addresses get the token.
class HttpSession : public NetTest {};

TEST_F(HttpSession, TokenOnlyForTheStoredOrigin) {
  std::string files = build_settings().eu_files_base;  // https://127.0.0.1:PORT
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
  remember_session(Session{*origin_of_files("eu"), ""});
  EXPECT_EQ(session_token_for(files + "/a"), std::optional<std::string>(""));

  // With a named host: its subdomains are other origins.
  BuildSettings saved = build_settings();
  BuildSettings named = saved;
  named.eu_files_base = "https://files.example";
  override_build_settings(named);
  remember_session(Session{"https://files.example", "tok"});
  EXPECT_TRUE(session_token_for("https://files.example:443/a").has_value());
  EXPECT_FALSE(session_token_for("https://cdn.files.example/a").has_value());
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
  EXPECT_EQ(refusal_for_status(401, address)->display(),
            "Файлы сборки выдаются только после входа в аккаунт");
  remember_session(Session{*origin_of_files("eu"), ""});
  EXPECT_EQ(refusal_for_status(401, address)->display(),
            "Сервер файлов не принял сессию. Выйдите из аккаунта и войдите заново");
  EXPECT_EQ(refusal_for_status(401, build_settings().eu_api_base + "/x")->display(),
            "Файлы сборки выдаются только после входа в аккаунт");
  EXPECT_EQ(refusal_for_status(403, address)->kind(), ErrorKind::Auth);
  EXPECT_FALSE(refusal_for_status(404, address).has_value());
  EXPECT_FALSE(refusal_for_status(429, address).has_value());
}

// ---------------------------------------------------------------------------------------------

class HttpClient : public NetTest {};

TEST_F(HttpClient, GetBytesWholeBodyWithTheClientsHeaders) {
  std::string url = base("eu-files") + gen_path("doc", 300000);
  auto r = runtime::block_on(get_bytes(url, test::kTestBound));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, gen_bytes("doc", 0, 300000));
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  std::map<std::string, std::string> headers(log[0].headers.begin(), log[0].headers.end());
  EXPECT_EQ(headers["user-agent"], "PellomireLauncher/0.1.0 (+" + build_settings().site_url + ")");
  EXPECT_EQ(headers.count("accept-encoding"), 0u);
  EXPECT_FALSE(log[0].authorization.has_value());
}

TEST_F(HttpClient, CompressedBodyComesBackAsSent) {
  std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
  c().put_file("eu-files", "/packed.txt", gz, "text/plain");
  c().faults().add(FaultRule{
      .host = "eu-files", .path = "/packed.txt", .headers = {{"Content-Encoding", "gzip"}}});
  auto r = runtime::block_on(get_bytes(base("eu-files") + "/packed.txt", test::kTestBound));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, gz);
}

TEST_F(HttpClient, TokenTravelsToTheFileHostOnly) {
  remember_session(Session{*origin_of_files("eu"), "tok-1"});
  for (const char* host : {"eu-files", "eu-api", "site"}) {
    auto r = runtime::block_on(get_bytes(base(host) + "/probe-target", test::kTestBound));
    (void)r;
  }
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& req : log) {
    if (req.host == "eu-files") {
      EXPECT_EQ(req.authorization, std::optional<std::string>("Bearer tok-1"));
    } else {
      EXPECT_FALSE(req.authorization.has_value()) << req.host;
    }
  }
}

TEST_F(HttpClient, TokenFollowsTheRewriteToTheOtherRegion) {
  remember_session(Session{*origin_of_files("eu"), "tok-ru"});
  apply_region(region_table()[1]);
  auto r = runtime::block_on(get_bytes(base("eu-files") + gen_path("r", 10), test::kTestBound));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].host, "ru-files");
  EXPECT_EQ(log[0].authorization, std::optional<std::string>("Bearer tok-ru"));
}

TEST_F(HttpClient, RedirectToAnotherOriginDropsTheToken) {
  remember_session(Session{*origin_of_files("eu"), "tok-2"});
  auto away = runtime::block_on(get_bytes(base("eu-files") + "/hop-away", test::kTestBound));
  ASSERT_TRUE(away.ok()) << away.error().display();
  EXPECT_EQ(*away, "landed");
  auto home = runtime::block_on(get_bytes(base("eu-files") + "/hop-home", test::kTestBound));
  ASSERT_TRUE(home.ok()) << home.error().display();
  auto log = requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/hop-away");
  EXPECT_EQ(log[0].authorization, std::optional<std::string>("Bearer tok-2"));
  EXPECT_EQ(log[1].host, "eu-api");  // same address, another port
  EXPECT_EQ(log[1].path, "/landing");
  EXPECT_FALSE(log[1].authorization.has_value());
  // Within the origin the header stays.
  EXPECT_EQ(log[3].path, "/landing-home");
  EXPECT_EQ(log[3].authorization, std::optional<std::string>("Bearer tok-2"));
}

TEST_F(HttpClient, RedirectToAnotherSchemeIsNotFollowed) {
  auto r = runtime::block_on(get_bytes(base("eu-files") + "/hop-file", test::kTestBound));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

TEST(HttpPlain, OnlyToLoopbackAndOnlyInDevelopmentBuilds) {
  struct Case {
    const char* address;
    bool development;  // allowed in a development build
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:1/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:8080/", true},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://example.com/", false},
      {"http://localhost.example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://[::2]/", false},
      {"https://127.0.0.1/", false},  // not plain at all
      {"ftp://127.0.0.1/", false},
      {"not an address", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(http::plain_http_allowed(k.address, true), k.development) << k.address;
    EXPECT_FALSE(http::plain_http_allowed(k.address, false)) << k.address;
  }
}

TEST_F(HttpClient, HttpsAllTheWayRedirectsIncluded) {
  test::PlainHttpServer plain("over http");
  for (int status : {301, 302, 303, 307, 308}) {
    c().faults().add(FaultRule{.host = "eu-files",
                               .path = "/to-plain",
                               .status = status,
                               .headers = {{"Location", plain.url("/landing")}}});
    http::Request req;
    req.url = base("eu-files") + "/to-plain";
    req.max_body = test::kTestBound;
    auto r = runtime::block_on(http::send(req));
    ASSERT_FALSE(r.ok()) << status << ": " << r->body;
    EXPECT_EQ(r.error().kind, http::FailureKind::Transport) << status;
    EXPECT_NE(source_chain_text(r.error().source).find(plain.url("/landing")), std::string::npos)
        << source_chain_text(r.error().source);
  }
  EXPECT_EQ(plain.hits(), 0);

  // A request to plain http off loopback is refused before anything is sent anywhere.
  for (const char* address : {"http://example.invalid/x", "ftp://127.0.0.1/x"}) {
    http::Request req;
    req.url = address;
    req.max_body = test::kTestBound;
    auto r = runtime::block_on(http::send(req));
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error().kind, http::FailureKind::Build) << address;
  }
  // The tests' own loopback servers are still reachable in this development build, and https
  // itself is fine.
  for (const std::string& address : {plain.url("/direct"), base("eu-files") + gen_path("s", 10)}) {
    http::Request req;
    req.url = address;
    req.max_body = test::kTestBound;
    auto r = runtime::block_on(http::send(req));
    EXPECT_TRUE(r.ok()) << address << ": " << source_chain_text(r.error().source);
  }
  EXPECT_EQ(plain.hits(), 1);
}

TEST_F(HttpClient, ARequestWithoutABoundIsNeverSent) {
  http::Request req;
  req.url = base("eu-files") + gen_path("unbounded", 10);
  auto r = runtime::block_on(http::send(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Build);
  EXPECT_EQ(source_chain_text(r.error().source),
            "error building request: no bound on the answer's body");
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpClient, ALongerBodyThanTakenEndsTheExchangeAtTheLimit) {
  constexpr std::uint64_t kLimit = 1 << 20;
  // Sizes far past anything the client could hold, sent only as far as it reads.
  struct Case {
    const char* what;
    FaultRule rule;
    bool sink;
    bool fits;
  };
  const Case cases[] = {
      {"two gigabytes announced", {.status = 200, .generated_bytes = 2ull << 30}, false, false},
      {"two gigabytes into a sink", {.status = 200, .generated_bytes = 2ull << 30}, true, false},
      {"two gigabytes without their length",
       {.status = 200, .generated_bytes = 2ull << 30, .hide_length = true},
       false,
       false},
      {"a body without end", {.status = 200, .endless = true}, false, false},
      {"a body without end into a sink", {.status = 200, .endless = true}, true, false},
      {"exactly the limit", {.status = 200, .generated_bytes = kLimit}, false, true},
      {"one byte more", {.status = 200, .generated_bytes = kLimit + 1}, false, false},
  };
  struct Counting : http::BodySink {
    bool on_head(const http::Head&) override { return true; }
    bool on_data(std::string_view chunk) override {
      taken += chunk.size();
      return true;
    }
    std::uint64_t taken = 0;
  };
  for (const Case& k : cases) {
    FaultRule rule = k.rule;
    rule.host = "eu-files";
    rule.path = "/huge.json";
    c().faults().add(rule);
    http::Request req;
    req.url = base("eu-files") + "/huge.json";
    req.max_body = kLimit;
    Counting counting;
    auto r = runtime::block_on(http::send(req, k.sink ? &counting : nullptr));
    if (k.fits) {
      ASSERT_TRUE(r.ok()) << k.what << ": " << core::source_chain_text(r.error().source);
      EXPECT_EQ(r->body.size(), kLimit) << k.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().kind, http::FailureKind::TooLarge) << k.what;
    EXPECT_EQ(core::source_chain_text(r.error().source),
              "error reading response body: the answer is longer than the 1048576 bytes taken")
        << k.what;
    EXPECT_LE(counting.taken, kLimit) << k.what;
    EXPECT_EQ(r.error().max_body, kLimit) << k.what;
  }
}

TEST_F(HttpClient, GetBytesPastItsBoundNamesTheAddressAndTheBound) {
  const std::string address = base("eu-files") + "/grown.json";
  struct Case {
    FaultRule rule;
    std::uint64_t bound;
    const char* shown;
  };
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
  auto whole = runtime::block_on(get_bytes(address, 88));
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(whole->size(), 88u);
}

TEST_F(HttpClient, TokenThatCannotBeAHeaderIsNeverSent) {
  for (std::string bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("x\x7f"), std::string("\x01")}) {
    remember_session(Session{*origin_of_files("eu"), bad});
    auto r = runtime::block_on(get_bytes(base("eu-files") + gen_path("t", 1), test::kTestBound));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().display().find(bad), std::string::npos);
  }
  EXPECT_TRUE(requests().empty());
  remember_session(Session{*origin_of_files("eu"), "with\ttab"});
  auto ok = runtime::block_on(get_bytes(base("eu-files") + gen_path("t", 1), test::kTestBound));
  EXPECT_TRUE(ok.ok());
}

TEST_F(HttpClient, StatusRulesAndTheAddressTheyName) {
  remember_session(Session{*origin_of_files("eu"), "tok"});
  apply_region(region_table()[1]);
  std::string given = base("eu-files") + "/status-target";
  std::string sent = base("ru-files") + "/status-target";
  struct Case {
    int status;
    std::string display;  // empty: success
  };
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
    this->c().faults().add(FaultRule{.host = "ru-files",
                                     .path = "/status-target",
                                     .times = -1,
                                     .status = c.status,
                                     .body = c.status == 204 || c.status == 304 ? "" : "page"});
    auto r = runtime::block_on(get_bytes(given, test::kTestBound));
    if (c.display.empty()) {
      EXPECT_TRUE(r.ok()) << c.status << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST_F(HttpClient, FailedConnectionReadsAsAChain) {
  auto r = runtime::block_on(get_bytes("https://127.0.0.1:1/x", test::kTestBound));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), ErrorKind::Http);
  // The player reads the cause in Russian; the log keeps curl's chain, each cause once.
  EXPECT_EQ(r.error().display(),
            "ошибка сети при запросе https://127.0.0.1:1/x: сервер отклонил соединение");
  std::string text = log_core_error(r.error());
  EXPECT_TRUE(
      text.starts_with("ошибка сети при запросе https://127.0.0.1:1/x: error sending request: "))
      << text;
  EXPECT_NE(text.find("Failed to connect to 127.0.0.1 port 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("Couldn't connect to server"), text.rfind("Couldn't connect to server"))
      << text;
  EXPECT_EQ(fmt::format("{}", r.error()), text);
}

TEST_F(HttpClient, ADocumentIsTriedAgainOnWhatIsTransientAndOnlyThat) {
  using std::chrono::milliseconds;
  const std::string path = gen_path("doc", 3000);
  const std::string address = base("eu-files") + path;
  const std::string body = gen_bytes("doc", 0, 3000);
  struct Case {
    const char* name;
    FaultRule fault;  // taken once
    std::size_t requests;
    std::vector<milliseconds> pauses;
    std::string error;  // empty: the document arrives whole
  };
  const std::string failed = "ошибка сети при запросе " + address + " (тестовый документ): ";
  const Case cases[] = {
      {"503", {.status = 503, .body = "busy"}, 2, {milliseconds(400)}, ""},
      {"429 with Retry-After", {.status = 429, .retry_after = "2"}, 2, {milliseconds(2400)}, ""},
      {"a cut body", {.cut_after = 100}, 2, {milliseconds(400)}, ""},
      {"502 from a gateway", {.status = 502}, 2, {milliseconds(400)}, ""},
      {"404", {.status = 404, .body = "no"}, 1, {}, failed + "сервер ответил 404: файл не найден"},
      {"403", {.status = 403}, 1, {}, "Сервер отказал в доступе к " + address},
      {"400", {.status = 400}, 1, {}, failed + "сервер ответил 400: неверный запрос"},
  };
  for (const Case& k : cases) {
    c().faults().clear();
    c().requests().clear();
    pauses_->clear();
    FaultRule rule = k.fault;
    rule.path = path;
    c().faults().add(rule);
    auto r = runtime::block_on(get_bytes(address, test::kTestBound, "тестовый документ"));
    EXPECT_EQ(requests().size(), k.requests) << k.name;
    EXPECT_EQ(pauses_->pauses(), k.pauses) << k.name;
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().display();
      EXPECT_EQ(*r, body) << k.name;
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error().display(), k.error) << k.name;
    }
  }

  // The same fault on every try: four tries with the download engine's pauses, then a text
  // that names the document, its address and the cause in Russian.
  struct Always {
    FaultRule fault;
    std::string cause;
  };
  const Always always[] = {
      {{.status = 503}, "сервер ответил 503: служба временно недоступна"},
      {{.status = 429, .retry_after = "0"}, "сервер ответил 429: слишком много запросов"},
      {{.cut_after = 100}, "ответ сервера оборвался: данные пришли не целиком"},
  };
  for (const Always& k : always) {
    c().faults().clear();
    c().requests().clear();
    pauses_->clear();
    FaultRule rule = k.fault;
    rule.path = path;
    rule.times = -1;
    c().faults().add(rule);
    auto r = runtime::block_on(get_bytes(address, test::kTestBound, "тестовый документ"));
    ASSERT_FALSE(r.ok()) << k.cause;
    EXPECT_EQ(r.error().display(), failed + k.cause);
    EXPECT_EQ(requests().size(), 4u) << k.cause;
    EXPECT_EQ(pauses_->pauses(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(800), milliseconds(1600)}))
        << k.cause;
  }
}

TEST_F(HttpClient, TriesAndPausesStayWithinTheRequestsTimeLimit) {
  const std::string path = gen_path("bounded", 100);
  c().faults().add(FaultRule{.path = path, .times = -1, .status = 503});
  http::Request req = http_get(base("eu-files") + path, test::kTestBound);
  // 400 ms and 800 ms fit in 2 s, the third pause of 1.6 s does not.
  req.timeout = std::chrono::seconds(2);
  auto r = runtime::block_on(http::send_retried(std::move(req), "bounded"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.status, 503);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(pauses_->pauses(),
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400),
                                                    std::chrono::milliseconds(800)}));
}

TEST_F(HttpClient, SchemesOtherThanHttpAreRefused) {
  for (const char* address :
       {"ftp://127.0.0.1:1/x", "file:///etc/hostname", "gopher://127.0.0.1/"}) {
    auto r = runtime::block_on(get_bytes(address, test::kTestBound));
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error().kind(), ErrorKind::Http) << address;
  }
}

TEST_F(HttpClient, UntrustedCertificateFails) {
  // The system's store does not know the community's CA.
  BuildSettings saved = build_settings();
  BuildSettings s = saved;
  s.ca_file.reset();
  override_build_settings(s);
  auto r = runtime::block_on(get_bytes(base("eu-files") + gen_path("tls", 10), test::kTestBound));
  override_build_settings(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ошибка сети при запросе " + base("eu-files") +
                                     gen_path("tls", 10) +
                                     ": сертификат сервера не принят: соединение небезопасно");
  EXPECT_NE(log_core_error(r.error()).find("certificate"), std::string::npos)
      << log_core_error(r.error());
}

TEST_F(HttpClient, TimeLimitCoversTheWholeExchange) {
  // An answer that would take an hour: only the request's own limit can end the wait.
  c().faults().add(FaultRule{.host = "eu-api", .path = "/slow", .delay = std::chrono::hours(1)});
  http::Request req;
  req.max_body = test::kTestBound;
  req.url = base("eu-api") + "/slow";
  req.timeout = std::chrono::milliseconds(300);
  auto r = runtime::block_on(http::send(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Timeout);
}

TEST_F(HttpClient, PostBodiesAndForms) {
  http::Request json;
  json.max_body = test::kTestBound;
  json.method = "POST";
  json.url = base("eu-api") + "/echo";
  json.json_body(R"({"a":1})");
  auto r = runtime::block_on(http::send(json));
  ASSERT_TRUE(r.ok()) << source_chain_text(r.error().source);
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "application/json\n{\"a\":1}");

  http::Request form;
  form.max_body = test::kTestBound;
  form.method = "POST";
  form.url = base("eu-api") + "/echo";
  form.form.push_back({"file", std::string("\x89PNG\0\1", 6), "skin.png", "image/png"});
  form.form.push_back({"model", "slim", std::nullopt, std::nullopt});
  auto f = runtime::block_on(http::send(form));
  ASSERT_TRUE(f.ok()) << source_chain_text(f.error().source);
  EXPECT_TRUE(f->body.starts_with("multipart/form-data; boundary=")) << f->body;
  EXPECT_NE(f->body.find("[file|skin.png|image/png|" + std::string("\x89PNG\0\1", 6) + "]"),
            std::string::npos);
  EXPECT_NE(f->body.find("[model|||slim]"), std::string::npos);
}

TEST_F(HttpClient, HeaderInjectionIsRefusedBeforeSending) {
  http::Request req;
  req.max_body = test::kTestBound;
  req.url = base("eu-api") + "/x";
  req.header("x-test", "a\r\nx-evil: 1");
  auto r = runtime::block_on(http::send(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Build);
  EXPECT_TRUE(requests().empty());
}

runtime::Task<std::optional<Result<http::Response, http::Failure>>> send_for_spawn(
    http::Request req, http::BodySink* sink) {
  auto r = co_await http::send(std::move(req), sink);
  co_return std::optional<Result<http::Response, http::Failure>>(std::move(r));
}

// Cancels the awaiting task as soon as the first chunk of a slow body has arrived.
class CancelOnFirstChunk : public http::BodySink {
 public:
  CancelOnFirstChunk(asio::strand<asio::any_io_executor> strand, asio::cancellation_signal& signal)
      : strand_(strand), signal_(signal) {}
  bool on_head(const http::Head&) override { return true; }
  bool on_data(std::string_view) override {
    if (!fired_) {
      fired_ = true;
      asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    }
    return true;
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal& signal_;
  bool fired_ = false;
};

TEST_F(HttpClient, CancellingTheTaskStopsTheTransferAtOnce) {
  c().faults().add(FaultRule{.host = "eu-files",
                             .path = "/gen/slow/*",
                             .slow = community::SlowBody{4096, std::chrono::hours(1)}});
  auto strand = asio::make_strand(runtime::executor());
  asio::cancellation_signal signal;
  CancelOnFirstChunk sink(strand, signal);
  http::Request req;
  req.max_body = test::kTestBound;
  req.url = base("eu-files") + gen_path("slow", 65536);
  std::promise<std::optional<Result<http::Response, http::Failure>>> done;
  auto task = send_for_spawn(req, &sink);
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(
          signal.slot(),
          [&done](std::exception_ptr, std::optional<Result<http::Response, http::Failure>> r) {
            done.set_value(std::move(r));
          }));
  auto result = done.get_future().get();
  ASSERT_TRUE(result.has_value());
  auto& r = *result;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Cancelled);
  EXPECT_TRUE(r.error().head_received);
}

// A plain HTTP server on loopback that answers the first request of its first connection and
// keeps that connection open, then closes it when the next request arrives on it, answering
// nothing: what a server that drops an idle kept-alive connection looks like to a client that
// has just taken the connection again. Every later connection is answered and closed.
class DroppingServer {
 public:
  DroppingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingServer() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void run() {
    for (int n = 0;; ++n) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
      asio::streambuf in;
      if (!read_request(s, in)) continue;
      if (n == 0) {
        asio::write(
            s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")),
            ec);
        if (read_request(s, in)) s.close();
        continue;
      }
      asio::write(s,
                  asio::buffer(std::string_view(
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nagain")),
                  ec);
    }
  }
  bool read_request(asio::ip::tcp::socket& s, asio::streambuf& in) {
    boost::system::error_code ec;
    std::size_t n = asio::read_until(s, in, "\r\n\r\n", ec);
    if (ec) return false;
    in.consume(n);
    ++requests_;
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

TEST(HttpReuse, ARequestGoesAgainWhenItsKeptConnectionWasDropped) {
  DroppingServer server;
  http::Request first;
  first.max_body = test::kTestBound;
  first.url = server.url("/first");
  auto a = runtime::block_on(http::send(first));
  ASSERT_TRUE(a.ok()) << source_chain_text(a.error().source);
  EXPECT_EQ(a->body, "first");
  http::Request again;
  again.max_body = test::kTestBound;
  again.url = server.url("/again");
  auto b = runtime::block_on(http::send(again));
  ASSERT_TRUE(b.ok()) << source_chain_text(b.error().source);
  EXPECT_EQ(b->body, "again");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 3);
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::reason_phrase(404), std::optional<std::string_view>("Not Found"));
  EXPECT_EQ(http::reason_phrase(429), std::optional<std::string_view>("Too Many Requests"));
  EXPECT_FALSE(http::reason_phrase(299).has_value());
  EXPECT_FALSE(http::reason_phrase(600).has_value());
  EXPECT_EQ(http::status_error(600).text, "сервер ответил 600");
  EXPECT_EQ(http::status_error(600).library_text, "HTTP status code (600 <unknown status code>)");
  EXPECT_EQ(http::status_error(503).text, "сервер ответил 503: служба временно недоступна");
  EXPECT_EQ(http::status_words(302), "302 (адрес временно перенесён)");
}

}  // namespace
}  // namespace pellomire::core
