// The data folder, the paths inside it that several subsystems share, and the identifier rule.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace pellomire::core {

using std::filesystem::path;

// The user's roaming application data joined with "PellomireLauncher"; creates nothing.
Result<path> find_data_root();

// Refuses a data folder that another local user could steer the launcher's writes through: one
// owned by someone else, or one that anyone may write into. A folder not made yet is fine.
Status check_data_root(const path& root);

path version_jar_path(const path& root, std::string_view id);
path asset_object_path(const path& root, std::string_view hash);
path asset_indexes_dir(const path& root);
path tuning_file(const path& root, std::string_view pack);
path ledger_file(const path& root, std::string_view pack);
path logs_dir(const path& root);
path meta_dir(const path& root);
path tmp_dir(const path& root);
path natives_dir(const path& root, std::string_view id);
path instance_dir(const path& root, std::string_view pack);
path libraries_dir(const path& root);
path game_log_file(const path& root, std::string_view pack);

// Creates the standing folders, in order, before a pack is prepared.
runtime::Task<Status> ensure_data_dirs(path root);

// The rule for identifiers used as file or folder names: not empty, a digit or lowercase ASCII
// letter first, then lowercase ASCII letters, digits, ".", "-" or "_", at most 64 bytes.
bool is_safe_id(std::string_view id);

// A single plain name: not empty, not "." or "..", no separator, no NUL. Values taken from game
// documents (version ids, file ids) must pass it before they become a path component.
bool is_plain_component(std::string_view name);

}  // namespace pellomire::core
