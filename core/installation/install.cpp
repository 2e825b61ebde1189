/*
 * Installs the Minecraft part of a launch and, around it, a complete version without a pack.
 * install_version prepares the folders, loads the version document and tries Java, then passes the
 * document to install_minecraft and moves the resulting paths into its own outcome.
 * install_minecraft plans the libraries, client jar and logging configuration first, then runs
 * these downloads beside the asset index in one queue, and prepares the natives once the queue has
 * finished.
 */
#include "core/installation/install.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/download.hpp"
#include "core/installation/libraries.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& install_log() {
  return log::target("pellomire_core::install");
}

void report(const std::shared_ptr<ProgressSink>& sink, ProgressPayload p) {
  if (sink) sink->report(std::move(p));
}

}  // namespace

runtime::Task<Result<GameFiles>> install_minecraft(fs::path data_root, const VersionInfo& prepared,
                                                   std::string game_id,
                                                   std::shared_ptr<ProgressSink> sink,
                                                   Platform platform, std::size_t* assets) {
  Status dirs = co_await ensure_data_dirs(data_root);
  if (!dirs.ok()) co_return std::move(dirs).error();
  GameFiles out;
  std::vector<DownloadJob> jobs;
  PM_CO_TRY(LibraryPlan plan, plan_libraries(prepared.libraries, data_root, platform, jobs));
  // The jar goes by game_id, while messages and natives use prepared.id; the two differ when the
  // document was merged with a loader's.
  PM_CO_TRY(out.client_jar, client_jar_job(prepared, game_id, data_root, jobs));
  std::optional<LoggingSide> logging;
  if (prepared.logging) logging = prepared.logging->client;
  PM_CO_TRY(out.log_config, log_config_file(logging, data_root, jobs));
  out.classpath = std::move(plan.class_path);
  // Tested before the queue exists, so this return has no running downloads to stop.
  if (!prepared.asset_index) {
    co_return CoreError::other(fmt::format("в манифесте {} нет индекса ассетов", prepared.id));
  }
  const AssetIndexRef& ref = *prepared.asset_index;
  report(sink,
         {ProgressStage::Minecraft, 0, ref.total_size, ProgressUnit::Bytes, "индекс ассетов"});

  // One stream from the first library to the last object: the index is fetched while the
  // libraries arrive, and its objects join them as soon as it is read, so no file waits for the
  // slowest of another group.
  DownloadQueue queue(sink, ProgressStage::Minecraft);
  // The document states the total size of the objects, so the queue learns of these bytes before
  // the index can name the files.
  queue.reserve(ref.total_size);
  // Added before the index is awaited; the other order would leave the libraries waiting for it.
  queue.add(std::move(jobs));
  auto index = co_await load_asset_index(data_root, ref);
  if (!index.ok()) {
    // The queue is already at work here, so its cancellation is awaited before the error is
    // returned.
    co_await queue.cancel();
    co_return std::move(index).error();
  }
  std::vector<DownloadJob> objects = asset_download_jobs(data_root, *index);
  install_log().info("assets in the index: {}", objects.size());
  out.asset_index = ref.id;
  // Written before the objects are moved into the queue. An earlier failure leaves the caller's
  // count as it was, and the pointer has to stay valid until then.
  if (assets != nullptr) *assets = objects.size();
  queue.add(std::move(objects), ref.total_size);
  // The natives come from the planned libraries, so the queue must be finished before they are
  // prepared.
  Status fetched = co_await queue.finish();
  if (!fetched.ok()) co_return std::move(fetched).error();

  PM_CO_TRY(out.natives, co_await prepare_natives(std::move(plan.natives), data_root, prepared.id));
  co_return out;
}

runtime::Task<Result<InstallOutcome>> install_version(fs::path data_root, std::string version,
                                                      InstallOptions options,
                                                      std::shared_ptr<ProgressSink> sink,
                                                      Platform platform) {
  Status dirs = co_await ensure_data_dirs(data_root);
  if (!dirs.ok()) co_return std::move(dirs).error();
  report(sink, {ProgressStage::Metadata, 2, 5, ProgressUnit::Items, "манифест Minecraft"});
  PM_CO_TRY(VersionInfo info, co_await load_version_info(data_root, version));

  InstallOutcome outcome;
  InstalledVersion& out = outcome.installed;
  out.version = info.id;
  if (options.java) {
    auto java = co_await ensure_java(data_root, options.java_override, needed_java_major(info),
                                     sink, platform);
    if (java.ok()) {
      out.java = std::move(java).value();
    } else {
      // The error is stored and the installation goes on; `out.java` then stays empty.
      outcome.java_error = std::move(java).error();
    }
  }

  // No loader is involved, so the document's own id serves as game_id. `info` and `out.assets`
  // live in this coroutine, which stays suspended while the inner task uses them.
  PM_CO_TRY(GameFiles game,
            co_await install_minecraft(data_root, info, info.id, sink, platform, &out.assets));
  out.class_path = std::move(game.classpath);
  out.client_jar = std::move(game.client_jar);
  out.natives_folder = std::move(game.natives);
  out.log_config = std::move(game.log_config);
  out.asset_index = std::move(game.asset_index);
  co_return outcome;
}

}  // namespace pellomire::core
