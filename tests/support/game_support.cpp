/*
 * Gives launch tests a runnable demo game and two recorders to wait on. A test builds a command
 * from the runtime and the client jar, then steers the running game by dropping command files into
 * its folder. What comes back lands in lists guarded by a mutex: log records through a sink,
 * events and window requests through the handle. Writers append under the lock and then wake all
 * waiters, which check their condition against the whole list again until it holds or kStall runs
 * out.
 */
#include "tests/support/game_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "community/mirror.hpp"
#include "core/base/json.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {

namespace fs = std::filesystem;

// Takes the first subfolder that holds bin/java, in whatever order the system lists them. The
// error code turns a folder that cannot be opened into an empty listing, so the result is then an
// empty path.
fs::path demo_java() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(PELLOMIRE_DEMO_JAVA_UNPACKED_DIR, ec)) {
    fs::path java = entry.path() / "bin" / "java";
    if (fs::exists(java)) return java;
  }
  return {};
}

const fs::path& demo_client_jar_file() {
  static TempDir dir;
  // A static initialiser runs once, so the first call writes the jar and later calls return the
  // same path; the folder is static too, to outlast the call.
  static const fs::path jar = [] {
    auto doc = nlohmann::ordered_json::parse(
        read_file(fs::path(PELLOMIRE_GAME_DATA_DIR) / "versions/1.20.1.json"));
    fs::path p = dir / "client.jar";
    write_file(p, community::demo_client_jar(doc));
    return p;
  }();
  return jar;
}

core::LaunchCommand demo_game_command(const fs::path& game_dir, std::vector<std::string> jvm_args,
                                      std::vector<std::string> game_args) {
  core::LaunchCommand c;
  c.program = demo_java();
  c.working_dir = game_dir;
  c.args = std::move(jvm_args);
  c.args.insert(c.args.end(), {"-cp", demo_client_jar_file().string()});
  // The index must be taken before the class name is pushed: with one JVM argument, that argument,
  // -cp and the jar fill 0 to 2, so main_class is 3.
  c.main_class = c.args.size();
  c.args.push_back("net.minecraft.client.main.Main");
  c.args.insert(c.args.end(), game_args.begin(), game_args.end());
  return c;
}

void drop_demo_commands(const fs::path& game_dir, const std::string& text) {
  // One counter serves every game folder of the process, so names never repeat in a run and sort
  // in the order dropped up to 9999.
  static std::atomic<int> n{0};
  const fs::path inbox = game_dir / "pellomire-demo" / "commands";
  fs::create_directories(inbox);
  std::string name = fmt::format("{:04}.txt", n++);
  // The text is written under a dotted name in the same folder, so the final name appears only
  // once the content is complete.
  write_file(inbox / ("." + name), text);
  fs::rename(inbox / ("." + name), inbox / name);
}

nlohmann::json read_json_file(const fs::path& p) {
  return nlohmann::json::parse(read_file(p));
}

// The sink captures this object, so the Records must outlive every use of it.
core::RecordSink Records::sink(std::size_t keep) {
  // The records make the round through their JSON form, as they reach the page.
  return {[](std::string& into, const core::LogRecord& r) { into += core::json::to_compact(r); },
          [this](std::string_view messages, std::span<const std::size_t> ends) {
            std::size_t begin = 0;
            // The messages are joined without separators and `ends` holds the offset after each:
            // ends of 5 and 12 give bytes 0 to 4 and 5 to 11. `begin` moves on before parsing, so
            // an unreadable record fails the test without shifting those after it.
            for (const std::size_t end : ends) {
              const std::string_view message = messages.substr(begin, end - begin);
              begin = end;
              auto r = core::json::from_text<core::LogRecord>(message);
              EXPECT_TRUE(r.ok()) << message;
              if (!r.ok()) continue;
              std::lock_guard lock(m_);
              records_.push_back(std::move(r).value());
            }
            cv_.notify_all();
          },
          keep};
}

// Records already held count too, so call clear() first to wait for a fresh one. The message must
// match exactly.
bool Records::wait_for(const std::string& message) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, kStall, [&] {
    for (const auto& r : records_)
      if (r.message == message) return true;
    return false;
  });
}

void Records::clear() {
  std::lock_guard lock(m_);
  records_.clear();
}

std::vector<core::LogRecord> Records::all() const {
  std::lock_guard lock(m_);
  return records_;
}

void EventLog::emit(std::string_view event, std::string payload) {
  {
    std::lock_guard lock(m_);
    // A payload that is not JSON throws here, back into the sender, and nothing is stored.
    events_.push_back(Event{std::string(event), nlohmann::json::parse(payload)});
  }
  cv_.notify_all();
}

void EventLog::window(const std::string& what) {
  {
    std::lock_guard lock(m_);
    window_.push_back(what);
  }
  cv_.notify_all();
}

std::vector<EventLog::Event> EventLog::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<nlohmann::json> EventLog::payloads(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& e : events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::vector<std::string> EventLog::window_requests() const {
  std::lock_guard lock(m_);
  return window_;
}

// `n` is the total since the last clear(), not the number still to come.
bool EventLog::wait_for_window_requests(std::size_t n) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, kStall, [&] { return window_.size() >= n; });
}

void EventLog::clear() {
  std::lock_guard lock(m_);
  events_.clear();
  window_.clear();
}

// `pred` runs with the mutex held, so it must use only the list it is given; calling events() or
// payloads() from it would lock the same mutex twice.
bool EventLog::wait_until(const std::function<bool(const std::vector<Event>&)>& pred) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, kStall, [&] { return pred(events_); });
}

// Counts from the start of the log, not from this call: with nth 2, one matching event sent
// earlier and one new one are enough. State events need both keys, since a lookup in const JSON
// cannot add a missing one.
bool EventLog::wait_for_state(const std::string& pack, const std::string& state, std::size_t nth) {
  return wait_until([&](const std::vector<Event>& events) {
    std::size_t seen = 0;
    for (const auto& e : events)
      if (e.name == "pellomire://state" && e.payload["pack"] == pack && e.payload["state"] == state)
        ++seen;
    return seen >= nth;
  });
}

}  // namespace pellomire::test
