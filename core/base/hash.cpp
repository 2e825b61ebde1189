/*
 * Computes digests of memory, streams and files through OpenSSL as lowercase hex, and draws random
 * hex from the same library. Whole buffers go through digest_hex; sha1_file_now feeds a file to a
 * Digest piece by piece and blocks, so the coroutines run it on the blocking pool. A batch shares
 * one heap state between its own job and the helpers, which claim files through an atomic counter
 * and store results under a mutex.
 */
#include "core/base/hash.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace pellomire::core {

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The generator is the system's; without it nothing that needs secrecy can go on.
    std::abort();
  }
  return to_hex(raw);
}

std::string random_uuid_hex() {
  std::string raw(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    std::abort();
  // Sets the version and variant bits and leaves the other 122 random: 0xff becomes 0x4f here and
  // 0xbf in byte 8.
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0f) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3f) | 0x80);
  return to_hex(raw);
}

namespace {

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  return digest_hex(EVP_sha1(), bytes);
}
std::string sha256_hex(std::string_view bytes) {
  return digest_hex(EVP_sha256(), bytes);
}
std::string sha512_hex(std::string_view bytes) {
  return digest_hex(EVP_sha512(), bytes);
}
std::string md5_hex(std::string_view bytes) {
  return digest_hex(EVP_md5(), bytes);
}

// Owns the context. The algorithm is kept beside it because finish_hex needs it to start again; it
// is OpenSSL's own constant object and is not freed.
struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm a) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->md = a == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
}
// Defaulted here, where Impl is complete, since unique_ptr needs that to delete it. A moved-from
// Digest has no Impl and may only be destroyed or assigned to.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Digest::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  // A finalised context takes no more input until it is initialised again.
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<std::string> sha1_file_now(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return CoreError::io(path, SourceError::os(errno));
  std::vector<char> buffer(65536, '\0');
  Digest d(Digest::Algorithm::Sha1);
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n > 0) d.update(std::string_view(buffer.data(), n));
    // A short read means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read that returns 0. The error number is saved before fclose can change
    // it.
    if (n < buffer.size()) {
      if (std::ferror(f)) {
        int e = errno != 0 ? errno : EIO;
        std::fclose(f);
        return CoreError::io(path, SourceError::os(e));
      }
      break;
    }
  }
  std::fclose(f);
  return d.finish_hex();
}

runtime::Task<Result<std::string>> sha1_file(std::filesystem::path path) {
  auto work = [path = std::move(path)] { return sha1_file_now(path); };
  auto digest = co_await runtime::blocking(std::move(work));
  co_return digest;
}

runtime::Task<std::vector<Result<std::string>>> sha1_files(
    std::vector<std::filesystem::path> paths) {
  // `next` hands out indexes without the lock; `out` and `done` are written under `m`. `paths`
  // stays unchanged once helpers run.
  struct Shared {
    std::vector<std::filesystem::path> paths;
    std::vector<std::optional<Result<std::string>>> out;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable all_done;
    std::size_t done = 0;

    void drain() {
      for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= paths.size()) return;
        // Hashing happens outside the lock, so threads wait for each other only while storing a
        // result.
        Result<std::string> digest = sha1_file_now(paths[i]);
        std::lock_guard lock(m);
        out[i].emplace(std::move(digest));
        if (++done == paths.size()) all_done.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  // Has to precede the move below, which takes the contents of `paths` and its size with them.
  shared->out.resize(paths.size());
  shared->paths = std::move(paths);
  auto work = [shared] {
    const std::size_t n = shared->paths.size();
    // This thread counts as one worker: 3 files on 8 processors get min(2, 7) = 2 helpers. The
    // test for 0 keeps n - 1 from wrapping round.
    const std::size_t helpers =
        std::min<std::size_t>(n == 0 ? 0 : n - 1, runtime::processors() - 1);
    // A helper may start after the batch has returned. Its own shared_ptr keeps the state alive,
    // and it finds no index left and leaves.
    for (std::size_t h = 0; h < helpers; ++h)
      boost::asio::post(runtime::blocking_pool(), [shared] { shared->drain(); });
    // This thread takes its share too, so the batch never waits for a helper to be scheduled:
    // only for files a running helper has begun.
    shared->drain();
    // Once `done` equals n, every slot is filled and no thread writes to `out` again. An empty
    // batch passes at once.
    std::unique_lock lock(shared->m);
    shared->all_done.wait(lock, [&] { return shared->done == n; });
    std::vector<Result<std::string>> results;
    results.reserve(n);
    for (auto& r : shared->out)
      results.push_back(std::move(*r));
    return results;
  };
  auto results = co_await runtime::blocking(std::move(work));
  co_return results;
}

bool digest_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

runtime::Task<bool> file_has_sha1(std::filesystem::path path, std::string expected) {
  auto r = co_await sha1_file(path);
  // ok() comes first because a failed result has no digest to compare.
  co_return r.ok() && digest_equal(*r, expected);
}

}  // namespace pellomire::core
