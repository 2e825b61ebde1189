#include "app/shell/browser_mode.hpp"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands/page_commands.hpp"
#include "app/shell/bounded_server.hpp"
#include "app/shell/page_events.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "platform/opener.hpp"

namespace pellomire::app {

namespace {

constexpr const char* kSecretHeader = "X-Pellomire-Secret";
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A call from the page is a command's name and its few arguments: a settings object, a bug
// report's text. Anything far larger is not the page's.
constexpr std::size_t kMaxCallBytes = 4 << 20;

bool same_secret(const std::string& given, const std::string& secret) {
  return given.size() == secret.size() &&
         sodium_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// A page that names its stream says when it has applied a batch and drawn a frame; the next
// batch waits for that, or at most this long for a page that said nothing. One that names none
// is sent a batch about a frame apart. Either way the events wait in its queue meanwhile, which
// keeps only what the page would keep, so a slow page is sent less, never more.
constexpr auto kBatchInterval = std::chrono::milliseconds(16);
constexpr auto kAckWait = std::chrono::seconds(1);

// One page listening to the events.
struct Listener {
  PageEventQueue queue;
  // The page's name for its stream; empty when it gave none.
  std::string stream;
  std::mutex m;
  std::condition_variable cv;
  // A batch was sent that the page has not said it applied.
  bool unacknowledged = false;
};

}  // namespace

struct BrowserMode::Impl final : AppHandle, WindowControls {
  const BuildContext& context;
  std::string secret = core::random_hex(32);
  int port = 0;
  // The connections are read within their bounds before the library's routes see them.
  BoundedServer front{ServerBounds{.body_bytes = kMaxCallBytes}};
  httplib::Server& server = front.routes();
  std::thread server_thread;

  std::mutex main_mutex;
  std::condition_variable main_cv;
  std::deque<std::function<void()>> main_queue;
  bool stopped = false;

  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::atomic<bool> stopping = false;

  explicit Impl(const BuildContext& c) : context(c) {}

