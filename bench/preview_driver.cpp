// One preview operation per process, for compare_preview.sh:
//   preview_driver make OUT.ppm W H       a test picture (gradients and noise)
//   preview_driver encode IN.ppm OUT.jpg  JPEG quality 60 of the whole picture
//   preview_driver preview IN.ppm OUT.jpg W H
//                                          Catmull-Rom to W x H, then JPEG 60
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "image/image.h"

using ferrow::image::Image;

namespace {

// Runs one image step per process: make writes a seeded PPM test picture, while encode and preview
// load a binary PPM into an RGBA Image, optionally resize it with Catmull-Rom, encode JPEG quality
// 60, print the in-process times to stderr and write the result, exiting 1 on failure and 2 on bad
// usage.
bool ReadPPM(const std::string& path, Image& img) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> img.width >> img.height >> maxval;
  // Consumes the single whitespace byte after maxval so the pixel bytes start at the right offset.
  in.get();
  if (magic != "P6" || maxval != 255 || img.width <= 0 || img.height <= 0) return false;
  std::string rgb(static_cast<size_t>(img.width) * img.height * 3, '\0');
  in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    img.rgba[j] = static_cast<uint8_t>(rgb[i]);
    img.rgba[j + 1] = static_cast<uint8_t>(rgb[i + 1]);
    img.rgba[j + 2] = static_cast<uint8_t>(rgb[i + 2]);
    img.rgba[j + 3] = 255;
  }
  // A short file leaves the stream failed, so truncated pixel data returns false.
  return static_cast<bool>(in);
}

int Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The result becomes the process exit status.
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) {
    int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    // A fixed seed makes every run produce the same picture.
    std::mt19937 rng(1);
    std::ostringstream out;
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int n = static_cast<int>(rng() % 32);
        // Red ramps across the width plus noise 0 to 31; & 255 wraps it, e.g. 254 + 31 = 285
        // becomes 29.
        out.put(static_cast<char>((x * 255 / w + n) & 255));
        out.put(static_cast<char>((y * 255 / h + n) & 255));
        out.put(static_cast<char>(((x ^ y) & 255)));
      }
    return Write(argv[2], out.str());
  }
  Image img;
  if ((mode == "encode" && argc == 4) || (mode == "preview" && argc == 6)) {
    if (!ReadPPM(argv[2], img)) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto t0 = Clock::now();
    // Only preview resizes; encode times the JPEG step alone, with resize_ms near zero.
    if (mode == "preview") img = ferrow::image::ResizeCatmullRom(img, std::atoi(argv[4]), std::atoi(argv[5]));
    auto t1 = Clock::now();
    auto jpeg = ferrow::image::EncodeJPEG(img, 60);
    auto t2 = Clock::now();
    // In-process times, without start-up and picture reading.
    std::fprintf(stderr, "resize_ms=%.2f encode_ms=%.2f\n", ms(t1 - t0), ms(t2 - t1));
    if (!jpeg) {
      std::cerr << jpeg.error().message() << "\n";
      return 1;
    }
    return Write(argv[3], *jpeg);
  }
  std::cerr << "usage: preview_driver make OUT W H | encode IN OUT | preview IN OUT W H\n";
  return 2;
}
