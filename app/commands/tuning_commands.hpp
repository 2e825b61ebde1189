// Graphics tuning as the page and the game's end reach it: tuning_offer, apply_tuning and
// quiet_tuning, and the hint after a game that ran too slowly or with room to spare.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "core/base/runtime.hpp"
#include "core/diagnostics/device.hpp"
#include "core/diagnostics/tuning.hpp"

namespace pellomire::app {

// The computer survey of the offer: the data folder and the memory given to the game. Blocking.
using TuningSurvey = std::function<core::DeviceSpecs(const std::filesystem::path&, std::uint32_t)>;

inline constexpr std::chrono::seconds kTuningSurveyLimit{30};

// tuning_offer's answer for the pack the settings choose: the TuningOffer, or null when the pack
// has nothing to tune. The survey is waited for at most `limit` (and left running after it).
core::runtime::Task<CommandResult> tuning_offer_for(std::filesystem::path data_root,
                                                    TuningSurvey survey,
                                                    core::runtime::Duration limit);

TuningHint new_tuning_hint(std::string pack, const core::Measured& measured, bool shaders,
                           bool slow, std::optional<core::Tier> tier);

// After a game of `pack` has ended: reads and removes the measurement the game left in
// `game_dir`, logs it, and sends "pellomire://tuning-hint" when the measurement calls for
// another tier. Never fails; at most one event.
core::runtime::Task<void> suggest_tuning(AppHandle& app, std::filesystem::path data_root,
                                         std::string pack, std::filesystem::path game_dir);

}  // namespace pellomire::app
