/*
 * Holds the one session of the process behind a shared mutex and fetches documents with its token.
 * remember_session filters what is stored, session_token_for matches an address against it, and
 * http_get puts the token on the rewritten request. get_bytes sends that request through
 * http::send_retried, then turns the final status or the judge's last refusal into the caller's
 * error.
 */
#include "core/foundation/file_host.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/settings.hpp"
#include "core/foundation/url.hpp"

namespace pellomire::core {

namespace {

std::shared_mutex g_session_mutex;
std::optional<Session> g_session;

bool is_file_host_origin(const std::string& origin) {
  if (!origin.starts_with("https://")) return false;
  const BuildSettings& s = build_settings();
  // Both regions' bases count, whichever is active. A base without a readable origin matches
  // nothing, because an empty optional never equals a string.
  for (const std::string* base : {&s.eu_files_base, &s.ru_files_base}) {
    if (url_origin(*base) == origin) return true;
  }
  return false;
}

}  // namespace

void remember_session(std::optional<Session> session) {
  // A refused session is emptied but still stored below, so it also clears the one kept before.
  if (session && !is_file_host_origin(session->origin)) session.reset();
  std::unique_lock lock(g_session_mutex);
  g_session = std::move(session);
}

std::optional<std::string> session_token_for(std::string_view address) {
  auto origin = url_origin(address);
  std::shared_lock lock(g_session_mutex);
  if (!g_session || !origin || *origin != g_session->origin) return std::nullopt;
  return g_session->token;
}

http::Request http_get(std::string_view address, std::uint64_t max_body) {
  http::Request req;
  req.url = rewrite_url(address);
  req.max_body = max_body;
  if (auto token = session_token_for(address)) {
    // A token with control characters is left off the request; the build error makes send fail
    // before anything goes out.
    if (http::is_header_value(*token)) {
      req.header("authorization", "Bearer " + *token);
    } else {
      req.build_error = http::build_failure("invalid authorization header value");
    }
  }
  return req;
}

std::optional<CoreError> refusal_for_status(std::uint16_t status, std::string_view address) {
  if (status == 403) return CoreError::auth(fmt::format("Сервер отказал в доступе к {}", address));
  if (status == 401) {
    if (session_token_for(address)) {
      return CoreError::auth(
          "Сервер файлов не принял сессию. Выйдите из аккаунта и войдите заново");
    }
    return CoreError::auth("Файлы сборки выдаются только после входа в аккаунт");
  }
  return std::nullopt;
}

runtime::Task<Result<std::string>> get_bytes(std::string address, std::uint64_t max_body,
                                             std::string document, BodyJudge accept) {
  http::Request req = http_get(address, max_body);
  std::string target = req.url;
  // The judge's verdict on the last body it saw.
  std::optional<CoreError> refused;
  // The check holds references to locals of this coroutine, which stay alive while send_retried is
  // awaited.
  http::BodyCheck check;
  if (accept) {
    check = [&accept, &refused](std::string_view body) -> std::optional<std::string> {
      Status judged = accept(body);
      if (judged.ok()) {
        // Forgets an earlier attempt's refusal, or the good body would be thrown away after the
        // retry.
        refused.reset();
        return std::nullopt;
      }
      refused = std::move(judged).error();
      return log_core_error(*refused);
    };
  }
  auto r = co_await http::send_retried(std::move(req), target, std::move(check));
  if (!r.ok()) co_return http::failure_error(target, r.error(), std::move(document));
  std::uint16_t status = r->head.status;
  if (status < 200 || status > 299) {
    if (auto refusal = refusal_for_status(status, address)) co_return std::move(*refusal);
    CoreError e = CoreError::http(target, http::status_error(status));
    std::get<CoreError::Http>(e.v).document = std::move(document);
    co_return e;
  }
  // send_retried hands back the last body even when the check refused it, so the verdict has to be
  // looked at here.
  if (refused) co_return std::move(*refused);
  co_return std::move(r->body);
}

}  // namespace pellomire::core
