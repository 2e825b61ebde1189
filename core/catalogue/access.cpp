/*
 * Turns the service's HTTP answer into a verdict: a 404 or a readable 2xx body gives a bool, while
 * everything else becomes an error, so a failed check stays distinct from "no tester".
 */
#include "core/catalogue/access.hpp"

#include <chrono>

#include "core/base/log.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/url.hpp"

namespace pellomire::core {

// Both parameters are taken by value, so the coroutine's frame owns them across the `co_await`.
runtime::Task<Result<bool>> check_access(std::string auth_url, Account account) {
  std::string address = http::service_address(auth_url, "/api/launcher/access");

  http::Request req;
  // Only the request uses the rewritten URL; errors and the log name `address` as built.
  req.url = rewrite_url(address);
  req.header("authorization", "Bearer " + account.access_token);
  req.timeout = std::chrono::seconds(30);
  req.max_body = bounds::kServiceAnswer;
  // Asked again after a transient failure, as documents are: one 503 must not decide whether the
  // player gets a pack for testers.
  auto sent = co_await http::send_retried(std::move(req), address);
  if (!sent.ok()) co_return http::failure_error(address, sent.error());

  const std::uint16_t status = sent->head.status;
  // 404 and 401 must be tested before the 400–599 range below, which would turn both into plain
  // status errors.
  if (status == 404) {
    log::target("pellomire_core::access")
        .debug("{} is not there, taking the account for a player's", address);
    co_return false;
  }
  if (status == 401) co_return CoreError::auth("Сессия больше не действительна, войдите заново");
  if (status >= 200 && status <= 299) {
    auto access = json::from_text<Access>(sent->body);
    if (!access.ok()) co_return CoreError::http(address, http::undecodable_body(access.error()));
    co_return access->tester;
  }
  if (status >= 400 && status <= 599)
    co_return CoreError::http(address, http::status_error(status));
  // Reached by statuses outside 200–299 and 400–599, such as 304.
  co_return http::unexpected_answer(status, address);
}

}  // namespace pellomire::core
