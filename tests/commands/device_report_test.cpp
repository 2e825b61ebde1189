// The device report against the demo community's account service: what a sign-in sends, when a
// report starts and when not, the retries and their pauses (recorded, never waited), and a survey
// that runs too long or fails.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/device_report.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "community/accounts.hpp"
#include "community/devices.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/log.hpp"
#include "core/base/version.hpp"
#include "core/foundation/http.hpp"
#include "tests/support/auth_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::app {
namespace {

using core::runtime::block_on;
using namespace std::chrono_literals;

// A handle that keeps the monitor requests instead of answering them, so a report that was
// started stays in flight for as long as the test likes.
class HoldingHandle : public AppHandle {
 public:
  // Events are dropped, since no test here looks at them.
  void emit(std::string_view, std::string) override {}
  // Runs the work at once on the calling thread, so no main loop has to turn for a report to go
  // on.
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override {
    return std::nullopt;
  }
  // With `hold` off the request is answered at once with one fixed monitor, whose exact JSON the
  // sign-in test compares. With it on, the callback is kept and its report cannot get past this
  // point.
  void list_monitors(std::function<void(std::vector<core::DisplayInfo>)> done) override {
    if (!hold) return done({core::display_info(1920, 1080, 1.0, "Test Monitor")});
    std::lock_guard lock(m);
    held.push_back(std::move(done));
  }
  // The number of requests kept so far. It only grows while a test triggers reports, so tests
  // compare it before and after a trigger.
  std::size_t started() {
    std::lock_guard lock(m);
    return held.size();
  }

  // Set before the first trigger of a test, so that each of its reports is held.
  bool hold = false;
  // Guards `held`.
  std::mutex m;
  std::vector<std::function<void(std::vector<core::DisplayInfo>)>> held;
};

// Fixture that joins a real AppState and dispatcher to the demo community. Tests either go through
// commands (`call`), through the trigger (`report_device_once`), or run one report directly with
// `job` and `report_device`, which gives them control over address, survey and time limit.
class DeviceReport : public test::NetTest {
 protected:
  DeviceReport() : state(dir.path() / "data"), dispatcher(handle) {
    dispatcher.set_state(&state);
    register_commands(dispatcher);
  }

  void SetUp() override {
    NetTest::SetUp();
    community::devices(c()).clear();
  }
  // Reports outlive the command that started them, so they must end before the community and the
  // fixture's members go away. A report still in flight after 10 s fails the test.
  void TearDown() override {
    EXPECT_TRUE(wait_for_device_reports(*state.device_reports, 10s));
    NetTest::TearDown();
  }

  // Turns the dispatcher's callback into a blocking call. Capturing `answer` by reference is sound
  // because `f.get()` does not return before `respond` has delivered the result.
  CommandResult call(const std::string& name, const nlohmann::json& args) {
    std::promise<CommandResult> answer;
    auto f = answer.get_future();
    Invocation inv;
    inv.name = name;
    inv.args = args;
    inv.respond = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.invoke_dispatch(std::move(inv))) << name;
    return f.get();
  }

  // The account's entry as three states: no value means no report or one that gave up, false means
  // one in flight, true means done for this run.
  std::optional<bool> flag(const std::string& uuid) {
    std::lock_guard lock(state.device_reports->mutex);
    auto it = state.device_reports->flags.find(uuid);
    if (it == state.device_reports->flags.end()) return std::nullopt;
    return it->second;
  }

  // Signs in through the auth layer and not through the `login` command, so no device report is
  // started on the side. On failure the test is marked failed and an empty account comes back.
  core::Account session(const char* nickname = community::kDemoPlayer) {
    auto a = block_on(core::auth::authenticate(base("eu-api"), nickname, community::kDemoPassword,
                                               "device-report-client"));
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : core::Account{};
  }

