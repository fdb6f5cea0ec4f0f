// The screenshot skill on a 1920x1080 page of the real Chromium (capture,
// PNG decode, Catmull-Rom downscale, JPEG 60 encode, base64) beside its
// parts and beside libjpeg-turbo's own tools on the same pixels, in one run:
//
//   skill/full             screenshot skill, default bounds (no downscale)
//   skill/preview_960      screenshot skill with max_width 960 (downscale)
//   capture_only           Page.captureScreenshot alone (the browser's share)
//   ours/decode_resize_encode  in process, on the captured PNG
//   ours/decode_encode     in process, PNG decode and JPEG 60 of the whole picture
//   ours/png_decode, ours/resize_960x540, ours/jpeg60_encode  each step alone
//   cjpeg_q60              `cjpeg -quality 60` of the captured pixels (as PPM)
//   cjpeg_djpeg_round_trip `cjpeg -quality 60` then `djpeg` (the floor)
//
// The tools run as processes (their start-up included); wall-clock times.
// Needs Chromium and libjpeg-turbo-progs; no upload (no platform address).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "browser/manager.h"
#include "image/image.h"
#include "skills/screenshot_preview.h"
#include "resident_memory.h"

extern char** environ;

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// A page of gradients, noise and text filling 1920x1080, drawn once.
constexpr const char* kPage =
    "<html><body style='margin:0'><canvas id=c width=1920 height=1080></canvas><script>"
    "const c=document.getElementById('c').getContext('2d');"
    "const g=c.createLinearGradient(0,0,1920,1080);g.addColorStop(0,'#203080');g.addColorStop(1,'#f0a020');"
    "c.fillStyle=g;c.fillRect(0,0,1920,1080);let s=7;const r=()=>(s=(s*1103515245+12345)%2147483648)/2147483648;"
    "for(let i=0;i<4000;i++){c.fillStyle='rgba('+(r()*255|0)+','+(r()*255|0)+','+(r()*255|0)+',0.6)';"
    "c.fillRect(r()*1920,r()*1080,r()*60,r()*60);}"
    "c.fillStyle='#000';c.font='18px sans-serif';"
    "for(let y=20;y<1080;y+=24)c.fillText('The quick brown fox jumps over the lazy dog '+y,20+(y%40),y);"
    "document.title='ready';</script></body></html>";

struct Setup {
  std::string tmpdir;
  Context run = Context().child();
  std::shared_ptr<browser::Manager> mgr;
  std::shared_ptr<skills::Skill> skill;
  std::string png;  // one capture of the page
  std::string ppm;  // its pixels as a PPM file
  std::string error;
};
Setup* g_setup = nullptr;

Result<std::string> Send(const std::string& method, const json& params) {
  return g_setup->mgr->SendCDP(Context().with_timeout(30s), method, params, "");
}

bool Prepare(Setup& s) {
  char tmpl[] = "/tmp/ferrow-screenshot-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  s.tmpdir = tmpl;
  setenv("TMPDIR", tmpl, 1);
  s.mgr = browser::NewManager(log::Logger(), "", browser::NewTargetConsoleBuffers(10), browser::NewTargetNetworkBuffers(10));
  if (auto st = s.mgr->Start(s.run); !st) {
    s.error = st.error().message();
    return false;
  }
  for (int i = 0; i < 200 && s.mgr->ActiveTargetID().empty(); ++i) std::this_thread::sleep_for(50ms);
  if (!Send("Emulation.setDeviceMetricsOverride",
            json{{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1}, {"mobile", false}}) ||
      !Send("Emulation.setScrollbarsHidden", json{{"hidden", true}}) || !Send("Page.navigate", json{{"url", "data:text/html;base64," + base64::Encode(kPage)}})) {
    s.error = "set-up commands failed";
    return false;
  }
  for (int i = 0;; ++i) {
    auto r = Send("Runtime.evaluate", json{{"expression", "document.title"}, {"returnByValue", true}});
    if (r && r->find("\"ready\"") != std::string::npos) break;
    if (i > 200) {
      s.error = "page did not draw";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  s.skill = skills::NewScreenshotSkill(log::Logger(), s.mgr, "", nullptr);
  auto shot = Send("Page.captureScreenshot", json{{"format", "png"}});
  if (!shot) return false;
  auto data = base64::Decode(json::parse(*shot)["data"].get<std::string>());
  if (!data) return false;
  s.png = *data;
  auto img = image::DecodeImage(s.png);
  if (!img || img->width != 1920 || img->height != 1080) {
    s.error = "capture is not 1920x1080";
    return false;
  }
  std::string out = "P6\n1920 1080\n255\n";
  for (size_t i = 0; i < img->rgba.size(); i += 4) out.append(reinterpret_cast<const char*>(&img->rgba[i]), 3);
  s.ppm = s.tmpdir + "/in.ppm";
  std::ofstream(s.ppm, std::ios::binary) << out;
  return true;
}

// Runs a program to its end; false when it could not run or failed.
bool Run(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Skill(benchmark::State& state, json args) {
  for (auto _ : state) {
    auto r = g_setup->skill->Execute(Context().with_timeout(30s), args);
    if (!r || r->size() != 2) {
      state.SkipWithError("screenshot failed");
      return;
    }
    benchmark::DoNotOptimize(r->at(0).Data.size());
  }
}
BENCHMARK_CAPTURE(BM_Skill, full, json::object())->Name("skill/full")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Skill, preview_960, json{{"max_width", 960}})
    ->Name("skill/preview_960")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CaptureOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Send("Page.captureScreenshot", json{{"format", "png"}});
    if (!r) {
      state.SkipWithError("capture failed");
      return;
    }
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_CaptureOnly)->Name("capture_only")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Ours(benchmark::State& state) {
  bool resize = state.range(0) != 0;
  for (auto _ : state) {
    auto img = image::DecodeImage(g_setup->png);
    if (!img) {
      state.SkipWithError("decode failed");
      return;
    }
    auto jpeg = resize ? image::EncodeJPEG(image::ResizeCatmullRom(*img, 960, 540), skills::kPreviewJPEGQuality)
                       : image::EncodeJPEG(*img, skills::kPreviewJPEGQuality);
    benchmark::DoNotOptimize(base64::Encode(*jpeg).size());
  }
}
BENCHMARK(BM_Ours)->Arg(1)->Name("ours/decode_resize_encode")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Arg(0)->Name("ours/decode_encode")->UseRealTime()->Unit(benchmark::kMillisecond);

// The three steps alone: 0 PNG decode, 1 downscale to 960x540, 2 JPEG 60 of
// the whole picture (what cjpeg does, without its start-up and PPM read).
void BM_Step(benchmark::State& state) {
  auto img = image::DecodeImage(g_setup->png);
  if (!img) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(image::DecodeImage(g_setup->png)->width); break;
      case 1: benchmark::DoNotOptimize(image::ResizeCatmullRom(*img, 960, 540).rgba.data()); break;
      default: benchmark::DoNotOptimize(image::EncodeJPEG(*img, skills::kPreviewJPEGQuality)->size()); break;
    }
  }
}
BENCHMARK(BM_Step)->Arg(0)->Name("ours/png_decode")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step)->Arg(1)->Name("ours/resize_960x540")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step)->Arg(2)->Name("ours/jpeg60_encode")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Tall captures: memory ------------------------------------------------

