// The server list ping against the real game server (the npm package minecraft-protocol, run by
// the demo community) and the community's scripted bad servers, the reading of status answers,
// the route choice and the ping_server command over the demo community's signed index.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "community/catalogue.hpp"
#include "community/game_servers.hpp"
#include "core/foundation/config.hpp"
#include "core/launch/status.hpp"
#include "tests/support/command_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {
namespace {

namespace fs = std::filesystem;
using community::GameScript;
using core::ServerStatus;
using core::runtime::block_on;
using core::runtime::Task;
using Clock = std::chrono::steady_clock;

// The text a ping must end with once core::kPingLimit cuts it off. It names five seconds, so a
// change of the limit has to change this text too.
constexpr const char* kTimedOut = "сервер не ответил за 5 секунд";

// Two hex digits a byte. The loop variable is unsigned because a byte such as 0xac would be
// negative where char is signed and would not print as "ac".
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

std::string goldcraft_status() {
  return read_file(fs::path(PELLOMIRE_SOURCE_DIR) / "tests/data/server-ping/goldcraft-status.json");
}

// The packet after its length prefix.
std::string unframed(const std::string& framed) {
  // The prefix is a varint: each byte but its last has the high bit set. For a 300-byte body the
  // prefix is ac 02; the loop drops ac, and the line after it drops 02. The input must be a whole
  // frame, since front() needs at least one byte.
  std::string_view rest = framed;
  while (static_cast<unsigned char>(rest.front()) & 0x80)
    rest.remove_prefix(1);
  rest.remove_prefix(1);
  return std::string(rest);
}

// The expected status of a failed ping. It starts from core::failed_status, so a comparison with
// it also covers the members that a failure leaves unset.
ServerStatus offline(std::string error, std::optional<std::string> route = std::nullopt) {
  ServerStatus s = core::failed_status(std::move(error));
  s.route = std::move(route);
  return s;
}

std::string unreadable(std::string_view why) {
  return fmt::format("сервер ответил неразборчиво: {}", why);
}

TEST(StatusWireTest, VarIntsAndFrames) {
  // Seven bits a byte, the lowest first, with the high bit set on all but the last. 775 is 6 * 128
  // + 7, so it becomes 87 06. The other values sit at the points where the length grows, such as
  // 127 and 128, and at the largest 32-bit value, which takes five bytes.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {775, "8706"},
      {25565, "ddc701"},
      {2097151, "ffff7f"},
      {2147483647, "ffffffff07"},
      {4294967295, "ffffffff0f"},
  };
  for (const auto& [value, bytes] : cases) {
    // The string already holds one byte, 78 in hex, which shows that write_varint appends and
    // leaves what was there alone.
    std::string out = "x";
    core::write_varint(out, value);
    EXPECT_EQ(hex(out), "78" + bytes) << value;
  }
  EXPECT_EQ(hex(core::frame_packet("")), "00");
  // 300 is 2 * 128 + 44, so the prefix is ac 02, and 61 is the first "a" of the body.
  EXPECT_EQ(hex(core::frame_packet(std::string(300, 'a'))).substr(0, 6), "ac0261");
}

