#include "app/shell/bounded_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"

namespace pellomire::app {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

spdlog::logger& server_log() {
  return core::log::target("pellomire_lib::browser");
}

// The library's own reading of a request, its routing and its answer, over a stream of ours.
struct Routes final : httplib::Server {
  using httplib::Server::process_request;
  // The library ends a streamed answer once its listening socket is gone: the front's stands for
  // it while it listens.
  void listening(socket_t socket) { svr_sock_ = socket; }
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {
    error_code ec;
    if (auto e = socket.remote_endpoint(ec); !ec) {
      remote_ip = e.address().to_string();
      remote_port = e.port();
    }
    if (auto e = socket.local_endpoint(ec); !ec) {
      local_ip = e.address().to_string();
      local_port = e.port();
    }
  }
  void close() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  // Read from the socket and not used yet: a head being read, or what followed a request.
  std::string pending;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  // A worker serves a request of it; the front thread leaves it alone meanwhile.
  bool in_worker = false;
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Whether the body that the head announces was read to its end, so that the connection can take
// the next request: a body a handler refused unread would otherwise be read as one.
class BodyFraming {
 public:
  explicit BodyFraming(std::string_view head) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
      const std::size_t start = at + 2;
      at = head.find("\r\n", start);
      std::string_view line = head.substr(start, at - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (same_name(name, "Transfer-Encoding")) {
        unknown_ = true;  // the end of a chunked body is the parser's to find
      } else if (same_name(name, "Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || (length_ && *length_ != n))
          unknown_ = true;
        length_ = n;
      }
    }
  }
  bool read_whole(std::uint64_t body_read) const {
    return !unknown_ && body_read >= length_.value_or(0);
  }

 private:
  std::optional<std::uint64_t> length_;
  bool unknown_ = false;
};

// One request as the library reads and answers it: first its head, read already, then the
// socket, up to the request's share of bytes and time. Runs on a worker thread; the socket's
// operations complete on the front thread, which is free to do so, since it leaves a connection
// alone while a worker has it.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(std::shared_ptr<Connection> c, std::size_t head_size, const ServerBounds& bounds)
      : c_(std::move(c)),
        head_size_(head_size),
        limit_(head_size + bounds.body_bytes + bounds.head_bytes),
        write_time_(bounds.write_time),
        read_deadline_(Clock::now() + bounds.body_time) {}

  bool is_readable() const override {
    return at_ < c_->pending.size() || wait(tcp::socket::wait_read, read_deadline_);
  }
  bool is_writable() const override {
    return wait(tcp::socket::wait_write, Clock::now() + write_time_);
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (used_ >= limit_) return -1;
    if (at_ == c_->pending.size()) {
      c_->pending.clear();
      at_ = 0;
      if (!fill(limit_ - used_)) return -1;
    }
    const std::size_t n = std::min({size, c_->pending.size() - at_, limit_ - used_});
    std::memcpy(ptr, c_->pending.data() + at_, n);
    at_ += n;
    used_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    auto sent = timed(
        [&](auto done) { asio::async_write(c_->socket, asio::buffer(ptr, size), std::move(done)); },
        Clock::now() + write_time_);
    return sent ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_->remote_ip;
    port = c_->remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_->local_ip;
    port = c_->local_port;
  }
  socket_t socket() const override { return c_->socket.native_handle(); }

  std::uint64_t body_read() const { return used_ > head_size_ ? used_ - head_size_ : 0; }
  // Leaves what the request did not use for the next one.
  void finish() { c_->pending.erase(0, at_); }

 private:
  bool fill(std::size_t at_most) {
    char buf[16 * 1024];
    auto n = timed(
        [&](auto done) {
          c_->socket.async_read_some(asio::buffer(buf, std::min(sizeof buf, at_most)),
                                     std::move(done));
        },
        read_deadline_);
    if (!n || *n == 0) return false;
    c_->pending.append(buf, *n);
    return true;
  }

