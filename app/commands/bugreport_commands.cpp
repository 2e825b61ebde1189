/*
 * Collects the data of a bug report within a time limit, then either sends it as a new draft and
 * opens its page, or adds the logs to a report that exists already. Both ways go through
 * gather_within, which asks the window for its monitors before the collecting starts. Attaches
 * that share a GameAttaches run one at a time: its mutex guards the running report and the queue,
 * and whoever holds the AttachSlot has the turn. The slot's destructor hands the turn on, so an
 * attach that fails or times out cannot leave the queue stuck.
 */
#include "app/commands/bugreport_commands.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "app/commands/commands_log.hpp"
#include "app/commands/page_commands.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"

namespace pellomire::app {

using core::runtime::Task;

// None means that the limit passed without an answer; an empty list is a valid answer from a
// program with no window layer.
Task<std::optional<std::vector<core::DisplayInfo>>> monitors(AppHandle& app,
                                                             core::runtime::Duration limit) {
  // Shared, because std::function needs a copyable callback and a promise can only be moved. It
  // also keeps the promise alive for an answer that comes after the wait was given up.
  auto listed = std::make_shared<std::promise<std::vector<core::DisplayInfo>>>();
  auto future = listed->get_future();
  app.list_monitors([listed](std::vector<core::DisplayInfo> displays) {
    listed->set_value(std::move(displays));
  });
  // The window answers from its own loop; a loop that has stalled holds nobody past the limit.
  auto wait = [f = std::move(future), limit]() mutable {
    std::optional<std::vector<core::DisplayInfo>> displays;
    // get() on its own would block without a limit, so it is called only once the answer is there.
    if (f.wait_for(limit) == std::future_status::ready) displays = f.get();
    return displays;
  };
  co_return co_await core::runtime::blocking(std::move(wait));
}

// Returns copies, so the list stays usable after the lock is gone and games start or end. An
// account that plays two packs appears twice.
std::vector<core::Account> running_game_accounts(const AppState& state) {
  std::vector<core::Account> out;
  std::lock_guard lock(state.game_accounts->mutex);
  for (const auto& [pack, account] : state.game_accounts->by_pack)
    out.push_back(account);
  return out;
}

// The result has two layers: `report` is empty when the job gave no result, with the reason in
// `failure`; a report that is present can still hold the gathering's own error. `hold` is kept
// until the job ends, even if that is after the limit.
Task<Gathering> gather_within(AppHandle& app, const AppState& state, core::Config config,
                              std::optional<std::string> pack, core::runtime::Duration limit,
                              std::vector<core::Account> also_hide, std::shared_ptr<void> hold) {
  // The limit covers the whole gathering, the window's list of the monitors first.
  const auto started = std::chrono::steady_clock::now();
  auto listed = co_await monitors(app, limit);
  if (!listed) co_return Gathering{std::nullopt, core::runtime::JobFailure{true, {}}};
  std::vector<core::DisplayInfo> displays = std::move(*listed);
  const auto spent = std::chrono::duration_cast<core::runtime::Duration>(
      std::chrono::steady_clock::now() - started);
  // With a limit of 20 s and 3 s spent on the monitors, 17 s are left for the job. A late wake-up
  // can make `spent` exceed the limit, and the difference would then be negative, hence the floor
  // of zero.
  const core::runtime::Duration left =
      spent < limit ? limit - spent : core::runtime::Duration::zero();
  std::vector<core::Account> accounts = running_game_accounts(state);
  accounts.insert(accounts.end(), std::make_move_iterator(also_hide.begin()),
                  std::make_move_iterator(also_hide.end()));
  // The job owns all its data, because it can still be running after this coroutine has stopped
  // waiting and its locals are gone.
  auto job = [root = state.data_root, config = std::move(config), pack = std::move(pack),
              displays = std::move(displays), accounts = std::move(accounts),
              hold = std::move(hold)]() mutable {
    // Let go before the result is handed over, so that whoever waited sees it gone.
    struct Release {
      // A reference to the job's own capture: the capture would otherwise live as long as the job
      // object, which can be longer than the call.
      std::shared_ptr<void>& held;
      ~Release() { held.reset(); }
    } release{hold};
    return core::gather_bug_report(root, config, pack, displays, accounts);
  };
  auto [report, failure] = co_await core::runtime::blocking_within(left, std::move(job));
  co_return Gathering{std::move(report), std::move(failure)};
}

// A game's one running attach, for as long as anybody holds it: the attach task, and the
// gathering that the task may have stopped waiting for. When the last of them lets go, the turn
// passes to the oldest order waiting.
class AttachSlot {
 public:
  // Does not mark anything as running: whoever creates a slot has set `running` under the mutex
  // before.
  explicit AttachSlot(std::shared_ptr<GameAttaches> attaches) : attaches_(std::move(attaches)) {}
  // A copy would run the destructor a second time and pass on a turn that is not its own.
  AttachSlot(const AttachSlot&) = delete;
  AttachSlot& operator=(const AttachSlot&) = delete;
  ~AttachSlot();

