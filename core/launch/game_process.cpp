#include "core/launch/game_process.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/foundation/dirs.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace pellomire::embedded {
// The game starter's jar, built with the launcher.
extern const unsigned char kGameStarterJar[];
extern const std::size_t kGameStarterJarSize;
}  // namespace pellomire::embedded

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  return log::target("pellomire_core::launch");
}

}  // namespace

std::string argument_file_text(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += '"';
    for (char c : a) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

fs::path game_starter_jar(const fs::path& data_root) {
  return libraries_dir(data_root) / "pellomire" / "game-starter.jar";
}

namespace {

// Whether the argument carries the session's token: the one after "--accessToken" always; any
// other when it holds a token long enough to be told from the numbers of a command line (a
// shorter one is no secret worth the name: the offline "0").
bool holds_secret(const std::vector<std::string>& args, std::size_t i, std::string_view secret) {
  if (i > 0 && args[i - 1] == kAccessTokenFlag) return true;
  return secret.size() > 7 && args[i].find(secret) != std::string::npos;
}

}  // namespace

Result<GameProcess> game_process_setup(const LaunchCommand& command, std::uint32_t java_major,
                                       const fs::path& argument_file, std::string_view secret,
                                       const fs::path& starter_jar) {
  GameProcess game;
  ProcessSetup& setup = game.setup;
  setup.program = command.program;
  setup.working_dir = command.working_dir;
  // The player keeps the game when the launcher dies, and the agents and proxies given in
  // JAVA_TOOL_OPTIONS.
  setup.ends_with_launcher = false;
  setup.dropped_env = {"_JAVA_OPTIONS"};
  const auto& args = command.args;
  std::size_t first = 0;
  while (first < args.size() && !holds_secret(args, first, secret))
    ++first;
  if (first == args.size()) {
    setup.args = args;
    return game;
  }

  const std::size_t main_class = std::min(command.main_class, args.size());
  if (java_major >= kFirstJavaWithArgumentFiles) {
    // What follows the main class is the game's and never read as a file: the file begins at the
    // main class at the latest.
    const std::size_t cut = std::min(first, main_class);
    setup.args.assign(args.begin(), args.begin() + cut);
    setup.args.push_back("@" + path_text(argument_file));
    game.argument_file_text = argument_file_text({args.begin() + cut, args.end()});
    return game;
  }

  std::vector<std::string> hidden;
  for (std::size_t i = 0; i < main_class; ++i) {
    if (!holds_secret(args, i, secret)) {
      setup.args.push_back(args[i]);
    } else if (args[i].starts_with("-D")) {
      hidden.push_back(args[i]);
    } else {
      std::string shown = args[i];
      if (secret.size() > 7) shown = auth::mask_secrets(std::move(shown), {std::string(secret)});
      return CoreError::other(fmt::format(
          "Java {} не читает аргументы из файла, а аргумент JVM «{}» несёт токен входа: его "
          "увидели бы все пользователи компьютера",
          java_major, shown));
    }
  }
  if (main_class == args.size())
    return CoreError::other("в команде запуска игры нет главного класса");
  hidden.insert(hidden.end(), args.begin() + main_class, args.end());
  setup.args.push_back("-Xbootclasspath/a:" + path_text(starter_jar));
  setup.args.emplace_back(kGameStarterClass);
  setup.args.push_back(path_text(argument_file));
  game.argument_file_text = argument_file_text(hidden);
  return game;
}

int game_exit_code(const ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

namespace {

std::string system_text(const CoreError& e) {
  const SourceError* source = core_error_source(e);
  return source != nullptr ? source_chain_text(*source) : e.display();
}

}  // namespace

runtime::Task<Result<int>> wait_for_game(StartedProcess& game) {
  auto status = co_await game.wait();
  if (!status.ok())
    co_return CoreError::other("не дождался процесса игры: " + system_text(status.error()));
  co_return game_exit_code(*status);
}

runtime::Task<Status> kill_game(StartedProcess& game) {
  if (auto killed = game.kill(); !killed.ok())
    co_return CoreError::other("не удалось закрыть игру: " + system_text(killed.error()));
  auto status = co_await game.wait();
  if (!status.ok())
    co_return CoreError::other("не удалось закрыть игру: " + system_text(status.error()));
  co_return Status{};
}

namespace {

// An argument file holds its session's token, and a launcher that died left its own behind: each
// launch removes those of launchers that have ended. The owner's mark in the name tells them
// ("game-{pack}-{mark}-{hex}.args"), so a file of another launcher that runs (the developer CLI
// beside the window) stays. A name without a mark comes from an older launcher, which marked
// none, and goes: that game has read its file long since.
void remove_stale_argument_files(const fs::path& tmp) {
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_utf8(it->path().filename());
    if (!name.starts_with("game-") || !name.ends_with(".args")) continue;
    std::string_view rest = std::string_view(name).substr(0, name.size() - 5);
    rest = rest.substr(0, rest.rfind('-'));
    const std::size_t dash = rest.rfind('-');
    if (dash != std::string_view::npos && platform::process_running(rest.substr(dash + 1)))
      continue;
    std::error_code removed;
    if (fs::remove(it->path(), removed); removed)
      logger().warn("could not remove {}: {}", path_text(it->path()), removed.message());
  }
}

// The game starter's jar, the launcher's own bytes, written anew when it is missing or differs.
Status write_game_starter(const fs::path& jar) {
  const std::string_view bytes(reinterpret_cast<const char*>(embedded::kGameStarterJar),
                               embedded::kGameStarterJarSize);
  std::string present;
  if (!platform::read_file(jar, present) && present == bytes) return {};
  std::error_code ec;
  fs::create_directories(jar.parent_path(), ec);
  if (ec) return CoreError::io(jar.parent_path(), ec);
  fs::path temp = jar;
  temp += ".part";
  if (auto failed = platform::save_file(jar, temp, bytes, false))
    return CoreError::io(failed->path, failed->error);
  return {};
}

}  // namespace

runtime::Task<Result<RunningGame>> start_game(LaunchCommand command, fs::path data_root,
                                              std::string pack, std::uint32_t java_major,
                                              std::string secret, RecordSink sink) {
  const fs::path logs = logs_dir(data_root);
  const fs::path log_file = game_log_file(data_root, pack);
  const fs::path tmp = tmp_dir(data_root);
  const fs::path args_path =
      tmp / fmt::format("game-{}-{}-{}.args", pack, platform::process_mark(), random_hex(8));
  const fs::path starter = game_starter_jar(data_root);
  PM_CO_TRY(GameProcess process,
            game_process_setup(command, java_major, args_path, secret, starter));
  const bool argument_file = process.argument_file_text.has_value();
  auto prepared = co_await runtime::blocking([&]() -> Result<platform::OutputFile> {
    std::error_code ec;
    fs::create_directories(command.working_dir, ec);
    if (ec) return CoreError::io(command.working_dir, ec);
    fs::create_directories(logs, ec);
    if (ec) return CoreError::io(logs, ec);
    platform::OutputFile file;
    if (auto e = file.open_log(log_file, true)) return CoreError::io(log_file, e);
    remove_stale_argument_files(tmp);
    if (argument_file) {
      if (java_major < kFirstJavaWithArgumentFiles) PM_TRY_VOID(write_game_starter(starter));
      fs::create_directories(tmp, ec);
      if (ec) return CoreError::io(tmp, ec);
      // Only this user may read it: it holds the session's token.
      if (auto e = platform::write_new_file(args_path, *process.argument_file_text, false, 0600))
        return CoreError::io(args_path, e);
    }
    return file;
  });
  if (!prepared.ok()) co_return std::move(prepared).error();

  logger().info("launching: {}", masked_command_line(command, secret));
  logger().info("game log: {}", path_text(log_file));
  auto started = start_process(std::move(process.setup));
  if (!started.ok()) {
    if (argument_file)
      co_await runtime::blocking([&] {
        std::error_code ignored;
        fs::remove(args_path, ignored);
      });
    co_return std::move(started).error();
  }

  RunningGame game;
  game.process = *started;
  if (argument_file) game.argument_file = args_path;
  game.output_done = std::make_shared<runtime::OneShot<bool>>();
  GameLogWriter log = game_log_writer(std::move(*prepared), [pack, log_file](std::error_code e) {
    logger().warn("{}: could not write to the game log {}: {}", pack, path_text(log_file),
                  e.message());
  });
  runtime::spawn([](std::shared_ptr<StartedProcess> process, GameLogWriter log, RecordSink sink,
                    std::shared_ptr<runtime::OneShot<bool>> done) -> runtime::Task<void> {
    co_await forward_game_output(std::move(process), std::move(log), std::move(sink));
    done->send(true);
  }(game.process, std::move(log), std::move(sink), game.output_done));
  co_return game;
}

void remove_argument_file(const RunningGame& game) {
  if (!game.argument_file) return;
  std::error_code ec;
  fs::remove(*game.argument_file, ec);
  if (ec) logger().warn("could not remove {}: {}", path_text(*game.argument_file), ec.message());
}

}  // namespace pellomire::core
