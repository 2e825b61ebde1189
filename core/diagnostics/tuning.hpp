// Graphics tuning: the three tiers with their built-in profiles, the verdict on a computer and the
// plans offered for a pack, the tier the player chose waiting for the next launch, and the
// measurement a game leaves behind, from which a hint to change the tier is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/packs.hpp"
#include "core/diagnostics/device.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"
#include "core/installation/game_options.hpp"

namespace pellomire::core {

// "Low", "Medium" or "High": how log lines name a tier.
std::string_view tier_log_name(Tier t);

// ---- tiers and their profiles -------------------------------------------------------------------

struct GameSetting {
  std::string label;
  std::string value;
};

struct TierProfile {
  // Merged into options.txt in this order; values are written as they stand, quotes included.
  OptionPairs game_options;
  std::vector<GameSetting> rows;
  // Merged into the quality table of DistantHorizons.toml; none for the low tier.
  OptionPairs dh_options;
  std::string dh_row;
  std::uint16_t memory_target = 0;
};

const TierProfile& profile_for(Tier t);

// The table of DistantHorizons.toml that holds its quality settings.
inline constexpr std::string_view kDhQualityTable = "client.advanced.graphics.quality";

// The text of DistantHorizons.toml (empty for a missing file) with each pair set in the quality
// table: an existing key's first line there is replaced in place (its indentation kept), the
// missing keys are added at the table's end, and a file without the table gets it appended.
// Every line ends with "\n" afterwards, without the carriage returns that ended it.
std::string write_dh_quality(std::string_view text, const OptionPairs& pairs);

// ---- the offer ----------------------------------------------------------------------------------

// Whether a Minecraft version numbers its releases by year (26.1 and on) rather than 1.x.
bool is_new_style_version(std::string_view version);

struct GpuClass {
  GpuInfo gpu;
  bool integrated = false;
  bool entry_level = false;
  Tier tier = Tier::Low;
};

// The survey's adapters that are real graphics adapters, classified, in survey order.
std::vector<GpuClass> classify_gpus(const std::vector<GpuInfo>& gpus);

struct GpuSummary {
  std::string name;
  bool integrated = false;
  std::optional<std::uint32_t> vram_mb;
};

struct Assessment {
  Tier tier = Tier::High;
  std::optional<GpuSummary> gpu;
  std::optional<std::uint32_t> memory_mb;
  std::optional<std::uint32_t> threads;
  std::vector<std::string> limits;
  std::optional<std::string> driver_warning;
};

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

CivilDate today_utc();

// The verdict on a surveyed computer; `today` dates the driver warning.
Assessment assess_computer(const DeviceSpecs& specs, CivilDate today);
Assessment assess_computer(const DeviceSpecs& specs);

struct TierPlan {
  Tier tier = Tier::Low;
  std::uint32_t memory_mb = 0;
  std::map<std::string, bool> optional;
  std::vector<GameSetting> game;
};

// The tier's plan for the pack, its memory kept within `ceiling_mb`.
TierPlan plan_for_tier(Tier tier, const PackEntry& pack, std::uint32_t ceiling_mb);

struct TuningOffer {
  Assessment assessment;
  std::vector<TierPlan> plans;
};

// A pack of a new-style version, or one offering a mod the tiers switch, has something to tune.
bool pack_has_tuning(const PackEntry& pack);

// The verdict and the plans of the three tiers, low first.
TuningOffer make_tuning_offer(const DeviceSpecs& specs, const PackEntry& pack,
                              std::uint32_t ceiling_mb, CivilDate today);

// ---- the chosen tier ----------------------------------------------------------------------------

// A tier as a command argument and the pending-tier file give it: its name, or an object with
// the name as its only key and null as its value.
struct TierName {
  Tier tier = Tier::Low;
};

Result<Tier, json::JsonError> tier_from_ipc(const nlohmann::json& value);

// The pending-tier file's whole text: {"tier":"medium"}, no line end.
std::string pending_text(Tier t);
// Its reading: an object with the one required member "tier" (others skipped) or an array of
// the tier alone, white space around it and nothing else.
Result<Tier, json::JsonError> read_pending_text(std::string_view text);

// Writes the pack's pending-tier file (tuning_file) through a temporary file and a rename,
// creating the tuning folder first.
runtime::Task<Status> write_pending_tier(std::filesystem::path data_root, std::string pack,
                                         Tier tier);
// Removes the pack's pending-tier file; one that is not there is no failure.
runtime::Task<Status> forget_pending_tier(std::filesystem::path data_root, std::string pack);

// The pending-tier file as it stood: its bytes, or none when there was none.
struct PendingSnapshot {
  std::optional<std::string> bytes;
};
runtime::Task<Result<PendingSnapshot>> snapshot_pending_tier(std::filesystem::path data_root,
                                                             std::string pack);
// Puts the file back as the snapshot found it.
runtime::Task<Status> restore_pending_tier(std::filesystem::path data_root, std::string pack,
                                           PendingSnapshot snapshot);

// ---- at the launch ------------------------------------------------------------------------------

// Writes a pending tier's settings into the game folder: its game options into options.txt (a
// missing one starts from the client jar's data version) and, when distant-horizons is among
// the enabled optional mods and the tier has settings for it, its quality settings into
// config/DistantHorizons.toml; then the pending file goes. Gives the tier written, none when
// nothing was pending (an unreadable pending file is dropped with a warning), or the failure,
// after which the pending file stays for the next launch.
runtime::Task<Result<std::optional<Tier>>> apply_pending_tier(
    std::filesystem::path data_root, std::string pack, std::filesystem::path game_dir,
    std::filesystem::path client_jar, std::set<std::string> enabled_optional);

// Removes the previous game's measurement; every failure is ignored.
runtime::Task<void> forget_measurement(std::filesystem::path game_dir);

// ---- after the game -----------------------------------------------------------------------------

struct Measured {
  std::uint32_t seconds = 0;
  std::uint32_t median = 0;
  std::uint32_t low = 0;
  std::uint32_t frame_limit = 0;
  bool vsync = false;
  std::uint32_t render_distance = 0;
  bool distant_horizons = false;
  bool iris = false;
};

// The measurement's file is written by mods of the pack: anything larger is not one.
inline constexpr std::size_t kMeasurementMaxBytes = 64 * 1024;

// pellomire/performance.json in the game folder.
std::filesystem::path performance_file(const std::filesystem::path& game_dir);

// The last game's measurement, read and removed; none when there is none (silently) or it
// cannot be understood (with a warning).
runtime::Task<std::optional<Measured>> read_measurement(std::filesystem::path game_dir);

// Whether config/iris.properties switches shaders on; false when it cannot be read.
runtime::Task<bool> shaders_enabled(std::filesystem::path game_dir);

// What a measured game of at least two minutes suggests for the pack: slow (too few frames) with
// a lighter tier or none, or comfortable with a richer tier; none when nothing is worth saying.
struct HintChoice {
  bool slow = false;
  std::optional<Tier> tier;
};
std::optional<HintChoice> choose_hint(const Config& config, const std::string& pack,
                                      const Measured& measured, bool shaders);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Codec<TierName> {
  static bool decode(Cursor& c, TierName& out);
  static void encode(Writer& w, const TierName& v) { w.string(enum_name(v.tier)); }
};

template <>
struct Record<GameSetting> {
  static constexpr std::string_view expecting = "struct GameSetting";
  static constexpr auto fields =
      Fields{field("label", &GameSetting::label), field("value", &GameSetting::value)};
};

template <>
struct Record<GpuSummary> {
  static constexpr std::string_view expecting = "struct GpuSummary";
  static constexpr auto fields =
      Fields{field("name", &GpuSummary::name), field("integrated", &GpuSummary::integrated),
             field("vramMb", &GpuSummary::vram_mb)};
};

template <>
struct Record<Assessment> {
  static constexpr std::string_view expecting = "struct Assessment";
  static constexpr auto fields = Fields{
      field("tier", &Assessment::tier),
      field("gpu", &Assessment::gpu),
      field("memoryMb", &Assessment::memory_mb),
      field("threads", &Assessment::threads),
      field("limits", &Assessment::limits),
      field("driverWarning", &Assessment::driver_warning),
  };
};

template <>
struct Record<TierPlan> {
  static constexpr std::string_view expecting = "struct TierPlan";
  static constexpr auto fields =
      Fields{field("tier", &TierPlan::tier), field("memoryMb", &TierPlan::memory_mb),
             field("optional", &TierPlan::optional), field("game", &TierPlan::game)};
};

template <>
struct Record<TuningOffer> {
  static constexpr std::string_view expecting = "struct TuningOffer";
  static constexpr auto fields =
      Fields{field("assessment", &TuningOffer::assessment), field("plans", &TuningOffer::plans)};
};

template <>
struct Record<Measured> {
  static constexpr std::string_view expecting = "struct Measured";
  static constexpr auto R = FieldMode::Required;
  static constexpr auto fields = Fields{
      field("seconds", &Measured::seconds, R),
      field("median", &Measured::median, R),
      field("low", &Measured::low, R),
      field("frameLimit", &Measured::frame_limit, R),
      field("vsync", &Measured::vsync, R),
      field("renderDistance", &Measured::render_distance, R),
      field("distantHorizons", &Measured::distant_horizons, R),
      field("iris", &Measured::iris, R),
  };
};

}  // namespace pellomire::core::json
