// The file host's session and the helpers that fetch from it, on top of the HTTP client.
//
// The session's token goes only to the origin of one region's file host over https; `http_get`
// puts it on a request after rewriting the address for the active region, `refusal_for_status`
// gives the player's texts for 401 and 403, and `get_bytes` fetches a whole document with the
// client's one rule for trying again. No error text made here ever carries the token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/http.hpp"

namespace pellomire::core {

struct Session {
  std::string origin;
  std::string token;
};

// Replaces the file host's session, or clears it. Only an https origin of one region's file
// host is kept: for any other origin the store ends up empty, so the token can never travel
// to a host the build does not name.
void remember_session(std::optional<Session> session);

// The stored token when the address has the stored origin (even when the token is empty).
std::optional<std::string> session_token_for(std::string_view address);

// A GET on the shared client, built but not sent: the address rewritten for the active region,
// the file host's token (looked up on the address as given) as "authorization: Bearer ...", and
// the most body bytes taken.
http::Request http_get(std::string_view address, std::uint64_t max_body);

// The refusal of a file request: 403 and 401 give `Auth` with the player's text, every other
// status none.
std::optional<CoreError> refusal_for_status(std::uint16_t status, std::string_view address);

// Whether a body is the document asked for; its failure is the caller's error for it.
using BodyJudge = std::function<Status(std::string_view body)>;

// The whole body of a GET (http_get), at most `max_body` bytes of it, tried again as
// `send_retried` does. Every final status outside 200-299 fails: 401 and 403 through
// refusal_for_status (naming the address as given), the others as `Http` naming the rewritten
// address and `document`, what the address holds for the player ("список сборок"); a longer
// body fails as body_too_large. An unsigned document is judged by `accept` (its digest, its
// parse): a body it refuses is fetched again like a transient failure, and when the last one is
// refused too, that refusal is the result.
runtime::Task<Result<std::string>> get_bytes(std::string address, std::uint64_t max_body,
                                             std::string document = {}, BodyJudge accept = {});

}  // namespace pellomire::core