  // ---- AppHandle ----
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(listeners_mutex);
    for (auto& l : listeners) {
      if (l->queue.push(event, payload_json)) wake(*l);
    }
  }
  void emit_log(std::string_view event, std::string_view pack, std::string payload_json) override {
    std::lock_guard lock(listeners_mutex);
    for (auto& l : listeners) {
      if (l->queue.push_log(event, pack, payload_json)) wake(*l);
    }
  }
  std::size_t kept_log_records() const override { return kPageLogRecords; }
  void emit_logs(std::string_view event, std::string_view pack, std::string_view payloads,
                 std::span<const std::size_t> ends) override {
    std::lock_guard lock(listeners_mutex);
    for (auto& l : listeners) {
      if (l->queue.push_logs(event, pack, payloads, ends)) wake(*l);
    }
  }
  void hold_log_records(std::string_view stream, bool held) override {
    std::lock_guard lock(listeners_mutex);
    for (auto& l : listeners) {
      if (!stream.empty() && l->stream == stream && l->queue.hold_records(held)) wake(*l);
    }
  }
  static void wake(Listener& l) {
    // Under its lock, so that a sender between its check and its wait is not missed.
    { std::lock_guard ll(l.m); }
    l.cv.notify_one();
  }
  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(main_mutex);
      main_queue.push_back(std::move(fn));
    }
    main_cv.notify_one();
  }
  std::optional<std::string> open_url(const std::string& url) override {
    return open_or_record_page(url);
  }
  std::optional<std::string> open_folder(const std::filesystem::path& folder) override {
    return platform::open_folder(folder);
  }
  // A page in a browser has no native dialog to show. Browser mode exists only in development
  // builds, where the file named by PELLOMIRE_BROWSER_PICK is the player's choice (a test puts
  // the image it wants there before it picks); without it the player "cancels".
  void pick_file(const FileDialog&, std::function<void(PickResult)> done) override {
    const char* chosen = std::getenv("PELLOMIRE_BROWSER_PICK");
    if (chosen != nullptr && *chosen != '\0') {
      done(PickResult(std::optional<std::filesystem::path>(chosen)));
    } else {
      done(PickResult(std::optional<std::filesystem::path>()));
    }
  }

  // ---- WindowControls: there is no window; the page's buttons do nothing. ----
  void minimize() override {}
  void toggle_maximize() override {}
  void close() override {}
  bool is_maximized() override { return false; }
  void start_dragging() override {}
  std::string restart() override { return "перезапуск недоступен в режиме браузера"; }

  bool host_is_ours(const httplib::Request& req) const {
    // A page of another site that resolves its own name to 127.0.0.1 sends its own Host.
    return req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port);
  }

  void routes(Bridge& bridge) {
    // The browser is on this machine: compressing what goes to it costs time and saves nothing.
    // The server would compress every batch of the event stream, at its highest quality, so that
    // a flood of the game's output kept a thread busy with it. The request is the server's own
    // object, handed over as const only.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read only once the headers show the call to be the page's: a request without
    // the secret is answered from its headers alone, whatever it announces or sends.
    server.Post("/__bridge/invoke", [this, &bridge](const httplib::Request& req,
                                                    httplib::Response& res,
                                                    const httplib::ContentReader& read) {
      if (!host_is_ours(req) || !same_secret(req.get_header_value(kSecretHeader), secret)) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      auto too_large = [&res] {
        res.status = 413;
        res.set_content("too large", "text/plain");
      };
      if (req.has_header("Content-Length")) {
        const std::string announced = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        auto [end, ec] =
            std::from_chars(announced.data(), announced.data() + announced.size(), length);
        if (ec != std::errc() || end != announced.data() + announced.size() ||
            length > kMaxCallBytes)
          return too_large();
      }
      std::string body;
      // Counted as it comes too: a chunked body announces no length.
      bool whole = read([&body](const char* data, std::size_t n) {
        if (n > kMaxCallBytes - body.size()) return false;
        body.append(data, n);
        return true;
      });
      if (!whole) return too_large();
      auto answer = std::make_shared<std::promise<std::string>>();
      auto done = answer->get_future();
      post_to_main([&bridge, body, answer] {
        bridge.call_message(body, [answer](CommandResult r) { answer->set_value(reply_json(r)); });
      });
      res.set_header("Cache-Control", "no-store");
      res.set_content(done.get(), "application/json");
    });

    server.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!host_is_ours(req) || !same_secret(req.get_param_value("secret"), secret)) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      auto listener = std::make_shared<Listener>();
      listener->stream = req.get_param_value("stream");
      {
        std::lock_guard lock(listeners_mutex);
        listeners.push_back(listener);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, listener, last = std::chrono::steady_clock::time_point()](
              std::size_t, httplib::DataSink& sink) mutable {
            {
              std::unique_lock lock(listener->m);
              listener->cv.wait_for(lock, kAckWait,
                                    [&] { return !listener->unacknowledged || stopping; });
              listener->unacknowledged = false;
              listener->cv.wait_for(lock, kKeepAlive,
                                    [&] { return listener->queue.ready() || stopping; });
              if (stopping) return false;
            }
            if (listener->stream.empty()) {
              // Whatever comes within the frame goes with this batch.
              const auto now = std::chrono::steady_clock::now();
              if (now - last < kBatchInterval)
                std::this_thread::sleep_for(last + kBatchInterval - now);
            }
            std::string batch = listener->queue.take_json();
            last = std::chrono::steady_clock::now();
            if (!batch.empty() && !listener->stream.empty()) {
              std::lock_guard lock(listener->m);
              listener->unacknowledged = true;
            }
            std::string chunk = batch.empty() ? ": keep-alive\n\n" : "data: " + batch + "\n\n";
            return sink.write(chunk.data(), chunk.size());
          },
          [this, listener](bool) {
            std::lock_guard lock(listeners_mutex);
            std::erase(listeners, listener);
          });
    });

    // The page has applied the last batch of its stream and drawn a frame.
    server.Post("/__bridge/ack", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader&) {
      if (!host_is_ours(req) || !same_secret(req.get_header_value(kSecretHeader), secret)) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      const std::string stream = req.get_param_value("stream");
      std::lock_guard lock(listeners_mutex);
      for (auto& l : listeners) {
        if (stream.empty() || l->stream != stream) continue;
        {
          std::lock_guard ll(l->m);
          l->unacknowledged = false;
        }
        l->cv.notify_all();
      }
      res.status = 204;
    });

    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!host_is_ours(req)) {
        res.status = 403;
        return;
      }
      std::string path = req.path == "/" ? std::string(kDocumentPath) : req.path;
      auto asset = context.assets.get(path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      if (path == kDocumentPath) res.set_header("Content-Security-Policy", context.csp);
      res.set_header("Cache-Control", "no-store");
      res.set_content(asset->body, asset->mime_type);
    });
  }
};

BrowserMode::BrowserMode(const BuildContext& context) : impl_(std::make_unique<Impl>(context)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

BrowserMode::~BrowserMode() {
  stop();
}

void BrowserMode::stop() {
  impl_->stopping = true;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    for (auto& l : impl_->listeners) {
      std::lock_guard ll(l->m);
      l->cv.notify_all();
    }
  }
  impl_->front.stop();
  if (impl_->server_thread.joinable()) impl_->server_thread.join();
}

AppHandle& BrowserMode::handle() {
  return *impl_;
}
WindowControls& BrowserMode::controls() {
  return *impl_;
}

core::Result<std::string> BrowserMode::serve(Bridge& bridge) {
  impl_->routes(bridge);
  impl_->port = impl_->front.listen_loopback().value_or(0);
  if (impl_->port <= 0) return core::CoreError::other("cannot listen on 127.0.0.1");
  impl_->server_thread = std::thread([impl = impl_.get()] {
    impl->front.run();
    impl->post_to_main([impl] { impl->stopped = true; });
  });
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/index.html?secret=" + impl_->secret;
}

int BrowserMode::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(impl_->main_mutex);
      impl_->main_cv.wait(lock, [&] { return !impl_->main_queue.empty(); });
      fn = std::move(impl_->main_queue.front());
      impl_->main_queue.pop_front();
    }
    fn();
    if (impl_->stopped) return 0;
  }
}

}  // namespace pellomire::app
