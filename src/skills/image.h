#pragma once
// Pictures for inline previews: PNG (libpng) and JPEG (libturbojpeg)
// decoding and encoding, and Catmull-Rom downscaling.
//
// Pixels are 8-bit RGBA with the colour premultiplied by alpha, rows top to
// bottom without padding; a JPEG of a picture with transparency shows it
// over black.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrow::skills {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// The most pixels a decoded picture may hold (256 MiB of RGBA).
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;

// Decodes a PNG or a JPEG, told apart by their signatures; anything else is
// "image: unknown format".
Result<Image> DecodeImage(std::string_view data);
Result<std::string> EncodeJPEG(const Image& img, int quality);
Result<std::string> EncodePNG(const Image& img);

// Resamples the whole picture to `width` x `height` (both at least 1) with
// the Catmull-Rom cubic kernel (support 2), widened by the scale factor when
// shrinking so every source pixel contributes.
Image ResizeCatmullRom(const Image& src, int width, int height);

// The size of a preview no larger than max_w x max_h (values below 1 mean
// 2000): the scale is the smallest of 1, max_w / w and max_h / h, and each
// side is cut toward zero (never below 1).
struct PreviewDims {
  int width = 0;
  int height = 0;
  bool scaled = false;
};
PreviewDims PreviewSize(int w, int h, int max_w, int max_h);

}  // namespace ferrow::skills
