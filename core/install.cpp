/*
 * Installs one Minecraft version under the data root, strictly step by step: folders, version
 * document, optional Java, libraries with the client jar and logging configuration, asset index,
 * asset objects, natives. The planning calls collect their work in one job list, which is
 * downloaded before the asset index is even requested. A Java failure is kept beside the result,
 * while failures of the other steps end the task.
 */
#include "core/install.hpp"

#include <fmt/format.h>

#include "core/dirs.hpp"
#include "core/download.hpp"
#include "core/libraries.hpp"
#include "core/log.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& install_log() {
  return log::target("pellomire_core::install");
}

// Progress is optional: with a null sink the payload is dropped.
void report(const std::shared_ptr<ProgressSink>& sink, ProgressPayload p) {
  if (sink) sink->report(std::move(p));
}

}  // namespace

runtime::Task<Result<InstallOutcome>> install_version(fs::path data_root, std::string version,
                                                      InstallOptions options,
                                                      std::shared_ptr<ProgressSink> sink,
                                                      Platform platform) {
  PM_CO_TRY_VOID(co_await ensure_data_dirs(data_root));
  report(sink, {ProgressStage::Metadata, 2, 5, ProgressUnit::Items, "манифест Minecraft"});
  PM_CO_TRY(VersionInfo info, co_await load_version_info(data_root, version));

  InstallOutcome outcome;
  // `out` refers into `outcome`, so filling it fills what is returned at the end.
  InstalledVersion& out = outcome.installed;
  out.version = info.id;
  if (options.java) {
    auto java = co_await ensure_java(data_root, options.java_override, needed_java_major(info),
                                     sink, platform);
    if (java.ok()) {
      out.java = std::move(java).value();
    } else {
      outcome.java_error = std::move(java).error();
    }
  }

  std::vector<DownloadJob> jobs;
  PM_CO_TRY(LibraryPlan plan, plan_libraries(info.libraries, data_root, platform, jobs));
  PM_CO_TRY(out.client_jar, client_jar_job(info, info.id, data_root, jobs));
  std::optional<LoggingSide> logging;
  if (info.logging) logging = info.logging->client;
  PM_CO_TRY(out.log_config, log_config_file(logging, data_root, jobs));
  PM_CO_TRY_VOID(co_await download_all(std::move(jobs), sink, ProgressStage::Minecraft));
  // Only the class path leaves the plan here; its natives are still needed for the last step.
  out.class_path = std::move(plan.class_path);

  // Checked after the first downloads, so a document without an asset index fails with the
  // libraries already fetched.
  if (!info.asset_index) {
    co_return CoreError::other(fmt::format("в манифесте {} нет индекса ассетов", info.id));
  }
  report(sink, {ProgressStage::Minecraft, 0, info.asset_index->total_size, ProgressUnit::Bytes,
                "индекс ассетов"});
  PM_CO_TRY(AssetIndex index, co_await load_asset_index(data_root, *info.asset_index));
  std::vector<DownloadJob> assets = asset_download_jobs(data_root, index);
  install_log().info("assets in the index: {}", assets.size());
  out.asset_index = info.asset_index->id;
  // Counted before the next line moves the list away.
  out.assets = assets.size();
  PM_CO_TRY_VOID(co_await download_all(std::move(assets), sink, ProgressStage::Minecraft));

  PM_CO_TRY(out.natives_folder,
            co_await prepare_natives(std::move(plan.natives), data_root, info.id));
  co_return outcome;
}

}  // namespace pellomire::core
