// The self-update against the demo community: `check_update` through the real dispatcher, the
// package download with its progress, and the whole update of a copy of the launcher driven
// through its browser-mode bridge: a wrong signature refused, the next version installed and
// started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/updater.hpp"
#include "community/updates.hpp"
#include "core/base/build_info.hpp"
#include "core/base/hash.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/url.hpp"
#include "core/update/update.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside it
// would name a different variable, one that nothing defines.
extern char** environ;

namespace pellomire {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Stands in for the application without a window: events are dropped, and opening an address or a
// folder answers a fixed text. The tests use it mainly for its resource table, where check_update
// keeps the updates it finds.
class RecordingHandle : public app::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  // There is no main loop here to hand work to, so it runs at once on the calling thread.
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return "no opener"; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override {
    return "no opener";
  }
};

class SelfUpdate : public test::NetTest {
 protected:
  SelfUpdate() : dispatcher(handle) { app::register_commands(dispatcher); }

  // Leaves the running version on offer, which a check answers with null, so no newer offer
  // outlives the test.
  void TearDown() override {
    community::updates(c()).offer({.version = core::build_info::kVersion, .package = "x"});
    NetTest::TearDown();
  }

  // The notes and the date are fixed because the first test compares them with what the command
  // answers. The date has a fraction and an offset, so a rewritten form would show up there.
  void offer(std::string version, std::string package, bool wrong_signature = false) {
    community::updates(c()).offer({.version = std::move(version),
                                   .notes = "Исправления",
                                   .pub_date = "2026-12-16T08:30:00.250+03:00",
                                   .package = std::move(package),
                                   .wrong_signature = wrong_signature});
  }

  app::CommandResult check_update() {
    std::promise<app::CommandResult> answer;
    app::Invocation inv;
    inv.name = "check_update";
    // The callback refers to the local promise, so this function must not return before the answer
    // has come. Waiting on the future below guarantees that, whichever thread responds.
    inv.respond = [&answer](app::CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.invoke_dispatch(std::move(inv)));
    return answer.get_future().get();
  }

  // The update that check_update finds and keeps; null when it finds none.
  std::shared_ptr<app::UpdateHandle> found_update() {
    auto found = check_update();
    EXPECT_TRUE(found.ok()) << found.error().text;
    // The command answers with JSON text, so "nothing newer" is the word null and not an empty
    // result.
    if (!found.ok() || *found == "null") return nullptr;
    // The answer carries just a number; the update itself stays in the handle's resource table and
    // is looked up there.
    return handle.resources().get<app::UpdateHandle>(
        Json::parse(*found)["rid"].get<app::ResourceId>());
  }

  // The update a check finds, downloaded into `data` and installed over `target`: "installed",
  // or the first failure's text.
  std::string update_over(const fs::path& data, const fs::path& target) {
    auto update = found_update();
    if (!update) return "nothing found";
    // A bad package may be refused while it is downloaded or while it is installed. Both steps
    // hand back their text the same way, so a caller need not know which one refused.
    auto downloaded = core::runtime::block_on(app::download_update(*update, data, nullptr));
    if (!downloaded.ok()) return downloaded.error().display();
    auto installed = core::runtime::block_on(app::install_update_to(*downloaded, target));
    if (!installed.ok()) return installed.error().display();
    return "installed";
  }

  // Keeps the order of the requests and any repeats, so a test can check which region was asked
  // first and how often.
  std::vector<std::string> latest_json_hosts() const {
    std::vector<std::string> hosts;
    for (const auto& r : requests()) {
      if (r.path == "/latest.json") hosts.push_back(r.host);
    }
    return hosts;
  }

  // Must stay above the dispatcher: members are built in this order and destroyed in reverse, and
  // the dispatcher is constructed from the handle.
  RecordingHandle handle;
  app::Dispatcher dispatcher;
};

