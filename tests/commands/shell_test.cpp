// The shell's parts that need no window: the resource table, the remembered geometry, the
// embedded page with its policy, the bridge's routing, browser mode over real loopback, and the
// single-instance guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/dispatch.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/bounded_server.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/browser_mode.hpp"
#include "app/shell/context.hpp"
#include "app/shell/page_events.hpp"
#include "app/shell/resources.hpp"
#include "app/shell/window_state.hpp"
#include "app/updater.hpp"
#include "platform/single_instance.hpp"
#include "tests/support/support.hpp"

namespace pellomire::app {
namespace {

using namespace std::chrono_literals;

// ---- resources ------------------------------------------------------------------------------

TEST(ResourceTableTest, NumbersAreFreshTypedAndReleased) {
  ResourceTable t;
  auto a = t.add(std::make_shared<int>(7));
  auto b = t.add(std::make_shared<std::string>("x"));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  ASSERT_TRUE(t.get<int>(a));
  EXPECT_EQ(*t.get<int>(a), 7);
  // A number holding another type gives nothing rather than a wrong cast.
  EXPECT_FALSE(t.get<std::string>(a));
  EXPECT_FALSE(t.get<int>(99));

  auto kept = t.get<std::string>(b);
  EXPECT_TRUE(t.close(b));
  EXPECT_FALSE(t.close(b));
  EXPECT_FALSE(t.get<std::string>(b));
  EXPECT_EQ(*kept, "x");  // a holder keeps its reference
  // A released number is never given again.
  EXPECT_EQ(t.add(std::make_shared<int>(1)), 3u);
}

TEST(ResourceTableTest, ConcurrentAddsGetDistinctNumbers) {
  ResourceTable t;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<ResourceId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j)
        got[i].push_back(t.add(std::make_shared<int>(j)));
    });
  for (auto& th : threads)
    th.join();
  std::set<ResourceId> all;
  for (auto& v : got)
    all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(t.size(), std::size_t(kThreads * kEach));
}

// ---- window geometry ------------------------------------------------------------------------

TEST(WindowStateTest, SavedGeometryRoundTripsAndDamageReadsAsNothing) {
  test::TempDir dir;
  auto file = dir / ".window-state.json";
  EXPECT_FALSE(load_window_state(file));
  WindowGeometry g{1100, 700, 30, 40, true};
  ASSERT_TRUE(save_window_state(file, g).ok());
  auto back = load_window_state(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1100);
  EXPECT_EQ(back->height, 700);
  EXPECT_EQ(back->x, 30);
  EXPECT_EQ(back->y, 40);
  EXPECT_TRUE(back->maximized);

  for (const char* bad : {"{", "[]", "{\"width\":\"wide\",\"height\":1}", "{\"height\":600}",
                          "{\"width\":0,\"height\":600}"}) {
    test::write_file(file, bad);
    EXPECT_FALSE(load_window_state(file)) << bad;
  }
}

// The temporary file of a save is made anew: a link planted at its name is replaced, not
// followed.
TEST(WindowStateTest, SavingFollowsNoLinkAtTheTemporaryName) {
  test::TempDir dir;
  auto file = dir / ".window-state.json";
  test::write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / ".window-state.json.tmp");
  ASSERT_TRUE(save_window_state(file, WindowGeometry{1100, 700, 30, 40, false}).ok());
  EXPECT_EQ(test::read_file(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / ".window-state.json.tmp"));
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(load_window_state(file)->width, 1100);
}

TEST(WindowStateTest, PlacementKeepsReachablePositionsAndCentresOtherwise) {
  WindowConfig cfg;
  std::vector<ScreenRect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    std::optional<WindowGeometry> saved;
    int width, height, x, y;
    bool maximized;
  };
  const Case cases[] = {
      {"first start", std::nullopt, 1000, 640, 460, 220, false},
      {"saved on the first screen", WindowGeometry{1200, 700, 10, 20, false}, 1200, 700, 10, 20,
       false},
      {"saved on the second screen", WindowGeometry{1000, 640, 2000, 100, true}, 1000, 640, 2000,
       100, true},
      {"below the minimum", WindowGeometry{400, 300, 10, 20, false}, 900, 560, 10, 20, false},
      {"off every screen", WindowGeometry{1000, 640, 5000, 3000, false}, 1000, 640, 460, 220,
       false},
      {"title bar above the screen", WindowGeometry{1000, 640, 100, -30, false}, 1000, 640, 460,
       220, false},
      {"no position saved", WindowGeometry{1000, 640, std::nullopt, std::nullopt, false}, 1000, 640,
       460, 220, false},
  };
  for (const auto& c : cases) {
    auto g = place_window(c.saved, screens, cfg);
    EXPECT_EQ(g.width, c.width) << c.name;
    EXPECT_EQ(g.height, c.height) << c.name;
    EXPECT_EQ(g.x, c.x) << c.name;
    EXPECT_EQ(g.y, c.y) << c.name;
    EXPECT_EQ(g.maximized, c.maximized) << c.name;
  }
  // A screen smaller than the window: the window starts at its corner, not above it.
  auto g = place_window(std::nullopt, {{0, 0, 800, 600}}, cfg);
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);
}

