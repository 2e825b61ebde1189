// The community's signed pack index, the choice of pack, and what the choice brings in line:
// the game folders of older layouts and replaced packs, and the player's carried settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::core {

struct PackLoader {
  std::string type;
  std::string version;
};

struct PartInfo {
  std::string id;
  std::string name;
  std::optional<std::string> about;
  bool testers = false;
};

struct Route {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

struct OptionalMod {
  std::string id;
  std::string name;
  std::optional<std::string> about;
  // `default` in the document: on unless the player switched it off.
  bool default_ = true;
  // `requires` in the document.
  std::vector<std::string> requires_;
};

struct Replaced {
  std::string id;
  std::vector<std::string> off;
};

struct PackEntry {
  std::string id;
  std::string name;
  std::string minecraft;
  PackLoader loader;
  std::string manifest;
  bool testers = false;
  std::vector<PartInfo> parts;
  std::vector<Route> routes;
  std::vector<OptionalMod> optional;
  std::vector<Replaced> replaces;
};

struct PackIndex {
  std::uint32_t schema = 0;
  std::vector<PackEntry> packs;
};

// What a load of the catalogue gives: the whole index and the pack the player gets.
struct PackList {
  PackIndex index;
  PackEntry chosen;
};

// Reads an index body that has been verified already and checks its schema and identifiers;
// `packs_url` names the document in a Json error.
Result<PackIndex> read_pack_index(std::string_view body, const std::string& packs_url);

// Fetches the index and its ".sig", verifies it with the build's key, reads it and checks
// every identifier. Nothing is cached.
runtime::Task<Result<PackIndex>> fetch_pack_index(std::string packs_url);

// The first pack; Other when the list is empty.
Result<PackEntry> first_pack(const std::vector<PackEntry>& packs);
// The pack of that id, else the pack replacing it, else the first pack (with a warning).
Result<PackEntry> pick_pack(const std::vector<PackEntry>& packs,
                            const std::optional<std::string>& wanted);

// The first pack (in index order) listing `old_id` in its `replaces`, with that record; none
// when `old_id` is itself a pack of the index.
struct Replacement {
  PackEntry pack;
  Replaced record;
};
std::optional<Replacement> replacement_for(const std::vector<PackEntry>& packs,
                                           std::string_view old_id);

// Moves the game folder of the single-pack layout (`instance`) to the first pack's folder,
// unless `instances` exists already.
runtime::Task<Status> migrate_single_pack_folder(std::filesystem::path root, std::string first_id);
// Moves a replaced pack's game folder, and then its ledger, to the replacing pack's names;
// nothing moves when the old folder is missing or the new one exists.
runtime::Task<Status> move_pack_folder(std::filesystem::path root, std::string old_id,
                                       std::string new_id);
// Carries the player's choices for a replaced pack over to the pack replacing it (in memory).
void carry_settings(Config& config, std::string_view old_id, const Replacement& replacement);

// Sets the file host's session for the signed-in player, loads the index, chooses the pack and
// brings the data folder and launcher.json in line with it. `config` is the caller's record,
// changed as launcher.json is. Fails with the player's text.
runtime::Task<Result<PackList, std::string>> load_pack_list(std::filesystem::path root,
                                                            Config& config);

// load_pack_list, then the tester rule: a player who is not a tester never gets a pack for
// testers only. The one choice of pack: what list_packs shows the page as chosen is what the
// launch and every command about "the current pack" act on, but for a pack for testers whose
// access check fails: the page's list then shows the pack for everyone, while this fails with
// "Не удалось проверить доступ к сборке: {}". Fails with the player's text, also when no pack
// of the index is open to the player.
runtime::Task<Result<PackList, std::string>> resolve_pack(std::filesystem::path root,
                                                          Config& config);

// The part of `pack` the player gets, by the same rule as the pack: the `wanted` one (the
// pack's entry in the settings' `parts`) when the player may have it, else the first part open
// to everyone; none when the pack has no parts. The access is asked (check_access, for
// `auth_url` and the account; without one nobody is a tester) only where a part for testers
// would be given: the wanted part is one, or every part is. Fails with the player's text when
// that check fails, or when the pack has parts and none of them is open to the player.
runtime::Task<Result<std::optional<PartInfo>, std::string>> choose_part(
    PackEntry pack, std::optional<std::string> wanted, std::string auth_url,
    std::optional<Account> account);

// What the page's list shows as chosen: the index, and the pack and part that resolve_pack and
// choose_part give for these settings; none where nothing is open to the player.
struct ListedChoice {
  PackIndex index;
  std::optional<PackEntry> pack;
  std::optional<PartInfo> part;
};

// The choice of resolve_pack and choose_part for the list the page shows: it fails only when
// the index itself cannot be had. An access check that fails counts the player as no tester
// (a warning in the log), so packs and parts for testers are not chosen.
runtime::Task<Result<ListedChoice, std::string>> list_choice(std::filesystem::path root,
                                                             Config& config);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<PackLoader> {
  static constexpr std::string_view expecting = "struct PackLoader";
  static constexpr auto fields = Fields{
      field("type", &PackLoader::type, FieldMode::Required),
      field("version", &PackLoader::version, FieldMode::Required),
  };
};

template <>
struct Record<PartInfo> {
  static constexpr std::string_view expecting = "struct PartInfo";
  static constexpr auto fields = Fields{
      field("id", &PartInfo::id, FieldMode::Required),
      field("name", &PartInfo::name, FieldMode::Required),
      field("about", &PartInfo::about),
      field("testers", &PartInfo::testers),
  };
};

template <>
struct Record<Route> {
  static constexpr std::string_view expecting = "struct Route";
  static constexpr auto fields = Fields{
      field("id", &Route::id, FieldMode::Required),
      field("name", &Route::name, FieldMode::Required),
      field("host", &Route::host, FieldMode::Required),
      field("port", &Route::port, FieldMode::Required),
  };
};

template <>
struct Record<OptionalMod> {
  static constexpr std::string_view expecting = "struct OptionalMod";
  static constexpr auto fields = Fields{
      field("id", &OptionalMod::id, FieldMode::Required),
      field("name", &OptionalMod::name, FieldMode::Required),
      field("about", &OptionalMod::about),
      field("default", &OptionalMod::default_),
      field("requires", &OptionalMod::requires_),
  };
};

template <>
struct Record<Replaced> {
  static constexpr std::string_view expecting = "struct Replaced";
  static constexpr auto fields = Fields{
      field("id", &Replaced::id, FieldMode::Required),
      field("off", &Replaced::off),
  };
};

template <>
struct Record<PackEntry> {
  static constexpr std::string_view expecting = "struct PackEntry";
  static constexpr auto fields = Fields{
      field("id", &PackEntry::id, FieldMode::Required),
      field("name", &PackEntry::name, FieldMode::Required),
      field("minecraft", &PackEntry::minecraft, FieldMode::Required),
      field("loader", &PackEntry::loader, FieldMode::Required),
      field("manifest", &PackEntry::manifest, FieldMode::Required),
      field("testers", &PackEntry::testers),
      field("parts", &PackEntry::parts),
      field("routes", &PackEntry::routes),
      field("optional", &PackEntry::optional),
      field("replaces", &PackEntry::replaces),
  };
};

template <>
struct Record<PackIndex> {
  static constexpr std::string_view expecting = "struct PackIndex";
  static constexpr auto fields = Fields{
      field("schema", &PackIndex::schema, FieldMode::Required),
      field("packs", &PackIndex::packs, FieldMode::Required),
  };
};

}  // namespace pellomire::core::json
