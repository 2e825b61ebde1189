/*
 * Speaks to the account service over HTTP: signing in and up, checking, renewing and ending
 * sessions, fetching its metadata, and reading or changing profile textures. Apart from the
 * metadata call, requests pass through exchange(), which tells a service that did not answer from
 * an answer whose body broke off. The status then decides between parsing a record and building an
 * error, where the service's own words are shown with the request's secrets masked. Nothing is
 * remembered between calls: the caller passes an Account in and stores the one it gets back.
 */
#include "core/accounts/auth.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"

namespace pellomire::core::auth {

using namespace std::chrono_literals;
using runtime::Task;

namespace {

// Used by validate and refresh; sign-in, sign-up and invalidate leave the request's timeout unset.
constexpr auto kSessionTimeout = 10s;
constexpr auto kMetadataTimeout = 30s;

// Lets paths be appended with a leading slash: "base//" and "base" both become "base", and a
// string of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

// What came back for one request: the final status and the body, which may have broken off
// after the head (or gone past its bound).
struct Answer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<http::Failure> body_error;

  bool success() const { return status >= 200 && status <= 299; }
};

// Sends the request; a failure before the answer's head is the error, a failure while the body
// arrives is kept in the answer for the caller to judge.
Task<Result<Answer, http::Failure>> exchange(http::Request request) {
  // The sink's status decides: once it is set, the result is an Answer even if sending failed
  // later. Callers must therefore look at body_error before they trust the body.
  http::AnswerSink sink;
  auto r = co_await http::send(std::move(request), &sink);
  if (!sink.status) {
    if (!r.ok()) co_return std::move(r).error();
    // Sending reported success but no head arrived; a failure is made up so that callers need not
    // handle an answer without a status.
    http::Failure none;
    none.source = SourceError::russian("сервер ничего не ответил", SourceError::plain("no answer"));
    co_return none;
  }
  Answer a;
  a.status = *sink.status;
  a.body = std::move(sink.body);
  // The part of the body that did arrive is kept beside the error.
  if (!r.ok()) a.body_error = std::move(r).error();
  co_return a;
}

// A request that got no answer, or an answer whose body could not be had.
CoreError failed(const std::string& url, const http::Failure& failure) {
  return http::failure_error(url, failure);
}

// `url` is rewritten for the request alone; callers keep the original for their error messages.
http::Request post_json(const std::string& url, std::string body,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  http::Request req;
  req.method = "POST";
  req.url = rewrite_url(url);
  req.json_body(std::move(body));
  req.timeout = timeout;
  req.max_body = bounds::kServiceAnswer;
  return req;
}

// {"accessToken": ..., "clientToken": ...}: the members in byte order of their keys.
std::string token_body(const Account& account) {
  json::Writer w(false);
  w.begin_object();
  w.key("accessToken");
  w.string(account.access_token);
  w.key("clientToken");
  w.string(account.client_token);
  w.end_object();
  auto r = std::move(w).finish();
  // A body that cannot be written is sent as an empty object, leaving the refusal to the service,
  // so callers have no extra error path.
  return r.ok() ? std::move(r).value() : std::string("{}");
}

// A password is hidden in the service's texts only when it is long enough to be told apart from
// the words around it: masking "е" or "8" would cut the service's own sentence to pieces. The
// tokens beside it are always hidden.
constexpr std::size_t kMaskedPasswordChars = 8;

std::vector<std::string> request_secrets(const std::string& password,
                                         std::vector<std::string> tokens) {
  std::size_t chars = 0;
  for (unsigned char c : password) {
    // Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx). "пароль12" has 14
    // bytes but 8 characters, so it just reaches the limit and is masked.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars >= kMaskedPasswordChars) tokens.push_back(password);
  return tokens;
}

// A body that does not read as the record: the `Http` error of an unreadable answer.
CoreError unreadable(const std::string& url, const json::JsonError& e) {
  return http_error(url, http::undecodable_body(e));
}

CoreError body_broke_off(const std::string& url, const Answer& a) {
  if (a.body_error) return failed(url, *a.body_error);
  return http_error(url, SourceError::russian("ответ сервера оборвался: данные пришли не целиком",
                                              SourceError::plain("error reading response body")));
}

// The AuthResponse of a successful authenticate or refresh.
Result<AuthResponse> read_auth_response(const std::string& url, const Answer& a) {
  // Checked before parsing; otherwise a body cut short would be reported as malformed JSON.
  if (a.body_error) return body_broke_off(url, a);
  auto r = json::from_text<AuthResponse>(a.body);
  if (!r.ok()) return unreadable(url, r.error());
  return std::move(r).value();
}

std::string auth_url_base(std::string_view auth_url) {
  return std::string(without_trailing_slashes(auth_url));
}

std::string texture_url(std::string_view auth_url, const std::string& uuid, bool cape) {
  return protocol_root(auth_url) + "/api/user/profile/" + uuid + "/" + (cape ? "cape" : "skin");
}

http::Request bearer_request(std::string method, const std::string& url, const Account& account) {
  http::Request req;
  req.method = std::move(method);
  req.url = rewrite_url(url);
  req.header("authorization", "Bearer " + account.access_token);
  req.max_body = bounds::kServiceAnswer;
  return req;
}

// The answer of a texture change: any 2xx is done, the body unread.
Status texture_change_result(const std::string& url, const Result<Answer, http::Failure>& r,
                             const Account& account) {
  if (!r.ok()) return failed(url, r.error());
  // A change the service accepted counts as done even when the rest of its answer was lost.
  if (r->success()) return {};
  // A partial body is dropped, so api_error falls back to a text made from the status. The other
  // calls treat their error answers the same way.
  std::string body = r->body_error ? std::string() : r->body;
  return api_error(r->status, body, account_secrets(account), url);
}

}  // namespace

std::string protocol_root(std::string_view auth_url) {
  // "base/" gives "base/api/yggdrasil". sign_up builds on auth_url_base instead, as its address
  // lies outside this root.
  return auth_url_base(auth_url) + "/api/yggdrasil";
}

std::string new_client_token() {
  return random_uuid_hex();
}

// A saved token is reused so that the service goes on seeing the same client; a missing account or
// an empty token brings a new one.
std::string choose_client_token(const Config& config) {
  if (config.account && !config.account->client_token.empty()) return config.account->client_token;
  return new_client_token();
}

// Looks for a secret in up to three spellings: as it is, as JSON escapes it, and with "/" escaped
// too. The secret a"/b is searched for as a"/b, a\"/b and a\"\/b.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  // One pass that copies: replacing in place would move the rest of a long log once per hit.
  auto replace_all = [&](const std::string& needle) {
    // An empty needle matches everywhere without moving `from` forward, so the loop below would
    // not end.
    if (needle.empty()) return;
    std::size_t at = text.find(needle);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // The search goes on in the old text behind the hit, so an inserted kHidden is not searched
    // itself during this pass.
    for (; at != std::string::npos; at = text.find(needle, from)) {
      out.append(text, from, at - from);
      out += kHidden;
      from = at + needle.size();
    }
    out.append(text, from);
    text = std::move(out);
  };
  for (const auto& secret : secrets) {
    replace_all(secret);
    // As a JSON string writes it (an echo of the request body that the service did not decode).
    std::string quoted = json::quote(secret);
    // Cuts off the quotation marks that json::quote puts around the string, since an echoed secret
    // may stand inside a longer string.
    std::string escaped = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
    if (escaped != secret) replace_all(escaped);
    std::string slashes;  // some writers escape "/" too
    for (char c : escaped) {
      if (c == '/') slashes += '\\';
      slashes += c;
    }
    if (slashes != escaped) replace_all(slashes);
  }
  return text;
}

