#include "skills/read_file.h"

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {

std::shared_ptr<Skill> NewReadFileSkill(log::Logger logger) {
  return std::make_shared<ReadFileSkill>(std::move(logger));
}

std::string ReadFileSkill::Description() const {
  return "Read file contents with optional line range specification for contextual viewing. Before calling, check "
         "whether the needed lines are already covered by an earlier read_file result in this conversation, and "
         "request one range wide enough to cover everything needed in a single call instead of issuing multiple "
         "overlapping or incremental reads.";
}

json ReadFileSkill::Schema() const {
  json ctx_lines = Property("integer", "Number of context lines before/after (default: 0)");
  ctx_lines["default"] = 0;
  return json{{"type", "object"},
              {"properties",
               {{"path", Property("string", "File path to read (absolute or relative to current directory)")},
                {"start_line", Property("integer", "Starting line number (1-indexed, optional)")},
                {"end_line", Property("integer", "Ending line number (1-indexed, optional)")},
                {"context_lines", ctx_lines}}},
              {"required", {"path"}}};
}

Result<Blocks> ReadFileSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* given = jsonx::FindString(args, "path");
  if (given == nullptr) return Failf("missing or invalid 'path' parameter");
  auto abs = path::Abs(*given);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve file path"));
  const std::string& p = *abs;

  auto ov = OverlayFromContext(ctx);
  Result<std::string> content;
  if (ov) {
    if (!ov->Stat(p)) return Failf("file not found: {}", p);
    content = ov->ReadFile(p);
  } else {
    // Under a worktree the repository's paths read the mission's checkout.
    const std::string on_disk = ResolvePath(ctx, p);
    auto st = fs::Stat(on_disk);
    if (!st && st.error().is(ErrorKind::kNotExist)) return Failf("file not found: {}", p);
    content = fs::ReadFile(on_disk);
  }
  if (!content) return Fail(Wrap(content.error(), "failed to read file"));
  // A read that outlasted the call (a slow mount) is not answered.
  if (ctx.done()) return Fail(ctx.err());

  // Line starts; a final line feed yields a last, empty line.
  std::string_view data = *content;
  std::vector<size_t> starts{0};
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) starts.push_back(i + 1);
  const int64_t n = static_cast<int64_t>(starts.size());
  auto line = [&](int64_t k) {  // 1-based
    size_t b = starts[static_cast<size_t>(k - 1)];
    size_t e = k < n ? starts[static_cast<size_t>(k)] - 1 : data.size();
    return data.substr(b, e - b);
  };

  int64_t start = getIntParam(args, "start_line", 1);
  int64_t end = getIntParam(args, "end_line", n);
  int64_t context = getIntParam(args, "context_lines", 0);
  start = std::max<int64_t>(start, 1);
  end = std::min(end, n);
  if (end < start) return Failf("start_line ({}) must be <= end_line ({})", start, end);
  // Saturating arithmetic: context may be any 64-bit value.
  auto sat_sub = [](int64_t a, int64_t b) { int64_t r; return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r; };
  auto sat_add = [](int64_t a, int64_t b) { int64_t r; return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r; };
  int64_t first = std::max<int64_t>(1, sat_sub(start, context));
  int64_t last = std::min(n, sat_add(end, context));

  logger_.info("Reading file", {log::F("path", p), log::F("start_line", start), log::F("end_line", end),
                                log::F("context_lines", context), log::F("display_start", first),
                                log::F("display_end", last), log::F("total_lines", n)});

  std::string out;
  out.reserve(std::min<size_t>(data.size(), 1 << 26) + 256);
  out += fmt::format("📄 File: {}\n", p);
  out += fmt::format("📊 Lines {}-{} of {}", first, last, n);
  if (context > 0) out += fmt::format(" (with {} lines context)", context);
  out += "\n\n";
  for (int64_t k = first; k <= last; ++k) {
    fmt::format_to(std::back_inserter(out), "{:4d}: ", k);
    out.append(line(k));
    out += '\n';
  }
  if (last < n) {
    out += fmt::format("\n💡 File continues to line {}. To see more:\n", n);
    out += fmt::format("   read_file(path='{}', start_line={}, end_line={})\n", *given, last + 1,
                       std::min(n, last + 50));
  }
  return TextResult(std::move(out));
}

}  // namespace ferrow::skills
