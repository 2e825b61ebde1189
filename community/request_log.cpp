/*
 * Numbers and stores requests under one mutex, and builds the JSON view from a copy of the list.
 */
#include "community/request_log.hpp"

namespace pellomire::community {

void RequestLog::record(LoggedRequest request) {
  std::lock_guard lock(mutex_);
  request.seq = next_seq_++;
  entries_.push_back(std::move(request));
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// The counter runs on: after three records and a clear, the next one is numbered 4.
void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

nlohmann::json RequestLog::to_json() const {
  // entries() takes the mutex itself, so it must not be held here; the JSON is then built without
  // blocking record().
  auto all = entries();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : all) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) {
      auto& slot = headers[name];
      // A repeated header is joined in arrival order: "a" then "b" gives "a, b".
      slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
    }
    out.push_back({{"seq", r.seq},
                   {"host", r.host},
                   {"method", r.method},
                   {"path", r.path},
                   {"authorization",
                    r.authorization ? nlohmann::json(*r.authorization) : nlohmann::json(nullptr)},
                   {"headers", std::move(headers)}});
  }
  return out;
}

}  // namespace pellomire::community
