#include "core/launch/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/foundation/dirs.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLauncherName = "Pellomire";
constexpr std::string_view kQuickPlay = "--quickPlayMultiplayer";
// The one launch feature the launcher has: it always gives the window's size.
const std::set<std::string> kLaunchFeatures{"has_custom_resolution"};

void append_expanded(std::vector<std::string>& out, const ArgumentValue& value,
                     const Placeholders& values) {
  if (const auto* one = std::get_if<std::string>(&value)) {
    out.push_back(substitute_placeholders(*one, values));
    return;
  }
  for (const auto& text : std::get<std::vector<std::string>>(value))
    out.push_back(substitute_placeholders(text, values));
}

// The arguments both styles begin with: the agent, the memory and the logging configuration.
void launcher_jvm_arguments(std::vector<std::string>& args, const VersionInfo& version,
                            const GameFiles& files, const LaunchSettings& settings) {
  if (settings.auth_agent) {
    args.push_back(fmt::format("-javaagent:{}={}", path_text(settings.auth_agent->jar),
                               settings.auth_agent->api));
    if (settings.prefetched)
      args.push_back("-Dauthlibinjector.yggdrasil.prefetched=" + *settings.prefetched);
  }
  args.push_back(fmt::format("-Xmx{}M", settings.memory_mb));
  args.push_back(fmt::format("-Xms{}M", std::min<std::uint32_t>(settings.memory_mb, 1024)));
  if (version.logging && version.logging->client && files.log_config) {
    std::string argument = version.logging->client->argument;
    const std::string path = path_text(*files.log_config);
    for (std::size_t at = argument.find("${path}"); at != std::string::npos;
         at = argument.find("${path}", at + path.size()))
      argument.replace(at, 7, path);
    args.push_back(std::move(argument));
  }
}

bool is_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n <= 65535;
}

}  // namespace

std::string offline_uuid(std::string_view username) {
  std::string digest;
  std::string hex = md5_hex(std::string("OfflinePlayer:") + std::string(username));
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  digest[6] = static_cast<char>((static_cast<unsigned char>(digest[6]) & 0x0F) | 0x30);
  digest[8] = static_cast<char>((static_cast<unsigned char>(digest[8]) & 0x3F) | 0x80);
  return to_hex(digest);
}

LaunchSettings offline_settings(std::string username) {
  LaunchSettings s;
  s.uuid = offline_uuid(username);
  s.username = std::move(username);
  s.access_token = "0";
  return s;
}

Placeholders launch_placeholders(const fs::path& data_root, const fs::path& game_dir,
                                 const VersionInfo& version, const GameFiles& files,
                                 const LaunchSettings& settings, const Platform& platform) {
  const std::string separator(1, platform.classpath_separator());
  std::string classpath;
  for (const auto& jar : files.classpath) {
    classpath += path_text(jar);
    classpath += separator;
  }
  classpath += path_text(files.client_jar);
  return Placeholders{
      {"natives_directory", path_text(files.natives)},
      {"library_directory", path_text(libraries_dir(data_root))},
      {"classpath_separator", separator},
      {"classpath", std::move(classpath)},
      {"launcher_name", std::string(kLauncherName)},
      {"launcher_version", launcher_version()},
      {"version_name", version.id},
      {"game_directory", path_text(game_dir)},
      {"assets_root", path_text(data_root / "assets")},
      {"assets_index_name", files.asset_index},
      {"auth_player_name", settings.username},
      {"auth_uuid", settings.uuid},
      {"auth_access_token", settings.access_token},
      {"clientid", ""},
      {"auth_xuid", ""},
      {"user_type", "mojang"},
      // The legacy documents of 1.7 name it; the game reads no properties from it.
      {"user_properties", "{}"},
      {"version_type", version.type.value_or("release")},
      {"resolution_width", std::to_string(settings.width)},
      {"resolution_height", std::to_string(settings.height)},
  };
}

std::string substitute_placeholders(std::string_view text, const Placeholders& values) {
  std::size_t open = text.find("${");
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (open != std::string_view::npos) {
    out.append(text.substr(0, open));
    text.remove_prefix(open);
    std::size_t close = text.find('}', 2);
    if (close == std::string_view::npos) break;
    auto found = values.find(text.substr(2, close - 2));
    if (found == values.end()) {
      // Not a placeholder of ours: keep "${" and look for one inside what follows.
      out.append("${");
      text.remove_prefix(2);
    } else {
      out.append(found->second);
      text.remove_prefix(close + 1);
    }
    open = text.find("${");
  }
  out.append(text);
  return out;
}

