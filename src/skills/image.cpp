/*
 * Decodes PNG and JPEG data into premultiplied 8-bit RGBA, encodes such pictures back, and
 * resamples them with a separable Catmull-Rom filter. Each decoder and encoder passes the
 * dimensions through CheckSize before any buffer is sized from them. ResizeCatmullRom builds one
 * tap table per axis with MakeTaps, filters rows into a float picture, then filters its columns
 * and rounds back to bytes; PreviewSize only computes a target size a caller may hand to it.
 */
#include "skills/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ferrow::skills {
namespace {

// Scales each colour channel by alpha/255, rounded to nearest: colour 200 at alpha 128 gives
// (25600 + 127) / 255 = 100. Opaque pixels are skipped since they would come out unchanged, and
// alpha 0 turns the colour to 0.
void Premultiply(Image& img) {
  uint8_t* p = img.rgba.data();
  for (size_t i = 0, n = img.rgba.size(); i < n; i += 4) {
    unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
  }
}

// Compares by division so the product never overflows: with the limit of 2^26, 8192 x 8192 passes
// (2^26 / 8192 is 8192, not exceeded) while 8193 x 8192 fails.
Status CheckSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Failf("image has no pixels");
  if (w > kMaxImagePixels / h) return Failf("image of {}x{} pixels is too large", w, h);
  return {};
}

Result<Image> DecodePNG(std::string_view data) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, data.data(), data.size()))
    return Failf("png: {}", pi.message);
  struct Guard {
    png_image* p;
    ~Guard() { png_image_free(p); }
  } guard{&pi};
  if (auto s = CheckSize(pi.width, pi.height); !s) return Fail(s.error());
  // Set after the header read so the finish converts whatever format the file holds to RGBA; a row
  // stride of 0 means rows packed back to back, matching the buffer size.
  pi.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.rgba.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) return Failf("png: {}", pi.message);
  Premultiply(img);
  return img;
}

using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