  // A report of fixed content for `account`, sent to `auth_url`.
  DeviceReportJob job(const core::Account& account, std::string auth_url) {
    DeviceReportJob j;
    j.reports = state.device_reports;
    j.data_root = state.data_root;
    j.auth_url = std::move(auth_url);
    j.account = account;
    j.memory_mb = 4096;
    // `report_device` is called here without its trigger, so the in-flight entry has to be made by
    // hand. The tests then see whether the report turns it into true or removes it.
    std::lock_guard lock(state.device_reports->mutex);
    state.device_reports->flags[account.uuid] = false;
    return j;
  }
  // Stands in for the machine's survey, so the id in the log lines is known and nothing depends on
  // the hardware.
  static std::pair<std::string, core::DeviceSpecs> fixed_survey() {
    core::DeviceSpecs s;
    s.arch = "x86_64";
    return {"0123456789abcdef0123456789abcdef", s};
  }

  // Counts by path alone, so the requests of a sign-in are left out.
  std::size_t device_requests() {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r.path == "/api/launcher/device") ++n;
    return n;
  }

  test::LogCapture log;
  // Members are built in this order: `state` needs the path of `dir`, and `dispatcher` needs
  // `handle`. They are destroyed in reverse, so the folder outlasts the state that uses it.
  test::TempDir dir;
  HoldingHandle handle;
  AppState state;
  Dispatcher dispatcher;
};

