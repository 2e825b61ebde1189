#include "app/commands/bugreport_commands.hpp"

#include <atomic>
#include <future>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "app/commands/page_commands.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"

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
                              std::optional<std::string> pack, core::runtime::Duration limit,
                              std::vector<core::Account> also_hide, std::shared_ptr<void> hold) {
  std::vector<core::DisplayInfo> displays = co_await monitors(app);
  std::vector<core::Account> accounts = running_game_accounts(state);
  accounts.insert(accounts.end(), std::make_move_iterator(also_hide.begin()),
                  std::make_move_iterator(also_hide.end()));
  auto job = [root = state.data_root, config = std::move(config), pack = std::move(pack),
              displays = std::move(displays), accounts = std::move(accounts),
              hold = std::move(hold)]() mutable {
    // Let go before the result is handed over, so that whoever waited sees it gone.
    struct Release {
      std::shared_ptr<void>& held;
      ~Release() { held.reset(); }
    } release{hold};
    return core::gather_bug_report(root, config, pack, displays, accounts);
  };
  auto [report, failure] = co_await core::runtime::blocking_within(limit, std::move(job));
  co_return Gathering{std::move(report), std::move(failure)};
}

namespace {

spdlog::logger& logger() {
  return core::log::target("pellomire_lib::commands");
}

// A game's one running attach, for as long as anybody holds it: the attach task, and the
// gathering that the task may have stopped waiting for.
class AttachSlot {
 public:
  AttachSlot(std::shared_ptr<GameAttaches> attaches, std::string report)
      : attaches_(std::move(attaches)), report_(std::move(report)) {}
  AttachSlot(const AttachSlot&) = delete;
  AttachSlot& operator=(const AttachSlot&) = delete;
  ~AttachSlot() {
    {
      std::lock_guard lock(attaches_->mutex);
      if (done_) attaches_->done.insert(report_);
      attaches_->running.reset();
    }
    attaches_->ended.notify_all();
  }
  // No later order for the report is followed.
  void mark_done() { done_ = true; }

 private:
  std::shared_ptr<GameAttaches> attaches_;
  std::string report_;
  std::atomic<bool> done_{false};
};

// The slot for `report`, or none when the order is left out.
std::shared_ptr<AttachSlot> take_slot(const std::shared_ptr<GameAttaches>& attaches,
                                      const std::string& report, const std::string& pack) {
  bool attached = false;
  std::string running;
  {
    std::lock_guard lock(attaches->mutex);
    attached = attaches->done.contains(report);
    if (!attached && !attaches->running) {
      attaches->running = report;
      return std::make_shared<AttachSlot>(attaches, report);
    }
    if (attaches->running) running = *attaches->running;
  }
  if (attached) {
    logger().info("{}: the logs went to bug report {} already, the order is left out", pack,
                  report);
  } else {
    logger().info("{}: the logs are being added to bug report {}, bug report {} is left out", pack,
                  running, report);
  }
  return nullptr;
}

Task<void> nothing() {
  co_return;
}

Task<void> attach_in_slot(AppHandle& app, const AppState& state, std::string report,
                          std::string pack, std::string auth_url, core::Account account,
                          std::shared_ptr<AttachSlot> slot, core::runtime::Duration limit) {
  auto config = co_await core::read_config(state.data_root);
  if (!config.ok()) {
    logger().warn("could not read the settings for bug report {}: {}", report, config.error());
    co_return;
  }
  // Named, not temporaries of the co_await: g++ 12 mishandles those.
  std::vector<core::Account> hide{account};
  std::optional<std::string> of_pack = pack;
  Gathering g = co_await gather_within(app, state, std::move(config).value(), std::move(of_pack),
                                       limit, std::move(hide), slot);
  if (!g.report) {
    if (g.failure.timed_out) {
      logger().warn("gathering the logs for bug report {} took too long", report);
    } else {
      logger().warn("could not gather the logs for bug report {}: {}", report, g.failure.text);
    }
    co_return;
  }
  if (!g.report->ok()) {
    logger().warn("could not gather the logs for bug report {}: {}", report, g.report->error());
    co_return;
  }
  auto added = co_await core::add_report_logs(std::move(auth_url), std::move(account), report,
                                              std::move(*g.report).value());
  if (!added.ok()) {
    logger().warn("could not add the logs to bug report {}: {}", report, added.error());
    // A service that answered would answer the same again; one that could not be reached may
    // take the logs at the next order.
    if (added.error().kind() != core::ErrorKind::Http) slot->mark_done();
    co_return;
  }
  logger().info("added {} files and {} screenshots to bug report {}", added->files,
                added->screenshots, report);
  slot->mark_done();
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
    logger().error("gathering the bug report failed: {}", g.failure.text);
    co_return error_answer(std::string(core::runtime::kUnexpectedFailure));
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

bool wait_for_attach(GameAttaches& attaches, std::chrono::milliseconds limit) {
  std::unique_lock lock(attaches.mutex);
  return attaches.ended.wait_for(lock, limit, [&] { return !attaches.running; });
}

Task<void> attach_logs(AppHandle& app, const AppState& state, std::string report, std::string pack,
                       std::string auth_url, core::Account account,
                       std::shared_ptr<GameAttaches> attaches, core::runtime::Duration limit) {
  // Taken now, not when the task first runs: two orders are told apart in the order they came.
  std::shared_ptr<AttachSlot> slot = take_slot(attaches, report, pack);
  if (!slot) return nothing();
  return attach_in_slot(app, state, std::move(report), std::move(pack), std::move(auth_url),
                        std::move(account), std::move(slot), limit);
}

void register_bugreport_commands(Dispatcher& d) {
  d.add_task("report_bug", report_bug);
}

}  // namespace pellomire::app
