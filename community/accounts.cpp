/*
 * Keeps player accounts, access tokens, invites and skin and cape textures in memory, and answers
 * a Yggdrasil-style login API over HTTP. register_accounts builds one shared Accounts, with an RSA
 * signing key kept in the state folder, and binds its serve_ methods to routes on the API hosts
 * and the site host, with control routes beside them. A login or refresh ends in Impl::issue,
 * which stores a token; later requests turn that token back into an account through Impl::valid.
 * The maps share one mutex: public methods take it, and the Impl helpers that touch the maps
 * expect it held, except set_expiry, which locks for itself.
 */
#include "community/accounts.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "community/atomic_file.hpp"
#include "community/community.hpp"
#include "community/digest.hpp"
#include "community/json.hpp"
#include "community/module_state.hpp"
#include "community/openssl_handles.hpp"

namespace pellomire::community {

namespace {

using Clock = Accounts::Clock;

// Enforced by Impl::issue: a login beyond this many live tokens pushes out the account's oldest
// one.
constexpr std::size_t kMaxTokensPerAccount = 10;
constexpr int kPbkdf2Iterations = 100'000;
constexpr std::size_t kSaltBytes = 16;
// Both the length password_hash derives and the length the login comparison reads, so a stored
// hash must have exactly this size.
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMaxTextureBytes = 1024 * 1024;
// The largest multiples that fit are 1024x1024 for a skin and 1012x782 (46 times 22x17) for a
// small cape.
constexpr std::uint32_t kMaxTextureSide = 1024;
constexpr std::size_t kMinPassword = 8;
constexpr const char* kSigningKeyFile = "yggdrasil-key.pem";

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslDeleter<EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslDeleter<EVP_PKEY_CTX_free>>;

// Two lower-case digits per byte. The loop variable is unsigned so that a byte of 0x80 or more
// can't become a negative index; 0xAF gives "af".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Raw bytes from OpenSSL's generator, which may include zeros; callers that need text pass them
// through hex.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    openssl_failure("accounts: no random bytes");
  return out;
}

// Returns the raw digest, not hex: 16 bytes for MD5, 32 for SHA-256. The buffer has room for the
// longest digest and `len` says how much of it was used.
std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1)
    openssl_failure("accounts: digest failed");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Changes A to Z only, whatever the locale; other bytes, UTF-8 sequences included, pass through as
// they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The player's uuid as an offline-mode server computes it from the name (a version-3 UUID of
// "OfflinePlayer:" and the name), so a server can move between that mode and this service
// without its players losing their worlds.
std::string offline_uuid(const std::string& nickname) {
  // The name is hashed with its case kept, so "Steve" and "steve" give different uuids. Names that
  // differ only in case are told apart as duplicates by by_name, not by the uuid.
  std::string b = digest(EVP_md5(), "OfflinePlayer:" + nickname);
  // The high half of byte 6 is the UUID version: 0xAB becomes 0x3B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x30);
  // The top two bits of byte 8 are the UUID variant, binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  // 32 lower-case digits without dashes, the form used as the key of by_uuid and compared with
  // uuids in request paths.
  return hex(b);
}

// PBKDF2 with HMAC-SHA256. The same password and salt give the same bytes, which is how login
// checks a password without one being stored; changing the iteration count or the length changes
// every result.
std::string password_hash(std::string_view password, std::string_view salt) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    openssl_failure("accounts: PBKDF2 failed");
  return out;
}

// Only ASCII passes, so size() counts characters here. '@' is left out, so a nickname that passes
// can't equal an e-mail that passed sign-up, which matters because by_name searches both.
bool valid_nickname(std::string_view s) {
  if (s.size() < 3 || s.size() > 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

KeyPtr make_signing_key() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  // OpenSSL allocates the key and hands it over through this pointer; the KeyPtr in the return
  // takes ownership.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    openssl_failure("accounts: cannot make the signing key");
  return KeyPtr(raw);
}

// Gives null for text that doesn't parse and for a key that isn't RSA. Both callers answer null by
// making a new key.
KeyPtr read_signing_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in OpenSSL's error queue for this thread; they are dropped so
  // that a later, unrelated failure isn't reported with them.
  ERR_clear_error();
  if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

// No cipher or passphrase is given, so the PEM is unencrypted; load_or_make_key writes it with
// mode 0600.
std::string private_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    openssl_failure("accounts: cannot write the signing key");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied out before the BIO is
  // freed at the end of the function.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string public_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
    openssl_failure("accounts: cannot write the public key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// SHA1withRSA over the property's value, base64: what the game's agent checks.
std::string sign(EVP_PKEY* key, std::string_view value) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first EVP_DigestSign has no output buffer and only asks for the largest signature size,
  // 256 bytes for a 2048-bit key; the second one signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(value.data()),
                     value.size()) != 1)
    openssl_failure("accounts: cannot sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(value.data()), value.size()) != 1)
    openssl_failure("accounts: cannot sign");
  // The second call sets `len` to the bytes really written, which may be fewer than the size asked
  // for.
  sig.resize(len);
  return base64(sig);
}