TEST_F(SelfUpdate, FindsTheOfferAndKeepsItUnderANewNumberEachTime) {
  offer("0.12.1", "package bytes");
  // A session for the home file host must not travel with the check.
  core::remember_session(core::Session{*core::url_origin(base("eu-files")), "secret-token"});
  test::LogCapture log;

  auto first = check_update();
  ASSERT_TRUE(first.ok()) << first.error().text;
  Json meta = Json::parse(*first);
  ASSERT_TRUE(meta.is_object());
  // Checked on the raw text because the parsed object sorts its keys and no longer shows which one
  // came first. The expected start is exactly seven characters long.
  EXPECT_EQ(first->substr(0, 7), "{\"rid\":");
  EXPECT_EQ(meta["currentVersion"], core::build_info::kVersion);
  EXPECT_EQ(meta["version"], "0.12.1");
  EXPECT_EQ(meta["date"], "2026-12-16T08:30:00.250+03:00");
  EXPECT_EQ(meta["body"], "Исправления");
  const Json& raw = meta["rawJson"];
  EXPECT_EQ(raw["version"], "0.12.1");
  std::string url = raw["platforms"][core::update::platform_key()]["url"];
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // address begins with the host's updates folder.
  EXPECT_EQ(url.rfind(base("eu-files") + "/updates/", 0), 0u) << url;

  auto rid = meta["rid"].get<app::ResourceId>();
  auto kept = handle.resources().get<app::UpdateHandle>(rid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, "0.12.1");
  EXPECT_EQ(kept->url, url);
  EXPECT_FALSE(kept->signature.empty());

  // The same offer checked again gets a new number, and the earlier entry stays: two checks leave
  // two resources, so a page still holding the first number can go on using it.
  auto second = check_update();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(Json::parse(*second)["rid"].get<app::ResourceId>(), rid);
  EXPECT_EQ(handle.resources().size(), 2u);

  // The first endpoint answered: only the home region was asked, without the token.
  EXPECT_EQ(latest_json_hosts(), (std::vector<std::string>{"eu-files", "eu-files"}));
  for (const auto& r : requests())
    EXPECT_FALSE(r.authorization) << r.path;
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SelfUpdate, NothingNewerAnswersNull) {
  // In semantic versioning 0.12.0-rc.1 comes before 0.12.0, and build metadata such as +b2 plays
  // no part in the order. Neither is newer than 0.12.0, though both texts differ from it.
  for (const char* version : {core::build_info::kVersion, "0.11.9", "0.12.0-rc.1", "0.12.0+b2"}) {
    offer(version, "package bytes");
    auto r = check_update();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "null") << version;
  }
  // A check that finds nothing must not leave an entry in the table either.
  EXPECT_EQ(handle.resources().size(), 0u);
}

TEST_F(SelfUpdate, AsksTheActiveRegionFirstAndPassesOverOneThatFails) {
  offer("0.12.1", "package bytes");
  for (const auto& r : core::region_table()) {
    if (r.id == "ru") core::apply_region(r);
  }
  auto from_ru = check_update();
  ASSERT_TRUE(from_ru.ok()) << from_ru.error().text;
  std::string url =
      Json::parse(*from_ru)["rawJson"]["platforms"][core::update::platform_key()]["url"];
  EXPECT_EQ(url.rfind(base("ru-files"), 0), 0u) << url;
  // One entry shows that the second region was not asked once the first had answered.
  EXPECT_EQ(latest_json_hosts(), (std::vector<std::string>{"ru-files"}));

  // The home region active again, its file host failing: the other region answers.
  core::apply_region(core::home_region());
  // Cleared so that the list below holds only the requests of the next check.
  c().requests().clear();
  c().faults().add({.host = "eu-files", .path = "/latest.json", .status = 503});
  auto from_second = check_update();
  ASSERT_TRUE(from_second.ok()) << from_second.error().text;
  // The failed request is recorded as well, so the list shows both the order and the move to the
  // second host.
  EXPECT_EQ(latest_json_hosts(), (std::vector<std::string>{"eu-files", "ru-files"}));

  // A host that does not answer within the request limit is passed over too.
  c().requests().clear();
  c().faults().add({.host = "eu-files", .path = "/latest.json", .delay = std::chrono::seconds(10)});
  // Calls the check underneath the command, because the command's call here has no place for a
  // time limit. The host waits 10 s against a limit of 300 ms, so a result can come only from the
  // second endpoint.
  core::update::CheckOptions options;
  options.endpoints = {base("eu-files") + "/latest.json", base("ru-files") + "/latest.json"};
  options.current_version = "0.12.0";
  options.request_timeout = std::chrono::milliseconds(300);
  auto hung = core::runtime::block_on(core::update::check(options));
  ASSERT_TRUE(hung.ok()) << hung.error().display();
  // Success and finding something are separate: a check that went well may still hold no update.
  ASSERT_TRUE(*hung);
  EXPECT_EQ((*hung)->version, "0.12.1");
  c().faults().clear();
}

