/*
 * Builds PNG files in memory, byte by byte, without an image library. The whole-image writers lay
 * out raw rows, each led by a filter byte, deflate them and wrap the result in chunks between the
 * signature and the end chunk. The claiming variants reuse the same helpers but make one stated
 * size disagree with the data. No state is kept between calls.
 */
#include "tests/support/image_support.hpp"

#include <zlib.h>

#include <vector>

namespace pellomire::test {

namespace {

// PNG stores its numbers with the high byte first: 258 becomes 00 00 01 02.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data. Exactly four
// characters of `type` are read. Empty data still gives 12 bytes: length, type and checksum.
void chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string header_data(std::uint32_t w, std::uint32_t h, bool alpha) {
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += static_cast<char>(8);              // bit depth
  ihdr += static_cast<char>(alpha ? 6 : 2);  // RGBA or RGB
  // The explicit count is needed because a string built from the literal alone would stop at its
  // first zero byte.
  ihdr += std::string("\0\0\0", 3);          // deflate, filter 0, not interlaced
  return ihdr;
}

std::string deflated(const std::string& raw, int level) {
  // compressBound gives the worst case, so the output fits; compress2 then overwrites `size` with
  // the length really used, and the string is cut to it.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), level);
  out.resize(size);
  return out;
}

}  // namespace

std::string png_file(std::uint32_t w, std::uint32_t h,
                     const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel, bool alpha,
                     int level) {
  std::string raw;
  // Each row takes one filter byte plus its pixels: 2 x 2 in RGB needs 2 * (1 + 6) = 14 bytes.
  raw.reserve(static_cast<std::size_t>(h) * (1 + w * (alpha ? 4 : 3)));
  for (std::uint32_t y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgba p = pixel(x, y);
      raw += static_cast<char>(p.r);
      raw += static_cast<char>(p.g);
      raw += static_cast<char>(p.b);
      if (alpha) raw += static_cast<char>(p.a);
    }
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header_data(w, h, alpha));
  chunk(out, "IDAT", deflated(raw, level));
  chunk(out, "IEND", "");
  return out;
}

std::string png_low_depth_file(
    std::uint32_t w, std::uint32_t h, int color, int depth,
    const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& sample,
    const std::string& palette, const std::string& transparency) {
  // Rounds up to whole bytes, since each row starts on a new one: 5 pixels at 2 bits are 10 bits,
  // so 2 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(w) * depth + 7) / 8;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(h) * (1 + row_bytes));
  for (std::uint32_t y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    std::string row(row_bytes, '\0');
    for (std::uint32_t x = 0; x < w; ++x) {
      // Samples fill each byte from its high bits down.
      const std::size_t bit = static_cast<std::size_t>(x) * depth;
      // At depth 2, pixel 5 starts at bit 10: byte 1, shift 8 - 2 - 2 = 4. The allowed depths
      // divide 8, so a sample never crosses into the next byte.
      const int shift = 8 - depth - static_cast<int>(bit % 8);
      // The mask keeps a sample that is too large from spilling into its neighbours, and the OR
      // keeps the pixels already packed into this byte.
      row[bit / 8] = static_cast<char>(static_cast<unsigned char>(row[bit / 8]) |
                                       ((sample(x, y) & ((1u << depth) - 1)) << shift));
    }
    raw += row;
  }
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(color);
  ihdr += std::string("\0\0\0", 3);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  // The format wants the palette before the transparency and both before the image data.
  if (!palette.empty()) chunk(out, "PLTE", palette);
  if (!transparency.empty()) chunk(out, "tRNS", transparency);
  chunk(out, "IDAT", deflated(raw, 6));
  chunk(out, "IEND", "");
  return out;
}

std::string png_header_claiming(std::uint32_t w, std::uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header_data(w, h, false));
  // Always 64 bytes once inflated, whatever the header says: 1000 x 1000 in RGB would need
  // 3,001,000. Lengths and checksums are right, so only the image size disagrees.
  chunk(out, "IDAT", deflated(std::string(64, '\0'), 9));
  chunk(out, "IEND", "");
  return out;
}

std::string png_chunk_claiming(const char* type, std::uint32_t length) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header_data(1, 1, false));
  // Written by hand because chunk() would state the true length. Only 8 bytes of data follow, with
  // no checksum.
  put_be32(out, length);
  out.append(type, 4);
  out += std::string("Comment\0", 8);
  chunk(out, "IDAT", deflated(std::string(4, '\0'), 9));
  chunk(out, "IEND", "");
  // The pieces together stay below 204 bytes, so this pads the file with zeros.
  out.resize(204, '\0');
  return out;
}

std::string png_with_chunk(std::string png, const char* type, const std::string& data) {
  // The signature and the header chunk come first, 8 and 25 bytes.
  std::string inserted;
  chunk(inserted, type, data);
  // Offset 33 is directly behind the header chunk, so the new chunk also comes before a palette. A
  // `png` shorter than that makes insert throw.
  png.insert(33, inserted);
  return png;
}

}  // namespace pellomire::test
