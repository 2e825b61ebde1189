// Small image files for the tests: PNGs written here from pixels, and a PNG that only claims a
// size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pellomire::test {

// One pixel: red, green, blue and alpha.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A whole PNG of w x h pixels, 8-bit RGB (or RGBA with `alpha`), deflated at `level`.
std::string png_file(std::uint32_t w, std::uint32_t h,
                     const std::function<Rgba(std::uint32_t x, std::uint32_t y)>& pixel,
                     bool alpha = false, int level = 6);

// A whole PNG of w x h pixels of colour type `color` (0 grey, 3 palette) at `depth` bits (1, 2,
// 4 or 8): `sample` gives each pixel's grey level or palette index. `palette` is written as a
// PLTE chunk when not empty, and `transparency` as a tRNS chunk when not empty, as the format
// lays them out (one alpha byte per palette entry; a 16-bit grey level for grey).
std::string png_low_depth_file(
    std::uint32_t w, std::uint32_t h, int color, int depth,
    const std::function<std::uint8_t(std::uint32_t x, std::uint32_t y)>& sample,
    const std::string& palette = "", const std::string& transparency = "");

// The signature and a valid header chunk announcing w x h, then one tiny image-data chunk and
// the end: what a reader that trusts the header would size its buffer by.
std::string png_header_claiming(std::uint32_t w, std::uint32_t h);

// A 1 x 1 PNG cut at 204 bytes whose second chunk, of `type`, states `length` bytes of data and
// holds a few: what a reader that sizes its buffer by a chunk's stated length asks memory for.
std::string png_chunk_claiming(const char* type, std::uint32_t length);

// A whole PNG with a chunk of `type` and `data` before its image data.
std::string png_with_chunk(std::string png, const char* type, const std::string& data);

}  // namespace pellomire::test
