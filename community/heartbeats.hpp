// The launcher's presence heartbeats, received on both API hosts:
//
//   POST   /api/launcher/heartbeat   {"device": text or null, "ended": bool, "os": text,
//                                    "pack": text, "run": 32 hex digits, "version": text}
//                                    with the bearer token of a valid session -> the first
//                                    scripted answer for its account (or for anyone); without
//                                    one, 204 for an ended run and {"interval": 20} otherwise.
//                                    401 {"error": "Unauthorized"} without a valid session, 400
//                                    for a body that is not such a heartbeat
//
// Every heartbeat taken (a valid session's, of the right form) is kept for tests, in process
// (`heartbeats`) or through the control endpoint, which also scripts the answers:
//
//   POST   /control/heartbeats/answers  a scripted answer (see answer_from_json) -> {"id": N}
//   GET    /control/heartbeats/answers  the answers still to give, with the uses they have left
//   DELETE /control/heartbeats/answers  forgets them
//   GET    /control/heartbeats          the heartbeats taken, in arrival order (see to_json)
//   DELETE /control/heartbeats          forgets them
//
// Answers no script covers (403, a body that is not JSON, a slow answer...) come from the fault
// table, like those of every route.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "community/module_state.hpp"

namespace pellomire::community {

class Community;

// One scripted answer. JSON: {"kind": "orders" | "close" | "banned" | "unauthorized" |
// "no-content" | "status", "account"?, "times"?, "interval"?, "report"?, "message"?, "status"?}.
struct HeartbeatAnswer {
  enum class Kind : std::uint8_t {
    Orders,        // 200 {"interval"?, "attach"?: {"report"}}
    Close,         // 200 {"close": {"message"?}, "interval"?, "attach"?}
    Banned,        // 401 {"error": "Banned", "errorMessage"?}
    Unauthorized,  // 401 {"error": "Unauthorized", "errorMessage"}
    NoContent,     // 204
    Status,        // `status` (400 to 599) with {"error": text}
  };
  Kind kind = Kind::Orders;
  // Whose heartbeats it answers: an account's nickname, or empty for anyone's.
  std::string account{};
  // How many heartbeats it answers; -1: every one while it stands.
  int times = 1;
  std::optional<std::uint64_t> interval{};
  std::optional<std::string> report{};
  std::optional<std::string> message{};
  int status = 500;
};

// Reads an answer from its JSON form, strictly: the reason it is refused otherwise.
std::variant<HeartbeatAnswer, std::string> answer_from_json(const nlohmann::json& j);
nlohmann::json answer_to_json(const HeartbeatAnswer& a);

struct ReceivedHeartbeat {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::string host;       // the API host that took it
  std::string nickname;   // the session's account
  std::string uuid;
  std::string body;                  // as received
  nlohmann::ordered_json heartbeat;  // the body read, its members in the order sent
  int status = 0;                    // what it was answered
};

// The heartbeats taken (`add`, `all`, `clear`) and the answers scripted for the next ones.
class Heartbeats : public ReceivedLog<ReceivedHeartbeat> {
 public:
  // Adds an answer after those waiting; gives its id. Throws std::invalid_argument for `times`
  // neither -1 nor positive.
  std::uint64_t script(HeartbeatAnswer answer);
  // The first waiting answer for `nickname` (or for anyone), with one of its uses taken.
  std::optional<HeartbeatAnswer> take(const std::string& nickname);
  void clear_script();
  // [{"kind", "times": uses left, the other members given, "id"}]
  nlohmann::json script_json() const;

  // [{"seq", "host", "nickname", "uuid", "heartbeat", "status"}]
  nlohmann::ordered_json to_json() const;

 private:
  struct Scripted {
    std::uint64_t id;
    HeartbeatAnswer answer;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Scripted> script_;
};

// The heartbeats of a community whose `register_heartbeats` has run; throws std::logic_error
// for one without it.
Heartbeats& heartbeats(const Community& community);

// Needs the account service (register_accounts) to check the sessions.
void register_heartbeats(Community& community);

}  // namespace pellomire::community