// ---- the embedded page ----------------------------------------------------------------------

std::string sha256_base64(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n))));
  return out;
}

TEST(PageFilesTest, DocumentAndOneScriptAdmittedByItsHash) {
  BuildContext c = build_context();
  auto doc = c.assets.get("/index.html");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->mime_type, "text/html; charset=utf-8");
  // The root holds the start screen, drawn before the script runs.
  EXPECT_NE(doc->body.find("<div id=\"root\"><div class=\"flex h-full flex-col\"><header "),
            std::string::npos);
  EXPECT_NE(doc->body.find("lang=\"ru\""), std::string::npos);

  std::vector<std::string> scripts;
  for (const auto& p : c.assets.paths())
    if (p.rfind("/assets/index-", 0) == 0 && p.size() > 3 && p.substr(p.size() - 3) == ".js")
      scripts.push_back(p);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(doc->body.find("src=\"" + scripts[0] + "\""), std::string::npos);
  auto script = c.assets.get(scripts[0]);
  ASSERT_TRUE(script);
  std::string hash = "'sha256-" + sha256_base64(script->body) + "'";
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(c.assets.script_hashes(), std::vector<std::string>{hash});

  EXPECT_EQ(c.csp,
            "default-src 'self'; connect-src 'self'; img-src 'self' data: https:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' " +
                hash);
  // Lookup is by the exact path.
  EXPECT_FALSE(c.assets.get("/index.htm"));
  EXPECT_FALSE(c.assets.get("index.html"));
  EXPECT_FALSE(c.assets.get("/../index.html"));
}

TEST(PageFilesTest, IconsFromSmallToLarge) {
  BuildContext c = build_context();
  std::set<std::string> paths;
  for (const auto& p : c.icons.paths())
    paths.insert(p);
  for (const char* p :
       {"/16x16.png", "/24x24.png", "/32x32.png", "/48x48.png", "/64x64.png", "/256x256.png"}) {
    ASSERT_TRUE(paths.count(p)) << p;
    auto png = c.icons.get(p);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->body.substr(1, 3), "PNG") << p;
  }
}

// ---- the bridge -----------------------------------------------------------------------------

// An event as the page receives it.
struct PageEvent {
  std::string name;
  std::string payload_json;
};

class QueueHandle : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(m_);
    events.push_back(PageEvent{std::string(event), std::move(payload)});
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return "no opener"; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override {
    return "no opener";
  }
  std::mutex m_;
  std::vector<PageEvent> events;
};

class RecordingWindow : public WindowControls {
 public:
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override {
    calls.push_back("toggle");
    maximized = !maximized;
  }
  void close() override { calls.push_back("close"); }
  bool is_maximized() override { return maximized; }
  void start_dragging() override { calls.push_back("drag"); }
  std::string restart() override {
    calls.push_back("restart");
    return "no restart here";
  }
  std::vector<std::string> calls;
  bool maximized = false;
};

// Calls the bridge and waits for its one answer.
CommandResult call(Bridge& b, const std::string& name, nlohmann::json args = {}) {
  std::promise<CommandResult> p;
  auto f = p.get_future();
  std::atomic<int> answers = 0;
  b.call(name, args.is_null() ? nlohmann::json::object() : args, [&](CommandResult r) {
    if (++answers == 1) p.set_value(std::move(r));
  });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << name;
  return f.get();
}

std::string text(const CommandResult& r) {
  return r.ok() ? r.value() : "error: " + r.error().text;
}

struct BridgeFixture {
  BuildContext context = build_context();
  QueueHandle handle;
  RecordingWindow window;
  Dispatcher dispatcher{handle};
  Bridge bridge{context, dispatcher, handle, window};
  BridgeFixture() { register_commands(dispatcher); }
};

TEST(BridgeTest, UnknownNamesAndUngrantedShellOperationsAreNotFound) {
  BridgeFixture f;
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "error: Command nope not found"},
      {"Get_config", "error: Command Get_config not found"},
      {"get_config ", "error: Command get_config  not found"},
      {"shell:exit", "error: Command shell:exit not found"},
      {"shell:set_title", "error: Command shell:set_title not found"},
      {"shell:maximize", "error: Command shell:maximize not found"},
      {"shell:", "error: Command shell: not found"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(text(call(f.bridge, name)), expected);
  EXPECT_TRUE(f.window.calls.empty());
}