TEST_F(DeviceReport, ASignInReportsThisComputer) {
  auto answer = call("login", {{"username", "Steve"}, {"password", "demo"}});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  auto account = nlohmann::json::parse(answer.value());
  // The answer to `login` does not wait for the report, so the entry and the received list may be
  // read only after this.
  ASSERT_TRUE(wait_for_device_reports(*state.device_reports, 10s));
  EXPECT_EQ(flag(account["uuid"]), true);

  auto received = community::devices(c()).all();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.nickname, "Steve");
  EXPECT_EQ(r.uuid, account["uuid"]);
  // Members in their order, compact.
  EXPECT_EQ(r.body.rfind(R"({"device":")", 0), 0u) << r.body;
  // Checked on the raw text, because looking members up by name would not show their order or
  // stray spaces.
  EXPECT_NE(r.body.find(R"(","version":")" + core::launcher_version() + R"(","specs":{"os":)"),
            std::string::npos)
      << r.body;
  // Asking again for the same data folder must give the id that was sent, so this also checks that
  // the id is kept.
  std::string id = core::device_id(state.data_root);
  EXPECT_EQ(r.report["device"], id);
  EXPECT_EQ(log.matching("INFO pellomire_lib::commands: reported the computer to the account "
                         "server as " +
                         id)
                .size(),
            1u);

  // The survey is this machine's: its processors, its memory, the disk of the data folder, the
  // monitor the window layer named and the memory the settings give the game.
  const auto& specs = r.report["specs"];
  EXPECT_EQ(specs["cpu"]["threads"], ::sysconf(_SC_NPROCESSORS_ONLN));
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // `totalram` counts units of `mem_unit` bytes, and the shift by 20 turns bytes into whole MiB:
  // 8589934592 bytes give 8192. The cast comes first so the product cannot overflow where
  // `unsigned long` has 32 bits.
  EXPECT_EQ(specs["memoryMb"], (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(state.data_root.c_str(), &st), 0);
  // `f_blocks` is counted in `f_frsize` units, not in `f_bsize`, which may differ.
  EXPECT_EQ(specs["disk"]["totalMb"],
            (static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize) >> 20);
  EXPECT_EQ(specs["displays"].dump(),
            R"([{"width":1920,"height":1080,"scale":1.0,"name":"Test Monitor"}])");
  // The test saves no settings, so this is the value a fresh data folder leads to.
  EXPECT_EQ(specs["allocatedMb"], 4096);

  // The request carried the session's token.
  bool bearer = false;
  for (const auto& q : requests())
    if (q.path == "/api/launcher/device")
      bearer = q.authorization == "Bearer " + account["access_token"].get<std::string>();
  EXPECT_TRUE(bearer);

  // A session check of the valid session reports again (forced).
  ASSERT_TRUE(call("session_check", nlohmann::json::object()).ok());
  ASSERT_TRUE(wait_for_device_reports(*state.device_reports, 10s));
  // The list was not cleared in between, so it holds the report of the sign-in and that of the
  // session check.
  EXPECT_EQ(community::devices(c()).all().size(), 2u);
}

// Whether a trigger starts a report, by the account's entry and the force flag; a report in
// flight is never started twice.
TEST_F(DeviceReport, StartsOnlyWhenDue) {
  handle.hold = true;
  core::Config config;
  core::Account a{"Steve", "uuid-a", "token-a", "client-a"};
  core::Account b{"Alex", "uuid-b", "token-b", "client-b"};
  // One trigger and its expected outcome. The entry is set anew for every step, so no step depends
  // on the outcome of an earlier one.
  struct Step {
    const char* what;
    const core::Account* who;
    bool force;
    std::optional<bool> before;  // the entry set up first; none: no entry
    bool starts;
  };
  const Step steps[] = {
      {"no entry, not forced", &a, false, std::nullopt, true},
      {"in flight, forced", &a, true, false, false},
      {"in flight, not forced", &a, false, false, false},
      {"another account meanwhile", &b, true, std::nullopt, true},
      {"reported, not forced", &a, false, true, false},
      {"reported, forced", &a, true, true, true},
      {"no entry, forced", &a, true, std::nullopt, true},
  };
  for (const auto& s : steps) {
    {
      std::lock_guard lock(state.device_reports->mutex);
      auto& flags = state.device_reports->flags;
      if (s.before) {
        flags[s.who->uuid] = *s.before;
      } else {
        flags.erase(s.who->uuid);
      }
    }
    // Requests of earlier steps stay held, so only the difference tells whether this step started
    // a report.
    std::size_t before = handle.started();
    report_device_once(handle, state, config, *s.who, s.force);
    EXPECT_EQ(handle.started() - before, s.starts ? 1u : 0u) << s.what;
    // A started report leaves the entry at false; a trigger that starts nothing must leave it as
    // it was.
    EXPECT_EQ(flag(s.who->uuid), s.starts ? std::optional<bool>(false) : s.before) << s.what;
  }
  // Two sign-ins in quick succession: the second finds the first in flight.
  finish_device_report(*state.device_reports, a.uuid, false);
  std::size_t before = handle.started();
  report_device_once(handle, state, config, a, true);
  // Both calls are forced, so only the in-flight entry made by the first can stop the second.
  report_device_once(handle, state, config, a, true);
  EXPECT_EQ(handle.started() - before, 1u);

  // Let the held reports run to their end (the service refuses their made-up sessions).
  std::vector<std::function<void(std::vector<core::DisplayInfo>)>> held;
  {
    // The callbacks are taken out under the lock but called after it is released, so that reports
    // running on from them never meet a mutex this thread holds. Without this step they would stay
    // in flight and the wait in TearDown would fail.
    std::lock_guard lock(handle.m);
    held.swap(handle.held);
  }
  for (auto& done : held)
    done({});
}

TEST_F(DeviceReport, AnswersRetriedAfterThePauses) {
  core::Account account = session();
  struct Case {
    const char* what;
    std::vector<int> statuses;  // scripted answers; after them the service answers itself
    std::vector<std::chrono::milliseconds> pauses;
    bool done;
    const char* warning;  // the end of the WARN line when the report gave up
  };
  // The address expected in the log has single slashes, although the job below is given a base
  // ending in two.
  const std::string url = base("eu-api") + "/api/launcher/device";
  // The pauses grow as 20, 60, 300 and 900 s, and a fifth failure ends the report. Server errors
  // and 429 are tried again; the other statuses listed settle the matter with the first answer.
  const Case cases[] = {
      {"503, 503, then taken", {503, 503}, {20s, 60s}, true, nullptr},
      {"429 is tried again", {429}, {20s}, true, nullptr},
      {"five 500",
       {500, 500, 500, 500, 500},
       {20s, 60s, 300s, 900s},
       false,
       "HTTP status server error (500 Internal Server Error)"},
      {"400 at once", {400}, {}, false, "HTTP status client error (400 Bad Request)"},
      {"401 at once", {401}, {}, false, "HTTP status client error (401 Unauthorized)"},
      {"403 at once", {403}, {}, false, "HTTP status client error (403 Forbidden)"},
      {"404: nobody to report to, done", {404}, {}, true, nullptr},
      {"302 that is not followed", {302}, {}, false, nullptr},
  };
  auto& device_log = core::log::target("pellomire_core::device");
  // The line about a 404 is written at DEBUG, so the level is lowered for the loop and put back
  // after it.
  device_log.set_level(spdlog::level::debug);
  for (const auto& k : cases) {
    // The checks below compare exact counts, so what the previous case left behind has to go.
    c().requests().clear();
    pauses_->clear();
    community::devices(c()).clear();
    // One fault per answer: with 503, 503 the third request finds none left and the service takes
    // the report.
    for (int status : k.statuses)
      c().faults().add({.host = "eu-api", .path = "/api/launcher/device", .status = status});
    // Sees the lines of this case only, while the fixture's `log` gathers those of all cases.
    test::LogCapture lines;
    // Trailing slashes of the service's address make no difference.
    block_on(report_device(job(account, base("eu-api") + "//"), fixed_survey));
    EXPECT_EQ(pauses_->pauses(), k.pauses) << k.what;
    // One request more than pauses: five 500 answers mean four pauses and five requests.
    EXPECT_EQ(device_requests(), k.pauses.size() + 1) << k.what;
    // Giving up removes the entry, so a later trigger may try again; success sets it to true.
    EXPECT_EQ(flag(account.uuid), k.done ? std::optional<bool>(true) : std::nullopt) << k.what;
    EXPECT_EQ(lines.matching("could not report the computer to the account server, trying again in")
                  .size(),
              k.pauses.size())
        << k.what;
    // A 404 counts as done, so this line is expected there as well, next to the DEBUG line checked
    // below.
    EXPECT_EQ(lines
                  .matching("reported the computer to the account server as "
                            "0123456789abcdef0123456789abcdef")
                  .size(),
              k.done ? 1u : 0u)
        << k.what;
    if (k.statuses == std::vector<int>{404}) {
      EXPECT_EQ(lines
                    .matching("DEBUG pellomire_core::device: " + url +
                              " is not there, the device report has nobody to go to")
                    .size(),
                1u);
    }
    if (!k.done) {
      // Among the cases that give up, only the 302 has no `warning`: it is worded as an unexpected
      // answer and not as a network error.
      std::string expected = k.warning != nullptr
                                 ? "ошибка сети при запросе " + url + ": " + k.warning
                                 : "неожиданный ответ 302 (адрес временно перенесён) от " + url;
      EXPECT_EQ(lines
                    .matching("WARN pellomire_lib::commands: could not report the computer to "
                              "the account server: " +
                              expected)
                    .size(),
                1u)
          << k.what;
    }
  }
  device_log.set_level(spdlog::level::info);
  // Over all cases this comes up once: the second 503 is followed by a pause of 60 s, and the
  // other pauses of 20 s follow a 429 or a 500.
  EXPECT_EQ(log.matching("trying again in 20 s: ошибка сети при запросе " + url +
                         ": HTTP status server error (503 Service Unavailable)")
                .size(),
            1u);
}

TEST_F(DeviceReport, ARefusedConnectionIsTriedAgain) {
  core::Account account{"Steve", "uuid-dead", "token", "client"};
  block_on(report_device(job(account, test::dead_auth_url()), fixed_survey));
  // A failed connection runs through the same four pauses as a server error.
  EXPECT_EQ(pauses_->pauses(), (std::vector<std::chrono::milliseconds>{20s, 60s, 300s, 900s}));
  // Tests the optional itself, so it passes only when there is no entry; an entry of false would
  // fail.
  EXPECT_FALSE(flag(account.uuid));
  EXPECT_EQ(log.matching("could not report the computer to the account server: ошибка сети при "
                         "запросе https://127.0.0.1:1/api/launcher/device: error sending request")
                .size(),
            1u);
}

TEST_F(DeviceReport, ASurveyThatRunsTooLongOrFails) {
  core::Account account = session();

  // Too long: the computer is not reported in this run, and the survey's late result is dropped.
  std::promise<void> release;
  // A shared future can be copied, which keeps the lambda copyable, and its own copy stays valid
  // for a survey that runs on after the time limit.
  auto released = release.get_future().share();
  block_on(report_device(
      job(account, base("eu-api")),
      [released] {
        released.wait();
        return fixed_survey();
      },
      50ms));
  // Though nothing was sent, the entry is true, so unforced triggers do not start another slow
  // survey.
  EXPECT_EQ(flag(account.uuid), true);
  // The limit of 50 ms is written in whole seconds, hence the 0.
  EXPECT_EQ(log.matching("WARN pellomire_lib::commands: collecting the computer's specs has not "
                         "finished in 0 s, the computer is not reported in this run")
                .size(),
            1u);
  // Lets the survey still waiting in the background return; until then it would block for good.
  release.set_value();

  // Failed: no entry, so the next trigger tries again.
  block_on(report_device(job(account, base("eu-api")),
                         []() -> std::pair<std::string, core::DeviceSpecs> {
                           throw std::runtime_error("no processors");
                         }));
  EXPECT_FALSE(flag(account.uuid));
  EXPECT_EQ(log.matching("WARN pellomire_lib::commands: could not collect the computer's specs: "
                         "the job failed: no processors")
                .size(),
            1u);
  // Covers both halves: neither survey led to a request, and the pauses belong to sending alone,
  // so a failed survey is not repeated.
  EXPECT_EQ(device_requests(), 0u);
  EXPECT_TRUE(pauses_->pauses().empty());
}

// The community's side: only a valid session's report is taken, and only a report.
TEST_F(DeviceReport, TheCommunityTakesReportsOfValidSessions) {
  core::Account account = session(community::kDemoTester);
  // Posts a raw body, bypassing the launcher's own report code. A request that gets no answer
  // returns 0, which matches none of the expected statuses.
  auto post = [&](const std::string& token, const std::string& body) {
    core::http::Request req;
    req.max_body = test::kTestBound;
    req.method = "POST";
    req.url = base("ru-api") + "/api/launcher/device";
    // An empty token leaves the header out altogether, which is a different case from a wrong
    // token.
    if (!token.empty()) req.header("authorization", "Bearer " + token);
    req.json_body(body);
    auto sent = block_on(core::http::send(std::move(req)));
    EXPECT_TRUE(sent.ok());
    return sent.ok() ? sent->head.status : 0;
  };
  const std::string report =
      R"({"device":"0123456789abcdef0123456789abcdef","version":"1.2.3","specs":{"gpus":[]}})";
  // The body is a valid one here, so the refusal can only come from the missing or unknown
  // session.
  EXPECT_EQ(post("", report), 401);
  EXPECT_EQ(post("not-a-session", report), 401);
  // Now the token is valid and the body is at fault: a device id of 4 digits, a report without
  // version and specs, and an array in place of an object.
  EXPECT_EQ(post(account.access_token, R"({"device":"0123","version":"1","specs":{}})"), 400);
  EXPECT_EQ(post(account.access_token, R"({"device":"0123456789abcdef0123456789abcdef"})"), 400);
  EXPECT_EQ(post(account.access_token, "[]"), 400);
  EXPECT_TRUE(community::devices(c()).all().empty());
  EXPECT_EQ(post(account.access_token, report), 204);
  auto received = community::devices(c()).all();
  ASSERT_EQ(received.size(), 1u);
  // The session was opened at `eu-api` and is accepted at `ru-api`, and the host that took the
  // report is recorded.
  EXPECT_EQ(received[0].host, "ru-api");
  EXPECT_EQ(received[0].nickname, community::kDemoTester);
  EXPECT_EQ(received[0].body, report);
  // Equal text means the members keep their order through parsing and writing, since `device`,
  // `version`, `specs` is not alphabetical.
  EXPECT_EQ(community::devices(c()).to_json()[0]["report"].dump(), report);
}

}  // namespace
}  // namespace pellomire::app
