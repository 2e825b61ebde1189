/*
 * Recognises image formats, reads sizes from headers, decodes PNG and JPEG into packed 8-bit RGB,
 * shrinks pictures by area averaging and writes JPEG. decode_image has the header's size checked
 * against the limits before pixels are allocated, then uses libpng or TurboJPEG. libpng reports
 * failure by a longjmp back into png_decode_into, TurboJPEG by a return code and a text kept with
 * its handle; both end up as a SourceError. For shrinking, fit_within works out a size that keeps
 * the proportions, and scale_down builds the picture from the per-axis weights that spans
 * computes.
 */
#include "core/base/image.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace pellomire::core {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Reads a big-endian number, the byte order of PNG. The caller makes sure that four bytes exist
// from `at` on.
std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// ---- PNG ------------------------------------------------------------------------------------

// A palette and its transparency take under a KiB; image data is read in pieces whatever a
// chunk of it states.
constexpr png_alloc_size_t kMaxPngChunkBytes = 1024 * 1024;
constexpr png_uint_32 kMaxPngKeptChunks = 32;

// Serves libpng both as its error pointer and as its read pointer. It belongs to the caller, so
// the message outlives the reader, and the fixed buffer lets the error handler store text without
// allocating.
struct PngSource {
  std::string_view data;
  std::size_t pos = 0;
  char error[256] = {};
};

// libpng requires that this handler not return. The message is copied before the jump because it
// may lie in a stack frame that the jump discards.
void png_on_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", message != nullptr ? message : "PNG error");
  png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on; with no handler given, libpng would print them to
// stderr.
void png_on_warning(png_structp, png_const_charp) {}

void png_on_read(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to `pos`: `pos` never passes the size, so the
  // subtraction cannot wrap, while a sum could.
  if (src->data.size() - src->pos < n) png_error(png, "the file ends before the image does");
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
}

// The libpng part, kept apart: between setjmp and a longjmp out of libpng only plain values
// live here; the image and the row table belong to the caller.
bool png_decode_into(PngSource* src, const ImageLimits* limits, RgbImage* out,
                     std::vector<png_bytep>* rows) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, src, png_on_error, png_on_warning);
  if (png == nullptr) {
    std::snprintf(src->error, sizeof src->error, "cannot start the PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(src->error, sizeof src->error, "cannot start the PNG reader");
    return false;
  }
  // The first pass returns 0 and goes on; a libpng error comes back here with a nonzero value, the
  // text already in `src`. `png` and `info` are not changed between setjmp and such a jump, so
  // both still hold what has to be freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // A side beyond the limit makes png_read_info fail by itself, through the same jump.
  png_set_user_limits(png, limits->max_side, limits->max_side);
  // A chunk is allocated at the length it states before a byte of it is read, and for most
  // chunks libpng only warns when that is past its limit: a few bytes of file could ask for
  // gigabytes. Every chunk the decoder has no use for (all but the header, palette, transparency,
  // image data and end) is skipped unread; those left are bounded one by one, and how many are
  // kept in all.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_set_chunk_cache_max(png, kMaxPngKeptChunks);
  png_set_read_fn(png, src, png_on_read);
  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int color = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
  // The product needs 64 bits: 65536 x 65536 would be 0 in 32.
  if (static_cast<std::uint64_t>(width) * height > limits->max_pixels)
    png_error(png, "the image has too many pixels");
  // From here to png_set_gray_to_rgb each call removes one way in which the file may differ from
  // three 8-bit channels. In a 1-bit grey picture, for instance, 1 is widened to 255 and then
  // repeated for red, green and blue.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_scale_16(png);
  // A palette's transparency comes out of its expansion as an alpha channel of its own.
  if ((color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0)
    png_set_strip_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Applies the transformations asked for above, so the row size read next is that of the output
  // and not of the file.
  png_read_update_info(png, info);
  // libpng writes whole rows through bare pointers; a row longer than width * 3 would run into the
  // next one, and the last row past the buffer.
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 3)
    png_error(png, "unexpected row layout");
  out->width = width;
  out->height = height;
  out->pixels.resize(static_cast<std::size_t>(width) * height * 3);
  rows->resize(height);
  // Row y starts at y * width * 3, so row 2 of a picture 100 wide starts at byte 600. The pointers
  // stay valid only while `pixels` is not resized.
  for (png_uint_32 y = 0; y < height; ++y)
    (*rows)[y] = out->pixels.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(png, rows->data());
  // Reads on to the end chunk, so a file cut off after its last row still counts as damaged.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<RgbImage, SourceError> decode_png(std::string_view bytes, const ImageLimits& limits) {
  auto src = std::make_unique<PngSource>();
  src->data = bytes;
  RgbImage out;
  std::vector<png_bytep> rows;
  // A failure may leave the image partly filled; it is dropped here and only the message goes out.
  if (!png_decode_into(src.get(), &limits, &out, &rows)) return SourceError::plain(src->error);
  return out;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  // A copy would destroy the same handle twice.
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  // The text belongs to the handle, so it has to be fetched while the handle is alive. A null
  // handle means that starting failed, and there is nothing to ask.
  SourceError error() const {
    return SourceError::plain(h != nullptr ? tjGetErrorStr2(h) : "cannot start TurboJPEG");
  }
};

