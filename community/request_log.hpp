// The log of every request the hosts received, for tests to assert what the launcher sent.
// It lives in memory only and is shown only on the loopback control endpoint: it keeps the
// authorization header's value so a test can tell which token travelled where.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellomire::community {

struct LoggedRequest {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order; set by `record`
  std::string host;       // the host's name
  std::string method;
  std::string path;                          // the request target as sent: path and query
  std::optional<std::string> authorization;  // the header's value, none when absent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

// Safe to use from any thread.
class RequestLog {
 public:
  void record(LoggedRequest request);
  std::vector<LoggedRequest> entries() const;
  void clear();
  // [{"seq", "host", "method", "path", "authorization" (text or null), "headers" {name: value}}]
  nlohmann::json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_seq_ = 1;
  std::vector<LoggedRequest> entries_;
};

}  // namespace pellomire::community