 private:
  std::shared_ptr<GameAttaches> attaches_;
};

// An order waiting its turn: the slot is handed to it when the attach before it has ended.
struct AttachTurn {
  // Compared with new orders for joining, and becomes `running` when the turn comes.
  std::string report;
  core::runtime::OneShot<std::shared_ptr<AttachSlot>> slot;
};

// With A running and B, C waiting, `running` goes straight from A to B and C stays queued. It is
// never empty in between, so a new order cannot slip in ahead of B.
AttachSlot::~AttachSlot() {
  std::shared_ptr<AttachTurn> next;
  {
    std::lock_guard lock(attaches_->mutex);
    if (attaches_->waiting.empty()) {
      attaches_->running.reset();
    } else {
      next = std::move(attaches_->waiting.front());
      attaches_->waiting.pop_front();
      attaches_->running = next->report;
    }
  }
  // Sent after the mutex is released: if the new slot were dropped during the send, its destructor
  // would lock the same mutex and deadlock.
  if (next) next->slot.send(std::make_shared<AttachSlot>(attaches_));
  attaches_->ended.notify_all();
}

namespace {

// Where an order goes: the slot at once, a turn to wait for, or neither when it joined an order
// waiting for the same report.
struct Place {
  std::shared_ptr<AttachSlot> slot;
  std::shared_ptr<AttachTurn> turn;
};

// With nothing running, an order for report A gets the slot. A second order for A gets a turn,
// since only waiting orders are compared and the running attach may have read the logs already. A
// third joins the second.
Place take_place(const std::shared_ptr<GameAttaches>& attaches, const std::string& report,
                 const std::string& pack) {
  std::string running;
  Place place;
  {
    std::lock_guard lock(attaches->mutex);
    auto& waiting = attaches->waiting;
    bool joins = std::any_of(waiting.begin(), waiting.end(),
                             [&](const auto& turn) { return turn->report == report; });
    // `running` is cleared only when the queue is empty, so a free slot means that nobody is
    // waiting.
    if (!joins && !attaches->running) {
      attaches->running = report;
      place.slot = std::make_shared<AttachSlot>(attaches);
      return place;
    }
    if (!joins) {
      place.turn = std::make_shared<AttachTurn>();
      place.turn->report = report;
      waiting.push_back(place.turn);
    }
    // Copied for the log line below, which is written without the lock.
    running = attaches->running.value_or("");
  }
  if (place.turn) {
    logger().info("{}: the logs are being added to bug report {}, bug report {} waits its turn",
                  pack, running, report);
  } else {
    logger().info("{}: bug report {} is waiting for the logs already, the order joins it", pack,
                  report);
  }
  return place;
}

Task<void> nothing() {
  co_return;
}

// Every failure ends in a log line, and the caller gets no result. `slot` is a parameter of the
// coroutine, so the turn is kept through the upload too, not just the gathering.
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
  // The slot is copied, not moved: after a timeout the job's copy keeps the next attach from
  // starting beside a gathering that still runs.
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
    co_return;
  }
  logger().info("added {} files and {} screenshots to bug report {}", added->files,
                added->screenshots, report);
}

// An order that waits its turn, then is carried out like the first.
Task<void> attach_in_turn(AppHandle& app, const AppState& state, std::string report,
                          std::string pack, std::string auth_url, core::Account account,
                          std::shared_ptr<AttachTurn> turn, core::runtime::Duration limit) {
  std::shared_ptr<AttachSlot> slot = co_await turn->slot.receive();
  turn.reset();
  co_await attach_in_slot(app, state, std::move(report), std::move(pack), std::move(auth_url),
                          std::move(account), std::move(slot), limit);
}

// A page that cannot be opened does not fail the command, since the draft has been sent by then;
// the answer carries the address and says whether it opened.
Task<CommandResult> report_bug(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::optional<std::string> pack, ctx.optional_text("pack"));
  if (pack && !core::is_safe_id(*pack))
    co_return error_answer(fmt::format("недопустимый идентификатор сборки «{}»", *pack));
  auto config = co_await core::read_config(state->data_root);
  if (!config.ok()) co_return error_answer(config.error());
  if (!config->account) co_return error_answer("Войдите в аккаунт, чтобы сообщить об ошибке");
  // Copied out before `config` is moved into the gathering; both are needed again for sending.
  const core::Account account = *config->account;
  const std::string auth_url = config->auth_url;

  Gathering g = co_await gather_within(ctx.app(), *state, std::move(config).value(), pack);
  if (!g.report) {
    if (g.failure.timed_out) {
      co_return error_answer(
          fmt::format("Не удалось собрать сведения о компьютере за {} с", kGatherLimit.count()));
    }
    // The detail goes to the log only; the player gets the general message.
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
  sent->opened = opened.ok();
  co_return json_answer(core::json::to_compact(*sent));
}

}  // namespace

// True once nothing runs or waits, at once if that is so already; false when the limit passes
// first. The end of one attach wakes the wait, but it goes on while another has taken the turn.
bool wait_for_attach(GameAttaches& attaches, std::chrono::milliseconds limit) {
  std::unique_lock lock(attaches.mutex);
  return attaches.ended.wait_for(lock, limit,
                                 [&] { return !attaches.running && attaches.waiting.empty(); });
}

// A plain function and not a coroutine, so that take_place runs during the call itself. `app` and
// `state` are kept by reference and must outlive the returned task.
Task<void> attach_logs(AppHandle& app, const AppState& state, std::string report, std::string pack,
                       std::string auth_url, core::Account account,
                       std::shared_ptr<GameAttaches> attaches, core::runtime::Duration limit) {
  // Placed now, not when the task first runs: orders take their turns in the order they came.
  Place place = take_place(attaches, report, pack);
  if (place.slot) {
    return attach_in_slot(app, state, std::move(report), std::move(pack), std::move(auth_url),
                          std::move(account), std::move(place.slot), limit);
  }
  if (place.turn) {
    return attach_in_turn(app, state, std::move(report), std::move(pack), std::move(auth_url),
                          std::move(account), std::move(place.turn), limit);
  }
  // The order has joined a waiting one, so this task ends at once and its end says nothing about
  // when the logs are added.
  return nothing();
}

void register_bugreport_commands(Dispatcher& d) {
  d.add_task("report_bug", report_bug);
}

}  // namespace pellomire::app