// The width and height of a PNG from its header chunk; none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // 33 bytes are the 8-byte signature and a whole IHDR chunk: 4 of length, 4 of type, 13 of data,
  // 4 of checksum. The check keeps the reads below, up to byte 23, in range. Nothing past the
  // header is examined.
  if (bytes.size() < 33 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  // PNG numbers are big-endian: bytes 00 00 00 40 give 64. The cast to unsigned keeps a high byte
  // from spreading its sign over the upper bits.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

// Skins are 64x32 or 64x64 or a multiple; capes 64x32 or 22x17 or a multiple.
bool texture_size_fits(bool cape, std::uint32_t w, std::uint32_t h) {
  // Zero has to be refused first, since 0 is a multiple of everything and would pass the tests
  // below. The upper bound also keeps h * 2 from wrapping.
  if (w == 0 || h == 0 || w > kMaxTextureSide || h > kMaxTextureSide) return false;
  // 64x32 and 128x64 pass, 64x64 doesn't.
  bool wide = w % 64 == 0 && h * 2 == w;
  if (!cape) return wide || (w % 64 == 0 && h == w);
  // Equal quotients mean both sides are scaled alike: 44x34 gives 2 and 2 and passes, 44x17 gives
  // 2 and 1 and doesn't.
  return wide || (w % 22 == 0 && h % 17 == 0 && w / 22 == h / 17);
}

void sign_up_error(httplib::Response& res, int status, const std::string& message) {
  set_json(res, Json{{"message", message}}, status);
}

// The request's JSON object body; none for anything else.
std::optional<Json> json_object(const httplib::Request& req) {
  // With the last argument false, bad JSON comes back as a discarded value instead of an
  // exception.
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A member that must be text; none when absent, null or of another type.
std::optional<std::string> text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The scheme is matched in any case, while the token keeps its own. A header with nothing after
// "Bearer " gives none, because the value must be longer than the prefix.
std::optional<std::string> bearer_token(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value.size() <= kBearer.size() || ascii_lower(value.substr(0, kBearer.size())) != "bearer ")
    return std::nullopt;
  return value.substr(kBearer.size());
}

// A function-local static is built on first use, so the table exists whenever register_accounts or
// accounts() first asks for it.
ModuleTable<Accounts>& account_table() {
  static ModuleTable<Accounts> t;
  return t;
}

}  // namespace

// The constructor sets texture_base, key and public_key_pem once, and nothing changes them later,
// so they may be read without `m`. Everything declared after the mutex needs it held.
struct Accounts::Impl {
  // `salt` and `hash` are raw bytes, not text. `uuid` repeats the account's key in by_uuid, and an
  // empty `email` means there is none.
  struct Account {
    std::string nickname;
    std::string email;
    std::string uuid;
    std::string salt;
    std::string hash;
    bool tester = false;
    std::optional<std::string> skin;  // the stored texture's hash
    std::optional<std::string> cape;
    bool slim = false;
  };
  // Tied to its account by uuid alone. Between the two time limits a token no longer validates but
  // can still be exchanged for a new one.
  struct Token {
    std::string uuid;
    std::string client_token;
    Clock::time_point issued;
    Clock::time_point valid_until;    // validation accepts it before this
    Clock::time_point refresh_until;  // refresh accepts it before this
  };

  std::string texture_base;
  KeyPtr key;
  std::string public_key_pem;

  mutable std::mutex m;
  // Accounts are added but never erased, so a uuid found here once stays valid.
  std::map<std::string, Account> by_uuid;
  std::map<std::string, Token> tokens;          // by access token
  std::map<std::string, int> invites;           // code -> uses left, -1 unlimited
  // Entries are never removed; deleting a skin only clears the account's slot. Several accounts
  // may share one entry, and a hash held by an account can be looked up with at().
  std::map<std::string, std::string> textures;  // sha-256 hex -> PNG
  // Added to the real clock by now(); advance_clock makes it grow.
  Clock::duration offset{0};
  std::chrono::seconds token_lifetime{std::chrono::hours(24)};
  std::chrono::seconds refresh_lifetime{std::chrono::hours(24 * 15)};

  // Token times are both set and compared through this, so moving `offset` ages every token at
  // once, with no waiting.
  Clock::time_point now() const { return Clock::now() + offset; }

  // Callers hold `m`.
  Account* by_name(std::string_view nickname_or_email) {
    // A linear scan that ignores case and matches either the nickname or the e-mail. The pointer
    // leads into by_uuid, so it is for use under the same lock.
    std::string key = ascii_lower(nickname_or_email);
    for (auto& [uuid, a] : by_uuid) {
      // An empty e-mail is skipped; otherwise an empty query would match the first account without
      // one.
      if (ascii_lower(a.nickname) == key || (!a.email.empty() && ascii_lower(a.email) == key))
        return &a;
    }
    return nullptr;
  }
  // The cast only lets the const version share the loop above, which changes nothing.
  const Account* by_name(std::string_view s) const { return const_cast<Impl*>(this)->by_name(s); }

