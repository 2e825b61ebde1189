// The game session with the real demo game on the demo Java runtime and the demo community's
// launcher API: the game's end, the player's close (close_games through the dispatcher), the
// server's close, ban and sign-out orders, the end steps in their order and the window rule.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/commands/game_session.hpp"
#include "app/commands/play_commands.hpp"
#include "app/dispatch.hpp"
#include "community/accounts.hpp"
#include "community/heartbeats.hpp"
#include "core/accounts/auth.hpp"
#include "core/foundation/config.hpp"
#include "tests/support/game_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using community::HeartbeatAnswer;
using core::runtime::block_on;
using Kind = HeartbeatAnswer::Kind;
using nlohmann::json;

class GameSessionTest : public test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_FALSE(test::demo_java().empty());
    // Pauses of their real length: a session's second heartbeat would come 20 s on, long after
    // the tests here are done with it.
    core::runtime::set_sleeper([](core::runtime::Duration d) -> core::runtime::Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
    });
    beats().clear();
    beats().clear_script();
    auto a = block_on(core::auth::authenticate(base("eu-api"), community::kDemoPlayer,
                                               community::kDemoPassword, "session-client"));
    ASSERT_TRUE(a.ok());
    account_ = *a;
    core::Config config;
    config.auth_url = base("eu-api");
    config.account = account_;
    ASSERT_TRUE(block_on(core::write_config(state_.data_root, config)).ok());
    dispatcher_.set_state(&state_);
    register_commands(dispatcher_);
  }
  void TearDown() override {
    beats().clear_script();
    NetTest::TearDown();
  }

  community::Heartbeats& beats() { return community::heartbeats(c()); }

  // The demo game of `pack` started and handed to a session, once it is ready for commands.
  fs::path start(const std::string& pack, bool hide_on_launch = false, bool wait_ready = true) {
    const fs::path game_dir = root_ / "instances" / pack;
    auto guard = claim_pack(state_.pack_states, pack);
    EXPECT_TRUE(guard);
    test::Records& records = records_[pack];
    auto game = block_on(core::start_game(test::demo_game_command(game_dir, {"-Xmx128M"}), root_,
                                          pack, 17, account_.access_token, records.sink()));
    EXPECT_TRUE(game.ok());
    guard->set(PackState::Running);
    GameSession s;
    s.app = &events_;
    s.state = &state_;
    s.data_root = root_;
    s.auth_url = base("eu-api");
    s.account = account_;
    s.presence = core::new_presence(pack);
    s.game = std::move(*game);
    s.close.emplace(state_.close_signal->subscribe());
    s.pack = pack;
    s.game_dir = game_dir;
    s.guard = std::move(*guard);
    s.hide_on_launch = hide_on_launch;
    start_game_session(std::move(s));
    if (wait_ready) {
      EXPECT_TRUE(records.wait_for("Demo game ready"));
    }
    return game_dir;
  }

  CommandResult call(const std::string& name) {
    std::promise<CommandResult> answer;
    auto f = answer.get_future();
    Invocation inv;
    inv.name = name;
    inv.respond = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_.invoke_dispatch(std::move(inv)));
    return f.get();
  }

  // The heartbeats taken so far, ended or not, of one pack.
  std::vector<bool> heartbeats(const std::string& pack) {
    std::vector<bool> out;
    for (const auto& b : beats().all())
      if (b.heartbeat["pack"] == pack) out.push_back(b.heartbeat["ended"].get<bool>());
    return out;
  }
  // Waits for what the server has taken, not for the requests it was sent: a request is logged
  // as it arrives, before its heartbeat is read.
  bool wait_for_heartbeats(std::size_t n) {
    return beats().wait_until([n](const auto& all) { return all.size() >= n; });
  }

  // The event names and kinds from the first "running"-era event on, in order.
  std::vector<std::string> story() {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) {
      if (e.name == "pellomire://state")
        out.push_back(e.payload["pack"].get<std::string>() + " " +
                      e.payload["state"].get<std::string>());
      if (e.name == "pellomire://remote") out.push_back("remote " + e.payload.dump());
    }
    return out;
  }

  std::optional<core::Account> stored_account() {
    auto config = block_on(core::read_config(state_.data_root));
    EXPECT_TRUE(config.ok());
    return config.ok() ? config->account : std::nullopt;
  }

  test::TempDir dir_;
  const fs::path root_ = dir_ / "data";
  AppState state_{root_};
  test::EventLog events_;
  Dispatcher dispatcher_{events_};
  core::Account account_;
  std::map<std::string, test::Records> records_;
  test::LogCapture log_;
};

