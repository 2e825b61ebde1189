/*
 * Runs HTTP requests on one detached network thread that owns curl's multi handle, and lets
 * coroutines await them. send checks a request, wraps it in a Transfer and queues it; the thread
 * starts it, curl's callbacks fill it or feed its sink, and finish turns curl's result into a
 * Response or Failure posted back to the awaiting task. Other threads touch just the locked queue,
 * the atomic flags and curl's wakeup call. send_retried repeats send with a fresh DocumentSink for
 * each attempt, and decides from status, failure or body check whether another one is worthwhile.
 */
#include "core/foundation/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "core/base/log.hpp"
#include "core/base/version.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/settings.hpp"
#include "core/foundation/url.hpp"
#include "platform/text.hpp"

namespace pellomire::core {

namespace asio = boost::asio;

namespace {

// Covers name lookup and the TLS handshake as well as the TCP connect.
constexpr long kConnectTimeoutMs = 15'000;
// "60 s without data": curl aborts a transfer whose speed stays below 1 byte/s for 60 s, which
// covers the wait for the head and every later wait for body data.
constexpr long kReadStallSeconds = 60;
constexpr long kMaxIdleConnectionSeconds = 4;
constexpr long kMaxRedirects = 10;
// curl caps the idle connections of the whole cache, not per host; 64 lets each of the few
// hosts the launcher talks to keep its sixteen download connections warm.
constexpr long kMaxCachedConnections = 64;
constexpr long kBufferSize = 64 * 1024;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while '['
  // (0x5b) becomes 0x7b and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so a NUL byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Line ends are cut at the back alone, where curl's header lines and error texts may carry them.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

namespace http {

// Compares names exactly and gives the first match. on_header stores answer names in lower case,
// so ask for "retry-after", not "Retry-After". The view points into `headers` and lasts no longer
// than they do.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Refusing CR and LF keeps a value from starting a header line of its own. Tab, bytes above 127
// and the empty value pass.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

SourceError build_failure(std::string detail) {
  return SourceError::plain("error building request")
      .with_cause(SourceError::plain(std::move(detail)));
}

// Appends without checking or replacing: a name given twice is sent twice, and a malformed one is
// reported later by check_request.
Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::json_body(std::string json_text) {
  body = std::move(json_text);
  return header("content-type", "application/json");
}

std::string user_agent() {
  return "PellomireLauncher/" + launcher_version() + " (+" + build_settings().site_url + ")";
}

SourceError undecodable_body(const json::JsonError& e) {
  SourceError library =
      SourceError::plain("error decoding response body").with_cause(SourceError::plain(e.text()));
  return SourceError::russian(json::not_the_document(e, "сервер прислал"), library);
}

CoreError body_too_large(std::string_view address, std::uint64_t max_body) {
  return CoreError::other(
      fmt::format("слишком большой ответ от {}: больше {}", address, byte_size_text(max_body)));
}

// A body over the bound becomes a plain error that names the bound and drops `document`; every
// other failure keeps its source chain inside an Http error.
CoreError failure_error(std::string address, const Failure& failure, std::string document) {
  if (failure.kind == FailureKind::TooLarge) return body_too_large(address, failure.max_body);
  CoreError e = CoreError::http(std::move(address), failure.source);
  std::get<CoreError::Http>(e.v).document = std::move(document);
  return e;
}

}  // namespace http

// ---------------------------------------------------------------------------------------------
// The client: one multi handle, one network thread

namespace {

using SendResult = Result<http::Response, http::Failure>;

// Hides the handler's type, which differs per awaiting call, so that Transfer and Client need not
// be templates.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(SendResult r) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler h) : h_(std::move(h)) {}
  // Called on the network thread, or wherever the transfer ends. Posting to the handler's own
  // executor keeps the awaiting coroutine from resuming here, where its work would hold up every
  // other transfer. The handler is moved out, so this may run once.
  void complete(SendResult r) override {
    auto ex = asio::get_associated_executor(h_, runtime::executor());
    asio::post(ex, [h = std::move(h_), r = std::optional<SendResult>(std::move(r))]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  Handler h_;
};

// One request from submission to completion. curl is given raw pointers to this object, its error
// buffer and its strings, so it must stay at one address: it cannot be copied and travels inside a
// unique_ptr.
struct Transfer {
  std::uint64_t id = 0;
  // Set by the awaiting task's cancellation, from any thread.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  http::Request req;
  std::string url;  // what curl is given: the host in its ASCII form
  // Not owned. It is called on the network thread and must outlive the transfer; null means the
  // body is collected in `body`.
  http::BodySink* sink = nullptr;
  std::optional<std::string> ca_file;
  // The request itself goes over plain http (loopback in a development build); its redirects
  // still go to https only.
  bool plain_start = false;
  std::unique_ptr<Completion> completion;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  // Where curl reads each form part from: the request's own bytes, which curl would otherwise
  // copy, so that a large file is held once while it is sent.
  struct PartSource {
    std::string_view bytes;
    std::size_t at = 0;
  };
  // A deque, because curl keeps a pointer to each element and appending to a deque does not move
  // those already there.
  std::deque<PartSource> part_sources;
  char errbuf[CURL_ERROR_SIZE] = {};

  http::Head head;
  bool head_delivered = false;
  // These two record why a callback stopped the transfer; curl itself reports the same write error
  // for both.
  bool refused = false;
  bool too_large = false;
  // Sent again on a new connection after a kept-alive one died under it.
  bool fresh_connect = false;
  // Counts body bytes whether they go to the sink or to `body`, and is what max_body is measured
  // against.
  std::uint64_t received = 0;
  std::string body;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The handle goes first, since it still refers to the form and the header list. By then it
    // must have been removed from the multi handle.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

http::Failure make_failure(http::FailureKind kind, SourceError source, bool head = false) {
  http::Failure f;
  f.kind = kind;
  f.source = std::move(source);
  f.head_received = head;
  return f;
}

// What a failed transfer means for a player, for the causes a player meets; none keeps
// curl's own words.
std::optional<std::string> russian_transport(CURLcode code, long os_errno, bool head) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "имя сервера не найдено (DNS не знает такого адреса)";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "имя прокси-сервера не найдено";
    case CURLE_COULDNT_CONNECT:
      // curl has one code for every failed connect; the system's error number tells the causes
      // apart.
      if (os_errno == ECONNREFUSED) return "сервер отклонил соединение";
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH)
        return "сервер недоступен: нет пути к нему по сети";
      if (os_errno == ETIMEDOUT) return "сервер не ответил на попытку соединения";
      return "не удалось подключиться к серверу";
    case CURLE_OPERATION_TIMEDOUT:
      return head ? "сервер перестал присылать данные: время ожидания вышло"
                  : "сервер не ответил вовремя: время ожидания вышло";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "сертификат сервера не принят: соединение небезопасно";
    case CURLE_SSL_CONNECT_ERROR:
      return "не удалось установить защищённое соединение с сервером";
    case CURLE_PARTIAL_FILE:
      return "ответ сервера оборвался: данные пришли не целиком";
    case CURLE_GOT_NOTHING:
      return "сервер закрыл соединение, ничего не ответив";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Tested before `head`, so a reset in the middle of a body is still called a reset rather
      // than a cut-off answer.
      if (os_errno == ECONNRESET) return "сервер сбросил соединение";
      if (head) return "ответ сервера оборвался: данные пришли не целиком";
      return code == CURLE_SEND_ERROR ? "не удалось отправить запрос: соединение оборвалось"
                                      : "не удалось получить ответ: соединение оборвалось";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return head ? "ответ сервера оборвался: данные пришли не целиком"
                  : "соединение с сервером оборвалось";
    case CURLE_TOO_MANY_REDIRECTS:
      return "сервер перенаправляет запрос слишком много раз";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "сервер прислал непонятный ответ";
    case CURLE_BAD_CONTENT_ENCODING:
      return "сервер прислал ответ, сжатый с ошибкой";
    // No text for the player: finish then leaves the source with the library's words alone.
    default:
      return std::nullopt;
  }
}

// The failures a later try may not meet.
bool transient_transport(CURLcode code) {
  // Failed name lookups, certificate errors and redirect loops are absent, so send_retried gives
  // up on them at the first attempt.
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Callbacks run on the network thread inside curl_multi_perform.

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* source = static_cast<Transfer::PartSource*>(arg);
  // At the end of the part this is 0, which curl reads as the end of its data.
  const std::size_t n = std::min(size * count, source->bytes.size() - source->at);
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += n;
  return n;
}

// curl rewinds a part when it has to send the body again, for example after a redirect. Offsets
// from the start are accepted up to and including the end.
int seek_part(void* arg, curl_off_t offset, int origin) {
  auto* source = static_cast<Transfer::PartSource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->bytes.size())
    return CURL_SEEKFUNC_CANTSEEK;
  source->at = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs once per answer, at the first body bytes or, for an answer without a body, from finish.
// on_header cannot do it, because a head it has just read may be that of a redirect or an interim
// answer with another one to follow. False means the transfer must stop, with `refused` or
// `too_large` saying why.
bool deliver_head(Transfer& t) {
  t.head_delivered = true;
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr)
    t.head.url = effective;
  long code = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
    t.head.status = static_cast<std::uint16_t>(code);
  if (t.sink != nullptr) {
    bool accepted = false;
    try {
      accepted = t.sink->on_head(t.head);
    } catch (...) {
      // An exception must not unwind through curl's C code, so a throwing sink counts as a
      // refusal.
      accepted = false;
    }
    if (!accepted) {
      t.refused = true;
      return false;
    }
  }
  // After the sink has seen the status, so an error answer is still judged by it; before any
  // byte of the body is taken.
  curl_off_t announced = -1;
  // Without a Content-Length curl gives -1 and the count in on_body is the only guard. With a
  // bound of 1000, an announced 1001 stops here and 1000 goes on. The bound is dereferenced
  // unchecked because check_request demands one.
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > 0 && static_cast<std::uint64_t>(announced) > *t.req.max_body) {
    t.too_large = true;
    return false;
  }
  return true;
}