  // Returns false when the nickname or e-mail matches any account's nickname or e-mail. The caller
  // holds `m`, and keeps it through the slow password hash.
  bool add(const std::string& nickname, const std::string& password, const std::string& email,
           bool tester) {
    if (by_name(nickname) != nullptr || (!email.empty() && by_name(email) != nullptr)) return false;
    Account a;
    a.nickname = nickname;
    a.email = email;
    a.uuid = offline_uuid(nickname);
    a.salt = random_bytes(kSaltBytes);
    a.hash = password_hash(password, a.salt);
    a.tester = tester;
    // An equal name was refused above, so this is reached with a match only if two different names
    // hash to the same uuid; emplace would then silently add nothing.
    if (by_uuid.count(a.uuid) != 0) return false;
    // The map's pair builds its key, a copy of a.uuid, before its value, so the move doesn't empty
    // the uuid first.
    by_uuid.emplace(a.uuid, std::move(a));
    return true;
  }

  // Goes by refresh_until, not valid_until: a token that no longer validates must stay while
  // serve_refresh may still accept it. The caller holds `m`.
  void drop_dead_tokens() {
    auto t = now();
    for (auto it = tokens.begin(); it != tokens.end();) {
      if (t >= it->second.refresh_until || by_uuid.count(it->second.uuid) == 0) {
        // erase returns the next element; stepping the erased iterator instead would be undefined.
        it = tokens.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A new token for the account; the oldest goes when the account has too many.
  std::string issue(const std::string& uuid, const std::string& client_token) {
    // Run first, so that dead tokens don't count towards the limit.
    drop_dead_tokens();
    std::vector<std::map<std::string, Token>::iterator> mine;
    for (auto it = tokens.begin(); it != tokens.end(); ++it)
      if (it->second.uuid == uuid) mine.push_back(it);
    // With ten live tokens one is erased and the new one makes ten again. The oldest is judged by
    // issue time, not by last use.
    if (mine.size() >= kMaxTokensPerAccount) {
      auto oldest = *std::min_element(mine.begin(), mine.end(), [](auto a, auto b) {
        return a->second.issued < b->second.issued;
      });
      tokens.erase(oldest);
    }
    std::string access = hex(random_bytes(16));
    auto t = now();
    // Both limits start from the same instant and use the lifetimes of this moment, so
    // set_lifetimes affects later tokens only.
    tokens.emplace(access, Token{uuid, client_token, t, t + token_lifetime, t + refresh_lifetime});
    return access;
  }

  // The token when it validates, with the client token checked when one is given.
  const Token* valid(std::string_view access, const std::optional<std::string>& client) const {
    auto it = tokens.find(std::string(access));
    // The limit itself is already too late: a token valid until t fails at exactly t.
    if (it == tokens.end() || now() >= it->second.valid_until) return nullptr;
    if (client && *client != it->second.client_token) return nullptr;
    // Callers pass the uuid to by_uuid.at(), which throws on a missing key; this check rules that
    // out.
    if (by_uuid.count(it->second.uuid) == 0) return nullptr;
    // Points into `tokens`, so it may be used only until the lock is released or the token erased.
    return &it->second;
  }

  AccountInfo info(const Account& a) const { return AccountInfo{a.nickname, a.uuid, a.tester}; }

  Json profile_json(const Account& a) const { return Json{{"id", a.uuid}, {"name", a.nickname}}; }

  std::string texture_url(const std::string& hash) const {
    return texture_base + "/textures/" + hash;
  }

  // A texture the account lacks has no member at all rather than a null. The time stamp makes the
  // payload change from call to call, so its signature is made anew for each signed request.
  Json textures_payload(const Account& a) const {
    Json textures = Json::object();
    if (a.skin) {
      Json skin{{"url", texture_url(*a.skin)}};
      // Only the slim model is named; a skin with the ordinary model carries no metadata.
      if (a.slim) skin["metadata"] = Json{{"model", "slim"}};
      textures["SKIN"] = std::move(skin);
    }
    if (a.cape) textures["CAPE"] = Json{{"url", texture_url(*a.cape)}};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch());
    return Json{{"timestamp", ms.count()},
                {"profileId", a.uuid},
                {"profileName", a.nickname},
                {"textures", std::move(textures)}};
  }

  // Expiring ends validation but leaves refresh_until alone, so the token can still be refreshed;
  // revoking erases it, so neither works. Returns false only for an unknown name, and true even
  // when there were no tokens. It takes `m` itself, and std::mutex isn't recursive, so a caller
  // must not hold it.
  bool set_expiry(std::string_view nickname, bool revoke) {
    std::lock_guard lock(m);
    const Account* a = by_name(nickname);
    if (a == nullptr) return false;
    auto t = now();
    for (auto it = tokens.begin(); it != tokens.end();) {
      if (it->second.uuid != a->uuid) {
        ++it;
        continue;
      }
      if (revoke) {
        it = tokens.erase(it);
        continue;
      }
      // The smaller time is kept so that a token which had already expired isn't given a later
      // limit. valid() refuses from exactly t on, so this works at once.
      it->second.valid_until = std::min(it->second.valid_until, t);
      ++it;
    }
    return true;
  }
};

Accounts::Accounts(std::string texture_base, const std::string& signing_key_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->texture_base = std::move(texture_base);
  if (!signing_key_pem.empty()) impl_->key = read_signing_key(signing_key_pem);
  // Covers both an empty PEM and one read_signing_key rejects. A key made here lives only in
  // memory; the public PEM below must come after it.
  if (!impl_->key) impl_->key = make_signing_key();
  impl_->public_key_pem = public_pem(impl_->key.get());
  // No other thread can see the object yet; the lock keeps to the rule that add's caller holds
  // `m`.
  std::lock_guard lock(impl_->m);
  impl_->add(kDemoPlayer, kDemoPassword, "steve@pellomire.test", false);
  impl_->add(kDemoTester, kDemoPassword, "alex@pellomire.test", true);
  // -1 is never counted down by serve_sign_up, so this invite doesn't run out.
  impl_->invites[kDemoInvite] = -1;
}

// Defined here because destroying the Impl needs its full definition, which only this file has.
Accounts::~Accounts() = default;

// The client token isn't checked, since a bearer header carries none. at() can't miss, because
// valid() has confirmed that the account exists.
std::optional<AccountInfo> Accounts::account_for_token(std::string_view access_token) const {
  std::lock_guard lock(impl_->m);
  const Impl::Token* t = impl_->valid(access_token, std::nullopt);
  if (t == nullptr) return std::nullopt;
  return impl_->info(impl_->by_uuid.at(t->uuid));
}

std::optional<AccountInfo> Accounts::account_for_request(const httplib::Request& req) const {
  auto token = bearer_token(req);
  if (!token) return std::nullopt;
  return account_for_token(*token);
}

std::optional<AccountInfo> Accounts::find(std::string_view nickname) const {
  std::lock_guard lock(impl_->m);
  const Impl::Account* a = impl_->by_name(nickname);
  // by_name also matches e-mails; the second comparison turns away an account found that way, so
  // this finds by nickname only.
  if (a == nullptr || ascii_lower(a->nickname) != ascii_lower(nickname)) return std::nullopt;
  return impl_->info(*a);
}

// Checks only that the name and e-mail are free. The control route checks the nickname's form
// before calling.
bool Accounts::add_account(const std::string& nickname, const std::string& password,
                           const std::string& email, bool tester) {
  std::lock_guard lock(impl_->m);
  return impl_->add(nickname, password, email, tester);
}

// Replaces the count of a code that already exists. Zero keeps the code but makes sign-up refuse
// it.
void Accounts::add_invite(const std::string& code, int uses) {
  std::lock_guard lock(impl_->m);
  impl_->invites[code] = uses;
}

bool Accounts::expire_sessions(std::string_view nickname) {
  return impl_->set_expiry(nickname, false);
}

bool Accounts::revoke_sessions(std::string_view nickname) {
  return impl_->set_expiry(nickname, true);
}

// Adds up over calls: 60 and then 30 put the clock 90 seconds ahead.
void Accounts::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(impl_->m);
  impl_->offset += by;
}

void Accounts::set_lifetimes(std::chrono::seconds token_lifetime,
                             std::chrono::seconds refresh_lifetime) {
  std::lock_guard lock(impl_->m);
  impl_->token_lifetime = token_lifetime;
  impl_->refresh_lifetime = refresh_lifetime;
}

std::optional<std::string> Accounts::texture(std::string_view nickname, bool cape) const {
  std::lock_guard lock(impl_->m);
  const Impl::Account* a = impl_->by_name(nickname);
  if (a == nullptr) return std::nullopt;
  // A reference into the account, good while the lock is held; the PNG itself is copied into the
  // result.
  const auto& hash = cape ? a->cape : a->skin;
  if (!hash) return std::nullopt;
  return impl_->textures.at(*hash);
}

std::optional<bool> Accounts::slim(std::string_view nickname) const {
  std::lock_guard lock(impl_->m);
  const Impl::Account* a = impl_->by_name(nickname);
  if (a == nullptr) return std::nullopt;
  return a->slim;
}

// Password hashes and salts are left out. `tokens` counts those that can still be refreshed,
// expired ones included; dead ones are skipped by time because a const method can't drop them.
Json Accounts::to_json() const {
  std::lock_guard lock(impl_->m);
  Json out = Json::array();
  for (const auto& [uuid, a] : impl_->by_uuid) {
    std::size_t n = 0;
    for (const auto& [access, t] : impl_->tokens)
      if (t.uuid == uuid && impl_->now() < t.refresh_until) ++n;
    out.push_back(Json{{"nickname", a.nickname},
                       {"uuid", a.uuid},
                       {"email", a.email},
                       {"tester", a.tester},
                       {"tokens", n},
                       {"skin", a.skin ? Json(impl_->texture_url(*a.skin)) : Json()},
                       {"cape", a.cape ? Json(impl_->texture_url(*a.cape)) : Json()},
                       {"slim", a.slim}});
  }
  return out;
}

// ---- routes -------------------------------------------------------------------------------

void Accounts::serve_metadata(const httplib::Request&, httplib::Response& res) const {
  // The JSON library turns a braced list of string-and-value pairs into an object, which is how
  // `links` becomes one.
  Json meta{{"serverName", "Pellomire (демо)"},
            {"implementationName", "pellomire-community"},
            {"implementationVersion", "1"},
            {"links", {{"homepage", impl_->texture_base}, {"register", impl_->texture_base}}},
            {"feature.non_email_login", true}};
  // Texture addresses are on the site host, 127.0.0.1 itself.
  std::string host = impl_->texture_base;
  if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  if (auto p = host.find_first_of(":/"); p != std::string::npos) host = host.substr(0, p);
  set_json(res, Json{{"meta", meta},
                     {"skinDomains", Json::array({host})},
                     {"signaturePublickey", impl_->public_key_pem}});
}

void Accounts::serve_authenticate(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req);
  std::optional<std::string> username = body ? text_member(*body, "username") : std::nullopt;
  std::optional<std::string> password = body ? text_member(*body, "password") : std::nullopt;
  if (!username || !password)
    return refuse(res, 400, "IllegalArgumentException", "Укажите ник и пароль");
  std::string client = body ? text_member(*body, "clientToken").value_or("") : "";
  // A client that sends no token of its own gets one made here and returned in the answer, to send
  // with later calls.
  if (client.empty()) client = hex(random_bytes(16));

