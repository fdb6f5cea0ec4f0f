#pragma once
// Pictures for inline previews: PNG (libpng) and JPEG (libturbojpeg)
// decoding and encoding, and Catmull-Rom downscaling.
//
// Pixels are 8-bit RGBA with the colour premultiplied by alpha, rows top to
// bottom without padding; a JPEG of a picture with transparency shows it
// over black.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrow::image {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// The most pixels a whole decoded picture may hold (256 MiB of RGBA).
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;
// The most pixels a preview holds, whatever box the caller asks for (64 MiB
// of RGBA): the inline answer stays bounded for every capture size.
inline constexpr int64_t kMaxPreviewPixels = int64_t{1} << 24;

// Decodes a PNG or a JPEG, told apart by their signatures; anything else is
// "image: unknown format". Pictures above kMaxImagePixels are refused.
Result<Image> DecodeImage(std::string_view data);

// A picture decoded straight into its preview (PreviewSize): PNG rows and
// JPEG scanlines (decoded by libjpeg-turbo at the smallest scale M/8 that
// still covers the preview) stream into the downscaler, so memory follows
// the preview, not the picture: a 1280x60000 capture needs a few rows of it.
struct Preview {
  Image image;
  int width = 0;   // the picture's own size
  int height = 0;
  bool scaled = false;
};
Result<Preview> DecodePreview(std::string_view data, int max_w, int max_h);

// Catmull-Rom downscaling fed one source row at a time (8-bit premultiplied
// RGBA, top to bottom); holds the rows of the destination whose taps are
// still open, never the source.
class RowResizer {
 public:
  RowResizer(int src_w, int src_h, int dst_w, int dst_h);
  ~RowResizer();
  RowResizer(const RowResizer&) = delete;
  RowResizer& operator=(const RowResizer&) = delete;
  void Push(const uint8_t* row);
  // The destination; rows the source never reached stay as the taps left them.
  Image Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
Result<std::string> EncodeJPEG(const Image& img, int quality);
Result<std::string> EncodePNG(const Image& img);

// Resamples the whole picture to `width` x `height` (both at least 1) with
// the Catmull-Rom cubic kernel (support 2), widened by the scale factor when
// shrinking so every source pixel contributes (a RowResizer over its rows).
Image ResizeCatmullRom(const Image& src, int width, int height);

// The size of a preview no larger than max_w x max_h (values below 1 mean
// 2000): the scale is the smallest of 1, max_w / w and max_h / h, and each
// side is cut toward zero (never below 1); a box above kMaxPreviewPixels is
// shrunk, aspect kept, until the preview fits in it.
struct PreviewDims {
  int width = 0;
  int height = 0;
  bool scaled = false;
};
PreviewDims PreviewSize(int w, int h, int max_w, int max_h);

}  // namespace ferrow::image