TEST(BridgeTest, WindowOperationsReachTheWindow) {
  BridgeFixture f;
  EXPECT_EQ(text(call(f.bridge, "shell:version")), "\"0.12.0\"");
  EXPECT_EQ(text(call(f.bridge, "shell:is_maximized")), "false");
  EXPECT_EQ(text(call(f.bridge, "shell:toggle_maximize")), "null");
  EXPECT_EQ(text(call(f.bridge, "shell:is_maximized")), "true");
  EXPECT_EQ(text(call(f.bridge, "shell:minimize")), "null");
  EXPECT_EQ(text(call(f.bridge, "shell:start_dragging")), "null");
  EXPECT_EQ(text(call(f.bridge, "shell:close")), "null");
  EXPECT_EQ(text(call(f.bridge, "shell:restart")), "error: no restart here");
  EXPECT_EQ(f.window.calls,
            (std::vector<std::string>{"toggle", "minimize", "drag", "close", "restart"}));
}

TEST(BridgeTest, ResourcesAndUpdatesByNumber) {
  BridgeFixture f;
  EXPECT_EQ(text(call(f.bridge, "shell:resource_close", {{"rid", 5}})),
            "error: ресурс 5 не найден");
  EXPECT_EQ(text(call(f.bridge, "shell:resource_close", {{"rid", "5"}}))
                .rfind("error: invalid args `rid` for command `shell:resource_close`", 0),
            0u);
  EXPECT_EQ(text(call(f.bridge, "shell:resource_close", {})),
            "error: invalid args `rid` for command `shell:resource_close`: command "
            "shell:resource_close missing required key rid");

  EXPECT_EQ(text(call(f.bridge, "shell:update_download", {{"rid", 1}, {"channel", 1}})),
            "error: нечего скачивать: обновление не найдено");
  EXPECT_EQ(text(call(f.bridge, "shell:update_install", {{"rid", 1}, {"packageRid", 2}})),
            "error: нечего устанавливать: обновление не скачано");

  // A number that holds something else is no update either.
  auto other = f.handle.resources().add(std::make_shared<int>(1));
  EXPECT_EQ(text(call(f.bridge, "shell:update_download", {{"rid", other}, {"channel", 1}})),
            "error: нечего скачивать: обновление не найдено");
  auto update = f.handle.resources().add(std::make_shared<UpdateHandle>());
  EXPECT_EQ(text(call(f.bridge, "shell:update_install", {{"rid", update}, {"packageRid", other}})),
            "error: нечего устанавливать: обновление не скачано");
  EXPECT_EQ(text(call(f.bridge, "shell:resource_close", {{"rid", update}})), "null");
  EXPECT_FALSE(f.handle.resources().get<UpdateHandle>(update));
}

TEST(BridgeTest, MessagesAndAnswersInTheirWireForm) {
  BridgeFixture f;
  std::promise<CommandResult> p;
  f.bridge.call_message(R"({"id":3,"name":"shell:version","args":{}})",
                        [&](CommandResult r) { p.set_value(std::move(r)); });
  EXPECT_EQ(reply_json(p.get_future().get()), R"({"ok":"0.12.0"})");
  for (const char* bad : {"", "not json", "[]", "{\"args\":{}}", "{\"name\":5}"}) {
    std::promise<CommandResult> q;
    f.bridge.call_message(bad, [&](CommandResult r) { q.set_value(std::move(r)); });
    EXPECT_EQ(reply_json(q.get_future().get()),
              R"({"error":"the bridge received a malformed call"})")
        << bad;
  }
  EXPECT_EQ(reply_json(error_answer("«Сборка» \"x\"")), R"({"error":"«Сборка» \"x\""})");
  PageEventQueue batch;
  batch.push("pellomire://state", R"({"pack":"a","state":"idle"})");
  batch.push("shell://focus", R"({"focused":true})");
  EXPECT_EQ(batch.take_json(),
            R"([{"event":"pellomire://state","payload":{"pack":"a","state":"idle"}},)"
            R"({"event":"shell://focus","payload":{"focused":true}}])");
}

// ---- events waiting for the page ------------------------------------------------------------

// The numbers of the records of `pack` in a taken batch, in order.
std::vector<int> records_of(const std::string& batch, const std::string& pack) {
  nlohmann::json events = nlohmann::json::parse(batch);
  std::vector<int> out;
  for (const auto& e : events)
    if (e["event"] == "pellomire://log" && e["payload"]["pack"] == pack)
      out.push_back(e["payload"]["n"].get<int>());
  return out;
}

std::string record(const std::string& pack, int n, std::size_t pad = 0) {
  return R"({"pack":")" + pack + R"(","n":)" + std::to_string(n) + R"(,"pad":")" +
         std::string(pad, 'x') + "\"}";
}