  // The hash is computed outside the lock (it takes a while on purpose), and for an unknown
  // name too, so the answer takes as long either way.
  std::optional<std::pair<std::string, std::string>> stored;  // uuid, hash
  std::string salt(kSaltBytes, '\0');
  {
    std::lock_guard lock(impl_->m);
    if (const Impl::Account* a = impl_->by_name(*username)) {
      // Copied, because the account may not be read through the pointer once the lock is released.
      stored.emplace(a->uuid, a->hash);
      salt = a->salt;
    }
  }
  std::string hash = password_hash(*password, salt);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. `stored` is tested first, as
  // there is nothing to compare with for an unknown name.
  if (!stored || CRYPTO_memcmp(hash.data(), stored->second.data(), kHashBytes) != 0)
    return refuse(res, 403, "ForbiddenOperationException", "Неверный ник или пароль");

  std::lock_guard lock(impl_->m);
  // The lock was released during hashing, so the account is looked up again instead of trusting an
  // earlier pointer.
  auto it = impl_->by_uuid.find(stored->first);
  if (it == impl_->by_uuid.end())
    return refuse(res, 403, "ForbiddenOperationException", "Неверный ник или пароль");
  const Impl::Account& a = it->second;
  std::string access = impl_->issue(a.uuid, client);
  Json profile = impl_->profile_json(a);
  Json out{{"accessToken", access},
           {"clientToken", client},
           {"availableProfiles", Json::array({profile})},
           {"selectedProfile", profile}};
  // `body` is known to hold an object here, since a username could only come from one. A
  // `requestUser` that isn't a boolean counts as false.
  if (auto r = body->find("requestUser"); r != body->end() && r->is_boolean() && r->get<bool>())
    out["user"] = Json{{"id", a.uuid}, {"properties", Json::array()}};
  set_json(res, out);
}