TEST(StatusWireTest, TextOfChatComponentsAndFormattingCodes) {
  // Text comes from strings, from "text" and from "extra", which may be an array or a single
  // component. Numbers, null and booleans add nothing, even as the value of "text", so the third
  // document gives only "x" and "y".
  const std::vector<std::pair<std::string, std::string>> chats = {
      {R"("plain")", "plain"},
      {R"({"text": "A", "extra": [{"text": "B"}, "C"]})", "ABC"},
      {R"({"extra": {"text": "x", "extra": [1, null, true, ["y"]]}, "text": 5})", "xy"},
      {R"({"translate": "menu.title", "with": ["a"]})", ""},
      {R"([])", ""},
      {R"(42)", ""},
  };
  for (const auto& [doc, text] : chats)
    EXPECT_EQ(core::chat_text(nlohmann::json::parse(doc)), text) << doc;

  // A section sign takes the one character after it, whatever that is: of three signs before "ab"
  // the first takes the second and the third takes "a", which leaves "b". White space goes from
  // both ends after the codes are gone, the ideographic and the no-break space included. Some
  // literals are split because a hex escape would otherwise swallow a following digit or letter
  // such as "6" or "a".
  const std::vector<std::pair<std::string, std::string>> stripped = {
      {"\xC2\xA7"
       "6Gold\xC2\xA7r text",
       "Gold text"},
      {"\xC2\xA7\xD0\x96x", "x"},  // the character after "§" goes whole, Cyrillic or not
      {"  \xE3\x80\x80 a \xC2\xA7l \xC2\xA0", "a"},
      {"end\xC2\xA7", "end"},
      {"\xC2\xA7\xC2\xA7"
       "ab",
       "ab"},
      {"\xC2\xA7\xC2\xA7\xC2\xA7"
       "ab",
       "b"},
  };
  for (const auto& [text, want] : stripped)
    EXPECT_EQ(core::strip_formatting(text), want) << text;
  // Only the line feed turns into a space; the carriage return stays.
  EXPECT_EQ(core::newlines_to_spaces("a\nb\r\nc"), "a b\r c");
}

TEST(StatusWireTest, ReadingStatusAnswers) {
  auto online = [](std::optional<std::uint32_t> players, std::optional<std::uint32_t> max,
                   std::optional<std::string> motd, std::optional<std::string> version) {
    ServerStatus s;
    s.online = true;
    s.players = players;
    s.maxPlayers = max;
    s.motd = std::move(motd);
    s.version = std::move(version);
    return s;
  };
  // status_packet returns a framed packet, while read_status_response takes one without its
  // length, so the prefix is removed in between.
  auto doc = [](std::string_view d) { return unframed(community::status_packet(d)); };
  struct Case {
    std::string name;
    std::string packet;
    ServerStatus want;
  };
  // Members of the wrong type or range are dropped one by one and the server still counts as
  // online: 2.5, -1 and "20" give no count, while 5000000000 is capped at 4294967295. A version
  // name made only of codes stays as an empty string, but such a motd becomes absent. A negative
  // protocol means a refusal, and its motd joins the error with the newline turned into a space. A
  // packet id may take up to five bytes, so 80 80 80 80 00 is still 0. Packets with a zero byte
  // need the explicit length, or the literal would end there.
  const std::vector<Case> cases = {
      {"a real answer", doc(goldcraft_status()),
       online(
           0, 2023,
           "---|!\\!GOLDCRAFT.IR!\\!|---          v1.20.1\n                   New World To Enjoy",
           "Waterfall 1.8.x, 1.9.x, 1.10.x, 1.11.x, 1.12.x, 1.13.x, 1.14.x, 1.15.x, 1.16.x, "
           "1.17.x, 1.18.x, 1.19.x, 1.20.x")},
      {"an empty object", doc("{}"), online({}, {}, {}, {})},
      {"a string", doc(R"("status")"), online({}, {}, {}, {})},
      {"big and odd counts",
       doc(R"({"players": {"online": 5000000000, "max": 2.5}, "version": {"name": "§c"}})"),
       online(4294967295u, {}, {}, "")},
      {"negative counts, a name that is no text",
       doc(R"({"players": {"online": -1, "max": "20"}, "version": {"name": 1, "protocol": 1.5}})"),
       online({}, {}, {}, {})},
      {"a motd of codes and spaces", doc(R"({"description": "§a  §l ", "version": 7})"),
       online({}, {}, {}, {})},
      {"the last of repeated members", doc(R"({"players": {"online": 1, "online": 2}})"),
       online(2, {}, {}, {})},
      {"bytes after the string", doc(R"({"players": {"max": 9}})") + "trailing",
       online({}, 9, {}, {})},
      {"white space after the document", doc("{}  \n"), online({}, {}, {}, {})},
      {"a refusal with a motd",
       doc(R"({"version": {"protocol": -1, "name": "x"}, "players": {"online": 3},)"
           R"( "description": {"text": "§cЗакрыто\nна ремонт"}})"),
       offline("сервер не принимает игроков: Закрыто на ремонт")},
      {"a refusal without one", doc(R"({"version": {"protocol": -2}})"),
       offline("сервер не принимает игроков")},
      {"an empty packet", "", offline(unreadable("не тот пакет вместо статуса"))},
      {"packet id 1", "\x01\x02{}", offline(unreadable("не тот пакет вместо статуса"))},
      {"a packet id of six bytes", std::string("\x80\x80\x80\x80\x80\x00", 6),
       offline(unreadable("не тот пакет вместо статуса"))},
      {"packet id 0 written long", std::string("\x80\x80\x80\x80\x00\x02{}", 8),
       online({}, {}, {}, {})},
      {"no string length", std::string("\x00", 1), offline(unreadable("нет длины строки"))},
      {"a cut string", std::string("\x00\x05{}", 4), offline(unreadable("строка обрезана"))},
      {"no JSON", doc("{\"a\": }"),
       offline(unreadable("unexpected '}'; expected '[', '{', or a literal at line 1 column 7"))},
      {"nested too deep", doc(std::string(129, '[') + std::string(129, ']')),
       offline(unreadable("recursion limit exceeded at line 1 column 129"))},
  };
  for (const auto& c : cases) {
    ServerStatus got = core::read_status_response(c.packet);
    // Comparing the JSON form checks all members at once, the null ones included, and prints both
    // sides in a readable way on failure.
    EXPECT_EQ(core::json::to_compact(got), core::json::to_compact(c.want)) << c.name;
  }
  // Nesting up to the limit is fine.
  EXPECT_TRUE(
      core::read_status_response(doc(std::string(128, '[') + std::string(128, ']'))).online);
}