// curl calls this once per complete header line, status lines and the closing blank line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.head_delivered) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect, a 1xx or a proxy's CONNECT): its head starts afresh.
    t.head = {};
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", giving status 404 and reason "Not Found".
    // "HTTP/2 200" gives an empty reason, and a line without a space gives status 0.
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    std::uint16_t status = 0;
    // Stopping after three digits keeps the value at 999 or less, well within 16 bits.
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      status = static_cast<std::uint16_t>(status * 10 + (rest[i] - '0'));
    t.head.status = status;
    t.head.reason = std::string(trim_blanks(rest.substr(i)));
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Lower-cased here because header_value compares exactly. Repeated headers are kept as
    // separate entries in the order they arrived.
    t.head.headers.emplace_back(platform::ascii_lower(trim_blanks(line.substr(0, colon))),
                                std::string(trim_blanks(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The sink judges the head before it sees any of the body; a refusal ends the transfer with this
  // chunk undelivered.
  if (!t.head_delivered && !deliver_head(t)) return CURL_WRITEFUNC_ERROR;
  // Counted before delivery, so the chunk that crosses the bound is dropped whole: with a bound of
  // 100 and 90 bytes taken, a chunk of 20 makes 110 and none of it reaches the sink.
  t.received += n;
  if (t.req.max_body && t.received > *t.req.max_body) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.sink == nullptr) {
    t.body.append(data, n);
    return n;
  }
  bool accepted = false;
  try {
    accepted = t.sink->on_data(std::string_view(data, n));
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    t.refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Only next_id, submit and cancel are called from other threads once the network thread runs.
// Everything that touches an easy handle or `active_` belongs to that thread, which is why those
// need no lock.
class Client {
 public:
  // Null when curl cannot be set up; the next request tries again.
  static Client* create() {
    // curl's global setup runs once per process and its result is kept for later calls.
    static std::once_flag global;
    static CURLcode global_rc = CURLE_OK;
    std::call_once(global, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return nullptr;
    auto c = std::unique_ptr<Client>(new Client());
    if (!c->ok()) return nullptr;
    // Set before the thread starts, because start reads it there without a lock.
    c->user_agent_ = http::user_agent();
    std::thread([p = c.get()] { p->run(); }).detach();
    // The thread runs for the life of the process, and so does the client.
    return c.release();
  }

  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(m_);
      incoming_.push_back(std::move(t));
    }
    // Safe from any thread. A wakeup sent while the network thread is not polling makes its next
    // poll return at once, so a transfer queued at that moment does not wait out the second.
    curl_multi_wakeup(multi_);
  }

  void cancel(const std::shared_ptr<std::atomic<bool>>& flag) {
    // The flag is set before the request to look for it. The other way round, the network thread
    // could take the request, find no flag set and leave the transfer running. The transfer itself
    // is removed on the network thread, since curl's handles may not be touched from here.
    flag->store(true);
    cancel_requested_.store(true);
    curl_multi_wakeup(multi_);
  }

 private:
  Client() : multi_(curl_multi_init()), share_(curl_share_init()) {
    if (multi_ != nullptr) {
      // Lets requests to one host share a single HTTP/2 connection.
      curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    }
    // Every easy handle lives on the network thread, so the share needs no lock callbacks.
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  bool ok() const { return multi_ != nullptr && share_ != nullptr; }

  // Each round takes in new transfers, drops cancelled ones, lets curl work, settles what has
  // finished and then sleeps until there is something to do.
  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(m_);
        // Taking the whole queue at once keeps the lock short; submitting threads do not wait
        // while handles are set up.
        incoming.swap(incoming_);
      }
      for (auto& t : incoming)
        start(std::move(t));
      // Comes after the new transfers are started, so one that was queued and cancelled together
      // is caught either by start or by this scan. The exchange clears the request before the
      // flags are read, so a cancel arriving during the scan brings another round.
      if (cancel_requested_.exchange(false)) {
        for (auto it = active_.begin(); it != active_.end();) {
          if (!it->second->cancelled->load()) {
            ++it;
            continue;
          }
          auto t = std::move(it->second);
          it = active_.erase(it);
          // Out of the multi handle before completing: once the awaiting task resumes, its sink
          // may be gone, and curl must not call it any more.
          curl_multi_remove_handle(multi_, t->easy);
          complete(*t, cancelled_failure(*t));
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied now, because removing the handle below invalidates the message.
        CURLcode code = msg->data.result;
        auto it = raw == nullptr ? active_.end() : active_.find(raw->id);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        if (went_down_with_its_connection(*t, code)) {
          start(restarted(std::move(t)));
          continue;
        }
        finish(*t, code);
      }
      // Wakes for socket activity, curl's own timers or a wakeup call, and after one second at the
      // latest.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // A server may close a kept-alive connection just as the client takes it again: the request
  // then fails before a byte of the answer arrived. One that changes nothing on the server goes
  // again, once, on a connection of its own; anything else keeps its failure.
  static bool went_down_with_its_connection(const Transfer& t, CURLcode code) {
    // fresh_connect is set by the restart itself, which limits this to one repeat per send; a
    // cancelled transfer is not revived.
    if (t.fresh_connect || t.cancelled->load()) return false;
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING)
      return false;
    if ((t.req.method != "GET" && t.req.method != "HEAD") || t.req.body || !t.req.form.empty())
      return false;
    if (t.head_delivered || t.received != 0) return false;
    long header_bytes = -1;
    long connects = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &header_bytes) != CURLE_OK ||
        curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK)
      return false;
    // No header byte came and no new connection was made, so the request went out on a reused one.
    // With `connects` at 1 the server failed a fresh connection, and that failure is reported.
    return header_bytes == 0 && connects == 0;
  }

  // Returns the transfer to its state before start. The id, the cancel flag and the completion are
  // kept, so the awaiting task notices nothing and can still cancel. `body` and `received` need no
  // reset: went_down_with_its_connection has required that nothing arrived.
  static std::unique_ptr<Transfer> restarted(std::unique_ptr<Transfer> t) {
    curl_easy_cleanup(std::exchange(t->easy, nullptr));
    if (t->mime != nullptr) curl_mime_free(std::exchange(t->mime, nullptr));
    t->part_sources.clear();
    if (t->header_list != nullptr) curl_slist_free_all(std::exchange(t->header_list, nullptr));
    t->errbuf[0] = '\0';
    t->head = http::Head{};
    t->refused = false;
    t->too_large = false;
    t->fresh_connect = true;
    return t;
  }

  // Moves the completion out, so each transfer must be completed exactly once; a second call would
  // find a null pointer.
  static void complete(Transfer& t, SendResult r) {
    auto c = std::move(t.completion);
    c->complete(std::move(r));
  }

  static http::Failure cancelled_failure(const Transfer& t) {
    return make_failure(http::FailureKind::Cancelled, SourceError::plain("request cancelled"),
                        t.head_delivered);
  }

  // Owns the transfer until it is handed to `active_`. On every early return it is completed first
  // and then freed with its handle, so the awaiting task gets its answer in each case.
  void start(std::unique_ptr<Transfer> t) {
    if (t->cancelled->load()) return complete(*t, cancelled_failure(*t));
    auto failed = [&](std::string what) {
      complete(*t, make_failure(http::FailureKind::Build, http::build_failure(std::move(what))));
    };
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return failed("out of memory");
    CURL* e = t->easy;
    bool ok = true;
    // After the first refused option the rest are skipped; the single test of `ok` before the
    // handle is added covers them all.
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    set(CURLOPT_URL, t->url.c_str());
    set(CURLOPT_PROTOCOLS_STR, t->plain_start ? "http,https" : "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_USERAGENT, user_agent_.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, kReadStallSeconds);
    // Limits the whole transfer, redirects included, unlike the connect and stall limits above.
    if (t->req.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(t->req.timeout->count()));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, kBufferSize);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    if (t->fresh_connect) set(CURLOPT_FRESH_CONNECT, 1L);
    // Many servers drop a kept-alive connection after 5 idle seconds; one idle that long is
    // not taken again, so a request never races the server's close.
    set(CURLOPT_MAXAGE_CONN, kMaxIdleConnectionSeconds);
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    if (t->ca_file) {
      // Trust exactly the build's CA, nothing of the system's store.
      set(CURLOPT_CAINFO, t->ca_file->c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    const std::string& method = t->req.method;
    bool has_body = t->req.body.has_value() || !t->req.form.empty();
    if (!t->req.form.empty()) {
      t->mime = curl_mime_init(e);
      for (const auto& part : t->req.form) {
        curl_mimepart* p = curl_mime_addpart(t->mime);
        // The source is a view of the part's bytes inside t->req, so the request must not change
        // while the transfer runs.
        auto& source = t->part_sources.emplace_back(Transfer::PartSource{part.data});
        ok = ok && p != nullptr && curl_mime_name(p, part.name.c_str()) == CURLE_OK &&
             curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), read_part, seek_part,
                               nullptr, &source) == CURLE_OK;
        if (ok && part.filename) ok = curl_mime_filename(p, part.filename->c_str()) == CURLE_OK;
        if (ok && part.content_type) ok = curl_mime_type(p, part.content_type->c_str()) == CURLE_OK;
      }
      set(CURLOPT_MIMEPOST, t->mime);
    } else if (t->req.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.body->size()));
      set(CURLOPT_POSTFIELDS, t->req.body->data());
    }
    // HEAD needs NOBODY, or curl would wait for a body that does not come. A POST with a body
    // needs nothing more, since setting the form or the fields already selected it. The rest, such
    // as PUT, DELETE or a POST without a body, go by name.
    if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method != "POST" || !has_body) {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : t->req.headers) {
      // curl sends an empty value only in its "name;" form.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // On failure curl returns null and leaves the old list intact, so header_list is replaced
      // only after success and remains there to be freed.
      curl_slist* next = curl_slist_append(t->header_list, line.c_str());
      if (next == nullptr) {
        ok = false;
        break;
      }
      t->header_list = next;
    }
    if (has_body) {
      // No "expect: 100-continue" round trip before a larger body.
      curl_slist* next = curl_slist_append(t->header_list, "Expect:");
      // Failing here is tolerated: without the line curl may just wait for a go-ahead before
      // sending the body.
      if (next != nullptr) t->header_list = next;
    }
    if (t->header_list != nullptr) set(CURLOPT_HTTPHEADER, t->header_list);

    if (!ok) return failed("the HTTP library refused an option");
    if (curl_multi_add_handle(multi_, e) != CURLM_OK)
      return failed("the HTTP library refused the request");
    // Read before the move, because `t` is empty once the map has taken the transfer.
    std::uint64_t id = t->id;
    active_.emplace(id, std::move(t));
  }

  // Settles a transfer curl is done with. Our own reasons for stopping come first, since curl
  // reports them as mere write errors; what remains is either success or a failure of the
  // connection.
  void finish(Transfer& t, CURLcode code) {
    // An answer without a body never reached on_body, so its head is shown to the sink now. This
    // may set `too_large` or `refused`.
    bool head_refused = code == CURLE_OK && !t.head_delivered && !deliver_head(t);
    if (t.too_large) {
      SourceError longer = SourceError::plain(
          fmt::format("the answer is longer than the {} bytes taken", *t.req.max_body));
      http::Failure f = make_failure(
          http::FailureKind::TooLarge,
          SourceError::plain("error reading response body").with_cause(std::move(longer)), true);
      // Carried along so that failure_error can name the bound. `transient` is left unset, so
      // send_retried does not fetch an oversized body again.
      f.max_body = *t.req.max_body;
      return complete(t, std::move(f));
    }
    if (head_refused) {
      return complete(t, make_failure(http::FailureKind::Refused,
                                      SourceError::plain("the answer was refused"), true));
    }
    if (code == CURLE_OK) {
      http::Response r;
      r.head = std::move(t.head);
      // Empty when a sink took the data.
      r.body = std::move(t.body);
      return complete(t, std::move(r));
    }
    http::FailureKind kind = http::FailureKind::Transport;
    if (t.refused) kind = http::FailureKind::Refused;
    if (code == CURLE_OPERATION_TIMEDOUT) kind = http::FailureKind::Timeout;
    // Below the summary: curl's detail, its text for the code, the system's error.
    SourceError detail = SourceError::plain(curl_easy_strerror(code));
    // The chain is built from the inside out: each step wraps the detail so far as the cause of a
    // more specific one.
    long os_errno = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      detail = std::move(detail).with_cause(
          SourceError::plain(std::generic_category().message(static_cast<int>(os_errno))));
    std::string_view errbuf = trim_blanks(t.errbuf);
    if (!errbuf.empty())
      detail = SourceError::plain(std::string(errbuf)).with_cause(std::move(detail));
    std::optional<std::string> russian;
    // Takes precedence over the general texts, which would call this an answer that could not be
    // understood.
    if (auto off = redirect_off_https(t, code)) {
      detail = SourceError::plain(
                   fmt::format("the redirect to {} was not followed: only https is", *off))
                   .with_cause(std::move(detail));
      russian = fmt::format("сервер перенаправил запрос на {}, а разрешён только https", *off);
    } else if (kind != http::FailureKind::Refused) {
      // A refusal is the sink's own decision, so no network cause is given to the player.
      russian = russian_transport(code, os_errno, t.head_delivered);
    }
    SourceError top = SourceError::plain(t.head_delivered ? "error reading response body"
                                                          : "error sending request");
    SourceError source = std::move(top).with_cause(std::move(detail));
    if (russian) source = SourceError::russian(std::move(*russian), source);
    http::Failure f = make_failure(kind, std::move(source), t.head_delivered);
    f.transient = kind != http::FailureKind::Refused && transient_transport(code);
    complete(t, std::move(f));
  }

  // Where a redirect that curl refused to follow would have led: an address of another scheme.
  static std::optional<std::string> redirect_off_https(const Transfer& t, CURLcode code) {
    // curl uses this code for any forbidden scheme; a 3xx status in the last head shows that a
    // redirect led there and not the address of the request.
    if (code != CURLE_UNSUPPORTED_PROTOCOL || t.head.status < 300 || t.head.status > 399)
      return std::nullopt;
    char* target = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr)
      return std::string(target);
    // Falls back to the header as the server sent it, which may be a relative address.
    if (auto location = http::header_value(t.head.headers, "location"))
      return std::string(*location);
    return std::nullopt;
  }

  // Driven by the network thread; other threads use it for wakeups alone.
  CURLM* multi_;
  CURLSH* share_;
  std::string user_agent_;
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex m_;
  // Guarded by `m_`; holds transfers that were submitted but not yet started.
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::atomic<bool> cancel_requested_{false};

  std::map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // network thread only
};