using bench::ResetPeak;
using bench::StatusKiB;

// A full-page capture of a 1920-wide page `height` pixels tall (solid
// colour with a line of text every 200 pixels), captured once per height.
const std::string& TallPNG(int height) {
  static std::map<int, std::string> shots;
  auto& png = shots[height];
  if (!png.empty()) return png;
  std::string page = "<html><body style='margin:0;background:#2040a0;color:#fff;font:18px sans-serif'>";
  for (int y = 0; y < height; y += 200) page += "<div style='height:200px'>row " + std::to_string(y) + "</div>";
  page += "</body></html>";
  if (!Send("Page.navigate", json{{"url", "data:text/html;base64," + base64::Encode(page)}})) return png;
  std::this_thread::sleep_for(1s);
  auto shot = Send("Page.captureScreenshot", json{{"format", "png"}, {"captureBeyondViewport", true}});
  if (!shot) return png;
  auto data = base64::Decode(json::parse(*shot)["data"].get<std::string>());
  if (data) png = *data;
  return png;
}

// tall/streamed: the preview path of the skill (decode into the preview
// size, JPEG 60); tall/whole: the whole picture decoded, then downscaled
// (the path before, possible only up to 2^26 pixels). Counter peak_mib: the
// growth of the process's peak resident memory over one preview.
void BM_Tall(benchmark::State& state) {
  int height = static_cast<int>(state.range(0));
  bool whole = state.range(1) != 0;
  const std::string& png = TallPNG(height);
  if (png.empty()) {
    state.SkipWithError("tall capture failed");
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    size_t base = StatusKiB("VmRSS:");
    ResetPeak();
    std::string jpeg;
    if (whole) {
      auto img = image::DecodeImage(png);
      if (!img) {
        state.SkipWithError(img.error().message().c_str());
        return;
      }
      auto d = image::PreviewSize(img->width, img->height, 0, 0);
      jpeg = *image::EncodeJPEG(image::ResizeCatmullRom(*img, d.width, d.height), skills::kPreviewJPEGQuality);
    } else {
      auto pv = image::DecodePreview(png, 0, 0);
      if (!pv) {
        state.SkipWithError(pv.error().message().c_str());
        return;
      }
      jpeg = *image::EncodeJPEG(pv->image, skills::kPreviewJPEGQuality);
    }
    benchmark::DoNotOptimize(jpeg.size());
    size_t hwm = StatusKiB("VmHWM:");
    peak = std::max(peak, static_cast<double>(hwm > base ? hwm - base : 0) / 1024);
  }
  state.counters["png_kib"] = static_cast<double>(png.size()) / 1024;
  state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_Tall)->Args({16000, 1})->Name("tall/whole_1920x16000")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tall)->Args({16000, 0})->Name("tall/streamed_1920x16000")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tall)->Args({60000, 0})->Name("tall/streamed_1920x60000")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Cjpeg(benchmark::State& state) {
  bool round_trip = state.range(0) != 0;
  std::string jpg = g_setup->tmpdir + "/ref.jpg", back = g_setup->tmpdir + "/back.ppm";
  for (auto _ : state) {
    bool ok = Run({"cjpeg", "-quality", "60", "-outfile", jpg, g_setup->ppm}) &&
              (!round_trip || Run({"djpeg", "-outfile", back, jpg}));
    if (!ok) {
      state.SkipWithError("cjpeg/djpeg failed (libjpeg-turbo-progs installed?)");
      return;
    }
  }
}
BENCHMARK(BM_Cjpeg)->Arg(0)->Name("cjpeg_q60")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cjpeg)->Arg(1)->Name("cjpeg_djpeg_round_trip")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrow

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ferrow::Setup setup;
  ferrow::g_setup = &setup;
  int rc = 0;
  if (!ferrow::Prepare(setup)) {
    std::fprintf(stderr, "set-up failed: %s\n", setup.error.c_str());
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  if (setup.mgr) setup.mgr->Stop();
  setup.run.cancel();
  if (!setup.tmpdir.empty()) (void)ferrow::fs::RemoveAll(setup.tmpdir);
  benchmark::Shutdown();
  return rc;
}
