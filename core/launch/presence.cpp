/*
 * Tells the launcher's service that a pack is being played and turns its answers into orders. A
 * request built from a Presence is posted with the account's token, and the status and body become
 * a PresenceReply or an error. The loop repeats this: errors are logged and retried, orders set
 * the next pause or ask for logs, and a close, ban or sign-out ends it with a PresenceStop. A
 * separate final request, marked as ended, reports that the game is over.
 */
#include "core/launch/presence.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/platform.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/url.hpp"

namespace pellomire::core {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kHeartbeatTimeout = 15s;
// Bounds in seconds for the pause the service may ask for: an answer of 2 becomes 5, and one of
// 1000 becomes 300.
constexpr std::uint64_t kMinInterval = 5;
constexpr std::uint64_t kMaxInterval = 300;

spdlog::logger& presence_log() {
  return log::target("pellomire_core::presence");
}

using auth::server_text;

// Reads the body of a 401. Only the two known error names end the session; any other body,
// including one that is not JSON, becomes an error, so the loop keeps trying instead of signing
// the player out.
Result<PresenceReply> refused(std::string_view body, const Account& account) {
  const std::string text = utf8_lossy(body);
  auto refusal = json::from_text<PresenceRefusal>(text);
  if (refusal.ok() && refusal->error == "Banned") {
    return PresenceReply{PresenceReply::Banned{
        server_text(refusal->error_message.value_or("Аккаунт заблокирован"), account)}};
  }
  if (refusal.ok() && refusal->error == "Unauthorized") {
    return PresenceReply{PresenceReply::SignedOut{}};
  }
  return CoreError::other(
      fmt::format("сервер отказал в сессии без объяснения: {}", server_text(text, account)));
}

// Reads the body of a 2xx other than 204. A body that does not decode is an error, which the loop
// retries.
Result<PresenceReply> answered(const std::string& address, std::string_view body,
                               const Account& account) {
  auto answer = json::from_text<HeartbeatAnswer>(body);
  if (!answer.ok()) return CoreError::http(address, http::undecodable_body(answer.error()));
  // A close wins over everything else: an interval or attach in the same answer is ignored.
  if (answer->close) {
    std::optional<std::string> message;
    if (answer->close->message) {
      std::string_view trimmed = trim_white_space(*answer->close->message);
      // A blank message counts as none.
      if (!trimmed.empty()) message = server_text(std::string(trimmed), account);
    }
    return PresenceReply{PresenceReply::Close{std::move(message)}};
  }
  PresenceReply::Orders orders;
  if (answer->interval) {
    orders.interval =
        std::chrono::seconds(std::clamp(*answer->interval, kMinInterval, kMaxInterval));
  }
  // The report number goes to the log.
  if (answer->attach) orders.attach = server_text(std::move(answer->attach->report), account);
  return PresenceReply{std::move(orders)};
}

// Ends a loop whose awaiting selection has let it go: a request stopped that way is no failure
// of the server's, and nothing after it may be logged or sent.
asio::awaitable<void> end_if_abandoned() {
  // A stopped request may come back as an ordinary error reply, so the coroutine's own
  // cancellation state is asked instead of the reply.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

// The device id is drawn anew on each call, so one Presence has to serve all heartbeats of a game
// and its final report for them to carry the same id.
Presence new_presence(std::string pack) {
  return Presence{random_uuid_hex(), std::move(pack), std::nullopt};
}

HeartbeatRequest heartbeat_request(const Presence& presence, bool ended, std::string_view os) {
  return HeartbeatRequest{presence.device, ended,        std::string(os),
                          presence.pack,   presence.run, launcher_version()};
}

runtime::Task<Result<PresenceReply>> send_heartbeat(std::string_view auth_url,
                                                    const Account& account,
                                                    const Presence& presence, bool ended) {
  const std::string address = http::service_address(auth_url, "/api/launcher/heartbeat");
  http::Request req;
  req.method = "POST";
  req.url = rewrite_url(address);
  req.header("authorization", "Bearer " + account.access_token);
  req.json_body(
      json::to_compact(heartbeat_request(presence, ended, host_platform().presence_os())));
  req.timeout = kHeartbeatTimeout;
  req.max_body = bounds::kServiceAnswer;
  auto sent = co_await http::send(std::move(req));
  if (!sent.ok()) co_return http::failure_error(address, sent.error());

  const std::uint16_t status = sent->head.status;
  // Must come before the 2xx range: a 204 has no body to decode, and stands for default orders.
  if (status == 204) co_return PresenceReply{PresenceReply::Orders{}};
  if (status == 401) co_return refused(sent->body, account);
  if (status >= 200 && status <= 299) co_return answered(address, sent->body, account);
  if (status >= 400 && status <= 599)
    co_return CoreError::http(address, http::status_error(status));
  co_return http::unexpected_answer(status, address);
}

// Account and presence are held by reference and must outlive the loop.
runtime::Task<PresenceStop> heartbeat_loop(AttachCallback on_attach, std::string auth_url,
                                           const Account& account, const Presence& presence) {
  std::chrono::seconds interval = kDefaultHeartbeatInterval;
  // Only the first failure in a row is a warning; later ones go to debug until a heartbeat
  // succeeds with orders.
  bool failing = false;
  for (;;) {
    auto reply = co_await send_heartbeat(auth_url, account, presence, false);
    // Stands before any look at the reply, so an abandoned loop neither logs nor calls back.
    co_await end_if_abandoned();
    if (!reply.ok()) {
      if (!failing) {
        presence_log().warn("{}: heartbeat failed, will keep trying: {}", presence.pack,
                            reply.error());
        failing = true;
      } else {
        presence_log().debug("{}: heartbeat failed again: {}", presence.pack, reply.error());
      }
    } else if (auto* orders = std::get_if<PresenceReply::Orders>(&reply->value)) {
      if (failing) {
        presence_log().info("{}: the heartbeat is getting through again", presence.pack);
        failing = false;
      }
      interval = orders->interval;
      if (orders->attach) {
        presence_log().info("{}: the logs are asked for bug report {}", presence.pack,
                            *orders->attach);
        // Runs inside the loop, so the next heartbeat waits until the callback returns.
        if (on_attach) on_attach(*orders->attach);
      }
    } else if (auto* close = std::get_if<PresenceReply::Close>(&reply->value)) {
      co_return PresenceStop{std::move(*close)};
    } else if (auto* banned = std::get_if<PresenceReply::Banned>(&reply->value)) {
      co_return PresenceStop{std::move(*banned)};
    } else {
      co_return PresenceStop{PresenceReply::SignedOut{}};
    }
    // After a failure the last interval stays in force.
    co_await runtime::sleep_for(interval);
  }
}

// Takes copies, so it can outlive the caller's objects. It tries once, and whatever the service
// replies is ignored.
runtime::Task<void> report_game_end(std::string auth_url, Account account, Presence presence) {
  auto reply = co_await send_heartbeat(auth_url, account, presence, true);
  if (!reply.ok()) {
    presence_log().debug("{}: could not report the end of the game: {}", presence.pack,
                         reply.error());
  }
}

}  // namespace pellomire::core
