// The shared HTTP client against the demo community over loopback: what it sends, where it may
// go, its bounds, its failures and its retries.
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
#include "core/foundation/file_host.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/settings.hpp"
#include "core/foundation/url.hpp"
#include "tests/support/net_support.hpp"

namespace pellomire::core {
namespace {

namespace asio = boost::asio;
using community::FaultRule;
using community::gen_bytes;
using community::gen_path;
using test::NetTest;

// Runs the HTTP client end to end: a test plants a FaultRule or asks for a generated path, runs
// the coroutine with block_on, then compares the outcome with the community server's request log.
// Tests through get_bytes see the layer that retries and words errors for the player, while those
// through http::send see the raw failure with its kind and source chain. Fault rules, logged
// requests and recorded pauses live in the fixture, so loops that count them clear them on each
// pass. The connection reuse test stands apart from the fixture and brings its own socket server.
class HttpClient : public NetTest {};

TEST_F(HttpClient, GetBytesWholeBodyWithTheClientsHeaders) {
  // The path carries the seed and the length, and gen_bytes recomputes the same 300000 bytes, so
  // the comparison needs no stored file.
  std::string url = base("eu-files") + gen_path("doc", 300000);
  auto r = runtime::block_on(get_bytes(url, test::kTestBound));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, gen_bytes("doc", 0, 300000));
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  std::map<std::string, std::string> headers(log[0].headers.begin(), log[0].headers.end());
  // Indexing a missing header yields an empty string, so an absent user-agent fails the comparison
  // instead of crashing.
  EXPECT_EQ(headers["user-agent"], "PellomireLauncher/0.1.0 (+" + build_settings().site_url + ")");
  // Counting tells an absent header from an empty one; the client must not offer any encoding.
  EXPECT_EQ(headers.count("accept-encoding"), 0u);
  EXPECT_FALSE(log[0].authorization.has_value());
}

TEST_F(HttpClient, CompressedBodyComesBackAsSent) {
  // The length is given because the data holds zero bytes: built from a plain C string, it would
  // end after three bytes. 21 also leaves out the literal's own terminator.
  std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
  c().put_file("eu-files", "/packed.txt", gz, "text/plain");
  // The answer declares gzip, yet the body must come back byte for byte, so the client may not
  // unpack it on the strength of the header.
  c().faults().add(FaultRule{
      .host = "eu-files", .path = "/packed.txt", .headers = {{"Content-Encoding", "gzip"}}});
  auto r = runtime::block_on(get_bytes(base("eu-files") + "/packed.txt", test::kTestBound));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, gz);
}

