// The demo community's account service, served the same on both API hosts from one account
// table:
//
//   GET    /api/yggdrasil[/]                                     the authentication agent's
//                                                                metadata (meta, skinDomains,
//                                                                signaturePublickey)
//   POST   /api/yggdrasil/authserver/authenticate                nickname (or e-mail) and
//                                                                password -> tokens + profile
//   POST   /api/yggdrasil/authserver/validate                    204, or 403 for a token that
//                                                                is not valid (any more)
//   POST   /api/yggdrasil/authserver/refresh                     a new token for a valid or
//                                                                stale one; the old one ends
//   POST   /api/yggdrasil/authserver/invalidate                  204, always
//   GET    /api/yggdrasil/sessionserver/session/minecraft/profile/{uuid}
//                                                                the profile with its base64
//                                                                "textures" property (signed
//                                                                with ?unsigned=false); 204
//                                                                for an unknown uuid
//   PUT    /api/yggdrasil/api/user/profile/{uuid}/{skin|cape}    multipart: "file" (PNG) and,
//   DELETE /api/yggdrasil/api/user/profile/{uuid}/{skin|cape}    for a skin, "model" ("slim"
//                                                                or ""); bearer token; 204
//          (the same two also at /api/user/profile/...)
//   POST   /api/auth/sign-up/email                               email, inviteCode, name,
//                                                                password, username -> 200
//   GET    /api/launcher/access                                  {"tester": bool}; 401 for a
//                                                                missing or bad bearer token
//   GET    /textures/{sha256} on the site host                   a stored texture, image/png
//
// Refusals carry Russian texts the launcher shows as they stand: the Yggdrasil routes in
// {"error", "errorMessage"}, the sign-up route in {"message"}.
//
// A token is valid for `token_lifetime` (a day) after it was issued and can still be refreshed
// for `refresh_lifetime` (15 days); the service's clock can be moved forward, and one account's
// tokens can be made stale (validation refuses, refresh works) or revoked (both refuse), in
// process or through the control endpoint:
//
//   GET    /control/accounts                      the table: nickname, uuid, tester, tokens
//                                                 (how many), skin, cape, slim
//   POST   /control/accounts                      {"nickname","password","email"?,"tester"?}
//   POST   /control/accounts/{nickname}/expire    the account's tokens turn stale
//   POST   /control/accounts/{nickname}/revoke    the account's tokens end
//   POST   /control/accounts/clock                {"advance_s": N}: the clock moves N s on
//   POST   /control/invites                       {"code", "uses"?} (uses: -1 = unlimited)
// (Every POST carries a body, "{}" where nothing else is needed: the server refuses a POST
// without a length.)
//
// Demo data: the player "Steve" and the tester "Alex", both with the password "demo", and the
// invite code "PELLOMIRE-DEMO" (unlimited). Passwords are kept as salted PBKDF2-SHA256 hashes;
// tokens and hashes never appear in any answer of the control endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pellomire::community {

class Community;

inline constexpr const char* kDemoPlayer = "Steve";
inline constexpr const char* kDemoTester = "Alex";
inline constexpr const char* kDemoPassword = "demo";
inline constexpr const char* kDemoInvite = "PELLOMIRE-DEMO";

// What the rest of the community may learn about the account behind a token.
struct AccountInfo {
  std::string nickname;
  std::string uuid;  // 32 lowercase hex digits, as the profile writes it
  bool tester = false;
};

class Accounts {
 public:
  using Clock = std::chrono::system_clock;

  // The demo accounts and invite code are in the table from the start. `texture_base` is the
  // address texture URLs start with ("https://127.0.0.1:PORT" of the site host);
  // `signing_key_pem` the RSA key that signs profile properties (empty: a new one is made).
  // Throws std::runtime_error when OpenSSL fails.
  explicit Accounts(std::string texture_base, const std::string& signing_key_pem = {});
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // ---- for the other modules of the community --------------------------------------------

  // The account whose valid (issued, in date, not revoked) access token this is.
  std::optional<AccountInfo> account_for_token(std::string_view access_token) const;
  // The same for a request's "Authorization: Bearer <token>" header; none without one.
  std::optional<AccountInfo> account_for_request(const httplib::Request& req) const;
  // By nickname, ignoring ASCII case.
  std::optional<AccountInfo> find(std::string_view nickname) const;

  // ---- for tests ----------------------------------------------------------------------------

  // Adds an account; false when the nickname or the e-mail is taken.
  bool add_account(const std::string& nickname, const std::string& password,
                   const std::string& email = "", bool tester = false);
  // Adds or replaces an invite code; `uses` -1 = unlimited.
  void add_invite(const std::string& code, int uses = 1);
  // The account's tokens stop validating but can still be refreshed; false: no such account.
  bool expire_sessions(std::string_view nickname);
  // The account's tokens end: neither validation nor refresh accepts them.
  bool revoke_sessions(std::string_view nickname);
  // Moves the service's clock forward.
  void advance_clock(std::chrono::seconds by);
  void set_lifetimes(std::chrono::seconds token_lifetime, std::chrono::seconds refresh_lifetime);
  // The stored texture of an account: its PNG bytes, none when it has none.
  std::optional<std::string> texture(std::string_view nickname, bool cape) const;
  std::optional<bool> slim(std::string_view nickname) const;
  // The table as the control endpoint shows it (no tokens, no hashes).
  nlohmann::json to_json() const;

  // ---- the routes -----------------------------------------------------------------------------

  void serve_metadata(const httplib::Request& req, httplib::Response& res) const;
  void serve_authenticate(const httplib::Request& req, httplib::Response& res);
  void serve_validate(const httplib::Request& req, httplib::Response& res) const;
  void serve_refresh(const httplib::Request& req, httplib::Response& res);
  void serve_invalidate(const httplib::Request& req, httplib::Response& res);
  void serve_profile(const httplib::Request& req, httplib::Response& res,
                     const std::string& uuid) const;
  void serve_texture_change(const httplib::Request& req, httplib::Response& res,
                            const std::string& uuid, const std::string& kind);
  void serve_sign_up(const httplib::Request& req, httplib::Response& res);
  void serve_access(const httplib::Request& req, httplib::Response& res) const;
  void serve_texture_file(const httplib::Request& req, httplib::Response& res,
                          const std::string& hash) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The account table of a community whose `register_accounts` has run; throws std::logic_error
// for one without it.
Accounts& accounts(const Community& community);

// Serves the routes above on both API hosts and the texture files on the site host, and adds
// the account routes of the control endpoint.
void register_accounts(Community& community);

}  // namespace pellomire::community
