#pragma once
// Pictures the image tests and the screenshot preview's tests make.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace ferrow::image {

// An opaque picture whose red channel rises along x and green along y.
inline Image Gradient(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 77;
      p[3] = 255;
    }
  return img;
}

inline std::string PNGOf(int w, int h) { return *EncodePNG(Gradient(w, h)); }

}  // namespace ferrow::image
