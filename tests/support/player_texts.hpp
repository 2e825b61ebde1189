// What the tests that walk the faults a player can meet share: every kind of scripted fault
// of the demo community, and what the HTTP library, the system and the JSON reader write in
// English, which a player must never read (each of curl's texts for its codes and the details
// it adds, the status phrases, each of the system's error texts, the reader's words).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "community/faults.hpp"
#include "core/foundation/http_status.hpp"

namespace pellomire::test {

inline std::vector<std::string> english_a_player_must_not_read() {
  std::vector<std::string> out = {
      // The client's summaries and the details curl adds in its error buffer.
      "error sending request", "error reading response body", "error decoding response body",
      "error building request", "Failed to connect", "transfer closed", "Recv failure",
      "Send failure", "Connection died", "timed out", "Timeout", "content unencoding",
      "the answer is longer than", "no answer", "os error",
      // Statuses in the library's words.
      "<unknown status code>", "HTTP status",
      // The JSON reader, and the parser under it.
      " at line ", " column ", "expected value", "trailing characters", "EOF while parsing",
      "invalid type", "invalid value", "invalid length", "invalid number", "invalid literal",
      "invalid string", "missing field", "unknown field", "duplicate field", "unknown variant",
      "recursion limit", "syntax error", "parse error", "unexpected", "last read",
      "number overflow", "stream did not contain valid UTF-8", "path contains invalid UTF-8"};
  for (int code = 1; code < CURL_LAST; ++code) {
    std::string text = curl_easy_strerror(static_cast<CURLcode>(code));
    if (text.rfind("Unknown error", 0) != 0 && text != "Unused") out.push_back(std::move(text));
  }
  for (int status = 300; status < 600; ++status) {
    if (auto phrase = core::http::reason_phrase(static_cast<std::uint16_t>(status)))
      out.emplace_back(*phrase);
  }
  for (int e = 1; e < 134; ++e) {
    std::string text = std::generic_category().message(e);
    if (text.rfind("Unknown error", 0) != 0) out.push_back(std::move(text));
  }
  return out;
}

// The first of those phrases that `text` holds, or none.
inline std::optional<std::string> english_in(const std::string& text,
                                             const std::vector<std::string>& phrases) {
  for (const std::string& phrase : phrases) {
    if (text.find(phrase) != std::string::npos) return phrase;
  }
  return std::nullopt;
}

struct WalkedFault {
  std::string what;
  community::FaultRule rule;  // host and path left for the walker to set
};

// One rule of each kind the community scripts, each taking every matching request: every
// status that has a phrase (and 599), answered with a proxy's page; that page, and a document
// of another shape, sent as a success; 429 with its wait; a cut, a changed, a slow and a late
// body; a body grown past any bound, with its length told or not, and one without end; a body
// labelled as compressed that is not; a variant the route does not have.
inline std::vector<WalkedFault> fault_kinds() {
  using namespace std::chrono_literals;
  using community::FaultRule;
  const std::string page = "<!DOCTYPE html><html><body>прокси</body></html>";
  std::vector<WalkedFault> out;
  for (int status = 300; status < 600; ++status) {
    if (core::http::reason_phrase(static_cast<std::uint16_t>(status)) || status == 599)
      out.push_back({fmt::format("status {}", status),
                     FaultRule{.times = -1, .status = status, .body = page}});
  }
  out.push_back({"a page sent as a success", FaultRule{.times = -1, .status = 200, .body = page}});
  out.push_back({"a document of another shape",
                 FaultRule{.times = -1, .status = 200, .body = R"([1,"x",{}])"}});
  out.push_back({"an empty success", FaultRule{.times = -1, .status = 200}});
  out.push_back(
      {"429 with Retry-After", FaultRule{.times = -1, .status = 429, .retry_after = "0"}});
  out.push_back({"a cut body", FaultRule{.times = -1, .cut_after = 10}});
  out.push_back({"changed bytes", FaultRule{.times = -1, .wrong_bytes = 3}});
  out.push_back({"a slow body", FaultRule{.times = -1, .slow = community::SlowBody{100, 1ms}}});
  out.push_back({"a delay", FaultRule{.times = -1, .delay = 5ms}});
  out.push_back({"a body past its bound",
                 FaultRule{.times = -1, .status = 200, .generated_bytes = 1ull << 30}});
  out.push_back(
      {"a body past its bound, its length untold",
       FaultRule{.times = -1, .status = 200, .generated_bytes = 1ull << 30, .hide_length = true}});
  out.push_back({"an endless body", FaultRule{.times = -1, .status = 200, .endless = true}});
  out.push_back({"a body said to be compressed",
                 FaultRule{.times = -1, .headers = {{"Content-Encoding", "gzip"}}}});
  out.push_back({"a variant the route lacks", FaultRule{.times = -1, .variant = "no-such"}});
  return out;
}

}  // namespace pellomire::test