  bool wait(tcp::socket::wait_type what, Clock::time_point deadline) const {
    return timed(
               [&](auto done) {
                 c_->socket.async_wait(
                     what, [done = std::move(done)](error_code ec) mutable { done(ec, 0); });
               },
               deadline)
        .has_value();
  }

  // Starts an operation on the socket and waits for it until the deadline; what it moved, or
  // none when it failed or the time ran out (it is cancelled then, and waited for).
  template <class Start>
  std::optional<std::size_t> timed(Start start, Clock::time_point deadline) const {
    std::promise<std::pair<error_code, std::size_t>> outcome;
    auto result = outcome.get_future();
    start([&outcome](error_code ec, std::size_t n) { outcome.set_value({ec, n}); });
    if (result.wait_until(deadline) == std::future_status::timeout) {
      asio::post(c_->socket.get_executor(), [c = c_] {
        error_code ignored;
        c->socket.cancel(ignored);
      });
      result.wait();
    }
    auto [ec, n] = result.get();
    if (ec) return std::nullopt;
    return n;
  }

  std::shared_ptr<Connection> c_;
  const std::size_t head_size_;
  const std::size_t limit_;
  const std::chrono::milliseconds write_time_;
  const Clock::time_point read_deadline_;
  std::size_t at_ = 0;    // into c_->pending
  std::size_t used_ = 0;  // handed to the library, the head among them
};

// What reading a head came to: its size, or an answer to close with, or neither (close quietly).
struct Head {
  std::size_t size = 0;
  std::optional<int> refusal{};
};

std::string_view reason_of(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    default:
      return "Request Header Fields Too Large";
  }
}

}  // namespace

