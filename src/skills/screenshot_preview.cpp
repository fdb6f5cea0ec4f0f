#include "skills/screenshot_preview.h"

#include "base/base64.h"
#include "skills/artifact_upload.h"
#include "skills/image.h"
#include "skills/workdir.h"

namespace ferrow::skills {

Result<Blocks> uploadAndPreviewScreenshot(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                                          const std::shared_ptr<config::TokenHolder>& token,
                                          const std::string& base64_data, int max_width, const std::string& mime_type,
                                          int max_height) {
  auto bytes = base64::Decode(base64_data);
  if (!bytes) return Fail(Wrap(bytes.error(), "base64 decode failed"));

  std::string note;
  std::string mission_id = MissionIDFromCtx(ctx);
  std::string tok = token ? token->Get() : std::string();
  if (!mission_id.empty() && !server_url.empty() && !tok.empty()) {
    auto info = UploadBytesAsArtifact(ctx, logger, server_url, tok, mission_id, "screenshot.png", *bytes, mime_type,
                                      "Browser Screenshot");
    if (info) {
      note = "📁 Full resolution artifact: " + info->URI + "\n💡 Use save_artifact to download for detailed inspection";
    } else {
      logger.warn("Screenshot artifact upload failed, returning inline", {log::F("error", info.error())});
      note = "⚠️ artifact upload failed: " + info.error().message();
    }
  }

  auto img = DecodeImage(*bytes);
  if (!img) {
    logger.warn("Failed to decode screenshot for downscaling, returning original", {log::F("error", img.error())});
    Blocks out{ImageBlock(base64_data, mime_type)};
    if (!note.empty()) out.push_back(TextBlock(note));
    return out;
  }
  int w = img->width, h = img->height;
  PreviewDims d = PreviewSize(w, h, max_width, max_height);
  auto jpeg = d.scaled ? EncodeJPEG(ResizeCatmullRom(*img, d.width, d.height), kPreviewJPEGQuality)
                       : EncodeJPEG(*img, kPreviewJPEGQuality);
  if (!jpeg) return Fail(Wrap(jpeg.error(), "JPEG encode failed"));
  std::string text = fmt::format("📸 Screenshot {}x{}", w, h);
  if (d.scaled) text += fmt::format(" (preview {}x{})", d.width, d.height);
  if (!note.empty()) text += "\n" + note;
  return Blocks{ImageBlock(base64::Encode(*jpeg), "image/jpeg"), TextBlock(std::move(text))};
}

}  // namespace ferrow::skills
