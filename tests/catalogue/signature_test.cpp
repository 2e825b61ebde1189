// The strict Ed25519 check of signed documents, with real vectors: signatures made here with
// libsodium from a fixed seed, and hand-made ones for the cases a signer would never produce
// (a non-canonical S, small-order points, broken encodings).
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "core/catalogue/pack.hpp"

namespace pellomire::core {
namespace {

using Bytes = std::string;

constexpr const char* kInvalid = "подпись манифеста сборки неверна, файл мог быть подменён";

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string b64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

const unsigned char* u(const Bytes& b) {
  return reinterpret_cast<const unsigned char*>(b.data());
}

// Well-known encodings: the neutral point, points of order 2, 4 and 8, and non-encodings.
const Bytes kIdentity =
    from_hex("0100000000000000000000000000000000000000000000000000000000000000");
const Bytes kOrder2 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Bytes kOrder4 = from_hex("0000000000000000000000000000000000000000000000000000000000000000");
const Bytes kOrder8 = from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
// y = p + 1, the neutral point written non-canonically.
const Bytes kIdentityPlusP =
    from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// y = 2 is no point of the curve.
const Bytes kNotOnCurve =
    from_hex("0200000000000000000000000000000000000000000000000000000000000000");
// The neutral point with the sign bit of x set, although x = 0.
const Bytes kNegativeZeroX =
    from_hex("0100000000000000000000000000000000000000000000000000000000000080");
// L, the order of the base point.
const Bytes kL = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

Bytes add_scalars_256(const Bytes& a, const Bytes& b) {
  Bytes out(32, '\0');
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
    out[i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  return out;
}

// A signer that knows its secret scalar and chooses its nonce, so that signatures with any R
// can be made: R = [r]B, S = r + k a with k = SHA-512(R || A || M) mod L.
class Signer {
 public:
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    Bytes seed(32, '\0');
    for (int i = 0; i < 32; ++i)
      seed[i] = static_cast<char>(i + 1);
    pk_.assign(32, '\0');
    sk_.assign(64, '\0');
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk_.data()),
                             reinterpret_cast<unsigned char*>(sk_.data()), u(seed));
    std::array<unsigned char, 64> h{};
    crypto_hash_sha512(h.data(), u(seed), seed.size());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    std::array<unsigned char, 64> wide{};
    std::copy_n(h.begin(), 32, wide.begin());
    a_.assign(32, '\0');
    crypto_core_ed25519_scalar_reduce(reinterpret_cast<unsigned char*>(a_.data()), wide.data());
  }

  const Bytes& public_key() const { return pk_; }
  std::string key_text() const { return b64(pk_); }

  Bytes sign(const Bytes& message) const {
    Bytes sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u(message),
                         message.size(), u(sk_));
    return sig;
  }

  // The signature with nonce r (32 bytes, reduced); r = 0 gives R = the neutral point.
  Bytes sign_with_nonce(const Bytes& r, const Bytes& message, const Bytes& key) const {
    Bytes big_r(32, '\0');
    if (r == Bytes(32, '\0')) {
      big_r = kIdentity;
    } else {
      EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(
                    reinterpret_cast<unsigned char*>(big_r.data()), u(r)),
                0);
    }
    Bytes k = challenge(big_r, key, message);
    Bytes ka(32, '\0'), s(32, '\0');
    crypto_core_ed25519_scalar_mul(reinterpret_cast<unsigned char*>(ka.data()), u(k), u(a_));
    crypto_core_ed25519_scalar_add(reinterpret_cast<unsigned char*>(s.data()), u(r), u(ka));
    return big_r + s;
  }

  static Bytes challenge(const Bytes& big_r, const Bytes& key, const Bytes& message) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, u(big_r), 32);
    crypto_hash_sha512_update(&st, u(key), 32);
    crypto_hash_sha512_update(&st, u(message), message.size());
    std::array<unsigned char, 64> h{};
    crypto_hash_sha512_final(&st, h.data());
    Bytes k(32, '\0');
    crypto_core_ed25519_scalar_reduce(reinterpret_cast<unsigned char*>(k.data()), h.data());
    return k;
  }

 private:
  Bytes pk_, sk_, a_;
};

