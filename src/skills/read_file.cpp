#include "skills/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

namespace {

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

// One pass over the file: counts its lines and keeps the numbered lines
// `first` to `upto` (1-based) as they will be shown, up to `cap` bytes.
struct Window {
  int64_t total = 0;          // lines in the file; a final line feed yields a last, empty line
  std::string body;           // "%4d: %s\n" for each kept line
  std::vector<size_t> ends;   // where each kept line ends in `body`
  bool over = false;          // the kept lines needed more than `cap`
};

Result<Window> ScanLines(const Context& ctx, int fd, std::string_view name, int64_t first, int64_t upto, size_t cap) {
  Window w;
  std::vector<char> buf(kReadFileChunk);
  int64_t line = 1;  // the line the next byte belongs to
  bool open_line = false;  // the current line has its number written already
  off_t off = 0;
  auto keep = [&](int64_t k) { return !w.over && k >= first && k <= upto; };
  auto add = [&](std::string_view bytes) {
    if (w.body.size() + bytes.size() > cap) {
      w.over = true;
      w.body.clear();
      w.body.shrink_to_fit();
      w.ends.clear();
      w.ends.shrink_to_fit();
      return;
    }
    w.body.append(bytes);
  };
  auto begin_line = [&] {
    if (keep(line) && !open_line) {
      add(fmt::format("{:4d}: ", line));
      open_line = true;
    }
  };
  for (;;) {
    if (ctx.done()) return Fail(ctx.err());
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", name, errno));
    }
    if (n == 0) break;
    off += n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
      if (keep(line)) {
        begin_line();
        add(piece);
      }
      if (nl == std::string_view::npos) break;
      if (keep(line)) {
        add("\n");
        if (!w.over) w.ends.push_back(w.body.size());
      }
      open_line = false;
      ++line;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (keep(line)) {  // the last line, which no line feed ends
    begin_line();
    add("\n");
    if (!w.over) w.ends.push_back(w.body.size());
  }
  w.total = line;
  return w;
}

}  // namespace

Result<Blocks> ReadFileSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* given = jsonx::FindString(args, "path");
  if (given == nullptr) return Failf("missing or invalid 'path' parameter");
  auto abs = path::Abs(*given);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve file path"));
  const std::string& p = *abs;

  // In the mission's view: the overlay's merged view, else the worktree.
  const auto view = ViewFromContext(ctx);
  const bool overlay = OverlayFromContext(ctx) != nullptr;
  auto st = view ? view->Stat(p) : fs::Stat(p);
  if (!st) {
    // A link that leads out of the view is refused, and says so.
    const bool refused = st.error().sys_errno() == EXDEV;
    if (st.error().is(ErrorKind::kNotExist) || (overlay && !refused)) return Failf("file not found: {}", p);
    if (refused) return Fail(Wrap(st.error(), "failed to read file"));
  }
  Result<fs::UniqueFd> fd = view ? view->Open(p, O_RDONLY | O_NONBLOCK) : [&]() -> Result<fs::UniqueFd> {
    fs::UniqueFd f(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.get() < 0) return Fail(SysError("open", p, errno));
    return f;
  }();
  if (!fd) return Fail(Wrap(fd.error(), "failed to read file"));
  if (auto regular = fs::RequireRegular(fd->get(), p); !regular) return Fail(Wrap(regular.error(), "failed to read file"));

  const int64_t start = std::max<int64_t>(getIntParam(args, "start_line", 1), 1);
  // Absent: to the last line, whatever it is; any larger value reads the same.
  const int64_t end_arg = getIntParam(args, "end_line", INT64_MAX);
  const int64_t context = getIntParam(args, "context_lines", 0);
  const int64_t first = std::max<int64_t>(1, SatSub(start, context));

  // Only the lines that may be shown are kept: at most `first` to
  // end + context, the exact end known once the lines are counted.
  auto win = ScanLines(ctx, fd->get(), p, first, SatAdd(end_arg, context), kReadFileMaxAnswer);
  if (!win) return Fail(Wrap(win.error(), "failed to read file"));
  const int64_t n = win->total;
  const int64_t end = std::min(end_arg, n);
  if (end < start) return Failf("start_line ({}) must be <= end_line ({})", start, end);
  const int64_t last = std::min(n, SatAdd(end, context));
  if (win->over && last >= first && last < SatAdd(end_arg, context)) {
    // The lines kept past the real end made it too large: the exact window may fit.
    win = ScanLines(ctx, fd->get(), p, first, last, kReadFileMaxAnswer);
    if (!win) return Fail(Wrap(win.error(), "failed to read file"));
  }
  if (win->over) {
    return Failf("file too large to show: lines {}-{} of {} take more than {} MiB; read fewer lines with start_line "
                 "and end_line",
                 first, last, p, kReadFileMaxAnswer >> 20);
  }
  // Cut what was kept past the window's end (a negative context near the end).
  const int64_t kept = last >= first ? last - first + 1 : 0;
  if (static_cast<size_t>(kept) < win->ends.size()) win->body.resize(kept > 0 ? win->ends[static_cast<size_t>(kept - 1)] : 0);
  if (kept <= 0) win->body.clear();

  logger_.info("Reading file", {log::F("path", p), log::F("start_line", start), log::F("end_line", end),
                                log::F("context_lines", context), log::F("display_start", first),
                                log::F("display_end", last), log::F("total_lines", n)});

  std::string out = fmt::format("📄 File: {}\n", p);
  out += fmt::format("📊 Lines {}-{} of {}", first, last, n);
  if (context > 0) out += fmt::format(" (with {} lines context)", context);
  out += "\n\n";
  out.reserve(out.size() + win->body.size() + 256);
  out += win->body;
  win->body = std::string();
  if (last < n) {
    out += fmt::format("\n💡 File continues to line {}. To see more:\n", n);
    out += fmt::format("   read_file(path='{}', start_line={}, end_line={})\n", *given, last + 1,
                       std::min(n, last + 50));
  }
  return TextResult(std::move(out));
}

}  // namespace ferrow::skills
