// Bug reports against the demo community's bug-report service over loopback: the service
// itself, the sending of a report and its screenshots with every refusal the service may give,
// report_bug through the real dispatcher, from the files on disk to every byte the service
// received, searched for the tokens, and the logs of a running game added to a report on the
// server's order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/bugreport_commands.hpp"
#include "app/commands/device_report.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "community/accounts.hpp"
#include "community/bug_reports.hpp"
#include "community/heartbeats.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/base64.hpp"
#include "core/base/gzip.hpp"
#include "core/base/image.hpp"
#include "core/diagnostics/bugreport.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/http.hpp"
#include "core/launch/presence.hpp"
#include "tests/support/auth_support.hpp"
#include "tests/support/image_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::app {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;
using namespace std::chrono_literals;
using core::runtime::block_on;
using nlohmann::json;

// A std::string, so that expected texts can be joined to it with +.
const std::string kHidden(core::auth::kHidden);

// Takes the place of the launcher's window. The commands may call it from other threads than the
// test's, so the mutex guards the opened pages, the stall flag and the waiting monitor requests.
class TestHandle : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  // Runs the work at once on the calling thread, so no window loop is needed for it to finish.
  void post_to_main(std::function<void()> fn) override { fn(); }
  // The empty answer means that the page opened, which is what makes report_bug say "opened":
  // true.
  std::optional<std::string> open_url(const std::string& url) override {
    std::lock_guard lock(m_);
    opened_.push_back(url);
    return std::nullopt;
  }
  std::optional<std::string> open_folder(const fs::path&) override { return std::nullopt; }
  // While stalled, the callback is kept and not called, so whoever asked goes on waiting.
  // Otherwise it is called after the lock is released: std::mutex is not recursive, and a callback
  // that came back into this object would lock up.
  void list_monitors(std::function<void(std::vector<core::DisplayInfo>)> done) override {
    {
      std::lock_guard lock(m_);
      if (stalled_) {
        asked_.push_back(std::move(done));
        return;
      }
    }
    done({core::DisplayInfo{2560, 1440, 1.5, "Монитор"}});
  }
  // The window's loop stops answering for the monitors, until `resume`.
  void stall() {
    std::lock_guard lock(m_);
    stalled_ = true;
  }
  // Takes the kept callbacks out under the lock and answers them outside it, with an empty list of
  // monitors. Swapping also empties asked_, so no callback is answered twice.
  void resume() {
    std::vector<std::function<void(std::vector<core::DisplayInfo>)>> asked;
    {
      std::lock_guard lock(m_);
      stalled_ = false;
      asked.swap(asked_);
    }
    for (auto& done : asked)
      done({});
  }
  std::vector<std::string> pages() {
    std::lock_guard lock(m_);
    return opened_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> opened_;
  bool stalled_ = false;
  std::vector<std::function<void(std::vector<core::DisplayInfo>)>> asked_;
};

// A screenshot's pixels: smooth, the way a game picture compresses, not like noise.
test::Rgba scene(std::uint32_t x, std::uint32_t y) {
  // The divisors keep each channel within a byte for a 3840 x 2160 picture: 3839 / 15 is 255, 2159
  // / 9 is 239 and 5998 / 24 is 249. Nothing wraps round, so the picture has no hard edges.
  return test::Rgba{static_cast<std::uint8_t>(x / 15), static_cast<std::uint8_t>(y / 9),
                    static_cast<std::uint8_t>((x + y) / 24)};
}

// One flat colour, three bytes a pixel. Tests call this again to get the bytes they expect back
// from the service, so it has to give the same result on every call.
std::string small_jpeg() {
  core::RgbImage img{32, 16, std::vector<std::uint8_t>(32 * 16 * 3, 120)};
  return core::encode_jpeg(img, 90).value();
}

// Packs any text the way a report is packed, so that a test can post a body which unpacks well but
// is no report.
std::string gzip(const std::string& text) {
  return core::gzip_compress(text, 6).value();
}

// Joins the real commands to the demo community: call() goes through the dispatcher as the page's
// calls do, and received() tells what the service got. The order of the members matters. The state
// takes its folder from dir, the dispatcher takes the handle and a pointer to the state, and being
// last it is destroyed first, before the things it refers to. The log capture comes before them
// and so outlives them.
class BugReports : public test::NetTest {
 protected:
  BugReports() : state(dir.path() / "data"), dispatcher(handle) {
    dispatcher.set_state(&state);
    register_commands(dispatcher);
  }

  void SetUp() override {
    NetTest::SetUp();
    fs::create_directories(state.data_root);
    // Reports kept by the service are dropped, since the tests count them and take the first one
    // as their own.
    control("DELETE", "/control/bug-reports");
  }
  void TearDown() override {
    // Device reports run in the background and use the state and the service. They get up to ten
    // seconds to end before the base class tears down and the members are destroyed.
    EXPECT_TRUE(wait_for_device_reports(*state.device_reports, 10s));
    NetTest::TearDown();
  }

  // Sends one command and blocks until its answer comes. The promise is on this stack frame and
  // the callback holds a reference to it, so the frame has to last until f.get() returns. The
  // callback must be called once: a second set_value would throw, and with no call at all the wait
  // would not end.
  CommandResult call(const std::string& name, const json& args = json::object()) {
    std::promise<CommandResult> answer;
    auto f = answer.get_future();
    Invocation inv;
    inv.name = name;
    inv.args = args;
    inv.respond = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.invoke_dispatch(std::move(inv))) << name;
    return f.get();
  }
  // For commands that are expected to fail. A success is recorded as a test failure and gives an
  // empty text, so the caller's comparison fails too and does not read an error that is not there.
  std::string error(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args.dump();
    return r.ok() ? "" : r.error().text;
  }
  // Signs in through the login command and not by building an Account, so launcher.json holds the
  // session for the commands that follow. A refused login is parsed as {} and gives empty fields,
  // which keeps the test going to its own checks. Each sign-in makes new tokens, on which
  // AttachLogs relies.
  core::Account sign_in(const std::string& nickname = "Steve",
                        const std::string& password = "demo") {
    auto r = call("login", {{"username", nickname}, {"password", password}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    auto j = json::parse(r.ok() ? r.value() : "{}");
    return core::Account{j.value("username", ""), j.value("uuid", ""), j.value("access_token", ""),
                         j.value("client_token", "")};
  }
  core::Config config() { return block_on(core::read_config(state.data_root)).value(); }
  std::string auth_url() const { return base("eu-api"); }

  // The control endpoint, as a test in any other process would use it.
  json control(const std::string& method, const std::string& path) {
    http::Request req;
    req.max_body = test::kTestBound;
    req.method = method;
    req.url = c().control_base() + path;
    auto r = block_on(http::send(std::move(req)));
    EXPECT_TRUE(r.ok());
    // A failed request or an empty body gives a null json, so a DELETE without an answer is not
    // parsed.
    return r.ok() && !r->body.empty() ? json::parse(r->body) : json();
  }
  // One entry for each report, with its "received" list in order of arrival: index 0 is the body
  // that made the draft, and files and images follow.
  json received() { return control("GET", "/control/bug-reports"); }

  // The body and the list of files are filled separately and must agree: "line\n" is five bytes,
  // hence the size 5. Screenshots are left empty for the tests to add.
  core::GatheredReport tiny_report() {
    core::BugReport r;
    r.files = {{"launcher.log", "line\n", false}};
    core::GatheredReport g;
    g.body = core::compress_report(r).value();
    g.files = {{"launcher.log", 5, false}};
    return g;
  }
  // The time is sent along with the image; pass {} for a screenshot that has none.
  core::Screenshot shot(std::string name, std::optional<std::uint64_t> taken = 1'700'000'000'000) {
    return core::Screenshot{std::move(name), small_jpeg(), taken};
  }
  // A draft on the service, as a new report makes it.
  std::string draft(const core::Account& a) {
    auto sent = block_on(core::send_bug_report(auth_url(), a, tiny_report()));
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().display());
    return sent.ok() ? sent->id : "";
  }
  // Picks the requests about reports out of everything the community logged, so that sign-ins and
  // other calls do not upset the counts.
  std::vector<community::LoggedRequest> report_requests() {
    std::vector<community::LoggedRequest> out;
    for (auto& r : requests()) {
      // Reports and their files go to one address, images to another; both count.
      if (r.path.find("/bug-reports") != std::string::npos ||
          r.path.find("/api/reports/") != std::string::npos)
        out.push_back(r);
    }
    return out;
  }

  test::LogCapture log;
  test::TempDir dir;
  TestHandle handle;
  AppState state;
  Dispatcher dispatcher;
};