TEST_F(GameSessionTest, AGameThatEndsByItselfIsReportedAndThePackFreed) {
  const fs::path dir = start("main", true);
  ASSERT_TRUE(wait_for_heartbeats(1));
  test::drop_demo_commands(dir, "exit 7\n");
  ASSERT_TRUE(events_.wait_for_state("main", "idle"));
  EXPECT_EQ(log_.matching("INFO pellomire_lib::commands: main: the game exited with code 7").size(),
            1u);
  EXPECT_TRUE(state_.pack_states->second.empty());
  ASSERT_TRUE(wait_for_heartbeats(2));
  EXPECT_EQ(heartbeats("main"), (std::vector<bool>{false, true}));
  EXPECT_EQ(story(), (std::vector<std::string>{"main idle"}));
  // The window was put down for the game; nothing else runs, so it comes back.
  ASSERT_TRUE(events_.wait_for_window_requests(2));
  EXPECT_EQ(events_.window_requests(), (std::vector<std::string>{"unminimize", "focus"}));
  EXPECT_TRUE(stored_account());
}

TEST_F(GameSessionTest, CloseGamesClosesEveryRunningGame) {
  start("main");
  start("test");
  ASSERT_TRUE(wait_for_heartbeats(2));
  EXPECT_EQ(call("close_games").value(), "null");
  ASSERT_TRUE(events_.wait_for_state("main", "idle"));
  ASSERT_TRUE(events_.wait_for_state("test", "idle"));
  for (const std::string pack : {"main", "test"}) {
    EXPECT_EQ(log_.matching("INFO pellomire_lib::commands: " + pack +
                            ": closing the game at the player's request")
                  .size(),
              1u);
    // A killed game's exit code is not logged.
    EXPECT_TRUE(log_.matching(pack + ": the game exited").empty());
  }
  ASSERT_TRUE(wait_for_heartbeats(4));
  EXPECT_EQ(heartbeats("main"), (std::vector<bool>{false, true}));
  EXPECT_EQ(heartbeats("test"), (std::vector<bool>{false, true}));
  EXPECT_TRUE(events_.window_requests().empty());

  // Nothing is kept for a game started afterwards.
  const fs::path dir = start("main");
  test::drop_demo_commands(dir, "exit 0\n");
  ASSERT_TRUE(events_.wait_for_state("main", "idle", 2));
  EXPECT_EQ(log_.matching("main: the game exited with code 0").size(), 1u);
}

TEST_F(GameSessionTest, TheWindowComesBackWhenTheLastGameEnds) {
  const fs::path first = start("main", true);
  start("test", true);
  test::drop_demo_commands(first, "exit 0\n");
  ASSERT_TRUE(events_.wait_for_state("main", "idle"));
  EXPECT_EQ(call("close_games").value(), "null");
  ASSERT_TRUE(events_.wait_for_state("test", "idle"));
  // Once: the first game's end left the window down while the second ran.
  ASSERT_TRUE(events_.wait_for_window_requests(2));
  EXPECT_EQ(events_.window_requests(), (std::vector<std::string>{"unminimize", "focus"}));
}

