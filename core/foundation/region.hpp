// The community's two regions: the table, the active region with the address rewriting that
// follows from it, the probe that picks a region, and the bodies of the region commands.
//
// Addresses are built on the home region's hosts and rewritten onto the active region's just
// before a request goes out. The active region and its rewrite table are one value behind one
// reader-writer lock, so a reader never sees the region of one choice with the table of
// another. Overlapping choices (the page's settle_region at load and a set_region a moment
// later) are ordered by the ticket each takes when it starts: a choice applies only when no
// choice that started later has applied already, so a slow probe never overrides the player's
// explicit pick, and the loser answers the view of the choice in force.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"

namespace pellomire::core {

struct Region {
  std::string id;
  std::string name;
  std::string files_base;
  std::string api_base;
};

// "eu" (Европа, the home region) and "ru" (Россия), in this order, with the build's hosts.
std::vector<Region> region_table();
Region home_region();

// Makes the region active and rebuilds the rewrite table.
void apply_region(const Region& region);
Region current_region();

// The address on the active region's hosts: the first pair whose prefix the address starts
// with, followed by its end or "/", "?" or "#", gives its replacement; otherwise unchanged.
std::string rewrite_url(std::string_view address);

struct RegionEntry {
  std::string id;
  std::string name;
};

struct RegionView {
  std::string id;
  std::string name;
  bool automatic = false;  // "auto": the probe chose (the fall-back home included)
  std::optional<std::string> error;
  std::vector<RegionEntry> regions;
};

RegionView region_view(const Region& region, bool automatic, std::optional<std::string> error);
// {"id","name","auto","error","regions":[{"id","name"}...]}
std::string region_view_to_json(const RegionView& view);

// "eu" or "ru" exactly: that region, without a request. Anything else: every region is probed
// at once and the first whole answer wins; the home region when none answers.
runtime::Task<RegionView> choose_region(std::optional<std::string> route);

// The region commands: settle_region applies the stored route; set_region stores the given
// one (none: automatic) under the configuration lock and applies it.
runtime::Task<Result<RegionView>> settle_region(std::filesystem::path data_root);
runtime::Task<Result<RegionView>> set_region(std::filesystem::path data_root,
                                             std::optional<std::string> id);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<RegionEntry> {
  static constexpr std::string_view expecting = "struct RegionEntry";
  static constexpr auto fields = Fields{
      field("id", &RegionEntry::id, FieldMode::Required),
      field("name", &RegionEntry::name, FieldMode::Required),
  };
};

template <>
struct Record<RegionView> {
  static constexpr std::string_view expecting = "struct RegionView";
  static constexpr auto fields = Fields{
      field("id", &RegionView::id, FieldMode::Required),
      field("name", &RegionView::name, FieldMode::Required),
      field("auto", &RegionView::automatic, FieldMode::Required),
      field("error", &RegionView::error, FieldMode::Required),
      field("regions", &RegionView::regions, FieldMode::Required),
  };
};

}  // namespace pellomire::core::json