const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses the header only and leaves the handle open, so decode_jpeg goes on with the same one. The
// call also fills in the subsampling and colour space, which are not used.
Result<ImageSize, SourceError> jpeg_size(const TjHandle& tj, std::string_view bytes) {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsampling, &colorspace) != 0)
    return tj.error();
  // Rules out negative values before the casts to unsigned.
  if (width <= 0 || height <= 0) return SourceError::plain("the image has no pixels");
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

Result<RgbImage, SourceError> decode_jpeg(std::string_view bytes, const ImageLimits& limits) {
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return tj.error();
  auto size = jpeg_size(tj, bytes);
  if (!size.ok()) return std::move(size).error();
  if (auto refused = check_image_size(*size, limits)) return SourceError::plain(*refused);
  RgbImage out;
  out.width = size->width;
  out.height = size->height;
  // The cast comes first so that the product is formed in size_t. Rows are packed without gaps,
  // which is what the pitch of 0 below tells TurboJPEG.
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // A warning (a file cut short, a damaged segment) stops the decoder: such a picture would be
  // grey from the damage on.
  if (tjDecompress2(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()),
                    out.pixels.data(), static_cast<int>(out.width), 0, static_cast<int>(out.height),
                    TJPF_RGB, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
    return tj.error();
  return out;
}

// ---- scaling --------------------------------------------------------------------------------

// One output pixel's share of source pixels along one axis: `weights` (summing to 2^16) for
// the source pixels from `first` on.
struct Span {
  std::uint32_t first = 0;
  std::vector<std::uint32_t> weights;
};

// The number 1 in fixed point with 16 fraction bits.
constexpr std::uint32_t kOne = 1u << 16;

// Output pixel o covers [o * from, (o + 1) * from) and source pixel i covers
// [i * to, (i + 1) * to), both in units of 1 / (from * to) of the axis.
std::vector<Span> spans(std::uint32_t from, std::uint32_t to) {
  // Example, 5 pixels to 2: output 0 covers [0, 5) and source pixels cover 2 units each, so the
  // shares are 2/5, 2/5 and 1/5, or 26214, 26214 and 13107. They sum to 65535, and the missing 1
  // makes the first 26215. Output 1 starts at 5 / 2 = pixel 2, so the middle pixel is split
  // between both.
  std::vector<Span> out(to);
  const std::uint64_t f = from;
  const std::uint64_t t = to;
  for (std::uint64_t o = 0; o < t; ++o) {
    std::uint64_t lo = o * f;
    std::uint64_t hi = lo + f;
    Span& s = out[o];
    s.first = static_cast<std::uint32_t>(lo / t);
    std::uint32_t sum = 0;
    std::size_t largest = 0;
    for (std::uint64_t i = s.first; i * t < hi; ++i) {
      std::uint64_t a = std::max(lo, i * t);
      std::uint64_t b = std::min(hi, (i + 1) * t);
      // Rounded down, so the sum cannot pass kOne and the correction after the loop cannot wrap.
      auto w = static_cast<std::uint32_t>((b - a) * kOne / f);
      // Tested before the push, while size() is still the index the new weight will get. Of equal
      // weights the earliest stays the largest.
      if (!s.weights.empty() && w > s.weights[largest]) largest = s.weights.size();
      s.weights.push_back(w);
      sum += w;
    }
    // What the divisions dropped goes to the largest share.
    if (!s.weights.empty()) s.weights[largest] += kOne - sum;
  }
  return out;
}

}  // namespace