struct Outcome {
  bool ok;
  std::string text;  // the display text of the failure
  ErrorKind kind = ErrorKind::Other;
};

Outcome check(const std::string& key, const Bytes& document, const std::string& signature) {
  Status s = verify_signature_with_key(key, document, signature);
  if (s.ok()) return {true, ""};
  return {false, s.error().display(), s.error().kind()};
}

const Bytes kDocument = "{\n  \"schema\": 1,\n  \"packs\": []\n}\n";

TEST(Signature, TheHandMadeSignerAgreesWithLibsodium) {
  Signer signer;
  Bytes r(32, '\0');
  r[0] = 7;
  Bytes ours = signer.sign_with_nonce(r, kDocument, signer.public_key());
  EXPECT_TRUE(check(signer.key_text(), kDocument, b64(ours)).ok);
  EXPECT_EQ(
      crypto_sign_verify_detached(u(ours), u(kDocument), kDocument.size(), u(signer.public_key())),
      0);
}

TEST(Signature, TextsOfTheSignature) {
  Signer signer;
  const std::string good = b64(signer.sign(kDocument));
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(good.substr(86), "==");
  // A signature whose text holds both "+" and "/" for the URL-safe case.
  Bytes doc_with_symbols;
  std::string symbols;
  for (int i = 0; i < 1000 && doc_with_symbols.empty(); ++i) {
    Bytes doc = kDocument + std::to_string(i);
    std::string t = b64(signer.sign(doc));
    if (t.find('+') != std::string::npos && t.find('/') != std::string::npos) {
      doc_with_symbols = doc;
      symbols = t;
    }
  }
  ASSERT_FALSE(symbols.empty());
  std::string url_safe = symbols;
  for (char& c : url_safe)
    c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    const char* what;
    Bytes document;
    std::string signature;
    bool ok;
  };
  const Case cases[] = {
      {"as made", kDocument, good, true},
      {"followed by a line feed", kDocument, good + "\n", true},
      {"followed by CR LF", kDocument, good + "\r\n", true},
      {"preceded by blanks", kDocument, "   " + good, true},
      {"no-break space and ideographic space around", kDocument, "\u00a0" + good + "\u3000", true},
      {"URL-safe alphabet", doc_with_symbols, url_safe, false},
      {"without its padding", kDocument, good.substr(0, 86), false},
      {"broken over two lines", kDocument, good.substr(0, 44) + "\n" + good.substr(44), false},
      {"after a byte-order mark", kDocument, "\xEF\xBB\xBF" + good, false},
      {"ill-formed UTF-8 after it", kDocument, good + "\xFF", false},
      {"63 bytes", kDocument, b64(signer.sign(kDocument).substr(0, 63)), false},
      {"65 bytes", kDocument, b64(signer.sign(kDocument) + "x"), false},
      {"empty", kDocument, "", false},
      {"of another document", kDocument + " ", good, false},
      {"line endings changed", Bytes("{\r\n  \"schema\": 1,\r\n  \"packs\": []\r\n}\r\n"), good,
       false},
      {"the same JSON reformatted", Bytes("{\"schema\":1,\"packs\":[]}\n"), good, false},
  };
  for (const Case& c : cases) {
    Outcome o = check(signer.key_text(), c.document, c.signature);
    EXPECT_EQ(o.ok, c.ok) << c.what << ": " << o.text;
    if (!c.ok) {
      EXPECT_EQ(o.kind, ErrorKind::ManifestSignatureInvalid) << c.what;
      EXPECT_EQ(o.text, kInvalid) << c.what;
    }
  }
}