std::mutex g_client_mutex;
Client* g_client = nullptr;

// Created on first use. The lock keeps two first requests from starting two network threads, and a
// failed creation leaves the pointer null for the next call to try.
Client* shared_client() {
  std::lock_guard lock(g_client_mutex);
  if (g_client == nullptr) g_client = Client::create();
  return g_client;
}

std::optional<SourceError> check_request(const http::Request& r) {
  if (r.build_error) return *r.build_error;
  // Required, because deliver_head and finish dereference the bound without a test.
  if (!r.max_body) return http::build_failure("no bound on the answer's body");
  if (!is_token(r.method)) return http::build_failure("invalid method");
  // start would send the form and silently ignore the body.
  if (r.body && !r.form.empty()) return http::build_failure("a body and a form together");
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return http::build_failure("invalid header name");
    if (!http::is_header_value(value)) return http::build_failure("invalid header value");
  }
  for (const auto& part : r.form) {
    // curl takes the name as a C string and would cut it at the zero.
    if (part.name.find('\0') != std::string::npos)
      return http::build_failure("invalid form field name");
  }
  return std::nullopt;
}

}  // namespace

namespace http {

// Failures found before the transfer is queued are of kind Build and not transient, so they come
// back without a retry. `sink` may be null; otherwise it has to live until this task has its
// result.
runtime::Task<Result<Response, Failure>> send(Request request, BodySink* sink) {
  if (auto error = check_request(request)) co_return make_failure(FailureKind::Build, *error);
  auto target = address_to_send(request.url);
  if (!target.ok()) {
    co_return make_failure(FailureKind::Build,
                           build_failure("invalid address: " + target.error().text));
  }
  // `plain` is what address_to_send grants for an address that may go over http.
  if (target->scheme != "https" && !target->plain) {
    co_return make_failure(
        FailureKind::Build,
        build_failure("only https addresses are fetched, not " + target->scheme));
  }
  Client* client = shared_client();
  if (client == nullptr) {
    co_return make_failure(FailureKind::Build,
                           SourceError::plain("failed to create the HTTP client"));
  }
  auto t = std::make_unique<Transfer>();
  t->id = client->next_id();
  t->req = std::move(request);
  t->url = std::move(target->url);
  t->sink = sink;
  t->ca_file = build_settings().ca_file;
  t->plain_start = target->plain;

  auto initiate = [client, t = std::move(t)](auto handler) mutable {
    // The slot is taken and assigned before the handler is moved into the completion, and all of
    // it before submit: from then on the network thread may finish and free the transfer at any
    // time.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // May run on any thread, and after the transfer is gone. It therefore holds the shared flag
      // and the client, which lives as long as the process, but not the transfer.
      slot.assign([client, flag = t->cancelled](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) client->cancel(flag);
      });
    }
    t->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
    client->submit(std::move(t));
  };
  std::optional<SendResult> r = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                              void(std::optional<SendResult>)>(
      std::move(initiate), asio::use_awaitable);
  // Filled on every path, since CompletionFor posts a result for success, failure and cancellation
  // alike.
  co_return std::move(*r);
}

}  // namespace http