std::vector<std::string> account_secrets(const Account& account) {
  return {account.access_token, account.client_token};
}

std::string server_text(std::string text, const Account& account) {
  return mask_secrets(std::move(text), account_secrets(account));
}

// The service's error_message comes first, then its message, then a text by status. A body that is
// not the expected JSON, including an empty one, ends in the last group.
CoreError api_error(std::uint16_t status, std::string_view body,
                    const std::vector<std::string>& secrets, std::string_view url) {
  auto parsed = json::from_text<ApiError>(body);
  if (parsed.ok()) {
    if (parsed->error_message)
      return CoreError::auth(mask_secrets(*parsed->error_message, secrets));
    if (parsed->message) return CoreError::auth(mask_secrets(*parsed->message, secrets));
  }
  // Reached only when the body gave no text of its own, so a service that explains its limit is
  // quoted instead.
  if (status == 429) return CoreError::auth("Слишком много попыток, подождите минуту");
  return CoreError::auth(
      fmt::format("сервер авторизации ответил {} на запрос {}", http::status_words(status), url));
}

// Uses CoreError::other, not auth, because the status says nothing about whether the account or
// its tokens are valid.
CoreError auth_unavailable(std::string_view url, std::uint16_t status) {
  return CoreError::other(fmt::format("сервер авторизации временно недоступен: {} ответил {}", url,
                                      http::status_words(status)));
}

