/*
 * Tests how screenshot and PDF results are turned into answer blocks, and how artifacts are
 * uploaded to an HttpStore that serves canned answers. SetUp sets up the three-step upload:
 * presign returns a file ID and a URL back into the same store, the PUT to that URL takes the raw
 * bytes, and complete returns the artifact URI that shows up in the note. The tests check preview
 * scaling and JPEG re-encoding, the exact requests sent, and the fallback answers when there is no
 * mission, no token, a failed upload or undecodable data.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "image/image.h"
#include "image/pictures.h"
#include "skills/screenshot_preview.h"
#include "skills/workdir.h"
#include "support/http_store.h"

namespace ferrow::skills {
namespace {

using image::PNGOf;
using testing::HttpStore;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = std::make_shared<config::TokenHolder>("tok");
    // The presigned URL is built from store_.base(), so the PUT of the file bytes also lands in
    // this store and is recorded.
    store_.Set("/api/missions/m1/artifacts/presign",
               {200, R"({"file_id":"f1","presigned_url":")" + store_.base() + R"(/put?sig=z"})"});
    store_.Set("/put?sig=z", {200, ""});
    store_.Set("/api/missions/m1/artifacts/f1/complete", {200, R"({"artifact_id":"a1","uri":"artifact:///m1/a1"})"});
  }
  HttpStore store_;
  std::shared_ptr<config::TokenHolder> token_;
};

// A 1280×6000 capture is scaled to 2000 pixels high, which gives a width of 1280 × 2000 / 6000 ≈
// 426.7, cut to 426.
TEST_F(PreviewTest, TallCaptureIsUploadedWholeAndPreviewedSmall) {
  std::string png = PNGOf(1280, 6000);
  Context ctx = WithMissionID(Context(), "m1");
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
  auto preview = image::DecodeImage(*jpeg);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->width, 426);
  EXPECT_EQ(preview->height, 2000);
  EXPECT_EQ((*blocks)[1].Text,
            "📸 Screenshot 1280x6000 (preview 426x2000)\n📁 Full resolution artifact: artifact:///m1/a1\n"
            "💡 Use save_artifact to download for detailed inspection");
  auto seen = store_.Seen();
  std::string requests;  // what came, should more or fewer come
  for (const auto& r : seen) requests += r.method.empty() ? "(not an HTTP request)\n" : r.method + " " + r.target + "\n";
  // Three requests, in order: presign, PUT of the PNG, complete.
  ASSERT_EQ(seen.size(), 3u) << requests;
  EXPECT_EQ(seen[0].body, R"({"content_type":"image/png","filename":"screenshot.png"})");
  // The full-size PNG is uploaded as is; only the inline preview is scaled and re-encoded.
  EXPECT_EQ(seen[1].body, png);
  EXPECT_EQ(seen[2].body, R"({"file_size":)" + std::to_string(png.size()) + R"(,"title":"Browser Screenshot"})");
}

// With no mission ID, or with an empty token, no upload is tried and the note has no artifact
// lines; a max width of 640 halves 1280×720 to 640×360.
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
  EXPECT_TRUE(store_.Seen().empty());
}

TEST_F(PreviewTest, FailuresOfUploadAndDecodingDoNotFailTheAnswer) {
  // The presign returns 500, and the data is not a picture: neither failure makes the call fail.
  store_.Set("/api/missions/m1/artifacts/presign", {500, "down"});
  Context ctx = WithMissionID(Context(), "m1");
  std::string junk = base64::Encode("not a picture");
  auto blocks = uploadAndPreviewScreenshot(ctx, log::Logger(), store_.base(), token_, junk, 0, "image/png", 0);
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 2u);
  // Data that cannot be decoded as an image is passed through unchanged, with its given MIME type.
  EXPECT_EQ((*blocks)[0].Data, junk);
  EXPECT_EQ((*blocks)[0].MimeType, "image/png");
  EXPECT_EQ((*blocks)[1].Text, "⚠️ artifact upload failed: presign returned 500: down");

  // Bad base64, in contrast, fails the whole call.
  auto bad = uploadAndPreviewScreenshot(ctx, log::Logger(), store_.base(), token_, "@@@", 0, "image/png", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "base64 decode failed: illegal base64 data at input byte 0");
}

TEST_F(PreviewTest, PDFWithoutUploadComesBackInline) {
  std::string pdf = "%PDF-1.4 tiny";
  std::string b64 = base64::Encode(pdf);
  // "%PDF-1.4 tiny" is 13 bytes, which is the count shown in the text.
  std::string inline_text = "📄 PDF generated (13 bytes, base64-encoded)\n⚠️ Could not upload as artifact — raw data returned";
  // Any presign status other than 200 is treated as a failed upload, even 201.
  store_.Set("/api/missions/m1/artifacts/presign", {201, "made"});
  struct Case {
    Context ctx;
    size_t requests;
  } cases[] = {
      {WithMissionID(Context(), "m1"), 1},  // the presign answered 201 fails the upload
      {Context(), 0},                       // no mission: no upload tried
  };
  for (const auto& c : cases) {
    size_t before = store_.Seen().size();
    log::MemorySink sink;
    auto blocks = handlePDFResult(c.ctx, log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()),
                                  store_.base(), token_, b64);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].Text, inline_text);
    EXPECT_EQ((*blocks)[1].Text, b64);
    EXPECT_EQ(store_.Seen().size() - before, c.requests);
    // One failure is logged for each upload attempt, while the inline fallback is logged in both
    // cases.
    EXPECT_EQ(sink.find("PDF artifact upload failed").size(), c.requests);
    EXPECT_EQ(sink.find("Returning PDF as inline base64 (no artifact upload available)").size(), 1u);
  }
  auto bad = handlePDFResult(Context(), log::Logger(), store_.base(), token_, "%%");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("base64 decode failed: ")) << bad.error().message();
}

}  // namespace
}  // namespace ferrow::skills
