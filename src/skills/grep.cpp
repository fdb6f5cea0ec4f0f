#include "skills/grep.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/task.h"
#include "base/text.h"
#include "skills/ignore.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr int kSearchWorkers = 8;
constexpr size_t kRgMaxLine = size_t{10} << 20;
constexpr size_t kMaxLineShown = 100;
constexpr size_t kLineCut = 97;
// How long to keep reading rg's output after the request ended.
constexpr std::chrono::milliseconds kRgGrace{500};

const char kInstallTip[] =
    "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. `brew install ripgrep` "
    "(macOS) or `apt install ripgrep` (Debian/Ubuntu); see: https://github.com/BurntSushi/ripgrep#installation\n";

std::string CaseLabel(bool cs) { return cs ? " (case sensitive)" : " (case insensitive)"; }
std::string ContextLabel(const GrepOptions& o) {
  if (o.context_before > 0 || o.context_after > 0) {
    return fmt::format(" (±{}/{} lines context)", o.context_before, o.context_after);
  }
  return "";
}

std::string CutLine(std::string_view s) {
  if (s.size() > kMaxLineShown) return std::string(s.substr(0, kLineCut)) + "...";
  return std::string(s);
}

bool GetBool(const Args& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Go-style text of a refused expression.
std::string RegexError(const RE2& re) {
  const char* what = "invalid syntax";
  switch (re.error_code()) {
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "bad repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    default: break;
  }
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

// Walks `dir` in lexical order: skipped directories are not entered, kept
// files for which `want` holds are collected. Links are never followed.
void WalkFiles(const Context& ctx, const std::string& dir, const GitignoreChecker& checker, bool include_ignored,
               const std::function<bool(std::string_view)>& want, std::vector<std::string>& out) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (!checker.ShouldSkip(dir, include_ignored) && want(path::Base(dir))) out.push_back(dir);
    return;
  }
  if (checker.ShouldSkip(dir, include_ignored)) return;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    if (ctx.done()) return;  // polled once a directory: a cancelled walk stops
    auto entries = ReadDirSorted(d);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string p = d == "/" ? "/" + e.name : d + "/" + e.name;
      if (checker.ShouldSkip(p, include_ignored)) continue;
      if (e.is_dir) {
        walk(p);
      } else if (want(e.name)) {
        out.push_back(std::move(p));
      }
    }
  };
  walk(dir);
}

struct match {
  size_t lineIdx;  // 0-based
};
struct fileResult {
  bool searched = false;
  std::string content;
  std::vector<size_t> starts;  // line starts, filled when there are matches
  std::vector<match> matches;
};

// Tests every line of `data` (split at "\n"; a final line break yields one
// last empty line). The whole buffer is scanned in multi-line mode to find
// candidate lines fast, and each candidate line is confirmed on its own, so
// the result equals a line-by-line test.
void SearchContent(const RE2& buffer_re, const RE2& line_re, bool per_line_only, std::string_view data,
                   fileResult& r) {
  std::vector<size_t> hits;
  auto line_end = [&](size_t b) {
    size_t e = data.find('\n', b);
    return e == std::string_view::npos ? data.size() : e;
  };
  size_t pos = 0;
  for (;;) {
    size_t b = pos;
    if (!per_line_only) {
      re2::StringPiece input(data.data(), data.size());
      re2::StringPiece m;
      if (!buffer_re.Match(input, pos, data.size(), RE2::UNANCHORED, &m, 1)) break;
      size_t at = static_cast<size_t>(m.data() - data.data());
      size_t nl = data.rfind('\n', at == 0 ? 0 : at - 1);
      b = (at == 0 || nl == std::string_view::npos) ? 0 : nl + 1;
      if (b < pos) b = pos;
    }
    size_t e = line_end(b);
    if (RE2::PartialMatch(re2::StringPiece(data.data() + b, e - b), line_re)) hits.push_back(b);
    if (e >= data.size()) break;
    pos = e + 1;
  }
  if (hits.empty()) return;
  r.starts.push_back(0);
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) r.starts.push_back(i + 1);
  size_t li = 0;
  for (size_t h : hits) {
    while (li + 1 < r.starts.size() && r.starts[li + 1] <= h) ++li;
    r.matches.push_back(match{li});
  }
}