TEST_F(SelfUpdate, EveryFailureAnswersTheServiceTextAndLogsNothing) {
  test::LogCapture log;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> in_text;
  };
  // Each case sets up one failure and lists the pieces the error text must contain. The functions
  // run later, inside the loop, so one case's offer does not disturb another's.
  const Case cases[] = {
      {"both hosts fail",
       [&] {
         offer("0.12.1", "p");
         // Two failures are enough for one request to each of the two regions' hosts.
         c().faults().add({.host = "*", .path = "/latest.json", .times = 2, .status = 500});
       },
       {base("eu-files") + "/latest.json", base("ru-files") + "/latest.json", "500"}},
      {"nothing offered", [&] { community::updates(c()).withdraw(); }, {"404"}},
      {"no package for this machine",
       [&] {
         // The manifest is served and its version is newer, but it has no entry for this machine.
         // The error has to name the missing platform.
         community::updates(c()).offer(
             {.version = "0.12.1", .platform = "windows-x86_64", .package = "p"});
       },
       {std::string(core::update::platform_key())}},
      {"a publication time that is no time",
       [&] {
         // The date alone is wrong here. It still fails the check as an unexpected document,
         // although version and package would do.
         community::updates(c()).offer(
             {.version = "0.12.1", .pub_date = "16.12.2026", .package = "p"});
       },
       {base("eu-files") + "/latest.json (описание обновления): это не тот документ, что "
                           "ожидался"}},
  };
  for (const Case& tc : cases) {
    // Faults left over from the case before would otherwise answer in place of the one being
    // arranged.
    c().faults().clear();
    tc.arrange();
    auto r = check_update();
    ASSERT_FALSE(r.ok()) << tc.what;
    for (const auto& part : tc.in_text)
      EXPECT_NE(r.error().text.find(part), std::string::npos) << tc.what << ": " << r.error().text;
  }
  EXPECT_EQ(handle.resources().size(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SelfUpdate, DownloadsThePackageWithProgress) {
  // The letters repeat every 23 bytes, which does not divide a power of two. A block lost, doubled
  // or swapped on the way would therefore shift the pattern and fail the comparison.
  std::string package;
  for (int i = 0; i < 300000; ++i)
    package += static_cast<char>('a' + i % 23);
  offer("0.12.1", package);
  auto update = found_update();
  ASSERT_TRUE(update);

  test::TempDir data;
  std::mutex m;
  std::vector<app::DownloadEvent> events;
  app::DownloadProgress progress = [&](const app::DownloadEvent& e) {
    // The progress function may be called from a thread other than the test's, so the list is
    // guarded.
    std::lock_guard lock(m);
    events.push_back(e);
  };
  auto downloaded = core::runtime::block_on(app::download_update(*update, data.path(), progress));
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().display();
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
  EXPECT_TRUE(test::read_file(downloaded->file) == package);
  EXPECT_EQ(downloaded->version, "0.12.1");
  EXPECT_EQ(downloaded->signature, update->signature);

  // The least there can be: one start, one piece and one finish.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, app::DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, package.size());
  EXPECT_EQ(events.back().kind, app::DownloadEvent::Kind::Finished);
  std::uint64_t sum = 0;
  // Skips the first and the last event. Each piece reports its own length and not a running total,
  // so the lengths must add up to the whole package: pieces of 200000 and 100000 would give
  // 300000.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, app::DownloadEvent::Kind::Progress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, package.size());

  // The offer moved on: the old package is gone, and a failed download leaves nothing behind.
  offer("0.12.2", package);
  // The update kept from the first check still holds the old address, which the community no
  // longer serves.
  auto gone = core::runtime::block_on(app::download_update(*update, data.path(), progress));
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().display().find("404"), std::string::npos) << gone.error().display();
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(downloaded->file.parent_path()))
    left.push_back(e.path());
  // Just the first download is left in the folder, so the failed one removed its partial file as
  // well.
  EXPECT_EQ(left, (std::vector<fs::path>{downloaded->file}));
}