// Judges the first bytes alone; a match does not say that the rest is whole. A head shorter than a
// signature simply does not match it.
std::optional<ImageFormat> image_format_from_signature(std::string_view head) {
  if (starts_with(head, kPngSignature)) return ImageFormat::Png;
  if (starts_with(head, std::string_view("\xff\xd8\xff", 3))) return ImageFormat::Jpeg;
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(head, "BM")) return ImageFormat::Bmp;
  // RIFF is a container for other kinds of data too, so the type at offset 8 decides. The four
  // bytes between are a length and are not tested.
  if (head.size() >= 12 && starts_with(head, "RIFF") && head.substr(8, 4) == "WEBP")
    return ImageFormat::Webp;
  // The lengths are given because these signatures contain zero bytes, where a plain literal would
  // be taken to end.
  if (starts_with(head, std::string_view("II*\0", 4)) ||
      starts_with(head, std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  if (starts_with(head, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
  return std::nullopt;
}

std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& p) {
  // The extension keeps its dot, and a name without one gives an empty text that matches nothing.
  std::string ext = path_utf8(p.extension());
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return ImageFormat::Jpeg;
  if (ext == ".gif") return ImageFormat::Gif;
  if (ext == ".bmp") return ImageFormat::Bmp;
  if (ext == ".webp") return ImageFormat::Webp;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::Tiff;
  if (ext == ".ico") return ImageFormat::Ico;
  return std::nullopt;
}

Result<ImageSize, SourceError> read_image_size(ImageFormat format, std::string_view bytes) {
  if (format == ImageFormat::Png) {
    // The signature, then the IHDR chunk: length 13, type, width, height.
    if (bytes.size() < 24 || !starts_with(bytes, kPngSignature) || bytes.substr(12, 4) != "IHDR")
      return SourceError::plain("the PNG header is missing or damaged");
    // Offset 12 holds the chunk type, 16 the width and 20 the height, so 24 bytes of a file are
    // enough to learn its size.
    ImageSize s{be32(bytes, 16), be32(bytes, 20)};
    if (s.width == 0 || s.height == 0) return SourceError::plain("the image has no pixels");
    return s;
  }
  if (format == ImageFormat::Jpeg) {
    TjHandle tj(tjInitDecompress());
    if (tj.h == nullptr) return tj.error();
    return jpeg_size(tj, bytes);
  }
  return SourceError::plain("the image format is not supported");
}

std::optional<std::string> check_image_size(ImageSize size, const ImageLimits& limits) {
  // Values equal to a limit pass. With 8000 a side and 16,000,000 in all, 8000 x 2000 is accepted
  // and 8000 x 2001 refused, though both sides fit.
  if (size.width > limits.max_side || size.height > limits.max_side ||
      static_cast<std::uint64_t>(size.width) * size.height > limits.max_pixels) {
    return fmt::format("the image is too large: {} x {} pixels (at most {} a side and {} in all)",
                       size.width, size.height, limits.max_side, limits.max_pixels);
  }
  return std::nullopt;
}

Result<RgbImage, SourceError> decode_image(ImageFormat format, std::string_view bytes,
                                           const ImageLimits& limits) {
  switch (format) {
    case ImageFormat::Png: {
      // Reading the header first gives an oversized PNG the same refusal as a JPEG, with its
      // measurements; libpng's own limits apply again during decoding.
      auto size = read_image_size(format, bytes);
      if (!size.ok()) return std::move(size).error();
      if (auto refused = check_image_size(*size, limits)) return SourceError::plain(*refused);
      return decode_png(bytes, limits);
    }
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes, limits);
    // The remaining formats can be recognised but not decoded.
    default:
      return SourceError::plain("the image format is not supported");
  }
}

ImageSize fit_within(ImageSize size, std::uint32_t max_side) {
  std::uint32_t longer = std::max(size.width, size.height);
  // Never enlarges: a picture that already fits keeps its size.
  if (longer <= max_side || longer == 0) return size;
  auto scaled = [&](std::uint32_t side) {
    // Rounded to the nearest pixel, never below one.
    auto v = static_cast<std::uint32_t>((static_cast<std::uint64_t>(side) * max_side + longer / 2) /
                                        longer);
    // 1000 x 333 with a limit of 128 gives (42624 + 500) / 1000 = 43 for the shorter side. 4000 x
    // 3 would round to 0, and the minimum keeps it one pixel high.
    return std::max<std::uint32_t>(v, 1);
  };
  return size.width >= size.height ? ImageSize{max_side, scaled(size.height)}
                                   : ImageSize{scaled(size.width), max_side};
}

RgbImage scale_down(const RgbImage& image, ImageSize to) {
  RgbImage out;
  out.width = to.width;
  out.height = to.height;
  out.pixels.resize(static_cast<std::size_t>(to.width) * to.height * 3);
  // With an empty side there is nothing to average; pixels the target does have stay zero, which
  // is black.
  if (to.width == 0 || to.height == 0 || image.width == 0 || image.height == 0) return out;
  // The weights depend only on the two lengths of an axis, so one table serves all rows and
  // another all columns.
  const std::vector<Span> across = spans(image.width, to.width);
  const std::vector<Span> down = spans(image.height, to.height);
  const std::size_t row_values = static_cast<std::size_t>(to.width) * 3;
  // One source row reduced across (values up to 255 * 2^16), then summed down (up to 255 * 2^32).
  std::vector<std::uint32_t> reduced(row_values);
  std::vector<std::uint64_t> sums(row_values);
  for (std::uint32_t oy = 0; oy < to.height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const Span& sy = down[oy];
    // Walks the source rows under this output row. A row split between two output rows is reduced
    // again for the second, with a different weight.
    for (std::size_t k = 0; k < sy.weights.size(); ++k) {
      const std::uint8_t* src =
          image.pixels.data() + static_cast<std::size_t>(sy.first + k) * image.width * 3;
      for (std::uint32_t ox = 0; ox < to.width; ++ox) {
        const Span& sx = across[ox];
        const std::uint8_t* p = src + static_cast<std::size_t>(sx.first) * 3;
        std::uint32_t r = 0, g = 0, b = 0;
        // The weights of a span sum to 2^16, so each total stays within 255 * 65536 = 16711680 and
        // fits 32 bits.
        for (std::uint32_t w : sx.weights) {
          r += p[0] * w;
          g += p[1] * w;
          b += p[2] * w;
          p += 3;
        }
        reduced[ox * 3] = r;
        reduced[ox * 3 + 1] = g;
        reduced[ox * 3 + 2] = b;
      }
      // Widened to 64 bits so that the multiplication below is done in 64 bits too.
      const std::uint64_t wy = sy.weights[k];
      for (std::size_t i = 0; i < row_values; ++i)
        sums[i] += reduced[i] * wy;
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(oy) * row_values;
    // Two scales of 2^16 make 2^32, which the shift removes; adding half of that first rounds to
    // the nearest value. Pure white gives 255 * 2^32 + 2^31, which still comes out as 255.
    for (std::size_t i = 0; i < row_values; ++i)
      dst[i] = static_cast<std::uint8_t>((sums[i] + (std::uint64_t{1} << 31)) >> 32);
  }
  return out;
}

Result<std::string, SourceError> encode_jpeg(const RgbImage& image, int quality) {
  TjHandle tj(tjInitCompress());
  if (tj.h == nullptr) return tj.error();
  // A null buffer makes TurboJPEG allocate the output itself, so it has to go back through tjFree,
  // on failure as well.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The call is given no buffer length: `pixels` must hold width * height * 3 bytes. 4:2:0 stores
  // colour at half the width and height, brightness in full.
  if (tjCompress2(tj.h, image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGB, &buffer, &size, TJSAMP_420, quality,
                  0) != 0) {
    SourceError error = tj.error();
    tjFree(buffer);
    return error;
  }
  // Copied by length, since JPEG data contains zero bytes, and before the buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  return out;
}

}  // namespace pellomire::core