TEST(Signature, StrictChecksOfTheCurve) {
  Signer signer;
  const Bytes sig = signer.sign(kDocument);
  const Bytes r = sig.substr(0, 32), s = sig.substr(32);
  const Bytes zero(32, '\0');
  // A key of small order with R neutral and S = 0: [0]B - [k]A is the neutral point whatever k
  // is, so the equation holds and only the small-order rule refuses it.
  const Bytes small_key_sig = kIdentity + zero;
  // R neutral with S = k a: again the equation holds.
  const Bytes small_r_sig = signer.sign_with_nonce(zero, kDocument, signer.public_key());
  Bytes high_s = s;
  high_s[31] = static_cast<char>(static_cast<unsigned char>(high_s[31]) | 0x80);

  Bytes other_seed(32, '\x42');
  Bytes other_pk(32, '\0'), other_sk(64, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(other_pk.data()),
                           reinterpret_cast<unsigned char*>(other_sk.data()), u(other_seed));

  struct Case {
    const char* what;
    std::string key;
    Bytes signature;
  };
  const Case cases[] = {
      {"another key", b64(other_pk), sig},
      {"S + L, the same value modulo L", signer.key_text(), r + add_scalars_256(s, kL)},
      {"S = L", signer.key_text(), r + kL},
      {"S with its top bit set", signer.key_text(), r + high_s},
      {"R neutral, equation holding", signer.key_text(), small_r_sig},
      {"R of order 2", signer.key_text(), kOrder2 + s},
      {"R of order 4", signer.key_text(), kOrder4 + s},
      {"R of order 8", signer.key_text(), kOrder8 + s},
      {"R written non-canonically", signer.key_text(), kIdentityPlusP + s},
      {"R no point of the curve", signer.key_text(), kNotOnCurve + s},
      {"R with the sign of a zero x", signer.key_text(), kNegativeZeroX + s},
      {"key neutral, equation holding", b64(kIdentity), small_key_sig},
      {"key of order 8", b64(kOrder8), sig},
      {"key of order 4", b64(kOrder4), kOrder4 + zero},
  };
  for (const Case& c : cases) {
    Outcome o = check(c.key, kDocument, b64(c.signature));
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.kind, ErrorKind::ManifestSignatureInvalid) << c.what << ": " << o.text;
  }
  // The equation really holds for the neutral R: [S]B = [k]A, so [S]B - [k]A is R.
  Bytes sb(32, '\0'), ka(32, '\0');
  Bytes k = Signer::challenge(kIdentity, signer.public_key(), kDocument);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(reinterpret_cast<unsigned char*>(sb.data()),
                                                   u(small_r_sig.substr(32))),
            0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(reinterpret_cast<unsigned char*>(ka.data()), u(k),
                                              u(signer.public_key())),
            0);
  EXPECT_EQ(sb, ka);
}

