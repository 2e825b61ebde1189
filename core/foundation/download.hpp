// Verified concurrent downloads: a batch of files fetched into place, each only once it has
// arrived whole and, where a digest is known, checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"

namespace pellomire::core {

struct DownloadJob {
  std::string url;  // home-region form; rewritten for the active region when sent
  std::filesystem::path path;
  std::optional<std::string> sha1;  // hex, any letter case; none: judged by its size only
  std::uint64_t size = 0;           // 0 when not known
  // The size comes from a document the community signed (a pack manifest, a loader profile):
  // otherwise it is bounded by the build's `unsigned_file_max_bytes`.
  bool size_signed = false;
};

// Skips the files that are right already (a job without a digest: the file exists and `size`
// is 0 or its length), then downloads the rest sixteen at a time, each tried as often and
// with the pauses of the client's rule (http::kAttempts, http::retry_pause).
// Before anything is fetched, the sizes of the files to fetch are summed against the room left
// on their file system, and a size an unsigned document gives is held to the build's bound.
// Every target is taken once (the first job for it wins; two jobs for one target with
// different digests fail the batch at once). When one download fails, the others are stopped
// and their temporary files removed before the first failure is returned; a failed batch
// leaves no ".part" file and no unverified file behind, and a target that was right stays
// untouched. A body longer than the job's size (without one, than the build's
// `download_max_bytes`) is refused as soon as it shows, its surplus never written, and the
// attempt is retried as after a wrong digest.
runtime::Task<Status> download_all(std::vector<DownloadJob> jobs,
                                   std::shared_ptr<ProgressSink> sink, ProgressStage stage);

// One stream of downloads fed while it runs: jobs handed over as they become known are checked
// and downloaded beside those already in it, sixteen at a time, under one progress stage and
// one byte count, with the rules of download_all (which is a queue fed once). The existence
// checks of a group cost one listing per folder, not one call per file; a folder that is not
// there makes every file below it missing without a look. Call `finish` or `cancel` (on the
// runtime) before the queue is dropped.
class DownloadQueue {
 public:
  DownloadQueue(std::shared_ptr<ProgressSink> sink, ProgressStage stage);
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Counts bytes that a later `add` brings into the progress total now, so the total does not
  // jump when they come; that `add` names them in `reserved` to take the estimate back.
  void reserve(std::uint64_t bytes);
  void add(std::vector<DownloadJob> jobs, std::uint64_t reserved = 0);
  // No more jobs: waits for every one and gives the first failure.
  runtime::Task<Status> finish();
  // Stops what runs (their temporary files removed) and waits for it; nothing is reported.
  runtime::Task<void> cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Blocking: whether `needed` more bytes fit on the file system of `folder` (which exists);
// otherwise `Other` "на диске не хватает места {purpose}: нужно …, свободно … (папка …)", the
// text a download that does not fit fails with (without `purpose`).
Status require_room(std::uint64_t needed, const std::filesystem::path& folder,
                    std::string_view purpose = {});

// The name of the file in progress reports and log lines.
std::string file_label(const std::filesystem::path& path);

// The game's logging configuration file named by a version document.
struct LoggingFile {
  std::string id;
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct LoggingSide {
  std::string argument;
  LoggingFile file;
  std::string type;
};

// Appends the download job of the logging configuration (under the data folder's
// "log_configs") and gives its path; none without an entry. An `id` that is not a plain file
// name is refused rather than allowed to place the file outside that folder.
Result<std::optional<std::filesystem::path>> log_config_file(
    const std::optional<LoggingSide>& entry, const std::filesystem::path& data_root,
    std::vector<DownloadJob>& jobs);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<LoggingFile> {
  static constexpr std::string_view expecting = "struct LoggingFile";
  static constexpr auto fields = Fields{
      field("id", &LoggingFile::id, FieldMode::Required),
      field("sha1", &LoggingFile::sha1, FieldMode::Required),
      field("size", &LoggingFile::size, FieldMode::Required),
      field("url", &LoggingFile::url, FieldMode::Required),
  };
};

template <>
struct Record<LoggingSide> {
  static constexpr std::string_view expecting = "struct LoggingSide";
  static constexpr auto fields = Fields{
      field("argument", &LoggingSide::argument, FieldMode::Required),
      field("file", &LoggingSide::file, FieldMode::Required),
      field("type", &LoggingSide::type, FieldMode::Required),
  };
};

}  // namespace pellomire::core::json
