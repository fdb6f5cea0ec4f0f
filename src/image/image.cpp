#include "image/image.h"

#include <png.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <memory>

namespace ferrow::image {
namespace {

void PremultiplyRow(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
  }
}

Status CheckSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Failf("image has no pixels");
  if (w > kMaxImagePixels / h) return Failf("image of {}x{} pixels is too large", w, h);
  return {};
}

// Where the decoded rows go: told the decoded size first (which may be the
// picture's size scaled down by the JPEG decoder), then each row in order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status Begin(int w, int h) = 0;
  virtual void Row(const uint8_t* rgba) = 0;
};

// Collects the rows into one picture.
class WholeSink : public RowSink {
 public:
  Status Begin(int w, int h) override {
    if (auto s = CheckSize(w, h); !s) return s;
    img.width = w;
    img.height = h;
    img.rgba.reserve(static_cast<size_t>(w) * h * 4);
    return {};
  }
  void Row(const uint8_t* rgba) override {
    img.rgba.insert(img.rgba.end(), rgba, rgba + static_cast<size_t>(img.width) * 4);
  }
  Image img;
};

// Sends the rows through a RowResizer of the given destination size.
class ResizeSink : public RowSink {
 public:
  ResizeSink(int dst_w, int dst_h) : w_(dst_w), h_(dst_h) {}
  Status Begin(int w, int h) override {
    if (w <= 0 || h <= 0) return Failf("image has no pixels");
    r_ = std::make_unique<RowResizer>(w, h, w_, h_);
    return {};
  }
  void Row(const uint8_t* rgba) override { r_->Push(rgba); }
  Image Finish() { return r_->Finish(); }

 private:
  int w_, h_;
  std::unique_ptr<RowResizer> r_;
};

struct PNGHeader {
  int width = 0, height = 0;
};

// libpng reports errors by longjmp: the reader's state lives on the heap and
// no C++ object is made between setjmp and the calls that may jump.
struct PNGRead {
  std::string_view data;
  size_t pos = 0;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void PNGReadFn(png_structp p, png_bytep out, size_t n) {
  auto* r = static_cast<PNGRead*>(png_get_io_ptr(p));
  if (n > r->data.size() - r->pos) png_error(p, "unexpected end of data");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}
[[noreturn]] void PNGErrorFn(png_structp p, png_const_charp msg) {
  auto* r = static_cast<PNGRead*>(png_get_error_ptr(p));
  r->error = msg != nullptr ? msg : "error";
  png_longjmp(p, 1);
}
void PNGWarnFn(png_structp, png_const_charp) {}

// Reads the header and sets the transformations to 8-bit RGBA; false when
// libpng fails (r->error says why).
bool PNGStart(PNGRead* r, PNGHeader* h, int* passes) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, r, PNGReadFn);
  // A full-page capture is one long IDAT stream; libpng's own limits on
  // width and height (a million pixels each) still hold.
  png_read_info(r->png, r->info);
  png_uint_32 w = 0, hh = 0;
  int depth = 0, color = 0;
  png_get_IHDR(r->png, r->info, &w, &hh, &depth, &color, nullptr, nullptr, nullptr);
  png_set_expand(r->png);
  png_set_scale_16(r->png);
  if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r->png);
  png_set_filler(r->png, 0xFF, PNG_FILLER_AFTER);
  *passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  if (png_get_rowbytes(r->png, r->info) != static_cast<size_t>(w) * 4) png_error(r->png, "unexpected row layout");
  h->width = static_cast<int>(w);
  h->height = static_cast<int>(hh);
  return true;
}

bool PNGRows(PNGRead* r, uint8_t* row) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_row(r->png, row, nullptr);
  return true;
}

bool PNGImage(PNGRead* r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_image(r->png, rows);
  return true;
}