struct BoundedServer::Impl {
  explicit Impl(ServerBounds b) : bounds(b), workers(b.threads) {
    // The library's Keep-Alive header then tells what the connection loop does.
    routes.set_keep_alive_max_count(bounds.requests_per_connection);
    routes.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(bounds.idle).count());
    // A body over the bound is refused by its announced length, whatever the route.
    routes.set_payload_max_length(bounds.body_bytes);
  }

  const ServerBounds bounds;
  Routes routes;
  asio::io_context net{1};
  tcp::acceptor acceptor{net};
  asio::thread_pool workers;
  // The connections, for stop(); the front thread's alone.
  std::set<std::shared_ptr<Connection>> open;
  bool stopping = false;  // the front thread's

  enum class State { Idle, Running, Done };
  std::mutex state_mutex;
  std::condition_variable state_cv;
  State state = State::Idle;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: give the open connections a moment to end.
        server_log().warn("browser mode cannot take a connection: {}", ec.message());
        asio::steady_timer pause(net, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto c = std::make_shared<Connection>(std::move(socket));
      open.insert(c);
      asio::co_spawn(net, session(c), [this, c](std::exception_ptr e) {
        open.erase(c);
        c->close();
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            server_log().error("browser mode connection failed: {}", x.what());
          }
        }
      });
    }
  }

  // Runs `work` on a worker thread; the session resumes on the front thread with its outcome.
  template <class Work>
  auto on_worker(Work work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, work = std::move(work)](auto handler) mutable {
          asio::post(workers, [this, work = std::move(work), handler = std::move(handler),
                               guard = asio::make_work_guard(net)]() mutable {
            const bool outcome = work();
            asio::post(net, [handler = std::move(handler), outcome]() mutable {
              std::move(handler)(outcome);
            });
          });
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> c) {
    for (std::size_t served = 0; served < bounds.requests_per_connection; ++served) {
      Head head = co_await read_head(*c);
      if (stopping) co_return;
      if (head.refusal) {
        co_await refuse(*c, *head.refusal);
        co_return;
      }
      if (head.size == 0) co_return;
      const bool last = served + 1 == bounds.requests_per_connection;
      c->in_worker = true;
      // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice, and its
      // copy of the connection's pointer with it.
      auto answer =
          on_worker([this, c, size = head.size, last] { return serve_one(c, size, last); });
      const bool go_on = co_await std::move(answer);
      c->in_worker = false;
      if (!go_on || stopping) co_return;
    }
  }

  // Reads up to the blank line that ends a head, within its bytes and time; no thread waits
  // for it meanwhile.
  asio::awaitable<Head> read_head(Connection& c) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(net);
    bool started = !c.pending.empty();
    Clock::time_point deadline = Clock::now() + (started ? bounds.head_time : bounds.idle);
    std::size_t searched = 0;
    char buf[4096];
    for (;;) {
      const std::size_t end = c.pending.find("\r\n\r\n", searched);
      if (end != std::string::npos && end + 4 <= bounds.head_bytes) co_return Head{end + 4};
      if (end != std::string::npos || c.pending.size() >= bounds.head_bytes) {
        const bool line_ended = c.pending.find("\r\n") < bounds.head_bytes;
        co_return Head{0, line_ended ? 431 : 414};
      }
      searched = c.pending.size() < 3 ? 0 : c.pending.size() - 3;
      timer.expires_at(deadline);
      auto got = co_await (
          c.socket.async_read_some(
              asio::buffer(buf, std::min(sizeof buf, bounds.head_bytes - c.pending.size())),
              asio::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) co_return Head{0, started ? std::optional(408) : std::nullopt};
      auto [ec, n] = std::get<0>(got);
      if (ec || n == 0) co_return Head{};
      c.pending.append(buf, n);
      if (!started) {
        started = true;
        deadline = Clock::now() + bounds.head_time;
      }
    }
  }

  asio::awaitable<void> refuse(Connection& c, int status) {
    using namespace asio::experimental::awaitable_operators;
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                               std::string(reason_of(status)) +
                               "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    asio::steady_timer timer(net, bounds.write_time);
    co_await (
        asio::async_write(c.socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

  // On a worker: the library reads the rest of the request, runs its handler and answers.
  // Whether the connection may take another request.
  bool serve_one(const std::shared_ptr<Connection>& c, std::size_t head_size, bool last) {
    const BodyFraming framing(std::string_view(c->pending).substr(0, head_size));
    RequestStream stream(c, head_size, bounds);
    bool closing = false;
    bool answered = false;
    try {
      answered = routes.process_request(stream, last, closing, nullptr);
    } catch (const std::exception& e) {
      server_log().error("browser mode request failed: {}", e.what());
    }
    stream.finish();
    return answered && !closing && !last && framing.read_whole(stream.body_read());
  }

  void shut_front() {
    stopping = true;
    routes.listening(INVALID_SOCKET);
    error_code ignored;
    acceptor.close(ignored);
    for (const auto& c : open) {
      if (!c->in_worker) c->socket.cancel(ignored);
    }
  }
};

BoundedServer::BoundedServer(ServerBounds bounds) : impl_(std::make_unique<Impl>(bounds)) {}

BoundedServer::~BoundedServer() {
  stop();
}

httplib::Server& BoundedServer::routes() {
  return impl_->routes;
}

std::optional<int> BoundedServer::listen_loopback() {
  error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return std::nullopt;
  }
  impl_->routes.listening(impl_->acceptor.native_handle());
  return impl_->acceptor.local_endpoint().port();
}

void BoundedServer::run() {
  {
    std::lock_guard lock(impl_->state_mutex);
    if (impl_->state != Impl::State::Idle) return;
    impl_->state = Impl::State::Running;
  }
  asio::co_spawn(impl_->net, impl_->accept_loop(), asio::detached);
  impl_->net.run();
  {
    std::lock_guard lock(impl_->state_mutex);
    impl_->state = Impl::State::Done;
  }
  impl_->state_cv.notify_all();
}

void BoundedServer::stop() {
  {
    std::unique_lock lock(impl_->state_mutex);
    if (impl_->state == Impl::State::Running) {
      asio::post(impl_->net, [impl = impl_.get()] { impl->shut_front(); });
      impl_->state_cv.wait(lock, [&] { return impl_->state == Impl::State::Done; });
    }
    impl_->state = Impl::State::Done;
  }
  impl_->workers.join();
  impl_->routes.listening(INVALID_SOCKET);
}

}  // namespace pellomire::app