CoreError http_error(std::string url, const SourceError& source) {
  return CoreError::http(std::move(url), source);
}

// Sends the credentials and turns the answer into a new Account. An answer outside 2xx is read as
// the service's explanation; a 2xx answer must parse and name a profile.
Task<Result<Account>> authenticate(std::string auth_url, std::string username, std::string password,
                                   std::string client_token) {
  std::string url = protocol_root(auth_url) + "/authserver/authenticate";
  json::Writer w(false);
  w.begin_object();
  w.key("agent");
  w.begin_object();
  w.key("name");
  w.string("Minecraft");
  w.key("version");
  w.number(std::uint64_t{1});
  w.end_object();
  w.key("clientToken");
  w.string(client_token);
  w.key("password");
  w.string(password);
  w.key("username");
  w.string(username);
  w.end_object();
  auto body = std::move(w).finish();
  // Unlike in token_body, a body that cannot be written stops the call here, before anything is
  // sent.
  if (!body.ok()) co_return json::to_core_error("authenticate", body.error());

  http::Request req = post_json(url, std::move(body).value());
  auto r = co_await exchange(std::move(req));
  if (!r.ok()) co_return failed(url, r.error());
  // The client token is masked at any length, the password from eight characters up.
  std::vector<std::string> secrets = request_secrets(password, {client_token});
  if (!r->success()) {
    std::string text = r->body_error ? std::string() : r->body;
    co_return api_error(r->status, text, secrets, url);
  }
  auto answer = read_auth_response(url, *r);
  if (!answer.ok()) co_return std::move(answer).error();
  // The record can parse without a profile, but an Account takes its name and uuid from there, so
  // signing in fails.
  if (!answer->selected_profile)
    co_return CoreError::auth("сервер авторизации не вернул игровой профиль");
  Account account;
  account.username = answer->selected_profile->name;
  account.uuid = answer->selected_profile->id;
  account.access_token = answer->access_token;
  // A service may leave the token out of its answer; the one that was sent then stays paired with
  // the new access token.
  account.client_token = answer->client_token.value_or(client_token);
  co_return account;
}

// Three outcomes: true for any 2xx, false for 401 or 403, and an error for everything else. A 503
// or a lost connection is thus not mistaken for a session that has ended.
Task<Result<bool>> validate(std::string auth_url, Account account) {
  std::string url = protocol_root(auth_url) + "/authserver/validate";
  http::Request req = post_json(url, token_body(account), kSessionTimeout);
  auto r = co_await exchange(std::move(req));
  if (!r.ok()) co_return failed(url, r.error());
  if (r->success()) co_return true;
  if (r->status == 401 || r->status == 403) co_return false;
  co_return auth_unavailable(url, r->status);
}