// A valid signature shows who made a package, not that it belongs to this offer. These cases
// replay an old signed package in different ways and expect the launcher to tie signature, file
// name and offered version together.
TEST_F(SelfUpdate, AnOldSignedPackageOfferedAsANewerVersionIsRefused) {
  test::TempDir place;
  const fs::path target = place / "pellomire";
  const std::string old_name = "pellomire-0.11.0-" + community::native_platform();
  struct Case {
    const char* what;
    community::UpdateOffer offer;
    const char* reason;  // null: installed
  };
  // In the first case the signature names a file other than the one offered. In the second the old
  // name is kept, but it does not contain 0.12.1. In the third the signature's comment names no
  // file at all. The last case is the control: it shows that the same steps install a proper
  // package.
  const Case cases[] = {
      {"the old package's signature, under the new version's name",
       {.version = "0.12.1",
        .package = "the old launcher",
        .trusted_comment = "timestamp:1790000000\tfile:" + old_name},
       "подпись сделана для файла «pellomire-0.11.0-"},
      {"the old package under its own name",
       {.version = "0.12.1", .package = "the old launcher", .file_name = old_name},
       "не содержит версию 0.12.1"},
      {"a signature whose comment names no file",
       {.version = "0.12.1", .package = "the old launcher", .trusted_comment = "pellomire 0.11.0"},
       "file:"},
      {"the package signed for its own offer",
       {.version = "0.12.1", .package = "the new launcher"},
       nullptr},
  };
  for (const Case& k : cases) {
    // Written anew for each case, so the check for an untouched file does not depend on what the
    // case before left there.
    test::write_file(target, "the running launcher");
    community::updates(c()).offer(k.offer);
    std::string result = update_over(place / "data", target);
    if (k.reason == nullptr) {
      EXPECT_EQ(result, "installed") << k.what;
      EXPECT_EQ(test::read_file(target), "the new launcher") << k.what;
      continue;
    }
    // The common opening shows that the signature check refused the package and not, say, the
    // network; the case's own reason then tells which rule did.
    EXPECT_TRUE(result.starts_with("подпись обновления не принята: ")) << k.what << ": " << result;
    EXPECT_NE(result.find(k.reason), std::string::npos) << k.what << ": " << result;
    EXPECT_EQ(test::read_file(target), "the running launcher") << k.what;
  }
}

TEST_F(SelfUpdate, TheManifestComesOverHttpsAndAtMostOneMebibyte) {
  offer("0.12.1", "package bytes");
  // What the file host would answer, served over plain http.
  auto real =
      core::runtime::block_on(core::get_bytes(base("eu-files") + "/latest.json", test::kTestBound));
  ASSERT_TRUE(real.ok()) << real.error().display();
  // Serves a valid manifest, so following the redirect would make the check succeed. The refusal
  // must therefore come from the scheme and not from bad content.
  test::PlainHttpServer plain(*real);

  struct Case {
    const char* what;
    community::FaultRule rule;
    const char* reason;
  };
  const Case cases[] = {
      {"a redirect to http",
       {.status = 302, .headers = {{"Location", plain.url("/latest.json")}}},
       "а разрешён только https"},
      {"two gigabytes", {.status = 200, .generated_bytes = 2ull << 30}, "больше 1.0 МБ"},
      {"a manifest without end", {.status = 200, .endless = true}, "больше 1.0 МБ"},
  };
  for (const Case& k : cases) {
    // The table is const, so the host and path shared by the cases are filled in on a copy.
    community::FaultRule rule = k.rule;
    rule.host = "eu-files";
    rule.path = "/latest.json";
    c().faults().add(rule);
    core::update::CheckOptions options;
    // A single endpoint, so that no second host can answer and hide the refusal.
    options.endpoints = {base("eu-files") + "/latest.json"};
    options.current_version = "0.12.0";
    // The refusal comes with the first chunk; the limit only bounds what a regression would
    // read meanwhile.
    options.request_timeout = std::chrono::seconds(2);
    auto r = core::runtime::block_on(core::update::check(options));
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_NE(r.error().display().find(k.reason), std::string::npos)
        << k.what << ": " << r.error().display();
  }
  // No request reached the plain server: the redirect was refused before it was followed, not
  // after.
  EXPECT_EQ(plain.hits(), 0);
}

