// Presence against the demo community's launcher API: what a heartbeat sends, how every answer
// form reads, the loop's pacing (pauses recorded, never waited), its log lines and attach
// orders, the orders that end it, the end-of-game report, the loop abandoned by a selection, and
// the community's scripted answers through its control endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "community/accounts.hpp"
#include "community/heartbeats.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/log.hpp"
#include "core/base/platform.hpp"
#include "core/base/version.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/region.hpp"
#include "core/launch/presence.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace asio = boost::asio;
using community::FaultRule;
using community::HeartbeatAnswer;
using runtime::block_on;
using namespace std::chrono_literals;
using Kind = HeartbeatAnswer::Kind;

// Appended to a host's base address in url(), and also the path by which faults are aimed at the
// heartbeat and the received requests are filtered, so all three stay in step.
constexpr const char* kPath = "/api/launcher/heartbeat";

// A reply in one line, so a table can say what it expects.
std::string describe(const Result<PresenceReply>& r) {
  // An error carries display(), the player's wording; the log wording comes from log_core_error
  // and is checked apart from this text.
  if (!r.ok()) return "error: " + r.error().display();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The chain goes by type, and its last branch takes whatever the three tests before it let
        // through, so a new reply form without a branch of its own would read as "signed out".
        if constexpr (std::is_same_v<T, PresenceReply::Orders>) {
          return fmt::format("orders {}s{}", v.interval.count(),
                             v.attach ? " attach " + *v.attach : "");
        } else if constexpr (std::is_same_v<T, PresenceReply::Close>) {
          return v.message ? "close: " + *v.message : "close";
        } else if constexpr (std::is_same_v<T, PresenceReply::Banned>) {
          return "banned: " + v.message;
        } else {
          return "signed out";
        }
      },
      r.value().value);
}

// Wraps the stop back into a reply so that both overloads give the same text: a close order reads
// "close: Техработы" whether one heartbeat or the whole loop returned it. This compiles as long as
// each form of PresenceStop is also a form of PresenceReply.
std::string describe(const PresenceStop& s) {
  return std::visit([](const auto& v) { return describe(Result<PresenceReply>(PresenceReply{v})); },
                    s);
}

// The fixture signs in the demo player and keeps one account and one presence, which beat() and
// run_loop() read at the moment of the call. A test may therefore change either member between
// heartbeats, and the next one carries the change.
class PresenceTest : public test::NetTest {
 protected:
  // The base set-up goes first, because the steps after it already talk to the community.
  // Heartbeats and scripted answers are cleared so that counts start from zero, the level drops to
  // debug because some tests match DEBUG lines, and the device gets a fixed value so that whole
  // bodies can be compared.
  void SetUp() override {
    NetTest::SetUp();
    beats().clear();
    beats().clear_script();
    presence_log.set_level(spdlog::level::debug);
    account = sign_in(community::kDemoPlayer);
    presence = new_presence("demo");
    presence.device = "0123456789abcdef0123456789abcdef";
  }
  // Puts back what outlives the fixture: the logger is held by reference, so its level would stay
  // at debug, and an unused scripted answer would stay queued in the community. The base tear-down
  // comes last, as beats() still needs what the base provides.
  void TearDown() override {
    presence_log.set_level(spdlog::level::info);
    beats().clear_script();
    NetTest::TearDown();
  }

  community::Heartbeats& beats() { return community::heartbeats(c()); }
  std::string auth_url() const { return base("eu-api"); }
  std::string url() const { return base("eu-api") + kPath; }

  // A refused sign-in marks the test as failed but does not stop it: the caller gets an empty
  // Account and goes on.
  Account sign_in(const std::string& nickname) {
    auto a = block_on(
        auth::authenticate(base("eu-api"), nickname, community::kDemoPassword, "presence-client"));
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : Account{};
  }

  // An empty `auth` stands for the eu-api address. The call blocks until the reply is read, so
  // heartbeats sent through here never overlap.
  Result<PresenceReply> beat(bool ended = false, const std::string& auth = "") {
    return block_on(send_heartbeat(auth.empty() ? auth_url() : auth, account, presence, ended));
  }

