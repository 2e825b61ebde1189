#include "core/catalogue/pack.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/settings.hpp"

namespace pellomire::core {

namespace {

// The checks of a key's point that the texts of a bad key need; every other refusal (a key of
// small order, S not below L, R of small order, the equation) is libsodium's strict
// verification. Encodings are little-endian, the top bit x's sign.

// y below p = 2^255 - 19.
bool y_below_field(const unsigned char* e) {
  if ((e[31] & 0x7F) != 0x7F) return true;
  for (int i = 30; i > 0; --i) {
    if (e[i] != 0xFF) return true;
  }
  return e[0] < 0xED;
}

// x is zero only for y = 1 and y = p - 1, and zero has no sign.
bool sign_of_zero_x(const unsigned char* e) {
  if ((e[31] & 0x80) == 0) return false;
  bool high_zero = true, high_full = true;
  for (int i = 1; i < 31; ++i) {
    high_zero = high_zero && e[i] == 0;
    high_full = high_full && e[i] == 0xFF;
  }
  return (e[0] == 0x01 && high_zero && e[31] == 0x80) ||
         (e[0] == 0xEC && high_full && e[31] == 0xFF);
}

// libsodium adds only points that decode and lie on the curve, whatever their order.
bool on_curve(const unsigned char* e) {
  std::array<unsigned char, crypto_core_ed25519_BYTES> base{}, sum{};
  std::array<unsigned char, crypto_core_ed25519_SCALARBYTES> one{1};
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), one.data()) != 0) return false;
  return crypto_core_ed25519_add(sum.data(), e, base.data()) == 0;
}

// The reason a key is no point, if it is none.
std::optional<std::string_view> key_point_fault(const unsigned char* key) {
  if (!y_below_field(key)) return "координата y не меньше модуля поля";
  if (sign_of_zero_x(key)) return "знак x задан для x = 0";
  if (!on_curve(key)) return "точка не лежит на кривой Ed25519";
  return std::nullopt;
}

// The 64 bytes of a signature text, or none when it holds no signature.
std::optional<std::string> signature_bytes(std::string_view signature) {
  std::string sig_utf8 = utf8_lossy(signature);
  auto sig = base64_decode(trim_white_space(sig_utf8));
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) return std::nullopt;
  return std::move(sig).value();
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Status verify_signature_with_key(std::string_view key_text, std::string_view document,
                                 std::string_view signature) {
  std::string key_utf8 = utf8_lossy(key_text);
  auto key = base64_decode(trim_white_space(key_utf8));
  if (!key.ok()) {
    return CoreError::other(
        fmt::format("ключ проверки манифеста не разобрать: {}", key.error().text));
  }
  if (key->size() != crypto_sign_PUBLICKEYBYTES) {
    return CoreError::other("ключ проверки манифеста должен быть длиной 32 байта");
  }
  auto sig = signature_bytes(signature);
  if (!sig) return CoreError::manifest_signature_invalid();
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());

  if (!sodium_ready()) return CoreError::manifest_signature_invalid();
  if (auto fault = key_point_fault(key_bytes)) {
    return CoreError::other(fmt::format("ключ проверки манифеста неверен: {}", *fault));
  }
  // The verification refuses a key of small order (and R of small order) itself; a key with a
  // small-order component is a key like any other, so no check of its subgroup comes first.
  if (crypto_sign_verify_detached(sig_bytes,
                                  reinterpret_cast<const unsigned char*>(document.data()),
                                  document.size(), key_bytes) != 0) {
    return CoreError::manifest_signature_invalid();
  }
  return Status{};
}

Status verify_signature(std::string_view document, std::string_view signature) {
  return verify_signature_with_key(build_settings().pack_pubkey, document, signature);
}

runtime::Task<Result<std::string>> fetch_signed(std::string address, std::uint64_t max_body,
                                                SignedKind kind) {
  auto body = co_await get_bytes(address, max_body, std::string(kind.name));
  if (!body.ok()) co_return std::move(body).error();
  std::string sig_address = fmt::format("{}.sig", address);
  auto signature =
      co_await get_bytes(sig_address, bounds::kSignature, fmt::format("подпись {}", kind.of));
  if (!signature.ok()) co_return std::move(signature).error();
  Status verified = verify_signature(*body, *signature);
  if (!verified.ok()) {
    if (verified.error().kind() != ErrorKind::ManifestSignatureInvalid)
      co_return std::move(verified).error();
    // Both arrived whole: a try again would bring the same bytes.
    bool unreadable = !signature_bytes(*signature).has_value();
    co_return CoreError::signature_invalid(std::string(kind.of),
                                           unreadable ? sig_address : address);
  }
  co_return std::move(body).value();
}

Status apply_part(Manifest& manifest, std::string_view part_id) {
  auto part = std::find_if(manifest.parts.begin(), manifest.parts.end(),
                           [&](const Part& p) { return p.id == part_id; });
  if (part == manifest.parts.end()) {
    return CoreError::other(
        fmt::format("в манифесте сборки «{}» нет части «{}», а в списке сборок она есть",
                    manifest.id, part_id));
  }
  if (part->files.empty()) return Status{};
  std::set<std::string_view> replaced;
  for (const FileEntry& f : part->files)
    replaced.insert(f.path);
  std::erase_if(manifest.files, [&](const FileEntry& f) { return replaced.count(f.path) != 0; });
  // `replaced` views the part's own paths, which stay put: parts is never resized here.
  manifest.files.insert(manifest.files.end(), part->files.begin(), part->files.end());
  return Status{};
}

std::set<std::string> enabled_optional_mods(const std::vector<OptionalMod>& mods,
                                            const std::map<std::string, bool>* choices) {
  std::set<std::string> on;
  for (const OptionalMod& mod : mods) {
    bool wanted = mod.default_;
    if (choices != nullptr) {
      if (auto it = choices->find(mod.id); it != choices->end()) wanted = it->second;
    }
    if (wanted) on.insert(mod.id);
  }
  for (;;) {
    std::vector<std::string> unmet;
    for (const OptionalMod& mod : mods) {
      if (on.count(mod.id) == 0) continue;
      bool missing = std::any_of(mod.requires_.begin(), mod.requires_.end(),
                                 [&](const std::string& r) { return on.count(r) == 0; });
      if (missing) unmet.push_back(mod.id);
    }
    if (unmet.empty()) break;
    for (const std::string& id : unmet)
      on.erase(id);
  }
  return on;
}

void drop_disabled_mod_files(Manifest& manifest, const std::vector<std::string>& off) {
  if (off.empty()) return;
  std::set<std::string_view> switched_off(off.begin(), off.end());
  std::erase_if(manifest.files, [&](const FileEntry& f) {
    return f.optional && switched_off.count(*f.optional) != 0;
  });
}

}  // namespace pellomire::core