TEST_F(HttpClient, RedirectToAnotherOriginDropsTheToken) {
  // The token is tied to the origin of the eu-files base, which is what the two redirects below
  // are measured against.
  remember_session(Session{*url_origin(build_settings().eu_files_base), "tok-2"});
  auto away = runtime::block_on(get_bytes(base("eu-files") + "/hop-away", test::kTestBound));
  ASSERT_TRUE(away.ok()) << away.error().display();
  EXPECT_EQ(*away, "landed");
  auto home = runtime::block_on(get_bytes(base("eu-files") + "/hop-home", test::kTestBound));
  ASSERT_TRUE(home.ok()) << home.error().display();
  auto log = requests();
  // Each call logs two requests, the redirect and its target: entries 0 and 1 belong to the hop
  // away, 2 and 3 to the hop within the origin.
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

TEST_F(HttpClient, HttpsAllTheWayRedirectsIncluded) {
  test::PlainHttpServer plain("over http");
  // The five redirect statuses are tried one by one. A rule is used up by one request, so each
  // pass plants a new one on the same path.
  for (int status : {301, 302, 303, 307, 308}) {
    c().faults().add(FaultRule{.host = "eu-files",
                               .path = "/to-plain",
                               .status = status,
                               .headers = {{"Location", plain.url("/landing")}}});
    http::Request req;
    req.url = base("eu-files") + "/to-plain";
    req.max_body = test::kTestBound;
    auto r = runtime::block_on(http::send(req));
    // The message reads r->body only when the assertion fails, and that is when r holds a
    // response.
    ASSERT_FALSE(r.ok()) << status << ": " << r->body;
    // The kind is Transport, not Build, because the first request was valid and went out; the
    // refusal comes while following its answer.
    EXPECT_EQ(r.error().kind, http::FailureKind::Transport) << status;
    // The chain has to name the refused target, otherwise the log would show only the address
    // first asked for.
    EXPECT_NE(source_chain_text(r.error().source).find(plain.url("/landing")), std::string::npos)
        << source_chain_text(r.error().source);
  }
  // Checked after all five passes: a refused redirect must not even reach the target's server.
  EXPECT_EQ(plain.hits(), 0);

  // A request to plain http off loopback is refused before anything is sent anywhere.
  for (const char* address : {"http://example.invalid/x", "ftp://127.0.0.1/x"}) {
    http::Request req;
    req.url = address;
    req.max_body = test::kTestBound;
    auto r = runtime::block_on(http::send(req));
    ASSERT_FALSE(r.ok()) << address;
    // The ftp address is on loopback and still refused, so the loopback exception covers plain
    // http only.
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
  // One hit, from /direct; the other address in the loop belongs to the community's https host.
  EXPECT_EQ(plain.hits(), 1);
}

TEST_F(HttpClient, ARequestWithoutABoundIsNeverSent) {
  http::Request req;
  // max_body stays unset here, and that alone makes the request unsendable.
  req.url = base("eu-files") + gen_path("unbounded", 10);
  auto r = runtime::block_on(http::send(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Build);
  EXPECT_EQ(source_chain_text(r.error().source),
            "error building request: no bound on the answer's body");
  // An empty log shows that the refusal came before any request went out.
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpClient, ALongerBodyThanTakenEndsTheExchangeAtTheLimit) {
  // 1 << 20 is 1048576, the number that the expected error text below spells out.
  constexpr std::uint64_t kLimit = 1 << 20;
  // Sizes far past anything the client could hold, sent only as far as it reads.
  struct Case {
    const char* what;
    FaultRule rule;
    // Selects whether the body goes to a BodySink or is gathered in the response; the limit holds
    // for both.
    bool sink;
    // True only when the body is no longer than the limit.
    bool fits;
  };
  // An announced length can be refused from the head, while a hidden or endless one can only be
  // caught by counting what arrives. The limit is inclusive: 1048576 bytes pass and 1048577 fail.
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
    // Returning true every time means the sink itself never ends the exchange, so a stop can come
    // only from the client's limit.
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
    // A new counter for each case; it stays at zero where no sink is passed.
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
    // The chunk that would cross the limit must not be handed on, so a sink never sees more than
    // it was promised.
    EXPECT_LE(counting.taken, kLimit) << k.what;
    // The failure carries the bound it broke, so a caller can report it without keeping the
    // request.
    EXPECT_EQ(r.error().max_body, kLimit) << k.what;
  }
}

TEST_F(HttpClient, FailedConnectionReadsAsAChain) {
  // Nothing is expected to listen on port 1, so the connection is refused at once and no fault
  // rule is needed.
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
  // The first and the last place found are the same, so the phrase does not occur twice in the
  // chain.
  EXPECT_EQ(text.find("Couldn't connect to server"), text.rfind("Couldn't connect to server"))
      << text;
  // Formatting the error gives the log's text with the full chain, not the shorter display() text.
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
    // Counts the first try too, so 2 means one retry and 1 means none.
    std::size_t requests;
    std::vector<milliseconds> pauses;
    std::string error;  // empty: the document arrives whole
  };
  // The document's name follows the address in parentheses. The 403 case does not use this prefix,
  // since a refusal of access has a sentence of its own.
  const std::string failed = "ошибка сети при запросе " + address + " (тестовый документ): ";
  // Retry-After is added to the regular pause rather than replacing it: 2 s plus the first 400 ms
  // gives 2400 ms. The 404, 403 and 400 answers would not change on another try, so they expect
  // one request and no pause.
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
    // Faults, log and pauses all start empty on each pass, because the counts below are for one
    // case alone.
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
    // Planted with times = -1 below, so that no try gets past it.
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
    // With -1 the rule is not used up, unlike the single-use rules in the loop above.
    rule.times = -1;
    c().faults().add(rule);
    auto r = runtime::block_on(get_bytes(address, test::kTestBound, "тестовый документ"));
    ASSERT_FALSE(r.ok()) << k.cause;
    EXPECT_EQ(r.error().display(), failed + k.cause);
    // Four requests have three pauses between them, each double the one before. The Retry-After of
    // 0 adds nothing, so the 429 case shares the same list.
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
  // A 503 is still an answer at this level: send_retried hands back the last response, and the
  // caller has to look at the status.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.status, 503);
  // After two pauses 1.2 s of the 2 s are spent. A third would bring the sum to 2.8 s, so the
  // third answer is the final one.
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
  // One copy is changed and the other kept, because the override replaces the settings for the
  // whole process.
  BuildSettings s = saved;
  s.ca_file.reset();
  override_build_settings(s);
  auto r = runtime::block_on(get_bytes(base("eu-files") + gen_path("tls", 10), test::kTestBound));
  // Restored before the first assertion: a failing ASSERT returns from the test and would leave
  // later tests without the CA file.
  override_build_settings(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ошибка сети при запросе " + base("eu-files") +
                                     gen_path("tls", 10) +
                                     ": сертификат сервера не принят: соединение небезопасно");
  // The player's text is in Russian only; the log must still hold the English cause.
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
  // The echo answers with the content type, a line break and the body, so one comparison covers
  // both what json_body labels and what it sends.
  EXPECT_EQ(r->body, "application/json\n{\"a\":1}");

  http::Request form;
  form.max_body = test::kTestBound;
  form.method = "POST";
  form.url = base("eu-api") + "/echo";
  // The length of 6 keeps the zero byte and the one after it; as a C string the value would end
  // after four bytes.
  form.form.push_back({"file", std::string("\x89PNG\0\1", 6), "skin.png", "image/png"});
  form.form.push_back({"model", "slim", std::nullopt, std::nullopt});
  auto f = runtime::block_on(http::send(form));
  ASSERT_TRUE(f.ok()) << source_chain_text(f.error().source);
  // Only the start is compared, as the boundary is picked by the client.
  EXPECT_TRUE(f->body.starts_with("multipart/form-data; boundary=")) << f->body;
  // The echo prints each part as name, file name, type and value between bars. Finding the six
  // bytes here shows that a zero byte survives the form.
  EXPECT_NE(f->body.find("[file|skin.png|image/png|" + std::string("\x89PNG\0\1", 6) + "]"),
            std::string::npos);
  // A part without file name and type shows as empty fields, so a plain field is not sent as a
  // file.
  EXPECT_NE(f->body.find("[model|||slim]"), std::string::npos);
}

TEST_F(HttpClient, HeaderInjectionIsRefusedBeforeSending) {
  http::Request req;
  req.max_body = test::kTestBound;
  req.url = base("eu-api") + "/x";
  // The line break would end this header and begin a second one, so the request must fail while it
  // is being built.
  req.header("x-test", "a\r\nx-evil: 1");
  auto r = runtime::block_on(http::send(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Build);
  EXPECT_TRUE(requests().empty());
}

// Wraps the result in an optional because co_spawn passes a default-constructed value to its
// handler when the task throws; an empty optional marks that case. The request is taken by value
// and lives in the coroutine's frame, while the sink is only pointed to and must outlive the task.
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
    // Later chunks must not emit again, so only the first one posts the signal.
    if (!fired_) {
      fired_ = true;
      // Posted to the strand the task runs on, so the signal is not emitted from inside the
      // transfer's own callback or alongside the task.
      asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    }
    // Still true after firing: the transfer has to end through the cancellation, not because the
    // sink declined more data.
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
  // co_spawn takes the cancellation slot from its completion handler, so binding it there is what
  // connects signal to the task.
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(
          signal.slot(),
          [&done](std::exception_ptr, std::optional<Result<http::Response, http::Failure>> r) {
            done.set_value(std::move(r));
          }));
  // Blocks this thread until the handler has run, which also keeps signal, sink and done alive for
  // as long as the task uses them.
  auto result = done.get_future().get();
  ASSERT_TRUE(result.has_value());
  auto& r = *result;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Cancelled);
  // The first chunk came after the head, and the failure has to remember that although the body
  // was cut.
  EXPECT_TRUE(r.error().head_received);
}

