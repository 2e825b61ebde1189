/*
 * Asks game servers for their status and picks the route with the best answer. For one ping, an
 * exchange and a deadline timer run on one strand and share a connection and a one-shot result:
 * whichever sends first decides what the caller gets, and the connection is closed afterwards in
 * both cases. The exchange resolves the host, connects, sends handshake and status request, parses
 * the answer and then times a ping for the latency. Failures travel as records with `online` false
 * and an error text, so route pinging can treat them as ordinary entries. It starts one ping per
 * route, joins them in route order and compares latencies by index.
 */
#include "core/launch/status.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace pellomire::core {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;
using Clock = std::chrono::steady_clock;

// The placeholder takes the reason; `unreadable` fills it for framing faults and for JSON that
// does not parse.
constexpr std::string_view kUnreadable = "сервер ответил неразборчиво: {}";

spdlog::logger& status_log() {
  return log::target("pellomire_core::status");
}

// Whole milliseconds, rounded down: 41.9 ms gives 41, and less than 1 ms gives 0. A negative
// duration is caught first because the unsigned cast would turn it into an enormous latency.
std::uint64_t millis(Clock::duration d) {
  if (d < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ServerStatus unreadable(std::string_view why) {
  return failed_status(fmt::format(kUnreadable, why));
}

// What a failed connection means for a player, for the causes a player meets; none keeps the
// system's own words.
std::optional<std::string_view> russian_socket_cause(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "сервер отклонил соединение";
  if (ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted)
    return "сервер сбросил соединение";
  if (ec == e::timed_out) return "сервер не ответил вовремя: время ожидания вышло";
  if (ec == e::network_unreachable || ec == e::host_unreachable)
    return "сервер недоступен: нет пути к нему по сети";
  if (ec == e::eof) return "сервер закрыл соединение, ничего не ответив";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data)
    return "имя сервера не найдено (DNS не знает такого адреса)";
  return std::nullopt;
}

// When a Russian text is known, the system's message goes along as the second part of the error
// instead of being lost.
SourceError system_error(const error_code& ec) {
  SourceError library = SourceError::plain(ec.message());
  if (auto russian = russian_socket_cause(ec))
    return SourceError::russian(std::string(*russian), library);
  return library;
}

// The cause as the player reads it.
std::string socket_cause(const error_code& ec) {
  return system_error(ec).text;
}

// Reads a VarInt from the front of `bytes`: 32 bits kept, at most five bytes. None when the
// bytes end first or a fifth byte still has its high bit set.
std::optional<std::uint32_t> take_varint(std::string_view& bytes) {
  // Five groups of seven bits make 35 bits, more than 32, so they are collected in 64 and cut at
  // the return. The bytes AC 02 give 0x2C + (2 << 7) = 300.
  std::uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    // Bytes already taken stay removed from the caller's view, so after a failure the rest of the
    // packet has no usable position.
    if (bytes.empty()) return std::nullopt;
    auto b = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// The pointer leads into `j` and is good only while that document lives and stays unchanged. Null
// stands both for a missing key and for a value that is no object, which lets lookups be chained.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const nlohmann::json* at_path(const nlohmann::json& doc, std::string_view a, std::string_view b) {
  const nlohmann::json* outer = member(doc, a);
  return outer == nullptr ? nullptr : member(*outer, b);
}

// A count of 0 or more, clamped to 32 bits; anything else counts as missing.
std::optional<std::uint32_t> count_at(const nlohmann::json& doc, std::string_view a,
                                      std::string_view b) {
  const nlohmann::json* v = at_path(doc, a, b);
  // True for signed and unsigned integers alike, but not for 20.0 or "20", which therefore count
  // as missing.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else {
    auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(i);
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A negative protocol number is the sign of a server that takes no players. The unsigned test
// comes before the read as int64, since an unsigned value of 2^63 or more would turn negative
// there.
bool refuses_players(const nlohmann::json& doc) {
  const nlohmann::json* v = at_path(doc, "version", "protocol");
  return v != nullptr && v->is_number_integer() && !v->is_number_unsigned() &&
         v->get<std::int64_t>() < 0;
}

// A system clock set before 1970 gives 0 rather than a wrapped number.
std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Two packets in one buffer, sent with a single write: the handshake (id 0, protocol, host, port,
// next state 1 for status) and the status request, which has an id and no fields.
std::string handshake_and_request(const std::string& host, std::uint16_t port) {
  std::string body;
  // Appended as a char; the same byte written as a string literal would count as empty and add
  // nothing.
  body += '\x00';
  write_varint(body, kPingProtocol);
  write_varint(body, static_cast<std::uint32_t>(host.size()));
  body += host;
  // High byte first: port 25565 is 0x63DD and goes out as 63 DD.
  body += static_cast<char>(port >> 8);
  body += static_cast<char>(port & 0xFF);
  body += '\x01';
  std::string out = frame_packet(body);
  // Length 1, then id 0. The explicit size of 2 keeps the zero byte, at which a plain literal
  // would end.
  out += std::string_view("\x01\x00", 2);
  return out;
}

// The connection of one ping, shared between the exchange and its deadline. Both run on one
// strand, so closing it from the deadline never races the exchange.
struct PingConnection {
  // With the strand as the socket's executor, its completions run there too, next to the
  // deadline's handler.
  explicit PingConnection(const asio::strand<asio::any_io_executor>& s) : socket(s) {}
  tcp::socket socket;
  // Closing alone does not stop the exchange, because async_connect opens a closed socket again.
  // The exchange checks this flag before each attempt.
  bool expired = false;

  // Pending operations on the socket end with an error. Calling it again on a closed socket is
  // harmless, and `ping_server_status` relies on that for its cleanup.
  void expire() {
    expired = true;
    error_code ignored;
    socket.close(ignored);
  }
};

Task<Result<std::vector<tcp::endpoint>, SourceError>> resolve(std::string host,
                                                              std::uint16_t port) {
  error_code ec;
  // A host written as an IP address needs no lookup and skips the blocking call.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // The system's resolver blocks; the deadline does not wait for it.
  auto lookup = [host, port]() -> Result<std::vector<tcp::endpoint>, SourceError> {
    // A context of its own gives the synchronous lookup what it needs without touching the
    // runtime's from this thread; it is never run.
    asio::io_context local;
    tcp::resolver resolver(local);
    error_code rec;
    auto results = resolver.resolve(host, std::to_string(port), rec);
    if (rec) return system_error(rec);
    std::vector<tcp::endpoint> out;
    for (const auto& r : results)
      out.push_back(r.endpoint());
    return out;
  };
  auto found = co_await runtime::blocking(std::move(lookup));
  co_return found;
}

Task<ServerStatus> exchange(std::string host, std::uint16_t port,
                            std::shared_ptr<PingConnection> conn) {
  auto connect_failed = [](std::string_view why) {
    return failed_status(fmt::format("не удалось подключиться: {}", why));
  };
  auto addresses = co_await resolve(host, port);
  // `expired` is set only once the result has been sent or received, so this empty record reaches
  // nobody.
  if (conn->expired) co_return ServerStatus{};
  if (!addresses.ok()) co_return connect_failed(addresses.error().text);
  if (addresses->empty()) co_return connect_failed("could not resolve to any address");

  error_code ec;
  // Addresses are tried one by one in the resolver's order until one connects. The list is not
  // empty here, so `ec` afterwards holds the outcome of the last attempt, and that is the failure
  // the player reads.
  for (const auto& endpoint : *addresses) {
    if (conn->expired) co_return ServerStatus{};
    // A failed attempt leaves the socket open for its address family. Closing it lets the next
    // async_connect open it anew, for example for IPv4 after IPv6.
    if (conn->socket.is_open()) conn->socket.close(ec);
    co_await conn->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) co_return connect_failed(socket_cause(ec));

  const std::string request = handshake_and_request(host, port);
  // Started before the write, so that the trip covers request and answer; it is the spare latency
  // when the ping goes wrong.
  const auto status_start = Clock::now();
  co_await asio::async_write(conn->socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return connect_failed(socket_cause(ec));

  auto packet = co_await read_packet(conn->socket);
  const auto status_trip = Clock::now() - status_start;
  if (!packet.ok()) co_return unreadable(packet.error().text);
  ServerStatus status = read_status_response(*packet);
  // An unreadable answer or a refusal is final, and no ping is sent after it.
  if (!status.online) co_return status;

  // The ping carries the wall-clock time; the server sends the same eight bytes back.
  const std::uint64_t stamp = unix_millis();
  // Kept without its length prefix: id 1 and eight bytes, highest first. `read_packet` strips the
  // prefix too, so the pong can be compared with it directly.
  std::string ping;
  ping += '\x01';
  for (int shift = 56; shift >= 0; shift -= 8)
    ping += static_cast<char>((stamp >> shift) & 0xFF);
  const auto ping_start = Clock::now();
  std::string ping_packet = frame_packet(ping);
  std::string why;
  co_await asio::async_write(conn->socket, asio::buffer(ping_packet),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    why = socket_cause(ec);
  } else {
    auto pong = co_await read_packet(conn->socket);
    if (!pong.ok()) {
      why = pong.error().text;
    } else if (*pong != ping) {
      why = "на ping пришёл чужой ответ";
    }
  }
  // An empty `why` means the pong matched. A failed ping costs only precision: the server stays
  // online, timed by its status answer, which also includes the time the server took to write it.
  if (why.empty()) {
    status.latencyMs = millis(Clock::now() - ping_start);
  } else {
    status_log().debug("{}:{} did not answer the ping ({}), timing the status instead", host, port,
                       why);
    status.latencyMs = millis(status_trip);
  }
  co_return status;
}

}  // namespace

ServerStatus failed_status(std::string error) {
  ServerStatus s;
  s.error = std::move(error);
  return s;
}

// Every byte but the last has its high bit set. 300 is written as AC (0x2C with the bit) and then
// 02; 0 still takes one byte.
void write_varint(std::string& buffer, std::uint32_t value) {
  while (value >= 0x80) {
    buffer += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buffer += static_cast<char>(value);
}

std::string frame_packet(std::string_view body) {
  std::string out;
  // Five bytes are the longest prefix a 32-bit length can need.
  out.reserve(body.size() + 5);
  write_varint(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

Task<Result<std::string, SourceError>> read_packet(tcp::socket& conn) {
  std::uint64_t length = 0;
  // The prefix is read one byte at a time because its length is unknown until a byte without the
  // high bit arrives; a larger read could swallow part of the body.
  for (int i = 0;; ++i) {
    // Tested before reading, so five bytes that all announce another are refused without waiting
    // for a sixth.
    if (i == 5) co_return SourceError::plain("длина пакета длиннее пяти байт");
    std::array<unsigned char, 1> b{};
    error_code ec;
    co_await asio::async_read(conn, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return SourceError::plain("unexpected end of file");
    if (ec) co_return system_error(ec);
    length |= static_cast<std::uint64_t>(b[0] & 0x7F) << (7 * i);
    if ((b[0] & 0x80) == 0) break;
  }
  // Checked before the buffer exists: a server cannot make us allocate what it announces.
  if (length > kMaxPacketBytes) co_return SourceError::plain("пакет больше мегабайта");
  std::string packet(static_cast<std::size_t>(length), '\0');
  // An empty packet is complete already. As a status answer it fails later, for want of an id.
  if (length == 0) co_return packet;
  error_code ec;
  co_await asio::async_read(conn, asio::buffer(packet),
                            asio::redirect_error(asio::use_awaitable, ec));
  // async_read fills the whole buffer or reports an error, so this end of stream means a packet
  // cut short.
  if (ec == asio::error::eof) co_return SourceError::plain("early eof");
  if (ec) co_return system_error(ec);
  co_return packet;
}

// Recurses through arrays and "extra" in document order: {"text": "A", "extra": ["B", {"text":
// "C"}]} gives "ABC". Numbers, booleans and null add nothing.
std::string chat_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array()) {
    for (const auto& item : value)
      out += chat_text(item);
  } else if (value.is_object()) {
    if (const auto* text = member(value, "text"); text != nullptr && text->is_string())
      out += text->get<std::string>();
    if (const auto* extra = member(value, "extra")) out += chat_text(*extra);
  }
  return out;
}

std::string strip_formatting(std::string_view text) {
  constexpr std::string_view kSection = "\xC2\xA7";  // U+00A7
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kSection.size()) == kSection) {
      i += kSection.size();
      // Skips a whole UTF-8 character, since stepping one byte could leave half of a longer one. A
      // sign at the very end is dropped alone.
      if (i < text.size()) i += utf8_char_length(text, i);
      continue;
    }
    out += text[i++];
  }
  // The copy is needed because the trimmed view points into the local `out`.
  return std::string(trim_white_space(out));
}

std::string newlines_to_spaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// `packet` is a local view that each take_varint call shortens, so the reads must stay in wire
// order: id, string length, string.
ServerStatus read_status_response(std::string_view packet) {
  auto id = take_varint(packet);
  if (!id || *id != 0) return unreadable("не тот пакет вместо статуса");
  auto length = take_varint(packet);
  if (!length) return unreadable("нет длины строки");
  if (packet.size() < *length) return unreadable("строка обрезана");
  // Bytes after the string are ignored.
  auto doc = json::from_text<nlohmann::json>(packet.substr(0, *length));
  if (!doc.ok()) return unreadable(doc.error().text());

  std::optional<std::string> motd;
  // A description that is missing, or empty once its codes are gone, leaves the message absent.
  if (const auto* description = member(*doc, "description")) {
    std::string text = strip_formatting(chat_text(*description));
    if (!text.empty()) motd = std::move(text);
  }
  // Decided before any count is read, so a refusing server yields a bare failure, with its message
  // on one line as the reason.
  if (refuses_players(*doc)) {
    return failed_status(
        motd ? fmt::format("сервер не принимает игроков: {}", newlines_to_spaces(*motd))
             : std::string("сервер не принимает игроков"));
  }
  ServerStatus s;
  s.online = true;
  // Counts of a wrong type are left absent without spoiling the rest of the answer.
  s.players = count_at(*doc, "players", "online");
  s.maxPlayers = count_at(*doc, "players", "max");
  s.motd = std::move(motd);
  if (const auto* name = at_path(*doc, "version", "name"); name != nullptr && name->is_string())
    s.version = strip_formatting(name->get<std::string>());
  return s;
}

Task<ServerStatus> ping_server_status(std::string host, std::uint16_t port) {
  auto strand = asio::make_strand(runtime::executor());
  // Shared ownership, because the exchange and the timer's handler can each outlive this
  // coroutine's wait.
  auto conn = std::make_shared<PingConnection>(strand);
  auto result = std::make_shared<runtime::OneShot<ServerStatus>>();

  // An exception from the exchange also becomes an answer, so the receiver below is not left
  // waiting.
  asio::co_spawn(strand, exchange(host, port, conn),
                 [result](std::exception_ptr e, ServerStatus s) {
                   result->send(e ? failed_status("не удалось опросить сервер") : std::move(s));
                 });
  // The deadline covers every step as one; when it passes first, the connection goes, and with
  // it whatever the exchange was waiting for. A name lookup still running ends on its own.
  auto deadline = std::make_shared<asio::steady_timer>(strand, kPingLimit);
  deadline->async_wait([result, conn](error_code ec) {
    // An error here means the timer was cancelled after an answer had come.
    if (ec) return;
    if (result->send(failed_status("сервер не ответил за 5 секунд"))) conn->expire();
  });

  ServerStatus status = co_await result->receive();
  // Posted because this coroutine need not be on the strand, while the timer and the socket may be
  // touched only there. The capture keeps both alive until then.
  asio::post(strand, [deadline, conn] {
    deadline->cancel();
    conn->expire();
  });
  co_return status;
}

// ---------------------------------------------------------------------------------------------
// Routes

Task<ServerStatus> ping_route(Route route) {
  ServerStatus s = co_await ping_server_status(route.host, route.port);
  // Set on failed pings as well, so a record always tells which route it belongs to.
  s.route = route.id;
  co_return s;
}

// An online server without a latency counts as the slowest possible. With 80, offline, 40, 40 the
// result is index 2: 40 beats 80, and the second 40 is not strictly smaller.
std::size_t choose_route(const std::vector<ServerStatus>& statuses) {
  std::optional<std::size_t> best;
  auto latency = [&](std::size_t i) {
    return statuses[i].latencyMs.value_or(std::numeric_limits<std::uint64_t>::max());
  };
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (!statuses[i].online) continue;
    if (!best || latency(i) < latency(*best)) best = i;
  }
  return best.value_or(0);
}

Task<std::optional<RoutePing>> ping_routes(std::vector<Route> routes,
                                           std::optional<std::string> configured) {
  if (routes.empty()) co_return std::nullopt;
  if (configured) {
    // A configured id that the pack does not list falls through to the contest of all routes.
    for (const Route& r : routes) {
      if (r.id != *configured) continue;
      ServerStatus pinned = co_await ping_route(r);
      co_return RoutePing{r, std::move(pinned)};
    }
  }
  // Every route at once: the choice takes no longer than the slowest single ping.
  std::vector<runtime::JoinHandle<ServerStatus>> pings;
  pings.reserve(routes.size());
  for (const Route& r : routes)
    pings.push_back(runtime::spawn_joinable(ping_route(r)));
  std::vector<ServerStatus> statuses;
  statuses.reserve(routes.size());
  // Joining in route order keeps statuses[i] paired with routes[i], on which the chosen index
  // depends. It costs no time, as all pings are already running.
  for (std::size_t i = 0; i < pings.size(); ++i) {
    auto s = co_await pings[i].join();
    // A ping that ended abnormally still gets an entry, or the later ones would shift to the wrong
    // route.
    if (!s) {
      s = failed_status("не удалось опросить сервер");
      s->route = routes[i].id;
    }
    statuses.push_back(std::move(*s));
  }
  std::size_t chosen = choose_route(statuses);
  co_return RoutePing{routes[chosen], std::move(statuses[chosen])};
}

Task<std::optional<RoutePing>> RoutePingTask::join() {
  if (!handle_.valid()) co_return std::nullopt;
  auto result = co_await handle_.join();
  // A task that ended abnormally counts as a pack without routes.
  co_return result ? std::move(*result) : std::nullopt;
}

RoutePingTask ping_routes_task(std::vector<Route> routes, std::optional<std::string> configured) {
  return RoutePingTask(
      runtime::spawn_joinable(ping_routes(std::move(routes), std::move(configured))));
}

}  // namespace pellomire::core
