// The preparation of a pack at every Play: the signed manifest narrowed to the player's choices,
// the game, the Java runtime, the loader and the pack's files, in one pipeline.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/platform.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/manifest.hpp"
#include "core/catalogue/packs.hpp"
#include "core/error.hpp"
#include "core/installation/install.hpp"
#include "core/installation/java.hpp"
#include "core/installation/meta.hpp"
#include "core/installation/sync.hpp"

namespace pellomire::core {

// What a successful preparation hands to the launch.
struct PreparedPack {
  // The pack's manifest after the part merge and the optional-mod filter.
  Manifest manifest;
  std::optional<PartInfo> part;
  // The routes of the pack's index entry.
  std::vector<Route> routes;
  // The game's version document merged with the loader's (merge_versions).
  VersionInfo version;
  GameFiles game;
  JavaRuntime java;
  // The pack's game folder (instance_dir).
  std::filesystem::path game_dir;
};

// The settings files that both the pack and the player changed, in manifest order. Nothing in
// the game folder was changed and nothing was installed; the player's answer ("replace" or
// "keep") starts the preparation again.
struct PrepareAsk {
  std::vector<std::string> paths;
};

using PrepareOutcome = std::variant<PrepareAsk, PreparedPack>;

// The loader's version document laid over the game's: the loader's id and main class, its type,
// legacy arguments and Java version where it has them, its libraries ahead of the game's, the
// game's arguments followed by the loader's, the game's asset index, downloads and logging, the
// loader's processors and data. Neither input changes.
VersionInfo merge_versions(const VersionInfo& base, const VersionInfo& loader);

// Makes the pack ready to start: the signed manifest narrowed to the part and the optional mods
// the player has on, the plan of the pack's files (answering Ask, with nothing changed, when the
// player must first say what becomes of edited settings files and `defaults` is Ask), the game's
// version document, the signed loader profile, the Java runtime, the Minecraft stage on the
// merged document, the loader's files and install programs, the pack's files with the ledger,
// and a first options.txt. Progress goes to `sink` through the stages metadata, java,
// minecraft, loader and content. The caller holds the application's preparation lock for the
// whole call: one preparation runs at a time. Across processes (the window, the CLI) the call
// takes the data folder's lock (prepare_lock_file) itself, right after the standing folders are
// made; a second process waits for the first, saying so in the log.
runtime::Task<Result<PrepareOutcome>> prepare_pack(
    std::filesystem::path data_root, PackEntry pack,
    std::optional<std::filesystem::path> java_override, std::shared_ptr<ProgressSink> sink,
    std::optional<PartInfo> part, std::optional<std::map<std::string, bool>> optional,
    DefaultsAnswer defaults, Platform platform = host_platform());

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<PreparedPack> {
  static constexpr std::string_view expecting = "struct PreparedPack";
  static constexpr auto fields = Fields{
      field("manifest", &PreparedPack::manifest), field("part", &PreparedPack::part),
      field("routes", &PreparedPack::routes),     field("version", &PreparedPack::version),
      field("game", &PreparedPack::game),         field("java", &PreparedPack::java),
      field("gameDir", &PreparedPack::game_dir),
  };
};

template <>
struct Record<PrepareAsk> {
  static constexpr std::string_view expecting = "struct PrepareAsk";
  static constexpr auto fields = Fields{field("ask", &PrepareAsk::paths)};
};

}  // namespace pellomire::core::json