// Changes nothing and doesn't prolong the token. A client token is compared only when the body has
// one as text.
void Accounts::serve_validate(const httplib::Request& req, httplib::Response& res) const {
  auto body = json_object(req);
  auto access = body ? text_member(*body, "accessToken") : std::nullopt;
  auto client = body ? text_member(*body, "clientToken") : std::nullopt;
  std::lock_guard lock(impl_->m);
  if (!access || impl_->valid(*access, client) == nullptr)
    return refuse(res, 403, "ForbiddenOperationException", "Сессия недействительна");
  res.status = 204;
}

void Accounts::serve_refresh(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req);
  auto access = body ? text_member(*body, "accessToken") : std::nullopt;
  auto client = body ? text_member(*body, "clientToken") : std::nullopt;
  std::lock_guard lock(impl_->m);
  // Must run before the lookup, since it could erase the token `it` points to. Whatever is left is
  // within refresh_until and has an account, so no time check follows and at() below can't miss.
  impl_->drop_dead_tokens();
  auto it = access ? impl_->tokens.find(*access) : impl_->tokens.end();
  if (it == impl_->tokens.end() || (client && *client != it->second.client_token))
    return refuse(res, 403, "ForbiddenOperationException", "Сессия истекла, войдите заново");
  // Copied, because the erase destroys the original. Erasing before issue means a token can be
  // refreshed once and doesn't count towards the account's limit.
  Impl::Token old = it->second;
  impl_->tokens.erase(it);
  std::string fresh = impl_->issue(old.uuid, old.client_token);
  const Impl::Account& a = impl_->by_uuid.at(old.uuid);
  set_json(res, Json{{"accessToken", fresh},
                     {"clientToken", old.client_token},
                     {"selectedProfile", impl_->profile_json(a)}});
}

