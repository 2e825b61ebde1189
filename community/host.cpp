/*
 * Runs one TLS server on a loopback port and passes its requests through a common path: log, take
 * a fault rule, answer from the rule or from files and routes, then rebuild the body so that the
 * rule can cut, corrupt or slow it. Bodies are produced by providers that httplib calls after
 * serve() has returned, so they own or outlive what they read. Waits go through a StopSignal so
 * that shutdown can interrupt them. Construction binds the port and starts the thread; stop() ends
 * both, and routes can be added in between.
 */
#include "community/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace pellomire::community {

namespace {

// The most one provider call hands over; httplib calls again at the next offset until the body is
// complete.
constexpr std::size_t kChunk = std::size_t{64} << 10;
// httplib keeps a worker on a connection for as long as it stays open, so this bounds the
// connections served at once, not merely the running handlers.
constexpr int kThreads = 64;

// Clients (the launcher, tests, the benchmark) keep connections open across many requests.
constexpr std::size_t kKeepAliveRequests = 1'000'000;

// A handler runs on the worker thread that received its request.
thread_local std::string_view t_fault_variant;

// Response headers are a multimap and set_header adds to it, so without the erase the old value
// would be sent as well.
void replace_header(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// The BIOs read the PEM text in place. SSL_CTX takes its own references to the certificate and
// key, so the local owners may release theirs on return. The final check makes sure that the two
// belong together.
bool use_identity(SSL_CTX& ctx, const TlsIdentity& tls) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())), &BIO_free);
  if (!cb || !kb) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  return cert && key && SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
}

// The body the response carries, as a sized provider, or none for an empty (or unsized) body.
struct Body {
  std::uint64_t size = 0;
  httplib::ContentProvider provider;
  httplib::ContentProviderResourceReleaser releaser;
};

// Brings both kinds of sized body, a string and a provider, into one form for finish(). Chunked
// bodies give nullopt and stay in the response as they are.
std::optional<Body> take_body(httplib::Response& res) {
  if (!res.body.empty()) {
    // Shared, because a std::function must be copyable and the provider is called repeatedly after
    // the response's own string has gone.
    auto data = std::make_shared<const std::string>(std::move(res.body));
    res.body.clear();
    Body b;
    b.size = data->size();
    b.provider = [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      std::size_t n = std::min({length, kChunk, data->size() - offset});
      return sink.write(data->data() + offset, n);
    };
    return b;
  }
  // httplib keeps a provider set by a handler in these members; they are public, only named as
  // its own.
  if (res.content_provider_ && !res.is_chunked_content_provider_ && res.content_length_ > 0) {
    Body b{res.content_length_, std::move(res.content_provider_),
           std::move(res.content_provider_resource_releaser_)};
    // A moved-from std::function has an unspecified value, so both are emptied explicitly; the
    // releaser must not remain in two places.
    res.content_provider_ = nullptr;
    res.content_provider_resource_releaser_ = nullptr;
    res.content_length_ = 0;
    return b;
  }
  return std::nullopt;
}

// The provider with the rule's body actions applied at their absolute body offsets.
httplib::ContentProvider shaped(httplib::ContentProvider inner, const FaultRule& rule,
                                const StopSignal& stop) {
  // The rule's values are copied because the rule is a local of serve() and is gone when httplib
  // runs this. `stop` is held by reference and must outlive the response.
  return
      [inner = std::move(inner), cut = rule.cut_after, wrong = rule.wrong_bytes, slow = rule.slow,
       &stop](std::size_t offset, std::size_t length, httplib::DataSink& sink) -> bool {
        if (cut && offset >= *cut) return false;
        // The inner provider may write several times in one call, so the absolute position is
        // carried from write to write.
        std::uint64_t pos = offset;
        bool failed = false;
        bool cut_reached = false;
        httplib::DataSink through;
        through.is_writable = sink.is_writable;
        through.done = sink.done;
        through.write = [&](const char* data, std::size_t n) -> bool {
          if (failed || cut_reached) return false;
          std::string changed;
          // Bytes below `wrong` are complemented, which guarantees that each differs from the
          // original. The caller's data is const, hence the copy. With wrong 10, pos 0 and n 50,
          // the first 10 change.
          if (pos < wrong) {
            changed.assign(data, n);
            std::uint64_t end = std::min<std::uint64_t>(wrong, pos + n);
            for (std::uint64_t i = pos; i < end; ++i)
              changed[i - pos] = static_cast<char>(~changed[i - pos]);
            data = changed.data();
          }
          // With the cut at 100, pos 64 and n 50, only 36 bytes go out. Landing exactly on the cut
          // counts as reaching it, so nothing more is written.
          if (cut && pos + n >= *cut) {
            n = static_cast<std::size_t>(*cut - pos);
            cut_reached = true;
          }
          // Without `slow` the data goes in one piece. With chunk_bytes 1000 and n 2500 the pieces
          // are 1000, 1000 and 500, with a pause before each except the very first of the body. A
          // stop during a pause fails the write.
          for (std::size_t sent = 0; sent < n;) {
            std::size_t piece = slow ? std::min(slow->chunk_bytes, n - sent) : n - sent;
            if ((slow && pos + sent > 0 && !stop.wait_for(slow->pause)) ||
                !sink.write(data + sent, piece)) {
              failed = true;
              return false;
            }
            sent += piece;
          }
          pos += n;
          return !cut_reached;
        };
        bool ok = inner(offset, length, through);
        // Returning false makes httplib drop the connection with the body short of its length.
        return ok && !failed && !cut_reached;
      };
}

