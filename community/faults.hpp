// Scriptable faults: rules that make the hosts answer wrongly on purpose. Tests add them in
// process through `Faults` or from any language through the control endpoint (as JSON); every
// request to a host asks the table for the rule that applies to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellomire::community {

// Send the body in pieces of `chunk_bytes`, pausing `pause` before every piece but the first.
struct SlowBody {
  std::size_t chunk_bytes = 4096;
  std::chrono::milliseconds pause{100};
};

// One rule. The actions combine: the delay comes first, then either the rule's own answer
// (with `status`) or the route's, then the headers, and the body actions shape whatever body is
// sent. JSON members carry the same names (`delay_ms` and `slow` {`chunk_bytes`, `pause_ms`} for
// the durations); see `fault_rule_from_json`.
// Every member has an initialiser so that a designated initialiser may leave any of them out.
struct FaultRule {
  // Which requests: the host's name or "*"; the path exact, or a prefix when it ends with "*"
  // (compared with the decoded path, without the query); the method, any when empty. A HEAD
  // request is matched by its own method.
  std::string host = "*";
  std::string path{};
  std::string method{};
  // How many matching requests the rule takes; -1 takes every one for as long as it stands.
  int times = 1;

  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::optional<int> status{};         // answer this status instead of the route
  std::string body{};                  // the body of that answer (only with `status`)
  // In place of `body` (only with `status`): blanks made while they are sent, never held, so a
  // test can send gigabytes: this many bytes with their length announced (or, with
  // `hide_length`, sent in chunks without it), or, with `endless`, a body without a length that
  // goes on until the client hangs up.
  std::optional<std::uint64_t> generated_bytes{};
  bool hide_length = false;
  bool endless = false;
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the answer
  std::optional<std::string> retry_after{};  // a "Retry-After" header with this text, as it is
  std::optional<std::uint64_t> cut_after{};  // announce the whole length, close after N body bytes
  std::uint64_t wrong_bytes = 0;             // invert the first N bytes of the body
  std::optional<SlowBody> slow{};            // send the body slowly
  // Ask the route for its variant of that name instead of its usual answer (a route that offers
  // variants reads it with `Host::fault_variant`, e.g. the Java runtime service's hostile
  // archives); a route that offers none answers as usual.
  std::string variant{};
  // In process only: after the delay, hold the answer until a test calls `Faults::release` with
  // this name (or the community stops), so that it comes after the test's own steps, however
  // slowly those go.
  std::string hold{};

  bool matches(std::string_view host_name, std::string_view method_name,
               std::string_view request_path) const;
  bool shapes_body() const { return cut_after || wrong_bytes > 0 || slow; }
};

// Reads a rule from its JSON form, strictly: an unknown member, a wrong type or a rule that
// does nothing is refused with a message saying why.
std::variant<FaultRule, std::string> fault_rule_from_json(const nlohmann::json& j);
nlohmann::json fault_rule_to_json(const FaultRule& rule);

// The rules in force, in the order they were added. Safe to use from any thread.
class Faults {
 public:
  // Adds a rule at the end; gives its id. Throws std::invalid_argument for a rule whose
  // `times` is neither -1 nor positive.
  std::uint64_t add(FaultRule rule);
  bool remove(std::uint64_t id);
  void clear();

  // The first rule that matches the request, with one of its uses taken; a rule whose uses are
  // spent disappears. None when no rule matches.
  std::optional<FaultRule> take(std::string_view host, std::string_view method,
                                std::string_view path);

  // The rules still in force, each with its "id" and the uses it has left in "times".
  nlohmann::json to_json() const;

  // Lets the answers held under `name` go, those waiting and those to come (until clear()).
  void release(const std::string& name);
  // Waits until `name` is released; false when the community stops first.
  bool wait_released(const std::string& name);
  // Ends every wait: the community stops.
  void stop();

 private:
  struct Entry {
    std::uint64_t id;
    FaultRule rule;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Entry> rules_;
  std::condition_variable released_cv_;
  std::set<std::string> released_;
  bool stopped_ = false;
};

}  // namespace pellomire::community