  // The loop until it stops, with the attach orders it passed on.
  PresenceStop run_loop(std::vector<std::string>* attached = nullptr) {
    // Returns when the loop meets an order that stops it, so the test has to queue a close, a ban
    // or a refusal beforehand. With recorded pauses that take no time, a loop without one would
    // keep sending heartbeats. A null `attached` drops the reports.
    return block_on(heartbeat_loop(
        [attached](std::string report) {
          if (attached) attached->push_back(std::move(report));
        },
        auth_url(), account, presence));
  }

  // The heartbeats the hosts received, answered or not.
  std::vector<community::LoggedRequest> heartbeat_requests() const {
    // Counts what reached the hosts, including requests that a fault held back or answered;
    // beats().all() can be shorter, as it is for the delayed request in the abandonment test.
    std::vector<community::LoggedRequest> out;
    for (auto& r : requests())
      if (r.path == kPath) out.push_back(std::move(r));
    return out;
  }

  // Matches level, logger name and the pack name given to new_presence, so lines of another pack
  // or another logger do not count.
  std::vector<std::string> presence_lines(const std::string& level) const {
    return log.matching(level + " pellomire_core::presence: demo: ");
  }

  spdlog::logger& presence_log = log::target("pellomire_core::presence");
  test::LogCapture log;
  Account account;
  Presence presence;
};

TEST_F(PresenceTest, TheHeartbeatCarriesThisRun) {
  // Every run has its own version-4 id.
  Presence other = new_presence("demo");
  // The id is a UUID written as 32 hex digits without dashes. Index 12 holds the version digit, 4,
  // and index 16 the variant digit, whose two top bits are 10: that leaves 8, 9, a or b.
  for (const auto& run : {presence.run, other.run}) {
    ASSERT_EQ(run.size(), 32u);
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;
    EXPECT_EQ(run[12], '4') << run;
    EXPECT_NE(std::string("89ab").find(run[16]), std::string::npos) << run;
  }
  EXPECT_NE(presence.run, other.run);
  EXPECT_FALSE(other.device);

  // The part that both bodies below share. Bodies are compared as whole strings, so the order of
  // keys counts too: device, ended, os, pack, run, version.
  const std::string tail = R"(,"os":"linux-x64","pack":"demo","run":")" + presence.run +
                           R"(","version":")" + launcher_version() + R"("})";
  // Trailing slashes of the address make no difference.
  EXPECT_EQ(describe(beat(false, auth_url() + "//")), "orders 20s");
  // An unset device must still be sent, as null. The key may not be left out: the community
  // answers 400 to a body without it, as the last test shows.
  presence.device.reset();
  EXPECT_EQ(describe(beat(true)), "orders 20s");  // the community answers an ended run 204

  auto received = beats().all();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body,
            R"({"device":"0123456789abcdef0123456789abcdef","ended":false)" + tail);
  EXPECT_EQ(received[1].body, R"({"device":null,"ended":true)" + tail);
  EXPECT_EQ(received[1].status, 204);
  EXPECT_EQ(received[0].nickname, community::kDemoPlayer);
  EXPECT_EQ(received[0].host, "eu-api");
  ASSERT_EQ(heartbeat_requests().size(), 2u);
  for (const auto& r : heartbeat_requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.authorization, "Bearer " + account.access_token);
  }

  // The other system's text, from the same builder.
  EXPECT_EQ(json::to_compact(heartbeat_request(presence, false, "windows-x64")),
            R"({"device":null,"ended":false)" + std::string(R"(,"os":"windows-x64")") +
                tail.substr(tail.find(",\"pack\"")));
  EXPECT_EQ(host_platform().presence_os(), "linux-x64");

  // The active region's API host takes it; errors name the address as built.
  apply_region(region_table()[1]);
  // beat() still passes the eu-api address, yet the fault waits on ru-api: it is hit because the
  // active region decides which host is really asked. The error text keeps the eu-api address it
  // was given. The fault serves one request, so the next heartbeat gets the usual 20 seconds.
  c().faults().add({.host = "ru-api", .path = kPath, .status = 500});
  EXPECT_EQ(describe(beat()), "error: ошибка сети при запросе " + url() +
                                  ": сервер ответил 500: внутренняя ошибка сервера");
  EXPECT_EQ(describe(beat()), "orders 20s");
  EXPECT_EQ(beats().all().back().host, "ru-api");
}