// Answers 204 for an unknown or missing token too, so the reply doesn't tell whether there was
// one.
void Accounts::serve_invalidate(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req);
  if (auto access = body ? text_member(*body, "accessToken") : std::nullopt) {
    std::lock_guard lock(impl_->m);
    impl_->tokens.erase(*access);
  }
  res.status = 204;
}

void Accounts::serve_profile(const httplib::Request& req, httplib::Response& res,
                             const std::string& uuid) const {
  std::lock_guard lock(impl_->m);
  // Keys are lower-case without dashes; only the case of the path is adapted.
  auto it = impl_->by_uuid.find(ascii_lower(uuid));
  if (it == impl_->by_uuid.end()) {
    res.status = 204;
    return;
  }
  const Impl::Account& a = it->second;
  // A signature is added only for exactly `unsigned=false`; a missing parameter or any other value
  // leaves it out.
  bool signed_ = req.get_param_value("unsigned") == "false";
  Json properties = Json::array();
  auto add = [&](const char* name, const std::string& value) {
    Json p{{"name", name}, {"value", value}};
    if (signed_) p["signature"] = sign(impl_->key.get(), value);
    properties.push_back(std::move(p));
  };
  // The signature covers this base64 text, not the JSON inside it, so the same string must be both
  // signed and sent.
  add("textures", base64(impl_->textures_payload(a).dump()));
  add("uploadableTextures", "skin,cape");
  Json out = impl_->profile_json(a);
  out["properties"] = std::move(properties);
  set_json(res, out);
}

void Accounts::serve_texture_change(const httplib::Request& req, httplib::Response& res,
                                    const std::string& uuid, const std::string& kind) {
  bool cape = kind == "cape";
  auto token = bearer_token(req);
  // Held to the end, because `t`, `a` and `slot` all point into the maps.
  std::lock_guard lock(impl_->m);
  const Impl::Token* t = token ? impl_->valid(*token, std::nullopt) : nullptr;
  if (t == nullptr)
    return refuse(res, 401, "Unauthorized", "Сессия недействительна, войдите заново");
  // The token decides whose profile may change; the uuid in the path only has to agree with it.
  if (ascii_lower(uuid) != t->uuid)
    return refuse(res, 403, "ForbiddenOperationException", "Менять можно только свой профиль");
  Impl::Account& a = impl_->by_uuid.at(t->uuid);
  auto& slot = cape ? a.cape : a.skin;

  if (req.method == "DELETE") {
    slot.reset();
    // The slim flag describes the skin, so it goes with the skin and is untouched when a cape is
    // deleted.
    if (!cape) a.slim = false;
    res.status = 204;
    return;
  }
  if (!req.has_file("file"))
    return refuse(res, 400, "IllegalArgumentException", "Не передан файл текстуры");
  httplib::MultipartFormData file = req.get_file_value("file");
  // The size is checked before the header is read and, further down, before the content is hashed
  // and stored.
  if (file.content.size() > kMaxTextureBytes)
    return refuse(res, 413, "IllegalArgumentException", "Файл текстуры больше 1 МиБ");
  auto size = png_size(file.content);
  if (!size) return refuse(res, 400, "IllegalArgumentException", "Это не PNG-файл");
  if (!texture_size_fits(cape, size->first, size->second))
    return refuse(res, 400, "IllegalArgumentException",
                  cape ? fmt::format("Плащ должен быть 64×32 или 22×17 (или кратный), "
                                     "а этот {}×{}",
                                     size->first, size->second)
                       : fmt::format("Скин должен быть 64×64 или 64×32 (или кратный), "
                                     "а этот {}×{}",
                                     size->first, size->second));
  // The name is the hash of the content, so the same picture uploaded twice is stored once. Its 64
  // hex digits are what the /textures/ route accepts.
  std::string hash = hex(digest(EVP_sha256(), file.content));
  impl_->textures[hash] = file.content;
  slot = hash;
  // Set anew with each skin: an upload without `model`, or with any other value than "slim", puts
  // it back to false.
  if (!cape) a.slim = req.has_file("model") && req.get_file_value("model").content == "slim";
  res.status = 204;
}

