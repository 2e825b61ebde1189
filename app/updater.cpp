#include "app/updater.hpp"

#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/settings.hpp"
#include "core/update/update.hpp"
#include "platform/process.hpp"

namespace pellomire::app {

namespace fs = std::filesystem;

namespace {

auto& updater_log() {
  return core::log::target("pellomire_lib::updater");
}

}  // namespace

core::runtime::Task<core::Result<UpdatePackage>> download_update(UpdateHandle update,
                                                                 fs::path data_root,
                                                                 DownloadProgress progress) {
  // The version passed the semantic-version reader, so it holds only [0-9A-Za-z.+-]. Two
  // downloads of one version (two windows, or a retry while the first still runs) must not share
  // a file: each gets a random suffix.
  fs::path file = core::tmp_dir(data_root) /
                  fmt::format("pellomire-{}-{}.update", update.version, core::random_hex(6));
  core::update::DownloadCallbacks callbacks;
  callbacks.started = [progress](std::optional<std::uint64_t> length) {
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::Started, length, 0});
  };
  callbacks.received = [progress](std::uint64_t n) {
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, n});
  };
  std::string url = update.url;
  core::update::DownloadLimits limits{core::build_settings().update_max_bytes, kPackageTimeout};
  auto r = co_await core::update::download_package(url, file, std::move(callbacks), limits);
  if (!r.ok()) {
    updater_log().warn("the update {} could not be downloaded: {}", update.version, r.error());
    co_return std::move(r).error();
  }
  // Judged at once: a package that would be refused at installation must not lead the page to
  // ask the player to close a running game for it. (The installation checks it again: the file
  // waits in the data folder meanwhile.)
  const core::BuildSettings& settings = core::build_settings();
  core::update::SignedPackage signed_package{file, update.signature, update.url, update.version};
  auto checked = co_await core::update::check_package(
      std::move(signed_package), settings.update_pubkey, settings.update_max_bytes);
  if (!checked.ok()) {
    updater_log().warn("the update {} was refused: {}", update.version, checked.error());
    auto drop = [file] {
      std::error_code ignored;
      fs::remove(file, ignored);
    };
    co_await core::runtime::blocking(std::move(drop));
    co_return std::move(checked).error();
  }
  if (progress) progress(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
  co_return UpdatePackage{update.version, file, update.signature, update.url};
}

core::runtime::Task<core::Status> install_update_to(UpdatePackage package, fs::path target) {
  const core::BuildSettings& settings = core::build_settings();
  core::update::SignedPackage signed_package{package.file, package.signature, package.url,
                                             package.version};
  auto r = co_await core::update::install_package(std::move(signed_package), settings.update_pubkey,
                                                  settings.update_max_bytes, target);
  // A package is installed once or not at all; a retry downloads it again.
  auto drop = [file = package.file] {
    std::error_code ignored;
    fs::remove(file, ignored);
  };
  co_await core::runtime::blocking(std::move(drop));
  if (!r.ok()) {
    updater_log().error("the update {} was not installed: {}", package.version, r.error());
    co_return r;
  }
  updater_log().info("update {} installed over {}", package.version, core::path_text(target));
  co_return r;
}

core::runtime::Task<core::Status> install_update(UpdatePackage package) {
  fs::path target = platform::current_executable();
  auto r = co_await install_update_to(std::move(package), target);
  co_return r;
}

}  // namespace pellomire::app
