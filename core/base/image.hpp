// Image codecs: what an image file holds, its size read from the header alone, PNG and JPEG
// decoding to 8-bit RGB within limits, scaling down by area averaging, and JPEG encoding.
//
// An image is sized before it is decoded: a small file can announce a picture of gigabytes, so
// the decoders refuse any image past `ImageLimits` before they allocate for its pixels. Nor is
// a PNG chunk the decoder has no use for (texts, profiles, metadata) ever read: its stated length
// alone could ask for gigabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/error.hpp"

namespace pellomire::core {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, Bmp, Webp, Tiff, Ico };

// Recognised from the first bytes of a file (16 are enough for every format here).
std::optional<ImageFormat> image_format_from_signature(std::string_view head);
// From the file name's extension, in any letter case.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& p);

struct ImageLimits {
  std::uint32_t max_side = 16'384;
  std::uint64_t max_pixels = 64'000'000;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a PNG or JPEG announces, from its header only; errors are the reader's texts.
Result<ImageSize, SourceError> read_image_size(ImageFormat format, std::string_view bytes);
// None when the size is within the limits, else why not.
std::optional<std::string> check_image_size(ImageSize size, const ImageLimits& limits);

// Pixels as 8-bit RGB, row after row.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes a whole PNG or JPEG; an alpha channel is dropped (not blended), 16-bit samples become
// 8-bit, palettes and grey become RGB. A damaged or cut file is an error, not a picture with a
// grey end. Any other format is an error.
Result<RgbImage, SourceError> decode_image(ImageFormat format, std::string_view bytes,
                                           const ImageLimits& limits);

// The size that fits within `max_side` by `max_side` keeping the aspect ratio (never larger).
ImageSize fit_within(ImageSize size, std::uint32_t max_side);
// Scaled down to `to` by area averaging: every output pixel is the mean of the source area it
// covers, partly covered source pixels weighed by their share.
RgbImage scale_down(const RgbImage& image, ImageSize to);

// A baseline JPEG at `quality` (1 to 100), chroma subsampled 4:2:0, with no metadata.
Result<std::string, SourceError> encode_jpeg(const RgbImage& image, int quality);

}  // namespace pellomire::core
