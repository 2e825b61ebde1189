// Presence: while a game runs, the launcher tells the community's launcher API so at an
// interval the server sets, and the API answers with orders (the next interval, close the game,
// send the logs to a bug report) or refuses the account (banned, signed out).
//
// `send_heartbeat` is one exchange, `heartbeat_loop` repeats it for one game until the server
// gives an order that stops it, and `report_game_end` sends the last heartbeat after the game.
// Every pause goes through the runtime's sleeper; each exchange has a 15 s limit of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::core {

// One run of a game, as the server tells runs apart.
struct Presence {
  std::string run;  // a random version-4 UUID as 32 lowercase hex digits, new for every launch
  std::string pack;
  std::optional<std::string> device;  // the device id; none when the launch could not get it
};

// A new run of the pack, without a device id (the launch adds it once it has one).
Presence new_presence(std::string pack);

// The body of a heartbeat; members in byte order of their names, as the server expects them.
struct HeartbeatRequest {
  std::optional<std::string> device;  // written as null when absent, never left out
  bool ended = false;
  std::string os;
  std::string pack;
  std::string run;
  std::string version;
};

// The heartbeat of this run for the system named by `os` ("windows-x64", "linux-x64"), with the
// launcher's version.
HeartbeatRequest heartbeat_request(const Presence& presence, bool ended, std::string_view os);

// What one exchange brought back.
struct PresenceReply {
  // Carry on: wait `interval` (5 to 300 s) before the next heartbeat; send the logs to the bug
  // report `attach` when there is one.
  struct Orders {
    std::chrono::seconds interval{20};
    std::optional<std::string> attach;
  };
  // The server closes the game; the message is for the player.
  struct Close {
    std::optional<std::string> message;
  };
  // The account is banned; the message is for the player.
  struct Banned {
    std::string message;
  };
  // The server no longer takes this account's session.
  struct SignedOut {};

  std::variant<Orders, Close, Banned, SignedOut> value;
};

// The orders that end the heartbeat loop.
using PresenceStop =
    std::variant<PresenceReply::Close, PresenceReply::Banned, PresenceReply::SignedOut>;

// The interval at start, and the one a 204 or an answer without an interval sets.
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{20};

// One heartbeat to `{auth_url}/api/launcher/heartbeat` (trailing "/" of `auth_url` dropped; the
// address rewritten for the active region, while errors name it as built) with the account's
// bearer token and a 15 s limit for the whole exchange. `auth_url`, `account` and `presence`
// are borrowed until the task ends. Logs nothing.
runtime::Task<Result<PresenceReply>> send_heartbeat(std::string_view auth_url,
                                                    const Account& account,
                                                    const Presence& presence, bool ended);

// Called with the report number of each attach order, also one that names a report asked for
// before (the server may ask again, or once more after an attach that failed).
using AttachCallback = std::function<void(std::string report)>;

// The heartbeats of one running game: one at once, then one `interval` after each exchange
// ended (the server sets it; a failed exchange keeps it), until the server closes the game,
// bans the account or refuses the session; that order is the result. It never ends otherwise:
// failures are logged, never returned. `account` and `presence` are borrowed until the task
// ends.
//
// The task can be abandoned at every wait (a request in flight or the pause between two) by
// cancellation through its cancellation slot, as a selection does to the branches that lost
// (co_spawn the loop, and the other branches, on one strand, so that the signal and the loop
// never run at once): it then ends with asio's operation_aborted exception, logs nothing more
// and sends nothing more; the request in flight is stopped.
runtime::Task<PresenceStop> heartbeat_loop(AttachCallback on_attach, std::string auth_url,
                                           const Account& account, const Presence& presence);

// The last heartbeat of a run, marked ended, sent after the game; its answer is not followed.
// A failure is a DEBUG line. Start it on its own (runtime::spawn); it owns what it is given.
runtime::Task<void> report_game_end(std::string auth_url, Account account, Presence presence);

// ---- the answer forms ---------------------------------------------------------------------

struct CloseOrder {
  std::optional<std::string> message;
};

struct AttachOrder {
  std::string report;
};

// A 2xx answer's body.
struct HeartbeatAnswer {
  std::optional<std::uint64_t> interval;
  std::optional<CloseOrder> close;
  std::optional<AttachOrder> attach;
};

// A 401 answer's body.
struct PresenceRefusal {
  std::optional<std::string> error;
  std::optional<std::string> error_message;
};

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<HeartbeatRequest> {
  static constexpr std::string_view expecting = "struct HeartbeatRequest";
  static constexpr auto fields = Fields{
      field("device", &HeartbeatRequest::device), field("ended", &HeartbeatRequest::ended),
      field("os", &HeartbeatRequest::os),         field("pack", &HeartbeatRequest::pack),
      field("run", &HeartbeatRequest::run),       field("version", &HeartbeatRequest::version)};
};

template <>
struct Record<CloseOrder> {
  static constexpr std::string_view expecting = "struct CloseOrder";
  static constexpr auto fields = Fields{field("message", &CloseOrder::message)};
};

template <>
struct Record<AttachOrder> {
  static constexpr std::string_view expecting = "struct AttachOrder";
  static constexpr auto fields = Fields{field("report", &AttachOrder::report, FieldMode::Required)};
};

template <>
struct Record<HeartbeatAnswer> {
  static constexpr std::string_view expecting = "struct Answer";
  static constexpr auto fields =
      Fields{field("interval", &HeartbeatAnswer::interval), field("close", &HeartbeatAnswer::close),
             field("attach", &HeartbeatAnswer::attach)};
};

template <>
struct Record<PresenceRefusal> {
  static constexpr std::string_view expecting = "struct Refusal";
  static constexpr auto fields = Fields{field("error", &PresenceRefusal::error),
                                        field("errorMessage", &PresenceRefusal::error_message)};
};

}  // namespace pellomire::core::json
