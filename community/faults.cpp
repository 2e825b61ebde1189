/*
 * Converts fault rules from and to JSON and keeps the table that requests are matched against.
 * Parsing stops at the first bad member by throwing a Refusal, which `fault_rule_from_json` turns
 * into the text half of its result. In the table, `take` hands out a copy of the first matching
 * rule and counts down its uses, so the order of adding decides between overlapping rules. One
 * mutex guards the rules, the released names and the stop flag, and `wait_released` sleeps on it
 * until `release` or `stop` wakes it.
 */
#include "community/faults.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "community/json.hpp"

namespace pellomire::community {

namespace {

// Thrown by the helpers below and caught in `fault_rule_from_json`; it does not leave this
// namespace.
struct Refusal {
  std::string text;
};

// Throws for a missing key, so optional members are tested with `contains` first.
const Json& member(const Json& j, const char* key) {
  return j.at(key);
}

std::string text_of(const Json& j, const char* key) {
  const Json& v = member(j, key);
  if (!v.is_string()) throw Refusal{fmt::format("`{}` must be a string", key)};
  return v.get<std::string>();
}

std::int64_t integer_of(const Json& j, const char* key, std::int64_t min, std::int64_t max) {
  const Json& v = member(j, key);
  // 3.0 is refused as well: nlohmann stores it as a float.
  if (!v.is_number_integer()) throw Refusal{fmt::format("`{}` must be a whole number", key)};
  // Values above INT64_MAX are stored unsigned and would turn negative when read as signed.
  // Comparing them unsigned first catches that: 2^63 is too big for every limit, and is never
  // converted. `max` must not be negative.
  const bool too_big =
      v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max);
  const std::int64_t n = too_big ? max : v.get<std::int64_t>();
  if (too_big || n < min || n > max)
    throw Refusal{fmt::format("`{}` must lie between {} and {}", key, min, max)};
  return n;
}

void check_members(const Json& j, std::initializer_list<std::string_view> known,
                   std::string_view what) {
  // Refusing unknown names makes a misspelt action an error instead of a rule that silently lacks
  // it.
  for (const auto& [key, value] : j.items()) {
    bool found = false;
    for (auto k : known)
      found = found || k == key;
    if (!found) throw Refusal{fmt::format("unknown member `{}` in {}", key, what)};
  }
}

// httplib drops a header whose value would break the answer's head; refuse it instead.
void check_header(const std::string& name, const std::string& value) {
  bool name_ok = !name.empty();
  for (unsigned char c : name)
    name_ok = name_ok && c > 32 && c < 127 && c != ':';
  // The length 3 is needed to include the NUL, at which a plain literal would end.
  bool value_ok = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (!name_ok || !value_ok)
    throw Refusal{fmt::format("the header `{}` cannot be sent as given", name)};
}

// One day, 86,400,000 ms: the upper limit for both delays and pauses.
constexpr std::int64_t kMaxMillis = 24LL * 3600 * 1000;

// Members not given keep the defaults of FaultRule. `status` has to be read before `body`,
// `generated_bytes` and `endless`, and `generated_bytes` before `hide_length`, because the later
// ones check that the earlier one is set.
FaultRule parse(const Json& j) {
  if (!j.is_object()) throw Refusal{"a fault rule must be a JSON object"};
  check_members(j,
                {"host", "path", "method", "times", "delay_ms", "status", "body", "generated_bytes",
                 "hide_length", "endless", "headers", "retry_after", "cut_after", "wrong_bytes",
                 "slow", "variant"},
                "a fault rule");
  FaultRule r;
  if (!j.contains("path")) throw Refusal{"`path` is required"};
  r.path = text_of(j, "path");
  if (r.path.empty()) throw Refusal{"`path` must not be empty"};
  if (j.contains("host")) r.host = text_of(j, "host");
  if (j.contains("method")) r.method = text_of(j, "method");
  if (j.contains("times")) {
    r.times = static_cast<int>(integer_of(j, "times", -1, 1'000'000'000));
    // The range check lets 0 through between -1 and 1, so it is refused separately.
    if (r.times == 0) throw Refusal{"`times` must be -1 (for ever) or at least 1"};
  }
  if (j.contains("delay_ms"))
    r.delay = std::chrono::milliseconds(integer_of(j, "delay_ms", 0, kMaxMillis));
  if (j.contains("status")) r.status = static_cast<int>(integer_of(j, "status", 200, 999));
  if (j.contains("body")) {
    if (!r.status) throw Refusal{"`body` needs `status`"};
    r.body = text_of(j, "body");
  }
  if (j.contains("generated_bytes")) {
    if (!r.status) throw Refusal{"`generated_bytes` needs `status`"};
    r.generated_bytes = static_cast<std::uint64_t>(integer_of(j, "generated_bytes", 1, INT64_MAX));
  }
  if (j.contains("hide_length")) {
    const Json& v = member(j, "hide_length");
    if (!v.is_boolean()) throw Refusal{"`hide_length` must be true or false"};
    r.hide_length = v.get<bool>();
    if (r.hide_length && !r.generated_bytes) throw Refusal{"`hide_length` needs `generated_bytes`"};
  }
  if (j.contains("endless")) {
    const Json& v = member(j, "endless");
    if (!v.is_boolean()) throw Refusal{"`endless` must be true or false"};
    r.endless = v.get<bool>();
    if (r.endless && !r.status) throw Refusal{"`endless` needs `status`"};
  }
  // Tests the text, not the member's presence: an empty `body` beside `generated_bytes` is
  // accepted.
  if ((r.generated_bytes || r.endless) && !r.body.empty())
    throw Refusal{"give one body: `body`, `generated_bytes` or `endless`"};
  if (r.generated_bytes && r.endless)
    throw Refusal{"an endless body has no length: leave out `generated_bytes`"};
  if (j.contains("headers")) {
    const Json& h = member(j, "headers");
    if (!h.is_object()) throw Refusal{"`headers` must be an object of strings"};
    for (const auto& [name, value] : h.items()) {
      if (!value.is_string()) throw Refusal{"`headers` must be an object of strings"};
      check_header(name, value.get<std::string>());
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (j.contains("retry_after")) {
    r.retry_after = text_of(j, "retry_after");
    check_header("Retry-After", *r.retry_after);
  }
  // 0 is a real value here, distinct from unset. For `wrong_bytes` 0 means none, so its range
  // starts at 1.
  if (j.contains("cut_after"))
    r.cut_after = static_cast<std::uint64_t>(integer_of(j, "cut_after", 0, INT64_MAX));
  if (j.contains("wrong_bytes"))
    r.wrong_bytes = static_cast<std::uint64_t>(integer_of(j, "wrong_bytes", 1, INT64_MAX));
  if (j.contains("slow")) {
    const Json& s = member(j, "slow");
    if (!s.is_object()) throw Refusal{"`slow` must be an object"};
    check_members(s, {"chunk_bytes", "pause_ms"}, "`slow`");
    // An empty object is enough to slow the body, with the defaults of SlowBody.
    SlowBody slow;
    if (s.contains("chunk_bytes"))
      slow.chunk_bytes = static_cast<std::size_t>(integer_of(s, "chunk_bytes", 1, 1 << 24));
    if (s.contains("pause_ms"))
      slow.pause = std::chrono::milliseconds(integer_of(s, "pause_ms", 0, kMaxMillis));
    r.slow = slow;
  }
  if (j.contains("variant")) {
    r.variant = text_of(j, "variant");
    if (r.variant.empty()) throw Refusal{"`variant` must not be empty"};
  }
  // `times`, `host` and `method` only narrow a rule, so they do not count as actions.
  if (r.delay.count() == 0 && !r.status && r.headers.empty() && !r.retry_after &&
      !r.shapes_body() && r.variant.empty())
    throw Refusal{"the rule does nothing: give at least one action"};
  return r;
}

}  // namespace

bool FaultRule::matches(std::string_view host_name, std::string_view method_name,
                        std::string_view request_path) const {
  if (host != "*" && host != host_name) return false;
  if (!method.empty() && method != method_name) return false;
  if (!path.empty() && path.back() == '*')
    return request_path.substr(0, path.size() - 1) ==
           std::string_view(path).substr(0, path.size() - 1);
  return request_path == path;
}

std::variant<FaultRule, std::string> fault_rule_from_json(const nlohmann::json& j) {
  try {
    return parse(j);
  } catch (const Refusal& r) {
    return r.text;
  }
}

// Members at their idle value are left out. `hold` is written but not accepted by `parse`, so a
// rule that has one cannot be read back from this JSON.
nlohmann::json fault_rule_to_json(const FaultRule& r) {
  Json j{{"host", r.host}, {"path", r.path}, {"times", r.times}};
  if (!r.method.empty()) j["method"] = r.method;
  if (r.delay.count() > 0) j["delay_ms"] = r.delay.count();
  if (r.status) {
    j["status"] = *r.status;
    j["body"] = r.body;
  }
  if (r.generated_bytes) j["generated_bytes"] = *r.generated_bytes;
  if (r.hide_length) j["hide_length"] = true;
  if (r.endless) j["endless"] = true;
  if (!r.headers.empty()) {
    Json h = Json::object();
    for (const auto& [name, value] : r.headers)
      h[name] = value;
    j["headers"] = h;
  }
  if (r.retry_after) j["retry_after"] = *r.retry_after;
  if (r.cut_after) j["cut_after"] = *r.cut_after;
  if (r.wrong_bytes > 0) j["wrong_bytes"] = r.wrong_bytes;
  if (r.slow)
    j["slow"] = {{"chunk_bytes", r.slow->chunk_bytes}, {"pause_ms", r.slow->pause.count()}};
  if (!r.variant.empty()) j["variant"] = r.variant;
  if (!r.hold.empty()) j["hold"] = r.hold;
  return j;
}

std::uint64_t Faults::add(FaultRule rule) {
  // 0 must not get in: `take` counts down only positive values, so such a rule would never run
  // out.
  if (rule.times == 0 || rule.times < -1)
    throw std::invalid_argument("times must be -1 (for ever) or at least 1");
  std::lock_guard lock(mutex_);
  // Ids are not reused, even after `clear`, so an old id cannot remove a newer rule.
  std::uint64_t id = next_id_++;
  rules_.push_back({id, std::move(rule)});
  return id;
}

bool Faults::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Also false for a rule that `take` has used up.
  return std::erase_if(rules_, [id](const Entry& e) { return e.id == id; }) > 0;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  // Forgets the releases too, so a later wait on the same name blocks until it is released again.
  released_.clear();
}

std::optional<FaultRule> Faults::take(std::string_view host, std::string_view method,
                                      std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->rule.matches(host, method, path)) continue;
    // Copied before the countdown, which may erase the entry. With `times` 2 the first call leaves
    // 1, the second erases the rule and the third finds nothing; -1 is left untouched.
    FaultRule taken = it->rule;
    if (it->rule.times > 0 && --it->rule.times == 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

nlohmann::json Faults::to_json() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& e : rules_) {
    Json j = fault_rule_to_json(e.rule);
    j["id"] = e.id;
    out.push_back(std::move(j));
  }
  return out;
}

void Faults::release(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // The name stays released, so a wait that starts after this call returns at once, as do
    // several waits on one name.
    released_.insert(name);
  }
  released_cv_.notify_all();
}

bool Faults::wait_released(const std::string& name) {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [&] { return stopped_ || released_.contains(name); });
  // Stopping wins over a release: once stopped the result is false even for a released name.
  return !stopped_;
}

void Faults::stop() {
  {
    std::lock_guard lock(mutex_);
    // Never reset, so waits that begin later return false without blocking.
    stopped_ = true;
  }
  released_cv_.notify_all();
}

}  // namespace pellomire::community