// ---------------------------------------------------------------------------------------------
// Trying again

namespace {

// Takes the body of a 2xx answer and refuses any other, so an error page is never read whole.
class DocumentSink final : public http::BodySink {
 public:
  bool on_head(const http::Head& h) override {
    // Kept even when the answer is refused: the failure from send does not carry the status or the
    // headers that send_retried needs.
    head = h;
    return h.status >= 200 && h.status <= 299;
  }
  bool on_data(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }

  std::optional<http::Head> head;
  std::string body;
};

spdlog::logger& retry_log() {
  return log::target("pellomire_core::http");
}

}  // namespace

namespace http {

std::chrono::milliseconds retry_pause(int failed_attempt) {
  constexpr std::chrono::milliseconds kFirstPause{400};
  // Doubles from 400 ms: attempts 1, 2 and 3 give 400, 800 and 1600 ms. The clamp keeps the shift
  // between 0 and 15 for any argument.
  return kFirstPause * (1 << (std::clamp(failed_attempt, 1, 16) - 1));
}

bool transient_status(std::uint16_t status) {
  return status == 429 || (status >= 500 && status <= 599);
}

// Reads the header as whole seconds: "7" and "+7" give 7, "120" is cut to 60 and "0" stays 0. The
// date form that HTTP also allows contains letters and so gets the default of 5.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
  constexpr std::uint64_t kDefault = 5;
  constexpr std::uint64_t kCap = 60;
  if (!header) return kDefault;
  std::string_view v = *header;
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return kDefault;  // not plain visible text
  }
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + digit cannot wrap around and pass a huge number off as
    // a short wait.
    if (n > (UINT64_MAX - digit) / 10) return kDefault;  // not a 64-bit number
    n = n * 10 + digit;
  }
  return std::min(n, kCap);
}