std::vector<std::string> expand_arguments(const std::vector<Argument>& arguments,
                                          const Placeholders& values, const Platform& platform) {
  std::vector<std::string> out;
  for (const Argument& argument : arguments) {
    if (const auto* plain = std::get_if<std::string>(&argument)) {
      out.push_back(substitute_placeholders(*plain, values));
      continue;
    }
    const auto& conditional = std::get<ConditionalArgument>(argument);
    if (rules_allow(conditional.rules, platform, kLaunchFeatures))
      append_expanded(out, conditional.value, values);
  }
  return out;
}

std::optional<std::string> next_legacy_argument(LegacyArguments& words) {
  std::string_view& rest = words.rest_;
  auto white_at = [&](std::size_t at) {
    auto c = utf8_code_point(rest, at);
    return c && is_white_space(*c);
  };
  std::size_t at = 0;
  while (at < rest.size() && white_at(at))
    at += utf8_char_length(rest, at);
  if (at == rest.size()) {
    rest = {};
    return std::nullopt;
  }
  std::size_t end = at;
  while (end < rest.size() && !white_at(end))
    end += utf8_char_length(rest, end);
  std::string word = substitute_placeholders(rest.substr(at, end - at), words.values_);
  rest.remove_prefix(end);
  return word;
}

LegacyServer split_legacy_server(std::string_view server) {
  std::size_t colon = server.rfind(':');
  if (colon != std::string_view::npos && is_port(server.substr(colon + 1)))
    return {std::string(server.substr(0, colon)), std::string(server.substr(colon + 1))};
  return {std::string(server), "25565"};
}

Result<LaunchCommand> build_command_line(const fs::path& data_root, const fs::path& game_dir,
                                         const VersionInfo& version, const GameFiles& files,
                                         const fs::path& java, const LaunchSettings& settings,
                                         const Platform& platform) {
  if (!version.arguments && !version.minecraft_arguments) {
    return CoreError::other(
        fmt::format("в манифесте {} нет ни arguments, ни minecraftArguments", version.id));
  }
  const Placeholders values =
      launch_placeholders(data_root, game_dir, version, files, settings, platform);
  LaunchCommand command;
  command.program = java;
  command.working_dir = game_dir;
  auto& args = command.args;
  launcher_jvm_arguments(args, version, files, settings);

  if (version.arguments) {
    auto jvm = expand_arguments(version.arguments->jvm, values, platform);
    args.insert(args.end(), jvm.begin(), jvm.end());
    args.insert(args.end(), settings.extra_jvm_args.begin(), settings.extra_jvm_args.end());
    command.main_class = args.size();
    args.push_back(version.main_class);
    auto game = expand_arguments(version.arguments->game, values, platform);
    args.insert(args.end(), game.begin(), game.end());
    if (settings.server) {
      args.emplace_back(kQuickPlay);
      args.push_back(*settings.server);
    }
    return command;
  }

  for (std::string_view fixed :
       {"-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
        "-Dminecraft.launcher.version=${launcher_version}", "-Dlog4j2.formatMsgNoLookups=true",
        "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump",
        "-cp", "${classpath}"})
    args.push_back(substitute_placeholders(fixed, values));
  args.insert(args.end(), settings.extra_jvm_args.begin(), settings.extra_jvm_args.end());
  command.main_class = args.size();
  args.push_back(version.main_class);
  LegacyArguments words(*version.minecraft_arguments, values);
  while (auto word = next_legacy_argument(words))
    args.push_back(std::move(*word));
  args.insert(args.end(), {"--width", std::to_string(settings.width), "--height",
                           std::to_string(settings.height)});
  if (settings.server) {
    LegacyServer server = split_legacy_server(*settings.server);
    args.insert(args.end(), {"--server", std::move(server.host), "--port", std::move(server.port)});
  }
  return command;
}

std::vector<std::string> unresolved_placeholders(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (a.find("${") != std::string::npos) out.push_back(a);
  return out;
}

std::string authlib_api_base(const Manifest& manifest) {
  if (!manifest.auth) return {};
  std::string_view base = manifest.auth->api;
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  constexpr std::string_view kSuffix = "/api/yggdrasil";
  while (base.ends_with(kSuffix))
    base.remove_suffix(kSuffix.size());
  return std::string(base);
}

std::string masked_command_line(const LaunchCommand& command, std::string_view secret) {
  std::string out = path_text(command.program);
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const std::string& a = command.args[i];
    out += ' ';
    if (i > 0 && command.args[i - 1] == kAccessTokenFlag) {
      out += auth::kHidden;
    } else if (a.find(' ') != std::string::npos) {
      out += '"';
      out += a;
      out += '"';
    } else {
      out += a;
    }
  }
  // A short token (the offline "0") would hide half the numbers of the line instead.
  if (secret.size() > 7) out = auth::mask_secrets(std::move(out), {std::string(secret)});
  return out;
}

}  // namespace pellomire::core