// Only 401 and 403 are read as a refusal and quoted from the body; another status outside 2xx,
// such as 500, becomes the "unavailable" error.
Task<Result<Account>> refresh(std::string auth_url, Account account) {
  std::string url = protocol_root(auth_url) + "/authserver/refresh";
  http::Request req = post_json(url, token_body(account), kSessionTimeout);
  auto r = co_await exchange(std::move(req));
  if (!r.ok()) co_return failed(url, r.error());
  if (r->status == 401 || r->status == 403) {
    std::string text = r->body_error ? std::string() : r->body;
    co_return api_error(r->status, text, account_secrets(account), url);
  }
  if (!r->success()) co_return auth_unavailable(url, r->status);
  auto answer = read_auth_response(url, *r);
  if (!answer.ok()) co_return std::move(answer).error();
  // Starts from the old account, so a name, uuid or client token that the answer omits keeps its
  // value. The access token is replaced in any case.
  Account fresh = account;
  fresh.access_token = answer->access_token;
  if (answer->selected_profile) {
    fresh.username = answer->selected_profile->name;
    fresh.uuid = answer->selected_profile->id;
  }
  if (answer->client_token) fresh.client_token = *answer->client_token;
  co_return fresh;
}

// The status is not examined: any answer counts as done, even a refusal, and only a request
// without an answer is an error.
Task<Status> invalidate(std::string auth_url, Account account) {
  std::string url = protocol_root(auth_url) + "/authserver/invalidate";
  http::Request req = post_json(url, token_body(account));
  auto r = co_await exchange(std::move(req));
  if (!r.ok()) co_return failed(url, r.error());
  co_return Status{};
}

// Registers an account but returns no session; the caller still has to authenticate. The nickname
// is sent twice, as `name` and as `username`.
Task<Status> sign_up(std::string auth_url, SignUp form) {
  std::string url = auth_url_base(auth_url) + "/api/auth/sign-up/email";
  json::Writer w(false);
  w.begin_object();
  w.key("email");
  w.string(form.email);
  w.key("inviteCode");
  w.string(form.invite_code);
  w.key("name");
  w.string(form.nickname);
  w.key("password");
  w.string(form.password);
  w.key("username");
  w.string(form.nickname);
  w.end_object();
  auto body = std::move(w).finish();
  if (!body.ok()) co_return json::to_core_error("sign-up", body.error());

  http::Request req = post_json(url, std::move(body).value());
  auto r = co_await exchange(std::move(req));
  if (!r.ok()) co_return failed(url, r.error());
  if (r->success()) co_return Status{};
  std::string text = r->body_error ? std::string() : r->body;
  // There are no tokens at this point, so a password shorter than eight characters leaves nothing
  // to mask.
  std::vector<std::string> secrets = request_secrets(form.password, {});
  co_return api_error(r->status, text, secrets, url);
}

// Returns the answer's bytes as base64 without parsing them, so a malformed document is not
// noticed here. This request goes through http::send_retried instead of exchange().
Task<Result<std::string>> prefetch_metadata(std::string base) {
  std::string url = std::string(without_trailing_slashes(base)) + "/api/yggdrasil/";
  http::Request req = http_get(url, bounds::kServiceAnswer);
  req.timeout = kMetadataTimeout;
  auto r = co_await http::send_retried(std::move(req), url);
  if (!r.ok()) co_return http::failure_error(url, r.error(), "данные сервера авторизации");
  std::uint16_t status = r->head.status;
  if (status == 401 || status == 403) {
    // It answered: the session it was asked with is what it does not take.
    co_return CoreError::auth(
        fmt::format("Сервер авторизации отказал в доступе к {} (ответ {}): выйдите из аккаунта и "
                    "войдите заново",
                    url, status));
  }
  if (status < 200 || status > 299) co_return auth_unavailable(url, status);
  co_return base64_encode(r->body);
}