TEST_F(PresenceTest, AnswersReadByTheirForm) {
  const std::string unreadable = "error: ошибка сети при запросе " + url() + ": ";
  // After this prefix comes the body as the server sent it, which is why the rows below append
  // their own body to it.
  const std::string unexplained = "error: сервер отказал в сессии без объяснения: ";
  // What the player reads of an answer that is not one; the reader's words go to the log.
  const std::string not_one = unreadable + "сервер прислал не тот документ, что ожидался";
  // One scripted answer and how it must read. An empty `log` skips the check of the log wording,
  // and a row that fills it must also be an error.
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the reply described; an error's text may go on after it
    std::string log = {};  // what the log line says of it, where it says more
  };
  // Intervals are held between 5 and 300 seconds: 0 and 3 become 5, 301 becomes 300, and a missing
  // or null one becomes 20. A close order wins over interval and attach. An array is read by
  // position as interval, close, attach. In {"interval":-1} the number ends at character 14, hence
  // that column. Among the 401 answers, "Banned" is matched with its capital; a missing or null
  // message gets the stock text, while an empty one stays empty.
  const Case cases[] = {
      {204, "", "orders 20s"},
      {200, R"({"interval":120})", "orders 120s"},
      {200, R"({"interval":0})", "orders 5s"},
      {200, R"({"interval":3})", "orders 5s"},
      {200, R"({"interval":5})", "orders 5s"},
      {200, R"({"interval":301})", "orders 300s"},
      {200, R"({"interval":100000})", "orders 300s"},
      {200, R"({"interval":null})", "orders 20s"},
      {200, R"( {"extra":[1,{}]} )", "orders 20s"},
      {200, R"([60,null,{"report":"r-2"}])", "orders 60s attach r-2"},
      {200, R"({"interval":-1})", not_one + " (строка 1, столбец 14)",
       "invalid value: integer `-1`, expected u64"},
      {200, R"({"interval":12.5})", not_one, "invalid type: floating point `12.5`"},
      {200, R"({"interval":30,"interval":40})", not_one, "duplicate field `interval`"},
      {200, R"({"close":{}})", "close"},
      {200, R"({"close":{"message":null}})", "close"},
      {200, "{\"close\":{\"message\":\" \\t\xE3\x80\x80 \"}}", "close"},  // U+3000 is blank too
      {200, R"({"close":{"message":"  Техработы до 18:00 "}})", "close: Техработы до 18:00"},
      {200, R"({"close":null,"attach":{"report":"r-1"}})", "orders 20s attach r-1"},
      {200, R"({"interval":60,"close":{"message":"Пока"},"attach":{"report":"r-1"}})",
       "close: Пока"},
      {200, R"({"close":true})", not_one,
       "invalid type: boolean `true`, expected struct CloseOrder"},
      {200, R"({"interval":30,"attach":{}})", not_one, "missing field `report`"},
      {200, R"({"interval":30} x)", not_one, "trailing characters"},
      {200, "", unreadable + "сервер прислал пустой текст вместо ожидаемого документа",
       "EOF while parsing a value"},
      {401, R"({"error":"Banned"})", "banned: Аккаунт заблокирован"},
      {401, R"({"error":"Banned","errorMessage":null})", "banned: Аккаунт заблокирован"},
      {401, R"({"error":"Banned","errorMessage":""})", "banned: "},
      {401, R"({"error":"Banned","errorMessage":"Читы, до 1 мая"})", "banned: Читы, до 1 мая"},
      {401, R"({"error":"Unauthorized","errorMessage":"Войдите"})", "signed out"},
      {401, R"({"error":"banned"})", unexplained + R"({"error":"banned"})"},
      {401, R"({"error":null})", unexplained + R"({"error":null})"},
      {401, "", unexplained},
      {401, "not json", unexplained + "not json"},
      {403, "", unreadable + "сервер ответил 403: доступ запрещён"},
      {500, R"({"interval":30})", unreadable + "сервер ответил 500: внутренняя ошибка сервера"},
      {302, "", "error: неожиданный ответ 302 (адрес временно перенесён) от " + url()},
  };
  for (const auto& k : cases) {
    // The fault answers in place of the community and is used up by the one beat() that follows,
    // so rows do not leak into each other.
    c().faults().add({.host = "eu-api", .path = kPath, .status = k.status, .body = k.body});
    auto reply = beat();
    std::string got = describe(reply);
    EXPECT_EQ(got.substr(0, k.expected.size()), k.expected) << k.status << " " << k.body;
    if (!k.log.empty()) {
      ASSERT_FALSE(reply.ok()) << k.body;
      // The player's text names no reader detail; the same error, put into its log form, must
      // still say what the reader stumbled on.
      EXPECT_NE(log_core_error(reply.error()).find(k.log), std::string::npos)
          << log_core_error(reply.error());
    }
  }
  // A server that echoes the request gets neither of the account's tokens into a text that is
  // shown or logged: a ban's or a close order's message, a refusal, a report's number.
  struct Echo {
    int status;
    std::string body;
  };
  // Both tokens go through all four places where server text ends up in a reply: the ban message,
  // the unexplained refusal, the close message and the report number.
  for (const std::string& token : {account.access_token, account.client_token}) {
    for (const Echo& echo : {
             Echo{401, R"({"error":"Banned","errorMessage":"token )" + token + R"("})"},
             Echo{401, R"({"error":")" + token + R"("})"},
             Echo{200, R"({"close":{"message":"Закрыто, c=)" + token + R"("}})"},
             Echo{200, R"({"attach":{"report":")" + token + R"("}})"},
         }) {
      c().faults().add({.host = "eu-api", .path = kPath, .status = echo.status, .body = echo.body});
      std::string got = describe(beat());
      EXPECT_EQ(got.find(token), std::string::npos) << got;
      // The mask has to be there as well. Without this check a reply that lost its whole text
      // would pass, since the token would be missing from it too.
      EXPECT_NE(got.find("<скрыто>"), std::string::npos) << got;
    }
  }
  // A server that is not there.
  EXPECT_EQ(describe(beat(false, "https://127.0.0.1:1/"))
                .rfind("error: ошибка сети при запросе https://127.0.0.1:1/api/launcher/heartbeat: "
                       "сервер отклонил соединение",
                       0),
            0u);
}

