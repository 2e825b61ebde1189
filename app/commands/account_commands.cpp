// login, register, session_check and logout: the account kept in launcher.json.
//
// A command reads launcher.json, talks to the account service without holding the settings
// lock (a slow service must not hold up every other settings change), and then changes the
// account under the lock on a fresh read, so nothing another command wrote meanwhile is lost.
// Tokens and passwords never reach a log line: only error display texts are logged, and the
// auth module clears the secrets out of every text a server wrote. A sign-in, a validation and a
// refresh start the device report for the account (forced); the answer does not wait for it.
#include "app/commands/account_commands.hpp"

#include "app/commands/commands.hpp"
#include "app/commands/commands_log.hpp"
#include "app/commands/device_report.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/log.hpp"
#include "platform/text.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

CommandResult account_answer(const core::Account& account) {
  return json_answer(core::json::to_compact(account));
}

// Replaces the stored account under the settings lock, on a fresh read of launcher.json.
// `keep` decides from the account stored now whether to write at all; the answer is the
// settings as they stand afterwards.
template <class Keep>
Task<core::Result<core::Config>> store_account(std::filesystem::path root,
                                               std::optional<core::Account> account, Keep keep) {
  auto guard = co_await core::config_lock().lock();
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return std::move(config).error();
  if (!keep(config->account)) co_return std::move(config).value();
  config->account = account;
  auto written = co_await core::write_config(root, *config);
  if (!written.ok()) co_return std::move(written).error();
  co_return std::move(config).value();
}

CommandResult stored_answer(const core::Config& config) {
  return config.account ? account_answer(*config.account) : null_answer();
}

bool same_session(const std::optional<core::Account>& stored, const core::Account& account) {
  return stored && stored->access_token == account.access_token;
}

Task<CommandResult> login(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string username, ctx.required_text("username"));
  PM_CO_TRY(std::string password, ctx.required_text("password"));
  std::string nickname(trim_white_space(username));
  if (auto message = check_nickname(nickname)) co_return error_answer(*message);
  if (password.empty()) co_return error_answer("Введите пароль");

  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  std::string auth_url = config->auth_url;
  std::string client_token = core::auth::choose_client_token(*config);
  auto account = co_await core::auth::authenticate(auth_url, nickname, password, client_token);
  if (!account.ok()) co_return error_answer(account.error());

  std::optional<core::Account> fresh = *account;
  auto always = [](const std::optional<core::Account>&) { return true; };
  auto stored = co_await store_account(root, fresh, always);
  if (!stored.ok()) co_return error_answer(stored.error());
  report_device_once(ctx.app(), *state, *stored, *account, true);
  co_return account_answer(*account);
}

Task<CommandResult> register_account(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string username, ctx.required_text("username"));
  PM_CO_TRY(std::string email, ctx.required_text("email"));
  PM_CO_TRY(std::string password, ctx.required_text("password"));
  PM_CO_TRY(std::string invite_code, ctx.required_text("inviteCode"));
  std::string nickname(trim_white_space(username));
  if (auto message = check_nickname(nickname)) co_return error_answer(*message);

  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  std::string auth_url = config->auth_url;
  core::auth::SignUp form{nickname, std::string(trim_white_space(email)), password,
                          std::string(trim_white_space(invite_code))};
  auto done = co_await core::auth::sign_up(auth_url, form);
  if (!done.ok()) co_return error_answer(done.error());
  co_return null_answer();
}

Task<CommandResult> session_check(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  if (!config->account) co_return null_answer();
  std::string auth_url = config->auth_url;
  core::Account account = *config->account;

  auto valid = co_await core::auth::validate(auth_url, account);
  if (!valid.ok()) {
    logger().warn("session check failed, keeping the session: {}", valid.error());
    co_return account_answer(account);
  }
  if (*valid) {
    report_device_once(ctx.app(), *state, *config, account, true);
    co_return account_answer(account);
  }

  auto refreshed = co_await core::auth::refresh(auth_url, account);
  // Only the session that was refreshed (or refused) is replaced: a sign-out or a new sign-in
  // that happened meanwhile stands.
  auto still_ours = [account](const std::optional<core::Account>& stored) {
    return same_session(stored, account);
  };
  if (refreshed.ok()) {
    std::optional<core::Account> fresh = *refreshed;
    auto stored = co_await store_account(root, fresh, still_ours);
    if (!stored.ok()) co_return error_answer(stored.error());
    if (same_session(stored->account, *refreshed))
      report_device_once(ctx.app(), *state, *stored, *refreshed, true);
    co_return stored_answer(*stored);
  }
  if (refreshed.error().kind() == core::ErrorKind::Auth) {
    logger().info("session expired: {}", refreshed.error());
    std::optional<core::Account> none;
    auto stored = co_await store_account(root, none, still_ours);
    if (!stored.ok()) co_return error_answer(stored.error());
    co_return stored_answer(*stored);
  }
  logger().warn("session refresh failed, keeping the session: {}", refreshed.error());
  co_return account_answer(account);
}

Task<CommandResult> logout(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  if (config->account) {
    std::string auth_url = config->auth_url;
    core::Account account = *config->account;
    auto told = co_await core::auth::invalidate(auth_url, account);
    if (!told.ok()) logger().warn("could not tell the server about the logout: {}", told.error());
  }
  auto always = [](const std::optional<core::Account>&) { return true; };
  std::optional<core::Account> none;
  auto stored = co_await store_account(root, none, always);
  if (!stored.ok()) co_return error_answer(stored.error());
  co_return null_answer();
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  return platform::trim_white_space(s);
}

std::optional<std::string> check_nickname(std::string_view nickname) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < nickname.size(); ++count)
    platform::next_code_point(nickname, i);
  if (count < 3 || count > 16) return std::string("Ник должен быть от 3 до 16 символов");
  for (char c : nickname) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::string("В нике допустимы латинские буквы, цифры и подчёркивание");
  }
  return std::nullopt;
}

Task<void> forget_refused_session(AppState* state, core::Account refused) {
  if (state == nullptr) co_return;
  auto root = state->data_root;
  auto guard = co_await core::config_lock().lock();
  auto config = co_await core::read_config(root);
  if (!config.ok()) {
    logger().error("could not read the settings to sign out: {}", config.error());
    co_return;
  }
  if (!same_session(config->account, refused)) co_return;
  config->account.reset();
  auto written = co_await core::write_config(root, *config);
  if (!written.ok()) logger().error("could not forget the refused session: {}", written.error());
}

void register_account_commands(Dispatcher& d) {
  d.add_task("login", login);
  d.add_task("register", register_account);
  d.add_task("session_check", session_check);
  d.add_task("logout", logout);
}

}  // namespace pellomire::app