// ---- profile textures ---------------------------------------------------------------------

CoreError textures_json_error(const json::JsonError& e) {
  return json::to_core_error("свойство textures профиля", e);
}

// The textures are wrapped twice: the profile is JSON, its "textures" property is base64, and the
// decoded bytes are JSON again. Each layer has its own error.
Task<Result<PlayerTextures>> profile_textures(std::string auth_url, std::string uuid) {
  std::string url = protocol_root(auth_url) + "/sessionserver/session/minecraft/profile/" + uuid;
  http::Request req;
  req.url = rewrite_url(url);
  req.max_body = bounds::kServiceAnswer;
  auto r = co_await exchange(std::move(req));
  if (!r.ok()) co_return failed(url, r.error());
  // Must come before the success test: 204 is a 2xx status without a body, and parsing that would
  // fail. It is answered with empty textures, not an error.
  if (r->status == 204) co_return PlayerTextures{};
  if (!r->success()) {
    std::string text = r->body_error ? std::string() : r->body;
    // No secrets to mask, since this request carries no token.
    co_return api_error(r->status, text, {}, url);
  }
  if (r->body_error) co_return body_broke_off(url, *r);
  auto profile = json::from_text<ProfileResponse>(r->body);
  if (!profile.ok()) co_return unreadable(url, profile.error());

  const Property* textures = nullptr;
  for (const auto& p : profile->properties) {
    if (p.name == "textures") {
      textures = &p;
      // The first property of that name counts; later ones are not looked at.
      break;
    }
  }
  // A profile without the property is a valid answer and gives neither skin nor cape.
  if (textures == nullptr) co_return PlayerTextures{};
  auto decoded = base64_decode(textures->value);
  if (!decoded.ok()) {
    co_return CoreError::auth(
        fmt::format("не удалось разобрать текстуры профиля: {}", decoded.error().text));
  }
  auto payload = json::from_text<TexturesPayload>(*decoded);
  if (!payload.ok()) co_return textures_json_error(payload.error());

  PlayerTextures out;
  const TextureMap& map = payload->textures;
  if (map.skin) {
    out.skin_url = map.skin->url;
    // True only for the exact word "slim"; missing metadata, a missing model or another value
    // gives false.
    out.slim =
        map.skin->metadata && map.skin->metadata->model && *map.skin->metadata->model == "slim";
  }
  if (map.cape) out.cape_url = map.cape->url;
  co_return out;
}

// Sends the image as a multipart form authorised by the access token. The part's file name is
// fixed, and the bytes are passed on without a look at whether they are a PNG image.
Task<Status> upload_texture(std::string auth_url, Account account, bool cape, bool slim,
                            std::string bytes) {
  std::string url = texture_url(auth_url, account.uuid, cape);
  http::Request req = bearer_request("PUT", url, account);
  req.form.push_back(http::FormPart{"file", std::move(bytes), "texture.png", "image/png"});
  // A cape has no arm model, so the part is left out; for a skin that is not slim it is sent with
  // an empty value.
  if (!cape)
    req.form.push_back(http::FormPart{"model", slim ? "slim" : "", std::nullopt, std::nullopt});
  auto r = co_await exchange(std::move(req));
  co_return texture_change_result(url, r, account);
}

// Addresses the same url as the upload, so `cape` chooses which of the two textures goes.
Task<Status> delete_texture(std::string auth_url, Account account, bool cape) {
  std::string url = texture_url(auth_url, account.uuid, cape);
  http::Request req = bearer_request("DELETE", url, account);
  auto r = co_await exchange(std::move(req));
  co_return texture_change_result(url, r, account);
}

}  // namespace pellomire::core::auth