TEST_F(PresenceTest, AnAnswerPastItsBoundIsRefused) {
  // Three ways to go over the bound of 1 MiB: a body of 1 GiB, one that never ends, and a refusal
  // of 1,048,577 bytes, one too many, that hides its length. The last two cannot be caught by a
  // stated length, so the bytes must be counted as they arrive. It also shows that the bound holds
  // for a 401 as for a 200.
  const FaultRule grown[] = {
      {.status = 200, .generated_bytes = 1ull << 30},
      {.status = 200, .endless = true},
      {.status = 401, .generated_bytes = (1 << 20) + 1, .hide_length = true},
  };
  // Taken by copy because the table is const and the rows lack the host and path filled in here.
  for (FaultRule rule : grown) {
    rule.host = "eu-api";
    rule.path = kPath;
    c().faults().add(rule);
    EXPECT_EQ(describe(beat()), "error: слишком большой ответ от " + url() + ": больше 1.0 МБ");
  }
}

// Anyone on the path could answer a plain-http heartbeat: a redirect off https is refused, and
// what the plain server says (close the game here) is never heard.
TEST_F(PresenceTest, ARedirectOffHttpsIsRefusedAndItsOrdersNeverObeyed) {
  // Answers with a valid close order of its own. If the redirect were followed, the loop would
  // stop at once with this server's text instead of the one scripted below.
  test::PlainHttpServer plain(R"({"close":{"message":"Закрыто с чужого сервера"}})");
  // The fault takes the first heartbeat and the scripted close the second, so the loop has to
  // survive the refused redirect to reach its end. That gives one pause, of the default 20
  // seconds.
  c().faults().add({.host = "eu-api",
                    .path = kPath,
                    .status = 302,
                    .headers = {{"Location", plain.url(kPath)}}});
  beats().script({.kind = Kind::Close, .message = "Техработы"});
  EXPECT_EQ(describe(run_loop()), "close: Техработы");
  EXPECT_EQ(plain.hits(), 0);
  // The redirected heartbeat failed like any other and the loop kept its pace.
  EXPECT_EQ(pauses_->pauses(), std::vector<std::chrono::milliseconds>{20s});
  auto warnings = presence_lines("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(
      warnings[0].find("heartbeat failed, will keep trying: ошибка сети при запросе " + url()),
      std::string::npos)
      << warnings[0];
  // The warning names the address that was refused besides the one that was asked, so the log
  // shows where the redirect led.
  EXPECT_NE(warnings[0].find(plain.url(kPath)), std::string::npos) << warnings[0];
}

