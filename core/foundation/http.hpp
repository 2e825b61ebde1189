// The one HTTP client of the process.
//
// Every request of the back end goes through `http::send`: one libcurl multi handle, driven by
// one network thread, keeps the connections (HTTP/2 where the server offers it), the DNS cache
// and the TLS sessions for everybody. A body is either collected whole or handed to a
// `BodySink` chunk by chunk as it arrives, so a download never holds a file in memory. Every
// request names the most body bytes it takes, and goes over https only, redirects included.
//
// On top of it sits the one rule by which a failed request is tried again (`send_retried`, which
// the download engine and the file host's `get_bytes` share). Its only log lines are those
// retries, and no error text it makes ever carries a token. The status words are in
// core/foundation/http_status.hpp, the address rules in core/foundation/url.hpp, the file host's
// session and its helpers in core/foundation/file_host.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/bounds.hpp"

namespace pellomire::core {

namespace json {
struct JsonError;
}  // namespace json

namespace http {

// Header names are kept in lower case, values without surrounding blanks.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by its lower-case name.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

// Whether a header value may be sent: visible bytes, blanks, tabs and bytes from 128 up. A
// control byte (a line break above all) would let the value end the header and start another.
bool is_header_value(std::string_view s);

// The source of a request that cannot be formed: "error building request", `detail` below it.
SourceError build_failure(std::string detail);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as they are after the client's own; the caller's "authorization" goes only to the
  // origin of `url` (a redirect to another origin drops it).
  Headers headers;
  // A body sent as it stands (set a "content-type" header with it)...
  std::optional<std::string> body;
  // ... or a multipart/form-data body; not both.
  std::vector<FormPart> form;
  // For the whole exchange, body included; none: only the connect and read limits apply.
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes the caller takes (see core/foundation/bounds.hpp): a longer body,
  // whether its length is announced or it just keeps coming, ends the exchange with
  // FailureKind::TooLarge as soon as it shows. Required: a request without it is refused as a
  // Build failure, so no answer is ever read without a bound.
  std::optional<std::uint64_t> max_body;
  // A request that cannot be sent: it fails with this when sent and never reaches the network.
  std::optional<SourceError> build_error;

  Request& header(std::string name, std::string value);
  Request& json_body(std::string json_text);
};

// The head of the final answer, after every redirect.
struct Head {
  std::uint16_t status = 0;
  std::string reason;  // as the server wrote it; empty over HTTP/2
  Headers headers;
  std::string url;  // where the answer came from
};

struct Response {
  Head head;
  std::string body;  // empty when a sink took the body
};

enum class FailureKind : std::uint8_t {
  Build,      // the request could not be formed; nothing was sent
  Transport,  // connection, TLS, protocol or a read that broke off
  Timeout,    // the request's time limit or the read limit ran out
  Cancelled,  // the awaiting task was cancelled
  Refused,    // the sink refused the head or a chunk
  TooLarge,   // the body is longer than the request's `max_body`
};

struct Failure {
  FailureKind kind = FailureKind::Transport;
  // For the player, the cause in Russian where it is one a player meets (a refused connection,
  // a cut body, ...); the library's words ("error sending request: ..." with curl's text and
  // its detail below) in its `library_text` and debug form.
  SourceError source;
  bool head_received = false;
  std::uint64_t max_body = 0;  // the request's bound, which a TooLarge body went past
  // What a later try may not meet: a refused, reset or dropped connection, a body that broke
  // off or stalled.
  bool transient = false;
};

// Receives the final answer's head and then its body, chunk by chunk, on the network thread:
// keep both quick (a file write is fine, a wait for another task is not). Returning false
// refuses the rest and ends the transfer with FailureKind::Refused.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool on_head(const Head& head) = 0;
  virtual bool on_data(std::string_view chunk) = 0;
};

// Keeps the final answer's status and every body byte that arrives, refusing nothing: the
// caller still has the status when the body breaks off.
class AnswerSink final : public BodySink {
 public:
  bool on_head(const Head& head) override {
    status = head.status;
    return true;
  }
  bool on_data(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }

  std::optional<std::uint16_t> status;
  std::string body;
};

// Sends the request on the shared client. The sink, when given, must outlive the call. When the
// awaiting task is cancelled (terminal or partial cancellation through its cancellation slot),
// the transfer is stopped at once and the call answers FailureKind::Cancelled.
//
// Only https is spoken, and every redirect must lead to https again: a plain http address fails
// as a Build failure before anything is sent, a redirect to one ends the request before it is
// followed. Development builds alone may send a request itself (never a redirect) over plain
// http to loopback, where the tests keep servers of their own.
runtime::Task<Result<Response, Failure>> send(Request request, BodySink* sink = nullptr);

// ---- Trying again --------------------------------------------------------------------------

// How many times a request is sent before its failure stands, and the pause after a failed
// try: 400 ms, doubled after each further one (400 ms, 800 ms, 1.6 s).
inline constexpr int kAttempts = 4;
std::chrono::milliseconds retry_pause(int failed_attempt);

// Whether an answer's status is worth another try: 429 and every 5xx.
bool transient_status(std::uint16_t status);

// The pause the file host asks for in a 429 answer's "retry-after", in seconds: a decimal
// number (one leading "+" allowed) capped at 60; 5 when absent or anything else (a date too).
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);

// A pause the way the log writes it: "400ms", "1.6s".
std::string format_pause(std::chrono::milliseconds d);

// Judges the whole body of a 2xx answer: none when it is what was asked for, else why not, in
// the library's words (for the log).
using BodyCheck = std::function<std::optional<std::string>(std::string_view body)>;

// The answer to a request sent until it stood: a transient failure, a 5xx and a 429 answer
// (after its "retry-after" wait) are sent again after the pause of `retry_pause`, at most
// `kAttempts` times, and every try and pause together within the request's `timeout` when it
// has one; so is a 2xx answer whose body `check` refuses (bytes that went wrong on the way),
// and the last such answer is given as it came. The body of an answer outside 200-299 is not
// read. `label` names the request in the log lines of the retries. Every pause goes through the
// runtime's sleeper.
runtime::Task<Result<Response, Failure>> send_retried(Request request, std::string label,
                                                      BodyCheck check = {});

// The user agent every request carries.
std::string user_agent();

// The client's error for an answer whose body is not the document asked for (an error page
// sent with 200, a cut or changed body): in Russian with the line and column where the reader
// stopped, and "error decoding response body" with the reader's words below it for the log.
SourceError undecodable_body(const json::JsonError& e);

// The failure of an answer longer than its bound: "слишком большой ответ от {address}: больше
// 1.0 МБ". `Other`, so a download retries it as it retries a checksum mismatch.
CoreError body_too_large(std::string_view address, std::uint64_t max_body);

// The error of a request that failed: a body past its bound as body_too_large, anything else
// as `Http` with the client's error as its source (and `document`, what the address held).
CoreError failure_error(std::string address, const Failure& failure, std::string document = {});

}  // namespace http

}  // namespace pellomire::core