TEST(StatusWireTest, JsonFormHasEveryMember) {
  // Only some members are set, to show that the unset ones are written as null instead of being
  // left out, and that the order is fixed.
  ServerStatus s;
  s.online = true;
  s.players = 1;
  s.latencyMs = 12;
  s.route = "eu";
  EXPECT_EQ(core::json::to_compact(s),
            R"({"online":true,"players":1,"maxPlayers":null,"motd":null,"latencyMs":12,)"
            R"("version":null,"error":null,"route":"eu"})");
}

// ---------------------------------------------------------------------------------------------
// Over the wire

class StatusTest : public NetTest {
 protected:
  // The community is shared by the tests of the run, so whatever a test started or published is
  // undone here: its servers stop, the route addresses go back and the demo catalogue is published
  // again. Without this a later test would meet edited documents or routes to stopped servers.
  void TearDown() override {
    for (auto id : started_)
      servers().stop(id);
    community::reset_route_addresses(c());
    community::publish_demo_catalogue(c());
    NetTest::TearDown();
  }

  community::GameServers& servers() { return community::game_servers(c()); }

  // Starts a server and notes its id for TearDown. Tests should start scripted servers through
  // here, or the server outlives its test.
  community::GameServerInfo scripted(GameScript script) {
    auto info = servers().start(std::move(script));
    started_.push_back(info.id);
    return info;
  }
  community::GameServerInfo named(const std::string& name) {
    auto script = community::named_game_script(name);
    // An assertion that returns early works only in a void function. An unknown name is therefore
    // recorded as a failure, and the default script lets the test run on to its end.
    EXPECT_TRUE(script) << name;
    return scripted(script.value_or(GameScript{}));
  }
  // A server that answers like a good one: a document and the ping.
  community::GameServerInfo good(std::string_view document = R"({"players":{"online":1}})") {
    return scripted(
        GameScript{.answer = community::status_packet(document), .pong = GameScript::Pong::Echo});
  }
  community::GameServerInfo peer(const community::PeerOptions& options = {}) {
    auto info = servers().start_peer(options);
    started_.push_back(info.id);
    return info;
  }
  std::uint64_t connections(const community::GameServerInfo& s) {
    // The count shows whether a ping reached this server at all and whether it connected more than
    // once.
    return servers().info(s.id).value().connections;
  }

  static ServerStatus ping(std::uint16_t port, std::string host = "127.0.0.1") {
    return block_on(core::ping_server_status(std::move(host), port));
  }

  // Filled by scripted() and peer(), emptied of use by TearDown.
  std::vector<std::uint64_t> started_;
};

