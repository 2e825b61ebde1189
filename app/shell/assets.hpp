// The page's files compiled into the program, Brotli-compressed, and the content security
// policy that travels with the document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomire::app {

struct EmbeddedFile {
  const char* path;  // begins with "/"
  const char* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

// What the build tool generates: files sorted by path, and the CSP hash sources
// ("'sha256-...'") of the scripts under /assets/.
struct EmbeddedTable {
  const EmbeddedFile* files;
  std::size_t count;
  const char* const* script_hashes;
  std::size_t hash_count;
};

namespace generated {
extern const EmbeddedTable kPageFiles;
extern const EmbeddedTable kIconFiles;
}  // namespace generated

struct Asset {
  std::string body;
  std::string mime_type;
};

class AssetTable {
 public:
  explicit AssetTable(const EmbeddedTable& table) : table_(&table) {}

  // The file at exactly this path, decompressed; none for an unknown path.
  std::optional<Asset> get(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::vector<std::string> script_hashes() const;

 private:
  const EmbeddedTable* table_;
};

std::string mime_type_for(std::string_view path);

// The policy of the document: the page's own origin for everything, inline styles and data:
// and https: images besides, and its scripts only when they are the built ones.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

// The document every path of the page's routes falls back to.
inline constexpr std::string_view kDocumentPath = "/index.html";

}  // namespace pellomire::app
