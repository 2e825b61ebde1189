// The command dispatcher: the page's named commands reach their handlers here, with their
// arguments taken out of one JSON object, and come back as a JSON value or an error text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"

namespace pellomire::app {

// A failed command: the text the page shows unchanged.
struct CommandError {
  std::string text;
};

// A command's answer: the compact JSON text of its value, or its error.
using CommandResult = core::Result<std::string, CommandError>;

CommandResult json_answer(std::string json_text);
CommandResult null_answer();
CommandResult error_answer(std::string text);
CommandResult error_answer(const core::CoreError& e);

// One call from the page.
struct Invocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // The page sent raw bytes instead of a JSON object.
  bool bytes_payload = false;
  // Called exactly once, from any thread.
  std::function<void(CommandResult)> respond;
};

// What a handler receives: the application handle, the state and the argument readers. Each
// reader answers the shell's argument error on failure; a handler returns it at once.
class Context {
 public:
  Context(AppHandle& app, AppState* state, std::string command, nlohmann::json args,
          bool bytes_payload)
      : app_(app),
        state_(state),
        command_(std::move(command)),
        args_(std::move(args)),
        bytes_payload_(bytes_payload) {}

  AppHandle& app() { return app_; }
  const std::string& command() const { return command_; }
  core::Result<AppState*, CommandError> state();

  core::Result<std::string, CommandError> required_text(std::string_view key);
  core::Result<std::optional<std::string>, CommandError> optional_text(std::string_view key);
  core::Result<bool, CommandError> boolean(std::string_view key);
  // A value read by its own record reader (a whole Config, a tier).
  template <class T>
  core::Result<T, CommandError> value(std::string_view key) {
    PM_TRY(const nlohmann::json* v, lookup(key));
    auto r = core::json::from_value<T>(*v);
    if (!r.ok()) return invalid_args(key, r.error().text());
    return std::move(r).value();
  }
  // Like value, but absent or null gives none.
  template <class T>
  core::Result<std::optional<T>, CommandError> optional_value(std::string_view key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = core::json::from_value<T>(*v);
    if (!r.ok()) return invalid_args(key, r.error().text());
    return std::optional<T>(std::move(r).value());
  }

  CommandError invalid_args(std::string_view key, std::string_view reason) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  core::Result<const nlohmann::json*, CommandError> lookup(std::string_view key) const;

  AppHandle& app_;
  AppState* state_;
  std::string command_;
  nlohmann::json args_;
  bool bytes_payload_;
};

using TaskHandler = std::function<core::runtime::Task<CommandResult>(Context&)>;
using MainHandler = std::function<CommandResult(Context&)>;

// What a call that threw is answered: the one Russian text for the unexpected, with the
// command's name and the exception's text logged at ERROR.
CommandResult unexpected_failure(std::string_view command, std::exception_ptr e);

// Runs `work` and gives its answer to `respond`, exactly once, even when it throws.
core::runtime::Task<void> answer_task(std::string command, core::runtime::Task<CommandResult> work,
                                      std::function<void(CommandResult)> respond);

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle& app) : app_(app) {}

  // Set once the setup hook has made the state.
  void set_state(AppState* state) { state_ = state; }
  AppState* state() const { return state_; }

  // A command answered before invoke_dispatch returns, on the calling (main) thread.
  void add_main(std::string name, MainHandler h);
  // A command run as one task on the task runtime.
  void add_task(std::string name, TaskHandler h);

  // Handles one call; false when no command has the name (the caller then answers
  // command_not_found). Never blocks on the network.
  bool invoke_dispatch(Invocation inv);

 private:
  struct Command {
    bool main_thread;
    MainHandler main;
    TaskHandler task;
  };
  AppHandle& app_;
  AppState* state_ = nullptr;
  std::map<std::string, Command, std::less<>> commands_;
};

std::string command_not_found(std::string_view name);

// Every command that exists, registered on the dispatcher.
void register_commands(Dispatcher& d);

}  // namespace pellomire::app