// A key that is a point of the curve with a small-order component (A + T, T of order 2, 4 or 8)
// is no small-order key: the signer who knows a makes signatures that hold the equation, by
// taking a nonce whose k kills T ([k]T neutral when k is a multiple of T's order). Only a key of
// small order itself is refused, whatever the equation says.
TEST(Signature, AKeyWithASmallOrderComponentIsNoSmallOrderKey) {
  Signer signer;
  auto plus = [](const Bytes& p, const Bytes& q) {
    Bytes sum(32, '\0');
    EXPECT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(sum.data()), u(p), u(q)), 0);
    return sum;
  };
  // The first nonce r = 1, 2, 3, ... (with R = [r]B) whose challenge under `key` is a multiple
  // of `order`.
  auto nonce_for = [](const Bytes& key, unsigned order) {
    for (unsigned char n = 1;; ++n) {
      Bytes r(32, '\0');
      r[0] = static_cast<char>(n);
      Bytes big_r(32, '\0');
      EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(
                    reinterpret_cast<unsigned char*>(big_r.data()), u(r)),
                0);
      Bytes k = Signer::challenge(big_r, key, kDocument);
      if (static_cast<unsigned char>(k[0]) % order == 0) return std::pair{r, big_r};
    }
  };
  struct Case {
    const char* what;
    const Bytes& small;
    unsigned order;
  };
  const Case cases[] = {
      {"order 2", kOrder2, 2},
      {"order 4", kOrder4, 4},
      {"order 8", kOrder8, 8},
  };
  for (const Case& c : cases) {
    const Bytes mixed = plus(signer.public_key(), c.small);
    // A + T lies outside the group that B generates.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(u(mixed)), 0) << c.what;
    const Bytes sig = signer.sign_with_nonce(nonce_for(mixed, c.order).first, kDocument, mixed);
    // The signature holds the cofactorless equation.
    EXPECT_EQ(crypto_sign_verify_detached(u(sig), u(kDocument), kDocument.size(), u(mixed)), 0)
        << c.what;
    Outcome o = check(b64(mixed), kDocument, b64(sig));
    EXPECT_TRUE(o.ok) << c.what << ": " << o.text;
    // Bound to its document as any key is.
    Outcome changed = check(b64(mixed), kDocument + " ", b64(sig));
    EXPECT_EQ(changed.kind, ErrorKind::ManifestSignatureInvalid) << c.what;
    // The small-order part alone is refused, with a signature whose equation holds: S = r,
    // so [S]B - [k]T = R once [k]T is neutral.
    auto [r, big_r] = nonce_for(c.small, c.order);
    Outcome small = check(b64(c.small), kDocument, b64(big_r + r));
    EXPECT_FALSE(small.ok) << c.what;
    EXPECT_EQ(small.kind, ErrorKind::ManifestSignatureInvalid) << c.what << ": " << small.text;
  }
}

TEST(Signature, TheBuiltInKeyIsCheckedFirst) {
  Signer signer;
  const std::string good = b64(signer.sign(kDocument));
  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    const char* text;
  };
  const Case cases[] = {
      {"not base64", "not a key!", good,
       "ключ проверки манифеста не разобрать: длина текста 10 не кратна 4"},
      {"a stray symbol", "FwCv+z0NKR3IBoN9f2MSek1g-3rjeBbSG8E5Wl1dBp8=", good,
       "ключ проверки манифеста не разобрать: недопустимый символ на позиции 24"},
      {"padding in the middle", "FwCv+z0N=R3IBoN9f2MSek1gO3rjeBbSG8E5Wl1dBp8=", good,
       "ключ проверки манифеста не разобрать: лишний символ «=» на позиции 8"},
      {"stray bits before the padding", "FwCv+z0NKR3IBoN9f2MSek1gO3rjeBbSG8E5Wl1dBp9=", good,
       "ключ проверки манифеста не разобрать: лишние биты в последнем символе на позиции 42"},
      {"31 bytes", b64(signer.public_key().substr(0, 31)), good,
       "ключ проверки манифеста должен быть длиной 32 байта"},
      {"empty", "", good, "ключ проверки манифеста должен быть длиной 32 байта"},
      // A broken key wins over a broken signature text.
      {"both broken", "!!!!", "????",
       "ключ проверки манифеста не разобрать: недопустимый символ на позиции 0"},
      {"no point of the curve", b64(kNotOnCurve), good,
       "ключ проверки манифеста неверен: точка не лежит на кривой Ed25519"},
      {"y not below p", b64(kIdentityPlusP), good,
       "ключ проверки манифеста неверен: координата y не меньше модуля поля"},
      {"sign of a zero x", b64(kNegativeZeroX), good,
       "ключ проверки манифеста неверен: знак x задан для x = 0"},
      // The signature text is read before the key's point: a broken text wins over it.
      {"point broken, signature text broken", b64(kNotOnCurve), "????", kInvalid},
  };
  for (const Case& c : cases) {
    Outcome o = check(c.key, kDocument, c.signature);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.text, c.text) << c.what;
  }
  // White space around the key is allowed.
  EXPECT_TRUE(check(" " + signer.key_text() + "\n", kDocument, good).ok);
}

}  // namespace
}  // namespace pellomire::core