// Reads a whole regular file into `buf` (reused between files, never
// zero-filled); anything else is refused without reading, so a FIFO or a
// device cannot block the search.
bool ReadRegular(const std::string& path, std::vector<char>& buf, size_t* len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_t want = static_cast<size_t>(st.st_size) + 1;
  if (buf.size() < want) buf.resize(want);
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() + 64 * 1024 + buf.size() / 2);
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  *len = have;
  return true;
}

}  // namespace

std::optional<std::string> ripgrepAvailable() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    auto p = LookPath("rg");
    if (!p) return std::nullopt;
    return *p;
  }();
  return found;
}

std::shared_ptr<Skill> NewGrepContentSkill(log::Logger logger) {
  return std::make_shared<GrepContentSkill>(std::move(logger));
}

std::string GrepContentSkill::Description() const {
  std::string d =
      "Search for text patterns within file contents using grep-like functionality. Supports absolute paths, glob "
      "patterns, directories, and context lines. Respects .gitignore rules. Uses RE2 regex syntax: use | for "
      "alternation (not \\|), use ( ) for grouping (not \\( \\)). Use small context_before/context_after values to "
      "locate matches, and prefer a single follow-up read_symbols or read_file call to view the surrounding code, "
      "rather than requesting large context windows here and separately re-reading the same lines afterward.";
  if (ripgrepAvailable()) {
    d += " Backed by ripgrep (rg) on this machine for faster, more robust searching.";
  } else {
    d += " ripgrep (rg) was not found on PATH; falling back to a built-in RE2 search engine."
         " Install ripgrep for faster searches on large repositories.";
  }
  return d;
}

json GrepContentSkill::Schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern", Property("string", "Text pattern or regex to search for")},
        {"file_pattern", Property("string", "File path, glob pattern, or directory to search (e.g., "
                                            "'/work/server/**/*.py', '/work/server/app.py', '*.js')")},
        {"case_sensitive", Property("boolean", "Whether search is case sensitive (default: false)")},
        {"context_before", Property("integer", "Number of lines to show before each match (default: 0)")},
        {"context_after", Property("integer", "Number of lines to show after each match (default: 0)")},
        {"line_limit", Property("integer", "Maximum number of matching lines to return (default: 20)")},
        {"include_ignored", Property("boolean", "Include files normally excluded by .gitignore (default: false). "
                                                "Hard excludes like node_modules and .git always apply.")}}},
      {"required", {"pattern"}}};
}

