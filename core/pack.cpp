/*
 * Prepares a pack for launch and checks signatures on downloaded documents. A signed document is
 * fetched together with its `.sig`, and its bytes are handed on only after the key, both halves of
 * the signature and finally the signature equation have passed. Preparation first settles the
 * manifest (part, then optional mods), because the sync plan is made from the result. It may then
 * stop with a question about files the player changed; otherwise Java, Minecraft and the loader
 * are installed before the plan is applied and the ledger saved. An error in a required step ends
 * the preparation at once.
 */
#include "core/pack.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/dirs.hpp"
#include "core/game_options.hpp"
#include "core/http.hpp"
#include "core/loader.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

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
  // The lead byte alone tells the length. C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space.
  // Nothing checks that the following bytes exist, so the text must be non-empty and well formed;
  // `verify_signature_with_key` runs its inputs through utf8_lossy before trimming.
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
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the first byte
    // of the last character, which can then be decoded forwards.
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
// A new number with the value 0, freed by its owner.
Bn bn() {
  return Bn(BN_new(), &BN_free);
}

// Holds the curve's constants and one BN_CTX, the scratch space its calculations share. OpenSSL
// does not allow a BN_CTX to be used by several threads at once, so an object belongs to one
// caller at a time; the signature check makes its own.
class Curve {
 public:
  // The member initialisers have already created every number as 0, so setting bit 255 of `p_`
  // gives exactly 2^255.
  Curve() : ctx_(BN_CTX_new(), &BN_CTX_free) {
    // p = 2^255 - 19; d = -121665 / 121666; sqrt(-1) = 2^((p - 1) / 4).
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    Bn k = bn(), num = bn(), den = bn(), inv = bn();
    BN_set_word(k.get(), 121665);
    // -121665 is written as p - 121665, which keeps the value within 0 to p - 1. Division by
    // 121666 is then multiplication by its inverse.
    BN_sub(num.get(), p_.get(), k.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(inv.get(), den.get(), p_.get(), ctx());
    BN_mod_mul(d_.get(), num.get(), inv.get(), p_.get(), ctx());
    Bn pm1 = bn(), e = bn(), two = bn();
    BN_sub(pm1.get(), p_.get(), BN_value_one());
    // Shifting by 2 divides exactly, since p - 1 is a multiple of 4.
    BN_rshift(e.get(), pm1.get(), 2);
    BN_set_word(two.get(), 2);
    // p leaves 5 when divided by 8, so 2 is not a square modulo p and its power (p - 1) / 2 is -1.
    // Half that exponent therefore gives a root of -1.
    BN_mod_exp(sqrt_m1_.get(), two.get(), e.get(), p_.get(), ctx());
    // (p + 3) / 8, the exponent of the square-root candidate.
    Bn sum = bn();
    BN_copy(sum.get(), p_.get());
    BN_add_word(sum.get(), 3);
    BN_rshift(sqrt_exp_.get(), sum.get(), 3);
  }

  // Affine coordinates, both reduced below p.
  struct Point {
    Bn x = bn();
    Bn y = bn();
  };

  // The point of a 32-byte encoding, or the reason it is none.
  Result<Point, std::string> decode(const unsigned char* encoding) {
    // Worked on as a copy, because the sign bit has to be cleared before the bytes can be read as
    // y.
    std::array<unsigned char, 32> bytes{};
    std::copy_n(encoding, 32, bytes.begin());
    // The top bit of the last byte is the parity of x, and the other 255 bits are y, lowest byte
    // first.
    const bool x_odd = (bytes[31] & 0x80) != 0;
    bytes[31] &= 0x7F;
    Point pt;
    BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), pt.y.get());
    // 255 bits can also hold the 19 values from p to 2^255 - 1, each a second spelling of a
    // smaller y. Refusing them leaves one spelling for each y.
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
    // With w a square, the square of this candidate is w times w^((p - 1) / 4), and that factor is
    // 1 or -1. The candidate is thus a root of w or of -w; when neither matches, w has no root and
    // y belongs to no point.
    BN_mod_exp(x.get(), w.get(), sqrt_exp_.get(), p_.get(), ctx());
    BN_mod_sqr(xx.get(), x.get(), p_.get(), ctx());
    BN_mod_sub(neg_w.get(), p_.get(), w.get(), p_.get(), ctx());
    if (BN_cmp(xx.get(), w.get()) == 0) {
      BN_copy(pt.x.get(), x.get());
    } else if (BN_cmp(xx.get(), neg_w.get()) == 0) {
      // Multiplying by the root of -1 flips the sign of the square, turning a root of -w into one
      // of w.
      BN_mod_mul(pt.x.get(), x.get(), sqrt_m1_.get(), p_.get(), ctx());
    } else {
      return fail(std::string("точка не лежит на кривой Ed25519"));
    }
    // Zero is its own negative, so an odd x cannot be asked for here; the subtraction below would
    // give p, which is not reduced.
    if (BN_is_zero(pt.x.get()) && x_odd) {
      return fail(std::string("знак x задан для x = 0"));
    }
    // The two roots are x and p - x. As p is odd, exactly one of them is odd, and the encoded bit
    // picks it.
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
    // Three doublings multiply by 8, which sends the points of order 1, 2, 4 and 8 to the neutral
    // point. For (0, -1), the first round has x^2 = 0 and y^2 = 1, giving (0, 1), and the other
    // two leave it there.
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
      // Only the owners change places: the new coordinates become the next round's input, and the
      // old numbers are reused as its scratch space.
      std::swap(x, nx);
      std::swap(y, ny);
    }
    return BN_is_zero(x.get()) && BN_is_one(y.get());
  }

 private:
  BN_CTX* ctx() { return ctx_.get(); }

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_;
  // Filled by the constructor and only read afterwards.
  Bn p_ = bn();
  Bn d_ = bn();
  Bn sqrt_m1_ = bn();
  Bn sqrt_exp_ = bn();
};

