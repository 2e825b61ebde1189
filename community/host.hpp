// One named HTTPS host of the community ("site", "eu-files", ...): a server on 127.0.0.1 with an
// ephemeral port of its own. Modules add routes to it; every request it receives is written to
// the request log and asked of the fault table before any route sees it, and every body it sends
// travels with Content-Length and without Content-Encoding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "community/faults.hpp"
#include "community/file_store.hpp"
#include "community/request_log.hpp"
#include "community/tls.hpp"

namespace pellomire::community {

// Raised once when the community stops; the hosts' waits (delays, slow bodies) end at once.
class StopSignal {
 public:
  // Waits `d`; false when the community stops meanwhile (or had stopped already).
  bool wait_for(std::chrono::milliseconds d) const;
  void raise();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// What every host of one community shares.
struct HostContext {
  Faults& faults;
  RequestLog& requests;
  const StopSignal& stop;
};

// The content of a generated body: write bytes [offset, offset + len) to `out`.
using BodyFill = std::function<void(std::uint64_t offset, char* out, std::size_t len)>;

// A body of `size` bytes made piece by piece while it is sent, never held whole in memory.
void set_generated_body(httplib::Response& res, std::uint64_t size, std::string content_type,
                        BodyFill fill);

// Sets the body as it stands: sent with Content-Length and never compressed, whatever the client
// accepts (httplib would otherwise compress text and JSON for a client that offers gzip).
void set_body(httplib::Response& res, std::string bytes, std::string content_type);

// Sets a JSON body (as with `set_body`) and the status.
void set_json(httplib::Response& res, const nlohmann::json& body, int status = 200);
// A refusal as the control routes give it: {"error": text}.
void refuse(httplib::Response& res, int status, const std::string& text);
// A refusal as the authentication service's clients read it:
// {"error": error, "errorMessage": message}.
void refuse(httplib::Response& res, int status, const std::string& error,
            const std::string& message);

// Binds 127.0.0.1 on a port the system picks and listens with the system's largest backlog, as a
// real server is set up: httplib's own backlog of 5 drops the SYN of a client that opens sixteen
// connections at once, which then waits a second for its retry. Gives the port, or -1.
int bind_loopback(httplib::Server& server);

// Runs the accept loop of a server bound already on a new thread, and returns once the loop
// runs: only then does the server's stop() reach it.
std::thread serve_in_background(httplib::Server& server);

class Host {
 public:
  // The regex capture groups of the route's pattern, in order.
  using Params = std::vector<std::string>;
  // A route's handler fills the response: status, headers and a body (`set_content`,
  // `set_generated_body`, or httplib's sized content provider). A handler that throws answers
  // 500 with the exception's text.
  using Handler =
      std::function<void(const httplib::Request& req, httplib::Response& res, const Params& p)>;

  // Binds 127.0.0.1 on a free port and starts serving. Throws std::runtime_error on failure.
  Host(std::string name, const TlsIdentity& tls, HostContext context);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT"

  // Adds a route; `pattern` is an ECMAScript regex matched against the whole decoded path
  // (without the query). Routes are tried in the order they were added and may be added while
  // the host serves. `get` also answers HEAD.
  void route(std::string method, const std::string& pattern, Handler handler);
  void get(const std::string& pattern, Handler handler) {
    route("GET", pattern, std::move(handler));
  }
  void post(const std::string& pattern, Handler handler) {
    route("POST", pattern, std::move(handler));
  }
  void put(const std::string& pattern, Handler handler) {
    route("PUT", pattern, std::move(handler));
  }
  void del(const std::string& pattern, Handler handler) {
    route("DELETE", pattern, std::move(handler));
  }

  // Serves the files of `store` (GET and HEAD) ahead of the routes: a file put at run time
  // stands in for whatever a route would answer at that path.
  void attach_files(std::shared_ptr<FileStore> store);
  FileStore* files() const { return files_.get(); }

  // Stops serving and waits for the requests in flight. Idempotent.
  void stop();

  // The `variant` of the fault rule that applies to the request this thread is answering, for
  // routes that offer variants of their answer; empty when none is asked (and outside a handler).
  static std::string_view fault_variant();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  void serve(const httplib::Request& req, httplib::Response& res);
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void remember_connection(const httplib::Request& req);
  void close_connections();

  std::string name_;
  HostContext context_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  std::once_flag stopped_;

  mutable std::shared_mutex routes_mutex_;
  std::vector<Route> routes_;
  std::shared_ptr<FileStore> files_;

  // Open connections by socket, with the client's port: keep-alive connections that wait for a
  // next request are shut at stop instead of holding it up until they time out.
  std::mutex connections_mutex_;
  std::map<int, int> connections_;
};

}  // namespace pellomire::community