Result<Blocks> GrepContentSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* pattern = jsonx::FindString(args, "pattern");
  if (pattern == nullptr || pattern->empty()) return Failf("missing or invalid 'pattern' parameter");
  const std::string* fp_p = jsonx::FindString(args, "file_pattern");
  const std::string file_pattern = fp_p != nullptr ? *fp_p : "*";
  GrepOptions o;
  o.pattern = *pattern;
  o.case_sensitive = GetBool(args, "case_sensitive");
  o.context_before = getIntParam(args, "context_before", 0);
  o.context_after = getIntParam(args, "context_after", 0);
  o.line_limit = getIntParam(args, "line_limit", 20);
  const bool include_ignored = GetBool(args, "include_ignored");
  logger_.info("Executing grep", {log::F("pattern", o.pattern), log::F("file_pattern", file_pattern),
                                  log::F("case_sensitive", o.case_sensitive),
                                  log::F("context_before", o.context_before),
                                  log::F("context_after", o.context_after), log::F("line_limit", o.line_limit)});

  auto overlay = OverlayFromContext(ctx);
  std::string base;
  Error cwd_err;
  bool have_base = true;
  if (overlay) {
    base = overlay->BaseDir;
  } else if (auto wd = path::Getwd()) {
    base = *wd;
  } else {
    cwd_err = wd.error();
    have_base = false;
  }
  auto checker = NewGitignoreChecker(have_base ? base : ".");
  auto need_base = [&](const char* what) -> Result<std::string> {
    if (!have_base) {
      return Fail(cwd_err.rewrap(fmt::format("{} {} requires a working directory, but cwd is unavailable: {}", what,
                                             gotext::Quote(file_pattern), cwd_err.message())));
    }
    return base;
  };

  std::vector<std::string> files;
  const bool is_glob = file_pattern.find_first_of("*?[") != std::string::npos;
  if (file_pattern != "*" && is_glob) {
    std::string joined = file_pattern;
    if (file_pattern.empty() || file_pattern[0] != '/') {
      auto b = need_base("relative glob");
      if (!b) return Fail(b.error());
      joined = *b + "/" + file_pattern;
    }
    auto listed = GlobWalkFiltered(ResolvePath(ctx, joined), *checker, include_ignored);
    if (listed) files = std::move(*listed);
  } else if (file_pattern != "*") {
    std::string joined = file_pattern;
    if (file_pattern.empty() || file_pattern[0] != '/') {
      auto b = need_base("relative path");
      if (!b) return Fail(b.error());
      joined = path::Join(*b, file_pattern);
    }
    std::string target = ResolvePath(ctx, joined);
    auto st = fs::Stat(target);
    if (st && S_ISDIR(st->st_mode)) {
      WalkFiles(ctx, target, *checker, include_ignored, [](std::string_view) { return true; }, files);
    } else if (st) {
      files.push_back(target);  // named explicitly: searched whatever the ignore rules say
    }
  }
  if (files.empty()) {
    auto b = need_base("pattern");
    if (!b) return Fail(b.error());
    const NamePattern name(file_pattern);
    const bool all = file_pattern == "*";
    WalkFiles(ctx, ResolvePath(ctx, *b), *checker, include_ignored,
              [&](std::string_view n) { return all || name.Match(n); }, files);
  }
  if (ctx.done()) return Fail(ctx.err());
  if (files.empty()) return TextResult(fmt::format("❌ No files match pattern '{}'", file_pattern));

  auto rg = ripgrepAvailable();
  if (!overlay && rg) {
    if (auto handled = searchWithRipgrep(ctx, *rg, files, o)) return std::move(*handled);
  }
  return builtinSearch(ctx, files, o, rg.has_value());
}