// ---- the demo service -------------------------------------------------------------------------

TEST_F(BugReports, TheServiceKeepsWhatItReceivedUnpackedForItsOwnerOnly) {
  core::Account steve = sign_in();
  const std::string address = auth_url() + "/api/launcher/bug-reports";
  // Posts the bare body, not through send_bug_report, so that the service's own status and answer
  // can be checked.
  auto answer = block_on(core::post_report_body(address, steve, tiny_report().body));
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->status, 200) << answer->body;
  auto sent = core::json::from_text<core::Sent>(answer->body);
  ASSERT_TRUE(sent.ok()) << answer->body;
  EXPECT_TRUE(core::is_report_number(sent->id)) << sent->id;
  EXPECT_EQ(sent->url, base("site") + "/bug-reports/" + sent->id);
  ASSERT_EQ(sent->files.size(), 1u);
  EXPECT_EQ(sent->files[0].name, "launcher.log");
  EXPECT_EQ(sent->files[0].size, 5u);
  // Images are uploaded later, one request each, so a new draft has none.
  EXPECT_EQ(sent->images, 0u);

  http::Request page;
  page.max_body = test::kTestBound;
  page.url = sent->url;
  auto shown = block_on(http::send(std::move(page)));
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->head.status, 200);
  EXPECT_NE(shown->body.find(sent->id), std::string::npos);

  json stored = received();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], sent->id);
  EXPECT_EQ(stored[0]["account"], "Steve");
  const json& first = stored[0]["received"][0];
  EXPECT_EQ(first["content_encoding"], "gzip");
  EXPECT_EQ(first["content_type"], "application/json");
  // The length is that of the packed body. It is compared with a second tiny_report(), which works
  // because packing the same report gives the same number of bytes.
  EXPECT_EQ(first["length"], tiny_report().body.size());
  EXPECT_EQ(first["body"]["files"][0]["text"], "line\n");

  auto more = block_on(
      core::post_report_body(address + "/" + sent->id + "/files", steve, tiny_report().body));
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->status, 200);
  EXPECT_EQ(block_on(core::upload_screenshots(auth_url(), steve, sent->id, {shot("a.png")})), 1u);
  stored = received();
  // The draft, the added files and the image make three; the image is at index 2 and its parts are
  // image, source and time, in that order.
  ASSERT_EQ(stored[0]["received"].size(), 3u);
  const json& image = stored[0]["received"][2];
  ASSERT_EQ(image["parts"].size(), 3u);
  EXPECT_EQ(image["parts"][0]["name"], "image");
  EXPECT_EQ(image["parts"][0]["filename"], "a.png");
  EXPECT_EQ(image["parts"][0]["content_type"], "image/jpeg");
  EXPECT_EQ(core::base64_decode(image["parts"][0]["base64"].get<std::string>()).value(),
            small_jpeg());
  EXPECT_EQ(image["parts"][1]["text"], "launcher");
  EXPECT_EQ(image["parts"][2]["text"], "1700000000000");

  // Refusals: a stranger, another account, a body that is no report, one over the limit.
  ASSERT_TRUE(community::accounts(c()).add_account("Snoop", "password1"));
  auto snoop = block_on(core::auth::authenticate(auth_url(), "Snoop", "password1",
                                                 "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(snoop.ok());
  // Steve's account with a token that the service has not given out.
  core::Account stranger = steve;
  stranger.access_token = "not-a-token-of-anybody";
  struct Case {
    const char* what;
    std::string address;
    core::Account account;
    std::string body;
    int status;
  };
  // Another player's draft and a draft that does not exist both give 404, so the answer does not
  // tell which numbers are in use. The body over the limit is one and a half times kMaxReportBytes
  // of noise, because ordinary text would pack down to far less.
  const Case cases[] = {
      {"no session", address, stranger, tiny_report().body, 401},
      {"another's draft", address + "/" + sent->id + "/files", *snoop, tiny_report().body, 404},
      {"no such draft", address + "/" + std::string(36, '0') + "/files", steve, tiny_report().body,
       404},
      {"not a report", address, steve, gzip("[1, 2]"), 400},
      {"not JSON", address, steve, gzip("hello"), 400},
      {"over 900 KiB", address, steve, gzip(test::noise_text(community::kMaxReportBytes * 3 / 2)),
       413},
  };
  // Inside this loop c is the case and hides the fixture's c().
  for (const auto& c : cases) {
    auto refused = block_on(core::post_report_body(c.address, c.account, c.body));
    ASSERT_TRUE(refused.ok()) << c.what;
    EXPECT_EQ(refused->status, c.status) << c.what << ": " << refused->body;
    // Each refusal must also carry a text that the launcher can read, not only a status.
    EXPECT_TRUE(core::parse_refusal(refused->body).has_value()) << c.what << ": " << refused->body;
  }
  EXPECT_EQ(block_on(core::upload_screenshots(auth_url(), *snoop, sent->id, {shot("x.png")})), 0u);
  // Still the three entries from before: nothing that was refused has been kept.
  EXPECT_EQ(received()[0]["received"].size(), 3u);
}

// ---- sending --------------------------------------------------------------------------------

TEST_F(BugReports, SendingReadsEveryAnswerOfTheService) {
  core::Account steve = sign_in();
  const std::string id = "0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2a";
  // One scripted answer and what the launcher makes of it. Most refusals end up as
  // ErrorKind::Other, so just the exceptions name a kind.
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;  // empty: sent
    core::ErrorKind kind = core::ErrorKind::Other;
  };
  const std::string address = auth_url() + "/api/launcher/bug-reports";
  // For 401, 404 and 413 the launcher uses its own words even when the service sends some. For
  // other statuses the service's errorMessage is shown; when it is null or the body is not JSON,
  // the status is shown with its meaning, and 599 has no meaning to show. A 200 without a files
  // list, or with a file lacking a field, is an Http error. Missing images and unknown keys are
  // accepted.
  const Case cases[] = {
      {"401", 401, R"({"errorMessage":"x"})", "Сессия больше не действительна, войдите заново",
       core::ErrorKind::Auth},
      {"404", 404, "", "Сервер пока не принимает сообщения об ошибках из лаунчера"},
      {"413", 413, R"({"errorMessage":"big"})",
       "Логи не поместились в сообщение об ошибке. Пришлите их администрации из папки логов"},
      {"409 with a text", 409, R"({"errorMessage":"Вы уже отправили сообщение"})",
       "Вы уже отправили сообщение"},
      {"500 with null", 500, R"({"errorMessage":null})",
       "сервер ответил 500 (внутренняя ошибка сервера) на сообщение об ошибке"},
      {"500 not JSON", 500, "<html>oops</html>",
       "сервер ответил 500 (внутренняя ошибка сервера) на сообщение об ошибке"},
      {"599", 599, "", "сервер ответил 599 на сообщение об ошибке"},
      {"an echo of the token", 503, R"({"errorMessage":"bad )" + steve.access_token + R"("})",
       "bad " + kHidden},
      {"an echo of the client token", 503,
       R"({"errorMessage":"bad )" + steve.client_token + R"("})", "bad " + kHidden},
      {"no files", 200, R"({"id":")" + id + R"(","url":"https://x"})",
       "ошибка сети при запросе " + address + ": сервер прислал не тот документ, что ожидался",
       core::ErrorKind::Http},
      {"a file without truncated", 200,
       R"({"id":")" + id + R"(","url":"https://x","files":[{"name":"a","size":1}]})",
       "ошибка сети при запросе " + address + ": сервер прислал не тот документ, что ожидался",
       core::ErrorKind::Http},
      {"no images", 200, R"({"id":"draft-1","url":"https://x","files":[],"more":1})", ""},
  };
  for (const auto& k : cases) {
    c().requests().clear();
    // The fault answers in place of the service, for one request; the next one reaches the service
    // again, which the draft after this loop depends on.
    c().faults().add({.host = "eu-api",
                      .path = "/api/launcher/bug-reports",
                      .method = "POST",
                      .status = k.status,
                      .body = k.body});
    core::GatheredReport g = tiny_report();
    g.screenshots = {shot("s.png")};
    // The slashes at the end of the address must be trimmed, since the path checked below has none
    // doubled.
    auto sent = block_on(core::send_bug_report(auth_url() + "///", steve, g));
    if (k.error.empty()) {
      ASSERT_TRUE(sent.ok()) << k.what << ": " << sent.error().display();
      EXPECT_EQ(sent->id, "draft-1");
      // Not a report number: no screenshot goes up.
      EXPECT_EQ(sent->images, 0u);
    } else {
      ASSERT_FALSE(sent.ok()) << k.what;
      // Only the beginning is compared, as a network error may go on with details after it.
      EXPECT_EQ(sent.error().display().substr(0, k.error.size()), k.error) << k.what;
      EXPECT_EQ(sent.error().kind(), k.kind) << k.what;
    }
    auto sent_requests = report_requests();
    // Exactly one request: a refusal is not tried again, not even a 5xx, and the screenshot in the
    // report does not go up after it.
    ASSERT_EQ(sent_requests.size(), 1u) << k.what;
    const auto& r = sent_requests[0];
    EXPECT_EQ(r.path, "/api/launcher/bug-reports") << k.what;
    EXPECT_EQ(r.authorization, "Bearer " + steve.access_token);
    EXPECT_EQ(http::header_value(r.headers, "content-type"), "application/json");
    EXPECT_EQ(http::header_value(r.headers, "content-encoding"), "gzip");
  }

  // The service keeps its own count of images out of the answer: the uploads decide it.
  c().requests().clear();
  // The images are uploaded to the number in the answer, so the scripted answer needs the number
  // of a draft that the service really has.
  std::string real = draft(steve);
  c().faults().add({.host = "eu-api",
                    .path = "/api/launcher/bug-reports",
                    .method = "POST",
                    .status = 200,
                    .body = R"({"id":")" + real + R"(","url":"https://x","files":[],"images":7})"});
  core::GatheredReport two = tiny_report();
  two.screenshots = {shot("a.png"), shot("b.png")};
  auto sent = block_on(core::send_bug_report(auth_url(), steve, two));
  ASSERT_TRUE(sent.ok());
  // The answer claimed 7 images; two uploads were accepted, so the count is 2.
  EXPECT_EQ(sent->images, 2u);

  // The page shows the answer's number, its files and opens its address, the log keeps the
  // number: a service that echoes either token gets it into none of them.
  c().faults().add({.host = "eu-api",
                    .path = "/api/launcher/bug-reports",
                    .method = "POST",
                    .status = 200,
                    .body = R"({"id":")" + steve.client_token + R"(","url":"https://x/)" +
                            steve.access_token + R"(","files":[{"name":")" + steve.client_token +
                            R"(.log","size":1,"truncated":false}]})"});
  auto echoed = block_on(core::send_bug_report(auth_url(), steve, tiny_report()));
  ASSERT_TRUE(echoed.ok()) << echoed.error().display();
  EXPECT_EQ(echoed->id, kHidden);
  EXPECT_EQ(echoed->url, "https://x/" + kHidden);
  ASSERT_EQ(echoed->files.size(), 1u);
  EXPECT_EQ(echoed->files[0].name, kHidden + ".log");

  auto nobody = block_on(core::send_bug_report(test::dead_auth_url(), steve, tiny_report()));
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().kind(), core::ErrorKind::Http);
  // The message names the full address, so the log shows which server could not be reached.
  EXPECT_NE(nobody.error().display().find(test::dead_auth_url() + "/api/launcher/bug-reports"),
            std::string::npos)
      << nobody.error().display();
}

TEST_F(BugReports, ScreenshotsGoUpOneByOneAndOnlyAcceptedOnesCount) {
  core::Account steve = sign_in();
  const std::string id = draft(steve);
  // The request that made the draft is dropped from the log, so that only the uploads are counted.
  c().requests().clear();

  // Too heavy for the service (it takes 4 MiB): refused with its text, the others go on.
  core::Screenshot heavy{"heavy.png", std::string(5 * 1024 * 1024, 'j'), std::nullopt};
  EXPECT_EQ(block_on(core::upload_screenshots(auth_url(), steve, id,
                                              {shot("one.png"), heavy, shot("three.png", {})})),
            2u);
  auto sent = report_requests();
  // Three requests for two accepted images: the refusal in the middle did not stop the third.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.path, "/api/reports/" + id + "/images");
    EXPECT_EQ(r.authorization, "Bearer " + steve.access_token);
  }
  auto refused = log.matching("refused for bug report");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("WARN pellomire_core::bugreport: screenshot heavy.png refused for "
                            "bug report " +
                            id + ": Изображение слишком большое"),
            std::string::npos)
      << refused[0];
  // The draft's own body comes first, then the two accepted images; the heavy one has left no
  // entry.
  json parts = received().at(0)["received"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["parts"].size(), 3u);  // image, source, takenAt
  ASSERT_EQ(parts[2]["parts"].size(), 2u);  // without a time: image and source
  EXPECT_EQ(parts[2]["parts"][1]["name"], "source");

  struct Fault {
    int status;
    std::string body;
    std::string ending;
  };
  // The log line ends in the service's text when there is one and in the status otherwise. A text
  // that repeats the access token is masked before it is logged.
  const Fault faults[] = {
      {500, "oops", "500 (внутренняя ошибка сервера)"},
      {409, R"({"errorMessage":"Уже есть"})", "Уже есть"},
      {401, R"({"errorMessage":"you sent )" + steve.access_token + R"("})", "you sent " + kHidden},
  };
  for (const auto& f : faults) {
    // A new capture for each fault, so that one warning means one from this round.
    test::LogCapture lines;
    c().faults().add(
        {.host = "eu-api", .path = "/api/reports/*", .status = f.status, .body = f.body});
    EXPECT_EQ(block_on(core::upload_screenshots(auth_url(), steve, id, {shot("x.png")})), 0u);
    auto warned = lines.matching("screenshot x.png refused for bug report " + id + ": ");
    ASSERT_EQ(warned.size(), 1u) << f.status;
    EXPECT_TRUE(warned[0].ends_with(f.ending)) << warned[0];
  }

  // An empty list and a malformed number both end before the network, and quietly: the capture
  // must stay empty.
  test::LogCapture quiet;
  c().requests().clear();
  EXPECT_EQ(block_on(core::upload_screenshots(auth_url(), steve, id, {})), 0u);
  // One character short, one too long, a letter that is no hex digit, and a leading space in a
  // number of the right length.
  for (std::string number : {id.substr(1), id + "0", "g" + id.substr(1), " " + id.substr(1)})
    EXPECT_EQ(block_on(core::upload_screenshots(auth_url(), steve, number, {shot("x.png")})), 0u);
  EXPECT_TRUE(report_requests().empty());
  EXPECT_TRUE(quiet.lines().empty());
  // Thirty-six hex digits without a hyphen are a number too (the service has no such draft).
  EXPECT_EQ(
      block_on(core::upload_screenshots(auth_url(), steve, std::string(36, 'a'), {shot("x.png")})),
      0u);
  // This number had the right form, so the request was sent and it was the service that refused
  // it.
  EXPECT_EQ(report_requests().size(), 1u);

  test::LogCapture unreachable;
  EXPECT_EQ(block_on(core::upload_screenshots(test::dead_auth_url(), steve, id, {shot("x.png")})),
            0u);
  // A service that cannot be reached gives a warning of its own, worded differently from a
  // refusal, and counts as no image sent.
  EXPECT_EQ(unreachable.matching("could not send screenshot x.png for bug report " + id).size(),
            1u);
}