TEST_F(StatusTest, TheRealServerAnswersOnlinePlayersMotdAndLatency) {
  auto real = peer();
  // One address that needs no lookup and one name that does.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    ServerStatus s = ping(real.port, host);
    EXPECT_TRUE(s.online) << host << ": " << s.error.value_or("");
    EXPECT_EQ(s.players, 3u);
    EXPECT_EQ(s.maxPlayers, 20u);
    EXPECT_EQ(s.motd, "Демо-сервер сообщества Pellomire\nЗаходите!");
    EXPECT_EQ(s.version, "1.20.1");
    EXPECT_TRUE(s.latencyMs.has_value());
    // An absent latency becomes 99999, which fails the bound instead of throwing on access.
    EXPECT_LT(s.latencyMs.value_or(99999), 5000u);
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.route, std::nullopt);
  }

  // A message of the day as a chat component: the one a real public server sent.
  auto status = nlohmann::json::parse(goldcraft_status());
  // The recorded description is passed on as JSON text, so the server sends a component and not a
  // plain string. Zero players must come back as 0, not as an absent count.
  auto fancy = peer({.motd_json = status["description"].dump(), .players = 0, .max_players = 2023});
  ServerStatus s = ping(fancy.port);
  EXPECT_TRUE(s.online) << s.error.value_or("");
  EXPECT_EQ(s.motd,
            "---|!\\!GOLDCRAFT.IR!\\!|---          v1.20.1\n                   New World To Enjoy");
  EXPECT_EQ(s.players, 0u);
  EXPECT_EQ(s.maxPlayers, 2023u);
}

TEST_F(StatusTest, TheHandshakeNamesTheHostAsGiven) {
  // The result of the ping is ignored, since only the bytes it sent matter here.
  auto server = named("bad-json");
  ping(server.port, "localhost");
  // The port travels as two bytes, the high one first: 25565 would be 63dd.
  std::string port = fmt::format("{:02x}{:02x}", server.port >> 8, server.port & 0xFF);
  // The handshake has 16 bytes after its length, hence 10 in hex: the packet id 00, the protocol
  // number 775 as 87 06, the host's length and its 9 bytes, 2 for the port and 1 for the next
  // state, which is status. Then 01 00 is the empty status request. Nothing follows it: no ping
  // packet is expected after an unreadable answer.
  EXPECT_EQ(hex(servers().last_request(server.id)),
            "1000"
            "8706"
            "09" +
                hex("localhost") + port + "01" + "0100");
}

TEST_F(StatusTest, BadServersFailAtOnceWithTheirTexts) {
  // Every one of them keeps the connection open: a ping that waited for more would end at the
  // limit with the time-out text instead.
  struct Case {
    std::string name;
    community::GameServerInfo server;
    ServerStatus want;
  };
  std::vector<Case> cases = {
      {"cut", named("cut"), offline(unreadable("early eof"))},
      {"oversized", named("oversized"), offline(unreadable("пакет больше мегабайта"))},
      {"wrong-id", named("wrong-id"), offline(unreadable("не тот пакет вместо статуса"))},
      {"bad-json", named("bad-json"),
       offline(unreadable("EOF while parsing an object at line 1 column 21"))},
      {"hang-up", scripted({.hang_up = true}), offline(unreadable("unexpected end of file"))},
      {"six-byte length", scripted({.answer = std::string("\x80\x80\x80\x80\x80\x01", 6)}),
       offline(unreadable("длина пакета длиннее пяти байт"))},
  };
  for (auto& c : cases) {
    EXPECT_EQ(core::json::to_compact(ping(c.server.port)), core::json::to_compact(c.want))
        << c.name;
    // Exactly one connection, so a failed ping is not tried again.
    EXPECT_EQ(connections(c.server), 1u) << c.name;
  }
  // A refused connection has its own text, without the prefix used for answers that could not be
  // read.
  EXPECT_EQ(ping(servers().closed_port()).error, "не удалось подключиться: сервер отклонил соединение");

  // The largest packet allowed is read (white space after the document fills it); the ping
  // answered with other bytes leaves the latency to the status round trip.
  const std::uint32_t text_bytes = core::kMaxPacketBytes - 4;
  // The 4 bytes taken off the limit are the packet id and the length of the text. That length
  // takes three bytes only between 16384 and 2097151; with a limit beyond that it would take four,
  // and the text would end one byte short of its stated length.
  std::string exact = std::string("\x00", 1);
  core::write_varint(exact, text_bytes);
  exact += R"({"players":{"online":4}})";
  exact.resize(core::kMaxPacketBytes, ' ');
  auto big = scripted({.answer = core::frame_packet(exact), .pong = GameScript::Pong::Wrong});
  ServerStatus s = ping(big.port);
  EXPECT_TRUE(s.online) << s.error.value_or("");
  EXPECT_EQ(s.players, 4u);
  EXPECT_TRUE(s.latencyMs.has_value());
  EXPECT_EQ(s.error, std::nullopt);
}