Result<Blocks> builtinSearch(const Context& ctx, const std::vector<std::string>& files, const GrepOptions& o,
                             bool rg_available) {
  RE2::Options opts;
  opts.set_log_errors(false);
  const std::string prefix = o.case_sensitive ? "" : "(?i)";
  RE2 line_re(prefix + o.pattern, opts);
  if (!line_re.ok()) return Failf("invalid regex pattern: {}", RegexError(line_re));
  // \A and \z (and a pattern that turns multi-line mode off) mean something
  // else in a whole buffer than in one line: such patterns test line by line.
  const bool per_line_only = o.pattern.find("\\A") != std::string::npos ||
                             o.pattern.find("\\z") != std::string::npos || o.pattern.find("-m") != std::string::npos;
  RE2 buffer_re("(?m)" + prefix + "(?:" + o.pattern + ")", opts);
  const bool use_buffer = !per_line_only && buffer_re.ok();

  auto overlay = OverlayFromContext(ctx);
  std::vector<fileResult> results(files.size());
  std::atomic<size_t> next{0};
  {
    TaskGroup workers;
    for (int w = 0; w < kSearchWorkers; ++w) {
      workers.spawn([&] {
        std::vector<char> buf;
        for (size_t i = next++; i < files.size(); i = next++) {
          if (ctx.done()) break;
          // Only regular files are read: a FIFO or device never blocks us.
          fileResult& r = results[i];
          if (overlay) {
            auto content = overlay->ReadFile(files[i]);
            if (!content) continue;
            r.searched = true;
            SearchContent(buffer_re, line_re, !use_buffer, *content, r);
            if (!r.matches.empty()) r.content = std::move(*content);
            continue;
          }
          size_t len = 0;
          if (!ReadRegular(files[i], buf, &len)) continue;
          r.searched = true;
          std::string_view data(buf.data(), len);
          SearchContent(buffer_re, line_re, !use_buffer, data, r);
          if (!r.matches.empty()) r.content.assign(data);  // kept only where there is something to print
        }
      });
    }
  }

  if (ctx.done()) return Fail(ctx.err());
  int64_t taken = 0;
  int64_t searched = 0;
  struct Taken {
    size_t file;
    size_t line;
  };
  std::vector<Taken> picked;
  bool stop = false;
  for (size_t i = 0; i < results.size() && !stop; ++i) {
    if (!results[i].searched) continue;
    ++searched;
    for (const auto& m : results[i].matches) {
      picked.push_back({i, m.lineIdx});
      if (++taken >= o.line_limit) {
        stop = true;
        break;
      }
    }
  }
  const std::string tip = rg_available ? "" : kInstallTip;
  if (picked.empty()) {
    return TextResult(fmt::format("❌ No matches found for '{}'{} in {} files{}", o.pattern, CaseLabel(o.case_sensitive),
                                  searched, tip));
  }
  std::string out = fmt::format("🔍 Grep results for '{}'{}{} ({} matches in {} files):\n\n", o.pattern,
                                CaseLabel(o.case_sensitive), ContextLabel(o), taken, searched);
  size_t prev = SIZE_MAX;
  std::set<std::pair<int64_t, int64_t>> windows;
  for (const auto& t : picked) {
    const fileResult& r = results[t.file];
    if (t.file != prev) {
      if (prev != SIZE_MAX) out += "\n";
      out += fmt::format("📄 {}:\n", files[t.file]);
      windows.clear();
      prev = t.file;
    }
    const int64_t n = static_cast<int64_t>(r.starts.size());
    const int64_t idx = static_cast<int64_t>(t.line);
    // Saturating: the context counts may be any 64-bit value.
    auto sat = [](int64_t a, int64_t b, bool add) {
      int64_t v;
      bool of = add ? __builtin_add_overflow(a, b, &v) : __builtin_sub_overflow(a, b, &v);
      if (!of) return v;
      return (add ? b > 0 : b < 0) ? INT64_MAX : INT64_MIN;
    };
    int64_t start = std::max<int64_t>(sat(idx, o.context_before, false), 0);
    int64_t end = std::min<int64_t>(n, sat(sat(idx, o.context_after, true), 1, true));
    if (!windows.insert({start, end}).second) continue;
    std::string_view data = r.content;
    for (int64_t k = start; k < end; ++k) {
      size_t b = r.starts[static_cast<size_t>(k)];
      size_t e = k + 1 < n ? r.starts[static_cast<size_t>(k + 1)] - 1 : data.size();
      std::string line = CutLine(text::TrimSpace(data.substr(b, e - b)));
      out += fmt::format("{} {:4d}: {}\n", k == idx ? ">>>" : "   ", k + 1, line);
    }
  }
  if (taken >= o.line_limit) out += fmt::format("\n... (showing first {} matches)\n", o.line_limit);
  out += tip;
  return TextResult(std::move(out));
}