// Must run after the headers are final, since it takes the content type from them. A response
// without a sized body is left alone.
void finish(httplib::Response& res, const std::optional<FaultRule>& rule, const StopSignal& stop) {
  auto body = take_body(res);
  if (!body) return;
  std::string type = res.get_header_value("Content-Type");
  // set_content_provider adds the type itself, so the old header is removed to avoid sending it
  // twice.
  res.headers.erase("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  // A copy, so that dropping an ineffective cut does not alter the caller's rule.
  std::optional<FaultRule> shaping = rule;
  // A cut at or past the end is no cut: the whole body goes and the connection stays usable.
  if (shaping && shaping->cut_after && *shaping->cut_after >= body->size)
    shaping->cut_after.reset();
  auto provider = shaping && shaping->shapes_body()
                      ? shaped(std::move(body->provider), *shaping, stop)
                      : std::move(body->provider);
  res.set_content_provider(static_cast<std::size_t>(body->size), type, std::move(provider),
                           std::move(body->releaser));
}

std::string lowercased(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// True when the full time has passed, false as soon as the signal is raised. The predicate absorbs
// spurious wakeups, and a duration of zero simply polls the flag.
bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [this] { return raised_; });
}

void StopSignal::raise() {
  {
    // Set under the mutex so that a waiter between testing the flag and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

// `fill` runs later and usually more than once, so it must own its data and answer for any offset.
void set_generated_body(httplib::Response& res, std::uint64_t size, std::string content_type,
                        BodyFill fill) {
  res.body.clear();
  res.headers.erase("Content-Type");
  // An empty body needs no provider; only the type is recorded.
  if (size == 0) {
    res.set_header("Content-Type", content_type);
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(size), content_type,
      [fill = std::move(fill)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // One buffer per worker thread, overwritten by each call, which saves an allocation per
        // chunk. A body of 150000 bytes goes out as 65536, 65536 and 18928.
        thread_local std::string buf(kChunk, '\0');
        std::size_t n = std::min(length, kChunk);
        fill(offset, buf.data(), n);
        return sink.write(buf.data(), n);
      });
}

// The socket is caught through the options callback because it is needed again below for listen().
// The number is held by shared_ptr since the server keeps the callback after this function
// returns.
int bind_loopback(httplib::Server& server) {
  auto listening = std::make_shared<int>(-1);
  server.set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0 || *listening < 0) return -1;
  // The fallback when the kernel's limit cannot be read; a longer queue lets bursts of new
  // connections wait instead of being dropped.
  int backlog = SOMAXCONN;
  std::ifstream limit("/proc/sys/net/core/somaxconn");
  if (int n = 0; limit >> n && n > 0) backlog = n;
  // A second listen() on a listening socket only sets its backlog anew.
  if (::listen(*listening, backlog) != 0) return -1;
  return port;
}

// Returns once the server is running, so that a stop() right afterwards takes effect. `ended`
// covers a listen that fails at once, which would otherwise leave this loop waiting forever. The
// caller must join the thread.
std::thread serve_in_background(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

void set_body(httplib::Response& res, std::string bytes, std::string content_type) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  set_generated_body(res, data->size(), std::move(content_type),
                     [data](std::uint64_t offset, char* out, std::size_t len) {
                       std::copy_n(data->data() + offset, len, out);
                     });
}

void set_json(httplib::Response& res, const nlohmann::json& body, int status) {
  res.status = status;
  // dump() throws on text that is not valid UTF-8; inside a route handler, dispatch() turns that
  // into a 500.
  set_body(res, body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  set_json(res, nlohmann::json{{"error", text}}, status);
}

void refuse(httplib::Response& res, int status, const std::string& error,
            const std::string& message) {
  set_json(res, nlohmann::json{{"error", error}, {"errorMessage", message}}, status);
}

Host::Host(std::string name, const TlsIdentity& tls, HostContext context)
    : name_(std::move(name)), context_(context) {
  // The setup callback runs inside the SSLServer constructor, so capturing `tls` by reference
  // needs it only for this call.
  server_ =
      std::make_unique<httplib::SSLServer>([&tls](SSL_CTX& ctx) { return use_identity(ctx, tls); });
  if (!server_->is_valid())
    throw std::runtime_error(fmt::format("host {}: cannot set up TLS", name_));
  // httplib takes ownership of the returned pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  // Head and body leave in separate writes; Nagle's algorithm would hold the second back for
  // the client's delayed acknowledgement (40 ms per answer).
  server_->set_tcp_nodelay(true);
  auto entry = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // httplib reads the request body before it routes, so every request comes in through its own
  // router and our table decides from there.
  const std::string any = R"([\s\S]*)";
  // httplib sends HEAD requests through its GET handlers, so HEAD needs no entry here; dispatch()
  // tells the two apart by the request's method.
  server_->Get(any, entry);
  server_->Post(any, entry);
  server_->Put(any, entry);
  server_->Patch(any, entry);
  server_->Delete(any, entry);
  server_->Options(any, entry);

  // Comes after all the setup, because requests can arrive as soon as the thread runs.
  port_ = bind_loopback(*server_);
  if (port_ < 0) throw std::runtime_error(fmt::format("host {}: cannot bind 127.0.0.1", name_));
  thread_ = serve_in_background(*server_);
}

Host::~Host() {
  stop();
}

std::string Host::base() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

void Host::route(std::string method, const std::string& pattern, Handler handler) {
  // Compiled before the lock is taken, so an invalid pattern throws without touching the table and
  // running requests are not held up.
  Route r{std::move(method), std::regex(pattern, std::regex::ECMAScript), std::move(handler)};
  std::unique_lock lock(routes_mutex_);
  routes_.push_back(std::move(r));
}

void Host::attach_files(std::shared_ptr<FileStore> store) {
  std::unique_lock lock(routes_mutex_);
  // Replaces any earlier store; a null one turns file serving off.
  files_ = std::move(store);
}

void Host::serve(const httplib::Request& req, httplib::Response& res) {
  remember_connection(req);
  LoggedRequest logged{0, name_, req.method, req.target, std::nullopt, {}};
  for (const auto& [key, value] : req.headers) {
    // httplib files the connection's addresses among the headers; the client sent none of them.
    std::string name = lowercased(key);
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
        name == "local_port")
      continue;
    logged.headers.emplace_back(std::move(name), value);
    // `name` has been moved from by now, so the test reads the stored entry.
    if (logged.headers.back().first == "authorization") logged.authorization = value;
  }
  // Recorded before any fault applies, so requests that are delayed, held or refused are in the
  // log too.
  context_.requests.record(std::move(logged));

  // Taken once per request; the rest of this function works from this one rule. Delay comes first,
  // then hold, then the answer, and an interrupted wait ends in 503 without the rule's headers.
  auto rule = context_.faults.take(name_, req.method, req.path);
  if (rule && rule->delay.count() > 0 && !context_.stop.wait_for(rule->delay)) {
    res.status = 503;
    return;
  }
  if (rule && !rule->hold.empty() && !context_.faults.wait_released(rule->hold)) {
    res.status = 503;
    return;
  }
  // A rule with a status replaces the handler: neither files nor routes are consulted.
  if (rule && rule->status) {
    res.status = *rule->status;
    if (!rule->body.empty()) res.set_content(rule->body, "text/plain; charset=utf-8");
    if (rule->generated_bytes && !rule->hide_length) {
      set_generated_body(
          res, *rule->generated_bytes, "application/json",
          [](std::uint64_t, char* out, std::size_t len) { std::fill_n(out, len, ' '); });
    }
    if (rule->endless || rule->hide_length) {
      const StopSignal& stop = context_.stop;
      // Without a length: endless, or this many bytes and then the last chunk.
      std::optional<std::uint64_t> size = rule->endless ? std::nullopt : rule->generated_bytes;
      res.set_chunked_content_provider(
          "application/json", [&stop, size](std::size_t offset, httplib::DataSink& sink) {
            thread_local const std::string blanks(kChunk, ' ');
            std::size_t n = blanks.size();
            // With size 70000 the calls send 65536 and 4464 bytes, and the next one, at offset
            // 70000, ends the body. Without a size that end is never reached.
            if (size) {
              if (offset >= *size) {
                sink.done();
                return true;
              }
              n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *size - offset));
            }
            // Ends when the client hangs up (the write fails) or the community stops.
            return stop.wait_for(std::chrono::milliseconds(0)) && sink.write(blanks.data(), n);
          });
    }
  } else {
    // Shows the variant to the handler through the thread-local and clears it on every way out,
    // exceptions included, so the worker's next request does not inherit it. The view points into
    // `rule`, which outlives the dispatch.
    struct Variant {
      explicit Variant(std::string_view v) { t_fault_variant = v; }
      ~Variant() { t_fault_variant = {}; }
    } variant(rule ? std::string_view(rule->variant) : std::string_view());
    dispatch(req, res);
  }
  // Applied after dispatch so that the rule's values win over the handler's, and before finish(),
  // which picks up a Content-Type set here.
  if (rule) {
    for (const auto& [key, value] : rule->headers)
      replace_header(res, key, value);
    if (rule->retry_after) replace_header(res, "Retry-After", *rule->retry_after);
  }
  finish(res, rule, context_.stop);
}