TEST(PageEventQueueTest, KeepsEveryOtherEventAndOnlyTheRecordsThePageWouldKeep) {
  PageEventQueue q(3, 1 << 20);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.take_json(), "");
  EXPECT_TRUE(q.push("pellomire://state", R"({"pack":"a","state":"running"})"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(q.push_log("pellomire://log", "a", record("a", i)));
    if (i < 2) q.push_log("pellomire://log", "b", record("b", i));
    if (i == 5) q.push("pellomire://progress", R"({"n":5})");
  }
  q.push("pellomire://state", R"({"pack":"a","state":"idle"})");
  EXPECT_EQ(q.size(), 2u + 1u + 3u + 2u);
  const std::string batch = q.take_json();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(records_of(batch, "a"), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(records_of(batch, "b"), (std::vector<int>{0, 1}));
  // In the order raised: the progress stands where it was raised, before the pack's last
  // records, and the last state after them.
  nlohmann::json events = nlohmann::json::parse(batch);
  std::vector<std::string> order;
  for (const auto& e : events)
    order.push_back(e["event"].get<std::string>());
  EXPECT_EQ(order.front(), "pellomire://state");
  EXPECT_EQ(events.back()["payload"]["state"], "idle");
  auto progress = std::find(order.begin(), order.end(), "pellomire://progress") - order.begin();
  EXPECT_LT(progress, static_cast<long>(order.size()) - 4);
  // The next batch begins afresh.
  EXPECT_TRUE(q.push_log("pellomire://log", "a", record("a", 10)));
  EXPECT_EQ(records_of(q.take_json(), "a"), std::vector<int>{10});
}

TEST(PageEventQueueTest, ABatchOfRecordsLeavesWhatTheRecordsOneByOneLeave) {
  // Batches below, at and far past the cap, of records small and large against the byte bound,
  // onto a pack that has records waiting already or none.
  struct Case {
    int waiting, batch;
    std::size_t pad;
  };
  for (const Case c : {Case{0, 1, 0}, Case{0, 5, 0}, Case{2, 5, 0}, Case{0, 40, 0}, Case{7, 40, 0},
                       Case{0, 40, 90}, Case{3, 12, 400}, Case{0, 3, 5000}}) {
    PageEventQueue batch(10, 1000), one_by_one(10, 1000);
    for (int i = 0; i < c.waiting; ++i) {
      batch.push_log("pellomire://log", "a", record("a", -1 - i));
      one_by_one.push_log("pellomire://log", "a", record("a", -1 - i));
    }
    batch.push("pellomire://state", "{}");
    one_by_one.push("pellomire://state", "{}");
    std::string payloads;
    std::vector<std::size_t> ends;
    for (int i = 0; i < c.batch; ++i) {
      payloads += record("a", i, c.pad);
      ends.push_back(payloads.size());
      one_by_one.push_log("pellomire://log", "a", record("a", i, c.pad));
    }
    batch.push_logs("pellomire://log", "a", payloads, ends);
    EXPECT_EQ(batch.take_json(), one_by_one.take_json())
        << c.waiting << " waiting, " << c.batch << " of " << c.pad;
  }
}

TEST(PageEventQueueTest, BoundsAPacksBytesKeepsTheNewestAndStaysSmallWhileNothingIsTaken) {
  // Records of 100 bytes and more against a bound of 1,000: about the last nine stay, and one
  // record over the bound alone still goes.
  PageEventQueue q(2000, 1000);
  for (int i = 0; i < 50; ++i)
    q.push_log("pellomire://log", "a", record("a", i, 70));
  auto kept = records_of(q.take_json(), "a");
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), 10u);
  EXPECT_EQ(kept.back(), 49);
  for (std::size_t i = 1; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], kept[i - 1] + 1);
  q.push_log("pellomire://log", "a", record("a", 1, 5000));
  EXPECT_EQ(records_of(q.take_json(), "a"), std::vector<int>{1});

  // A page that takes nothing: a million records leave the last 2,000, in order, among the
  // other events, and what the queue holds stays about that size all the while.
  PageEventQueue page;
  for (int i = 0; i < 1'000'000; ++i) {
    page.push_log("pellomire://log", i % 2 ? "a" : "b", record(i % 2 ? "a" : "b", i));
    if (i % 100'000 == 0) page.push("pellomire://progress", "{}");
    ASSERT_LE(page.size(), 2 * kPageLogRecords + 10);
  }
  const std::string batch = page.take_json();
  auto a = records_of(batch, "a");
  ASSERT_EQ(a.size(), kPageLogRecords);
  EXPECT_EQ(a.front(), 1'000'000 - 2 * static_cast<int>(kPageLogRecords) + 1);
  EXPECT_EQ(a.back(), 999'999);
  for (std::size_t i = 1; i < a.size(); ++i)
    EXPECT_EQ(a[i], a[i - 1] + 2);
  EXPECT_EQ(records_of(batch, "b").size(), kPageLogRecords);
  EXPECT_EQ(nlohmann::json::parse(batch).size(), 2 * kPageLogRecords + 10);
}

TEST(PageEventQueueTest, HeldRecordsWaitForTheNextOtherEventOrUntilWantedAndKeepTheirPlace) {
  PageEventQueue q(3, 1 << 20);
  EXPECT_FALSE(q.hold_records(true));
  // Records alone wait, the latest three of each pack, and ask for no delivery.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(q.push_log("pellomire://log", "a", record("a", i)));
    if (i < 2) {
      EXPECT_FALSE(q.push_log("pellomire://log", "b", record("b", i)));
    }
  }
  std::string payloads;
  std::vector<std::size_t> ends;
  for (int i = 10; i < 12; ++i) {
    payloads += record("a", i);
    ends.push_back(payloads.size());
  }
  EXPECT_FALSE(q.push_logs("pellomire://log", "a", payloads, ends));
  EXPECT_FALSE(q.ready());
  EXPECT_EQ(q.take_json(), "");
  EXPECT_EQ(q.size(), 5u);
  // Another event asks for a delivery, and takes the records raised before it along, ahead of it.
  EXPECT_TRUE(q.push("pellomire://state", R"({"pack":"a","state":"idle"})"));
  EXPECT_FALSE(q.push_log("pellomire://log", "a", record("a", 12)));
  std::string batch = q.take_json();
  EXPECT_EQ(records_of(batch, "a"), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(records_of(batch, "b"), (std::vector<int>{0, 1}));
  auto events = nlohmann::json::parse(batch);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4]["event"], "pellomire://state");
  EXPECT_EQ(events[5]["payload"]["n"], 12);
  // Still held: the next records wait again, until the page wants them.
  EXPECT_FALSE(q.push_log("pellomire://log", "a", record("a", 13)));
  EXPECT_EQ(q.take_json(), "");
  EXPECT_TRUE(q.hold_records(false));
  EXPECT_FALSE(q.hold_records(false));
  EXPECT_EQ(records_of(q.take_json(), "a"), std::vector<int>{13});
  // Not held, a record asks for a delivery as any event does; holding what waits takes it back.
  EXPECT_TRUE(q.push_log("pellomire://log", "a", record("a", 14)));
  EXPECT_FALSE(q.hold_records(true));
  EXPECT_FALSE(q.ready());
  EXPECT_TRUE(q.hold_records(false));
  EXPECT_EQ(records_of(q.take_json(), "a"), std::vector<int>{14});
  EXPECT_EQ(q.size(), 0u);
}