TEST_F(GameSessionTest, TheServersOrdersCloseTheGame) {
  struct Case {
    HeartbeatAnswer answer;
    std::string log;
    std::vector<std::string> story;
    std::vector<bool> heartbeats;
    bool signed_in_after;
  };
  for (const Case& k : {
           Case{{.kind = Kind::Close, .message = "  Рестарт сервера  "},
                "an administrator closed the game",
                {"main idle",
                 R"(remote {"kind":"closed","message":"Рестарт сервера","pack":"main"})"},
                {false, true},
                true},
           Case{{.kind = Kind::Close, .message = "   "},
                "an administrator closed the game",
                {"main idle", R"(remote {"kind":"closed","message":null,"pack":"main"})"},
                {false, true},
                true},
           Case{{.kind = Kind::Banned, .message = "Читы"},
                "the account is banned, closing the game",
                {"main idle", R"(remote {"kind":"banned","message":"Читы"})"},
                {false},
                false},
       }) {
    beats().clear();
    c().requests().clear();
    ASSERT_TRUE(block_on(core::write_config(state_.data_root,
                                            [&] {
                                              core::Config config;
                                              config.account = account_;
                                              return config;
                                            }()))
                    .ok());
    events_.clear();
    test::LogCapture log;
    beats().script(k.answer);
    // The order comes with the first heartbeat: the game may be gone before it is ready.
    start("main", false, false);
    ASSERT_TRUE(events_.wait_for_state("main", "idle")) << k.log;
    EXPECT_EQ(log.matching("INFO pellomire_lib::commands: main: " + k.log).size(), 1u);
    ASSERT_TRUE(events_.wait_until([](const auto& es) {
      return std::any_of(es.begin(), es.end(),
                         [](const auto& e) { return e.name == "pellomire://remote"; });
    }));
    EXPECT_EQ(story(), k.story) << k.log;
    if (k.heartbeats.size() > 1) {
      ASSERT_TRUE(wait_for_heartbeats(k.heartbeats.size()));
    }
    EXPECT_EQ(heartbeats("main"), k.heartbeats) << k.log;
    EXPECT_EQ(stored_account().has_value(), k.signed_in_after) << k.log;
    // A notice brings the window back even when it was never put down.
    ASSERT_TRUE(events_.wait_for_window_requests(2));
    EXPECT_EQ(events_.window_requests(), (std::vector<std::string>{"unminimize", "focus"}));
  }
}

TEST_F(GameSessionTest, ASignOutOrderLeavesTheGameRunningWithoutHeartbeats) {
  beats().script({.kind = Kind::Unauthorized, .message = "сессия истекла"});
  const fs::path dir = start("main", true);
  ASSERT_TRUE(events_.wait_until([](const auto& es) {
    return std::any_of(es.begin(), es.end(),
                       [](const auto& e) { return e.name == "pellomire://remote"; });
  }));
  EXPECT_EQ(story(), (std::vector<std::string>{R"(remote {"kind":"signedOut"})"}));
  EXPECT_EQ(
      log_.matching("main: the session is gone, signing out and leaving the game running").size(),
      1u);
  EXPECT_FALSE(stored_account());
  // Still running: it answers a command.
  test::drop_demo_commands(dir, "events 1\n");
  ASSERT_TRUE(records_["main"].wait_for("Printed 1 events"));
  EXPECT_EQ(state_.pack_states->second.at("main"), PackState::Running);

  test::drop_demo_commands(dir, "exit 4\n");
  ASSERT_TRUE(events_.wait_for_state("main", "idle"));
  EXPECT_EQ(log_.matching("main: the game exited with code 4").size(), 1u);
  // No end report: the server no longer takes this session.
  EXPECT_EQ(heartbeats("main"), (std::vector<bool>{false}));
  ASSERT_TRUE(events_.wait_for_window_requests(2));
  EXPECT_EQ(events_.window_requests(), (std::vector<std::string>{"unminimize", "focus"}));
}

}  // namespace
}  // namespace pellomire::app

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
