// The community's account service: sign-in, session validation and refresh, sign-out and
// sign-up over its Yggdrasil-style protocol, the metadata handed to the game's authentication
// agent, and the player's skin and cape.
//
// Every address is built on `auth_url` as text (what error texts name) and rewritten for the
// active region just before it is sent. Nothing here logs. No error text made here carries a
// token or a password: a refusal text that a server wrote is cleared of the secrets of the
// request it answers before it goes anywhere, so a server that echoes its request cannot
// leak them to the page or the log. A password shorter than 8 characters is left in: hiding it
// would garble the service's own words ("8" in "не короче 8 символов").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/http.hpp"

namespace pellomire::core::auth {

struct Profile {
  std::string id;
  std::string name;
};

// The answer of authenticate and refresh.
struct AuthResponse {
  std::string access_token;
  std::optional<std::string> client_token;
  std::optional<Profile> selected_profile;
};

// The body of a refused request.
struct ApiError {
  std::optional<std::string> error_message;
  std::optional<std::string> message;
};

struct SignUp {
  std::string nickname;
  std::string email;
  std::string password;
  std::string invite_code;
};

// `auth_url` without its trailing "/" characters, followed by "/api/yggdrasil".
std::string protocol_root(std::string_view auth_url);

// A new client token: a random version-4 UUID from the system's cryptographic source, as 32
// lowercase hex digits.
std::string new_client_token();
// The token a sign-in sends: the stored account's when it has a non-empty one, else a new one.
std::string choose_client_token(const Config& config);

// What replaces a secret inside a text a server wrote.
inline constexpr std::string_view kHidden = "<скрыто>";
// `text` with every occurrence of each non-empty secret, as it stands and as a JSON string
// would spell it, replaced by kHidden.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);
// The account's tokens, which no text may carry to the page or the log: its access token and
// its client token.
std::vector<std::string> account_secrets(const Account& account);
// A text a server wrote, on its way to the page or the log: a server may echo what it was sent,
// so both of the account's tokens are hidden in it. Every such text goes through here.
std::string server_text(std::string text, const Account& account);

runtime::Task<Result<Account>> authenticate(std::string auth_url, std::string username,
                                            std::string password, std::string client_token);
// True: the session is valid; false: the service refused it.
runtime::Task<Result<bool>> validate(std::string auth_url, Account account);
runtime::Task<Result<Account>> refresh(std::string auth_url, Account account);
// Fails only when the request could not be carried out; any answer counts as done.
runtime::Task<Status> invalidate(std::string auth_url, Account account);
runtime::Task<Status> sign_up(std::string auth_url, SignUp form);
// The agent's metadata document under `base` + "/api/yggdrasil/", as standard base64.
runtime::Task<Result<std::string>> prefetch_metadata(std::string base);

// An unsuccessful answer as an `Auth` error: the service's `errorMessage`, else its `message`
// (each cleared of `secrets`), else a fallback text for the status naming `url`.
CoreError api_error(std::uint16_t status, std::string_view body,
                    const std::vector<std::string>& secrets, std::string_view url);
// "сервер авторизации временно недоступен: {url} ответил {status}" (`Other`).
CoreError auth_unavailable(std::string_view url, std::uint16_t status);
CoreError http_error(std::string url, const SourceError& source);

// ---- profile textures ---------------------------------------------------------------------

struct PlayerTextures {
  std::optional<std::string> skin_url;
  std::optional<std::string> cape_url;
  bool slim = false;
};

struct Property {
  std::string name;
  std::string value;
};

struct ProfileResponse {
  std::vector<Property> properties;
};

struct TextureMetadata {
  std::optional<std::string> model;
};

struct TextureEntry {
  std::string url;
  std::optional<TextureMetadata> metadata;
};

struct TextureMap {
  std::optional<TextureEntry> skin;
  std::optional<TextureEntry> cape;
};

struct TexturesPayload {
  TextureMap textures;
};

// The player's skin and cape from the public profile.
runtime::Task<Result<PlayerTextures>> profile_textures(std::string auth_url, std::string uuid);
// Replaces the skin (or, with `cape`, the cape) with a PNG; the service judges the bytes.
runtime::Task<Status> upload_texture(std::string auth_url, Account account, bool cape, bool slim,
                                     std::string bytes);
runtime::Task<Status> delete_texture(std::string auth_url, Account account, bool cape);

CoreError textures_json_error(const json::JsonError& e);

}  // namespace pellomire::core::auth

namespace pellomire::core::json {

template <>
struct Record<auth::Profile> {
  static constexpr std::string_view expecting = "struct Profile";
  static constexpr auto fields = Fields{
      field("id", &auth::Profile::id, FieldMode::Required),
      field("name", &auth::Profile::name, FieldMode::Required),
  };
};

template <>
struct Record<auth::AuthResponse> {
  static constexpr std::string_view expecting = "struct AuthResponse";
  static constexpr auto fields = Fields{
      field("accessToken", &auth::AuthResponse::access_token, FieldMode::Required),
      field("clientToken", &auth::AuthResponse::client_token),
      field("selectedProfile", &auth::AuthResponse::selected_profile),
  };
};

template <>
struct Record<auth::ApiError> {
  static constexpr std::string_view expecting = "struct ApiError";
  static constexpr auto fields = Fields{
      field("errorMessage", &auth::ApiError::error_message),
      field("message", &auth::ApiError::message),
  };
};

template <>
struct Record<auth::PlayerTextures> {
  static constexpr std::string_view expecting = "struct PlayerTextures";
  static constexpr auto fields = Fields{
      field("skinUrl", &auth::PlayerTextures::skin_url, FieldMode::Required),
      field("capeUrl", &auth::PlayerTextures::cape_url, FieldMode::Required),
      field("slim", &auth::PlayerTextures::slim, FieldMode::Required),
  };
};

template <>
struct Record<auth::Property> {
  static constexpr std::string_view expecting = "struct Property";
  static constexpr auto fields = Fields{
      field("name", &auth::Property::name, FieldMode::Required),
      field("value", &auth::Property::value, FieldMode::Required),
  };
};

template <>
struct Record<auth::ProfileResponse> {
  static constexpr std::string_view expecting = "struct ProfileResponse";
  static constexpr auto fields = Fields{
      field("properties", &auth::ProfileResponse::properties, FieldMode::Required),
  };
};

template <>
struct Record<auth::TextureMetadata> {
  static constexpr std::string_view expecting = "struct TextureMetadata";
  static constexpr auto fields = Fields{
      field("model", &auth::TextureMetadata::model),
  };
};

template <>
struct Record<auth::TextureEntry> {
  static constexpr std::string_view expecting = "struct TextureEntry";
  static constexpr auto fields = Fields{
      field("url", &auth::TextureEntry::url, FieldMode::Required),
      field("metadata", &auth::TextureEntry::metadata),
  };
};

template <>
struct Record<auth::TextureMap> {
  static constexpr std::string_view expecting = "struct TextureMap";
  static constexpr auto fields = Fields{
      field("SKIN", &auth::TextureMap::skin),
      field("CAPE", &auth::TextureMap::cape),
  };
};

template <>
struct Record<auth::TexturesPayload> {
  static constexpr std::string_view expecting = "struct TexturesPayload";
  static constexpr auto fields = Fields{
      field("textures", &auth::TexturesPayload::textures, FieldMode::Required),
  };
};

}  // namespace pellomire::core::json