void Host::dispatch(const httplib::Request& req, httplib::Response& res) {
  const bool read = req.method == "GET" || req.method == "HEAD";
  // HEAD uses the GET routes. The conditional yields a temporary string, which the reference keeps
  // alive to the end of the function.
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  Handler handler;
  Params params;
  {
    // The lock covers the lookup alone. The handler is copied out and called unlocked, so a slow
    // one does not block route(), and it may add routes itself.
    std::shared_lock lock(routes_mutex_);
    if (read && files_) {
      // For GET and HEAD, a stored file wins over a route with the same path. The provider
      // captures `file` because it reads the bytes after the lock is released.
      if (auto file = files_->get(req.path)) {
        res.status = 200;
        set_generated_body(res, file->bytes.size(), file->content_type,
                           [file](std::uint64_t offset, char* out, std::size_t len) {
                             std::copy_n(file->bytes.data() + offset, len, out);
                           });
        return;
      }
    }
    for (const auto& r : routes_) {
      std::smatch m;
      // The pattern must match the whole path, and the first matching route in order of
      // registration wins.
      if (r.method != method || !std::regex_match(req.path, m, r.pattern)) continue;
      handler = r.handler;
      // Group 0 is the whole path, so parameters start at 1: `/gen/([^/]+)/(\d+)` on /gen/a/5
      // gives "a" and "5". A group that took no part gives an empty string, which keeps later
      // positions fixed.
      for (std::size_t i = 1; i < m.size(); ++i)
        params.push_back(m[i].str());
      break;
    }
  }
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  try {
    handler(req, res, params);
  } catch (const std::exception& e) {
    // Starts from a fresh response so that nothing the handler had already set goes out with the
    // error.
    res = httplib::Response();
    res.status = 500;
    res.set_content(e.what(), "text/plain; charset=utf-8");
  }
}