TEST_F(StatusTest, EveryPingEndsWithinItsLimitWhateverTheServerDoes) {
  // Side by side, so the limit is waited once: a silent server, one that never answers the
  // ping, one that sends its answer a byte at a time, and two silent routes pinged together.
  auto silent = named("silence");
  // The status arrives at once and only the ping stays unanswered. This still has to end as a
  // time-out, offline and without latency, so a status already received does not count by itself.
  auto no_pong = scripted({.answer = community::status_packet("{}")});
  // Its answer would take ten seconds.
  auto drip = scripted(
      {.answer = community::status_packet(R"({"description":")" + std::string(90, '.') + R"("})"),
       .pong = GameScript::Pong::Echo,
       .drip = std::chrono::milliseconds(100)});
  // Both routes are silent, so neither is online and the choice falls back to the first, "eu".
  std::vector<core::Route> routes = {{"eu", "Европа", "127.0.0.1", named("silence").port},
                                     {"ru", "Россия", "127.0.0.1", named("silence").port}};

  struct Timed {
    std::string what;
    ServerStatus status;
    Clock::duration took;
  };
  // The clock starts inside the coroutine, around the awaited ping. This lambda and the next take
  // their arguments by value and capture nothing, because a coroutine keeps its parameters in its
  // own frame while captures would stay in the lambda object.
  auto timed = [](std::string what, Task<ServerStatus> t) -> Task<Timed> {
    auto start = Clock::now();
    ServerStatus s = co_await std::move(t);
    co_return Timed{std::move(what), std::move(s), Clock::now() - start};
  };
  auto chosen_status = [](std::vector<core::Route> routes) -> Task<ServerStatus> {
    auto chosen = co_await core::ping_routes(std::move(routes), std::nullopt);
    // No chosen route gives a default status without an error, which fails the check of the text
    // below instead of reading an empty optional.
    co_return chosen ? chosen->status : ServerStatus{};
  };
  // The references captured here stay valid because the temporary lambda lives until block_on has
  // returned.
  auto results = block_on([&]() -> Task<std::vector<Timed>> {
    std::vector<core::runtime::JoinHandle<Timed>> all;
    // Every task is spawned before the first join. Joining each one right after its spawn would
    // run them in turn and wait the limit four times.
    all.push_back(core::runtime::spawn_joinable(
        timed("silence", core::ping_server_status("127.0.0.1", silent.port))));
    all.push_back(core::runtime::spawn_joinable(
        timed("no pong", core::ping_server_status("127.0.0.1", no_pong.port))));
    all.push_back(core::runtime::spawn_joinable(
        timed("drip", core::ping_server_status("127.0.0.1", drip.port))));
    all.push_back(core::runtime::spawn_joinable(timed("routes", chosen_status(routes))));
    std::vector<Timed> out;
    // Joined in the order of spawning, so the results keep that order and index 3 is the pair of
    // routes.
    for (auto& h : all)
      out.push_back(*co_await h.join());
    co_return out;
  }());
  for (const auto& r : results) {
    EXPECT_EQ(r.status.error, kTimedOut) << r.what;
    EXPECT_FALSE(r.status.online) << r.what;
    EXPECT_EQ(r.status.latencyMs, std::nullopt) << r.what;
    // The lower bound shows that the ping really waited, the upper one that the limit covers the
    // whole ping. A limit restarted by each received byte would let the dripping server run on,
    // and routes pinged one after the other would need two limits.
    EXPECT_GE(r.took, core::kPingLimit) << r.what;
    EXPECT_LT(r.took, core::kPingLimit + std::chrono::milliseconds(1500)) << r.what;
  }
  EXPECT_EQ(results[3].status.route, "eu");
}

