/*
 * Holds the common end of the browser skills. Both functions decode the browser's base64 data,
 * upload the bytes as a mission artifact when uploadTarget finds a mission, an address and a
 * token, and build the answer's blocks. A screenshot always gets an image block, either a JPEG
 * preview or the original, with the upload's outcome in text. A PDF gets its artifact address, or
 * the PDF itself inline when no upload succeeded.
 */
#include "skills/screenshot_preview.h"

#include <optional>

#include "base/base64.h"
#include "skills/artifact_upload.h"
#include "image/image.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

// The mission and token an upload needs, or nullopt when one of the request's
// mission, the platform's address and a token is missing.
struct UploadTarget {
  std::string mission_id;
  std::string token;
};
// The token is read from the holder once per call, and the server address is only checked for
// being non-empty.
std::optional<UploadTarget> uploadTarget(const Context& ctx, const std::string& server_url,
                                         const std::shared_ptr<config::TokenHolder>& token) {
  UploadTarget t{MissionIDFromCtx(ctx), token ? token->Get() : std::string()};
  if (t.mission_id.empty() || server_url.empty() || t.token.empty()) return std::nullopt;
  return t;
}

}  // namespace

Result<Blocks> uploadAndPreviewScreenshot(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                                          const std::shared_ptr<config::TokenHolder>& token,
                                          const std::string& base64_data, int max_width, const std::string& mime_type,
                                          int max_height) {
  // Decoding comes first, so bad base64 fails before anything is uploaded.
  auto bytes = base64::Decode(base64_data);
  if (!bytes) return Fail(Wrap(bytes.error(), "base64 decode failed"));

  std::string note;
  // The full-resolution bytes are uploaded before the preview is made; without an upload target
  // the note stays empty and the answer says nothing of artifacts.
  if (auto up = uploadTarget(ctx, server_url, token)) {
    auto info = UploadBytesAsArtifact(ctx, logger, server_url, up->token, up->mission_id, "screenshot.png", *bytes,
                                      mime_type, "Browser Screenshot");
    if (info) {
      note = "📁 Full resolution artifact: " + info->URI + "\n💡 Use save_artifact to download for detailed inspection";
    } else {
      logger.warn("Screenshot artifact upload failed, returning inline", {log::F("error", info.error())});
      note = "⚠️ artifact upload failed: " + info.error().message();
    }
  }

  // Decoded straight into the preview's size: a tall capture never exists
  // whole in memory.
  auto pv = image::DecodePreview(*bytes, max_width, max_height);
  // The original base64 is returned under its own MIME type, without re-encoding.
  if (!pv) {
    logger.warn("Failed to decode screenshot for downscaling, returning original", {log::F("error", pv.error())});
    Blocks out{ImageBlock(base64_data, mime_type)};
    if (!note.empty()) out.push_back(TextBlock(note));
    return out;
  }
  // w and h are the capture's size; pv->image holds the preview, whose size is added to the text
  // only when pv->scaled is set.
  int w = pv->width, h = pv->height;
  // A failed encode fails the whole call, even after a successful upload.
  auto jpeg = image::EncodeJPEG(pv->image, kPreviewJPEGQuality);
  if (!jpeg) return Fail(Wrap(jpeg.error(), "JPEG encode failed"));
  std::string text = fmt::format("📸 Screenshot {}x{}", w, h);
  if (pv->scaled) text += fmt::format(" (preview {}x{})", pv->image.width, pv->image.height);
  if (!note.empty()) text += "\n" + note;
  return Blocks{ImageBlock(base64::Encode(*jpeg), "image/jpeg"), TextBlock(std::move(text))};
}

Result<Blocks> handlePDFResult(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                               const std::shared_ptr<config::TokenHolder>& token, const std::string& base64_data) {
  auto bytes = base64::Decode(base64_data);
  if (!bytes) return Fail(Wrap(bytes.error(), "base64 decode failed"));
  // A failed upload, or no upload target, falls through to the inline answer: the PDF's decoded
  // size in text, then the original base64 as a second block.
  if (auto up = uploadTarget(ctx, server_url, token)) {
    auto info = UploadBytesAsArtifact(ctx, logger, server_url, up->token, up->mission_id, "page.pdf", *bytes,
                                      "application/pdf", "Browser PDF");
    if (info) {
      return TextResult(fmt::format("📄 PDF generated ({} bytes)\n📁 Artifact: {}\n💡 Use save_artifact to download",
                                    bytes->size(), info->URI));
    }
    logger.warn("PDF artifact upload failed", {log::F("error", info.error())});
  }
  logger.warn("Returning PDF as inline base64 (no artifact upload available)");
  return Blocks{TextBlock(fmt::format("📄 PDF generated ({} bytes, base64-encoded)\n⚠️ Could not upload as artifact — raw "
                                      "data returned",
                                      bytes->size())),
                TextBlock(base64_data)};
}

}  // namespace ferrow::skills