// A plain HTTP server on loopback that answers the first request of its first connection and
// keeps that connection open, then closes it when the next request arrives on it, answering
// nothing: what a server that drops an idle kept-alive connection looks like to a client that
// has just taken the connection again. Every later connection is answered and closed.
class DroppingServer {
 public:
  // Port 0 lets the system choose a free one, which url() reads back. The acceptor listens before
  // the thread starts, so an early client simply waits in the queue.
  DroppingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingServer() {
    // Set before the connection below, which exists only to wake the blocked accept. The other way
    // round, run() could miss the flag and go back to waiting, and join() would hang.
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
      // Tested before counting, so the destructor's wake-up connection never shows in
      // connections().
      if (ec || stopping_) return;
      ++connections_;
      // Shared by both reads on one connection, because read_until may take in bytes beyond the
      // blank line and they must not be lost.
      asio::streambuf in;
      if (!read_request(s, in)) continue;
      if (n == 0) {
        // Without a Connection header HTTP/1.1 keeps the connection open, so the client may use it
        // again.
        asio::write(
            s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")),
            ec);
        // Waits for the next request, counts it and closes without a word, which leaves the client
        // with a connection that died after sending.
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
    // Drops the head with its blank line and nothing more, which is enough for requests that have
    // no body.
    in.consume(n);
    ++requests_;
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // This flag and the two counters are shared between the test's thread and the server's, hence
  // the atomics.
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
  // Three requests over two connections: /first, /again on the kept connection, and /again once
  // more on a new one. The repeat happens inside http::send, as send_retried is not involved.
  EXPECT_EQ(server.requests(), 3);
}

}  // namespace
}  // namespace pellomire::core