// ---- browser mode ---------------------------------------------------------------------------

#ifdef PELLOMIRE_BROWSER_MODE
struct BrowserModeFixture {
  BuildContext context = build_context();
  BrowserMode mode{context};
  Dispatcher dispatcher{mode.handle()};
  Bridge bridge{context, dispatcher, mode.handle(), mode.controls()};
  std::string address, secret;
  int port = 0;
  std::thread main_thread;

  BrowserModeFixture() {
    register_commands(dispatcher);
    auto a = mode.serve(bridge);
    EXPECT_TRUE(a.ok());
    address = *a;
    auto colon = address.find(':', 7);
    port = std::stoi(address.substr(colon + 1));
    secret = address.substr(address.find("secret=") + 7);
    main_thread = std::thread([this] { mode.run(); });
  }
  ~BrowserModeFixture() {
    // Stopping the server ends the main loop too.
    mode.stop();
    main_thread.join();
  }
  httplib::Result invoke(const std::string& body, const std::string& with_secret) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    if (!with_secret.empty()) h.emplace("X-Pellomire-Secret", with_secret);
    return c.Post("/__bridge/invoke", h, body, "application/json");
  }
};

TEST(BrowserModeTest, ServesThePageWithItsPolicyOnLoopbackOnly) {
  BrowserModeFixture f;
  EXPECT_EQ(f.address.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(f.secret.size(), 64u);
  httplib::Client c("127.0.0.1", f.port);
  auto doc = c.Get("/index.html");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->get_header_value("Content-Security-Policy"), f.context.csp);
  EXPECT_EQ(doc->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto root = c.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, doc->body);
  auto missing = c.Get("/assets/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Only the document carries the policy; a script is served without one.
  for (const auto& p : f.context.assets.paths()) {
    if (p == "/index.html") continue;
    auto r = c.Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Security-Policy")) << p;
  }
  // A name of some other site pointed at loopback is not our page.
  auto rebound = c.Get("/index.html", {{"Host", "evil.example:80"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST(BrowserModeTest, BridgeNeedsTheSecretAndAnswersLikeTheWindow) {
  BrowserModeFixture f;
  const std::string body = R"({"name":"shell:version","args":{}})";
  for (const std::string& wrong : {std::string(), std::string("0"), f.secret.substr(1),
                                   f.secret.substr(0, 63) + (f.secret[63] == 'a' ? "b" : "a")}) {
    auto r = f.invoke(body, wrong);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << wrong;
  }
  auto ok = f.invoke(body, f.secret);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":"0.12.0"})");
  auto unknown = f.invoke(R"({"name":"no_such_command","args":{}})", f.secret);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, R"({"error":"Command no_such_command not found"})");
  // The window's own operations answer harmlessly.
  auto maximized = f.invoke(R"({"name":"shell:is_maximized"})", f.secret);
  ASSERT_TRUE(maximized);
  EXPECT_EQ(maximized->body, R"({"ok":false})");
  auto minimize = f.invoke(R"({"name":"shell:minimize"})", f.secret);
  ASSERT_TRUE(minimize);
  EXPECT_EQ(minimize->body, R"({"ok":null})");

  httplib::Client c("127.0.0.1", f.port);
  auto events = c.Get("/__bridge/events?secret=nope");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

// Sends the request's head and as much of a body as `body` gives (the rest never comes), and
// gives the status line of the answer: the server must answer from what it has.
std::string status_line_of(int port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  const std::string out = head + body;
  for (std::size_t at = 0; at < out.size();) {
    ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading once it has answered
    at += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(BrowserModeTest, ACallIsJudgedByItsHeadersBeforeItsBodyIsRead) {
  BrowserModeFixture f;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  const std::string head = "POST /__bridge/invoke HTTP/1.1\r\n" + host;
  const std::string gib = "Content-Length: 1073741824\r\n";
  // A gigabyte announced, none of it sent: refused at once without the secret or with another
  // Host, and past the bound with it.
  EXPECT_EQ(status_line_of(f.port, head + gib + "\r\n", ""), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line_of(
                f.port,
                "POST /__bridge/invoke HTTP/1.1\r\nHost: pellomire.test:" + std::to_string(f.port) +
                    "\r\nX-Pellomire-Secret: " + f.secret + "\r\n" + gib + "\r\n",
                ""),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(
      status_line_of(f.port, head + "X-Pellomire-Secret: " + f.secret + "\r\n" + gib + "\r\n", ""),
      "HTTP/1.1 413 Payload Too Large");
  // Without a length, the body is counted as it comes.
  std::string chunks;
  const std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 5; ++i)
    chunks += "100000\r\n" + chunk + "\r\n";
  EXPECT_EQ(status_line_of(
                f.port,
                head + "X-Pellomire-Secret: " + f.secret + "\r\nTransfer-Encoding: chunked\r\n\r\n",
                chunks),
            "HTTP/1.1 413 Payload Too Large");
  // A call of the page's size still goes through.
  auto ok = f.invoke(R"({"name":"shell:is_maximized","pad":")" + std::string(1 << 20, 'x') + "\"}",
                     f.secret);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":false})");
}

TEST(BrowserModeTest, EventsStreamInTheOrderRaised) {
  BrowserModeFixture f;
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  bool connected = false;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", f.port);
    c.set_read_timeout(30, 0);
    c.Get("/__bridge/events?secret=" + f.secret, [&](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      received.append(data, n);
      cv.notify_all();
      return received.find("\"n\":99") == std::string::npos;
    });
  });
  // The stream counts as listening once a first event reaches it; until then events are for
  // nobody, as for a page that has not subscribed yet.
  {
    std::unique_lock lock(m);
    for (int i = 0; i < 200 && !connected; ++i) {
      lock.unlock();
      f.mode.handle().emit("probe", "{}");
      lock.lock();
      connected = cv.wait_for(lock, 50ms, [&] { return !received.empty(); });
    }
  }
  ASSERT_TRUE(connected);
  std::thread other([&] {
    for (int i = 0; i < 50; ++i)
      f.mode.handle().emit("other", "{\"n\":" + std::to_string(i) + "}");
  });
  for (int i = 0; i < 100; ++i)
    f.mode.handle().emit("pellomire://progress", "{\"n\":" + std::to_string(i) + "}");
  other.join();
  reader.join();
  // Each thread's events arrive in the order it raised them.
  std::vector<int> progress;
  const std::string needle = R"("event":"pellomire://progress","payload":{"n":)";
  std::size_t at = 0;
  while ((at = received.find(needle, at)) != std::string::npos) {
    at += needle.size();
    progress.push_back(std::stoi(received.substr(at)));
  }
  ASSERT_EQ(progress.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(progress[i], i);
}

// A connection of our own, to send what no browser would.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends `head`, then `fill` without end, reading meanwhile: what the server answered, how
  // much it let us send before it hung up, and whether it did. Gives up after `most` bytes.
  struct Flooded {
    std::string status;
    std::size_t sent = 0;
    bool hung_up = false;
  };
  Flooded flood(const std::string& head, char fill, std::size_t most = 64 << 20) {
    Flooded out;
    std::string answer;
    if (!send(head)) return out;
    const std::string chunk(64 * 1024, fill);
    while (!out.hung_up) {
      pollfd p{fd_, static_cast<short>(POLLIN | (out.sent < most ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 10'000) <= 0) break;  // neither answered nor took more
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) out.hung_up = true;
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      } else if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) out.hung_up = true;
        if (n > 0) out.sent += static_cast<std::size_t>(n);
      }
    }
    out.status = answer.substr(0, answer.find("\r\n"));
    return out;
  }
  // Everything the server sends until it hangs up; "(open)" ends it when it keeps the
  // connection for `limit`.
  std::string read_to_end(std::chrono::milliseconds limit = 10s) {
    std::string answer;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return answer + "(open)";
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return answer;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Neither hung up nor answered: nothing at all is there to read.
  bool waiting() const {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Whatever is sent, the server holds no more than its bounds of it: a head that never ends is
// refused once it passes a few KiB, and a body past the bound, or one that a refused call
// leaves unread, is not read on. Every connection is hung up on long before 64 MiB.
TEST(BrowserModeTest, WhatASenderSendsIsHeldToTheBounds) {
  BrowserModeFixture f;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  const std::string secret = "X-Pellomire-Secret: " + f.secret + "\r\n";
  const std::string gib = "Content-Length: 1073741824\r\n\r\n";
  struct Case {
    std::string what;
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"a request line without an end", "GET /", "HTTP/1.1 414 URI Too Long"},
      {"a header line without an end", "GET /index.html HTTP/1.1\r\n" + host + "X-Long: ",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"endless headers", "GET /index.html HTTP/1.1\r\n" + host + "X-Many: a\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a gigabyte with a request for a file", "GET /index.html HTTP/1.1\r\n" + host + gib,
       "HTTP/1.1 200 OK"},
      {"a gigabyte posted to a file", "POST /index.html HTTP/1.1\r\n" + host + gib,
       "HTTP/1.1 413 Payload Too Large"},
      {"a gigabyte for a call without the secret",
       "POST /__bridge/invoke HTTP/1.1\r\n" + host + gib, "HTTP/1.1 403 Forbidden"},
      {"a gigabyte for a call with the secret",
       "POST /__bridge/invoke HTTP/1.1\r\n" + host + secret + gib,
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    RawConnection conn(f.port);
    ASSERT_TRUE(conn.connected());
    // Header lines, each ended, for the case that sends headers without end.
    const char fill = c.what == "endless headers" ? '\n' : 'a';
    auto got = conn.flood(c.head, fill);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_TRUE(got.hung_up) << c.what;
    EXPECT_LT(got.sent, 64u << 20) << c.what;
  }
  // The page's own call of the largest size still goes, on a connection that goes on.
  httplib::Client c("127.0.0.1", f.port);
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto ok =
        c.Post("/__bridge/invoke", {{"X-Pellomire-Secret", f.secret}},
               R"({"name":"shell:is_maximized","pad":")" + std::string((4 << 20) - 64, 'x') + "\"}",
               "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, R"({"ok":false})");
  }
}

// Connections that send a head slowly, or start one and stop, wait without a thread: the
// page's call is answered while every one of them is still open.
TEST(BrowserModeTest, SlowConnectionsHoldNoThreadThePageNeeds) {
  BrowserModeFixture f;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawConnection>(f.port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send(
        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\nX-Slow: a"));
  }
  auto ok = f.invoke(R"({"name":"shell:version","args":{}})", f.secret);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"ok":"0.12.0"})");
  int waiting = 0;
  for (const auto& s : slow)
    waiting += s->waiting();
  EXPECT_EQ(waiting, 80);
}

// The time bounds, made short: a head sent a byte at a time is cut at its limit though bytes
// keep coming, a connection that starts nothing is closed, a body that stops coming ends the
// request, and a connection takes its number of requests, the last one told so.
TEST(BoundedServerTest, TimeAndKeepAliveBounds) {
  BoundedServer server(ServerBounds{.idle = 300ms,
                                    .head_time = 300ms,
                                    .body_time = 300ms,
                                    .requests_per_connection = 3,
                                    .threads = 2});
  server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  server.routes().Post("/refuse", [](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader&) { res.status = 403; });
  auto port = server.listen_loopback();
  ASSERT_TRUE(port);
  std::thread serving([&] { server.run(); });

  {
    RawConnection conn(*port);
    const std::string head = "GET /x HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
    for (std::size_t i = 0; i < head.size() && conn.waiting(); ++i) {
      if (!conn.send(head.substr(i, 1))) break;
      std::this_thread::sleep_for(2ms);  // the sender's pace
    }
    EXPECT_EQ(conn.read_to_end().substr(0, 29), "HTTP/1.1 408 Request Timeout\r");
  }
  {
    RawConnection idle(*port);
    EXPECT_EQ(idle.read_to_end(), "");
  }
  {
    RawConnection stalled(*port);
    EXPECT_TRUE(stalled.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly some"));
    const std::string answer = stalled.read_to_end();
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 400 Bad Request") << answer;
  }
  {
    // Requests sent together are answered in turn, a body between them read as a body.
    RawConnection conn(*port);
    EXPECT_TRUE(
        conn.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                  "GET /x HTTP/1.1\r\n\r\n"
                  "GET /x HTTP/1.1\r\n\r\n"
                  "GET /x HTTP/1.1\r\n\r\n"));
    const std::string answer = conn.read_to_end();
    std::vector<std::string> statuses;
    for (std::size_t at = 0; (at = answer.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
      statuses.push_back(answer.substr(at, 12));
    EXPECT_EQ(statuses, (std::vector<std::string>(3, "HTTP/1.1 200"))) << answer;
    EXPECT_NE(answer.find("hello"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  {
    // A body refused unread ends the connection: its bytes are never read as a request.
    RawConnection conn(*port);
    EXPECT_TRUE(
        conn.send("POST /refuse HTTP/1.1\r\nContent-Length: 19\r\n\r\n"
                  "GET /x HTTP/1.1\r\n\r\n"));
    const std::string answer = conn.read_to_end();
    EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 403 Forbidden") << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  }
  server.stop();
  serving.join();
}
#endif

// ---- single instance ------------------------------------------------------------------------

// Claims the key and expects the given outcome.
platform::InstanceGuard::Claim claim(const std::string& key, std::vector<std::string> args = {}) {
  return platform::InstanceGuard::claim(key, args, "/some/where");
}

// A later start hands its arguments to the first and ends; other keys (other data folders) are
// other instances, and a first instance that is gone leaves no name behind that blocks the next.
void expect_one_instance_per_key(const std::string& key) {
  auto first = claim(key);
  ASSERT_EQ(first.kind, platform::InstanceGuard::Kind::First) << first.detail;
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  first.guard->serve([&got](std::vector<std::string> args, std::string cwd) {
    got.set_value({std::move(args), std::move(cwd)});
  });
  auto second = claim(key, {"--some-argument", "value"});
  EXPECT_EQ(second.kind, platform::InstanceGuard::Kind::HandedOver) << second.detail;
  auto handed = got.get_future().get();
  EXPECT_EQ(handed.first, (std::vector<std::string>{"--some-argument", "value"}));
  EXPECT_EQ(handed.second, "/some/where");

  auto other = claim(key + "-elsewhere");
  EXPECT_EQ(other.kind, platform::InstanceGuard::Kind::First) << other.detail;
  first.guard.reset();
  auto next = claim(key);
  EXPECT_EQ(next.kind, platform::InstanceGuard::Kind::First) << next.detail;
}

std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path());
  return out;
}

TEST(InstanceGuardTest, OneInstanceThroughTheRuntimeFolder) {
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  expect_one_instance_per_key("pellomire-guard-test");
  bool socket_there = false;
  for (const auto& e : entries(runtime.path()))
    socket_there = socket_there || std::filesystem::is_socket(e);
  EXPECT_TRUE(socket_there);
}

// Without a usable runtime folder the name lives in the player's own configuration folder, made
// private when it is not yet; a runtime folder that others may enter is not used.
TEST(InstanceGuardTest, WithoutAPrivateRuntimeFolderThePlayersOwnFolderServes) {
  for (bool runtime_open_to_all : {false, true}) {
    test::TempDir home;
    test::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0777);
    test::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime_open_to_all
                                               ? std::optional(runtime.path().string())
                                               : std::nullopt);
    expect_one_instance_per_key("pellomire-guard-test");
    EXPECT_TRUE(entries(runtime.path()).empty());
    struct stat st {};
    ASSERT_EQ(::stat((home / "config" / "PellomireLauncher").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

// Another local user who starts first cannot hold the player's instance name: neither a name in
// the abstract namespace, which anyone can bind, nor one in the player's runtime folder.
TEST(InstanceGuardTest, AnotherUserCannotTakeTheNameFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string key = "pellomire-guard-test";
  const std::string abstract_name = key + "." + std::to_string(::getuid());
  const std::string runtime_path = (runtime.path() / (key + ".socket")).string();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other user: only system calls from here on.
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(1);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, abstract_name.data(), abstract_name.size());
    int s1 = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(s1, reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size()));
    ::listen(s1, 4);
    sockaddr_un b{};
    b.sun_family = AF_UNIX;
    std::memcpy(b.sun_path, runtime_path.data(), runtime_path.size());
    int s2 = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(s2, reinterpret_cast<sockaddr*>(&b), sizeof b);
    ::listen(s2, 4);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto first = claim(key);
  EXPECT_EQ(first.kind, platform::InstanceGuard::Kind::First) << first.detail;
  if (first.guard) first.guard->serve([](std::vector<std::string>, std::string) {});
  auto second = claim(key);
  EXPECT_EQ(second.kind, platform::InstanceGuard::Kind::HandedOver) << second.detail;
  (void)!::write(done[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    ::close(fd);
}

}  // namespace
}  // namespace pellomire::app
