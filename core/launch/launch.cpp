#include "core/launch/launch.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/foundation/dirs.hpp"
#include "platform/process.hpp"

namespace pellomire::embedded {
// The game starter's jar, built with the launcher.
extern const unsigned char kGameStarterJar[];
extern const std::size_t kGameStarterJarSize;
}  // namespace pellomire::embedded

namespace pellomire::core {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// What one parsing job takes at a time: small enough that a pipe's fill is parsed by several at
// once, large enough that handing it over costs little beside it.
constexpr std::size_t kParseBytes = 512 * 1024;

spdlog::logger& logger() {
  return log::target("pellomire_core::launch");
}

constexpr std::string_view kLauncherName = "Pellomire";
constexpr std::string_view kQuickPlay = "--quickPlayMultiplayer";
constexpr std::string_view kAccessTokenFlag = "--accessToken";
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

// ---- the command line -----------------------------------------------------------------------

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
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    auto found = values.find(text.substr(open + 2, close - open - 2));
    if (found == values.end()) {
      // Not a placeholder of ours: keep "${" and look for one inside what follows.
      out.append("${");
      text.remove_prefix(open + 2);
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

// ---- the process ----------------------------------------------------------------------------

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

// ---- the output -----------------------------------------------------------------------------

LineQueue::Sender& LineQueue::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    Sender gone(std::move(*this));
    q_ = std::move(o.q_);
  }
  return *this;
}

LineQueue::Sender::~Sender() {
  if (!q_) return;
  runtime::detail::Callback wake;
  {
    std::lock_guard lock(q_->m_);
    if (--q_->senders_ == 0) wake = std::move(q_->receiver_waiting_);
  }
  if (wake) wake();
}