void Accounts::serve_sign_up(const httplib::Request& req, httplib::Response& res) {
  auto body = json_object(req);
  if (!body) return sign_up_error(res, 400, "Некорректный запрос");
  // A missing member or one of another type becomes an empty string, which the checks below refuse
  // like any bad value.
  std::string username = text_member(*body, "username").value_or("");
  std::string email = text_member(*body, "email").value_or("");
  std::string password = text_member(*body, "password").value_or("");
  std::string invite = text_member(*body, "inviteCode").value_or("");
  if (!valid_nickname(username))
    return sign_up_error(res, 400,
                         "Ник должен быть от 3 до 16 символов: латинские буквы, цифры и "
                         "подчёркивание");
  // Only a rough shape is asked for: "a@b" passes, while "@b", "a@" and anything with white space
  // don't.
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find_first_of(" \t\r\n") != std::string::npos)
    return sign_up_error(res, 400, "Укажите адрес электронной почты");
  if (password.size() < kMinPassword)
    return sign_up_error(res, 400,
                         fmt::format("Пароль должен быть не короче {} символов", kMinPassword));
  // One lock covers the invite check, the new account and the countdown, so two sign-ups can't
  // both take the last use of a code.
  std::lock_guard lock(impl_->m);
  auto code = impl_->invites.find(invite);
  if (invite.empty() || code == impl_->invites.end() || code->second == 0)
    return sign_up_error(res, 400, "Неверный или уже использованный код приглашения");
  if (impl_->by_name(username) != nullptr)
    return sign_up_error(res, 422, fmt::format("Ник «{}» уже занят", username));
  if (impl_->by_name(email) != nullptr)
    return sign_up_error(res, 422, "Эта почта уже зарегистрирована");
  if (!impl_->add(username, password, email, false))
    return sign_up_error(res, 422, fmt::format("Ник «{}» уже занят", username));
  // Spent only once the account exists, so a refused sign-up costs nothing. A count of 1 drops to
  // 0 and is refused next time; -1 stays as it is.
  if (code->second > 0) --code->second;
  // Can't be null: the account was added above under the same lock.
  const Impl::Account* a = impl_->by_name(username);
  set_json(res, Json{{"user", {{"id", a->uuid}, {"name", a->nickname}, {"email", a->email}}}});
}

void Accounts::serve_access(const httplib::Request& req, httplib::Response& res) const {
  // No lock is taken here, since account_for_token takes it and locking twice in one thread isn't
  // allowed.
  auto who = account_for_request(req);
  if (!who) return refuse(res, 401, "Unauthorized", "Сессия недействительна, войдите заново");
  set_json(res, Json{{"tester", who->tester}});
}

