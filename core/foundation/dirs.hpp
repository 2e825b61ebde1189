// The data folder, the paths inside it that several subsystems share, and the identifier rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/runtime.hpp"
#include "core/error.hpp"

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
// The file every launcher process locks while it prepares a pack in this data folder.
path prepare_lock_file(const path& root);
path natives_dir(const path& root, std::string_view id);
path instance_dir(const path& root, std::string_view pack);
path libraries_dir(const path& root);
path game_log_file(const path& root, std::string_view pack);

// Creates the standing folders, in order, before a pack is prepared.
runtime::Task<Status> ensure_data_dirs(path root);

// The rule for identifiers used as file or folder names: not empty, a digit or lowercase ASCII
// letter first, then lowercase ASCII letters, digits, ".", "-" or "_", at most 64 bytes.
bool is_safe_id(std::string_view id);

// A single plain name: not empty, not "." or "..", no separator, no ":" (a drive or a Windows
// stream), no NUL. Values taken from game
// documents (version ids, file ids) must pass it before they become a path component.
bool is_plain_component(std::string_view name);

// Refuses a name from a downloaded document that is to become a file or folder name but is not
// one plain component: `Other` "Поле {member} «{value}» не годится как имя файла".
Status require_file_name(std::string_view value, std::string_view member);

// The parts of a relative path text between "/" and "\\", without empty and "." parts.
std::vector<std::string_view> path_parts(std::string_view text);

// A relative path from a downloaded document or an archive ("/" and "\\" both separate its
// parts) as a path that stays below the folder it is joined to: none when it is empty, begins
// at a root, holds a ":" (a drive, or a Windows stream), a ".." part or a NUL. Empty and "."
// parts are dropped.
std::optional<path> safe_relative_path(std::string_view text);

}  // namespace pellomire::core
