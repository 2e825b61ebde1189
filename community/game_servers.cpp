#include "community/game_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "community/community.hpp"
#include "community/host.hpp"
#include "community/json.hpp"
#include "community/module_state.hpp"

// Handed to posix_spawnp below, so that Node runs with this process's environment.
extern char** environ;

namespace pellomire::community {

namespace {

// A status document like the one the real server sends.
constexpr std::string_view kDemoStatus =
    R"({"version":{"name":"1.20.1","protocol":763},"players":{"max":20,"online":3},)"
    R"("description":{"text":"Демо-сервер"}})";
// As a length prefix this value, 1048577, becomes the three bytes 81 80 40 (hex).
constexpr std::uint32_t kOverMaxPacket = 1024 * 1024 + 1;
// Packets a client sends to a scripted server are small; anything larger ends the connection.
constexpr std::uint32_t kMaxClientPacket = 64 * 1024;

// Reads errno itself, so nothing that may change errno can come between the failed call and this
// one.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A TCP socket of 127.0.0.1 bound to a port the system picks, listening or not.
int bind_loopback_socket(bool listening, std::uint16_t& port) {
  // Close-on-exec keeps the socket out of the Node processes started later; an inherited copy
  // would hold the port after this process has closed its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose at bind, so getsockname has to come afterwards to learn the
  // number. With `listening` false the port is taken but connections to it are refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, which fail_errno is about to report.
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail_errno("binding a game server's port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Sends everything or gives false. send may take only part of the bytes, so the view shrinks by
// what went out until it is empty; an empty view succeeds at once.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE, which by
    // default ends the whole process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills exactly `n` bytes, however the stream splits them. An orderly close before the last byte
// counts as failure too, and `out` may then be partly written.
bool recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One framed packet from the client: its body, or none when the connection ends or the packet
// is malformed or too large.
std::optional<std::string> read_frame(int fd) {
  std::uint32_t length = 0;
  for (int i = 0;; ++i) {
    // Five bytes of seven bits cover a 32-bit length, so a fifth byte that still has its
    // continuation bit set makes the packet malformed.
    if (i == 5) return std::nullopt;
    char b = 0;
    if (!recv_exact(fd, &b, 1)) return std::nullopt;
    // The lowest seven bits come first: AC 02 gives 44, then 2 << 7 = 256, together 300.
    length |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // Checked before the body is allocated, so a client cannot make the server reserve memory for
  // whatever length it announces.
  if (length > kMaxClientPacket) return std::nullopt;
  std::string body(length, '\0');
  if (!recv_exact(fd, body.data(), body.size())) return std::nullopt;
  return body;
}

// Reads and drops what the client sends until it closes or the connection fails.
// ScriptedServer::stop also ends this wait, since its shutdown of the socket makes recv return.
void wait_until_closed(int fd) {
  char buf[512];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

std::string frame(std::string_view body) {
  return varint(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// Serves one connection; `on_request` gets the client's first two packets, framed again, before
// anything is answered.
void serve_connection(int fd, const GameScript& script,
                      const std::function<void(std::string)>& on_request) {
  // The handshake, then the status request.
  auto handshake = read_frame(fd);
  // A client that leaves before both packets are in gets no answer, and `on_request` is not
  // called, so the last recorded request stays as it was.
  if (!handshake) return;
  auto status_request = read_frame(fd);
  if (!status_request) return;
  on_request(frame(*handshake) + frame(*status_request));
  if (script.drip.count() > 0) {
    for (char b : script.answer) {
      // The pause ends early when the client goes or the server stops.
      pollfd p{fd, POLLRDHUP, 0};
      // A timeout, result 0, is the normal case: the pause has passed and the byte may go. POLLIN
      // is not asked for, so a ping sent early does not cut the answer short.
      if (::poll(&p, 1, static_cast<int>(script.drip.count())) != 0) return;
      if (!send_all(fd, std::string_view(&b, 1))) return;
    }
  } else if (!script.answer.empty() && !send_all(fd, script.answer)) {
    return;
  }
  if (script.pong != GameScript::Pong::None) {
    auto ping = read_frame(fd);
    if (!ping) return;
    std::string pong = *ping;
    if (script.pong == GameScript::Pong::Wrong) {
      // Starts at 1 to keep the packet id, so only the payload is wrong: 01 00 05 goes back as 01
      // FF FA.
      for (std::size_t i = 1; i < pong.size(); ++i)
        pong[i] = static_cast<char>(~pong[i]);
    }
    if (!send_all(fd, frame(pong))) return;
  }
  if (!script.hang_up) wait_until_closed(fd);
}

}  // namespace

// Seven bits a byte, lowest first, with the top bit set on each byte but the last. 300 gives AC
// (44 with the top bit) and then 02; 0 gives the single byte 00. read_frame undoes this.
std::string varint(std::uint32_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

std::string status_packet(std::string_view document) {
  std::string body;
  // Appended as a char: as a string literal it would end at its own zero and add nothing. For the
  // document {} the body is 00 02 7B 7D, and the frame puts 04 in front.
  body += '\x00';
  body += varint(static_cast<std::uint32_t>(document.size()));
  body += document;
  return frame(body);
}

std::optional<GameScript> named_game_script(std::string_view name) {
  if (name == "silence") return GameScript{};
  if (name == "cut") {
    std::string whole = status_packet(kDemoStatus);
    // The cut is made after framing, so the prefix still announces the full length and the client
    // is left waiting for bytes that the hang-up then denies it.
    return GameScript{.answer = whole.substr(0, whole.size() / 2), .hang_up = true};
  }
  if (name == "oversized") return GameScript{.answer = varint(kOverMaxPacket)};
  if (name == "wrong-id") {
    std::string body = "\x01" + varint(static_cast<std::uint32_t>(kDemoStatus.size()));
    body += kDemoStatus;
    return GameScript{.answer = frame(body)};
  }
  if (name == "bad-json") return GameScript{.answer = status_packet(R"({"version": {"name": )")};
  return std::nullopt;
}

// Kept in step by hand with the names in named_game_script; the refusal of an unknown kind lists
// them from here.
std::vector<std::string> game_script_names() {
  return {"silence", "cut", "oversized", "wrong-id", "bad-json"};
}

Json game_server_json(const GameServerInfo& info) {
  return Json{{"id", info.id},
              {"kind", info.kind},
              {"host", "127.0.0.1"},
              {"port", info.port},
              {"connections", info.connections}};
}

// ---------------------------------------------------------------------------------------------
// The servers

class GameServers::Server {
 public:
  // The owner holds servers through this base, so the destructor must be virtual. stop has to bear
  // being called twice, since both implementations call it again from their destructors.
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::uint64_t connections() const = 0;
  virtual std::string last_request() const { return {}; }
  virtual void stop() = 0;
};

namespace {

class ScriptedServer final : public GameServers::Server {
 public:
  explicit ScriptedServer(GameScript script) : script_(std::move(script)) {
    // The socket listens before the thread starts, so a client that connects as soon as the
    // constructor returns is queued even if accept has not run yet.
    listen_fd_ = bind_loopback_socket(true, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() override { stop(); }

  std::uint16_t port() const override { return port_; }
  std::uint64_t connections() const override { return connections_.load(); }
  std::string last_request() const override {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

  // Shuts down the listening socket and the open connections, which wakes the threads blocked on
  // them, then joins those threads. The listening descriptor is closed last, once the acceptor can
  // no longer use it.
  void stop() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(listen_fd_, SHUT_RDWR);
      for (int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined without the lock, because each worker needs this
      // mutex to take its descriptor off the list before it ends; joining under it would deadlock.
      workers = std::move(workers_);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers)
      t.join();
    ::close(listen_fd_);
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard lock(mutex_);
      // A connection may be accepted just before stop takes the lock. A worker added after stop
      // has moved the list out would not be joined, and destroying a joinable thread ends the
      // program.
      if (stopped_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve_connection(fd, script_, [this](std::string request) {
          std::lock_guard l(mutex_);
          last_request_ = std::move(request);
        });
        // Removal and close share one hold of the lock. Otherwise stop could shut down a number
        // that the system had already given to another socket.
        std::lock_guard l(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  // Constant after construction, so the workers read it without the lock.
  const GameScript script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> connections_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
  bool stopped_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The real game server: `node status-server.mjs`, which prints "listening PORT" once it accepts
// connections and ends when its standard input does, so it never outlives the community.
class PeerServer final : public GameServers::Server {
 public:
  explicit PeerServer(const PeerOptions& o) {
    const std::string script = std::string(PELLOMIRE_DEMO_PEERS_DIR) + "/status-server.mjs";
    std::vector<std::string> args = {"node",          script,
                                     "--players",     std::to_string(o.players),
                                     "--max-players", std::to_string(o.max_players),
                                     "--version",     o.version};
    if (o.motd_json) {
      args.insert(args.end(), {"--motd-json", *o.motd_json});
    } else {
      args.insert(args.end(), {"--motd", o.motd});
    }
    int in[2];
    int out[2];
    // Both pipes are close-on-exec; the dup2 actions below give the child copies without that
    // flag, so it inherits just its standard input and output.
    if (::pipe2(in, O_CLOEXEC) != 0) fail_errno("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      fail_errno("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn
    // returns. The list ends with a null, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now. Had this process kept out[1], first_line would not
    // see the end of output when Node dies early. The write end of its input stays open, as
    // closing it tells Node to end.
    stdin_ = in[1];
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) and not
    // fail_errno.
    if (rc != 0) {
      ::close(out[0]);
      ::close(stdin_);
      throw std::runtime_error(fmt::format("cannot start node: {}", std::strerror(rc)));
    }
    std::string line = first_line(out[0]);
    ::close(out[0]);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "listening %u", &port) != 1 || port == 0 || port > 65535) {
      // A constructor that throws gets no destructor call, so the child has to be ended and reaped
      // here.
      stop();
      throw std::runtime_error(
          fmt::format("the game server (node {}) did not start{}; are its packages installed "
                      "(npm --prefix {} ci)?",
                      script, line.empty() ? "" : ": " + line, PELLOMIRE_DEMO_PEERS_DIR));
    }
    port_ = static_cast<std::uint16_t>(port);
  }
  ~PeerServer() override { stop(); }

  std::uint16_t port() const override { return port_; }
  // Node counts them; nobody asks it.
  std::uint64_t connections() const override { return 0; }

  void stop() override {
    std::lock_guard lock(mutex_);
    // Guards against a second stop, and against kill with 0 or -1, which would signal a whole
    // group of processes instead of one.
    if (pid_ <= 0) return;
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie is left; a signal that interrupts the wait just starts
    // it again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // The first line the program prints, waiting at most 30 s; empty when it ends first.
  static std::string first_line(int fd) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      // The time left is worked out anew on each round, so output that trickles in, or an
      // interrupted poll, does not extend the 30 s.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // At the end of output, whatever came without a newline is returned, and the constructor
      // puts it into its error message.
      if (n <= 0) return line;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

struct GameServers::Impl {
  struct Entry {
    std::string kind;
    std::unique_ptr<Server> server;
  };
  mutable std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> servers;

  // Takes a server that is already running, so a slow Node start does not hold the lock. Ids count
  // up from 1 and are not reused after a stop. `kind` is copied into the result before it is moved
  // into the entry.
  GameServerInfo add(std::string kind, std::unique_ptr<Server> server) {
    std::lock_guard lock(mutex);
    std::uint64_t id = next_id++;
    GameServerInfo info{id, kind, server->port(), 0};
    servers.emplace(id, Entry{std::move(kind), std::move(server)});
    return info;
  }
};

GameServers::GameServers() : impl_(std::make_unique<Impl>()) {
  closed_fd_ = bind_loopback_socket(false, closed_port_);
}

GameServers::~GameServers() {
  // Does nothing more if the stop hook has already emptied the map.
  stop_all();
  ::close(closed_fd_);
}

GameServerInfo GameServers::start(GameScript script, std::string kind) {
  return impl_->add(std::move(kind), std::make_unique<ScriptedServer>(std::move(script)));
}

GameServerInfo GameServers::start_peer(const PeerOptions& options) {
  return impl_->add("peer", std::make_unique<PeerServer>(options));
}

bool GameServers::stop(std::uint64_t id) {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->servers.find(id);
    if (it == impl_->servers.end()) return false;
    // Ownership leaves the map under the lock and the server is stopped outside it, so other calls
    // need not wait for threads to join or Node to exit. A second stop of the same id finds
    // nothing and gives false.
    server = std::move(it->second.server);
    impl_->servers.erase(it);
  }
  server->stop();
  return true;
}

std::optional<GameServerInfo> GameServers::info(std::uint64_t id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->servers.find(id);
  if (it == impl_->servers.end()) return std::nullopt;
  return GameServerInfo{id, it->second.kind, it->second.server->port(),
                        it->second.server->connections()};
}

std::string GameServers::last_request(std::uint64_t id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->servers.find(id);
  return it == impl_->servers.end() ? std::string() : it->second.server->last_request();
}

std::vector<GameServerInfo> GameServers::list() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<GameServerInfo> out;
  for (const auto& [id, e] : impl_->servers)
    out.push_back({id, e.kind, e.server->port(), e.server->connections()});
  return out;
}

void GameServers::stop_all() {
  std::map<std::uint64_t, Impl::Entry> servers;
  {
    std::lock_guard lock(impl_->mutex);
    // The swap empties the map in one step, so a repeated call finds nothing to stop.
    servers.swap(impl_->servers);
  }
  for (auto& [id, e] : servers)
    e.server->stop();
}

// ---------------------------------------------------------------------------------------------
// Registration

namespace {

ModuleTable<GameServers>& game_server_table() {
  static ModuleTable<GameServers> t;
  return t;
}

// Gives `fallback` for an absent member. `bad` is set on a wrong one and not cleared, so one flag
// can serve several calls: 3 passes, while -1, 2.5 and "3" are refused. The limit keeps the value
// within unsigned.
std::optional<unsigned> count_member(const Json& body, const char* key, unsigned fallback,
                                     bool& bad) {
  if (!body.contains(key)) return fallback;
  const Json& v = body[key];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 1'000'000'000) {
    bad = true;
    return std::nullopt;
  }
  return v.get<unsigned>();
}

// A server from a control request's body; the refusal's text otherwise.
std::variant<GameServerInfo, std::string> start_from_json(GameServers& servers, const Json& body) {
  if (!body.is_object()) return std::string("the body is not a JSON object");
  // `status` is looked at first, so a body with both members gets the scripted document and its
  // `kind` is ignored.
  if (body.contains("status")) {
    if (!body["status"].is_string()) return std::string("`status` is a document's text");
    GameScript script{.answer = status_packet(body["status"].get<std::string>())};
    std::string pong = body.value("pong", "none");
    if (pong == "echo") {
      script.pong = GameScript::Pong::Echo;
    } else if (pong == "wrong") {
      script.pong = GameScript::Pong::Wrong;
    } else if (pong != "none") {
      return std::string("`pong` is none, echo or wrong");
    }
    if (body.contains("hang_up")) {
      if (!body["hang_up"].is_boolean()) return std::string("`hang_up` is true or false");
      script.hang_up = body["hang_up"].get<bool>();
    }
    return servers.start(std::move(script), "status");
  }
  if (!body.contains("kind") || !body["kind"].is_string())
    return std::string("give a `kind` (peer or a script name) or a `status`");
  const std::string kind = body["kind"].get<std::string>();
  if (kind == "peer") {
    PeerOptions o;
    bool bad = false;
    o.players = count_member(body, "players", o.players, bad).value_or(0);
    o.max_players = count_member(body, "max_players", o.max_players, bad).value_or(0);
    // The zeros put in by value_or for a refused member go no further than this check.
    if (bad) return std::string("`players` and `max_players` are whole numbers");
    for (auto [key, target] : {std::pair{"motd", &o.motd}, std::pair{"version", &o.version}}) {
      if (!body.contains(key)) continue;
      if (!body[key].is_string()) return fmt::format("`{}` is a text", key);
      *target = body[key].get<std::string>();
    }
    // Any JSON value is passed on as its text, and PeerServer then uses it in place of `motd`.
    if (body.contains("motd_json")) o.motd_json = body["motd_json"].dump();
    return servers.start_peer(o);
  }
  auto script = named_game_script(kind);
  if (!script) {
    // "peer" is not a script, so it is named here ahead of the list of scripts.
    std::string names = "peer";
    for (const auto& n : game_script_names())
      names += ", " + n;
    return fmt::format("there is no game server kind `{}` (kinds: {})", kind, names);
  }
  return servers.start(std::move(*script), kind);
}

}  // namespace

GameServers& game_servers(const Community& community) {
  return game_server_table().get(community, "this community has no game servers");
}

void register_game_servers(Community& community) {
  auto servers = std::make_shared<GameServers>();
  game_server_table().put(community, servers);
  // The hook and the routes each hold a share of `servers`, so the object outlives its table
  // entry. The servers are stopped first and the entry is forgotten after.
  community.add_stop_hook([servers, c = &community] {
    servers->stop_all();
    game_server_table().forget(*c);
  });

  community.add_control_route(
      "POST", "/control/game-servers",
      [servers](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        // Parsing without exceptions turns broken JSON into a discarded value; that is no object,
        // so start_from_json refuses it and the answer is 400.
        Json body = Json::parse(req.body, nullptr, false);
        std::variant<GameServerInfo, std::string> started;
        try {
          started = start_from_json(*servers, body);
        } catch (const std::exception& e) {
          // Reached for instance when Node cannot be started: the request was well formed, so the
          // answer is 500 and carries the reason.
          return refuse(res, 500, e.what());
        }
        if (auto* text = std::get_if<std::string>(&started)) return refuse(res, 400, *text);
        set_json(res, game_server_json(std::get<GameServerInfo>(started)));
      });
  community.add_control_route(
      "GET", "/control/game-servers",
      [servers](const httplib::Request&, httplib::Response& res, const Host::Params&) {
        Json list = Json::array();
        for (const auto& info : servers->list())
          list.push_back(game_server_json(info));
        set_json(res, list);
      });
  community.add_control_route(
      "DELETE", "/control/game-servers/([0-9]{1,18})",
      [servers](const httplib::Request&, httplib::Response& res, const Host::Params& p) {
        // The pattern admits at most 18 digits, which fit in 64 bits, so stoull cannot overflow
        // here.
        if (!servers->stop(std::stoull(p[0])))
          return refuse(res, 404, fmt::format("there is no game server {}", p[0]));
        res.status = 204;
      });
}

}  // namespace pellomire::community
