#include "core/pack.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/http.hpp"
#include "core/settings.hpp"

namespace pellomire::core {

namespace {

// ---------------------------------------------------------------------------------------------
// Text of a key or a signature

// The Unicode White_Space characters; a byte-order mark (U+FEFF) is not one of them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at `s`, and its length.
char32_t decode_at(std::string_view s, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  len = 4;
  return ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

// White space removed at both ends of well-formed UTF-8.
std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    char32_t c = decode_at(s, len);
    if (!is_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = 0;
    char32_t c = decode_at(s.substr(start), len);
    if (!is_white_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}


// ---------------------------------------------------------------------------------------------
// Edwards25519 points, decoded by the rules of RFC 8032 (5.1.3) and tested for small order.
// The verification equation itself is libsodium's; these checks run before it so that every
// refusal is ours and does not depend on how strict the library's build is.

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn() {
  return Bn(BN_new(), &BN_free);
}

class Curve {
 public:
  Curve() : ctx_(BN_CTX_new(), &BN_CTX_free) {
    // p = 2^255 - 19; d = -121665 / 121666; sqrt(-1) = 2^((p - 1) / 4).
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    Bn k = bn(), num = bn(), den = bn(), inv = bn();
    BN_set_word(k.get(), 121665);
    BN_sub(num.get(), p_.get(), k.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(inv.get(), den.get(), p_.get(), ctx());
    BN_mod_mul(d_.get(), num.get(), inv.get(), p_.get(), ctx());
    Bn pm1 = bn(), e = bn(), two = bn();
    BN_sub(pm1.get(), p_.get(), BN_value_one());
    BN_rshift(e.get(), pm1.get(), 2);
    BN_set_word(two.get(), 2);
    BN_mod_exp(sqrt_m1_.get(), two.get(), e.get(), p_.get(), ctx());
    // (p + 3) / 8, the exponent of the square-root candidate.
    Bn sum = bn();
    BN_copy(sum.get(), p_.get());
    BN_add_word(sum.get(), 3);
    BN_rshift(sqrt_exp_.get(), sum.get(), 3);
  }

  struct Point {
    Bn x = bn();
    Bn y = bn();
  };

  // The point of a 32-byte encoding, or the reason it is none.
  Result<Point, std::string> decode(const unsigned char* encoding) {
    std::array<unsigned char, 32> bytes{};
    std::copy_n(encoding, 32, bytes.begin());
    const bool x_odd = (bytes[31] & 0x80) != 0;
    bytes[31] &= 0x7F;
    Point pt;
    BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), pt.y.get());
    if (BN_cmp(pt.y.get(), p_.get()) >= 0) {
      return fail(std::string("координата y не меньше модуля поля"));
    }
    // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero because d is no square.
    Bn yy = bn(), u = bn(), dyy = bn(), v = bn(), inv = bn(), w = bn();
    BN_mod_sqr(yy.get(), pt.y.get(), p_.get(), ctx());
    BN_mod_sub(u.get(), yy.get(), BN_value_one(), p_.get(), ctx());
    BN_mod_mul(dyy.get(), d_.get(), yy.get(), p_.get(), ctx());
    BN_mod_add(v.get(), dyy.get(), BN_value_one(), p_.get(), ctx());
    BN_mod_inverse(inv.get(), v.get(), p_.get(), ctx());
    BN_mod_mul(w.get(), u.get(), inv.get(), p_.get(), ctx());
    Bn x = bn(), xx = bn(), neg_w = bn();
    BN_mod_exp(x.get(), w.get(), sqrt_exp_.get(), p_.get(), ctx());
    BN_mod_sqr(xx.get(), x.get(), p_.get(), ctx());
    BN_mod_sub(neg_w.get(), p_.get(), w.get(), p_.get(), ctx());
    if (BN_cmp(xx.get(), w.get()) == 0) {
      BN_copy(pt.x.get(), x.get());
    } else if (BN_cmp(xx.get(), neg_w.get()) == 0) {
      BN_mod_mul(pt.x.get(), x.get(), sqrt_m1_.get(), p_.get(), ctx());
    } else {
      return fail(std::string("точка не лежит на кривой Ed25519"));
    }
    if (BN_is_zero(pt.x.get()) && x_odd) {
      return fail(std::string("знак x задан для x = 0"));
    }
    if ((BN_is_odd(pt.x.get()) != 0) != x_odd) {
      BN_sub(x.get(), p_.get(), pt.x.get());
      std::swap(pt.x, x);
    }
    return pt;
  }

  // [8]P is the neutral point (0, 1).
  bool has_small_order(const Point& pt) {
    Bn x = bn(), y = bn();
    BN_copy(x.get(), pt.x.get());
    BN_copy(y.get(), pt.y.get());
    Bn xx = bn(), yy = bn(), dxy = bn(), num = bn(), den = bn(), inv = bn(), nx = bn(), ny = bn();
    for (int i = 0; i < 3; ++i) {
      // Doubling on -x^2 + y^2 = 1 + d x^2 y^2 (complete, so no denominator is zero):
      // x' = 2xy / (1 + d x^2 y^2), y' = (y^2 + x^2) / (1 - d x^2 y^2).
      BN_mod_sqr(xx.get(), x.get(), p_.get(), ctx());
      BN_mod_sqr(yy.get(), y.get(), p_.get(), ctx());
      BN_mod_mul(dxy.get(), xx.get(), yy.get(), p_.get(), ctx());
      BN_mod_mul(dxy.get(), dxy.get(), d_.get(), p_.get(), ctx());
      BN_mod_mul(num.get(), x.get(), y.get(), p_.get(), ctx());
      BN_mod_add(num.get(), num.get(), num.get(), p_.get(), ctx());
      BN_mod_add(den.get(), BN_value_one(), dxy.get(), p_.get(), ctx());
      BN_mod_inverse(inv.get(), den.get(), p_.get(), ctx());
      BN_mod_mul(nx.get(), num.get(), inv.get(), p_.get(), ctx());
      BN_mod_add(num.get(), yy.get(), xx.get(), p_.get(), ctx());
      BN_mod_sub(den.get(), BN_value_one(), dxy.get(), p_.get(), ctx());
      BN_mod_inverse(inv.get(), den.get(), p_.get(), ctx());
      BN_mod_mul(ny.get(), num.get(), inv.get(), p_.get(), ctx());
      std::swap(x, nx);
      std::swap(y, ny);
    }
    return BN_is_zero(x.get()) && BN_is_one(y.get());
  }

 private:
  BN_CTX* ctx() { return ctx_.get(); }

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_;
  Bn p_ = bn();
  Bn d_ = bn();
  Bn sqrt_m1_ = bn();
  Bn sqrt_exp_ = bn();
};

// L, the order of the base point, little-endian.
constexpr std::array<unsigned char, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool below_order(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[static_cast<std::size_t>(i)])
      return s[i] < kOrder[static_cast<std::size_t>(i)];
  }
  return false;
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
  std::string sig_utf8 = utf8_lossy(signature);
  auto sig = base64_decode(trim_white_space(sig_utf8));
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) {
    return CoreError::manifest_signature_invalid();
  }
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());

  Curve curve;
  auto a = curve.decode(key_bytes);
  if (!a.ok()) {
    return CoreError::other(fmt::format("ключ проверки манифеста неверен: {}", a.error()));
  }
  if (!below_order(sig_bytes + 32)) return CoreError::manifest_signature_invalid();
  auto r = curve.decode(sig_bytes);
  if (!r.ok()) return CoreError::manifest_signature_invalid();
  if (curve.has_small_order(*r) || curve.has_small_order(*a)) {
    return CoreError::manifest_signature_invalid();
  }
  // [S]B - [k]A encoded and compared with R byte for byte, k = SHA-512(R || A || document).
  if (!sodium_ready() || crypto_sign_verify_detached(
                             sig_bytes, reinterpret_cast<const unsigned char*>(document.data()),
                             document.size(), key_bytes) != 0) {
    return CoreError::manifest_signature_invalid();
  }
  return Status{};
}

Status verify_signature(std::string_view document, std::string_view signature) {
  return verify_signature_with_key(build_settings().pack_pubkey, document, signature);
}

runtime::Task<Result<std::string>> fetch_signed(std::string address) {
  auto body = co_await get_bytes(address);
  if (!body.ok()) co_return std::move(body).error();
  std::string sig_address = fmt::format("{}.sig", address);
  auto signature = co_await get_bytes(sig_address);
  if (!signature.ok()) co_return std::move(signature).error();
  Status verified = verify_signature(*body, *signature);
  if (!verified.ok()) co_return std::move(verified).error();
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

}  // namespace pellomire::core
