/*
 * Checks the image module against fixed expectations: the preview-size rule on a table of cases,
 * PNG and JPEG round trips of a generated gradient, refusal of unknown or cut input, and
 * Catmull-Rom resizing of flat and linear pictures.
 */
#include <gtest/gtest.h>

#include "image/image.h"
#include "image/pictures.h"

namespace ferrow::image {
namespace {

// The cases expect truncation: 1280x6000 into 2000x2000 gives 1280·2000/6000 = 426.67, so 426. A
// limit of zero or less leaves that side unbounded, so 1280x720 under 640x0 scales by width alone
// to 640x360.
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
  EXPECT_EQ(back->rgba, g.rgba);

  auto jpeg = EncodeJPEG(g, 60);
  ASSERT_TRUE(jpeg);
  // A JPEG stream opens with the FF D8 start marker, then the FF of its next marker.
  ASSERT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  auto dj = DecodeImage(*jpeg);
  ASSERT_TRUE(dj) << dj.error().message();
  EXPECT_EQ(dj->width, 37);
  EXPECT_EQ(dj->height, 21);
  // Lossy, but close on a smooth picture.
  int worst = 0;
  // Subtracting uint8_t values promotes them to int, so a negative difference gives its true size.
  for (size_t i = 0; i < g.rgba.size(); ++i) worst = std::max(worst, std::abs(g.rgba[i] - dj->rgba[i]));
  EXPECT_LT(worst, 40);

  EXPECT_EQ(DecodeImage("GIF89a").error().message(), "image: unknown format");
  // A PNG cut in half must fail rather than decode the rows it has.
  EXPECT_FALSE(DecodeImage(png->substr(0, png->size() / 2)));
  EXPECT_FALSE(DecodeImage("\xFF\xD8\xFF\xE0garbage"));
}

TEST(ImageTest, CatmullRomKeepsFlatAndLinearPictures) {
  Image flat{64, 48, {}};
  for (int i = 0; i < 64 * 48; ++i) flat.rgba.insert(flat.rgba.end(), {200, 100, 50, 255});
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
  // Output x averages source pixels 2x and 2x+1, so it expects 2x+0.5. The 0.51 tolerance allows
  // rounding to a whole byte.
  for (int x = 4; x < 124; ++x) EXPECT_NEAR(r.rgba[static_cast<size_t>(x) * 4], 2 * x + 0.5, 0.51) << x;
}

}  // namespace
}  // namespace ferrow::image
