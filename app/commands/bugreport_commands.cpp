#include "app/commands/bugreport_commands.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "app/commands/page_commands.hpp"
#include "core/dirs.hpp"
#include "core/log.hpp"

namespace pellomire::app {

using core::runtime::Task;

Task<std::vector<core::DisplayInfo>> monitors(AppHandle& app) {
  auto listed = std::make_shared<std::promise<std::vector<core::DisplayInfo>>>();
  auto future = listed->get_future();
  app.list_monitors([listed](std::vector<core::DisplayInfo> displays) {
    listed->set_value(std::move(displays));
  });
  auto wait = [f = std::move(future)]() mutable { return f.get(); };
  co_return co_await core::runtime::blocking(std::move(wait));
}

std::vector<core::Account> running_game_accounts(const AppState& state) {
  std::vector<core::Account> out;
  std::lock_guard lock(state.game_accounts->mutex);
  for (const auto& [pack, account] : state.game_accounts->by_pack)
    out.push_back(account);
  return out;
}

Task<Gathering> gather_within(AppHandle& app, const AppState& state, core::Config config,
                              std::optional<std::string> pack, core::runtime::Duration limit) {
  std::vector<core::DisplayInfo> displays = co_await monitors(app);
  auto job = [root = state.data_root, config = std::move(config), pack = std::move(pack),
              displays = std::move(displays), accounts = running_game_accounts(state)] {
    return core::gather_bug_report(root, config, pack, displays, accounts);
  };
  auto [report, failure] = co_await core::runtime::blocking_within(limit, std::move(job));
  co_return Gathering{std::move(report), std::move(failure)};
}

namespace {

spdlog::logger& logger() {
  return core::log::target("pellomire_lib::commands");
}

Task<CommandResult> report_bug(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::optional<std::string> pack, ctx.optional_text("pack"));
  if (pack && !core::is_safe_id(*pack))
    co_return error_answer(fmt::format("недопустимый идентификатор сборки «{}»", *pack));
  auto config = co_await core::read_config(state->data_root);
  if (!config.ok()) co_return error_answer(config.error());
  if (!config->account) co_return error_answer("Войдите в аккаунт, чтобы сообщить об ошибке");
  const core::Account account = *config->account;
  const std::string auth_url = config->auth_url;

  Gathering g = co_await gather_within(ctx.app(), *state, std::move(config).value(), pack);
  if (!g.report) {
    if (g.failure.timed_out) {
      co_return error_answer(
          fmt::format("Не удалось собрать сведения о компьютере за {} с", kGatherLimit.count()));
    }
    co_return error_answer(g.failure.text);
  }
  if (!g.report->ok()) co_return error_answer(g.report->error());

  auto sent = co_await core::send_bug_report(auth_url, account, std::move(*g.report).value());
  if (!sent.ok()) co_return error_answer(sent.error());
  logger().info("sent bug report draft {} with {} files and {} screenshots", sent->id,
                sent->files.size(), sent->images);

  AppHandle& app = ctx.app();
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  std::function<CommandResult()> open = [&app, url = sent->url] { return open_page(app, url); };
  CommandResult opened = co_await on_main_thread(app, std::move(open));
  if (!opened.ok()) logger().warn("could not open the bug report page: {}", opened.error().text);
  co_return json_answer(core::json::to_compact(*sent));
}

}  // namespace

void register_bugreport_commands(Dispatcher& d) {
  d.add_task("report_bug", report_bug);
}

}  // namespace pellomire::app
