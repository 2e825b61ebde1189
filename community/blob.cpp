/*
 * Describes a file's content as a list of pieces, literal or cut from a seeded generator, and
 * produces byte ranges of it on demand. Response bodies, whole contents and digests all draw their
 * bytes from `fill`. For blobs with generated pieces, `blob_digests` asks the cache by `key`
 * first; what is missing there, and each fully literal blob, is hashed on the threads of
 * `parallel_for`. New digests stay in memory until `save` is called.
 */
#include "community/blob.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/atomic_file.hpp"
#include "community/digest.hpp"
#include "community/gen.hpp"
#include "community/host.hpp"

namespace pellomire::community {

namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 20;
// Bumped whenever the cache's keys or values change meaning.
constexpr int kCacheFormat = 1;

// Reads the blob through one buffer of at most 1 MiB, so memory stays bounded whatever the size:
// 2.5 MiB takes three fills of 1, 1 and 0.5 MiB. An empty blob skips the loop and gets the digest
// of no bytes, "00000000" for CRC-32.
std::string digest_of(const Blob& blob, DigestKind kind) {
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, blob.size())), '\0');
  Sha1 sha1;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint64_t at = 0; at < blob.size();) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), blob.size() - at));
    blob.fill(at, buf.data(), n);
    if (kind == DigestKind::sha1)
      sha1.update(std::string_view(buf.data(), n));
    else
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    at += n;
  }
  return kind == DigestKind::sha1 ? sha1.hex() : fmt::format("{:08x}", crc);
}

}  // namespace

Blob Blob::generated(std::string seed, std::uint64_t size) {
  Blob b;
  b.append_generated(std::move(seed), 0, size);
  return b;
}

void Blob::append(std::string bytes) {
  // Empty pieces are never stored, here or in `append_generated`. So the `at` values strictly
  // increase and the pieces join without gaps, which the search in `fill` relies on.
  if (bytes.empty()) return;
  Piece p;
  p.at = size_;
  // Taken before the move below, which leaves `bytes` without its content.
  p.size = bytes.size();
  p.literal = std::move(bytes);
  size_ += p.size;
  pieces_.push_back(std::move(p));
}

void Blob::append_generated(std::string seed, std::uint64_t from, std::uint64_t size) {
  if (size == 0) return;
  Piece p;
  p.at = size_;
  p.size = size;
  p.generated = true;
  p.seed = std::move(seed);
  p.from = from;
  size_ += size;
  pieces_.push_back(std::move(p));
}

void Blob::append(const Blob& other) {
  // Pieces are appended anew rather than copied, because `at` must count from this blob's start,
  // not the other's. Generated pieces stay seed and range; none of their bytes are produced here.
  for (const Piece& p : other.pieces_) {
    if (p.generated)
      append_generated(p.seed, p.from, p.size);
    else
      append(p.literal);
  }
}

bool Blob::is_literal() const {
  return std::none_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.generated; });
}

void Blob::fill(std::uint64_t offset, char* out, std::size_t len) const {
  // Finds the first piece starting after `offset`; the one before it holds the offset. With pieces
  // of 100 and 50 bytes, offset 90 and length 20 start in the first piece at 90 and take 10 bytes,
  // then take 10 more from the start of the second.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](std::uint64_t off, const Piece& p) { return off < p.at; });
  if (it != pieces_.begin()) --it;
  while (len > 0 && it != pieces_.end()) {
    const std::uint64_t inside = offset - it->at;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, it->size - inside));
    if (it->generated)
      gen_fill(it->seed, it->from + inside, out, n);
    else
      std::copy_n(it->literal.data() + inside, n, out);
    out += n;
    offset += n;
    len -= n;
    ++it;
  }
}

std::string Blob::bytes() const {
  std::string s(static_cast<std::size_t>(size_), '\0');
  fill(0, s.data(), s.size());
  return s;
}