TEST(RouteChoiceTest, TheFirstOnlineUnlessALaterOneIsStrictlyFaster) {
  auto up = [](std::optional<std::uint64_t> ms) {
    ServerStatus s;
    s.online = true;
    s.latencyMs = ms;
    return s;
  };
  const ServerStatus down = core::failed_status("x");
  struct Case {
    std::string name;
    std::vector<ServerStatus> statuses;
    std::size_t chosen;
  };
  // In the last case 50 leads at index 0, the offline one is passed over, 20 at index 2 is faster,
  // the second 20 is only equal and 40 is slower, so the answer is 2. Any known latency beats an
  // absent one, even 999999.
  const std::vector<Case> cases = {
      {"the faster of two", {up(80), up(30)}, 1},
      {"equal latencies keep the first", {up(30), up(30)}, 0},
      {"an online route after an offline one", {down, up(500)}, 1},
      {"an absent latency is the slowest", {up(std::nullopt), up(999999)}, 1},
      {"absent against absent", {up(std::nullopt), up(std::nullopt)}, 0},
      {"none online: the first", {down, down}, 0},
      {"the fastest of many", {up(50), down, up(20), up(20), up(40)}, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::choose_route(c.statuses), c.chosen) << c.name;
}

TEST_F(StatusTest, RoutesPinnedOrChosen) {
  struct Case {
    std::string name;
    std::optional<std::string> configured;
    bool eu_answers;
    bool ru_answers;
    std::string chosen;
    bool online;
    std::uint64_t eu_pings;
    std::uint64_t ru_pings;
  };
  // A pin that matches a route id exactly means one ping to that route and no fallback when it
  // fails, hence the counts 1 and 0. A pin that matches nothing behaves like no pin: both routes
  // are pinged and an online one wins.
  const std::vector<Case> cases = {
      {"pinned eu that fails", "eu", false, true, "eu", false, 1, 0},
      {"pinned ru", "ru", true, true, "ru", true, 0, 1},
      {"a pin is case-sensitive", "EU", false, true, "ru", true, 1, 1},
      {"a pin the pack lacks", "asia", true, false, "eu", true, 1, 1},
      {"automatic", std::nullopt, false, true, "ru", true, 1, 1},
      {"nobody answers", std::nullopt, false, false, "eu", false, 1, 1},
  };
  for (const auto& c : cases) {
    // New servers for each case, so their connection counts start at zero.
    auto eu = c.eu_answers ? good() : named("bad-json");
    auto ru = c.ru_answers ? good() : named("wrong-id");
    // Both routes share the host, so the port tells which server the result belongs to.
    std::vector<core::Route> routes = {{"eu", "Европа", "127.0.0.1", eu.port},
                                       {"ru", "Россия", "127.0.0.1", ru.port}};
    auto task = core::ping_routes_task(routes, c.configured);
    auto result = block_on(task.join());
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->route.id, c.chosen) << c.name;
    EXPECT_EQ(result->route.port, c.chosen == "eu" ? eu.port : ru.port) << c.name;
    EXPECT_EQ(result->status.route, c.chosen) << c.name;
    EXPECT_EQ(result->status.online, c.online) << c.name;
    EXPECT_EQ(result->status.error.has_value(), !c.online) << c.name;
    EXPECT_EQ(connections(eu), c.eu_pings) << c.name;
    EXPECT_EQ(connections(ru), c.ru_pings) << c.name;
  }
  // Without routes there is nothing to choose, even with a pin.
  EXPECT_EQ(block_on(core::ping_routes({}, "eu")), std::nullopt);
  // A task nobody joins still ends on its own.
  auto server = good();
  { auto dropped = core::ping_routes_task({{"eu", "Европа", "127.0.0.1", server.port}}, "eu"); }
  // There is no result to wait for, so the server's connection count shows that the ping still
  // ran.
  EXPECT_TRUE(wait_for_requests([&](const auto&) { return connections(server) == 1; }));
}

