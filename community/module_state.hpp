// What a module of the community keeps while the community runs: the requests of a kind it
// received, for tests to read back (`ReceivedLog`), the control routes that show and forget such
// a list (`add_list_routes`), and the table that finds a module's state from the community alone
// (`ModuleTable`, behind `devices(c)` and `heartbeats(c)`).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "community/community.hpp"

namespace pellomire::community {

// Records in arrival order, each given its number (`seq`: 1, 2, ...) as it is added. Safe to
// use from any thread. A record is added once its request has been handled, after the request
// log has it: a test that waits for what a module took waits here (`wait_until`), not on the
// request log.
template <class R>
class ReceivedLog {
 public:
  void add(R r) {
    {
      std::lock_guard lock(mutex_);
      r.seq = next_seq_++;
      records_.push_back(std::move(r));
    }
    added_.notify_all();
  }
  // Whether `pred` held of the records within `limit`, checked at each addition.
  bool wait_until(const std::function<bool(const std::vector<R>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, limit, [&] { return pred(records_); });
  }
  std::vector<R> all() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // The records as a JSON list, one value per record.
  template <class F>
  nlohmann::ordered_json list_json(F one) const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : records_)
      out.push_back(one(r));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::uint64_t next_seq_ = 1;
  std::vector<R> records_;
};

// Two control routes over one list a module keeps: GET `path` answers the JSON text `show`
// gives, DELETE `path` runs `forget` and answers 204.
inline void add_list_routes(Community& community, const std::string& path,
                            std::function<std::string()> show, std::function<void()> forget) {
  community.add_control_route(
      "GET", path,
      [show = std::move(show)](const httplib::Request&, httplib::Response& res,
                               const Host::Params&) { set_body(res, show(), "application/json"); });
  community.add_control_route(
      "DELETE", path,
      [forget = std::move(forget)](const httplib::Request&, httplib::Response& res,
                                   const Host::Params&) {
        forget();
        res.status = 204;
      });
}

// A module's state per community. The module's routes own it; the table only finds it again,
// and forgets the state of communities that have gone.
template <class T>
class ModuleTable {
 public:
  void put(const Community& community, const std::shared_ptr<T>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(by_community_, [](const auto& entry) { return entry.second.expired(); });
    by_community_[&community] = state;
  }
  // Throws std::logic_error with `missing` for a community whose module has not registered.
  T& get(const Community& community, const char* missing) const {
    std::lock_guard lock(mutex_);
    auto it = by_community_.find(&community);
    std::shared_ptr<T> state = it == by_community_.end() ? nullptr : it->second.lock();
    if (!state) throw std::logic_error(missing);
    return *state;
  }
  // Forgets the community's state before its routes let it go, as when the community stops.
  void forget(const Community& community) {
    std::lock_guard lock(mutex_);
    by_community_.erase(&community);
  }

 private:
  mutable std::mutex mutex_;
  std::map<const Community*, std::weak_ptr<T>> by_community_;
};

}  // namespace pellomire::community
