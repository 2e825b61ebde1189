// Play: the command that starts the game of the pack the page's footer shows, and the launch road
// behind it: the pack claimed so that it cannot be started twice, its preparation, the game's
// command line, the game started in the pack's game folder and handed to its game session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_handle.hpp"
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/pack.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"
#include "core/installation/prepare.hpp"
#include "core/installation/sync.hpp"
#include "core/launch/command_line.hpp"
#include "core/launch/status.hpp"

namespace pellomire::app {

using PackStates = std::pair<std::mutex, std::map<std::string, PackState>>;

// The owner of one pack's entry in AppState::pack_states: while it exists the pack is preparing
// or running; dropping it frees the pack (and sends no event: whoever drops it says "idle").
class PackStateGuard {
 public:
  PackStateGuard() = default;
  PackStateGuard(std::string pack, std::shared_ptr<PackStates> states)
      : pack_(std::move(pack)), states_(std::move(states)) {}
  PackStateGuard(PackStateGuard&& o) noexcept
      : pack_(std::move(o.pack_)), states_(std::move(o.states_)) {}
  PackStateGuard& operator=(PackStateGuard&& o) noexcept;
  PackStateGuard(const PackStateGuard&) = delete;
  PackStateGuard& operator=(const PackStateGuard&) = delete;
  ~PackStateGuard() { release(); }

  const std::string& pack() const { return pack_; }
  void set(PackState state);
  // Takes the pack out of the map now (an id no longer there is no failure).
  void release();

 private:
  std::string pack_;
  std::shared_ptr<PackStates> states_;
};

// Puts the pack into the map as preparing; none when it is there already.
std::optional<PackStateGuard> claim_pack(const std::shared_ptr<PackStates>& states,
                                         const std::string& pack);

// Whether any pack of the map is running.
bool any_game_running(PackStates& states);

// "absent", null or "ask", "replace", "keep"; anything else is refused with the player's text.
core::Result<core::DefaultsAnswer, std::string> read_defaults_answer(
    const std::optional<std::string>& text);

// What the page shows of a started game.
struct LaunchSummary {
  std::string id;
  std::string name;
  std::string minecraft;
  std::string loader;
  std::string loader_version;
  std::string java_version;
  std::uint32_t libraries = 0;
  std::uint32_t content_files = 0;
  std::optional<std::string> server;
  std::optional<std::string> part;
};

// The answer of play: the game started, or the settings files the player is to decide about.
struct PlayOutcome {
  struct Started {
    LaunchSummary summary;
  };
  struct AskDefaults {
    std::vector<std::string> files;
  };
  std::variant<Started, AskDefaults> v;
};

// One run of the launch road from the preparation on: what it holds until the game is handed to
// its session or the run ends early (then the preparation lock is given back, the progress
// reporter let go and the pack freed, in that order).
struct LaunchRun {
  AppHandle* app = nullptr;
  AppState* state = nullptr;
  core::Config config;
  core::Account account;
  core::PackEntry pack;
  std::shared_ptr<ProgressReporter> progress;
  std::optional<core::RoutePingTask> routes;
  core::runtime::AsyncMutex::Guard prepare_lock;
  PackStateGuard guard;

  void end_early();
};

// The launch road of a claimed pack, from the route pings and the preparation to the game handed
// to its session. Fails with the player's text; on every end but Started it has given back the
// preparation lock and freed the pack.
core::runtime::Task<core::Result<PlayOutcome, std::string>> launch_pack(
    PackStateGuard guard, AppHandle& app, AppState& state, core::Config config,
    core::Account account, core::PackEntry pack, core::DefaultsAnswer defaults);

// The launch of a prepared pack: the pending tier, the summary and settings, the authentication
// agent, the route, the command line with its check, and the game started and handed over.
// Fails with the player's text after ending the run early.
core::runtime::Task<core::Result<PlayOutcome, std::string>> launch_prepared(
    LaunchRun run, core::PreparedPack prepared);

// Waits until none of `tasks` is open (every started game's output written and sent, or every
// game session ended); false when `limit` passed first.
bool wait_until_none_open(OpenTasks& tasks, std::chrono::milliseconds limit);

// Holds one count of `tasks` while it lives.
class OpenCount {
 public:
  explicit OpenCount(std::shared_ptr<OpenTasks> tasks) : tasks_(std::move(tasks)) {
    std::lock_guard lock(tasks_->mutex);
    ++tasks_->open;
  }
  OpenCount(OpenCount&& o) noexcept : tasks_(std::exchange(o.tasks_, nullptr)) {}
  OpenCount& operator=(OpenCount&&) = delete;
  ~OpenCount() {
    if (tasks_ == nullptr) return;
    {
      std::lock_guard lock(tasks_->mutex);
      --tasks_->open;
    }
    tasks_->ended.notify_all();
  }

 private:
  std::shared_ptr<OpenTasks> tasks_;
};

// Starts `task` on its own (runtime::spawn), counted open in `tasks` from now until it has ended.
void spawn_counted(std::shared_ptr<OpenTasks> tasks, core::runtime::Task<void> task);

void register_play_commands(Dispatcher& d);

// The launch settings of the account and the settings file for the prepared pack (before the
// agent and the route are known).
core::LaunchSettings launch_settings(const core::Account& account, const core::Config& config,
                                     const core::Manifest& manifest);

// The agent jar is one of the pack's signed files and has the manifest's SHA-1: a jar that
// anything else put into the game folder is never run with the game.
core::runtime::Task<core::Result<core::AuthAgent, std::string>> checked_auth_agent(
    const core::Manifest& manifest, std::filesystem::path game_dir);

}  // namespace pellomire::app

namespace pellomire::core::json {

template <>
struct Record<app::LaunchSummary> {
  static constexpr std::string_view expecting = "struct LaunchSummary";
  static constexpr auto fields = Fields{
      field("id", &app::LaunchSummary::id),
      field("name", &app::LaunchSummary::name),
      field("minecraft", &app::LaunchSummary::minecraft),
      field("loader", &app::LaunchSummary::loader),
      field("loaderVersion", &app::LaunchSummary::loader_version),
      field("javaVersion", &app::LaunchSummary::java_version),
      field("libraries", &app::LaunchSummary::libraries),
      field("contentFiles", &app::LaunchSummary::content_files),
      field("server", &app::LaunchSummary::server),
      field("part", &app::LaunchSummary::part),
  };
};

// Tagged by `kind`, which comes first.
template <>
struct Codec<app::PlayOutcome> {
  static bool decode(Cursor& c, app::PlayOutcome&) { return c.fail_here("not readable"); }
  static void encode(Writer& w, const app::PlayOutcome& o);
};

}  // namespace pellomire::core::json