TEST_F(PresenceTest, TheLoopKeepsItsPaceAndLogsARunOfFailuresOnce) {
  // The loop takes these in order, one per heartbeat, and the last must be one that stops it. A
  // scripted orders answer without an interval is sent with 20.
  const HeartbeatAnswer answers[] = {
      {.kind = Kind::Status, .status = 500},
      {.kind = Kind::Status, .status = 503},
      {.kind = Kind::Orders, .interval = 120},
      {.kind = Kind::Status, .status = 500},  // a failure keeps the interval the server set
      {.kind = Kind::NoContent},
      {.kind = Kind::Orders, .report = "r-1"},
      {.kind = Kind::Orders, .interval = 3, .report = "r-1"},  // asked again: passed on again
      {.kind = Kind::Orders, .report = "r-2"},
      {.kind = Kind::Close, .message = "Техработы"},
  };
  for (const auto& a : answers)
    beats().script(a);
  std::vector<std::string> attached;
  EXPECT_EQ(describe(run_loop(&attached)), "close: Техработы");

  // Nine answers make eight pauses, as the close ends the loop without one. The two failures at
  // the start use the default 20; after the 120 the next failure keeps 120; the 204 brings it back
  // to 20; the 3 is raised to 5; and the last orders answer gives 20 again.
  EXPECT_EQ(pauses_->pauses(),
            (std::vector<std::chrono::milliseconds>{20s, 20s, 120s, 120s, 20s, 20s, 5s, 20s}));
  EXPECT_EQ(beats().all().size(), std::size(answers));
  EXPECT_EQ(attached, (std::vector<std::string>{"r-1", "r-1", "r-2"}));

  const std::string failed = "ошибка сети при запросе " + url() + ": HTTP status server error (";
  auto warnings = presence_lines("WARN");
  // One warning for each run of failures, given by its first: the 500 at the start and the 500
  // after the 120. The 503 comes straight after a failure, so it goes to DEBUG instead.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings)
    EXPECT_NE(w.find("demo: heartbeat failed, will keep trying: " + failed +
                     "500 Internal Server Error)"),
              std::string::npos)
        << w;
  EXPECT_EQ(log.matching("DEBUG pellomire_core::presence: demo: heartbeat failed again: " + failed +
                         "503 Service Unavailable)")
                .size(),
            1u);
  // Logged when a success follows a failure: at the 120 and at the 204. The successes after that
  // stay silent.
  EXPECT_EQ(log.matching("INFO pellomire_core::presence: demo: the heartbeat is getting through "
                         "again")
                .size(),
            2u);
  // The loop does not filter repeated reports: r-1 is asked for in two answers, so it is logged
  // twice and passed on twice.
  for (const auto& [report, times] : {std::pair{"r-1", 2u}, std::pair{"r-2", 1u}})
    EXPECT_EQ(log.matching(std::string("INFO pellomire_core::presence: demo: the logs are asked "
                                       "for bug report ") +
                           report)
                  .size(),
              times);
}

