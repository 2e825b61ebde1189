// The launcher's self-update as the shell uses it. `check_update` finds an update and keeps an
// UpdateHandle in the calling window's resource table (AppHandle::resources()); the page then
// asks the shell to download it by that number (the shell keeps the UpdatePackage under a
// second number), to install the package, and to restart.
//
// The updater module implements download_update and install_update in app/updater.cpp; the
// shell only calls them, on the task runtime, never on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"

namespace pellomire::app {

// An update that a check found: what `check_update` answers the page (UpdateMetadata) and what
// the download needs. The updater may add members it needs; the shell reads none of them.
struct UpdateHandle {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  // The package of this machine's platform and the base64 text of its minisign signature.
  std::string url;
  std::string signature;
};

// A downloaded package, not yet checked or installed. The updater may add members.
struct UpdatePackage {
  std::string version;
  // The downloaded bytes, in a file of the data folder's tmp folder.
  std::filesystem::path file;
  std::string signature;
  // Where it was downloaded from: the signature must vouch for that file name.
  std::string url;
};

// The download's report to the page: Started (with the content length when the server gave
// one), then one Progress per received chunk with its length, then Finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
};
using DownloadProgress = std::function<void(const DownloadEvent&)>;

// The whole download of a package: long enough for the largest package over a slow line, short
// enough that a host dribbling bytes cannot hold the download for ever.
inline constexpr std::chrono::minutes kPackageTimeout{30};

// Downloads the package of the update into the data folder, at most the build's
// `update_max_bytes` of it and within kPackageTimeout. `progress` is called from the runtime's
// threads (the network thread for the chunks), in order.
core::runtime::Task<core::Result<UpdatePackage>> download_update(UpdateHandle update,
                                                                 std::filesystem::path data_root,
                                                                 DownloadProgress progress);

// Checks the package's signature with the build's update key, and that the signature vouches
// for the offered file and version, and only when both hold replaces the running executable
// (platform::current_executable()) with it in one step. The shell restarts the program
// afterwards.
core::runtime::Task<core::Status> install_update(UpdatePackage package);
// The same for another file than the running executable (tests install over a copy). The
// package's file is removed whether or not the installation succeeded.
core::runtime::Task<core::Status> install_update_to(UpdatePackage package,
                                                    std::filesystem::path target);

}  // namespace pellomire::app