TEST_F(SelfUpdate, ThePackageComesOverHttpsWithinTheBuildsSizeAndTheTimeLimit) {
  std::string package(300000, 'p');
  offer("0.12.1", package);
  auto update = found_update();
  ASSERT_TRUE(update);
  test::TempDir data;
  // A temporary folder that does not exist counts as empty, since the error goes into `ec`. A
  // download refused early may not have made one.
  auto tmp_entries = [&] {
    std::vector<fs::path> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(core::tmp_dir(data.path()), ec))
      left.push_back(e.path());
    return left;
  };

  // The build's settings allow less than the package.
  core::BuildSettings saved = core::build_settings();
  core::BuildSettings small = saved;
  // One byte less than the package, 299999 against 300000, so the test sits right at the edge of
  // the bound.
  small.update_max_bytes = package.size() - 1;
  core::override_build_settings(small);
  auto too_big = core::runtime::block_on(app::download_update(*update, data.path(), nullptr));
  // The settings belong to the whole process. They go back before the assertion, which returns
  // from the test when it fails and would leave the small bound to later tests.
  core::override_build_settings(saved);
  ASSERT_FALSE(too_big.ok());
  // The bound in the page's words, not the build's.
  EXPECT_TRUE(too_big.error().display().ends_with(" больше " +
                                                  core::byte_size_text(package.size() - 1) +
                                                  ": такой большой пакет лаунчер не принимает"))
      << too_big.error().display();
  EXPECT_TRUE(tmp_entries().empty());

  // A redirect to http is not followed.
  test::PlainHttpServer plain(package);
  c().faults().add({.host = "eu-files",
                    .path = "/updates/*",
                    .status = 302,
                    .headers = {{"Location", plain.url("/package")}}});
  auto over_http = core::runtime::block_on(app::download_update(*update, data.path(), nullptr));
  ASSERT_FALSE(over_http.ok());
  EXPECT_EQ(plain.hits(), 0);
  EXPECT_TRUE(tmp_entries().empty());

  // A host that dribbles the package out is cut off at the time limit.
  c().faults().add({.host = "eu-files",
                    .path = "/updates/*",
                    .slow = community::SlowBody{1000, std::chrono::hours(1)}});
  // The size limit equals the package, so only the time limit can stop this download. 300 ms is
  // far below the hour in the slow rule.
  core::update::DownloadLimits limits{.max_bytes = package.size(),
                                      .timeout = std::chrono::milliseconds(300)};
  auto slow = core::runtime::block_on(core::update::download_package(
      update->url, data / "slow.update", core::update::DownloadCallbacks{}, limits));
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().display().find("время ожидания вышло"), std::string::npos)
      << slow.error().display();
  // Neither the finished name nor the partial file beside it may survive a download that was cut
  // off.
  EXPECT_FALSE(fs::exists(data / "slow.update"));
  EXPECT_FALSE(fs::exists(data / "slow.update.part"));

  // Exactly the build's size is fine.
  small.update_max_bytes = package.size();
  core::override_build_settings(small);
  auto fits = core::runtime::block_on(app::download_update(*update, data.path(), nullptr));
  core::override_build_settings(saved);
  // Together with the refusal at 299999 bytes above, this shows that the bound includes its own
  // value: 300000 bytes pass a limit of 300000.
  ASSERT_TRUE(fits.ok()) << fits.error().display();
  EXPECT_TRUE(test::read_file(fits->file) == package);
}

TEST_F(SelfUpdate, APackageIsJudgedAsItArrivesAndInstalledWithoutBeingHeldWhole) {
  test::TempDir data;
  test::TempDir place;
  const fs::path target = place / "pellomire";
  test::write_file(target, "the running launcher");

  // A wrong signature fails the download itself, and leaves no package behind.
  offer("0.12.1", "a package signed by somebody else", /*wrong_signature=*/true);
  auto update = found_update();
  ASSERT_TRUE(update);
  // The refusal has to come from the download. If it came only at installation, a page could
  // already have asked the user to close things for an update that cannot be used.
  auto refused = core::runtime::block_on(app::download_update(*update, data.path(), nullptr));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("подпись обновления не принята: "))
      << refused.error().display();
  EXPECT_TRUE(fs::is_empty(core::tmp_dir(data.path())));

  // A large package is checked and written a piece at a time.
  const std::size_t size = std::size_t{64} << 20;
  offer("0.12.1", test::noise_text(size));
  update = found_update();
  ASSERT_TRUE(update);
  auto downloaded = core::runtime::block_on(app::download_update(*update, data.path(), nullptr));
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().display();
  core::Status installed;
  // Only the installation is measured. The package text and the download came before the starting
  // figure, so they do not count towards the growth.
  const double held = test::peak_growth_mb(
      [&] { installed = core::runtime::block_on(app::install_update_to(*downloaded, target)); });
  ASSERT_TRUE(installed.ok()) << installed.error().display();
  EXPECT_EQ(fs::file_size(target), size);
  // Holding the whole package would add about 64 MB. A quarter of that leaves room for buffers and
  // still catches it.
  EXPECT_LT(held, 16.0) << "MB held to install a package of 64 MB";
  // The target is the only entry in its folder, so no temporary copy was left beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(place.path()), fs::directory_iterator()),
            std::vector<fs::path>{target});
}

