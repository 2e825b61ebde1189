// The one application state object, made by the setup hook and handed to every command.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

enum class PackState : std::uint8_t { Idle = 0, Preparing = 1, Running = 2 };

// A broadcast channel of capacity one whose messages carry nothing: "close every running game".
// A message reaches the receivers subscribed when it was sent; with none it reaches nobody.
class CloseSignal {
 public:
  class Receiver {
   public:
    // Waits for the next message sent after this receiver was made (or after the last one it
    // received); several messages sent meanwhile count as one. A wait cancelled through the
    // awaiting task's cancellation slot (a selection that another branch won) ends with
    // asio's operation_aborted and takes nothing.
    core::runtime::Task<void> recv();

   private:
    friend class CloseSignal;
    Receiver(std::shared_ptr<CloseSignal> channel, std::uint64_t seen)
        : channel_(std::move(channel)), seen_(seen) {}
    std::shared_ptr<CloseSignal> channel_;
    std::uint64_t seen_;
  };

  static std::shared_ptr<CloseSignal> make();
  Receiver subscribe();
  // Returns how many receivers were waiting.
  std::size_t send();

 private:
  CloseSignal() = default;
  std::mutex m_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_waiter_ = 0;
  std::map<std::uint64_t, core::runtime::detail::Callback> waiters_;
  std::weak_ptr<CloseSignal> self_;
};

// The device reports of this run, by account uuid: false while one is in flight, true once one
// was sent (or given up on for this run). Shared with the reports still running.
struct DeviceReports {
  std::mutex mutex;
  std::map<std::string, bool> flags;
  // Notified whenever a report ends.
  std::condition_variable ended;
};

// The account each running game was started with, by pack. A player who signs in anew while a
// game runs leaves that game with the old tokens, which its output may carry: a bug report hides
// them too. The game session keeps its entry from the start of the game to its end.
struct GameAccounts {
  std::mutex mutex;
  std::map<std::string, core::Account> by_pack;
};

// How many of one kind of a game's background work are still going: the games' outputs on their
// way to the logs and the page (a game's output can outlast its process when a child it left
// behind holds the pipe, and so its "idle"), or the game sessions (whose end steps, the notices
// and the last heartbeat among them, come after the "idle"), or the log attaches the server
// ordered (which may outlast their game).
struct OpenTasks {
  std::mutex mutex;
  std::size_t open = 0;
  // Notified whenever one ends.
  std::condition_variable ended;
};

struct AppState {
  std::filesystem::path data_root;
  std::shared_ptr<std::pair<std::mutex, std::map<std::string, PackState>>> pack_states;
  std::shared_ptr<CloseSignal> close_signal;
  core::runtime::AsyncMutex prepare_lock;
  std::shared_ptr<DeviceReports> device_reports;
  std::shared_ptr<GameAccounts> game_accounts = std::make_shared<GameAccounts>();
  std::shared_ptr<OpenTasks> game_outputs = std::make_shared<OpenTasks>();
  std::shared_ptr<OpenTasks> game_sessions = std::make_shared<OpenTasks>();
  std::shared_ptr<OpenTasks> log_attaches = std::make_shared<OpenTasks>();

  explicit AppState(std::filesystem::path root);
};

// Sets launcher_version, logs the version and the data folder, and makes the AppState.
core::Result<std::unique_ptr<AppState>> make_app_state();

}  // namespace pellomire::app

namespace pellomire::core::json {
template <>
struct EnumNames<app::PackState> {
  static constexpr std::string_view expecting = "enum PackState";
  static constexpr std::array<std::string_view, 3> names{"idle", "preparing", "running"};
};
}  // namespace pellomire::core::json
