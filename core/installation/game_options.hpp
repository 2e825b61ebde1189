// The game's own settings file, options.txt in a pack's game folder: key:value lines that the
// game and the player own. The launcher writes a first file for a new game folder (in Russian,
// with the game's data version) and merges a graphics tier's settings into it before a launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/runtime.hpp"
#include "core/error.hpp"

namespace pellomire::core {

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// The game folder joined with "options.txt".
std::filesystem::path options_path(const std::filesystem::path& instance_dir);

// The text with the first line of each given key set to its value (keys compared byte for
// byte, the text before a line's first ":"); later lines of the same key and every other line
// pass through; keys the text lacks are appended in order. Lines end with "\n" afterwards, without
// the carriage returns that ended them.
std::string merge_options(std::string_view text, const OptionPairs& pairs);

// The game's data version: `world_version` of "version.json" inside the client jar. Blocking.
Result<std::uint64_t> read_world_version(const std::filesystem::path& client_jar);
// The same on the blocking pool.
runtime::Task<Result<std::uint64_t>> read_data_version(std::filesystem::path client_jar);

// Replaces the file whole: the text goes to "<name>.pellomire.tmp" beside it, which is then
// renamed over it. After a failed rename the temporary file is left where it is.
runtime::Task<Status> write_options(std::filesystem::path target, std::string text);

enum class FirstOptions : std::uint8_t { Written, LeftAlone };

// A first options.txt for a game folder that has none (or whose existence cannot be told:
// then it is left alone): "version:" with the data version when the client jar gives one, and
// "lang:ru_ru".
runtime::Task<Result<FirstOptions>> write_first_options(std::filesystem::path instance_dir,
                                                        std::filesystem::path client_jar);

}  // namespace pellomire::core
