// report_bug: the player's bug report, gathered on the blocking pool, sent to the community's
// bug-report service with its screenshots, and its page opened for the player to describe what
// happened. The gathering with its time limit serves the log attach the server orders as well.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/bugreport.hpp"
#include "core/config.hpp"
#include "core/device.hpp"
#include "core/runtime.hpp"

namespace pellomire::app {

inline constexpr std::chrono::seconds kGatherLimit{30};

// The monitors as the window layer lists them (none without a window).
core::runtime::Task<std::vector<core::DisplayInfo>> monitors(AppHandle& app);

// The accounts the running games were started with.
std::vector<core::Account> running_game_accounts(const AppState& state);

// How a gathering ended: the report (or its error), or the job's failure: it ran past the limit
// (it goes on, and its result is dropped) or it threw.
struct Gathering {
  std::optional<core::Result<core::GatheredReport>> report;
  core::runtime::JobFailure failure;
};

// gather_bug_report for `pack` (none: the configured one) with the monitors and the running
// games' accounts, on the blocking pool, waited for at most `limit`.
core::runtime::Task<Gathering> gather_within(AppHandle& app, const AppState& state,
                                             core::Config config, std::optional<std::string> pack,
                                             core::runtime::Duration limit = kGatherLimit);

}  // namespace pellomire::app
