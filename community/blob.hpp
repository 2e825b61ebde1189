// Files made of literal pieces and pieces of generated content (gen.hpp), produced piece by piece
// while they are sent, so that hundreds of megabytes of them never sit in memory. Their digests
// cost a pass over every byte; `DigestCache` keeps them in the community's state folder, so that
// the pass is paid once per content rather than at every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace pellomire::community {

class Blob {
 public:
  Blob() = default;
  explicit Blob(std::string bytes) { append(std::move(bytes)); }
  // The first `size` bytes of the generated file of `seed`.
  static Blob generated(std::string seed, std::uint64_t size);

  void append(std::string bytes);
  // Bytes [from, from + size) of the generated file of `seed`.
  void append_generated(std::string seed, std::uint64_t from, std::uint64_t size);
  void append(const Blob& other);

  std::uint64_t size() const { return size_; }
  bool is_literal() const;
  // Writes bytes [offset, offset + len) to `out`; the range must lie inside the blob.
  void fill(std::uint64_t offset, char* out, std::size_t len) const;
  // The whole content; meant for small blobs.
  std::string bytes() const;
  // Names the content exactly: two blobs with the same key hold the same bytes.
  std::string key() const;

 private:
  struct Piece {
    std::uint64_t at = 0;  // where the piece starts in the blob
    std::uint64_t size = 0;
    bool generated = false;
    std::string literal{};   // the piece's bytes, or the generated file's
    std::string seed{};      // seed and
    std::uint64_t from = 0;  // the offset in it where the piece is cut from
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
};

// Sends the blob as the response's body (status 200).
void set_blob_body(httplib::Response& res, std::shared_ptr<const Blob> blob,
                   std::string content_type);

// Digests by key in one JSON file. Safe to use from any thread.
class DigestCache {
 public:
  // Reads what the file holds; a missing or unreadable file is an empty cache.
  explicit DigestCache(std::filesystem::path file);

  std::optional<std::string> find(const std::string& key) const;
  void put(const std::string& key, std::string value);
  // Writes the file when something was added, together with what other communities on the same
  // state folder wrote meanwhile. A cache that cannot be written only makes the next start slower.
  void save();

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  bool changed_ = false;
};

enum class DigestKind { sha1, crc32 };

// One digest of each blob, in order, as lowercase hex (40 digits for SHA-1, 8 for CRC-32): taken
// from the cache, or computed side by side and added to it. Blobs without generated pieces are
// hashed directly and never cached.
std::vector<std::string> blob_digests(const std::vector<const Blob*>& blobs, DigestKind kind,
                                      DigestCache& cache);

// Runs f(0) .. f(n - 1) on a few threads (the machine's cores, three at most).
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f);

}  // namespace pellomire::community