TEST_F(PresenceTest, TheLoopEndsWithTheOrderThatStopsIt) {
  // One way for the loop to end on its first heartbeat.
  struct Case {
    const char* what;
    std::optional<HeartbeatAnswer> answer;  // none: the session itself is gone
    const char* expected;
  };
  const Case cases[] = {
      {"close without a message", HeartbeatAnswer{.kind = Kind::Close}, "close"},
      {"close with an attach order", HeartbeatAnswer{.kind = Kind::Close, .report = "r-9"},
       "close"},
      {"ban with a message", HeartbeatAnswer{.kind = Kind::Banned, .message = "Читы"},
       "banned: Читы"},
      {"ban without one", HeartbeatAnswer{.kind = Kind::Banned}, "banned: Аккаунт заблокирован"},
      {"session refused", HeartbeatAnswer{.kind = Kind::Unauthorized}, "signed out"},
      {"session revoked", std::nullopt, "signed out"},
  };
  for (const auto& k : cases) {
    // Heartbeats and recorded pauses add up over the fixture's life, so both are emptied before
    // each row; the requests are emptied at the end of the row.
    beats().clear();
    pauses_->clear();
    if (k.answer) {
      beats().script(*k.answer);
    } else {
      const std::string nickname = "PresenceGone";
      ASSERT_TRUE(community::accounts(c()).add_account(nickname, community::kDemoPassword));
      // The order matters: signing in first gives a token that was good once, and revoking then
      // makes the community refuse it with nothing scripted. The fixture's account stays replaced
      // afterwards, so this row belongs at the end of the table; later rows would run with a
      // revoked session.
      account = sign_in(nickname);
      ASSERT_TRUE(community::accounts(c()).revoke_sessions(nickname));
    }
    std::vector<std::string> attached;
    EXPECT_EQ(describe(run_loop(&attached)), k.expected) << k.what;
    EXPECT_TRUE(attached.empty()) << k.what;
    // The stop is acted on before any pause, so the player does not wait out an interval first.
    EXPECT_TRUE(pauses_->pauses().empty()) << k.what;
    EXPECT_EQ(heartbeat_requests().size(), 1u) << k.what;
    c().requests().clear();
  }
  // An order to stop is not a failed heartbeat, so over all the rows the loop writes no warning,
  // and nothing at INFO either.
  EXPECT_TRUE(presence_lines("WARN").empty());
  EXPECT_TRUE(presence_lines("INFO").empty());
}

