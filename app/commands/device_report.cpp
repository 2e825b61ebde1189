/*
 * Surveys the computer and sends the result for an account, with one flag per account uuid
 * deciding whether a report may start. No entry means free to start, false means in flight, true
 * means done for this run. report_device_once claims the flag before the monitors are listed, and
 * report_device settles it through finish_device_report on each of its return paths.
 */
#include "app/commands/device_report.hpp"

#include "app/commands/commands_log.hpp"
#include "core/base/log.hpp"
#include "core/base/version.hpp"

namespace pellomire::app {

std::pair<std::string, core::DeviceSpecs> survey_device_task(const DeviceReportJob& job) {
  std::string id = core::device_id(job.data_root);
  return {std::move(id), core::survey_computer(job.data_root, job.displays, job.memory_mb)};
}

void finish_device_report(DeviceReports& reports, const std::string& uuid, bool done) {
  {
    std::lock_guard lock(reports.mutex);
    if (done) {
      reports.flags[uuid] = true;
    } else {
      reports.flags.erase(uuid);
    }
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  reports.ended.notify_all();
}

bool wait_for_device_reports(DeviceReports& reports, std::chrono::milliseconds limit) {
  std::unique_lock lock(reports.mutex);
  // Covers the reports of all accounts together; with no entries it returns true at once.
  return reports.ended.wait_for(lock, limit, [&] {
    for (const auto& [uuid, sent] : reports.flags)
      if (!sent) return false;
    return true;
  });
}

core::runtime::Task<void> report_device(DeviceReportJob job, SurveyJob survey,
                                        core::runtime::Duration limit) {
  auto [surveyed, failure] = co_await core::runtime::blocking_within(limit, std::move(survey));
  if (!surveyed) {
    if (failure.timed_out) {
      logger().warn(
          "collecting the computer's specs has not finished in {} s, the computer is not "
          "reported in this run",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      // The survey goes on in the pool after the wait gave up, so the account counts as done: an
      // unforced trigger does not start a second survey beside it.
      finish_device_report(*job.reports, job.account.uuid, true);
    } else {
      logger().warn("could not collect the computer's specs: {}", failure.text);
      finish_device_report(*job.reports, job.account.uuid, false);
    }
    co_return;
  }
  auto& [id, specs] = *surveyed;
  core::DeviceReport report{id, core::launcher_version(), std::move(specs)};
  auto sent =
      co_await core::send_device_report(job.auth_url, job.account.access_token, std::move(report));
  if (sent.ok()) {
    logger().info("reported the computer to the account server as {}", id);
  } else {
    logger().warn("could not report the computer to the account server: {}", sent.error());
  }
  finish_device_report(*job.reports, job.account.uuid, sent.ok());
}

void report_device_once(AppHandle& app, AppState& state, const core::Config& config,
                        const core::Account& account, bool force) {
  const std::string& key = account.uuid;
  {
    std::lock_guard lock(state.device_reports->mutex);
    auto& flags = state.device_reports->flags;
    auto it = flags.find(key);
    if (it != flags.end()) {
      // In flight, or reported and not forced.
      if (!it->second || !force) return;
      // A forced repeat turns true back to false. If it then fails, the entry is erased, so even
      // an unforced trigger may report again.
      it->second = false;
    } else {
      flags.emplace(key, false);
    }
  }
  DeviceReportJob job;
  job.reports = state.device_reports;
  job.data_root = state.data_root;
  job.auth_url = config.auth_url;
  job.account = account;
  job.memory_mb = config.memory_mb;
  // The monitors are the window layer's to list, on its own thread; the report starts with the
  // list as it stands then.
  app.list_monitors([job = std::move(job)](std::vector<core::DisplayInfo> displays) mutable {
    job.displays = std::move(displays);
    // The survey gets its own copy, taken after the displays are set: job is moved away on the
    // next line, and a survey past its limit can outlive the coroutine that holds it.
    SurveyJob survey = [snapshot = job] { return survey_device_task(snapshot); };
    core::runtime::spawn(report_device(std::move(job), std::move(survey)));
  });
}

}  // namespace pellomire::app
