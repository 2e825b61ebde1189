// One Minecraft version put in place on its own, the steps of a preparation without a pack:
// the version document, the Java runtime, the libraries with the client jar and the logging
// configuration with the asset index's objects in one stream of downloads, and the natives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/platform.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/installation/java.hpp"
#include "core/installation/meta.hpp"

namespace pellomire::core {

// What the launch needs of an installed Minecraft version, produced by the Minecraft stage.
struct GameFiles {
  // The library jars in the order the library plan added them (the client jar not among them).
  std::vector<std::filesystem::path> classpath;
  // The client jar of the game's own version (not of the loader's merged id).
  std::filesystem::path client_jar;
  // The natives folder of the merged document's id.
  std::filesystem::path natives;
  std::optional<std::filesystem::path> log_config;
  // The id of the merged document's asset index.
  std::string asset_index;
};

// The Minecraft stage on a prepared version document (the game's own, or the game's merged with
// a loader's): the libraries with the client jar and the logging configuration, and the asset
// index's objects as soon as the index (fetched beside them) is read, in one download queue;
// then the natives; every report with stage minecraft.
// `game_id` is the id of the game's own document, under which the client jar is kept. `assets`,
// when given, receives the number of asset objects. The document is lent until the task ends.
runtime::Task<Result<GameFiles>> install_minecraft(std::filesystem::path data_root,
                                                   const VersionInfo& prepared, std::string game_id,
                                                   std::shared_ptr<ProgressSink> sink,
                                                   Platform platform,
                                                   std::size_t* assets = nullptr);

struct InstallOptions {
  std::optional<std::filesystem::path> java_override;
  // Leave the Java runtime out.
  bool java = true;
};

struct InstalledVersion {
  std::string version;
  std::vector<std::filesystem::path> class_path;
  std::filesystem::path client_jar;
  std::filesystem::path natives_folder;
  std::optional<std::filesystem::path> log_config;
  std::string asset_index;
  std::size_t assets = 0;
  std::optional<JavaRuntime> java;
};

struct InstallOutcome {
  InstalledVersion installed;
  // Why there is no Java when the rest went in.
  std::optional<CoreError> java_error;
};

// The steps in the order a preparation runs them. A failing Java step does not stop the others
// (its error comes back beside what was installed); any other failure ends the installation.
runtime::Task<Result<InstallOutcome>> install_version(std::filesystem::path data_root,
                                                      std::string version, InstallOptions options,
                                                      std::shared_ptr<ProgressSink> sink,
                                                      Platform platform);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<GameFiles> {
  static constexpr std::string_view expecting = "struct GameFiles";
  static constexpr auto fields = Fields{
      field("classpath", &GameFiles::classpath),    field("clientJar", &GameFiles::client_jar),
      field("natives", &GameFiles::natives),        field("logConfig", &GameFiles::log_config),
      field("assetIndex", &GameFiles::asset_index),
  };
};

template <>
struct Record<InstalledVersion> {
  static constexpr std::string_view expecting = "struct InstalledVersion";
  static constexpr auto fields = Fields{
      field("version", &InstalledVersion::version),
      field("classPath", &InstalledVersion::class_path),
      field("clientJar", &InstalledVersion::client_jar),
      field("nativesFolder", &InstalledVersion::natives_folder),
      field("logConfig", &InstalledVersion::log_config),
      field("assetIndex", &InstalledVersion::asset_index),
      field("assets", &InstalledVersion::assets),
      field("java", &InstalledVersion::java),
  };
};

}  // namespace pellomire::core::json
