// The status of the community's game servers: the game's server list ping on one TCP connection
// (handshake, status request and answer, then a ping for the latency), and the choice of the
// route a player goes through.
//
// A ping never fails to its caller: every failure becomes the Russian `error` of the returned
// record. One limit of five seconds covers the whole exchange, whatever the server sends or
// keeps back, and no read takes more than one packet of at most 1 MiB, whose announced length
// is checked before anything is allocated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/packs.hpp"
#include "core/error.hpp"

namespace pellomire::core {

// The protocol version the handshake announces.
inline constexpr std::uint32_t kPingProtocol = 775;
// The limit of one whole ping, from the name lookup to the pong.
inline constexpr std::chrono::seconds kPingLimit{5};
// The largest packet a server may send (its announced length; this one is still read).
inline constexpr std::uint32_t kMaxPacketBytes = 1024 * 1024;

struct ServerStatus {
  // The server answered and accepts players.
  bool online = false;
  std::optional<std::uint32_t> players;
  std::optional<std::uint32_t> maxPlayers;
  // The message of the day as plain text, formatting codes removed.
  std::optional<std::string> motd;
  // One round trip in whole milliseconds.
  std::optional<std::uint64_t> latencyMs;
  std::optional<std::string> version;
  // What went wrong, for the player.
  std::optional<std::string> error;
  // The route through which the server was reached; set by route pinging.
  std::optional<std::string> route;

  bool operator==(const ServerStatus&) const = default;
};

// The record of a failure.
ServerStatus failed_status(std::string error);

// Appends the VarInt of the value (1 to 5 bytes, seven bits each, lowest group first).
void write_varint(std::string& buffer, std::uint32_t value);
// The VarInt of the body's length followed by the body.
std::string frame_packet(std::string_view body);
// Reads one packet and gives its bytes after the length prefix. The errors' texts are the
// player's: "unexpected end of file" before the length, "early eof" inside the packet,
// "длина пакета длиннее пяти байт", "пакет больше мегабайта", or the system's.
runtime::Task<Result<std::string, SourceError>> read_packet(boost::asio::ip::tcp::socket& conn);

// The plain text of a chat component: strings, arrays joined, objects' "text" then "extra".
std::string chat_text(const nlohmann::json& value);
// The text without "§" and the character after each, trimmed of white space.
std::string strip_formatting(std::string_view text);
std::string newlines_to_spaces(std::string_view text);

// What one status answer (the packet after its length) says: online with what the document
// tells (no latency yet), the refusal of a server that takes no players, or why it cannot be
// read.
ServerStatus read_status_response(std::string_view packet);

// Asks one game server for its status. Never fails; ends within about five seconds.
runtime::Task<ServerStatus> ping_server_status(std::string host, std::uint16_t port);

// ---------------------------------------------------------------------------------------------
// Routes

struct RoutePing {
  Route route;
  ServerStatus status;
};

// ping_server_status of the route's address, with `route` set to the route's id.
runtime::Task<ServerStatus> ping_route(Route route);

// Which of the statuses (in route order) wins: the first online one, replaced only by a later
// online one with a strictly smaller latency; the first when none is online. `statuses` must not
// be empty.
std::size_t choose_route(const std::vector<ServerStatus>& statuses);

// The route the player goes through with its status: the configured route alone when the pack
// has it (byte for byte), whatever it answers; otherwise every route at once and the best
// answer. None for a pack without routes, without a packet sent.
runtime::Task<std::optional<RoutePing>> ping_routes(std::vector<Route> routes,
                                                    std::optional<std::string> configured);

// `ping_routes` running in the background from the start of a launch; the launch joins it once,
// before it builds the game's command line. Dropping it without joining lets the pings end on
// their own and discards the result.
class RoutePingTask {
 public:
  explicit RoutePingTask(runtime::JoinHandle<std::optional<RoutePing>> handle)
      : handle_(std::move(handle)) {}
  // The chosen route and its status; none when the pack has no routes or the task failed.
  runtime::Task<std::optional<RoutePing>> join();

 private:
  runtime::JoinHandle<std::optional<RoutePing>> handle_;
};

// Starts pinging copies of the pack's routes with the configured route id (Config.route).
RoutePingTask ping_routes_task(std::vector<Route> routes, std::optional<std::string> configured);

}  // namespace pellomire::core

namespace pellomire::core::json {

// All eight members, always; an absent value is null.
template <>
struct Record<ServerStatus> {
  static constexpr std::string_view expecting = "struct ServerStatus";
  static constexpr auto fields = Fields{
      field("online", &ServerStatus::online),         field("players", &ServerStatus::players),
      field("maxPlayers", &ServerStatus::maxPlayers), field("motd", &ServerStatus::motd),
      field("latencyMs", &ServerStatus::latencyMs),   field("version", &ServerStatus::version),
      field("error", &ServerStatus::error),           field("route", &ServerStatus::route),
  };
};

}  // namespace pellomire::core::json
