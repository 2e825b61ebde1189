// The community's game servers, for the launcher's server list ping: the real one (the npm
// package minecraft-protocol, run by Node from community/peers/) and scripted bad ones that
// answer wrongly on purpose. Each listens on 127.0.0.1 and a port of its own; the routes of the
// demo index point at none of them until a test or the demo says so (`set_route_address` in
// catalogue.hpp), and meanwhile at a port that refuses every connection.
//
//   auto real = game_servers(c).start_peer({.players = 3});
//   auto bad = game_servers(c).start(*named_game_script("silence"));
//   set_route_address(c, "main", "eu", "127.0.0.1", real.port);
//
// Control endpoint (JSON):
//   POST   /control/game-servers       {"kind": "peer", "motd"?, "motd_json"?, "players"?,
//                                       "max_players"?, "version"?}
//                                      or {"kind": a script name}
//                                      or {"status": a status document (text), "pong"?:
//                                       "none"|"echo"|"wrong", "hang_up"?: bool}
//                                      -> {"id", "kind", "host", "port", "connections"}
//   GET    /control/game-servers       every server running, as above
//   DELETE /control/game-servers/{id}  stops one (404 when there is none)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellomire::community {

class Community;

// What a scripted server does with every connection: it reads the client's handshake and status
// request, sends `answer` as it stands, then answers the ping as `pong` says and then closes the
// connection or keeps it open without a word until the client goes.
struct GameScript {
  enum class Pong : std::uint8_t { None, Echo, Wrong };
  std::string answer{};
  Pong pong = Pong::None;
  bool hang_up = false;
  // When not zero, the answer goes out one byte at a time with this pause before each.
  std::chrono::milliseconds drip{0};
};

// A status answer as a server sends it: packet id 0 and the document as a string, framed.
std::string status_packet(std::string_view document);
// The length prefix of a packet.
std::string varint(std::uint32_t value);

// The scripts by name:
//   "silence"    reads the request and never answers;
//   "cut"        announces a whole status answer, sends half of it and hangs up;
//   "oversized"  announces a packet one byte over 1 MiB and sends nothing more;
//   "wrong-id"   answers a status document under packet id 1;
//   "bad-json"   answers a status string that is not JSON.
// The last three keep the connection open: a client must fail at once, not wait.
std::optional<GameScript> named_game_script(std::string_view name);
std::vector<std::string> game_script_names();

// The real game server's answer.
struct PeerOptions {
  // The message of the day as text (with formatting codes), or as a chat component (JSON).
  std::string motd =
      "\xC2\xA7"
      "6Демо-сервер\xC2\xA7r сообщества Pellomire\n\xC2\xA7"
      "7Заходите!";
  std::optional<std::string> motd_json{};
  unsigned players = 3;
  unsigned max_players = 20;
  std::string version = "1.20.1";
};

struct GameServerInfo {
  std::uint64_t id = 0;
  std::string kind;
  std::uint16_t port = 0;
  // Connections accepted so far.
  std::uint64_t connections = 0;
};
nlohmann::json game_server_json(const GameServerInfo& info);

class GameServers {
 public:
  GameServers();
  ~GameServers();
  GameServers(const GameServers&) = delete;
  GameServers& operator=(const GameServers&) = delete;

  // Starts a scripted server; it accepts connections when this returns.
  GameServerInfo start(GameScript script, std::string kind = "script");
  // Starts the real game server under Node and returns once it listens. Throws
  // std::runtime_error when it cannot start (Node or community/peers/node_modules missing:
  // `npm --prefix community/peers ci` installs them).
  GameServerInfo start_peer(const PeerOptions& options = {});
  // Stops a server; false when there is none of that id.
  bool stop(std::uint64_t id);
  std::optional<GameServerInfo> info(std::uint64_t id) const;
  std::vector<GameServerInfo> list() const;
  // The handshake and status request of the latest connection that sent both, as they came
  // (scripted servers only).
  std::string last_request(std::uint64_t id) const;
  void stop_all();

  // A port of 127.0.0.1 that refuses every connection while the community runs: a socket bound
  // to it that never listens, so no other program can take it meanwhile.
  std::uint16_t closed_port() const { return closed_port_; }

  // One running server, scripted or real.
  class Server;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int closed_fd_ = -1;
  std::uint16_t closed_port_ = 0;
};

GameServers& game_servers(const Community& community);

// Makes the community's game servers and their control routes. Before the catalogue: the demo
// routes point at the closed port.
void register_game_servers(Community& community);

}  // namespace pellomire::community
