// report_bug: the player's bug report, gathered on the blocking pool, sent to the community's
// bug-report service with its screenshots, and its page opened for the player to describe what
// happened. The gathering with its time limit serves the log attach the server orders as well:
// the logs of a running game added to an existing report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/diagnostics/bugreport.hpp"
#include "core/diagnostics/device.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

inline constexpr std::chrono::seconds kGatherLimit{30};

// The monitors as the window layer lists them (an empty list without a window), waited for at
// most `limit`; none when the window did not answer in time.
core::runtime::Task<std::optional<std::vector<core::DisplayInfo>>> monitors(
    AppHandle& app, core::runtime::Duration limit);

// The accounts the running games were started with.
std::vector<core::Account> running_game_accounts(const AppState& state);

// How a gathering ended: the report (or its error), or the job's failure: it ran past the limit
// (it goes on, and its result is dropped) or it threw.
struct Gathering {
  std::optional<core::Result<core::GatheredReport>> report;
  core::runtime::JobFailure failure;
};

// gather_bug_report for `pack` (none: the configured one) with the monitors and the running
// games' accounts, on the blocking pool, waited for at most `limit` all told: the window's list
// of the monitors counts against it too. The tokens of `also_hide`
// are hidden too. The gathering itself keeps `hold` until it ends, even when the wait gave up
// on it before.
core::runtime::Task<Gathering> gather_within(AppHandle& app, const AppState& state,
                                             core::Config config, std::optional<std::string> pack,
                                             core::runtime::Duration limit = kGatherLimit,
                                             std::vector<core::Account> also_hide = {},
                                             std::shared_ptr<void> hold = nullptr);

struct AttachTurn;

// The attach orders of one running game: the game session makes one (std::make_shared) when its
// game starts and hands that same one to every attach_logs it starts for the game. One attach
// runs at a time, until its gathering itself has ended (even when the wait for it gave up); the
// orders that come meanwhile wait their turn in the order they came, and an order for a report
// that is waiting already joins it. An order for a report whose attach has ended is carried out
// again: the server asks again when it wants the logs again, or after an attach that failed.
struct GameAttaches {
  std::mutex mutex;
  // The report whose attach is running.
  std::optional<std::string> running;
  // The orders waiting their turn, oldest first.
  std::deque<std::shared_ptr<AttachTurn>> waiting;
  // Notified whenever an attach ends.
  std::condition_variable ended;
};

// Waits until no attach of the game is running or waiting; false when `limit` passed first.
bool wait_for_attach(GameAttaches& attaches, std::chrono::milliseconds limit);

// One attach order of a running game: the pack's logs, crash files, mods and recent screenshots
// gathered as report_bug gathers them (within `limit`) and added to the existing report
// `report` with `account`'s session, the tokens of `account` hidden too. The order takes its
// place (a line in the log when it waits or joins a waiting one) when attach_logs is called, so
// orders go in the order of the calls; the task ends once its own attach has ended, or at once
// when the order joined one waiting. Start it on its own (runtime::spawn) and do not wait for
// it: it may outlive the game.
// It never fails; every outcome is a log line. `app` and `state` (the data folder, the running
// games' accounts) must outlive it, as the application's do.
core::runtime::Task<void> attach_logs(AppHandle& app, const AppState& state, std::string report,
                                      std::string pack, std::string auth_url, core::Account account,
                                      std::shared_ptr<GameAttaches> attaches,
                                      core::runtime::Duration limit = kGatherLimit);

}  // namespace pellomire::app