Status DecodePNG(std::string_view data, RowSink& sink, PNGHeader* hdr) {
  PNGRead r;
  r.data = data;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, PNGErrorFn, PNGWarnFn);
  if (r.png == nullptr) return Failf("png: out of memory");
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return Failf("png: out of memory");
  int passes = 1;
  if (!PNGStart(&r, hdr, &passes)) return Failf("png: {}", r.error);
  if (auto s = sink.Begin(hdr->width, hdr->height); !s) return s;
  const size_t row_len = static_cast<size_t>(hdr->width) * 4;
  if (passes == 1) {
    std::vector<uint8_t> row(row_len);
    for (int y = 0; y < hdr->height; ++y) {
      if (!PNGRows(&r, row.data())) return Failf("png: {}", r.error);
      PremultiplyRow(row.data(), row_len);
      sink.Row(row.data());
    }
    return {};
  }
  // An interlaced picture is complete only after its last pass: it is read
  // whole, under the whole-picture bound (browsers do not write them).
  if (auto s = CheckSize(hdr->width, hdr->height); !s) return s;
  std::vector<uint8_t> all(row_len * hdr->height);
  std::vector<png_bytep> rows(hdr->height);
  for (int y = 0; y < hdr->height; ++y) rows[y] = &all[row_len * y];
  if (!PNGImage(&r, rows.data())) return Failf("png: {}", r.error);
  for (int y = 0; y < hdr->height; ++y) {
    PremultiplyRow(rows[y], row_len);
    sink.Row(rows[y]);
  }
  return {};
}

