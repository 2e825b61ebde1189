// What the network tests share: one demo community for the whole run (its settings installed
// for the process), a fixture that puts the process-wide state back between tests, recorded
// pauses and progress reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "community/community.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/foundation/settings.hpp"

namespace pellomire::test {

// The bound of a request a test makes itself, far above any answer the tests fetch.
inline constexpr std::uint64_t kTestBound = std::uint64_t{64} << 20;

// The main of a test program that talks to the demo community: an isolated process, the
// community started once with its settings installed, `extra` routes added, then every test.
int run_with_community(int argc, char** argv,
                       const std::function<void(community::Community&)>& extra = nullptr);

// Where this program keeps the demo community's state from one run to the next, so that its
// tests, each run in a process of its own, share the community's certificates instead of making
// new keys each time; none for a fresh temporary folder each run. The build defines it for each
// program from the program's PELLOMIRE_NET_TEST_STATE.
extern const char* const kNetTestState;

// Started by the test program's main before any test runs.
community::Community& net_community();
void start_net_community();
void stop_net_community();

// The community's settings file read into the build's settings.
core::BuildSettings community_settings(const community::Community& c);

// Every pause the code under test asks for, in order; none is waited.
class PauseRecorder {
 public:
  void add(std::chrono::milliseconds d);
  std::vector<std::chrono::milliseconds> pauses() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::chrono::milliseconds> pauses_;
};

class RecordingSink : public core::ProgressSink {
 public:
  void report(core::ProgressPayload p) override;
  std::vector<core::ProgressPayload> reports() const;
  // Called on every report, on the reporting thread, before it is stored.
  std::function<void(const core::ProgressPayload&)> on_report;

 private:
  mutable std::mutex m_;
  std::vector<core::ProgressPayload> reports_;
};

// A plain-http server on loopback that answers every GET with `body`, for the tests of what must
// never be fetched over http; it counts the requests that reached it.
class PlainHttpServer {
 public:
  explicit PlainHttpServer(std::string body);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  int hits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  community::Community& c() { return net_community(); }
  std::string base(std::string_view host) const { return net_community().base(host); }
  // The requests the hosts received since the test began.
  std::vector<community::LoggedRequest> requests() const;
  // Polls the request log (the event itself) until `pred` holds; false after 10 s.
  bool wait_for_requests(
      const std::function<bool(const std::vector<community::LoggedRequest>&)>& pred);

  std::shared_ptr<PauseRecorder> pauses_ = std::make_shared<PauseRecorder>();
};

}  // namespace pellomire::test
