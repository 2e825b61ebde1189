// The pack catalogue as the commands see it: the one choice of pack that list_packs shows the
// page and that Play, the server status and every command about "the current pack" act on.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

struct ChosenPack {
  core::Config config;
  core::PackList list;
};

// The settings read anew and the pack they choose (resolve_pack; launcher.json may be brought in
// line with it). With `signed_in`, a player who is not signed in is refused before the catalogue
// is loaded. Fails with the player's text.
core::runtime::Task<core::Result<ChosenPack, std::string>> read_chosen_pack(
    std::filesystem::path root, bool signed_in);

}  // namespace pellomire::app
