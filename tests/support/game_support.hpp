// What the tests of the game's launch share: the demo game as the launcher starts it (the demo
// Java runtime, the mirror's client jar of 1.20.1), an application handle that keeps the events
// and window requests, and waits on what the game and the launcher send, each bounded only by a
// guard against a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/launch/command_line.hpp"
#include "core/launch/game_output.hpp"
#include "core/launch/gamelog.hpp"
#include "tests/support/command_support.hpp"

namespace pellomire::test {

// A guard against a game or a launcher that hangs; nothing waits on time otherwise.
inline constexpr std::chrono::seconds kStall{60};

std::filesystem::path demo_java();
const std::filesystem::path& demo_client_jar_file();

// The demo game as a launch command in `game_dir`: the JVM arguments, its main class, the game's
// own arguments.
core::LaunchCommand demo_game_command(const std::filesystem::path& game_dir,
                                      std::vector<std::string> jvm_args,
                                      std::vector<std::string> game_args = {});

// Puts a command file into the game's folder as a test should: whole, by a rename.
void drop_demo_commands(const std::filesystem::path& game_dir, const std::string& text);

nlohmann::json read_json_file(const std::filesystem::path& p);

// The records a sink was given, to wait on.
class Records {
 public:
  // A sink that keeps the latest `keep` records (0: every one).
  core::RecordSink sink(std::size_t keep = 0);
  // Waits until a record with this message is there (true), or the guard runs out.
  bool wait_for(const std::string& message);
  std::vector<core::LogRecord> all() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<core::LogRecord> records_;
};

// The events sent and the window requests made, to look at and wait on.
class EventLog : public QuietHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, std::string payload) override;
  void minimize_main_window() override { window("minimize"); }
  void unminimize_main_window() override { window("unminimize"); }
  void focus_main_window() override { window("focus"); }

  std::vector<Event> events() const;
  // The events of one name, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const;
  std::vector<std::string> window_requests() const;
  // Waits until this many window requests were made.
  bool wait_for_window_requests(std::size_t n);
  void clear();
  // Waits until `pred` holds for the events sent so far; false when the guard runs out.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred);
  // Waits for the pack's "idle" after the count of them seen so far.
  bool wait_for_state(const std::string& pack, const std::string& state, std::size_t nth = 1);

 private:
  void window(const std::string& what);
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> window_;
};

}  // namespace pellomire::test
