// browser_cdp and screenshot through the client's skill set, against the
// real Chromium and the platform's artifact endpoints (a loopback store).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>

#include "base/base64.h"
#include "browser_fixture.h"
#include "client/client.h"
#include "main/compose.h"
#include "image/image.h"
#include "skills/registry.h"
#include "skills/screenshot_preview.h"
#include "skills/workdir.h"
#include "support/http_store.h"

namespace ferrow::client {
namespace {

using testing::Eventually;
using namespace std::chrono_literals;

// The page colour of the solid pages.
constexpr uint8_t kR = 10, kG = 200, kB = 30;

// With zero margins the whole viewport and document have the one colour. `height` sets the
// document's height: 10 fits in the viewport, while 3000 gives a 1280x3000 full-page capture.
std::string SolidPage(int height) {
  return fmt::format(
      "<html><head><style>html,body{{margin:0;background:rgb({},{},{})}}</style></head>"
      "<body><div style=\"height:{}px\"></div></body></html>",
      kR, kG, kB, height);
}

// Every pixel within `tol` of the colour.
::testing::AssertionResult AllNear(const image::Image& img, uint8_t r, uint8_t g, uint8_t b, int tol) {
  // Steps four bytes per pixel and ignores alpha. The first pixel out of tolerance is reported by
  // coordinates: byte 5128 is pixel 1282, which is (2,1) at width 1280. An empty image passes.
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    // The uint8_t values are promoted to int, so the difference can be negative before abs.
    if (std::abs(img.rgba[i] - r) > tol || std::abs(img.rgba[i + 1] - g) > tol || std::abs(img.rgba[i + 2] - b) > tol) {
      size_t px = i / 4;
      return ::testing::AssertionFailure() << "pixel (" << px % img.width << "," << px / img.width << ") is "
                                           << int(img.rgba[i]) << "," << int(img.rgba[i + 1]) << ","
                                           << int(img.rgba[i + 2]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Failures are recorded as non-fatal and an empty Image is returned, so later size checks fail
// instead of crashing.
image::Image Decode(const std::string& b64) {
  auto bytes = base64::Decode(b64);
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  auto img = image::DecodeImage(*bytes);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : image::Image{};
}

class ScreenshotTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    store_.Set("/api/missions/m1/artifacts/presign",
               {200, R"({"file_id":"f1","presigned_url":")" + store_.base() + R"(/put?sig=z","s3_key":"k"})"});
    store_.Set("/put?sig=z", {204, ""});
    store_.Set("/api/missions/m1/artifacts/f1/complete", {200, R"({"artifact_id":"a1","uri":"artifact:///m1/a1"})"});
    config::Config cfg;
    cfg.EnableBrowser = true;
    cfg.ServerURL = "ws://127.0.0.1:" + std::to_string(store_.port()) + "/ws/runner";
    // The holder is kept in token_ so a test can swap the token;
    // ViewportCaptureIsUploadedAndPreviewed shows the new value is used on the next call.
    cfg.RESTAuthTokenHolder = std::make_shared<config::TokenHolder>("tok");
    token_ = cfg.RESTAuthTokenHolder;
    client_ = std::make_unique<Client>(log::Logger(), cfg, skills::NewRegistry(log::Logger()));
    client_->CreateBrowserManager(app::BrowserSkills(log::Logger(), cfg));
    client_->StartBrowser(run_);
    // BrowserManager is null after a failed start (see FailedStartRegistersNoBrowserSkill), so
    // everything below needs this to hold.
    ASSERT_TRUE(client_->BrowserManager()) << "the browser did not start";
    mgr_ = client_->BrowserManager();
    // Pages are loaded only after the browser has an active tab.
    ASSERT_TRUE(Eventually([&] { return !mgr_->ActiveTargetID().empty(); }));
    server_.Add("/solid", {"text/html", SolidPage(10)});
    server_.Add("/tall", {"text/html", SolidPage(3000)});
    // A white page with one blue box at (100,50), 300 by 200.
    server_.Add("/box", {"text/html",
                         "<html><body style=\"margin:0;background:#fff\"><div style=\"position:absolute;left:100px;"
                         "top:50px;width:300px;height:200px;background:rgb(0,0,255)\"></div></body></html>"});
  }
  void TearDown() override {
    // client_ is null when the base fixture skipped before creating it.
    if (client_) {
      client_->StopBrowser();
      client_.reset();
    }
    BrowserTest::TearDown();
  }

  Result<skills::Blocks> Call(const std::string& skill, const json& args, const Context& ctx = Context()) {
    // Every skill call runs through the registry with a 30-second limit on the caller's context.
    return client_->SkillRegistry()->Execute(ctx.with_timeout(30s), skill, "", args);
  }
  // Loads `path` in the active tab, at a viewport of 1280 by 720 without
  // scroll bars, and waits until the page is complete.
  // Loads `path` at 1280x720 in the tab that `ctx`'s requests go to.
  void Load(const std::string& path, const Context& ctx = Context()) {
    // Both overrides must answer "{}", which fixes every later capture at 1280x720 with no scroll
    // bars eating width.
    for (auto [method, params] : {std::pair{"Emulation.setDeviceMetricsOverride",
                                            R"({"width":1280,"height":720,"deviceScaleFactor":1,"mobile":false})"},
                                  std::pair{"Emulation.setScrollbarsHidden", R"({"hidden":true})"}}) {
      auto r = Call("browser_cdp", json{{"method", method}, {"params", params}}, ctx);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->at(0).Text, "{}") << method;
    }
    // params is sent as JSON text, because browser_cdp ignores params given as an object (see
    // RawCommandsAndTheirErrors). A successful navigate reply contains a frameId.
    auto nav = Call("browser_cdp", json{{"method", "Page.navigate"}, {"params", json{{"url", server_.URL(path)}}.dump()}},
                    ctx);
    ASSERT_TRUE(nav && nav->at(0).Text.find("frameId") != std::string::npos)
        << (nav ? nav->at(0).Text : nav.error().message());
    // Waits for document.readyState to be "complete" in the same tab, so a capture never sees a
    // half-loaded page.
    ASSERT_TRUE(Eventually([&] {
      auto r = Call("browser_cdp", json{{"method", "Runtime.evaluate"},
                                        {"params", R"({"expression":"document.readyState","returnByValue":true})"}},
                    ctx);
      return r && r->at(0).Text.find("\"complete\"") != std::string::npos;
    }));
  }
  // A request of mission `m`, whose context and tab are made first (as tool
  // dispatch makes them).
  Context MissionRequest(const std::string& m) {
    // Creates the mission's browser context and waits for its tab's session. The returned context
    // carries both the mission id and the browser context id; the latter is empty if creation
    // failed.
    auto bc = mgr_->GetOrCreateContext(m);
    EXPECT_TRUE(bc) << bc.error().message();
    EXPECT_TRUE(Eventually([&] { return !mgr_->GetMissionSessionID(m).empty(); }));
    return skills::WithBrowserContext(skills::WithMissionID(Context(), m), bc ? *bc : "");
  }
  // The requests the store saw, by kind.
  std::vector<testing::SeenRequest> Uploads(const std::string& target) const {
    std::vector<testing::SeenRequest> out;
    for (auto& s : store_.Seen()) {
      // Matches the full target including the query, so "/put?sig=z" selects exactly the presigned
      // PUTs.
      if (s.target == target) out.push_back(s);
    }
    return out;
  }

  testing::HttpStore store_;
  std::shared_ptr<config::TokenHolder> token_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<browser::Manager> mgr_;
};

TEST_F(ScreenshotTest, RawCommandsAndTheirErrors) {
  // Both skills are registered once the browser has started.
  for (const char* name : {"browser_cdp", "screenshot"}) EXPECT_TRUE(client_->SkillRegistry()->Resolve(name, "")) << name;
  Load("/solid");

  auto eval = Call("browser_cdp", json{{"method", "Runtime.evaluate"},
                                       {"params", R"({"expression":"6*7","returnByValue":true})"}});
  ASSERT_TRUE(eval) << eval.error().message();
  ASSERT_EQ(eval->size(), 1u);
  EXPECT_EQ(json::parse(eval->at(0).Text)["result"]["value"], 42) << eval->at(0).Text;

  // 1280x720 here confirms that Load's viewport override took effect.
  auto metrics = Call("browser_cdp", json{{"method", "Page.getLayoutMetrics"}});
  ASSERT_TRUE(metrics) << metrics.error().message();
  json m = json::parse(metrics->at(0).Text);
  EXPECT_EQ(m["cssLayoutViewport"]["clientWidth"], 1280) << m.dump();
  EXPECT_EQ(m["cssLayoutViewport"]["clientHeight"], 720) << m.dump();

  // A DevTools error reply is the answer, as the browser gave it.
  auto unknown = Call("browser_cdp", json{{"method", "Nope.nothing"}});
  ASSERT_TRUE(unknown) << unknown.error().message();
  json err = json::parse(unknown->at(0).Text);
  EXPECT_EQ(err["code"], -32601) << err.dump();
  EXPECT_EQ(err["message"], "'Nope.nothing' wasn't found");

  // Parameters given as an object (not a text) are not sent: Runtime.evaluate
  // then misses its expression.
  auto as_object = Call("browser_cdp", json{{"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}}});
  ASSERT_TRUE(as_object) << as_object.error().message();
  EXPECT_EQ(json::parse(as_object->at(0).Text)["code"], -32602) << as_object->at(0).Text;

  // Malformed arguments fail the call itself rather than returning a DevTools error. Messages are
  // compared by prefix, so the truncated-JSON case checks only "invalid params JSON: ".
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "method parameter is required"},
      {json{{"method", 7}}, "method parameter is required"},
      {json{{"method", ""}, {"params", "{}"}}, "method parameter is required"},
      {json{{"method", "Runtime.evaluate"}, {"params", "{\"expression\":"}}, "invalid params JSON: "},
      {json{{"method", "Runtime.evaluate"}, {"params", "[1]"}},
       "invalid params JSON: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto r = Call("browser_cdp", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(ScreenshotTest, NewTabsOfAMissionOpenInItsContext) {
  auto mission_ctx = mgr_->GetOrCreateContext("m1");
  ASSERT_TRUE(mission_ctx) << mission_ctx.error().message();
  // A second browser context is made directly over DevTools, outside any mission, to show that an
  // explicit browserContextId is kept.
  auto other = mgr_->SendCDP(Context(), "Target.createBrowserContext", json{{"disposeOnDetach", true}}, "");
  ASSERT_TRUE(other);
  std::string other_ctx = json::parse(*other)["browserContextId"];
  // ctx names only the mission's browser context, with no mission id.
  Context ctx = skills::WithBrowserContext(Context(), *mission_ctx);

  // Polls the target list until the new target shows up with a context. The result of Eventually
  // is ignored, so a target that never appears yields "" and the EXPECT_EQ below fails.
  auto contextOf = [&](const std::string& target) {
    std::string found;
    Eventually([&] {
      for (const auto& t : mgr_->Targets()->List()) {
        if (t.TargetID == target) found = t.BrowserContextID;
      }
      return !found.empty();
    });
    return found;
  };
  // Returns the new targetId, or "" when the call failed.
  auto open = [&](const std::string& params) {
    auto r = Call("browser_cdp", json{{"method", "Target.createTarget"}, {"params", params}}, ctx);
    EXPECT_TRUE(r) << r.error().message();
    return r ? json::parse(r->at(0).Text).value("targetId", "") : std::string();
  };
  EXPECT_EQ(contextOf(open(R"({"url":"about:blank"})")), *mission_ctx);
  EXPECT_EQ(contextOf(open(R"({"url":"about:blank","browserContextId":")" + other_ctx + "\"}")), other_ctx);
}

TEST_F(ScreenshotTest, AMissionWorksOnItsOwnTab) {
  // Load has no mission context here, so /solid goes to the browser-wide active tab.
  Load("/solid");
  ASSERT_TRUE(mgr_->GetOrCreateContext("m1"));
  ASSERT_TRUE(Eventually([&] { return !mgr_->GetMissionSessionID("m1").empty(); }));
  Context ctx = skills::WithMissionID(Context(), "m1");
  // With a mission id in the context, the navigation goes to m1's tab, not the active one.
  auto nav = Call("browser_cdp", json{{"method", "Page.navigate"}, {"params", json{{"url", server_.URL("/box")}}.dump()}},
                  ctx);
  ASSERT_TRUE(nav) << nav.error().message();
  // The mission's tab shows the box; the browser-wide active tab keeps its page.
  json region{{"x", 100}, {"y", 50}, {"width", 300}, {"height", 200}};
  // The navigation isn't followed by a readyState wait, so the capture is retried until the region
  // shows the blue box.
  ASSERT_TRUE(Eventually([&] {
    auto r = Call("screenshot", region, ctx);
    return r && AllNear(Decode(r->at(0).Data), 0, 0, 255, 8);
  }));
  // The same region on the active tab is still the solid page's colour.
  auto active = Call("screenshot", region);
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_TRUE(AllNear(Decode(active->at(0).Data), kR, kG, kB, 8));
}

TEST_F(ScreenshotTest, ViewportCaptureIsUploadedAndPreviewed) {
  Context ctx = MissionRequest("m1");
  Load("/solid", ctx);
  auto r = Call("screenshot", json::object(), ctx);
  ASSERT_TRUE(r) << r.error().message();
  // A mission capture gives two blocks: the preview image, then the text with the artifact link.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).Type, "image");
  EXPECT_EQ(r->at(0).MimeType, "image/jpeg");
  EXPECT_EQ(r->at(0).SourceType, "base64");
  image::Image preview = Decode(r->at(0).Data);
  EXPECT_EQ(preview.width, 1280);
  EXPECT_EQ(preview.height, 720);
  EXPECT_TRUE(AllNear(preview, kR, kG, kB, 8));  // JPEG 60
  EXPECT_EQ(r->at(1).Text,
            "📸 Screenshot 1280x720\n📁 Full resolution artifact: artifact:///m1/a1\n"
            "💡 Use save_artifact to download for detailed inspection");

  // The store received the full-resolution PNG, unchanged.
  auto presign = Uploads("/api/missions/m1/artifacts/presign");
  ASSERT_EQ(presign.size(), 1u);
  EXPECT_EQ(presign[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(presign[0].body, R"({"content_type":"image/png","filename":"screenshot.png"})");
  auto put = Uploads("/put?sig=z");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].headers.count("authorization"), 0u);
  auto full = image::DecodeImage(put[0].body);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(put[0].body.starts_with("\x89PNG"));
  EXPECT_EQ(full->width, 1280);
  EXPECT_EQ(full->height, 720);
  // The stored PNG is lossless, so a tolerance of 1 holds where the JPEG preview needs 8.
  EXPECT_TRUE(AllNear(*full, kR, kG, kB, 1));
  auto complete = Uploads("/api/missions/m1/artifacts/f1/complete");
  ASSERT_EQ(complete.size(), 1u);
  // The file size reported on completion equals the bytes actually PUT.
  EXPECT_EQ(complete[0].body,
            R"({"file_size":)" + std::to_string(put[0].body.size()) + R"(,"title":"Browser Screenshot"})");

  // A refreshed token is read at the next call; a failed upload is told in
  // the text and fails nothing.
  token_->Set("tok2");
  store_.Set("/api/missions/m1/artifacts/presign", {500, "down"});
  // With max_width 640 the 1280x720 capture is scaled by 640/1280 = 0.5 to a 640x360 preview. The
  // failed presign only adds a warning line, and the call still succeeds.
  auto failed = Call("screenshot", json{{"max_width", 640}}, ctx);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->at(1).Text, "📸 Screenshot 1280x720 (preview 640x360)\n⚠️ artifact upload failed: presign returned 500: down");
  // The failed presign request already carried the refreshed token.
  EXPECT_EQ(Uploads("/api/missions/m1/artifacts/presign").back().headers["authorization"], "Bearer tok2");
  image::Image small = Decode(failed->at(0).Data);
  EXPECT_EQ(small.width, 640);
  EXPECT_EQ(small.height, 360);
  EXPECT_TRUE(AllNear(small, kR, kG, kB, 8));

  // Without a mission nothing is uploaded and there is no note.
  Load("/solid");
  size_t seen = store_.Seen().size();
  // With no mission nothing is uploaded. A max_width of 0 and a max_height of -3 leave the text
  // without a preview size.
  auto plain = Call("screenshot", json{{"max_width", 0}, {"max_height", -3}});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->at(1).Text, "📸 Screenshot 1280x720");
  EXPECT_EQ(store_.Seen().size(), seen);
}

// On the 3000-tall page the default preview is 2000 high, so the width becomes 1280·2000/3000 =
// 853. With max_height 600 it is 1280·600/3000 = 256. A string "true" for full_page and a width
// without a height both give a plain viewport capture. String and fractional coordinates are
// accepted, and the clip at y 2500.7 is 300x200. Every case is checked for the page colour only,
// since the page is one colour throughout.
TEST_F(ScreenshotTest, FullPageRegionsAndOptions) {
  Load("/tall");
  struct Case {
    json args;
    int w, h;
    std::string text;
  } cases[] = {
      {json{{"full_page", true}}, 1280, 3000, "📸 Screenshot 1280x3000 (preview 853x2000)"},
      {json{{"full_page", true}, {"max_height", 600}}, 1280, 3000, "📸 Screenshot 1280x3000 (preview 256x600)"},
      {json{{"full_page", "true"}}, 1280, 720, "📸 Screenshot 1280x720"},  // only a boolean counts
      {json{{"width", 300}}, 1280, 720, "📸 Screenshot 1280x720"},         // no clip without a height
      {json{{"x", "40"}, {"y", 2500.7}, {"width", "300"}, {"height", 200}}, 300, 200, "📸 Screenshot 300x200"},
  };
  for (const auto& c : cases) {
    auto r = Call("screenshot", c.args);
    ASSERT_TRUE(r) << c.args.dump() << ": " << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(1).Text, c.text) << c.args.dump();
    image::Image img = Decode(r->at(0).Data);
    EXPECT_TRUE(AllNear(img, kR, kG, kB, 8)) << c.args.dump();
  }

  // A region is exactly the box it names.
  Load("/box");
  // The 300x200 box with max_width 150 is halved to a 150x100 preview, and every pixel is the
  // box's blue.
  auto box = Call("screenshot", json{{"x", 100}, {"y", 50}, {"width", 300}, {"height", 200}, {"max_width", 150}});
  ASSERT_TRUE(box) << box.error().message();
  EXPECT_EQ(box->at(1).Text, "📸 Screenshot 300x200 (preview 150x100)");
  image::Image img = Decode(box->at(0).Data);
  EXPECT_EQ(img.width, 150);
  EXPECT_TRUE(AllNear(img, 0, 0, 255, 8));

  // A named tab; an unknown one.
  std::string active = mgr_->ActiveTargetID();
  // A 50x20 clip at (120,60) lies inside the box, taken from the active tab by its id.
  auto named = Call("screenshot", json{{"target_id", active}, {"width", 50}, {"height", 20}, {"x", 120}, {"y", 60}});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->at(1).Text, "📸 Screenshot 50x20");
  // The unknown id contains a quote, which the message shows escaped inside the quoted id.
  auto unknown = Call("screenshot", json{{"target_id", "NO\"PE"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no active session for target_id \"NO\\\"PE\" — switch to it first with tab_switch");
}

// Captures far above what a whole decoded picture may hold (2^26 pixels)
// still reach the agent as a bounded JPEG preview: rows stream into the
// downscaler (PNG) or are decoded scaled down (JPEG). One capture per test:
// each takes the browser a long while on two loaded cores.
struct HugeCapture {
  // `pw` and `ph` are the expected preview size; `text` is the expected second block.
  const char* name;
  std::string skill;
  json args;
  std::string text;
  int pw, ph;
};

// FullPage: 1280x60000 shrinks to 2000 high, so it is 1280·2000/60000 = 42 wide.
// FullPageInAHugeBox: 598·28043 = 16,769,714 pixels, just under the 2^24 = 16,777,216 limit.
// RawJpegClip sends the capture straight through browser_cdp as a JPEG and gets the same 2000x2000
// preview as the PNG clip.
const HugeCapture kHugeCaptures[] = {
    {"FullPage", "screenshot", json{{"full_page", true}}, "📸 Screenshot 1280x60000 (preview 42x2000)", 42, 2000},
    {"LargeClip", "screenshot", json{{"x", 0}, {"y", 0}, {"width", 9000}, {"height", 9000}},
     "📸 Screenshot 9000x9000 (preview 2000x2000)", 2000, 2000},
    // However large a box the caller asks for, the preview holds at most
    // 2^24 pixels.
    {"FullPageInAHugeBox", "screenshot", json{{"full_page", true}, {"max_width", 100000}, {"max_height", 100000}},
     "📸 Screenshot 1280x60000 (preview 598x28043)", 598, 28043},
    {"RawJpegClip", "browser_cdp",
     json{{"method", "Page.captureScreenshot"},
          {"params", R"({"format":"jpeg","captureBeyondViewport":true,
                         "clip":{"x":0,"y":0,"width":9000,"height":9000,"scale":1}})"}},
     "📸 Screenshot 9000x9000 (preview 2000x2000)", 2000, 2000},
};

// Reuses ScreenshotTest's browser and store, with the parameter as an index into kHugeCaptures.
class HugeScreenshotTest : public ScreenshotTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HugeScreenshotTest, ReachesTheAgentAsAPreview) {
  const HugeCapture& c = kHugeCaptures[GetParam()];
  // The 60000-pixel page is registered here, not in SetUp, so only these tests load it.
  server_.Add("/long", {"text/html", SolidPage(60000)});
  Load("/long");
  auto r = Call(c.skill, c.args);
  ASSERT_TRUE(r) << c.args.dump() << ": " << r.error().message();
  ASSERT_EQ(r->size(), 2u) << c.args.dump();
  EXPECT_EQ(r->at(0).MimeType, "image/jpeg");
  EXPECT_EQ(r->at(1).Text, c.text) << c.args.dump();
  image::Image img = Decode(r->at(0).Data);
  EXPECT_EQ(img.width, c.pw);
  EXPECT_EQ(img.height, c.ph);
  EXPECT_TRUE(AllNear(img, kR, kG, kB, 8)) << c.args.dump();
}

// One instantiation per table entry, each named after the entry.
INSTANTIATE_TEST_SUITE_P(Captures, HugeScreenshotTest, ::testing::Range<size_t>(0, std::size(kHugeCaptures)),
                         [](const ::testing::TestParamInfo<size_t>& i) { return kHugeCaptures[i.param].name; });

TEST_F(ScreenshotTest, CapturesAndPDFsThroughRawCommands) {
  Context ctx = MissionRequest("m1");
  Load("/solid", ctx);

  // A JPEG capture keeps the artifact's file name and is typed as JPEG.
  auto jpeg = Call("browser_cdp", json{{"method", "Page.captureScreenshot"}, {"params", R"({"format":"jpeg"})"}}, ctx);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  ASSERT_EQ(jpeg->size(), 2u);
  EXPECT_EQ(jpeg->at(1).Text,
            "📸 Screenshot 1280x720\n📁 Full resolution artifact: artifact:///m1/a1\n"
            "💡 Use save_artifact to download for detailed inspection");
  EXPECT_TRUE(AllNear(Decode(jpeg->at(0).Data), kR, kG, kB, 10));
  EXPECT_EQ(Uploads("/api/missions/m1/artifacts/presign").back().body,
            R"({"content_type":"image/jpeg","filename":"screenshot.png"})");
  EXPECT_TRUE(Uploads("/put?sig=z").back().body.starts_with("\xFF\xD8\xFF"));

  // A PDF with a mission gives one text block. The stored upload starts with "%PDF-", and its size
  // appears in both the text and the completion body.
  auto pdf = Call("browser_cdp", json{{"method", "Page.printToPDF"}}, ctx);
  ASSERT_TRUE(pdf) << pdf.error().message();
  ASSERT_EQ(pdf->size(), 1u);
  std::string stored = Uploads("/put?sig=z").back().body;
  EXPECT_TRUE(stored.starts_with("%PDF-"));
  EXPECT_EQ(pdf->at(0).Text, fmt::format("📄 PDF generated ({} bytes)\n📁 Artifact: artifact:///m1/a1\n💡 Use "
                                         "save_artifact to download",
                                         stored.size()));
  EXPECT_EQ(Uploads("/api/missions/m1/artifacts/presign").back().body,
            R"({"content_type":"application/pdf","filename":"page.pdf"})");
  EXPECT_EQ(Uploads("/api/missions/m1/artifacts/f1/complete").back().body,
            R"({"file_size":)" + std::to_string(stored.size()) + R"(,"title":"Browser PDF"})");

  // Without a mission the PDF comes back inline.
  auto inline_pdf = Call("browser_cdp", json{{"method", "Page.printToPDF"}});
  ASSERT_TRUE(inline_pdf) << inline_pdf.error().message();
  ASSERT_EQ(inline_pdf->size(), 2u);
  auto bytes = base64::Decode(inline_pdf->at(1).Text);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("%PDF-"));
  EXPECT_EQ(inline_pdf->at(0).Text, fmt::format("📄 PDF generated ({} bytes, base64-encoded)\n⚠️ Could not upload as "
                                                "artifact — raw data returned",
                                                bytes->size()));

  // A DevTools error to a capture: browser_cdp answers it, screenshot fails.
  auto bad = Call("browser_cdp", json{{"method", "Page.captureScreenshot"}, {"params", R"({"format":"tiff"})"}});
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_TRUE(json::parse(bad->at(0).Text).contains("code")) << bad->at(0).Text;
  // The browser refuses a region it cannot allocate.
  auto huge = Call("browser_cdp", json{{"method", "Page.captureScreenshot"},
                                       {"params", R"({"clip":{"x":0,"y":0,"width":200000,"height":200000,"scale":1}})"}});
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(json::parse(huge->at(0).Text)["code"], -32000) << huge->at(0).Text;
  // The skill fails on such a region: with the browser's refusal, or, where a small machine's browser gives
  // up on the allocation and drops its link, with the closed link (the manager relaunches it on next use).
  auto refused = Call("screenshot", json{{"width", 200000}, {"height", 200000}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::AnyOf(::testing::Eq("failed to parse screenshot response"),
                             ::testing::StartsWith("CDP error: CDP connection closed")));
}

TEST(ScreenshotNoBrowserTest, SkillsOfAManagerWithoutBrowser) {
  // A manager with an empty URL that is never started. Both skills fail with the "CDP error:"
  // prefix, except that a screenshot naming target_id fails with the bare message.
  auto mgr = browser::NewManager(log::Logger(), "", browser::NewTargetConsoleBuffers(10),
                                 browser::NewTargetNetworkBuffers(10));
  auto token = std::make_shared<config::TokenHolder>("tok");
  auto cdp = skills::NewBrowserCDPSkill(log::Logger(), mgr, "", token);
  auto shot = skills::NewScreenshotSkill(log::Logger(), mgr, "", token);
  auto r = cdp->Execute(Context(), json{{"method", "Page.getLayoutMetrics"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CDP error: browser not connected");
  r = shot->Execute(Context(), json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CDP error: browser not connected");
  r = shot->Execute(Context(), json{{"target_id", "T1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "browser not connected");

  EXPECT_EQ(cdp->Name(), "browser_cdp");
  // browser_cdp's schema requires method and params; screenshot's requires nothing.
  EXPECT_EQ(cdp->Schema()["required"], json::array({"method", "params"}));
  EXPECT_EQ(shot->Name(), "screenshot");
  EXPECT_FALSE(shot->Schema().contains("required"));
  EXPECT_EQ(shot->Schema()["properties"]["full_page"]["type"], "boolean");
  EXPECT_EQ(shot->Schema()["properties"]["max_width"]["type"], "integer");
}

TEST(ScreenshotNoBrowserTest, FailedStartRegistersNoBrowserSkill) {
  config::Config cfg;
  // The port is chosen so the connection fails at start.
  cfg.CDPUrl = "ws://127.0.0.1:1/devtools/browser/none";  // nothing listens on port 1
  cfg.ServerURL = "ws://127.0.0.1:1/ws/runner";
  log::MemorySink sink;
  Client c(log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()), cfg, skills::NewRegistry(log::Logger()));
  c.CreateBrowserManager(app::BrowserSkills(log::Logger(), cfg));
  // The manager exists before StartBrowser; the failed start removes it.
  ASSERT_TRUE(c.BrowserManager());
  Context run = Context().child();
  c.StartBrowser(run);
  EXPECT_FALSE(c.BrowserManager());
  // The failure is logged exactly once. None of the seven browser skills is registered afterwards.
  EXPECT_EQ(sink.find("Failed to connect to external CDP (continuing without browser)").size(), 1u);
  for (const char* name :
       {"browser_cdp", "screenshot", "tab_list", "tab_switch", "console_search", "network_search", "network_get"}) {
    EXPECT_FALSE(c.SkillRegistry()->Resolve(name, "")) << name;
  }
  // Cancels the child context that was handed to StartBrowser.
  run.cancel();
}

}  // namespace
}  // namespace ferrow::client