// L, the order of the base point, little-endian.
constexpr std::array<unsigned char, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the highest byte down, as both numbers are little-endian; the first differing byte
// decides. The limit matters because S and S + L satisfy the same equation, which would give one
// document a second valid signature.
bool below_order(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[static_cast<std::size_t>(i)])
      return s[i] < kOrder[static_cast<std::size_t>(i)];
  }
  // All 32 bytes are equal, so the number is L itself and out of range.
  return false;
}

bool sodium_ready() {
  // Initialised on the first call and remembered. sodium_init returns 1 when the library was
  // already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// Key and signature are base64 text with white space allowed around it. An unusable key gives an
// error that names the cause, since it concerns this program's setup; whatever is wrong with the
// signature gives the single error for an invalid one. The key is examined first, so its error
// wins when both are bad.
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
  // The 64 bytes are R followed by S, each 32 long, so S starts at offset 32.
  if (!below_order(sig_bytes + 32)) return CoreError::manifest_signature_invalid();
  auto r = curve.decode(sig_bytes);
  if (!r.ok()) return CoreError::manifest_signature_invalid();
  // With a key of small order, the equation can hold for documents nobody signed. R is held to the
  // same rule.
  if (curve.has_small_order(*r) || curve.has_small_order(*a)) {
    return CoreError::manifest_signature_invalid();
  }
  // [S]B - [k]A encoded and compared with R byte for byte, k = SHA-512(R || A || document).
  if (!sodium_ready() || crypto_sign_verify_detached(
                             sig_bytes, reinterpret_cast<const unsigned char*>(document.data()),
                             document.size(), key_bytes) != 0) {
    // A library that could not be initialised ends here as well, so no document passes without the
    // equation being checked.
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
  // The signature lies beside the document, under the same address with the suffix added at its
  // end.
  std::string sig_address = fmt::format("{}.sig", address);
  auto signature = co_await get_bytes(sig_address);
  if (!signature.ok()) co_return std::move(signature).error();
  // The bytes checked are the very ones returned; nothing is downloaded again in between.
  Status verified = verify_signature(*body, *signature);
  if (!verified.ok()) co_return std::move(verified).error();
  co_return std::move(body).value();
}

Status apply_part(Manifest& manifest, std::string_view part_id) {
  // The part is looked up before anything is changed, so an unknown id leaves the manifest as it
  // was.
  auto part = std::find_if(manifest.parts.begin(), manifest.parts.end(),
                           [&](const Part& p) { return p.id == part_id; });
  if (part == manifest.parts.end()) {
    return CoreError::other(
        fmt::format("в манифесте сборки «{}» нет части «{}», а в списке сборок она есть",
                    manifest.id, part_id));
  }
  // A part without files of its own is valid and leaves the common list alone.
  if (part->files.empty()) return Status{};
  std::set<std::string_view> replaced;
  for (const FileEntry& f : part->files)
    replaced.insert(f.path);
  // The part wins over a common file at the same path, and no path from the common list stays
  // beside its replacement. Common a, b with part b, c becomes a and the part's b, c.
  std::erase_if(manifest.files, [&](const FileEntry& f) { return replaced.count(f.path) != 0; });
  // `replaced` views the part's own paths, which stay put: parts is never resized here.
  manifest.files.insert(manifest.files.end(), part->files.begin(), part->files.end());
  return Status{};
}

std::set<std::string> enabled_optional_mods(const std::vector<OptionalMod>& mods,
                                            const std::map<std::string, bool>* choices) {
  std::set<std::string> on;
  for (const OptionalMod& mod : mods) {
    // The default holds until the player's choice for the same id replaces it. Choices for ids the
    // pack does not list are never looked at.
    bool wanted = mod.default_;
    if (choices != nullptr) {
      if (auto it = choices->find(mod.id); it != choices->end()) wanted = it->second;
    }
    if (wanted) on.insert(mod.id);
  }
  // Switching one mod off can leave another without its requirement, so passes repeat until none
  // is unmet. If A needs B, B needs C and C is off, the first pass drops B, the second drops A and
  // the third ends the loop. Each further pass removes at least one mod, so it terminates; two
  // mods that need only each other stay on.
  for (;;) {
    std::vector<std::string> unmet;
    for (const OptionalMod& mod : mods) {
      if (on.count(mod.id) == 0) continue;
      bool missing = std::any_of(mod.requires_.begin(), mod.requires_.end(),
                                 [&](const std::string& r) { return on.count(r) == 0; });
      if (missing) unmet.push_back(mod.id);
    }
    if (unmet.empty()) break;
    // Removed after the pass rather than during it, so every mod in a pass is judged against the
    // same set.
    for (const std::string& id : unmet)
      on.erase(id);
  }
  return on;
}

void drop_disabled_mod_files(Manifest& manifest, const std::vector<std::string>& off) {
  if (off.empty()) return;
  std::set<std::string_view> switched_off(off.begin(), off.end());
  std::erase_if(manifest.files, [&](const FileEntry& f) {
    // Files that belong to no optional mod have no id here and stay.
    return f.optional && switched_off.count(*f.optional) != 0;
  });
}

// Lays the loader's profile over the game's own version. Optional fields fall back to the base
// when the loader leaves them out, while the id and main class come from the loader without a
// fallback.
VersionInfo merge_versions(const VersionInfo& base, const VersionInfo& loader) {
  VersionInfo out;
  out.id = loader.id;
  out.main_class = loader.main_class;
  out.type = loader.type ? loader.type : base.type;
  out.minecraft_arguments =
      loader.minecraft_arguments ? loader.minecraft_arguments : base.minecraft_arguments;
  out.java_version = loader.java_version ? loader.java_version : base.java_version;
  // The loader's libraries stand ahead of the game's. Both lists are kept whole, so a library
  // named in both appears twice.
  out.libraries = loader.libraries;
  out.libraries.insert(out.libraries.end(), base.libraries.begin(), base.libraries.end());
  // Arguments add up instead of replacing each other: the game's first, then the loader's. When
  // neither has any, the field stays absent.
  if (base.arguments || loader.arguments) {
    Arguments merged = base.arguments.value_or(Arguments{});
    if (loader.arguments) {
      merged.game.insert(merged.game.end(), loader.arguments->game.begin(),
                         loader.arguments->game.end());
      merged.jvm.insert(merged.jvm.end(), loader.arguments->jvm.begin(),
                        loader.arguments->jvm.end());
    }
    out.arguments = std::move(merged);
  }
  // Assets, downloads and logging describe the game itself, so whatever the loader's profile says
  // about them is ignored.
  out.asset_index = base.asset_index;
  out.assets = base.assets;
  out.downloads = base.downloads;
  out.logging = base.logging;
  out.processors = loader.processors;
  out.data = loader.data;
  return out;
}

namespace {

spdlog::logger& pack_log() {
  return log::target("pellomire_core::pack");
}

void report_metadata(const std::shared_ptr<ProgressSink>& sink, std::uint64_t done,
                     std::optional<std::string> detail) {
  // Without a sink nothing is reported. The total is fixed at 5, so `done` has to stay within it.
  if (sink)
    sink->report({ProgressStage::Metadata, done, 5, ProgressUnit::Items, std::move(detail)});
}

// {"a", "b"}: the set as the log writes it.
std::string quoted_set(const std::set<std::string>& items) {
  // The first and last characters of the list's text are replaced by braces, so that text must be
  // at least two characters long. The items come out sorted, as the set keeps them.
  std::string list = quoted_list(std::vector<std::string>(items.begin(), items.end()));
  return "{" + list.substr(1, list.size() - 2) + "}";
}

}  // namespace

// Yields either the prepared pack or a question for the player. After a question the whole
// preparation is run again, and a `defaults` other than Ask lets it pass that point. Parameters
// are taken by value because the coroutine uses them across its waits.
runtime::Task<Result<PrepareOutcome>> prepare_pack(
    fs::path data_root, PackEntry pack, std::optional<fs::path> java_override,
    std::shared_ptr<ProgressSink> sink, std::optional<PartInfo> part,
    std::optional<std::map<std::string, bool>> optional, DefaultsAnswer defaults,
    Platform platform) {
  Status dirs = co_await ensure_data_dirs(data_root);
  if (!dirs.ok()) co_return std::move(dirs).error();
  pack_log().info("modpack {}: {}", pack.id, pack.name);
  report_metadata(sink, 1, "манифест сборки");
  PM_CO_TRY(Manifest manifest, co_await fetch_manifest(pack.manifest));
  // The list's id names the game directory and the ledger below, so a manifest of another pack
  // would be synced into the wrong place.
  if (manifest.id != pack.id) {
    co_return CoreError::other(
        fmt::format("манифест по адресу {} описывает сборку «{}», а в списке она значится как «{}»",
                    pack.manifest, manifest.id, pack.id));
  }
  pack_log().info("modpack {}: Minecraft {}, {} {}", manifest.name, manifest.minecraft,
                  manifest.loader.type, manifest.loader.version);
  // The part goes in before the optional mods are settled, so that its files can be dropped with a
  // switched-off mod too.
  if (part) {
    PM_CO_TRY_VOID(apply_part(manifest, part->id));
    pack_log().info("modpack {}: part {} ({})", pack.id, part->id, part->name);
  }
  if (!pack.optional.empty()) {
    std::set<std::string> on =
        enabled_optional_mods(pack.optional, optional ? &*optional : nullptr);
    // Everything not in `on`, which includes mods the player wanted but whose requirements are
    // unmet.
    std::vector<std::string> off;
    for (const OptionalMod& mod : pack.optional) {
      if (on.count(mod.id) == 0) off.push_back(mod.id);
    }
    pack_log().info("modpack {}: optional mods on {}, off {}", pack.id, quoted_set(on),
                    quoted_list(off));
    drop_disabled_mod_files(manifest, off);
  }

  const fs::path game_dir = instance_dir(data_root, pack.id);
  // Captures the path by copy and hands the error code back, as the call runs through the
  // runtime's blocking helper.
  auto make_game_dir = [game_dir] {
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    return ec;
  };
  std::error_code made = co_await runtime::blocking(make_game_dir);
  if (made) co_return CoreError::io(game_dir, made);
  const fs::path ledger_path = ledger_file(data_root, pack.id);
  Ledger ledger = co_await load_ledger(ledger_path);
  SyncPlan plan = co_await plan_sync(game_dir, manifest, ledger);
  // Asked before the game, loader and Java are fetched, so the player does not wait for those only
  // to be questioned. Neither the plan nor the ledger has been written at this point.
  if (!plan.ask.empty() && defaults == DefaultsAnswer::Ask) {
    std::vector<std::string> paths = ask_paths(plan);
    pack_log().info("the modpack updated files the player changed, asking: {}", quoted_list(paths));
    co_return PrepareOutcome(PrepareAsk{std::move(paths)});
  }

  report_metadata(sink, 2, "манифест Minecraft");
  PM_CO_TRY(VersionInfo base, co_await load_version_info(data_root, manifest.minecraft));
  report_metadata(sink, 3, "профиль загрузчика");
  PM_CO_TRY(LoaderProfile loader, co_await fetch_loader_profile(manifest));
  // The game's version data decides which Java is used. A different promise in the manifest is
  // only logged: with 17 promised and 21 needed, 21 is taken.
  const std::uint32_t need = needed_java_major(base);
  if (need != manifest.java.major) {
    pack_log().warn(
        "the modpack manifest promises Java {}, but Minecraft {} requires {}. Taking {}",
        manifest.java.major, manifest.minecraft, need, need);
  }
  report_metadata(sink, 5, std::nullopt);

  // Java comes before the loader's files because the processors are run with its path.
  PM_CO_TRY(JavaRuntime java, co_await ensure_java(data_root, java_override, need, sink, platform));
  VersionInfo version = merge_versions(base, loader.profile);
  // The merged names are checked before install_minecraft receives the version.
  PM_CO_TRY_VOID(check_version_names(version));
  PM_CO_TRY(GameFiles game,
            co_await install_minecraft(data_root, version, base.id, sink, platform));

  PM_CO_TRY(DownloadedData loader_files, co_await download_loader_files(data_root, loader, sink));
  Status ran = co_await run_processors(data_root, base.id, loader, std::move(loader_files),
                                       java.path, sink, platform);
  if (!ran.ok()) co_return std::move(ran).error();

  pack_log().info("{}", plan_summary(plan));
  // Taken from the plan before the next call moves it away.
  std::vector<std::string> replace = replace_list(plan, defaults);
  Status applied = co_await apply_sync(game_dir, std::move(plan), std::move(replace), ledger, sink);
  if (!applied.ok()) co_return std::move(applied).error();
  // Reached only after a successful sync, so a failed one does not get recorded in the ledger
  // file.
  Status saved = co_await save_ledger(ledger_path, ledger);
  if (!saved.ok()) co_return std::move(saved).error();

  // Needs the client jar, and so follows the installation. A failure is only a warning: the pack
  // is already complete without these first settings.
  auto options = co_await write_first_options(game_dir, game.client_jar);
  if (!options.ok()) {
    pack_log().warn("{}: could not write the first options.txt: {}", pack.id,
                    options.error().display());
  } else if (*options == FirstOptions::Written) {
    pack_log().info("{}: a new options.txt, in Russian", pack.id);
  }

  // Most of the locals are moved out here, so nothing after this may read them.
  PreparedPack prepared{std::move(manifest),
                        std::move(part),
                        std::move(pack.routes),
                        std::move(version),
                        std::move(game),
                        std::move(java),
                        game_dir};
  co_return PrepareOutcome(std::move(prepared));
}

}  // namespace pellomire::core