// ---- report_bug ---------------------------------------------------------------------------------

TEST_F(BugReports, ReportBugRefusesBeforeAnythingIsSent) {
  // launcher.json cannot be read: a bad pack is refused before it is tried.
  fs::create_directories(state.data_root / "launcher.json");
  // With launcher.json turned into a folder, an error about the pack proves that the pack is
  // checked before the settings are read.
  EXPECT_EQ(error("report_bug", {{"pack", ""}}), "недопустимый идентификатор сборки «»");
  EXPECT_EQ(error("report_bug", {{"pack", "Main/../x"}}),
            "недопустимый идентификатор сборки «Main/../x»");
  // The first 31 characters are the part up to "command"; what follows is not compared.
  EXPECT_EQ(error("report_bug", {{"pack", 5}}).substr(0, 31), "invalid args `pack` for command");
  // A null pack is allowed, so the command gets as far as the settings and its error names the
  // file.
  EXPECT_NE(error("report_bug", {{"pack", nullptr}}).find("launcher.json"), std::string::npos);
  // With the folder gone the settings are merely missing and come out as the defaults, which hold
  // no account; that is the next thing refused.
  fs::remove(state.data_root / "launcher.json");
  EXPECT_EQ(error("report_bug", {{"pack", nullptr}}),
            "Войдите в аккаунт, чтобы сообщить об ошибке");
  // Leaving the pack out is the same as passing null.
  EXPECT_EQ(error("report_bug"), "Войдите в аккаунт, чтобы сообщить об ошибке");
  EXPECT_TRUE(report_requests().empty());
}

