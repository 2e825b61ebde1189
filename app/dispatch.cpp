#include "app/dispatch.hpp"

#include <fmt/format.h>

#include "core/accounts/auth.hpp"
#include "core/base/log.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

CommandResult json_answer(std::string json_text) {
  return CommandResult(std::move(json_text));
}
CommandResult null_answer() {
  return CommandResult(std::string("null"));
}
CommandResult error_answer(std::string text) {
  return CommandError{std::move(text)};
}
CommandResult error_answer(const core::CoreError& e) {
  return CommandError{e.display()};
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

CommandError Context::invalid_args(std::string_view key, std::string_view reason) const {
  return CommandError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

core::Result<AppState*, CommandError> Context::state() {
  if (state_ == nullptr) {
    return CommandError{
        fmt::format("the application state is not ready for command `{}`", command_)};
  }
  return state_;
}

const nlohmann::json* Context::find(std::string_view key) const {
  if (bytes_payload_ || !args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

core::Result<const nlohmann::json*, CommandError> Context::lookup(std::string_view key) const {
  if (bytes_payload_) {
    return invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key));
  }
  const nlohmann::json* v = find(key);
  if (v == nullptr) {
    return invalid_args(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return v;
}

core::Result<std::string, CommandError> Context::required_text(std::string_view key) {
  return value<std::string>(key);
}

core::Result<std::optional<std::string>, CommandError> Context::optional_text(
    std::string_view key) {
  if (bytes_payload_) {
    PM_TRY(auto v, lookup(key));
    (void)v;
  }
  return optional_value<std::string>(key);
}

core::Result<bool, CommandError> Context::boolean(std::string_view key) {
  return value<bool>(key);
}

void Dispatcher::add_main(std::string name, MainHandler h) {
  commands_[std::move(name)] = Command{true, std::move(h), nullptr};
}

void Dispatcher::add_task(std::string name, TaskHandler h) {
  commands_[std::move(name)] = Command{false, nullptr, std::move(h)};
}

// A handler reports its failures as values; one that throws all the same (memory running out,
// a file-system error escaping a helper) fails its own call and nothing else.
CommandResult unexpected_failure(std::string_view command, std::exception_ptr e) {
  auto& log = core::log::target("pellomire_lib::dispatch");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.error("command {} failed: {}", command, ex.what());
  } catch (...) {
    log.error("command {} failed", command);
  }
  return error_answer(std::string(core::runtime::kUnexpectedFailure));
}

core::runtime::Task<void> answer_task(std::string command, core::runtime::Task<CommandResult> work,
                                      std::function<void(CommandResult)> respond) {
  std::optional<CommandResult> r;
  std::exception_ptr failure;
  try {
    r.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  respond(r ? std::move(*r) : unexpected_failure(command, failure));
}

namespace {

// The handler is called inside the task, so that even a handler that throws before its first
// step answers its call. The context lives as long as the command's task, which borrows it.
core::runtime::Task<CommandResult> call_handler(TaskHandler handler, std::shared_ptr<Context> ctx) {
  co_return co_await handler(*ctx);
}

// A server may echo what it was sent in the text it fails with, and the page shows a command's
// error as it is: whichever command failed, the signed-in account's tokens are hidden in it.
core::runtime::Task<CommandResult> masked(core::runtime::Task<CommandResult> work,
                                          AppState* state) {
  CommandResult r = co_await std::move(work);
  if (r.ok() || state == nullptr) co_return r;
  auto config = co_await core::read_config(state->data_root);
  if (!config.ok() || !config->account) co_return r;
  co_return error_answer(core::auth::server_text(std::move(r).error().text, *config->account));
}

core::runtime::Task<void> run_task(TaskHandler handler, std::shared_ptr<Context> ctx,
                                   std::function<void(CommandResult)> respond, AppState* state) {
  std::string command = ctx->command();
  co_await answer_task(std::move(command),
                       masked(call_handler(std::move(handler), std::move(ctx)), state),
                       std::move(respond));
}

}  // namespace

bool Dispatcher::invoke_dispatch(Invocation inv) {
  auto it = commands_.find(inv.name);
  if (it == commands_.end()) return false;
  const Command& cmd = it->second;
  auto ctx =
      std::make_shared<Context>(app_, state_, inv.name, std::move(inv.args), inv.bytes_payload);
  if (cmd.main_thread) {
    std::optional<CommandResult> r;
    try {
      r.emplace(cmd.main(*ctx));
    } catch (...) {
      r.emplace(unexpected_failure(ctx->command(), std::current_exception()));
    }
    inv.respond(std::move(*r));
    return true;
  }
  auto task = run_task(cmd.task, std::move(ctx), std::move(inv.respond), state_);
  core::runtime::spawn(std::move(task));
  return true;
}

}  // namespace pellomire::app