void Accounts::serve_texture_file(const httplib::Request&, httplib::Response& res,
                                  const std::string& hash) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->textures.find(hash);
  if (it == impl_->textures.end()) {
    res.status = 404;
    set_body(res, "no such texture", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  // The body is set while the lock is held, because the PNG is read straight from the map.
  set_body(res, it->second, "image/png");
}

// ---- registration -----------------------------------------------------------------------------

Accounts& accounts(const Community& community) {
  // The community's routes hold the service as long as the community lives.
  return account_table().get(community, "this community has no account service");
}

namespace {

std::string load_or_make_key(const std::filesystem::path& state_dir) {
  auto path = state_dir / kSigningKeyFile;
  // Taken before the read and held until the return, so that looking for a key and writing a new
  // one are a single step among holders of this lock.
  FolderLock lock(state_dir);
  // Text that doesn't hold an RSA private key is treated like a missing file and replaced. Keeping
  // the same key across starts keeps the public key in the metadata the same.
  if (auto pem = read_file(path); pem && read_signing_key(*pem)) return *pem;
  KeyPtr key = make_signing_key();
  std::string pem = private_pem(key.get());
  write_file_atomic(path, pem, 0600);
  return pem;
}

// Each handler captures the shared_ptr by value, so the Accounts lives as long as any route that
// uses it.
void add_control_routes(Community& community, const std::shared_ptr<Accounts>& a) {
  community.add_control_route("GET", "/control/accounts",
                              [a](const httplib::Request&, httplib::Response& res,
                                  const Host::Params&) { set_json(res, a->to_json()); });
  community.add_control_route(
      "POST", "/control/accounts",
      [a](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        auto body = json_object(req);
        auto nickname = body ? text_member(*body, "nickname") : std::nullopt;
        auto password = body ? text_member(*body, "password") : std::nullopt;
        if (!nickname || !password || !valid_nickname(*nickname))
          return refuse(res, 400, "give a valid `nickname` and a `password`");
        std::string email = text_member(*body, "email").value_or("");
        auto t = body->find("tester");
        bool tester = t != body->end() && t->is_boolean() && t->get<bool>();
        if (!a->add_account(*nickname, *password, email, tester))
          return refuse(res, 400, "the nickname or the e-mail is taken");
        // The nickname was added just now and accounts are never erased, so find has a value to
        // give.
        set_json(res, Json{{"uuid", a->find(*nickname)->uuid}});
      });
  community.add_control_route(
      "POST", "/control/accounts/clock",
      [a](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        auto body = json_object(req);
        // Points into `body`, which must outlive it; null stands for both a bad body and a missing
        // member.
        const Json* by = body && body->contains("advance_s") ? &(*body)["advance_s"] : nullptr;
        // Negative numbers, fractions and strings all fail this test, so the clock can't be moved
        // back through this route.
        if (by == nullptr || !by->is_number_unsigned())
          return refuse(res, 400, "give `advance_s`, a whole number of seconds");
        a->advance_clock(std::chrono::seconds(by->get<std::int64_t>()));
        res.status = 204;
      });
  community.add_control_route(
      "POST", "/control/accounts/([^/]+)/(expire|revoke)",
      [a](const httplib::Request&, httplib::Response& res, const Host::Params& p) {
        // p[0] is the name and p[1] the verb, and the pattern lets only these two verbs through.
        bool ok = p[1] == "expire" ? a->expire_sessions(p[0]) : a->revoke_sessions(p[0]);
        if (!ok) return refuse(res, 404, fmt::format("there is no account `{}`", p[0]));
        res.status = 204;
      });
  community.add_control_route(
      "POST", "/control/invites",
      [a](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        auto body = json_object(req);
        auto code = body ? text_member(*body, "code") : std::nullopt;
        int uses = 1;
        if (body && body->contains("uses")) {
          const Json& u = (*body)["uses"];
          // The type is tested before the value is read. A bad `uses` clears the code, so both
          // mistakes end in the one refusal below: 0 and -1 pass, 2.5 and -2 don't. Without `uses`
          // the code works once.
          if (!u.is_number_integer() || u.get<std::int64_t>() < -1 ||
              u.get<std::int64_t>() > 1'000'000)
            code.reset();
          else
            uses = u.get<int>();
        }
        if (!code || code->empty())
          return refuse(res, 400, "give a `code` and, if you like, `uses` (-1 or more)");
        a->add_invite(*code, uses);
        res.status = 204;
      });
}

}  // namespace

// Goes in order: the key is loaded or made, the Accounts is built with it and put in the table,
// and then the routes are bound.
void register_accounts(Community& community) {
  auto a = std::make_shared<Accounts>(community.base(kSiteHost),
                                      load_or_make_key(community.state_dir()));
  account_table().put(community, a);

  using Params = Host::Params;
  using Req = httplib::Request;
  using Res = httplib::Response;
  // Both hosts share the same Accounts, so a token issued through one is accepted by the other.
  for (const char* name : {kEuApiHost, kRuApiHost}) {
    Host& host = community.host(name);
    host.get("/api/yggdrasil/?",
             [a](const Req& req, Res& res, const Params&) { a->serve_metadata(req, res); });
    host.post("/api/yggdrasil/authserver/authenticate",
              [a](const Req& req, Res& res, const Params&) { a->serve_authenticate(req, res); });
    host.post("/api/yggdrasil/authserver/validate",
              [a](const Req& req, Res& res, const Params&) { a->serve_validate(req, res); });
    host.post("/api/yggdrasil/authserver/refresh",
              [a](const Req& req, Res& res, const Params&) { a->serve_refresh(req, res); });
    host.post("/api/yggdrasil/authserver/invalidate",
              [a](const Req& req, Res& res, const Params&) { a->serve_invalidate(req, res); });
    host.get("/api/yggdrasil/sessionserver/session/minecraft/profile/([^/]+)",
             [a](const Req& req, Res& res, const Params& p) { a->serve_profile(req, res, p[0]); });
    for (const char* prefix : {"/api/yggdrasil/api/user/profile/", "/api/user/profile/"}) {
      std::string pattern = std::string(prefix) + "([^/]+)/(skin|cape)";
      // One handler serves both methods; serve_texture_change tells them apart by req.method. p[0]
      // is the uuid and p[1] is "skin" or "cape".
      auto change = [a](const Req& req, Res& res, const Params& p) {
        a->serve_texture_change(req, res, p[0], p[1]);
      };
      host.put(pattern, change);
      host.del(pattern, change);
    }
    host.post("/api/auth/sign-up/email",
              [a](const Req& req, Res& res, const Params&) { a->serve_sign_up(req, res); });
    host.get("/api/launcher/access",
             [a](const Req& req, Res& res, const Params&) { a->serve_access(req, res); });
  }
  // Served from the site host, whose base address the constructor received for building texture
  // URLs. The pattern admits only the lower-case SHA-256 form used as keys.
  community.host(kSiteHost).get(
      "/textures/([0-9a-f]{64})",
      [a](const Req& req, Res& res, const Params& p) { a->serve_texture_file(req, res, p[0]); });
  add_control_routes(community, a);
}

}  // namespace pellomire::community