// Fills the data folder with all that a report gathers and plants a token in each kind of place:
// the logs, a crash file, a command line and a file name. The tests then search what was sent for
// the planted values.
class ReportBug : public BugReports {
 protected:
  void SetUp() override {
    BugReports::SetUp();
    account = sign_in();
    // The game runs under tokens other than those of the signed-in account. Hiding only the
    // current session would leave these in the game's log and crash file.
    game_account = core::Account{"Steve", account.uuid, "game-started-access-token-4f2a",
                                 "game-started-client-token-77"};
    {
      // The running games are shared with the commands, so the map is changed under its own mutex.
      std::lock_guard lock(state.game_accounts->mutex);
      state.game_accounts->by_pack["main"] = game_account;
    }
    const fs::path root = state.data_root;
    test::write_file(core::logs_dir(root) / "launcher.log", "INFO signed in as Steve with " +
                                                                account.access_token + "\nclient " +
                                                                account.client_token + "\n");
    // The game writes its log as XML events; the report is expected to carry them as plain lines,
    // which the first test spells out in full.
    const std::string event =
        R"(<log4j:Event logger="net.minecraft.client.Minecraft" timestamp="1700000000000" level="INFO" thread="Render thread">)";
    // One event and then a plain line that is not XML. The value after --accessToken belongs to no
    // account known to the launcher, so it can be hidden only by the option before it.
    test::write_file(
        core::game_log_file(root, "main"),
        event + "\n  <log4j:Message><![CDATA[Setting user: Steve, session " +
            game_account.access_token + "]]></log4j:Message>\n</log4j:Event>\n" +
            "java -cp x net.minecraft.client.main.Main --accessToken secret-of-the-line "
            "--version 1.20.1\n");
    instance = core::instance_dir(root, "main");
    test::write_file(instance / "crash-reports" / "crash-2026-01-01_12.00.00-client.txt",
                     "---- Minecraft Crash Report ----\ntoken " + game_account.client_token + "\n");
    test::write_file(instance / "hs_err_pid4242.log", "# A fatal error has been detected\n");
    test::write_file(instance / "mods" / "sodium.jar", std::string(100, 's'));
    // Mods are listed by file name, so a name can carry a token as well. The three files have
    // different sizes, 100, 1 and 2 bytes, which ties each name to its file.
    test::write_file(instance / "mods" / (account.access_token + ".jar"), "x");
    test::write_file(instance / "mods" / "Iris.jar", "ii");
    // Everything planted above; a token added to the files has to be added here too, or the
    // searches will miss it.
    secrets = {account.access_token, account.client_token, game_account.access_token,
               game_account.client_token, "secret-of-the-line"};
  }

