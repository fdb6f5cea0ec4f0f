#pragma once
// The contract every tool implements, and the unit of a tool result.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ferrow::skills {

// One piece of a tool result. Serialised with "type" and "text" always, and
// "data", "mime_type", "source_type" only when not empty.
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string MimeType;
  std::string SourceType;

  bool operator==(const ContentBlock&) const = default;
};
using Blocks = std::vector<ContentBlock>;

// The argument map: the request's decoded JSON object. A JSON number may be
// an integer or a float here; skills accept both where a number is asked for.
using Args = json;

class Skill {
 public:
  virtual ~Skill() = default;
  virtual std::string Description() const = 0;
  // Runs one call. Must accept concurrent calls from many tasks.
  virtual Result<Blocks> Execute(const Context& ctx, const Args& args) = 0;
  virtual std::string Name() const = 0;
  // {"type":"object","properties":{...},"required":[...]}
  virtual json Schema() const = 0;
};

// Optional second interface of grouped skills (the tools of one MCP server).
class Groupable {
 public:
  virtual ~Groupable() = default;
  virtual std::string SkillGroup() const = 0;
  virtual std::string ToolName() const = 0;
};

ContentBlock TextBlock(std::string text);
Blocks TextResult(std::string text);
ContentBlock ImageBlock(std::string base64_data, std::string mime_type);

// Appends the block's JSON object, keys in record order.
void AppendBlockJSON(std::string& out, const ContentBlock& b);

// Builds a schema property {"type":..., "description":...}.
json Property(std::string_view type, std::string_view description);

}  // namespace ferrow::skills