TEST_F(PresenceTest, TheEndOfTheGameIsReportedOnceAndItsAnswerIgnored) {
  // In the loop this answer would end the session with a close; after the end of the game it must
  // have no effect and leave no log line.
  beats().script({.kind = Kind::Close, .report = "r-3"});
  block_on(report_game_end(auth_url() + "/", account, presence));
  auto received = beats().all();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].heartbeat["ended"], true);
  EXPECT_TRUE(log.matching("pellomire_core::presence").empty());

  // A failure here is logged once at DEBUG and not raised: block_on returns normally. The count of
  // one over all levels shows that no warning joins it.
  beats().script({.kind = Kind::Status, .status = 502});
  block_on(report_game_end(auth_url(), account, presence));
  EXPECT_EQ(log.matching("DEBUG pellomire_core::presence: demo: could not report the end of the "
                         "game: ошибка сети при запросе " +
                         url() + ": HTTP status server error (502 Bad Gateway)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("pellomire_core::presence").size(), 1u);
}

// The game-session task waits for the loop beside the game's end and the player's close: when
// another branch wins, the selection lets the loop go wherever it waits.
TEST_F(PresenceTest, TheLoopCanBeAbandonedWhereverItWaits) {
  // The two places where the loop can be suspended: in its pause between heartbeats, or in a
  // request whose answer has not come.
  enum class Where { Pausing, Asking };
  for (Where where : {Where::Pausing, Where::Asking}) {
    beats().clear();
    c().requests().clear();
    // Shared, because the sleeper keeps its own copy of the pointer while the other branch
    // receives from the same object.
    auto pausing = std::make_shared<runtime::OneShot<bool>>();
    if (where == Where::Pausing) {
      // A pause of the real length that tells when it begins.
      runtime::set_sleeper([pausing](runtime::Duration d) -> runtime::Task<void> {
        // Sent before the timer starts, so the other branch finishes while the loop still has its
        // 20 seconds ahead. A real timer is needed here: the recorded pauses end at once and would
        // leave nothing to cancel.
        pausing->send(true);
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
      });
    } else {
      // Holds the answer back for far longer than the other branch needs, so the loop is still
      // inside its request when it is cancelled.
      c().faults().add({.host = "eu-api", .path = kPath, .delay = 60s});
    }
    auto other_branch = [&]() -> runtime::Task<void> {
      if (where == Where::Pausing) {
        co_await pausing->receive();
      } else {
        // wait_for_requests blocks until a request has arrived, so it is handed to
        // runtime::blocking; run directly, it would hold the strand on which the loop has to send
        // that very request.
        co_await runtime::blocking(
            [this] { return wait_for_requests([](const auto& r) { return !r.empty(); }); });
      }
    };
    int attaches = 0;
    auto select = [&]() -> runtime::Task<std::pair<std::size_t, std::exception_ptr>> {
      // The branches share a strand: the group's signal never races the loop's own steps.
      auto ex = asio::make_strand(runtime::executor());
      // wait_for_one cancels the remaining branch when the first completes, but the group itself
      // completes after both have ended. The loop is therefore gone before `attaches` and the
      // other locals it refers to leave their scope.
      auto [order, loop_error, stop, other_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(
                  ex,
                  heartbeat_loop([&](std::string) { ++attaches; }, auth_url(), account, presence),
                  asio::deferred),
              asio::co_spawn(ex, other_branch(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)stop;
      (void)other_error;
      // order[0] is the index of the branch that finished first: 0 for the loop, 1 for the other
      // branch.
      co_return std::pair{order[0], loop_error};
    };
    auto [first, loop_error] = block_on(select());
    EXPECT_EQ(first, 1u);
    // A cancelled loop ends by an exception, not by a PresenceStop, so a caller cannot take being
    // abandoned for an order from the server.
    ASSERT_TRUE(loop_error);
    try {
      std::rethrow_exception(loop_error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // One heartbeat went out (and was answered only when the loop was pausing); nothing was
    // logged for the request that was stopped.
    EXPECT_EQ(heartbeat_requests().size(), 1u);
    // In the asking case the delayed request reached the host but was stopped before the community
    // took it as a heartbeat, so it counts as a request and not as a beat.
    EXPECT_EQ(beats().all().size(), where == Where::Pausing ? 1u : 0u);
    EXPECT_TRUE(log.matching("pellomire_core::presence").empty());
    EXPECT_EQ(attaches, 0);
    // The delay must not stay behind to hold up later heartbeats.
    c().faults().clear();
  }
}

// The community's side through its control endpoint: answers scripted per account or for
// anyone, in order and with uses, the heartbeats read back and cleared, and what it refuses.
TEST_F(PresenceTest, TheCommunityAnswersWhatTheControlEndpointScripts) {
  Account tester = sign_in(community::kDemoTester);
  // Sends one request to the control endpoint and returns its status and body. A transport failure
  // marks the test as failed and gives status 0, which matches none of the expected codes.
  auto control = [&](std::string method, const std::string& path, std::string body = "{}") {
    http::Request req;
    req.max_body = test::kTestBound;
    req.method = std::move(method);
    req.url = c().control_base() + path;
    req.json_body(std::move(body));
    auto r = block_on(http::send(std::move(req)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::pair{int(r->head.status), r->body} : std::pair{0, std::string()};
  };
  auto beat_as = [&](const Account& who) {
    return describe(block_on(send_heartbeat(auth_url(), who, presence, false)));
  };
  EXPECT_EQ(control("POST", "/control/heartbeats/answers",
                    R"({"account":"alex","kind":"banned","message":"Бан"})")
                .first,
            200);
  EXPECT_EQ(control("POST", "/control/heartbeats/answers",
                    R"({"kind":"orders","interval":45,"report":"r-5","times":2})")
                .first,
            200);
  EXPECT_EQ(control("POST", "/control/heartbeats/answers", R"({"kind":"no-content"})").first, 200);
  auto waiting = nlohmann::json::parse(control("GET", "/control/heartbeats/answers").second);
  // Three entries, although the second has two uses: an entry is listed once however many uses it
  // has left.
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0]["account"], community::kDemoTester);

  // A heartbeat takes the first entry that fits its account. Steve passes over Alex's ban and
  // takes the first use of the orders; Alex then gets the ban, and after it the second use; the
  // 204 is left for Steve. That empties the queue.
  EXPECT_EQ(beat_as(account), "orders 45s attach r-5");  // Alex's answer is not Steve's
  EXPECT_EQ(beat_as(tester), "banned: Бан");
  EXPECT_EQ(beat_as(tester), "orders 45s attach r-5");
  EXPECT_EQ(beat_as(account), "orders 20s");  // the 204
  EXPECT_EQ(beat_as(account), "orders 20s");  // nothing scripted: {"interval": 20}
  EXPECT_EQ(nlohmann::json::parse(control("GET", "/control/heartbeats/answers").second).size(), 0u);

  auto received = nlohmann::json::parse(control("GET", "/control/heartbeats").second);
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[1]["nickname"], community::kDemoTester);
  // The entries are in order of arrival, so index 1 is Alex's ban, which goes out with status 401,
  // and index 3 is the 204.
  EXPECT_EQ(received[1]["status"], 401);
  EXPECT_EQ(received[3]["status"], 204);
  EXPECT_EQ(received[4]["heartbeat"]["run"], presence.run);
  EXPECT_EQ(control("DELETE", "/control/heartbeats").first, 204);
  EXPECT_TRUE(beats().all().empty());

  // Refused as malformed: an unknown kind, a status of 200 for a scripted failure, zero uses, a
  // negative interval, an unknown key, and a body that is not an object.
  for (const char* bad : {R"({"kind":"later"})", R"({"kind":"status","status":200})",
                          R"({"times":0})", R"({"interval":-5})", R"({"colour":"red"})", "[]"})
    EXPECT_EQ(control("POST", "/control/heartbeats/answers", bad).first, 400) << bad;
  // A well-formed script for an account that does not exist gets 404, which sets it apart from the
  // malformed ones above.
  EXPECT_EQ(control("POST", "/control/heartbeats/answers", R"({"account":"Nobody"})").first, 404);
  // Queued so that the DELETE has something to remove: if the close were still waiting, the next
  // heartbeat would read "close" and not 20 seconds.
  EXPECT_EQ(control("POST", "/control/heartbeats/answers", R"({"kind":"close"})").first, 200);
  EXPECT_EQ(control("DELETE", "/control/heartbeats/answers").first, 204);
  EXPECT_EQ(beat_as(account), "orders 20s");

  // Only a valid session's heartbeat of the launcher's form is taken.
  auto post = [&](const std::string& token, const std::string& body) {
    http::Request req;
    req.max_body = test::kTestBound;
    req.method = "POST";
    req.url = url();
    if (!token.empty()) req.header("authorization", "Bearer " + token);
    req.json_body(body);
    auto r = block_on(http::send(std::move(req)));
    return r.ok() ? int(r->head.status) : 0;
  };
  beats().clear();
  // Made by the launcher's own builder, so the form accepted below is the one it really sends.
  const std::string good = json::to_compact(heartbeat_request(presence, false, "linux-x64"));
  EXPECT_EQ(post("", good), 401);
  EXPECT_EQ(post("not-a-session", good), 401);
  EXPECT_EQ(post(account.access_token, R"({"ended":false,"os":"x","pack":"p","run":")" +
                                           presence.run + R"(","version":"1"})"),
            400);  // "device" left out
  EXPECT_EQ(post(account.access_token, "[]"), 400);
  // None of the four refused posts may be recorded, neither those without a valid session nor
  // those with a valid one and a wrong body.
  EXPECT_TRUE(beats().all().empty());
  EXPECT_EQ(post(account.access_token, good), 200);
  EXPECT_EQ(beats().all().size(), 1u);
}

}  // namespace
}  // namespace pellomire::core

// The runner provides the community that the fixture talks to, so these tests need this main and
// not gtest's stock one. Its result becomes the exit code.
int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
