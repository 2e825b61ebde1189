// An HTTP server on loopback that holds every connection to bounds of its own before the HTTP
// library sees a byte of it. cpp-httplib reads a request line or a header line whole before it
// measures it, reads a body it would refuse in order to skip it, and gives each connection one
// of its threads for as long as the connection lasts, so that a client sending a byte now and
// then holds a thread. Here one thread reads the heads of every connection, each within its
// size and time, and a request whose head is whole is handed to the library's parser and
// handlers on a worker thread, with the rest of its reads counted and timed; between requests a
// connection holds no thread at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace httplib {
class Server;
}

namespace pellomire::app {

struct ServerBounds {
  // The request line and the headers together, up to the blank line that ends them.
  std::size_t head_bytes = 8 * 1024;
  // What one request may send after its head (a chunked body's framing has room beside it).
  std::size_t body_bytes = 4 << 20;
  // A connection that starts no request this long after its last one is closed.
  std::chrono::milliseconds idle{5000};
  // A head must be whole this long after its first byte; the rest of the request must have
  // come this long after its head.
  std::chrono::milliseconds head_time{5000};
  std::chrono::milliseconds body_time{10000};
  // A write that cannot go on for this long ends the connection.
  std::chrono::milliseconds write_time{5000};
  std::size_t requests_per_connection = 100;
  // The threads that run requests whose head is whole.
  std::size_t threads = 64;
};

class BoundedServer {
 public:
  explicit BoundedServer(ServerBounds bounds = {});
  ~BoundedServer();
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Where the routes and handlers go; its own listening functions are not used.
  httplib::Server& routes();

  // Listens on 127.0.0.1 at a port the system picks; the port, or none when there is none.
  std::optional<int> listen_loopback();
  // Serves on the calling thread until stop().
  void run();
  // Takes no more connections and ends those between requests; the requests being served end
  // by their own bounds (a handler that streams must end on its side). Any thread but run()'s.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomire::app
