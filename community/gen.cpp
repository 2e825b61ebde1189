/*
 * Computes the bytes of a range directly from the seed and the position, with one read-only block
 * as the sole state kept between calls. seed_key hashes the seed into a start position and an
 * eight-byte pattern; gen_fill XORs block and pattern together, and gen_bytes and gen_sha1 both
 * get their bytes from it. Changing a hash constant or the block's starting value changes the
 * content that existing seeds give.
 */
#include "community/gen.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "community/digest.hpp"

namespace pellomire::community {

namespace {

// A power of two, so `& kMask` is the remainder by kBlock, and a multiple of 8, so block() fills
// it exactly.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kMask = kBlock - 1;

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The block every generated file is read from, made once by xorshift64*.
const std::vector<unsigned char>& block() {
  // A local static is built once even when several threads arrive together; after that it is only
  // read, so callers need no lock.
  static const std::vector<unsigned char> b = [] {
    std::vector<unsigned char> v(kBlock);
    // The state must not be zero: shifts and XORs would keep it there and the block would be all
    // zeros.
    std::uint64_t x = 0x5eed5eed5eed5eedULL;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      std::uint64_t r = x * 0x2545f4914f6cdd1dULL;
      for (int k = 0; k < 8; ++k)
        v[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    return v;
  }();
  return b;
}

struct SeedKey {
  std::size_t base;
  std::array<unsigned char, 8> pattern;
};

SeedKey seed_key(std::string_view seed) {
  std::uint64_t h = splitmix64(fnv1a64(seed));
  std::uint64_t p = splitmix64(h ^ 0x70656c6c6f6d6972ULL);
  SeedKey k{static_cast<std::size_t>(h & kMask), {}};
  for (int i = 0; i < 8; ++i)
    k.pattern[i] = static_cast<unsigned char>(p >> (8 * i));
  return k;
}

}  // namespace

void gen_fill(std::string_view seed, std::uint64_t offset, char* out, std::size_t len) {
  const auto& b = block();
  const SeedKey key = seed_key(seed);
  while (len > 0) {
    // With base 1048570 and offset 10 the sum 1048580 wraps to 4, and the run may then go on for
    // 1048572 bytes before the next wrap.
    std::size_t at = static_cast<std::size_t>((key.base + offset) & kMask);
    std::size_t n = std::min(len, kBlock - at);
    // The pattern as it falls on this run: eight bytes at a time, as fast as memory goes (a
    // mirror serves at the speed of its disk, not of a loop over bytes).
    unsigned char turned[8];
    // Turns the pattern to the absolute offset: at offset 10, turned[0] is pattern[2]. Without
    // this, the bytes would depend on how a range is split into calls.
    for (std::size_t k = 0; k < 8; ++k)
      turned[k] = key.pattern[(offset + k) & 7];
    std::uint64_t mask = 0;
    std::memcpy(&mask, turned, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, b.data() + at + i, 8);
      word ^= mask;
      std::memcpy(out + i, &word, 8);
    }
    // The last 0 to 7 bytes; `i` is a multiple of 8 here, so `i & 7` goes on in step with the
    // words.
    for (; i < n; ++i)
      out[i] = static_cast<char>(b[at + i] ^ turned[i & 7]);
    out += n;
    offset += n;
    len -= n;
  }
}

std::string gen_bytes(std::string_view seed, std::uint64_t offset, std::size_t len) {
  std::string s(len, '\0');
  gen_fill(seed, offset, s.data(), len);
  return s;
}

std::string gen_sha1(std::string_view seed, std::uint64_t size) {
  Sha1 h;
  std::string buf(std::size_t{1} << 16, '\0');
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    gen_fill(seed, at, buf.data(), n);
    h.update(std::string_view(buf.data(), n));
    at += n;
  }
  return h.hex();
}

std::string gen_path(std::string_view seed, std::uint64_t size) {
  return fmt::format("/gen/{}/{}", seed, size);
}

}  // namespace pellomire::community