void Host::remember_connection(const httplib::Request& req) {
  if (req.ssl == nullptr) return;
  int fd = SSL_get_fd(req.ssl);
  if (fd < 0) return;
  std::lock_guard lock(connections_mutex_);
  // When a socket number is reused, the newer client port overwrites the old one, which
  // close_connections() relies on to recognise the connection.
  connections_[fd] = req.remote_port;
}

// Uses shutdown rather than close: it wakes a worker blocked in a read while leaving the
// descriptor to httplib, which closes it. Descriptors that are already closed fail the name
// lookups and are skipped.
void Host::close_connections() {
  std::lock_guard lock(connections_mutex_);
  for (const auto& [fd, peer_port] : connections_) {
    // A socket number may since have been closed and reused; only a socket that still joins our
    // port to the same client port is ours (the listener is closed, so no new one can appear).
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port_ ||
        ntohs(peer.sin_port) != peer_port)
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  connections_.clear();
}

// Meaningful on the handler's own thread while it runs, and empty elsewhere; the view must not be
// kept beyond the request.
std::string_view Host::fault_variant() {
  return t_fault_variant;
}

// The order matters: first the listener closes, then idle kept-open connections are shut down,
// since their workers would hold up the join. call_once makes the destructor's repeat harmless and
// lets a concurrent caller wait for the first. The stop signal is not raised here, so a request
// inside a delay holds the join until the delay ends or the signal's owner raises it.
void Host::stop() {
  std::call_once(stopped_, [this] {
    server_->stop();
    close_connections();
    if (thread_.joinable()) thread_.join();
  });
}

}  // namespace pellomire::community