// ---- the whole update, through the launcher's own bridge --------------------------------------

// A launcher started in browser mode, its output collected as it comes.
class Launcher {
 public:
  // Starts the program with its standard output and error joined in one pipe, and a thread that
  // gathers what arrives. Throws when the pipe or the process cannot be made; the thread starts
  // after both checks, so a failed start leaves none to join.
  Launcher(const fs::path& exe, const std::vector<std::string>& env_extra) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the started program. The copies made for
    // its output streams do not carry the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{exe.string(), "--browser-mode"};
    // These pointers lead into the strings of `args`, which must not grow from here on: moving a
    // short string moves its characters too.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    // The given variables replace the inherited ones of the same name.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var = *e;
      bool replaced = std::any_of(env_extra.begin(), env_extra.end(), [&](const std::string& x) {
        // Names are compared with their equals sign, so HOME= matches neither HOMEDIR= nor
        // XDG_DATA_HOME=.
        return var.substr(0, var.find('=') + 1) == x.substr(0, x.find('=') + 1);
      });
      if (!replaced) env_storage.emplace_back(var);
    }
    env_storage.insert(env_storage.end(), env_extra.begin(), env_extra.end());
    // Taken once `env_storage` is complete, for the same reason as the argument pointers above.
    std::vector<char*> envp;
    for (auto& e : env_storage)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // Closing the parent's write end next matters: while it stays open, the reader gets no end of
    // file after the program exits, and joining it would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error number and does not set errno, so the text is made from `rc`.
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
    }
    // The descriptor is handed over by value, and the thread closes it when it finishes.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Locked after the read and not around it, so a quiet program does not block the callers
        // that search the output.
        std::lock_guard lock(m_);
        if (n <= 0) {
          // End of file and a read error both end the waiting, so callers need not sit out the
          // full 60 s.
          ended_ = true;
          cv_.notify_all();
          break;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }

  ~Launcher() { stop(); }

  // The rest of the first output line that starts with `prefix`; empty when the launcher ended
  // or 60 s passed first.
  std::string line_starting(const std::string& prefix) {
    std::unique_lock lock(m_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      // Starts from the top on each wake-up, so lines printed before the call are found as well.
      for (std::size_t at = 0; at < output_.size();) {
        std::size_t end = output_.find('\n', at);
        // A line still without its line feed is left for the next wake-up; otherwise half an
        // address could be returned.
        if (end == std::string::npos) break;
        if (output_.compare(at, prefix.size(), prefix) == 0) {
          // With the output "x\nbrowser mode: A\n" and the prefix "browser mode: " (14
          // characters), `at` is 2 and `end` is 17, so one character is taken from position 16:
          // "A".
          found = output_.substr(at + prefix.size(), end - at - prefix.size());
          return true;
        }
        at = end + 1;
      }
      // Asked after the search, so a line that arrived just before the end is still found.
      return ended_;
    });
    return found;
  }

  std::string output() {
    std::lock_guard lock(m_);
    return output_;
  }

  // May be called more than once: the process number is dropped after the wait, so a second call
  // cannot signal a process that has since taken the same number. The reader is joined last,
  // because it finishes when the program's end of the pipe closes.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;
};

// The page's side of the bridge: calls with the run's secret, and the event stream.
class Page {
 public:
  explicit Page(const std::string& address) {
    // http://127.0.0.1:PORT/index.html?secret=S
    std::size_t colon = address.rfind(':');
    port_ = std::stoi(address.substr(colon + 1, address.find('/', colon) - colon - 1));
    // Takes everything after "secret=", so the secret has to be the last thing in the address.
    secret_ = address.substr(address.find("secret=") + 7);
  }
  ~Page() { stop_events(); }

  Json call(const std::string& name, Json args = Json::object()) {
    // A client of its own for each call, so calls go through while the event stream keeps its
    // connection busy.
    httplib::Client cli("127.0.0.1", port_);
    // Generous because the answer to a download call comes after the package has been fetched and
    // judged.
    cli.set_read_timeout(std::chrono::seconds(120));
    Json body = {{"name", name}, {"args", std::move(args)}};
    auto res = cli.Post("/__bridge/invoke", {{"X-Pellomire-Secret", secret_}}, body.dump(),
                        "application/json");
    // A failed connection takes the same shape as an error from the bridge, so callers need to
    // look only for "ok" or "error".
    if (!res || res->status != 200) return Json{{"error", "the bridge did not answer"}};
    return Json::parse(res->body);
  }

