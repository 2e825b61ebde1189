// Signed documents, the narrowing of a manifest to the player's choices, and the preparation of
// a pack at every Play.
//
// The pack index and every manifest come with a detached Ed25519 signature beside them (the
// document's address followed by ".sig": base64 of 64 bytes). It is checked strictly against
// the build's key over the body exactly as received, before the body is parsed: S must be
// canonical, neither R nor the key may have small order, and the recomputed R must match the
// signature's encoding byte for byte.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/install.hpp"
#include "core/java.hpp"
#include "core/json.hpp"
#include "core/meta.hpp"
#include "core/packs.hpp"
#include "core/platform.hpp"
#include "core/progress.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace pellomire::core {

// Checks a document's signature body against the build's pack key (`pack_pubkey`).
Status verify_signature(std::string_view document, std::string_view signature);
// The same against a key given as text (44 characters of base64).
Status verify_signature_with_key(std::string_view key_text, std::string_view document,
                                 std::string_view signature);

// Fetches a document and then its signature (the address followed by ".sig"), one after the
// other, and gives the document's body once the signature holds. A failed fetch is that
// fetch's own error.
runtime::Task<Result<std::string>> fetch_signed(std::string address);

// Merges the chosen part's files into the manifest's: files of the same path are replaced, the
// part's files are appended in their order.
Status apply_part(Manifest& manifest, std::string_view part_id);

// The optional mods that are on: the player's choice, else the mod's default, less every mod
// whose requirements are not all on. Sorted by identifier.
std::set<std::string> enabled_optional_mods(const std::vector<OptionalMod>& mods,
                                            const std::map<std::string, bool>* choices);

// Removes (order kept) every file of a switched-off optional mod.
void drop_disabled_mod_files(Manifest& manifest, const std::vector<std::string>& off);

// ---------------------------------------------------------------------------------------------
// The preparation of a pack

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
// whole call: one preparation runs at a time.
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
  static constexpr auto fields = std::tuple{
      field("manifest", &PreparedPack::manifest), field("part", &PreparedPack::part),
      field("routes", &PreparedPack::routes),     field("version", &PreparedPack::version),
      field("game", &PreparedPack::game),         field("java", &PreparedPack::java),
      field("gameDir", &PreparedPack::game_dir),
  };
};

template <>
struct Record<PrepareAsk> {
  static constexpr std::string_view expecting = "struct PrepareAsk";
  static constexpr auto fields = std::tuple{field("ask", &PrepareAsk::paths)};
};

}  // namespace pellomire::core::json