// libjpeg, like libpng, reports errors by longjmp.
struct JPEGRead {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  std::jmp_buf jump;
  std::string error;
  bool created = false;
  ~JPEGRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

[[noreturn]] void JPEGErrorExit(j_common_ptr c) {
  auto* r = static_cast<JPEGRead*>(c->client_data);
  char buf[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, buf);
  r->error = buf;
  std::longjmp(r->jump, 1);
}
// Warnings (a cut-off picture among them) leave the rest grey, as before.
void JPEGOutputMessage(j_common_ptr) {}

bool JPEGHeader(JPEGRead* r, std::string_view data) {
  r->cinfo.err = jpeg_std_error(&r->jerr);
  r->jerr.error_exit = JPEGErrorExit;
  r->jerr.output_message = JPEGOutputMessage;
  r->cinfo.client_data = r;
  if (setjmp(r->jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  jpeg_mem_src(&r->cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&r->cinfo, TRUE);
  return true;
}

bool JPEGStart(JPEGRead* r, int scale_num) {
  if (setjmp(r->jump)) return false;
  r->cinfo.out_color_space = JCS_EXT_RGBA;
  r->cinfo.scale_num = static_cast<unsigned>(scale_num);
  r->cinfo.scale_denom = 8;
  jpeg_start_decompress(&r->cinfo);
  return true;
}

bool JPEGRow(JPEGRead* r, uint8_t* row) {
  if (setjmp(r->jump)) return false;
  JSAMPROW rows[1] = {row};
  if (jpeg_read_scanlines(&r->cinfo, rows, 1) != 1) {
    r->error = "no scanline";
    return false;
  }
  return true;
}

// The smallest libjpeg scale M/8 whose output still covers `want` on both
// sides (8/8 when none smaller does).
int JPEGScale(int w, int h, int want_w, int want_h) {
  for (int m = 1; m < 8; ++m) {
    int64_t sw = (int64_t{w} * m + 7) / 8, sh = (int64_t{h} * m + 7) / 8;
    if (sw >= want_w && sh >= want_h) return m;
  }
  return 8;
}

// `want_w` x `want_h` 0: full size.
Status DecodeJPEG(std::string_view data, RowSink& sink, int* w, int* h, int want_w = 0, int want_h = 0) {
  JPEGRead r;
  if (!JPEGHeader(&r, data)) return Failf("jpeg: {}", r.error);
  *w = static_cast<int>(r.cinfo.image_width);
  *h = static_cast<int>(r.cinfo.image_height);
  if (*w <= 0 || *h <= 0) return Failf("image has no pixels");
  int m = want_w > 0 ? JPEGScale(*w, *h, want_w, want_h) : 8;
  if (!JPEGStart(&r, m)) return Failf("jpeg: {}", r.error);
  int ow = static_cast<int>(r.cinfo.output_width), oh = static_cast<int>(r.cinfo.output_height);
  if (auto s = sink.Begin(ow, oh); !s) return s;
  std::vector<uint8_t> row(static_cast<size_t>(ow) * 4);
  for (int y = 0; y < oh; ++y) {
    if (!JPEGRow(&r, row.data())) return Failf("jpeg: {}", r.error);
    sink.Row(row.data());
  }
  // The rest of the stream (trailing markers) is not needed.
  return {};
}

using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

bool IsPNG(std::string_view d) { return d.starts_with("\x89PNG\r\n\x1a\n"); }
bool IsJPEG(std::string_view d) { return d.starts_with("\xFF\xD8"); }

// The picture's size from its header alone.
Result<PNGHeader> ImageSize(std::string_view data) {
  PNGHeader h;
  if (IsPNG(data)) {
    // IHDR is the first chunk: width and height big-endian at bytes 16..23.
    if (data.size() < 24 || data.substr(12, 4) != "IHDR") return Failf("png: IHDR: CRC error");
    auto be = [&](size_t i) {
      return (uint32_t{uint8_t(data[i])} << 24) | (uint32_t{uint8_t(data[i + 1])} << 16) |
             (uint32_t{uint8_t(data[i + 2])} << 8) | uint32_t{uint8_t(data[i + 3])};
    };
    uint32_t w = be(16), hh = be(20);
    if (w == 0 || hh == 0 || w > 0x7fffffff || hh > 0x7fffffff) return Failf("image has no pixels");
    h.width = static_cast<int>(w);
    h.height = static_cast<int>(hh);
    return h;
  }
  if (IsJPEG(data)) {
    JPEGRead r;
    if (!JPEGHeader(&r, data)) return Failf("jpeg: {}", r.error);
    h.width = static_cast<int>(r.cinfo.image_width);
    h.height = static_cast<int>(r.cinfo.image_height);
    if (h.width <= 0 || h.height <= 0) return Failf("image has no pixels");
    return h;
  }
  return Failf("image: unknown format");
}

// Catmull-Rom: the cubic of B = 0, C = 1/2.
double CatmullRom(double x) {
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
    if (total != 0)
      for (int k = 0; k < j - i; ++k) w[k] = static_cast<float>(w[k] / total);
    t.first[d] = i;
    t.count[d] = j - i;
  }
  return t;
}

uint8_t Clamp8(float v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

Result<Image> DecodeImage(std::string_view data) {
  WholeSink sink;
  if (IsPNG(data)) {
    PNGHeader h;
    if (auto s = DecodePNG(data, sink, &h); !s) return Fail(s.error());
    return std::move(sink.img);
  }
  if (IsJPEG(data)) {
    int w = 0, h = 0;
    if (auto s = DecodeJPEG(data, sink, &w, &h); !s) return Fail(s.error());
    return std::move(sink.img);
  }
  return Failf("image: unknown format");
}

Result<Preview> DecodePreview(std::string_view data, int max_w, int max_h) {
  auto size = ImageSize(data);
  if (!size) return Fail(size.error());
  Preview out;
  out.width = size->width;
  out.height = size->height;
  PreviewDims d = PreviewSize(out.width, out.height, max_w, max_h);
  out.scaled = d.scaled;
  if (!d.scaled) {
    // Within the preview bound, so within the whole-picture bound.
    auto img = DecodeImage(data);
    if (!img) return Fail(img.error());
    out.image = std::move(*img);
    return out;
  }
  ResizeSink sink(d.width, d.height);
  if (IsPNG(data)) {
    PNGHeader h;
    if (auto s = DecodePNG(data, sink, &h); !s) return Fail(s.error());
  } else {
    int w = 0, h = 0;
    if (auto s = DecodeJPEG(data, sink, &w, &h, d.width, d.height); !s) return Fail(s.error());
  }
  out.image = sink.Finish();
  return out;
}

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
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgba.data(), 0, nullptr))
    return Failf("png: {}", pi.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.rgba.data(), 0, nullptr))
    return Failf("png: {}", pi.message);
  out.resize(size);
  return out;
}

struct RowResizer::State {
  int src_w = 0, src_h = 0;
  Image dst;
  Taps tx, ty;
  std::vector<float> srow, hrow;  // one source row, and its horizontal pass
  int y = 0;                      // source rows pushed
  int next = 0;                   // the next destination row to open
  std::deque<std::pair<int, std::vector<float>>> open;  // destination rows with taps still to come