  // Subscribes and returns once the launcher has taken the subscription.
  void listen() {
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    events_thread_ = std::thread([this, &subscribed] {
      // Created before the promise is fulfilled, so stop_events finds it once listen has returned.
      events_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
      // The launcher writes a keep-alive every 15 s when there is nothing to send.
      events_client_->set_read_timeout(std::chrono::seconds(60));
      bool told = false;
      events_client_->Get(
          "/__bridge/events?secret=" + secret_, httplib::Headers{},
          [&](const httplib::Response&) {
            // The response's headers arrive before its body and show that the launcher took the
            // subscription. Events sent from then on reach this stream.
            subscribed.set_value();
            told = true;
            return true;
          },
          [this](const char* data, std::size_t n) {
            // Pieces arrive cut at arbitrary places, and `stream_` keeps the unfinished rest.
            // "data: [1]\n" completes nothing; when "\ndata: [2]\n\n" follows, two blocks come
            // out, [1] and [2].
            std::lock_guard lock(m_);
            stream_.append(data, n);
            std::size_t end;
            while ((end = stream_.find("\n\n")) != std::string::npos) {
              std::string block = stream_.substr(0, end);
              stream_.erase(0, end + 2);
              // Blocks of another kind, such as a keep-alive, carry no events and are dropped. One
              // data block holds a list, which may bring several events at once.
              if (block.rfind("data: ", 0) == 0) {
                for (auto& e : Json::parse(block.substr(6)))
                  events_.push_back(e);
              }
            }
            cv_.notify_all();
            // Returning false makes the client end the request, so a piece that arrives after
            // stop_events ends the stream too.
            return !stopping_;
          });
      // When no response came at all, the caller is released here, or it would wait forever.
      // `told` prevents a second set_value, which would throw.
      if (!told) subscribed.set_value();
    });
    ready.wait();
  }

  // Waits until an event satisfies `pred`; false after 60 s.
  bool wait_for_event(const std::function<bool(const Json&)>& pred) {
    // Events are kept, so one that came before the call counts as well. The predicate runs with
    // the lock held and must not call back into this page.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }

  std::vector<Json> events() {
    std::lock_guard lock(m_);
    return events_;
  }

  // The flag is set first, then the client is stopped to break off a blocked read, and then the
  // thread is joined. The lock is released before joining because the receiver needs it to finish.
  // A second call, from the destructor, does no harm.
  void stop_events() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    if (events_client_) events_client_->stop();
    if (events_thread_.joinable()) events_thread_.join();
  }

 private:
  int port_ = 0;
  std::string secret_;
  std::unique_ptr<httplib::Client> events_client_;
  std::thread events_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string stream_;
  std::vector<Json> events_;
  bool stopping_ = false;
};

std::string sha256_of(const fs::path& p) {
  return core::sha256_hex(test::read_file(p));
}