Result<Image> DecodeJPEG(std::string_view data) {
  TjHandle tj(tjInitDecompress(), tjDestroy);
  if (!tj) return Failf("jpeg: {}", tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(tj.get(), src, data.size(), &w, &h, &subsamp, &colorspace) != 0)
    return Failf("jpeg: {}", tjGetErrorStr2(tj.get()));
  if (auto s = CheckSize(w, h); !s) return Fail(s.error());
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // A pitch of 0 means width times 4 bytes, and TJPF_RGBA fills alpha with 255, so no
  // premultiplying is needed. An error turbojpeg does not class as fatal is a warning, and the
  // picture is still returned.
  if (tjDecompress2(tj.get(), src, data.size(), img.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    return Failf("jpeg: {}", tjGetErrorStr2(tj.get()));
  return img;
}

// Catmull-Rom: the cubic of B = 0, C = 1/2.
double CatmullRom(double x) {
  // Peaks at 1 for x = 0, is 0 at x = 1 and 2, and dips below zero between: x = 0.5 gives 0.5625,
  // x = 1.5 gives -0.0625.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For each destination index, the first source index and the normalised
// weights of the source indices from there on.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `stride` per destination index
  int stride = 0;
};

// A worked shrink, 1000 source pixels to 250: scale 4 widens the kernel to a half-width of 8 and
// stride is 16 + 2 = 18; destination 10 centres at 41.5 and takes sources 33 to 49, 17 taps.
// Enlarging keeps filter_scale at 1, half-width 2.
Taps MakeTaps(int src, int dst) {
  double scale = static_cast<double>(src) / dst;
  double filter_scale = std::max(scale, 1.0);
  double half = 2.0 * filter_scale;
  Taps t;
  t.stride = static_cast<int>(std::ceil(2 * half)) + 2;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(static_cast<size_t>(dst) * t.stride, 0.f);
  for (int d = 0; d < dst; ++d) {
    double center = (d + 0.5) * scale - 0.5;
    // Taps are cut to the source edges, j is kept at least i so the count is never negative, and
    // at most stride taps are kept so the writes stay in this index's row.
    int i = std::max(0, static_cast<int>(std::floor(center - half)));
    int j = std::min(src, static_cast<int>(std::ceil(center + half)));
    j = std::max(j, i);
    j = std::min(j, i + t.stride);
    double total = 0;
    float* w = &t.weights[static_cast<size_t>(d) * t.stride];
    for (int k = i; k < j; ++k) {
      double v = CatmullRom((k - center) / filter_scale);
      w[k - i] = static_cast<float>(v);
      total += v;
    }
    // Dividing by the sum makes the kept weights add up to 1, so flat areas keep their level even
    // where an edge cut taps; a sum of 0 is left undivided.
    if (total != 0)
      for (int k = 0; k < j - i; ++k) w[k] = static_cast<float>(w[k] / total);
    t.first[d] = i;
    t.count[d] = j - i;
  }
  return t;
}

// Negative kernel lobes can push values past 0 or 255 near sharp edges; those clamp, and values
// inside round half up.
uint8_t Clamp8(float v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

Result<Image> DecodeImage(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return DecodePNG(data);
  if (data.starts_with("\xFF\xD8")) return DecodeJPEG(data);
  return Failf("image: unknown format");
}

// JPEG stores no alpha, so each pixel's fourth byte is dropped and premultiplied colour shows over
// black; chroma is subsampled 4:2:0. The tjFree guard releases turbojpeg's output buffer on
// failure as on success.
Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (auto s = CheckSize(img.width, img.height); !s) return Fail(s.error());
  TjHandle tj(tjInitCompress(), tjDestroy);
  if (!tj) return Failf("jpeg: {}", tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), img.rgba.data(), img.width, 0, img.height, TJPF_RGBA, &out, &size, TJSAMP_420,
                       quality, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> buf(out, tjFree);
  if (rc != 0) return Failf("jpeg: {}", tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<const char*>(out), size);
}

Result<std::string> EncodePNG(const Image& img) {
  if (auto s = CheckSize(img.width, img.height); !s) return Fail(s.error());
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  pi.format = PNG_FORMAT_RGBA;
  // The pixels are premultiplied; libpng takes them as they are, which is
  // exact for opaque pictures.
  png_alloc_size_t size = 0;
  // Asked with a null buffer, libpng only reports the needed size in `size`; the second call
  // writes at most that many bytes and sets `size` to what it wrote.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgba.data(), 0, nullptr))
    return Failf("png: {}", pi.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.rgba.data(), 0, nullptr))
    return Failf("png: {}", pi.message);
  out.resize(size);
  return out;
}

Image ResizeCatmullRom(const Image& src, int width, int height) {
  Image dst;
  dst.width = std::max(width, 1);
  dst.height = std::max(height, 1);
  dst.rgba.resize(static_cast<size_t>(dst.width) * dst.height * 4);
  Taps tx = MakeTaps(src.width, dst.width);
  Taps ty = MakeTaps(src.height, dst.height);
  // Horizontal pass into a float picture of dst.width x src.height.
  std::vector<float> mid(static_cast<size_t>(dst.width) * src.height * 4);
  std::vector<float> srow(static_cast<size_t>(src.width) * 4);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* row = &src.rgba[static_cast<size_t>(y) * src.width * 4];
    for (size_t i = 0; i < srow.size(); ++i) srow[i] = row[i];
    float* out = &mid[static_cast<size_t>(y) * dst.width * 4];
    for (int x = 0; x < dst.width; ++x) {
      const float* w = &tx.weights[static_cast<size_t>(x) * tx.stride];
      const float* p = &srow[static_cast<size_t>(tx.first[x]) * 4];
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0, n = tx.count[x]; k < n; ++k, p += 4) {
        float wk = w[k];
        for (int c = 0; c < 4; ++c) acc[c] += wk * p[c];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
    }
  }
  // Vertical pass, row by row so the reads run along memory.
  const size_t row_len = static_cast<size_t>(dst.width) * 4;
  std::vector<float> acc(row_len);
  for (int y = 0; y < dst.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* w = &ty.weights[static_cast<size_t>(y) * ty.stride];
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* in = &mid[static_cast<size_t>(ty.first[y] + k) * row_len];
      float wk = w[k];
      for (size_t i = 0; i < row_len; ++i) acc[i] += wk * in[i];
    }
    uint8_t* out = &dst.rgba[static_cast<size_t>(y) * row_len];
    for (size_t i = 0; i < row_len; i += 4) {
      uint8_t a = Clamp8(acc[i + 3]);
      // Premultiplied colour never exceeds its alpha.
      out[i + 0] = std::min(Clamp8(acc[i + 0]), a);
      out[i + 1] = std::min(Clamp8(acc[i + 1]), a);
      out[i + 2] = std::min(Clamp8(acc[i + 2]), a);
      out[i + 3] = a;
    }
  }
  return dst;
}

// 4000 x 3000 with limits 2000 x 2000 gives scale 0.5 and 2000 x 1500; 3000 x 1 gives 2000 x 1,
// its height of 0.66 raised to 1. A non-positive side returns the input unchanged and not scaled.
PreviewDims PreviewSize(int w, int h, int max_w, int max_h) {
  if (max_w < 1) max_w = 2000;
  if (max_h < 1) max_h = 2000;
  PreviewDims d{w, h, false};
  if (w <= 0 || h <= 0) return d;
  double scale = std::min({1.0, static_cast<double>(max_w) / w, static_cast<double>(max_h) / h});
  if (scale < 1) {
    d.width = std::max(1, static_cast<int>(w * scale));
    d.height = std::max(1, static_cast<int>(h * scale));
    d.scaled = true;
  }
  return d;
}

}  // namespace ferrow::skills
