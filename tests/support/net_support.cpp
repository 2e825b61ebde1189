/*
 * Runs one demo community for the whole test program and resets process-wide state around each
 * test. The main function starts the community, installs its settings, runs the tests and stops
 * it; in between, the fixture clears faults, region, session and sleeper so that no test inherits
 * them from another. The recorders may be filled from other threads, so they lock on each access
 * and hand out copies.
 */
#include "tests/support/net_support.hpp"

#include <atomic>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "community/host.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/region.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {

namespace {

std::unique_ptr<community::Community> g_community;
std::unique_ptr<TempDir> g_state;

}  // namespace

// Valid only between start_net_community() and stop_net_community(), as the pointer is null
// outside them.
community::Community& net_community() {
  return *g_community;
}

void start_net_community() {
  // With a fixed state folder g_state stays null, so stopping does not touch that folder.
  if (kNetTestState != nullptr) {
    g_community = community::Community::start({.state_dir = kNetTestState});
    return;
  }
  g_state = std::make_unique<TempDir>();
  g_community = community::Community::start({.state_dir = g_state->path()});
}

void stop_net_community() {
  // The community goes first because its state may live in the temporary folder released next.
  g_community.reset();
  g_state.reset();
}

int run_with_community(int argc, char** argv,
                       const std::function<void(community::Community&)>& extra) {
  isolate_process();
  // The community must run before its settings can be read, and those must be installed before any
  // test uses them. Extra routes are added before the tests too.
  start_net_community();
  if (extra) extra(net_community());
  core::override_build_settings(community_settings(net_community()));
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  stop_net_community();
  return rc;
}

core::BuildSettings community_settings(const community::Community& c) {
  return core::parse_build_settings(c.settings_json()).value();
}

struct PlainHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::atomic<int> hits{0};
};

PlainHttpServer::PlainHttpServer(std::string body) : impl_(std::make_unique<Impl>()) {
  // The pattern matches every path, line breaks included, which a plain dot would not. `body` is
  // captured by copy because the handler outlives the constructor's argument.
  impl_->server.Get(R"([\s\S]*)", [this, body](const httplib::Request&, httplib::Response& res) {
    ++impl_->hits;
    res.set_content(body, "application/json");
  });
  // One request per connection: a connection the client keeps would hold the server's stop.
  impl_->server.set_keep_alive_max_count(1);
  // The system picks a free port, and binding here makes it known before url() can be called. A
  // failure throws before there is a thread to join.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port < 0) throw std::runtime_error("cannot bind a plain-http server");
  impl_->thread = community::serve_in_background(impl_->server);
}

PlainHttpServer::~PlainHttpServer() {
  // Stopping comes first, as the join would otherwise wait on a server that is still listening.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PlainHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int PlainHttpServer::hits() const {
  return impl_->hits.load();
}

void PauseRecorder::add(std::chrono::milliseconds d) {
  std::lock_guard lock(m_);
  pauses_.push_back(d);
}

std::vector<std::chrono::milliseconds> PauseRecorder::pauses() const {
  std::lock_guard lock(m_);
  return pauses_;
}

void PauseRecorder::clear() {
  std::lock_guard lock(m_);
  pauses_.clear();
}

void RecordingSink::report(core::ProgressPayload p) {
  // Runs before the lock is taken, so the callback may call reports() itself; it then sees the
  // list without this report.
  if (on_report) on_report(p);
  std::lock_guard lock(m_);
  reports_.push_back(std::move(p));
}

std::vector<core::ProgressPayload> RecordingSink::reports() const {
  std::lock_guard lock(m_);
  return reports_;
}

void NetTest::SetUp() {
  c().faults().clear();
  c().requests().clear();
  core::apply_region(core::home_region());
  core::remember_session(std::nullopt);
  // The sleeper holds its own share of the recorder rather than the fixture, so a pause recorded
  // late still has somewhere to go.
  auto recorder = pauses_;
  // The replacement returns at once, so code that backs off between attempts runs without delay
  // and leaves only the durations asked for.
  core::runtime::set_sleeper([recorder](core::runtime::Duration d) -> core::runtime::Task<void> {
    recorder->add(d);
    co_return;
  });
}

// Undoes what SetUp and the test installed. The request log stays as it is until the next SetUp
// clears it.
void NetTest::TearDown() {
  core::runtime::reset_sleeper();
  c().faults().clear();
  core::apply_region(core::home_region());
  core::remember_session(std::nullopt);
}

std::vector<community::LoggedRequest> NetTest::requests() const {
  return net_community().requests().entries();
}

bool NetTest::wait_for_requests(
    const std::function<bool(const std::vector<community::LoggedRequest>&)>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (pred(requests())) return true;
    // A real thread sleep, which the replaced sleeper does not affect, so these polls are never
    // recorded as pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace pellomire::test