// Drops trailing zeros of the fraction but keeps leading ones: 400 ms gives "400ms", 1600 gives
// "1.6s", 1050 gives "1.05s" and 2000 gives "2s".
std::string format_pause(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0')
    frac.pop_back();
  if (frac.empty()) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// Returns an answer with any final status as a success for the caller to judge; a failure means
// that no usable answer came. A status outside 200-299 comes back with its head and an empty body.
runtime::Task<Result<Response, Failure>> send_retried(Request request, std::string label,
                                                      BodyCheck check) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Pauses count against the request's time limit as they are meant, whatever the sleeper.
  std::chrono::milliseconds paused{0};
  auto spent = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) + paused;
  };
  const std::optional<std::chrono::milliseconds> limit = request.timeout;
  for (int attempt = 1;; ++attempt) {
    // A copy for each attempt, because send consumes the request.
    Request req = request;
    // Each attempt gets what is left of the limit. At least 1 ms, because curl takes 0 to mean no
    // limit at all.
    if (limit) req.timeout = std::max(*limit - spent(), std::chrono::milliseconds{1});
    DocumentSink sink;
    auto sent = co_await send(std::move(req), &sink);

    std::optional<std::chrono::milliseconds> asked;  // the server's own wait, for a 429
    std::string why;                                 // for the log, in the library's words
    bool again = false;
    // Looked at before `sent`: the sink refuses such an answer, so send reports a failure even
    // though the server did reply.
    const bool refused_status = sink.head && (sink.head->status < 200 || sink.head->status > 299);
    if (refused_status) {
      std::uint16_t status = sink.head->status;
      again = transient_status(status);
      why = status_error(status).library_text;
      if (status == 429) {
        std::uint64_t wait = retry_after_seconds(header_value(sink.head->headers, "retry-after"));
        asked = std::chrono::seconds(wait);
      }
      if (!again || attempt >= kAttempts) {
        Response r;
        r.head = std::move(*sink.head);
        co_return r;
      }
    } else if (!sent.ok()) {
      again = sent.error().transient;
      why = source_log_text(sent.error().source);
      if (!again || attempt >= kAttempts) co_return std::move(sent).error();
    } else {
      // With a sink in place the response's own body is empty; the bytes are in the sink.
      sent->body = std::move(sink.body);
      std::optional<std::string> wrong;
      if (check) wrong = check(sent->body);
      // On the last attempt a body the check refused is returned as well. The caller has to
      // remember the verdict, as get_bytes does.
      if (!wrong || attempt >= kAttempts) co_return std::move(sent).value();
      again = true;
      why = std::move(*wrong);
    }

    std::chrono::milliseconds wait = asked.value_or(std::chrono::milliseconds{0});
    // The server's wait comes on top of our own pause: a 429 asking for 10 s on attempt 2 gives
    // 10.8 s.
    wait += retry_pause(attempt);
    // Gives up at once when the pause alone would use up the limit, and returns what this attempt
    // brought instead of waiting for nothing.
    if (limit && spent() + wait >= *limit) {
      retry_log().warn("{}: attempt {} failed ({}), no time left for another", label, attempt, why);
      if (refused_status) {
        Response r;
        r.head = std::move(*sink.head);
        co_return r;
      }
      // Either the transient failure or an answer whose body the check refused.
      co_return std::move(sent);
    }
    if (asked)
      retry_log().warn("{}: the server asks us to wait {} s", label, asked->count() / 1000);
    // Names just our own pause; the server's share is in the line before.
    retry_log().warn("{}: attempt {} failed ({}), retrying in {}", label, attempt, why,
                     format_pause(wait - asked.value_or(std::chrono::milliseconds{0})));
    paused += wait;
    co_await runtime::sleep_for(wait);
  }
}

}  // namespace http

}  // namespace pellomire::core
