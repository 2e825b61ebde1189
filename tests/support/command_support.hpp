// What tests of the command layer share: an application handle that shows and opens nothing
// (and one that also keeps the events sent), and the dispatcher with every command over a data
// folder of the test's own.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/state.hpp"

namespace pellomire::test {

class QuietHandle : public app::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

// Keeps every event sent, in order.
class RecordingEvents : public QuietHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class CommandRunner {
 public:
  explicit CommandRunner(std::filesystem::path data_root)
      : state(std::move(data_root)), dispatcher_(handle_) {
    dispatcher_.set_state(&state);
    app::register_commands(dispatcher_);
  }

  // Sends one call and waits for its answer.
  app::CommandResult call(const std::string& name,
                          const nlohmann::json& args = nlohmann::json::object()) {
    std::promise<app::CommandResult> answer;
    auto f = answer.get_future();
    app::Invocation inv;
    inv.name = name;
    inv.args = args;
    inv.respond = [&answer](app::CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_.invoke_dispatch(std::move(inv))) << name;
    return f.get();
  }

  app::AppState state;

 private:
  QuietHandle handle_;
  app::Dispatcher dispatcher_;
};

}  // namespace pellomire::test
