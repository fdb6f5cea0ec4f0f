/*
 * Builds the blocks of a tool result (plain text, or base64 image data with its MIME type), writes
 * one block as a JSON object, and makes the property objects used in skill schemas.
 */
#include "skills/skill.h"

namespace ferrow::skills {

ContentBlock TextBlock(std::string text) { return ContentBlock{"text", std::move(text), {}, {}, {}}; }

Blocks TextResult(std::string text) { return Blocks{TextBlock(std::move(text))}; }

ContentBlock ImageBlock(std::string base64_data, std::string mime_type) {
  return ContentBlock{"image", "", std::move(base64_data), std::move(mime_type), "base64"};
}

// Type and text are written even when empty, so an image block always carries "text":""; the other
// three keys are dropped when empty.
void AppendBlockJSON(std::string& out, const ContentBlock& b) {
  out += "{\"type\":";
  jsonx::AppendString(out, b.Type);
  out += ",\"text\":";
  jsonx::AppendString(out, b.Text);
  if (!b.Data.empty()) {
    out += ",\"data\":";
    jsonx::AppendString(out, b.Data);
  }
  if (!b.MimeType.empty()) {
    out += ",\"mime_type\":";
    jsonx::AppendString(out, b.MimeType);
  }
  if (!b.SourceType.empty()) {
    out += ",\"source_type\":";
    jsonx::AppendString(out, b.SourceType);
  }
  out += '}';
}

json Property(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

}  // namespace ferrow::skills
