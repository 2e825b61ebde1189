// The device report: once per account and run, in the background, the device id and the survey
// go to the community's account service. Started by a sign-in, a session check and Play; its
// outcome is only logged and kept in AppState::device_reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/diagnostics/device.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

// Starts a report for the account unless one is in flight; without `force` also not when one
// was sent in this run. Takes the monitor list and copies what the report needs, then returns
// at once: it never waits for the report and never fails.
void report_device_once(AppHandle& app, AppState& state, const core::Config& config,
                        const core::Account& account, bool force);

// Records how a report ended: done marks the account reported, otherwise its entry goes, so the
// next trigger tries again.
void finish_device_report(DeviceReports& reports, const std::string& uuid, bool done);

// Waits until no report is in flight; false when `limit` passed first.
bool wait_for_device_reports(DeviceReports& reports, std::chrono::milliseconds limit);

// What one report works with, copied when it starts.
struct DeviceReportJob {
  std::shared_ptr<DeviceReports> reports;
  std::filesystem::path data_root;
  std::vector<core::DisplayInfo> displays;
  std::string auth_url;
  core::Account account;
  std::uint32_t memory_mb = 0;
};

// The device id and the survey; run on the blocking pool.
using SurveyJob = std::function<std::pair<std::string, core::DeviceSpecs>()>;
std::pair<std::string, core::DeviceSpecs> survey_device_task(const DeviceReportJob& job);

inline constexpr std::chrono::seconds kSurveyLimit{30};

// The report itself: the survey (waited for at most `limit`), then the sending with its retries,
// then the outcome recorded.
core::runtime::Task<void> report_device(DeviceReportJob job, SurveyJob survey,
                                        core::runtime::Duration limit = kSurveyLimit);

}  // namespace pellomire::app
