// The game's command line, built from a prepared pack's version document: pure, so that it can be
// checked without starting anything.
//
// `build_command_line` reads the version document in either style (modern `arguments` with
// conditional entries, or legacy `minecraftArguments` words) and adds the launcher's own
// arguments (authentication agent, memory, logging configuration, extra JVM arguments, window
// size, the server to join). Platform constants come from a `Platform`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/platform.hpp"
#include "core/error.hpp"
#include "core/installation/install.hpp"
#include "core/installation/meta.hpp"
#include "core/installation/sync.hpp"

namespace pellomire::core {

// The game's authentication agent: its jar and the API root it is pointed at.
struct AuthAgent {
  std::filesystem::path jar;
  std::string api;
};

// The identity and options of one launch.
struct LaunchSettings {
  std::string username;
  std::string uuid;
  std::string access_token;
  // The pack's and the player's JVM arguments, each passed unchanged and unexpanded.
  std::vector<std::string> extra_jvm_args;
  // "host:port" of the game server to join.
  std::optional<std::string> server;
  std::optional<AuthAgent> auth_agent;
  // The authentication API's metadata as base64 text, handed to the agent.
  std::optional<std::string> prefetched;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t memory_mb = 4096;
};

struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // Where the main class stands in `args`: what follows it are the game's own arguments.
  std::size_t main_class = 0;
};

// The name-based (version 3) UUID of "OfflinePlayer:" and the name, as 32 lowercase hex digits.
std::string offline_uuid(std::string_view username);

// A launch for the name without an account: its offline UUID, the access token "0", a 1280 x 720
// window, 4096 MiB, nothing else.
LaunchSettings offline_settings(std::string username);

// The values of the version documents' "${name}" placeholders for one launch.
using Placeholders = std::map<std::string, std::string, std::less<>>;

Placeholders launch_placeholders(const std::filesystem::path& data_root,
                                 const std::filesystem::path& game_dir, const VersionInfo& version,
                                 const GameFiles& files, const LaunchSettings& settings,
                                 const Platform& platform);

// Every "${name}" whose name is a key replaced by its value in one pass from left to right: an
// inserted value is never looked at again, so a player name or folder that holds a placeholder
// stays as it is. A name that is not a key stays as written.
std::string substitute_placeholders(std::string_view text, const Placeholders& values);

// The texts of a modern argument list: plain entries expanded, conditional ones taken when
// their rules allow them on `platform` with the one launch feature that is on,
// has_custom_resolution.
std::vector<std::string> expand_arguments(const std::vector<Argument>& arguments,
                                          const Placeholders& values, const Platform& platform);

// The words of a legacy `minecraftArguments` text, split at Unicode white space (empty words
// skipped), each expanded.
class LegacyArguments {
 public:
  LegacyArguments(std::string_view text, const Placeholders& values)
      : rest_(text), values_(values) {}
  friend std::optional<std::string> next_legacy_argument(LegacyArguments& words);

 private:
  std::string_view rest_;
  const Placeholders& values_;
};

std::optional<std::string> next_legacy_argument(LegacyArguments& words);

// A legacy launch's server text as "--server" and "--port" take it: split at the last ":" when
// what follows is a port number (digits with an optional "+", at most 65535, kept as written),
// else the whole text with port "25565".
struct LegacyServer {
  std::string host;
  std::string port;
};
LegacyServer split_legacy_server(std::string_view server);

// The game's command line: `java` as the program, the game folder as its working folder. Fails
// only for a document with neither `arguments` nor `minecraftArguments`.
Result<LaunchCommand> build_command_line(const std::filesystem::path& data_root,
                                         const std::filesystem::path& game_dir,
                                         const VersionInfo& version, const GameFiles& files,
                                         const std::filesystem::path& java,
                                         const LaunchSettings& settings, const Platform& platform);

// The arguments, in order, that still hold "${".
std::vector<std::string> unresolved_placeholders(const std::vector<std::string>& args);

// The authentication base of a manifest's `auth` (its `api` without trailing "/" and without
// "/api/yggdrasil" at the end); empty without `auth`.
std::string authlib_api_base(const Manifest& manifest);

// The command as the launcher log shows it: the program unquoted, each argument after a space,
// one holding a space in double quotes, the argument after "--accessToken" as "<скрыто>"; and
// `secret` (the session's token, when longer than 7 bytes) hidden wherever else it appears.
std::string masked_command_line(const LaunchCommand& command, std::string_view secret);

// The argument before the session's token on every command line.
inline constexpr std::string_view kAccessTokenFlag = "--accessToken";

}  // namespace pellomire::core