  void hpass() {
    for (int x = 0; x < dst.width; ++x) {
      const float* w = &tx.weights[static_cast<size_t>(x) * tx.stride];
      const float* p = &srow[static_cast<size_t>(tx.first[x]) * 4];
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0, n = tx.count[x]; k < n; ++k, p += 4) {
        float wk = w[k];
        for (int c = 0; c < 4; ++c) acc[c] += wk * p[c];
      }
      for (int c = 0; c < 4; ++c) hrow[x * 4 + c] = acc[c];
    }
  }
  void emit(int d, const std::vector<float>& acc) {
    uint8_t* out = &dst.rgba[static_cast<size_t>(d) * dst.width * 4];
    for (size_t i = 0; i < acc.size(); i += 4) {
      uint8_t a = Clamp8(acc[i + 3]);
      // Premultiplied colour never exceeds its alpha.
      out[i + 0] = std::min(Clamp8(acc[i + 0]), a);
      out[i + 1] = std::min(Clamp8(acc[i + 1]), a);
      out[i + 2] = std::min(Clamp8(acc[i + 2]), a);
      out[i + 3] = a;
    }
  }
  // Opens the destination rows whose taps start at or before source row `upto`.
  void openUpTo(int upto) {
    const size_t row_len = static_cast<size_t>(dst.width) * 4;
    while (next < dst.height && ty.first[next] <= upto) {
      open.emplace_back(next, std::vector<float>(row_len, 0.f));
      ++next;
    }
  }
  // Writes out the open rows whose taps end before source row `y`.
  void closeBefore(int y) {
    while (!open.empty() && ty.first[open.front().first] + ty.count[open.front().first] <= y) {
      emit(open.front().first, open.front().second);
      open.pop_front();
    }
  }
};

RowResizer::RowResizer(int src_w, int src_h, int dst_w, int dst_h) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.src_w = std::max(src_w, 1);
  s.src_h = std::max(src_h, 1);
  s.dst.width = std::max(dst_w, 1);
  s.dst.height = std::max(dst_h, 1);
  s.dst.rgba.resize(static_cast<size_t>(s.dst.width) * s.dst.height * 4);
  s.tx = MakeTaps(s.src_w, s.dst.width);
  s.ty = MakeTaps(s.src_h, s.dst.height);
  s.srow.resize(static_cast<size_t>(s.src_w) * 4);
  s.hrow.resize(static_cast<size_t>(s.dst.width) * 4);
}

RowResizer::~RowResizer() = default;

void RowResizer::Push(const uint8_t* row) {
  State& s = *s_;
  if (s.y >= s.src_h) return;
  for (size_t i = 0; i < s.srow.size(); ++i) s.srow[i] = row[i];
  s.hpass();
  s.openUpTo(s.y);
  // The taps of one destination row run over consecutive source rows, in
  // order: the sums add up in the order a whole-picture pass adds them.
  for (auto& [d, acc] : s.open) {
    int k = s.y - s.ty.first[d];
    if (k < 0 || k >= s.ty.count[d]) continue;
    float wk = s.ty.weights[static_cast<size_t>(d) * s.ty.stride + k];
    for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * s.hrow[i];
  }
  ++s.y;
  s.closeBefore(s.y);
}

Image RowResizer::Finish() {
  State& s = *s_;
  s.openUpTo(s.src_h);
  while (!s.open.empty()) {
    s.emit(s.open.front().first, s.open.front().second);
    s.open.pop_front();
  }
  return std::move(s.dst);
}

Image ResizeCatmullRom(const Image& src, int width, int height) {
  RowResizer r(src.width, src.height, width, height);
  const size_t row_len = static_cast<size_t>(src.width) * 4;
  for (int y = 0; y < src.height; ++y) r.Push(&src.rgba[row_len * y]);
  return r.Finish();
}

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
  if (static_cast<int64_t>(d.width) * d.height > kMaxPreviewPixels) {
    double fit = std::sqrt(static_cast<double>(kMaxPreviewPixels) / (static_cast<double>(d.width) * d.height));
    d.width = std::max(1, static_cast<int>(d.width * fit));
    d.height = std::max(1, static_cast<int>(d.height * fit));
    d.scaled = true;
  }
  return d;
}

}  // namespace ferrow::image