// ---------------------------------------------------------------------------------------------
// ping_server

class PingServerTest : public StatusTest {
 protected:
  app::CommandResult ping_server() { return commands.call("ping_server"); }

  void pin_route(std::optional<std::string> route) {
    // Reads the configuration first and changes only the route, so the other settings survive the
    // write. A failed assertion here leaves this helper but not the test that called it.
    auto read = block_on(core::read_config(commands.state.data_root));
    ASSERT_TRUE(read.ok());
    core::Config config = *read;
    config.route = std::move(route);
    ASSERT_TRUE(block_on(core::write_config(commands.state.data_root, config)).ok());
  }

  // Publishes the demo index with the main pack's document changed by `edit`.
  void publish_edited(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
    // Starts from the document as the host serves it now, and signs it again on publishing because
    // its bytes have changed.
    auto file = c().host("eu-files").files()->get(path);
    ASSERT_TRUE(file);
    auto doc = nlohmann::json::parse(file->bytes);
    edit(doc);
    community::publish_signed(c(), path, doc.dump(2));
  }

  std::size_t requests_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : requests())
      n += r.path == path ? 1 : 0;
    return n;
  }

  // Declared before the runner, whose data folder lies inside it: members are built in this order
  // and destroyed in reverse.
  TempDir dir;
  CommandRunner commands{dir.path() / "data"};
};

TEST_F(PingServerTest, AnswersTheStatusOfTheChosenRoute) {
  auto real = peer();
  community::set_every_route_address(c(), "127.0.0.1", real.port);
  // Both routes lead to the same server, so either may win the race and the check accepts both
  // ids. The second call is there for the request count below: two reads of the index show that no
  // copy is kept between calls.
  for (int call = 0; call < 2; ++call) {
    auto r = ping_server();
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j["online"], true);
    EXPECT_EQ(j["players"], 3);
    EXPECT_EQ(j["maxPlayers"], 20);
    EXPECT_EQ(j["motd"], "Демо-сервер сообщества Pellomire\nЗаходите!");
    EXPECT_TRUE(j["latencyMs"].is_number_unsigned());
    EXPECT_TRUE(j["route"] == "eu" || j["route"] == "ru") << j;
  }
  // Each call reads the index anew and never the manifest of a pack with routes.
  EXPECT_EQ(requests_for("/packs.json"), 2u);
  EXPECT_EQ(requests_for("/packs/main/manifest.json"), 0u);

  // A pinned route that is down is a status, not a failed command.
  auto bad = named("wrong-id");
  // Only "ru" is made to fail while "eu" stays up, so the result shows that a pinned route is not
  // replaced by a working one.
  ASSERT_TRUE(community::set_route_address(c(), "main", "ru", "127.0.0.1", bad.port));
  pin_route("ru");
  auto r = ping_server();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, core::json::to_compact(offline(unreadable("не тот пакет вместо статуса"), "ru")));
}

TEST_F(PingServerTest, APackWithoutRoutesPingsTheServerOfItsManifest) {
  publish_edited("/packs.json", [](nlohmann::json& index) {
    for (auto& pack : index["packs"])
      pack.erase("routes");
  });
  // The demo manifest's server is the community's port that refuses connections.
  auto r = ping_server();
  // An unreachable server is an answer and not an error of the command. The route stays null,
  // since the address came from the manifest.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, core::json::to_compact(offline("не удалось подключиться: сервер отклонил соединение")));

  auto real = peer();
  publish_edited("/packs/main/manifest.json", [&](nlohmann::json& manifest) {
    manifest["server"] = {{"host", "localhost"}, {"port", real.port}};
  });
  r = ping_server();
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto j = nlohmann::json::parse(*r);
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["route"], nullptr);

  publish_edited("/packs/main/manifest.json",
                 [](nlohmann::json& manifest) { manifest.erase("server"); });
  r = ping_server();
  // With neither routes nor a server there is no address to ping, and only then does the command
  // itself fail.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "в манифесте сборки не указан сервер");
}

}  // namespace
}  // namespace pellomire::test