TEST_F(SelfUpdate, TheLauncherUpdatesItselfToTheNextVersion) {
  // Only a development build has the browser mode and reads PELLOMIRE_SETTINGS.
  if (!PELLOMIRE_DEVELOPMENT_BUILD) GTEST_SKIP() << "a release build has no browser mode";
  // The launcher that updates itself is a copy: the build's own executable is never replaced.
  test::TempDir place;
  fs::create_directories(place / "bin");
  fs::path exe = place / "bin" / "pellomire";
  fs::copy_file(PELLOMIRE_EXE, exe);
  const std::string original = sha256_of(exe);
  const std::string next = test::read_file(PELLOMIRE_NEXT_EXE);
  // Has to exist before the launcher starts, since the environment below points to it; it directs
  // the launcher to the demo community's hosts.
  test::write_file(place / "settings.json", c().settings_json());
  const std::vector<std::string> env{
      "XDG_DATA_HOME=" + (place / "data").string(),
      "XDG_CONFIG_HOME=" + (place / "config").string(),
      "PELLOMIRE_SETTINGS=" + (place / "settings.json").string(),
      "NO_COLOR=1",
  };
  const fs::path log_file = place / "data" / "PellomireLauncher" / "logs" / "launcher.log";
  const std::string next_line = std::string("Pellomire ") + PELLOMIRE_NEXT_VERSION;
  // Lists the folder beside the executable, where a half-finished replacement or a backup would
  // show up.
  auto bin_entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(place / "bin"))
      names.push_back(e.path().filename());
    return names;
  };

  std::string address;
  {
    // Lives in a block of its own, so the old launcher is stopped and waited for before the next
    // one starts on the same folders.
    Launcher running(exe, env);
    address = running.line_starting("browser mode: ");
    ASSERT_FALSE(address.empty()) << running.output();
    Page page(address);
    // Subscribed before the first download, so no progress event can be missed.
    page.listen();

    // A package whose signature is wrong: found, downloaded and refused there, before the page
    // could ask for anything to be closed for it; nothing replaced, nothing left behind.
    offer(PELLOMIRE_NEXT_VERSION, next, /*wrong_signature=*/true);
    Json found = page.call("check_update");
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    ASSERT_EQ(found["ok"]["version"], PELLOMIRE_NEXT_VERSION) << found.dump();
    EXPECT_EQ(found["ok"]["currentVersion"], core::build_info::kVersion);
    Json rid = found["ok"]["rid"];
    // Channel 1 marks this refused download and channel 2 the good one, so the events of the two
    // can be told apart later.
    Json refused = page.call("shell:update_download", {{"rid", rid}, {"channel", 1}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("подпись обновления не принята: "))
        << refused.dump();
    EXPECT_TRUE(fs::is_empty(place / "data" / "PellomireLauncher" / "tmp"));
    EXPECT_EQ(sha256_of(exe), original);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"pellomire"});

    // The good package: downloaded with its progress reported to the page, then installed.
    offer(PELLOMIRE_NEXT_VERSION, next);
    found = page.call("check_update");
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    // The second check kept a new update under a new number; the old number still stands for the
    // refused offer.
    rid = found["ok"]["rid"];
    Json good_package = page.call("shell:update_download", {{"rid", rid}, {"channel", 2}});
    ASSERT_TRUE(good_package.contains("ok")) << good_package.dump();
    // The answer and the events travel over separate connections, so the answer may arrive while
    // events are still on their way. The sums below need the last one.
    ASSERT_TRUE(page.wait_for_event([](const Json& e) {
      return e["payload"]["channel"] == 2 && e["payload"]["event"] == "Finished";
    }));
    std::uint64_t received = 0;
    // Optional, so that a start that was not reported differs from a reported length of 0.
    std::optional<std::uint64_t> announced;
    std::vector<std::string> kinds;
    for (const auto& e : page.events()) {
      if (e["event"] != "shell://update-download" || e["payload"]["channel"] != 2) continue;
      const Json& p = e["payload"];
      std::string kind = p["event"].get<std::string>();
      // Repeats in a row are folded together: Started, Progress, Progress, Finished becomes three
      // kinds. The order is checked without fixing the number of pieces.
      if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
      if (p["event"] == "Started") announced = p["data"]["contentLength"].get<std::uint64_t>();
      if (p["event"] == "Progress") received += p["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(announced, next.size());
    EXPECT_EQ(received, next.size());

    // Takes both numbers: the update's from the check and the package's from the download's
    // answer.
    Json installed =
        page.call("shell:update_install", {{"rid", rid}, {"packageRid", good_package["ok"]}});
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_TRUE(test::read_file(exe) == next) << "the copy was not replaced by the next version";
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"pellomire"});
    // The replaced file must keep its mode, or it could no longer be started below.
    EXPECT_EQ(fs::status(exe).permissions(), fs::status(PELLOMIRE_EXE).permissions());
    // The build's own executable is untouched.
    EXPECT_EQ(sha256_of(PELLOMIRE_EXE).size(), 64u);
    EXPECT_FALSE(test::read_file(PELLOMIRE_EXE) == next);

    // Browser mode has no restart of its own: the test ends this run and starts the same file
    // with the same arguments, which is what the window's restart does in place.
    page.stop_events();
  }
  Launcher restarted(exe, env);
  // The address line shows that the new launcher came up; the log is read after that.
  ASSERT_FALSE(restarted.line_starting("browser mode: ").empty()) << restarted.output();
  std::string log = test::read_file(log_file);
  // The line feed belongs to the search, so 0.12.1 would not be found inside 0.12.10.
  std::size_t old_line = log.find(std::string("Pellomire ") + core::build_info::kVersion + "\n");
  std::size_t new_line = log.find(next_line + "\n");
  ASSERT_NE(new_line, std::string::npos) << log;
  // Both runs write to the same log, so the old version's line must come first. If that line is
  // absent, `old_line` is npos, the largest value, and the comparison fails as well.
  EXPECT_LT(old_line, new_line) << log;
}

}  // namespace
}  // namespace pellomire