runtime::Task<bool> LineQueue::Sender::send(LineBatch batch) {
  LineQueue& q = *q_;
  auto has_room = [&q, n = batch.text.size()] {
    return q.batches_.empty() || q.bytes_ + n <= q.capacity_;
  };
  for (;;) {
    runtime::detail::Callback wake;
    {
      std::unique_lock lock(q.m_);
      if (q.receiver_gone_) co_return false;
      if (has_room()) {
        q.bytes_ += batch.text.size();
        q.batches_.push_back(std::move(batch));
        wake = std::move(q.receiver_waiting_);
        lock.unlock();
        if (wake) wake();
        co_return true;
      }
    }
    // Full: wait for the receiver to take lines out (or to go).
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&q, &has_room](auto handler) {
          auto ex = asio::get_associated_executor(handler, runtime::executor());
          std::unique_lock lock(q.m_);
          if (q.receiver_gone_ || has_room()) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          q.senders_waiting_.emplace_back(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }
}

LineQueue::Receiver::~Receiver() {
  if (!q_) return;
  std::vector<runtime::detail::Callback> wake;
  {
    std::lock_guard lock(q_->m_);
    q_->receiver_gone_ = true;
    q_->batches_.clear();
    q_->bytes_ = 0;
    wake.swap(q_->senders_waiting_);
  }
  for (auto& w : wake)
    w();
}

bool LineQueue::Receiver::try_receive(std::vector<LineBatch>& into) {
  LineQueue& q = *q_;
  std::vector<runtime::detail::Callback> wake;
  {
    std::lock_guard lock(q.m_);
    if (q.batches_.empty()) return false;
    for (auto& batch : q.batches_)
      into.push_back(std::move(batch));
    q.batches_.clear();
    q.bytes_ = 0;
    wake.swap(q.senders_waiting_);
  }
  for (auto& w : wake)
    w();
  return true;
}

runtime::Task<bool> LineQueue::Receiver::receive(std::vector<LineBatch>& into) {
  LineQueue& q = *q_;
  for (;;) {
    if (try_receive(into)) co_return true;
    {
      std::lock_guard lock(q.m_);
      if (q.batches_.empty() && q.senders_ == 0) co_return false;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&q](auto handler) {
          auto ex = asio::get_associated_executor(handler, runtime::executor());
          std::unique_lock lock(q.m_);
          if (!q.batches_.empty() || q.senders_ == 0) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          q.receiver_waiting_ = runtime::detail::Callback(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }
}

std::pair<LineQueue::Sender, LineQueue::Receiver> LineQueue::make(std::size_t capacity) {
  auto q = std::make_shared<LineQueue>(capacity);
  q->senders_ = 1;
  return {Sender(q), Receiver(q)};
}

LineQueue::Sender LineQueue::another(const Sender& s) {
  std::lock_guard lock(s.q_->m_);
  ++s.q_->senders_;
  return Sender(s.q_);
}

namespace {

// An event's opening line as the game writes it: where a batch may be cut without following
// the events up to there.
constexpr std::string_view kOpeningLine = "\n<log4j:Event";

// As much as a pipe holds (see the child's pipes): a game that floods its output is read in few
// steps.
constexpr std::size_t kReadBytes = 1 << 20;
// What a pipe is read into: several reads one after the other, so that a pipe read in small
// steps does not take a buffer of its own for each.
constexpr std::size_t kBufferBytes = 4 * kReadBytes;

// Bytes read from a pipe, never written again where batches were cut from them: those refer to
// them until they are done with.
struct ReadBuffer {
  explicit ReadBuffer(std::size_t n) : bytes(new char[n]), size(n) {}
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// The buffers one pipe is read into, each used again once every batch cut from it is done with:
// fresh memory for every buffer would cost a page fault every few kilobytes.
class ReadBuffers : public std::enable_shared_from_this<ReadBuffers> {
 public:
  // One of at least `n` bytes.
  std::shared_ptr<ReadBuffer> take(std::size_t n) {
    std::unique_ptr<ReadBuffer> buffer;
    if (n <= kBufferBytes) {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<ReadBuffer>(std::max(n, kBufferBytes));
    return {buffer.release(), [self = shared_from_this()](ReadBuffer* b) { self->give_back(b); }};
  }

 private:
  void give_back(ReadBuffer* b) {
    std::unique_ptr<ReadBuffer> buffer(b);
    // One that grew for a long line is not kept.
    if (buffer->size > kBufferBytes) return;
    std::lock_guard lock(m_);
    // About what the queues hold of one pipe, and the one being read into.
    if (free_.size() < 4) free_.push_back(std::move(buffer));
  }

  std::mutex m_;
  std::vector<std::unique_ptr<ReadBuffer>> free_;
};

// One pipe's output cut into batches as it is read. Every complete line goes into a batch at
// once, for the log, where it was read unless it has to change (a carriage return before its
// line feed, bytes that are not UTF-8, a line over the bound); for the parser the batches are cut
// where records begin, and the lines of an event still open at the end of a read wait, as a
// copy, for the rest of it.
class OutputCutter {
 public:
  // Where the next read goes: behind what was read before.
  std::span<char> room();
  // The batches of the lines that the `n` bytes read into the room complete; none read: the
  // output has ended, and what is left comes.
  std::vector<LineBatch> cut(std::size_t n);

 private:
  // The complete lines of `bytes`, and the last unended one when `end`, as the log takes them.
  std::shared_ptr<const std::string> changed_lines(std::string_view bytes, bool end);
  // The lines of `text` that end the open event (up to the line that opens the next one, at
  // the most): where they end.
  std::size_t finish_open_event(std::string_view text);
  std::vector<LineBatch> batches(std::shared_ptr<const void> owner, std::string_view text,
                                 bool end);

  std::shared_ptr<ReadBuffers> buffers_ = std::make_shared<ReadBuffers>();
  // The buffer read into: bytes before `cut_` are cut (batches may refer to them), those from
  // there up to `used_` are the unended line.
  std::shared_ptr<ReadBuffer> buffer_;
  std::size_t cut_ = 0;
  std::size_t used_ = 0;
  // Dropping the rest of a line that was cut.
  bool skipping_ = false;
  // The lines of the event open at the end of the last read, each followed by a line feed, and
  // how many there are.
  std::string open_event_;
  OpenEvent open_lines_;
};

std::span<char> OutputCutter::room() {
  // A read, and the line feed an unended last line is given at the end.
  const std::size_t wanted = kReadBytes + 1;
  if (!buffer_ || buffer_->size - used_ < wanted) {
    const std::size_t unended = used_ - cut_;
    if (buffer_ && buffer_.use_count() == 1 && buffer_->size - unended >= wanted) {
      // Nothing refers to it any longer (only this reader can take a new hold of it), and
      // whatever read it before is done: the unended line moves to its front.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::memmove(buffer_->bytes.get(), buffer_->bytes.get() + cut_, unended);
    } else {
      // A long line grows its buffer twice over, not a read at a time.
      std::size_t n = unended + wanted;
      if (n > kBufferBytes) n *= 2;
      auto next = buffers_->take(n);
      if (unended > 0) std::memcpy(next->bytes.get(), buffer_->bytes.get() + cut_, unended);
      buffer_ = std::move(next);
    }
    cut_ = 0;
    used_ = unended;
  }
  // The last byte stays free for that line feed.
  return {buffer_->bytes.get() + used_, buffer_->size - used_ - 1};
}

std::shared_ptr<const std::string> OutputCutter::changed_lines(std::string_view bytes, bool end) {
  LineSplitter lines;
  lines.limit_lines(kMaxGameLineBytes, kCutLineMarker);
  lines.add(bytes);
  if (end) lines.end();
  auto text = std::make_shared<std::string>();
  lines.take_lines(*text);
  // A reader that stopped here would let the pipe fill and freeze the game. Bad bytes never
  // form a line feed, so the lines stay as they were.
  if (!is_valid_utf8(*text)) *text = utf8_lossy(*text);
  return text;
}

std::vector<LineBatch> OutputCutter::cut(std::size_t n) {
  const bool end = n == 0;
  used_ += n;
  char* const b = buffer_->bytes.get();
  if (skipping_) {
    const auto* lf = static_cast<const char*>(std::memchr(b + cut_, '\n', used_ - cut_));
    if (lf == nullptr) {
      cut_ = used_;
      if (!end) return {};
      buffer_.reset();
      cut_ = used_ = 0;
      return batches(nullptr, {}, true);
    }
    cut_ = static_cast<std::size_t>(lf - b) + 1;
    skipping_ = false;
  }
  const std::string_view bytes(b + cut_, used_ - cut_);
  const std::size_t last = bytes.rfind('\n');
  const std::size_t complete = last == std::string_view::npos ? 0 : last + 1;
  const std::size_t unended = bytes.size() - complete;
  const bool cut_unended = unended > kMaxGameLineBytes;
  const bool ends_unended = end && unended > 0;

  std::shared_ptr<const void> owner;
  std::string_view text;
  if (complete > 0 || cut_unended || ends_unended) {
    std::string_view lines = bytes.substr(0, complete);
    if (ends_unended && !cut_unended) {
      // The room left space for the line feed it is given.
      b[used_] = '\n';
      lines = std::string_view(bytes.data(), bytes.size() + 1);
    }
    if (!cut_unended && lines.size() <= kMaxGameLineBytes &&
        std::memchr(lines.data(), '\r', lines.size()) == nullptr && is_valid_utf8(lines)) {
      owner = buffer_;
      text = lines;
    } else {
      auto changed = changed_lines(bytes, end);
      text = *changed;
      owner = std::move(changed);
    }
  }
  if (cut_unended) skipping_ = !end;
  if (end) {
    buffer_.reset();
    cut_ = used_ = 0;
  } else if (cut_unended) {
    cut_ = used_;
  } else {
    cut_ += complete;
  }
  return batches(std::move(owner), text, end);
}

std::size_t OutputCutter::finish_open_event(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && open_lines_.is_open()) {
    const std::size_t lf = text.find('\n', at);
    if (step_line(open_lines_, text.substr(at, lf - at)).drops_open) {
      // The next event begins here, and the open one was none.
      open_lines_ = {};
      break;
    }
    at = lf + 1;
  }
  open_event_.append(text.substr(0, at));
  return at;
}

std::vector<LineBatch> OutputCutter::batches(std::shared_ptr<const void> owner,
                                             std::string_view text, bool end) {
  std::vector<LineBatch> ready;
  if (text.empty() && (!end || !open_lines_.is_open())) return ready;

  std::size_t from = 0;
  if (open_lines_.is_open()) {
    from = finish_open_event(text);
    if (open_lines_.is_open() && !end) {
      ready.push_back({owner, text, std::string_view(), nullptr});
      return ready;
    }
    auto event = std::make_shared<std::string>(std::move(open_event_));
    open_event_.clear();
    open_lines_ = {};
    ready.push_back({owner, text.substr(0, from), std::string_view(*event), event});
  }

  // Where the event open at the end begins. No event is open at `from`, and an opening line
  // opens one whatever came before: the lines are followed from the last one on.
  std::size_t tail = text.size();
  if (!end) {
    std::size_t at = from;
    if (const std::size_t last = text.rfind(kOpeningLine);
        last != std::string_view::npos && last + 1 > from)
      at = last + 1;
    OpenEvent open;
    std::size_t begin = at;
    while (at < text.size()) {
      const std::size_t lf = text.find('\n', at);
      if (step_line(open, text.substr(at, lf - at)).opens) begin = at;
      at = lf + 1;
    }
    if (open.is_open()) {
      tail = begin;
      open_lines_ = open;
      open_event_.assign(text.substr(tail));
    }
  }

  // Batches of about kParseBytes each, cut before opening lines.
  std::size_t begin = from;
  while (tail - begin > kParseBytes) {
    const std::size_t next = text.find(kOpeningLine, begin + kParseBytes - 1);
    if (next == std::string_view::npos || next + 1 >= tail) break;
    ready.push_back({owner, text.substr(begin, next + 1 - begin), std::nullopt, nullptr});
    begin = next + 1;
  }
  if (begin < text.size()) {
    LineBatch last{owner, text.substr(begin), std::nullopt, nullptr};
    if (tail < text.size()) last.records = text.substr(begin, tail - begin);
    ready.push_back(std::move(last));
  }
  return ready;
}

}  // namespace

runtime::Task<void> read_output_lines(std::shared_ptr<StartedProcess> game, platform::Stream which,
                                      LineQueue::Sender lines) {
  OutputLines& pipe = which == platform::Stream::Out ? game->out() : game->err();
  OutputCutter cutter;
  for (;;) {
    const std::span<char> room = cutter.room();
    const std::size_t n = co_await pipe.read(room.data(), room.size());
    for (auto& batch : cutter.cut(n))
      if (!co_await lines.send(std::move(batch))) co_return;
    if (n == 0) co_return;
  }
}

namespace {

// The messages of a batch's records, one after the other in one text: one allocation for a
// batch, not one for each of its thousands of records.
struct Messages {
  std::string text;
  // Where each ends in the text.
  std::vector<std::size_t> ends;
};

// The texts of messages sent already, kept for the batches to come: fresh memory for each batch
// would cost a page fault every few kilobytes.
class MessageRooms {
 public:
  Messages take() {
    std::lock_guard lock(m_);
    if (free_.empty()) return {};
    Messages m = std::move(free_.back());
    free_.pop_back();
    return m;
  }
  void give_back(Messages m) {
    // One grown for a batch of long lines is not kept.
    if (m.text.capacity() > 4 * kParseBytes) return;
    m.text.clear();
    m.ends.clear();
    std::lock_guard lock(m_);
    // About as many as batches are parsed at once.
    if (free_.size() < 32) free_.push_back(std::move(m));
  }

 private:
  std::mutex m_;
  std::vector<Messages> free_;
};

void encode_batch(const LineBatch& batch, const RecordSink::Encode& encode, Messages& m) {
  const std::string_view records = batch.records.value_or(batch.text);
  // About what the messages of the game's events take beside their lines.
  m.text.reserve(records.size() + records.size() / 2);
  m.ends.reserve(records.size() / 128);
  parse_log_lines(records, [&](const LogRecord& r) {
    encode(m.text, r);
    m.ends.push_back(m.text.size());
  });
}

// Writes what comes through the queue to the game log, one write after the other, until the
// queue is closed and empty; then lets go of the log. A write that fails loses its lines from
// the log, never from the page, and the next ones are tried all the same.
runtime::Task<void> write_game_log(LineQueue::Receiver batches, GameLogWriter write) {
  std::vector<LineBatch> taken;
  while (co_await batches.receive(taken)) {
    co_await runtime::blocking([&] {
      // Batches cut from one read lie side by side in its text: they go in one write.
      for (std::size_t i = 0; i < taken.size();) {
        const char* begin = taken[i].text.data();
        std::size_t size = taken[i].text.size();
        for (++i; i < taken.size() && taken[i].text.data() == begin + size; ++i)
          size += taken[i].text.size();
        (void)write(std::string_view(begin, size));
      }
      taken.clear();
    });
  }
  co_await runtime::blocking([&] { write = nullptr; });
}

}  // namespace

runtime::Task<void> forward_game_output(LineQueue::Receiver lines, GameLogWriter log,
                                        RecordSink sink) {
  // Batches are parsed on the blocking pool side by side, as many at once as there are
  // processors, while the records of those parsed already go to the sink here in the order the
  // batches came; the log is written by a task of its own behind a queue of its own. What is
  // taken from the queue and not yet handed on is bounded, and a full log queue holds the
  // batches up, so a slow sink or a slow disk holds the game back through its pipe.
  struct Parsing {
    std::shared_ptr<runtime::OneShot<Messages>> messages;
    std::size_t bytes = 0;
  };
  // More jobs than processors would take them from the game and from each other.
  const std::size_t jobs = std::max(2u, runtime::processors());
  auto encode = std::make_shared<const RecordSink::Encode>(std::move(sink.encode));
  auto rooms = std::make_shared<MessageRooms>();
  auto [to_log, log_batches] = LineQueue::make(kGameLineQueueBytes);
  runtime::JoinHandle<bool> log_written = runtime::spawn_joinable(
      [](LineQueue::Receiver batches, GameLogWriter write) -> runtime::Task<bool> {
        co_await write_game_log(std::move(batches), std::move(write));
        co_return true;
      }(std::move(log_batches), std::move(log)));
  std::deque<Parsing> parsing;
  std::size_t parsing_bytes = 0;
  // Taken from the queue; those from `next_batch` on are not yet given to a job.
  std::vector<LineBatch> taken;
  std::size_t next_batch = 0;
  for (;;) {
    if (next_batch == taken.size() && parsing_bytes < kGameParsingBytes) {
      taken.clear();
      next_batch = 0;
      if (parsing.empty()) {
        if (!co_await lines.receive(taken)) break;
      } else {
        lines.try_receive(taken);
      }
    }
    bool started = false;
    while (next_batch < taken.size() && parsing.size() < jobs) {
      LineBatch batch = std::move(taken[next_batch++]);
      // Straight on the pool, without a task around the job: only the wait for its messages
      // comes back here.
      auto messages = std::make_shared<runtime::OneShot<Messages>>();
      asio::post(runtime::blocking_pool(), [batch, encode, messages, rooms] {
        Messages encoded = rooms->take();
        try {
          encode_batch(batch, *encode, encoded);
        } catch (...) {
          // Those records are lost to the page; the log has them.
          runtime::detail::log_task_failure(std::current_exception());
          encoded.text.clear();
          encoded.ends.clear();
        }
        messages->send(std::move(encoded));
      });
      parsing.push_back({std::move(messages), batch.text.size()});
      parsing_bytes += batch.text.size();
      // The log has the lines in the order they were read.
      co_await to_log.send(std::move(batch));
      started = true;
    }
    if (started) continue;
    Parsing next = std::move(parsing.front());
    parsing.pop_front();
    parsing_bytes -= next.bytes;
    Messages messages = co_await next.messages->receive();
    std::size_t begin = 0;
    for (const std::size_t end : messages.ends) {
      sink.send(messages.text.substr(begin, end - begin));
      begin = end;
    }
    rooms->give_back(std::move(messages));
  }
  // Closing the log's queue lets its task end.
  { LineQueue::Sender closing = std::move(to_log); }
  co_await log_written.join();
}

namespace {

// Writes into the file, which closes when the writer is let go of; `failed` hears of the first
// write that fails (the next ones would only say it again).
GameLogWriter file_writer(platform::OutputFile file,
                          std::function<void(std::error_code)> failed = nullptr) {
  struct Log {
    platform::OutputFile file;
    std::function<void(std::error_code)> failed;
  };
  auto log = std::make_shared<Log>(Log{std::move(file), std::move(failed)});
  return [log](std::string_view bytes) {
    std::error_code e = log->file.write(bytes);
    if (e && log->failed) std::exchange(log->failed, nullptr)(e);
    return e;
  };
}

}  // namespace

runtime::Task<void> forward_game_output(LineQueue::Receiver lines, platform::OutputFile file,
                                        RecordSink sink) {
  GameLogWriter log = file_writer(std::move(file));
  co_await forward_game_output(std::move(lines), std::move(log), std::move(sink));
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
  auto [out_lines, receiver] = LineQueue::make(kGameLineQueueBytes);
  LineQueue::Sender err_lines = LineQueue::another(out_lines);
  runtime::spawn(read_output_lines(game.process, platform::Stream::Out, std::move(out_lines)));
  runtime::spawn(read_output_lines(game.process, platform::Stream::Err, std::move(err_lines)));
  GameLogWriter log = file_writer(std::move(*prepared), [pack, log_file](std::error_code e) {
    logger().warn("{}: could not write to the game log {}: {}", pack, path_text(log_file),
                  e.message());
  });
  runtime::spawn([](LineQueue::Receiver rx, GameLogWriter log, RecordSink sink,
                    std::shared_ptr<runtime::OneShot<bool>> done) -> runtime::Task<void> {
    // An older log is emptied while the game starts (a long one takes a while), before the
    // first of its lines: a write of nothing does that.
    co_await runtime::blocking([&] { (void)log(std::string_view()); });
    co_await forward_game_output(std::move(rx), std::move(log), std::move(sink));
    done->send(true);
  }(std::move(receiver), std::move(log), std::move(sink), game.output_done));
  co_return game;
}

void remove_argument_file(const RunningGame& game) {
  if (!game.argument_file) return;
  std::error_code ec;
  fs::remove(*game.argument_file, ec);
  if (ec) logger().warn("could not remove {}: {}", path_text(*game.argument_file), ec.message());
}

}  // namespace pellomire::core