  // Writes a screenshot and sets its time back by age, so a larger age is an older picture. The
  // times are set by hand because files written one after another may be too close to put in
  // order.
  void screenshot(const std::string& name, const std::string& bytes, std::chrono::seconds age) {
    auto path = instance / "screenshots" / name;
    test::write_file(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  // Every byte the service got, the images' own bytes included, holds none of the secrets.
  void expect_no_secret_sent() {
    // The dump holds the images as base64, in which a token would not be readable. Their decoded
    // bytes are therefore appended before the search.
    std::string everything = received().dump();
    for (const auto& report : received()) {
      for (const auto& r : report["received"]) {
        // Only image uploads have parts; the JSON bodies are in the dump as they are.
        if (!r.contains("parts")) continue;
        for (const auto& p : r["parts"]) {
          if (p.contains("base64"))
            everything += core::base64_decode(p["base64"].get<std::string>()).value();
        }
      }
    }
    for (const auto& s : secrets)
      EXPECT_EQ(everything.find(s), std::string::npos) << s;
  }

  static std::vector<std::string> names_of(const json& files) {
    std::vector<std::string> names;
    for (const auto& f : files)
      names.push_back(f["name"]);
    return names;
  }

  core::Account account;
  core::Account game_account;
  // The folder of the pack "main", from which crash files, mods and screenshots are taken.
  fs::path instance;
  std::vector<std::string> secrets;
  // What a report about the pack carries, in its order.
  const std::vector<std::string> every_file{"launcher.log", "game-main.log",
                                            "crash-2026-01-01_12.00.00-client.txt",
                                            "hs_err_pid4242.log"};
};

TEST_F(ReportBug, SendsTheLogsCrashFilesModsAndScreenshotsWithNoTokenAnywhere) {
  // Twice the expected size in each direction, so that every picture has to be scaled down before
  // it is sent.
  const std::string big = test::png_file(3840, 2160, scene, false, 1);
  screenshot("2026-01-01_12.00.01.png", big, 60s);
  screenshot("2026-01-01_12.00.02.png", big, 50s);
  screenshot("2026-01-01_12.00.03.png", big, 40s);

  auto r = call("report_bug", {{"pack", "main"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  json reply = json::parse(r.value());
  std::vector<std::string> keys;
  // Parsed again as ordered_json, because the usual json type sorts its keys and would hide the
  // order in the reply.
  const auto ordered = nlohmann::ordered_json::parse(r.value());
  for (const auto& [k, v] : ordered.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "files", "images", "opened"}));
  const std::string id = reply["id"];
  EXPECT_EQ(reply["url"], base("site") + "/bug-reports/" + id);
  EXPECT_EQ(reply["images"], 3);
  EXPECT_EQ(names_of(reply["files"]), every_file);
  // The page was opened once, at the very address given in the reply.
  EXPECT_EQ(handle.pages(), std::vector<std::string>{reply["url"].get<std::string>()});
  EXPECT_EQ(reply["opened"], true);
  EXPECT_EQ(log.matching(fmt::format("INFO pellomire_lib::commands: sent bug report draft {} "
                                     "with 4 files and 3 screenshots",
                                     id))
                .size(),
            1u);

  json stored = received();
  ASSERT_EQ(stored.size(), 1u);
  const json& first = stored[0]["received"][0];
  EXPECT_LT(first["length"].get<std::uint64_t>(), core::kMaxReportBody);
  const json& doc = first["body"];
  EXPECT_EQ(doc["device"].get<std::string>().size(), 32u);
  EXPECT_EQ(doc["pack"], "main");
  // The settings go along without the account, so neither the session nor its protected form is
  // sent.
  EXPECT_FALSE(doc["settings"].contains("account"));
  EXPECT_EQ(doc["settings"]["active_region"], "eu");
  EXPECT_EQ(doc["specs"]["displays"][0]["width"], 2560);
  EXPECT_TRUE(doc["specs"].contains("memoryMb"));
  // Sorted by their names on disk; the one named after the token is listed under the mask.
  std::map<std::string, std::uint64_t> mods;
  // Collected in a map, so this compares names and sizes but not the order of the list.
  for (const auto& m : doc["mods"])
    mods[m["name"]] = m["size"];
  EXPECT_EQ(mods, (std::map<std::string, std::uint64_t>{
                      {"Iris.jar", 2}, {"sodium.jar", 100}, {kHidden + ".jar", 1}}));
  // The event's time, 1700000000000 ms, is 80000 seconds into its day, which is 22:13:20. The
  // logger is cut to its last part, Minecraft. Both the session in the event and the unknown token
  // on the command line are masked, and the text around them stays.
  EXPECT_EQ(doc["files"][1]["text"],
            "[22:13:20Z] [Render thread/INFO] [Minecraft]: Setting user: Steve, session " +
                kHidden + "\njava -cp x net.minecraft.client.main.Main --accessToken " + kHidden +
                " --version 1.20.1\n");
  EXPECT_EQ(doc["files"][2]["text"], "---- Minecraft Crash Report ----\ntoken " + kHidden + "\n");

  // One body with the logs and three images.
  ASSERT_EQ(stored[0]["received"].size(), 4u);
  // Starts at 1 because entry 0 is the report itself.
  for (int i = 1; i <= 3; ++i) {
    const json& parts = stored[0]["received"][i]["parts"];
    std::string jpeg = core::base64_decode(parts[0]["base64"].get<std::string>()).value();
    auto size = core::read_image_size(core::ImageFormat::Jpeg, jpeg);
    ASSERT_TRUE(size.ok());
    // 3840 x 2160 halved on both sides keeps the shape of the picture.
    EXPECT_EQ(size->width, 1920u);
    EXPECT_EQ(size->height, 1080u);
    EXPECT_LE(jpeg.size(), core::kScreenshotBytes);
    EXPECT_EQ(parts[1]["text"], "launcher");
  }
  // Newest first.
  EXPECT_EQ(stored[0]["received"][1]["parts"][0]["filename"], "2026-01-01_12.00.03.png");

  expect_no_secret_sent();
  // The reply goes to the page and the log stays on disk, so both are searched as well as what was
  // sent.
  for (const auto& s : secrets) {
    EXPECT_EQ(r.value().find(s), std::string::npos) << s;
    for (const auto& line : log.lines())
      EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

TEST_F(ReportBug, ScreenshotsThatCannotBeReadAreSkippedAndTheReportStillGoesOut) {
  // A JPEG under a .png name, later cut in half: it starts well and then breaks off, so it can be
  // refused only once its contents are read.
  std::string jpeg =
      core::encode_jpeg(core::RgbImage{640, 360, std::vector<std::uint8_t>(640 * 360 * 3, 77)}, 90)
          .value();
  // A claimed 100000 x 100000 is ten thousand million pixels. The warning repeats those numbers,
  // so the refusal comes from the claimed size.
  screenshot("giant.png", test::png_header_claiming(100'000, 100'000), 10s);
  screenshot("cut.png", jpeg.substr(0, jpeg.size() / 2), 20s);
  screenshot("fine.png", test::png_file(64, 48, scene), 30s);
  // The fourth newest. The three newest are chosen first and the unreadable ones are dropped from
  // those, so this one does not take a free place and only fine.png is sent.
  screenshot("older.png", test::png_file(64, 48, scene), 40s);

  auto r = call("report_bug", {{"pack", "main"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(json::parse(r.value())["images"], 1);
  auto warned = log.matching("WARN pellomire_core::bugreport: could not read screenshot");
  // Newest first, as the screenshots are tried: giant.png, then cut.png.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("giant.png"), std::string::npos);
  EXPECT_NE(warned[0].find("too large: 100000 x 100000"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("cut.png"), std::string::npos);
  json stored = received();
  ASSERT_EQ(stored[0]["received"].size(), 2u);
  EXPECT_EQ(stored[0]["received"][1]["parts"][0]["filename"], "fine.png");
}

TEST_F(ReportBug, AReportWithoutAPackCarriesTheLauncherLogOnly) {
  // Screenshots belong to a pack's folder, so this one must stay behind when no pack is named.
  screenshot("fine.png", test::png_file(64, 48, scene), 30s);
  auto r = call("report_bug", {{"pack", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  json reply = json::parse(r.value());
  ASSERT_EQ(reply["files"].size(), 1u);
  EXPECT_EQ(reply["files"][0]["name"], "launcher.log");
  EXPECT_EQ(reply["images"], 0);
  json stored = received();
  const json& doc = stored[0]["received"][0]["body"];
  EXPECT_TRUE(doc["pack"].is_null());
  // An empty list and not null, unlike the pack itself.
  EXPECT_EQ(doc["mods"], json::array());
  expect_no_secret_sent();
}

TEST_F(ReportBug, APageThatIsNotHttpsIsNotOpenedAndTheReportStands) {
  std::string id = "0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2a";
  // The status is 201 and must be taken as success, just like 200. The page address is plain http,
  // which is what the test is about.
  c().faults().add({.host = "eu-api",
                    .path = "/api/launcher/bug-reports",
                    .method = "POST",
                    .status = 201,
                    .body = R"({"id":")" + id + R"(","url":"http://example.org/r","files":[]})"});
  auto r = call("report_bug", {{"pack", "main"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Compared as text, so the order of the keys and the lack of spaces are fixed too.
  EXPECT_EQ(r.value(),
            R"({"id":")" + id +
                R"(","url":"http://example.org/r","files":[],"images":0,"opened":false})");
  EXPECT_TRUE(handle.pages().empty());
  auto warned = log.matching("WARN pellomire_lib::commands: could not open the bug report page: ");
  // The report has been sent by now, so a page that is not opened is only a warning and the
  // command still succeeds.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("лаунчер открывает только адреса https"), std::string::npos)
      << warned[0];
}

TEST_F(ReportBug, AGatheringPastItsLimitIsGivenUpWithoutWaitingForIt) {
  // A launcher.log that nobody writes to yet: opening it waits for a writer.
  const fs::path fifo = core::logs_dir(state.data_root) / "launcher.log";
  // mkfifo fails when the name exists, so the log written by SetUp has to go first.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The gathering is stuck on opening the pipe; 100 ms later the wait ends with timed_out and no
  // report.
  auto g = block_on(gather_within(handle, state, config(), std::string("main"), 100ms));
  EXPECT_FALSE(g.report.has_value());
  EXPECT_TRUE(g.failure.timed_out);
  // The gathering goes on once the file opens, and its result is dropped.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  // Opening the pipe for writing waits for a reader, so by this point the gathering has it open;
  // closing it at once gives that reader the end of the file.
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(report_requests().empty());

  // Given the time, the same gathering gives its report.
  fs::remove(fifo);
  // The pipe is gone and no launcher.log stands in its place, so the gathering has nothing to wait
  // for and lists three files, not four.
  auto done = block_on(gather_within(handle, state, config(), std::string("main"), 30s));
  ASSERT_TRUE(done.report.has_value());
  ASSERT_TRUE(done.report->ok());
  EXPECT_EQ((*done.report)->files.size(), 3u);  // the game log and the two crash files
}

TEST_F(ReportBug, AWindowThatDoesNotListItsMonitorsRunsTheGatheringOutOfTime) {
  handle.stall();
  // Runs on another thread so that this one can time it. Were the wait for the monitors endless,
  // the test would fail after ten seconds and not hang.
  auto gathering = std::async(std::launch::async, [this] {
    return block_on(gather_within(handle, state, config(), std::string("main"), 100ms));
  });
  const auto status = gathering.wait_for(10s);
  // Has to come before the assertion. The future of std::async waits in its destructor, so leaving
  // early with the callbacks still unanswered could block for good.
  handle.resume();
  ASSERT_EQ(status, std::future_status::ready) << "the wait for the monitors has no end";
  Gathering g = gathering.get();
  EXPECT_FALSE(g.report.has_value());
  EXPECT_TRUE(g.failure.timed_out);
  EXPECT_TRUE(report_requests().empty());
}

// ---- the logs of a running game, on the server's order ----------------------------------------

class AttachLogs : public ReportBug {
 protected:
  void SetUp() override {
    ReportBug::SetUp();
    // The game was started with this session (launcher.log holds its tokens); the player has
    // signed in anew since, and the games listed as running name other sessions: only the
    // order names the game's.
    started = account;
    account = sign_in();
    // The new session is in launcher.json and must not leak either. The tokens of the first one
    // are in the list already, put there by ReportBug.
    secrets.push_back(account.access_token);
    secrets.push_back(account.client_token);
    // Made under the new session, while the logs will be sent under the old one; both belong to
    // the same player, so the service accepts the files.
    report = draft(account);
  }

  // Carries out one order and returns when it is done or given up. The limit is for the gathering,
  // and an empty auth stands for the demo community.
  void attach(const std::string& number, core::runtime::Duration limit = 30s,
              const std::string& auth = "") {
    block_on(attach_logs(handle, state, number, "main", auth.empty() ? auth_url() : auth, started,
                         attaches, limit));
  }
  // Each attach that reaches the service posts to /files once, so this counts the attaches that
  // got that far.
  std::size_t files_posts() {
    std::size_t n = 0;
    for (const auto& r : report_requests())
      n += r.path.ends_with("/files") ? 1 : 0;
    return n;
  }

  core::Account started;
  std::string report;
  // Holds the orders under way and waiting for one game. It is shared because a gathering may
  // outlive the attach that started it.
  std::shared_ptr<GameAttaches> attaches = std::make_shared<GameAttaches>();
};

TEST_F(AttachLogs, AnOrderInAHeartbeatAddsTheGameFilesToTheReport) {
  screenshot("2026-01-01_12.00.01.png", test::png_file(64, 48, scene), 60s);
  using Kind = community::HeartbeatAnswer::Kind;
  auto& beats = community::heartbeats(c());
  beats.clear_script();
  // The first heartbeat brings the order; the second one closes, which is what ends the loop
  // below.
  beats.script({.kind = Kind::Orders, .report = report});
  beats.script({.kind = Kind::Close});
  core::Presence presence = core::new_presence("main");
  auto stop = block_on(core::heartbeat_loop(
      [this](std::string number) {
        // Spawned and not awaited, so that the heartbeats go on while the logs are gathered.
        core::runtime::spawn(
            attach_logs(handle, state, std::move(number), "main", auth_url(), started, attaches));
      },
      auth_url(), started, presence));
  EXPECT_TRUE(std::holds_alternative<core::PresenceReply::Close>(stop));
  // The loop may end before the attach has finished, so everything below has to wait for it.
  ASSERT_TRUE(wait_for_attach(*attaches, 30s));

  EXPECT_EQ(log.matching("INFO pellomire_core::presence: main: the logs are asked for bug report " +
                         report)
                .size(),
            1u);
  EXPECT_EQ(log.matching(fmt::format("INFO pellomire_lib::commands: added 4 files and 1 "
                                     "screenshots to bug report {}",
                                     report))
                .size(),
            1u);
  json stored = received();
  ASSERT_EQ(stored.size(), 1u);
  const json& got = stored[0]["received"];
  ASSERT_EQ(got.size(), 3u);  // the draft, the game's files, the screenshot
  EXPECT_EQ(got[1]["path"], "/api/launcher/bug-reports/" + report + "/files");
  EXPECT_EQ(got[1]["content_encoding"], "gzip");
  EXPECT_EQ(got[1]["content_type"], "application/json");
  const json& doc = got[1]["body"];
  EXPECT_EQ(doc["pack"], "main");
  EXPECT_EQ(names_of(doc["files"]), every_file);
  EXPECT_EQ(got[2]["path"], "/api/reports/" + report + "/images");
  EXPECT_EQ(got[2]["parts"][0]["filename"], "2026-01-01_12.00.01.png");
  for (const auto& r : report_requests()) {
    // The slash after the number leaves out the request that made the draft, which used the newer
    // session. The files and the image must both carry the token of the session that the game was
    // started with.
    if (r.path.find(report + "/") != std::string::npos) {
      EXPECT_EQ(r.authorization, "Bearer " + started.access_token) << r.path;
    }
  }
  expect_no_secret_sent();
  for (const auto& s : secrets) {
    for (const auto& line : log.lines())
      EXPECT_EQ(line.find(s), std::string::npos) << line;
  }

  // The server asks again: the logs go again, as they are now.
  attach(report);
  // Two in all: one from the heartbeat and one from this order. An order already carried out is
  // not taken for a duplicate.
  EXPECT_EQ(log.matching("added 4 files and 1 screenshots to bug report " + report).size(), 2u);
  EXPECT_EQ(files_posts(), 2u);
}

TEST_F(AttachLogs, EveryRefusalIsLoggedAndTheOrderMayBeGivenAgain) {
  const std::string token = started.access_token;
  // One answer to the posted files and the log line it must lead to; each {} in the outcome is
  // replaced by the report's number.
  struct Case {
    const char* what;
    std::optional<int> status;  // none: the service's own answer
    std::string body;
    std::string number;  // empty: the report
    std::string auth;    // empty: the demo community
    std::string outcome;
  };
  const std::string dead = test::dead_auth_url();
  // A text from the service is logged as it is, even for 401, and otherwise the status is given. A
  // 2xx counts as added although its body is not JSON. The number with ../ in it is refused before
  // any request, as it would become part of the address.
  const Case cases[] = {
      {"401 with a text", 401, R"({"errorMessage":"Войдите заново"})", "", "",
       "could not add the logs to bug report {}: Войдите заново"},
      {
          "401 bare",
          401,
          "",
          "",
          "",
          "could not add the logs to bug report {}: сервер ответил 401 (нужен вход в аккаунт) на "
          "логи к "
          "сообщению об ошибке",
      },
      {
          "404",
          404,
          R"({"errorMessage":null})",
          "",
          "",
          "could not add the logs to bug report {}: сервер ответил 404 (файл не найден) на логи к "
          "сообщению об ошибке",
      },
      {"409 with a text", 409, R"({"errorMessage":"Логи уже приложены"})", "", "",
       "could not add the logs to bug report {}: Логи уже приложены"},
      {
          "413",
          413,
          "too big",
          "",
          "",
          "could not add the logs to bug report {}: сервер ответил 413 (запрос слишком велик) на "
          "логи к "
          "сообщению об ошибке",
      },
      {
          "500 not JSON",
          500,
          "<html>oops</html>",
          "",
          "",
          "could not add the logs to bug report {}: сервер ответил 500 (внутренняя ошибка сервера) "
          "на "
          "логи к сообщению об ошибке",
      },
      {"an echo of the token", 503, R"({"errorMessage":"bad )" + token + R"("})", "", "",
       "could not add the logs to bug report {}: bad " + kHidden},
      {"2xx that is not JSON", 200, "fine", "", "",
       "added 4 files and 0 screenshots to bug report {}"},
      {"not a report number", std::nullopt, "", "../../x-0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e", "",
       "could not add the logs to bug report {}: странный номер сообщения об ошибке: {}"},
      {"no service", std::nullopt, "", "", dead,
       "could not add the logs to bug report {}: ошибка сети при запросе " + dead +
           "/api/launcher/bug-reports/{}/files"},
  };
  for (const auto& k : cases) {
    const std::string number = k.number.empty() ? report : k.number;
    // Fresh for each case, so nothing left from the one before can hold up or join this order.
    attaches = std::make_shared<GameAttaches>();
    c().faults().clear();
    if (k.status) {
      // Twice, because the order is given twice; the second attempt must meet the same answer.
      c().faults().add({.host = "eu-api",
                        .path = "/api/launcher/bug-reports/" + report + "/files",
                        .method = "POST",
                        .times = 2,
                        .status = *k.status,
                        .body = k.body});
    }
    c().requests().clear();
    test::LogCapture lines;
    attach(number, 30s, k.auth);
    // The number is passed twice for the outcomes that name it twice; the others ignore the
    // second. fmt::runtime is needed because the format text is not known at compile time.
    const std::string outcome = fmt::format(fmt::runtime(k.outcome), number, number);
    // Searched by the number and not by the outcome, so an extra line about this report would fail
    // the count.
    auto said = lines.matching("bug report " + number);
    ASSERT_EQ(said.size(), 1u) << k.what;
    const std::string level = k.outcome.starts_with("added") ? "INFO" : "WARN";
    EXPECT_NE(said[0].find(level + " pellomire_lib::commands: " + outcome), std::string::npos)
        << k.what << ": " << said[0];
    // A bad number sends nothing and the dead address is not the demo community, so in those two
    // cases no post is seen here.
    const bool reaches = k.number.empty() && k.auth.empty();
    EXPECT_EQ(files_posts(), reaches ? 1u : 0u) << k.what;

    // Given again, the order is carried out again.
    attach(number, 30s, k.auth);
    // The same line a second time: a failure leaves nothing behind that would block the next
    // order.
    EXPECT_EQ(lines.matching(outcome).size(), 2u) << k.what;
    EXPECT_EQ(files_posts(), reaches ? 2u : 0u) << k.what;
    for (const auto& line : lines.lines())
      EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  c().faults().clear();
  // A refused session is the service's word on this report only: the player stays signed in.
  EXPECT_EQ(config().account->access_token, account.access_token);

  // Settings that cannot be read: nothing is gathered, and the next order may try again.
  const fs::path settings = state.data_root / "launcher.json";
  // Kept to be put back later. A missing file would only give the defaults, so a folder is put in
  // its place to make the reading fail.
  const std::string kept = test::read_file(settings);
  fs::remove(settings);
  fs::create_directories(settings);
  attaches = std::make_shared<GameAttaches>();
  c().requests().clear();
  test::LogCapture lines;
  attach(report);
  auto warned = lines.matching(
      "WARN pellomire_lib::commands: could not read the settings for "
      "bug report " +
      report + ": ");
  EXPECT_EQ(warned.size(), 1u);
  fs::remove(settings);
  test::write_file(settings, kept);
  attach(report);
  EXPECT_EQ(lines.matching("added 4 files and 0 screenshots to bug report " + report).size(), 1u);
  // One post for two orders: the one with unreadable settings sent nothing.
  EXPECT_EQ(files_posts(), 1u);
}

TEST_F(AttachLogs, OrdersWhileTheLogsAreGatheredWaitTheirTurn) {
  const std::string second = draft(account);
  // A launcher.log that nobody writes to yet: opening it waits for a writer.
  const fs::path fifo = core::logs_dir(state.data_root) / "launcher.log";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Gives up after 100 ms, but its gathering is still stuck on opening the pipe and keeps the
  // turn.
  attach(report, 100ms);
  EXPECT_EQ(log.matching("WARN pellomire_lib::commands: gathering the logs for bug report " +
                         report + " took too long")
                .size(),
            1u);
  // The wait gave up, the gathering goes on: the orders that come meanwhile wait for it, in
  // the order they came, and an order for a report already waiting joins it.
  EXPECT_FALSE(wait_for_attach(*attaches, 0ms));
  std::vector<core::runtime::JoinHandle<bool>> tasks;
  // Each order is placed when attach_logs is called, as the heartbeats place theirs.
  auto order = [&](const std::string& number) {
    // Turns the task into one with a result, so that it can be joined and its end checked. It
    // captures nothing: the coroutine goes on after this lambda is gone, and the attach it awaits
    // is held as its own parameter.
    auto joined = [](core::runtime::Task<void> attach) -> core::runtime::Task<bool> {
      co_await std::move(attach);
      co_return true;
    };
    tasks.push_back(core::runtime::spawn_joinable(
        joined(attach_logs(handle, state, number, "main", auth_url(), started, attaches))));
  };
  // The queue becomes the second report and then the first one. The third order names a report
  // that is already waiting, so it joins that one and the queue stays at two.
  order(second);
  order(report);
  order(second);
  EXPECT_EQ(log.matching("INFO pellomire_lib::commands: main: the logs are being added to bug "
                         "report " +
                         report + ", bug report " + second + " waits its turn")
                .size(),
            1u);
  EXPECT_EQ(log.matching("INFO pellomire_lib::commands: main: the logs are being added to bug "
                         "report " +
                         report + ", bug report " + report + " waits its turn")
                .size(),
            1u);
  EXPECT_EQ(log.matching("INFO pellomire_lib::commands: main: bug report " + second +
                         " is waiting for the logs already, the order joins it")
                .size(),
            1u);
  // Nothing has been posted: the first attach gave up before sending, and the others wait behind
  // its gathering.
  EXPECT_EQ(files_posts(), 0u);

  // The first gathering opens the log and reads its end; the later ones find none.
  int fd = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The pipe was opened for both reading and writing, which on Linux does not wait for the other
  // side. Its name is removed before it is closed, so that the stuck gathering gets its end of
  // file while the next ones find no file and do not get stuck in turn.
  fs::remove(fifo);
  ::close(fd);
  // A task that ended without a result counts as false.
  for (auto& t : tasks)
    EXPECT_TRUE(block_on(t.join()).value_or(false));
  ASSERT_TRUE(wait_for_attach(*attaches, 30s));

  // One attach after the other, in the order the orders came: the second report, then the
  // first one again; nothing of the first gathering, whose wait had given up.
  std::vector<std::string> posted;
  for (const auto& r : report_requests()) {
    if (r.path.ends_with("/files")) posted.push_back(r.path);
  }
  // Three orders but two posts, since the third joined one that was waiting.
  EXPECT_EQ(posted, (std::vector<std::string>{"/api/launcher/bug-reports/" + second + "/files",
                                              "/api/launcher/bug-reports/" + report + "/files"}));
  // Three files, because launcher.log is gone by now: the game log and the two crash files remain.
  EXPECT_EQ(log.matching("added 3 files and 0 screenshots to bug report " + second).size(), 1u);
  EXPECT_EQ(log.matching("added 3 files and 0 screenshots to bug report " + report).size(), 1u);
}

}  // namespace
}  // namespace pellomire::app
