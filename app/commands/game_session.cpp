/*
 * Follows a started game from the hand-over to the last clean-up step. start_game_session counts
 * the session as open and spawns watch_game, which owns everything the session holds. watch_game
 * waits on three things at once, and on two of them again if the heartbeats end while the game may
 * go on. The winner becomes a GameEnd, whose kind decides whether the process is killed, whether
 * the end is reported and which notice goes out. The clean-up runs in a fixed order, so the pack
 * is free before the page hears that it is idle.
 */
#include "app/commands/game_session.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/commands/account_commands.hpp"
#include "app/commands/bugreport_commands.hpp"
#include "app/commands/commands_log.hpp"
#include "app/commands/tuning_commands.hpp"
#include "core/base/log.hpp"

namespace pellomire::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::runtime::Task;

namespace {

// Each kind but Exited makes watch_game kill the process. Only the two server kinds lead to a
// notice, and ServerBan also leaves out the end report.
enum class EndKind { Exited, PlayerClose, ServerClose, ServerBan };

struct GameEnd {
  EndKind kind = EndKind::Exited;
  // Set only from a close or ban reply of the server; a ban without a text is shown with an empty
  // one.
  std::optional<std::string> message;
};

// The process wait as a branch of a selection, whose results must be default-constructible.
Task<std::optional<core::Result<int>>> game_ended(core::StartedProcess& process) {
  co_return co_await core::wait_for_game(process);
}

GameEnd exited(const std::string& pack, std::exception_ptr error,
               const std::optional<core::Result<int>>& waited) {
  // A broken wait, a failed wait and a real exit code all give Exited, so watch_game goes on to
  // the clean-up without killing anything; they differ only in the log line.
  if (error || !waited) {
    logger().error("{}: failed to wait for the game: {}", pack, "the wait was broken off");
    return GameEnd{};
  }
  const core::Result<int>& code = *waited;
  if (!code.ok()) {
    logger().error("{}: failed to wait for the game: {}", pack, code.error());
  } else {
    logger().info("{}: the game exited with code {}", pack, *code);
  }
  return GameEnd{};
}

GameEnd closed_by_player(const std::string& pack) {
  logger().info("{}: closing the game at the player's request", pack);
  return GameEnd{EndKind::PlayerClose, std::nullopt};
}

}  // namespace

void start_game_session(GameSession session) {
  // The selection's branches and the session's own steps share one strand, so a branch that lost
  // is let go between two of its steps, never during one.
  auto strand = asio::make_strand(core::runtime::executor());
  // Taken from session.state before the session is moved away. The completion handler holds it, so
  // the session counts as open until watch_game has finished, by return or by exception.
  auto count = std::make_shared<OpenCount>(session.state->game_sessions);
  asio::co_spawn(strand, watch_game(std::move(session)), [count](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logger().error("the game session ended abnormally: {}", x.what());
    } catch (...) {
      logger().error("the game session ended abnormally");
    }
  });
}

Task<void> watch_game(GameSession s) {
  auto ex = co_await asio::this_coro::executor;
  core::StartedProcess& process = *s.game.process;
  const std::string& pack = s.pack;
  bool presence_active = true;

  // The game's attaches: one at a time, the orders that come meanwhile waiting their turn.
  auto attaches = std::make_shared<GameAttaches>();
  core::AttachCallback on_attach = [&s, attaches](std::string report) {
    spawn_counted(s.state->log_attaches, attach_logs(*s.app, *s.state, std::move(report), s.pack,
                                                     s.auth_url, s.account, attaches));
  };

  std::optional<GameEnd> end;
  {
    // The names follow the branches: wait_error and code from the game, close_error from the close
    // request, loop_error and stop from the heartbeats. order[0] is the index of the branch that
    // finished first, so 1 means the player's request. The other two are then cancelled, and the
    // group completes only when they have ended too, so their values must not be read as answers.
    auto [order, wait_error, code, close_error, loop_error, stop] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, game_ended(process), asio::deferred),
            asio::co_spawn(ex, s.close->recv(), asio::deferred),
            asio::co_spawn(ex, core::heartbeat_loop(on_attach, s.auth_url, s.account, s.presence),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)close_error;
    if (order[0] == 0) {
      end = exited(pack, wait_error, code);
    } else if (order[0] == 1) {
      end = closed_by_player(pack);
    } else if (loop_error) {
      // Not an order of the server's: the heartbeats stop, the game goes on.
      logger().error("{}: the heartbeats stopped unexpectedly", pack);
    } else if (auto* close = std::get_if<core::PresenceReply::Close>(&stop)) {
      logger().info("{}: an administrator closed the game", pack);
      end = GameEnd{EndKind::ServerClose, std::move(close->message)};
    } else if (auto* banned = std::get_if<core::PresenceReply::Banned>(&stop)) {
      logger().info("{}: the account is banned, closing the game", pack);
      end = GameEnd{EndKind::ServerBan, std::move(banned->message)};
    } else {
      logger().info("{}: the session is gone, signing out and leaving the game running", pack);
      presence_active = false;
      co_await forget_refused_session(s.state, s.account);
      emit_remote(*s.app, RemoteNotice{RemoteNotice::SignedOut{}});
    }
  }
  // Still empty when the heartbeats failed or the session was refused. The wait begins anew
  // without them; presence_active stays true after a failure, so the end is still reported, but
  // not after a refusal.
  if (!end) {
    auto [order, wait_error, code, close_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, game_ended(process), asio::deferred),
            asio::co_spawn(ex, s.close->recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)close_error;
    end = order[0] == 0 ? exited(pack, wait_error, code) : closed_by_player(pack);
  }

  if (end->kind != EndKind::Exited) {
    // A killed game's exit code says nothing.
    if (auto killed = co_await core::kill_game(process); !killed.ok())
      logger().error("{}: failed to close the game: {}", pack, killed.error());
  }
  co_await core::runtime::blocking([&] { core::remove_argument_file(s.game); });

  {
    std::lock_guard lock(s.state->game_accounts->mutex);
    s.state->game_accounts->by_pack.erase(pack);
  }
  // The entry goes before "idle" is announced: claim_pack refuses a pack that still has one, so a
  // page that starts the game again on hearing "idle" would be turned away.
  s.guard.release();
  emit_pack_state(*s.app, pack, PackState::Idle);
  // Counted with the sessions: whoever waits for the game's session to end (the CLI) waits
  // for its last heartbeat too.
  if (presence_active && end->kind != EndKind::ServerBan)
    spawn_counted(s.state->game_sessions, core::report_game_end(s.auth_url, s.account, s.presence));
  bool notice = false;
  if (end->kind == EndKind::ServerClose) {
    emit_remote(*s.app, RemoteNotice{RemoteNotice::Closed{pack, end->message}});
    notice = true;
  } else if (end->kind == EndKind::ServerBan) {
    co_await forget_refused_session(s.state, s.account);
    emit_remote(*s.app, RemoteNotice{RemoteNotice::Banned{end->message.value_or("")}});
    notice = true;
  }
  co_await suggest_tuning(*s.app, s.data_root, pack, s.game_dir);
  // Another game still running keeps the window down; a notice brings it up all the same.
  if (notice || (s.hide_on_launch && !any_game_running(*s.state->pack_states))) {
    // This pack's entry is already gone, so any_game_running sees only the others.
    s.app->unminimize_main_window();
    s.app->focus_main_window();
  }
}

}  // namespace pellomire::app
