/*
 * Tests the image helpers (PNG and JPEG coding, preview sizing, Catmull-Rom resizing) and the
 * screenshot and PDF answers built on them. PreviewTest fakes the artifact service in a local HTTP
 * store: a presign call returns a file id and a URL pointing back at the same store, the raw bytes
 * are then sent to that URL, and a complete call returns the artifact URI that the text block
 * quotes. Failures of upload or decoding turn into text in the answer; only bad base64 fails the
 * call.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "skills/image.h"
#include "skills/screenshot_preview.h"
#include "skills/workdir.h"
#include "support/http_store.h"

namespace ferrow::skills {
namespace {

using testing::HttpStore;

// An opaque picture whose red channel rises along x and green along y.
Image Gradient(int w, int h) {
  // The size is computed in size_t so that w * h * 4 cannot overflow int on large pictures.
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      // std::max(1, w - 1) keeps a one-pixel-wide picture from dividing by zero; with w = 37 the
      // last column, x = 36, gets 255.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 77;
      p[3] = 255;
    }
  return img;
}

std::string PNGOf(int w, int h) { return *EncodePNG(Gradient(w, h)); }

TEST(ImageTest, PreviewSizeFormula) {
  struct Case {
    int w, h, mw, mh, pw, ph;
    bool scaled;
  } cases[] = {
      {1280, 720, 2000, 2000, 1280, 720, false},
      {1280, 6000, 2000, 2000, 426, 2000, true},
      {1280, 720, 0, -5, 1280, 720, false},
      {1280, 720, 640, 0, 640, 360, true},
      {2000, 2000, 2000, 2000, 2000, 2000, false},
      {3000, 1000, 1000, 1000, 1000, 333, true},
      {1, 100000, 2000, 2000, 1, 2000, true},  // a side never shrinks to nothing
  };
  // A side fits the box with the aspect kept and a non-positive limit removes that bound:
  // 1280x6000 in 2000x2000 scales by 1/3, giving 1280/3 = 426.67, truncated to 426. For 1x100000
  // the width would truncate to 0 but is held at 1.
  for (const auto& c : cases) {
    PreviewDims d = PreviewSize(c.w, c.h, c.mw, c.mh);
    EXPECT_EQ(d.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.ph) << c.w << "x" << c.h;
    EXPECT_EQ(d.scaled, c.scaled);
  }
}

TEST(ImageTest, PNGAndJPEGRoundTrip) {
  Image g = Gradient(37, 21);
  auto png = EncodePNG(g);
  ASSERT_TRUE(png);
  auto back = DecodeImage(*png);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width, 37);
  // PNG is lossless, so every decoded byte must equal the source.
  EXPECT_EQ(back->rgba, g.rgba);

  auto jpeg = EncodeJPEG(g, 60);
  ASSERT_TRUE(jpeg);
  // The JPEG output must start with the format's start-of-image marker.
  ASSERT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  auto dj = DecodeImage(*jpeg);
  ASSERT_TRUE(dj) << dj.error().message();
  EXPECT_EQ(dj->width, 37);
  EXPECT_EQ(dj->height, 21);
  // Lossy, but close on a smooth picture.
  int worst = 0;
  // The subtraction happens on promoted ints, so std::abs sees the true difference; quality 60
  // must stay within 40 per channel.
  for (size_t i = 0; i < g.rgba.size(); ++i) worst = std::max(worst, std::abs(g.rgba[i] - dj->rgba[i]));
  EXPECT_LT(worst, 40);

  // An unknown signature has its own message; a truncated PNG and a JPEG header followed by junk
  // fail without a fixed message.
  EXPECT_EQ(DecodeImage("GIF89a").error().message(), "image: unknown format");
  EXPECT_FALSE(DecodeImage(png->substr(0, png->size() / 2)));
  EXPECT_FALSE(DecodeImage("\xFF\xD8\xFF\xE0garbage"));
}

TEST(ImageTest, CatmullRomKeepsFlatAndLinearPictures) {
  Image flat{64, 48, {}};
  for (int i = 0; i < 64 * 48; ++i) flat.rgba.insert(flat.rgba.end(), {200, 100, 50, 255});
  // A uniform picture must come out exactly uniform at any target size, with no ringing.
  Image f = ResizeCatmullRom(flat, 21, 17);
  ASSERT_EQ(f.rgba.size(), 21u * 17 * 4);
  for (size_t i = 0; i < f.rgba.size(); i += 4) {
    ASSERT_EQ(f.rgba[i], 200);
    ASSERT_EQ(f.rgba[i + 1], 100);
    ASSERT_EQ(f.rgba[i + 2], 50);
    ASSERT_EQ(f.rgba[i + 3], 255);
  }
  // Halving a linear ramp: away from the edges each output is the ramp at
  // the centre of its two source pixels.
  Image ramp{256, 4, {}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 256; ++x) ramp.rgba.insert(ramp.rgba.end(), {static_cast<uint8_t>(x), 0, 0, 255});
  Image r = ResizeCatmullRom(ramp, 128, 4);
  // Output x covers source pixels 2x and 2x+1, whose ramp values average 2x + 0.5; a tolerance of
  // 0.51 accepts rounding either way, and the four pixels at each end are left out.
  for (int x = 4; x < 124; ++x) EXPECT_NEAR(r.rgba[static_cast<size_t>(x) * 4], 2 * x + 0.5, 0.51) << x;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with a non-empty token, which the tests below change through the shared
    // holder.
    token_ = std::make_shared<config::TokenHolder>("tok");
    // The presigned URL is the store's own "/put" path, so the byte upload comes back to this
    // store.
    store_.Set("/api/missions/m1/artifacts/presign",
               {200, R"({"file_id":"f1","presigned_url":")" + store_.base() + R"(/put?sig=z"})"});
    store_.Set("/put?sig=z", {200, ""});
    store_.Set("/api/missions/m1/artifacts/f1/complete", {200, R"({"artifact_id":"a1","uri":"artifact:///m1/a1"})"});
  }
  HttpStore store_;
  std::shared_ptr<config::TokenHolder> token_;
};

TEST_F(PreviewTest, TallCaptureIsUploadedWholeAndPreviewedSmall) {
  std::string png = PNGOf(1280, 6000);
  Context ctx = WithMissionID(Context(), "m1");
  // Both size limits are zero, yet the preview is 426x2000, so a 2000-pixel bound still applies on
  // this path; the full PNG is uploaded unchanged.
  auto blocks = uploadAndPreviewScreenshot(ctx, log::Logger(), store_.base(), token_, base64::Encode(png), 0,
                                           "image/png", 0);
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 2u);
  const ContentBlock& img = (*blocks)[0];
  EXPECT_EQ(img.Type, "image");
  EXPECT_EQ(img.MimeType, "image/jpeg");
  EXPECT_EQ(img.SourceType, "base64");
  auto jpeg = base64::Decode(img.Data);
  ASSERT_TRUE(jpeg);
  auto preview = DecodeImage(*jpeg);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->width, 426);
  EXPECT_EQ(preview->height, 2000);
  EXPECT_EQ((*blocks)[1].Text,
            "📸 Screenshot 1280x6000 (preview 426x2000)\n📁 Full resolution artifact: artifact:///m1/a1\n"
            "💡 Use save_artifact to download for detailed inspection");
  auto seen = store_.Seen();
  // Lists each request's method and target, so a wrong count shows what arrived.
  std::string requests;  // what came, should more or fewer come
  for (const auto& r : seen) requests += r.method.empty() ? "(not an HTTP request)\n" : r.method + " " + r.target + "\n";
  // Exactly presign, put and complete, in that order: the first carries the type and file name,
  // the second the original bytes, the third the byte size and title.
  ASSERT_EQ(seen.size(), 3u) << requests;
  EXPECT_EQ(seen[0].body, R"({"content_type":"image/png","filename":"screenshot.png"})");
  EXPECT_EQ(seen[1].body, png);
  EXPECT_EQ(seen[2].body, R"({"file_size":)" + std::to_string(png.size()) + R"(,"title":"Browser Screenshot"})");
}

TEST_F(PreviewTest, WithoutUploadConditionsThereIsNoNote) {
  std::string b64 = base64::Encode(PNGOf(1280, 720));
  struct Case {
    Context ctx;
    std::string token;
    int max_w;
    std::string want;
  } cases[] = {
      {Context(), "tok", 0, "📸 Screenshot 1280x720"},
      {WithMissionID(Context(), "m1"), "", 640, "📸 Screenshot 1280x720 (preview 640x360)"},
  };
  for (const auto& c : cases) {
    token_->Set(c.token);
    auto blocks = uploadAndPreviewScreenshot(c.ctx, log::Logger(), store_.base(), token_, b64, c.max_w,
                                             "image/png", 2000);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[1].Text, c.want);
    // Re-encoded as JPEG even when not scaled.
    EXPECT_TRUE(base64::Decode((*blocks)[0].Data)->starts_with("\xFF\xD8\xFF"));
  }
  // The store is fresh per test, so an empty log proves neither case sent any request.
  EXPECT_TRUE(store_.Seen().empty());
}

TEST_F(PreviewTest, FailuresOfUploadAndDecodingDoNotFailTheAnswer) {
  store_.Set("/api/missions/m1/artifacts/presign", {500, "down"});
  Context ctx = WithMissionID(Context(), "m1");
  std::string junk = base64::Encode("not a picture");
  auto blocks = uploadAndPreviewScreenshot(ctx, log::Logger(), store_.base(), token_, junk, 0, "image/png", 0);
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 2u);
  // Data that does not decode as a picture is passed through as sent, with its original MIME type.
  EXPECT_EQ((*blocks)[0].Data, junk);
  EXPECT_EQ((*blocks)[0].MimeType, "image/png");
  // A failed presign becomes a warning that quotes the status and body, while the answer itself
  // succeeds.
  EXPECT_EQ((*blocks)[1].Text, "⚠️ artifact upload failed: presign returned 500: down");

  auto bad = uploadAndPreviewScreenshot(ctx, log::Logger(), store_.base(), token_, "@@@", 0, "image/png", 0);
  ASSERT_FALSE(bad);
  // Bad base64 is the one input that fails the whole call.
  EXPECT_EQ(bad.error().message(), "base64 decode failed: illegal base64 data at input byte 0");
}

TEST_F(PreviewTest, PDFWithoutUploadComesBackInline) {
  std::string pdf = "%PDF-1.4 tiny";
  std::string b64 = base64::Encode(pdf);
  // 13 is the byte length of "%PDF-1.4 tiny".
  std::string inline_text = "📄 PDF generated (13 bytes, base64-encoded)\n⚠️ Could not upload as artifact — raw data returned";
  // A 201 from presign counts as a failed upload, so the PDF comes back inline.
  store_.Set("/api/missions/m1/artifacts/presign", {201, "made"});
  struct Case {
    Context ctx;
    size_t requests;
  } cases[] = {
      {WithMissionID(Context(), "m1"), 1},  // the presign answered 201 fails the upload
      {Context(), 0},                       // no mission: no upload tried
  };
  for (const auto& c : cases) {
    // The store keeps requests across loop turns, so each case counts only the requests it added.
    size_t before = store_.Seen().size();
    log::MemorySink sink;
    auto blocks = handlePDFResult(c.ctx, log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()),
                                  store_.base(), token_, b64);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].Text, inline_text);
    EXPECT_EQ((*blocks)[1].Text, b64);
    EXPECT_EQ(store_.Seen().size() - before, c.requests);
    // One upload-failure log line per request tried, and the inline-return line once in each case.
    EXPECT_EQ(sink.find("PDF artifact upload failed").size(), c.requests);
    EXPECT_EQ(sink.find("Returning PDF as inline base64 (no artifact upload available)").size(), 1u);
  }
  auto bad = handlePDFResult(Context(), log::Logger(), store_.base(), token_, "%%");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("base64 decode failed: ")) << bad.error().message();
}

}  // namespace
}  // namespace ferrow::skills