std::optional<Blocks> searchWithRipgrep(const Context& ctx, const std::string& rg,
                                        const std::vector<std::string>& files, const GrepOptions& o) {
  ProcessOptions po;
  po.argv = {rg, "--json", "--no-ignore", "--files-from", "-"};
  if (!o.case_sensitive) po.argv.push_back("-i");
  if (o.context_before > 0) {
    po.argv.push_back("-B");
    po.argv.push_back(std::to_string(o.context_before));
  }
  if (o.context_after > 0) {
    po.argv.push_back("-A");
    po.argv.push_back(std::to_string(o.context_after));
  }
  po.argv.push_back("-e");
  po.argv.push_back(o.pattern);
  po.in = Stdio::kPipe;
  po.out = Stdio::kPipe;
  po.err = Stdio::kPipe;
  po.group = ProcessGroup::kNewGroup;
  if (ctx.done()) return std::nullopt;
  auto started = Process::Start(po);
  if (!started) return std::nullopt;
  std::shared_ptr<Process> proc = *started;
  CancelRegistration kill = ctx.on_cancel([proc] { proc->SignalGroup(SIGKILL); });

  // Only regular files are handed over: rg would block on a FIFO.
  std::string input;
  size_t handed = 0;
  for (const auto& f : files) {
    struct stat st;
    if (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (handed++ > 0) input += '\n';
    input += f;
  }

  struct formattedLine {
    int64_t lineNum;
    std::string text;
    bool isMatch;
  };
  struct fileMatches {
    std::string file;
    std::vector<formattedLine> lines;
  };
  std::vector<fileMatches> byFile;
  int64_t matches = 0;
  bool limited = false;
  std::string partial;
  auto on_line = [&](std::string_view line) -> bool {
    if (matches >= o.line_limit) {
      limited = true;  // a further line was waiting
      return false;
    }
    auto rec = jsonx::Parse(line);
    if (!rec || !rec->is_object()) return true;
    auto type = rec->find("type");
    if (type == rec->end() || !type->is_string()) return true;
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "match" && t != "context") return true;
    const json& data = (*rec)["data"];
    auto text_of = [&](const char* key) -> std::string {
      if (!data.is_object() || !data.contains(key) || !data[key].is_object()) return "";
      const std::string* s = jsonx::FindString(data[key], "text");
      return s != nullptr ? *s : "";
    };
    std::string file = text_of("path");
    std::string text = text_of("lines");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    int64_t num = 0;
    if (data.is_object() && data.contains("line_number") && data["line_number"].is_number_integer()) {
      num = data["line_number"].get<int64_t>();
    }
    auto it = std::find_if(byFile.begin(), byFile.end(), [&](const fileMatches& f) { return f.file == file; });
    if (it == byFile.end()) {
      byFile.push_back({file, {}});
      it = byFile.end() - 1;
    }
    it->lines.push_back({num, std::move(text), t == "match"});
    if (t == "match") ++matches;
    return true;
  };
  bool too_long = false;
  auto io = Communicate(
      *proc, ctx, input,
      [&](std::string_view chunk) {
        for (;;) {
          size_t nl = chunk.find('\n');
          if (nl == std::string_view::npos) {
            partial.append(chunk);
            if (partial.size() > kRgMaxLine) {
              too_long = true;
              return false;
            }
            return true;
          }
          partial.append(chunk.substr(0, nl));
          chunk.remove_prefix(nl + 1);
          if (partial.size() > kRgMaxLine) {
            too_long = true;
            return false;
          }
          bool go_on = on_line(partial);
          partial.clear();
          if (!go_on) return false;
        }
      },
      [](std::string_view) { return true; }, kRgGrace);
  if (!io.stopped && !too_long && !partial.empty()) on_line(partial);
  if (io.stopped) proc->SignalGroup(SIGKILL);
  int st = proc->Wait();
  kill.reset();
  // A run we cut short ourselves is a result; otherwise only exit 0 and 1.
  if (!io.stopped) {
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 1)) return std::nullopt;
  }
  if (ctx.done() && !io.stopped) return std::nullopt;

  if (matches == 0) {
    return TextResult(
        fmt::format("❌ No matches found for '{}'{} in {} files", o.pattern, CaseLabel(o.case_sensitive), handed));
  }
  std::string out = fmt::format("🔍 Grep results for '{}'{}{} ({} matches in {} files):\n\n", o.pattern,
                                CaseLabel(o.case_sensitive), ContextLabel(o), matches, handed);
  for (const auto& f : byFile) {
    out += fmt::format("📄 {}:\n", f.file);
    for (const auto& l : f.lines) out += fmt::format("{} {:4d}: {}\n", l.isMatch ? ">>>" : "   ", l.lineNum, CutLine(l.text));
    out += "\n";
  }
  if (limited) out += fmt::format("... (showing first {} matches)\n", o.line_limit);
  return TextResult(std::move(out));
}

}  // namespace ferrow::skills
