/*
 * Serves files from a table compiled into the program: get finds an entry by its exact path,
 * decompresses it anew on each call and picks a MIME type from the path's ending. AssetTable keeps
 * only a pointer, so the table must outlive it. The strings script_hashes returns can go straight
 * to content_security_policy, which appends them to the policy.
 */
#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pellomire::app {

namespace {

std::string decompress(const EmbeddedFile& f) {
  std::string out(f.raw_size, '\0');
  // In: the room in the buffer. Out: the bytes written, so a stream shorter than raw_size is
  // caught below too.
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(f.size, reinterpret_cast<const uint8_t*>(f.data), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // The table is built with the program; a stream that does not decode is a broken build.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != f.raw_size)
    throw std::runtime_error(std::string("embedded file does not decode: ") + f.path);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Asset> AssetTable::get(std::string_view path) const {
  const EmbeddedFile* begin = table_->files;
  const EmbeddedFile* end = begin + table_->count;
  // Needs the files sorted by path in byte order. It yields the first entry not below the path,
  // which may be a neighbour: asking for "/b" among "/a" and "/c" lands on "/c", and the equality
  // check turns that into none.
  auto it = std::lower_bound(begin, end, path, [](const EmbeddedFile& f, std::string_view p) {
    return std::string_view(f.path) < p;
  });
  if (it == end || std::string_view(it->path) != path) return std::nullopt;
  return Asset{decompress(*it), mime_type_for(path)};
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < table_->count; ++i)
    out.emplace_back(table_->files[i].path);
  return out;
}

std::vector<std::string> AssetTable::script_hashes() const {
  return {table_->script_hashes, table_->script_hashes + table_->hash_count};
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  // The match is case-sensitive, so "/A.PNG" falls through to the default type.
  for (const auto& [ext, type] : kTypes)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  // The bridge needs nothing beyond 'self': in the window it is a script message handler, not
  // a request, and in browser mode it is served from the page's own origin.
  std::string csp =
      "default-src 'self'; connect-src 'self'; img-src 'self' data: https:; "
      "style-src 'self' 'unsafe-inline'; script-src 'self'";
  // The hashes join script-src only because that directive ends the string; a directive added
  // after it would take them instead.
  for (const auto& h : script_hashes)
    csp += " " + h;
  return csp;
}

}  // namespace pellomire::app