std::string Blob::key() const {
  // A few bytes of generated content stand for the generator itself: were it ever changed, no
  // digest cached before would be taken for its new content.
  static const std::string generator = sha1_hex(gen_bytes("digest-cache-probe", 12345, 4096));
  Sha1 h;
  h.update("blob 1 " + generator + "\n");
  for (const Piece& p : pieces_) {
    // The seed's length goes before the seed, so a seed with spaces or line breaks cannot be
    // mistaken for other fields. The split into pieces counts too: equal bytes cut differently get
    // different keys, which costs a cache miss but never gives a wrong digest.
    h.update(p.generated ? fmt::format("gen {} {} {} {}\n", p.seed.size(), p.seed, p.from, p.size)
                         : fmt::format("bytes {} {}\n", p.size, sha1_hex(p.literal)));
  }
  return h.hex();
}

void set_blob_body(httplib::Response& res, std::shared_ptr<const Blob> blob,
                   std::string content_type) {
  res.status = 200;
  // Read before the call, since the lambda's capture moves `blob` away and arguments have no fixed
  // order. The captured share keeps the blob alive as long as the callback exists.
  const std::uint64_t size = blob->size();
  set_generated_body(res, size, std::move(content_type),
                     [blob = std::move(blob)](std::uint64_t offset, char* out, std::size_t len) {
                       blob->fill(offset, out, len);
                     });
}

DigestCache::DigestCache(std::filesystem::path file) : file_(std::move(file)) {
  auto text = read_file(file_);
  if (!text) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // A missing "digests" becomes null through operator[] and fails the object test, so it too
  // leaves the cache empty.
  if (!j.is_object() || j.value("format", 0) != kCacheFormat || !j["digests"].is_object()) return;
  for (const auto& [key, value] : j["digests"].items()) {
    if (value.is_string()) entries_[key] = value.get<std::string>();
  }
}

std::optional<std::string> DigestCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void DigestCache::put(const std::string& key, std::string value) {
  std::lock_guard lock(mutex_);
  entries_[key] = std::move(value);
  changed_ = true;
}

void DigestCache::save() {
  std::lock_guard lock(mutex_);
  if (!changed_) return;
  // The file is read again into a separate cache, with a mutex of its own. `emplace` keeps this
  // object's value where both know a key.
  DigestCache on_disk(file_);
  for (auto& [key, value] : on_disk.entries_)
    entries_.emplace(key, std::move(value));
  nlohmann::json j = {{"format", kCacheFormat}, {"digests", entries_}};
  try {
    std::filesystem::create_directories(file_.parent_path());
    write_file_atomic(file_, j.dump(1) + "\n");
    // Cleared only after a successful write, so that a later `save` tries again after a failure.
    changed_ = false;
  } catch (const std::exception&) {
    // Only slower next time.
  }
}

std::vector<std::string> blob_digests(const std::vector<const Blob*>& blobs, DigestKind kind,
                                      DigestCache& cache) {
  const char* name = kind == DigestKind::sha1 ? "sha1" : "crc32";
  std::vector<std::string> out(blobs.size());
  std::vector<std::string> keys(blobs.size());
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (blobs[i]->is_literal()) {
      todo.push_back(i);
      continue;
    }
    // The digest's name is part of the key, because the SHA-1 and the CRC-32 of one blob share the
    // same `blob->key()`.
    keys[i] = fmt::format("{} {}", name, blobs[i]->key());
    if (auto hit = cache.find(keys[i]))
      out[i] = std::move(*hit);
    else
      todo.push_back(i);
  }
  // The largest first, so that no thread is left with a big one at the end.
  std::sort(todo.begin(), todo.end(),
            [&](std::size_t a, std::size_t b) { return blobs[a]->size() > blobs[b]->size(); });
  parallel_for(todo.size(), [&](std::size_t k) {
    const std::size_t i = todo[k];
    out[i] = digest_of(*blobs[i], kind);
    // An empty key marks a literal blob, which stays out of the cache. Each thread writes its own
    // slot of `out`, so only `put` needs a lock.
    if (!keys[i].empty()) cache.put(keys[i], out[i]);
  });
  return out;
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) {
  // An unknown core count is reported as 0 and taken as 1. Five items on eight cores give three
  // threads: two new ones and the caller, which works too.
  const std::size_t threads =
      std::min<std::size_t>({n, 3, std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i)
      f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        // Hands out no further items; those already running finish. Only the first exception is
        // kept, and it is rethrown after the joins, because destroying a thread that was not
        // joined ends the process.
        next = n;
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back(work);
  work();
  for (auto& t : pool)
    t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pellomire::community
