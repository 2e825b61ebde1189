#include "core/base/gzip.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace pellomire::core {

namespace {

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

Result<std::string, SourceError> gzip_compress(std::string_view data, int level) {
  z_stream z{};
  // Raw deflate: the header and trailer are written here, so that every byte of them is ours
  // (zlib's own header would name the system it runs on).
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return SourceError::plain(z.msg != nullptr ? z.msg : "cannot start the compressor");

  // Magic, deflate, no flags, time 0, no extra flags, operating system unknown (255).
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::size_t header = out.size();
  out.resize(header + deflateBound(&z, static_cast<uLong>(data.size())) + 8);

  z.next_out = reinterpret_cast<Bytef*>(out.data() + header);
  z.avail_out = static_cast<uInt>(out.size() - header);
  const auto* in = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  int rc = Z_OK;
  // avail_in is 32 bits wide: hand the input over in pieces.
  constexpr std::size_t kPiece = std::numeric_limits<uInt>::max() / 2;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && left > 0) {
      std::size_t n = left < kPiece ? left : kPiece;
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(n);
      crc = static_cast<std::uint32_t>(crc32(crc, in, static_cast<uInt>(n)));
      in += n;
      left -= n;
    }
    if (z.avail_out == 0) {
      std::size_t used = out.size();
      out.resize(used + 65536);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = 65536;
    }
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible until more room or input
  }
  if (rc != Z_STREAM_END) {
    SourceError error = SourceError::plain(z.msg != nullptr ? z.msg : "the compressor failed");
    deflateEnd(&z);
    return error;
  }
  out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - out.data()));
  deflateEnd(&z);
  put_le32(out, crc);
  put_le32(out, static_cast<std::uint32_t>(data.size() & 0xffffffffu));
  return out;
}

}  // namespace pellomire::core
