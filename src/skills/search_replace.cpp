#include "skills/search_replace.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "base/edit_lock.h"
#include "skills/edit_view.h"
#include "skills/fuzzy.h"
#include "skills/go_syntax.h"
#include "skills/params.h"
#include "treesitter/symbols.h"

namespace ferrow::skills {
namespace {

// Search texts longer than this many lines draw a warning to use patch.
constexpr size_t kWarnLines = 5;
constexpr int kSnippetContext = 3;

struct searchReplaceEdit {
  std::string search;
  std::string replace;
  bool replaceAll = false;
};

struct searchReplaceEditResult {
  int64_t occurrences = 0;
  FuzzyTier tier = FuzzyTier::kExact;
};

struct searchReplaceBatchResult {
  bool success = false;
  std::string errorMsg;
  std::vector<searchReplaceEditResult> editResults;
  std::string context;
};

Result<std::vector<searchReplaceEdit>> parseEditsParam(const Args& args) {
  std::vector<searchReplaceEdit> out;
  auto it = args.find("edits");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return Failf("'edits' must be an array");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& e = (*it)[i];
    if (!e.is_object()) return Failf("edits[{}] must be an object with 'search' and 'replace'", i);
    const std::string* s = jsonx::FindString(e, "search");
    if (s == nullptr || s->empty()) return Failf("edits[{}].search is required and cannot be empty", i);
    searchReplaceEdit ed;
    ed.search = *s;
    if (const std::string* r = jsonx::FindString(e, "replace")) ed.replace = *r;
    ed.replaceAll = getBoolParam(e, "replace_all");
    out.push_back(std::move(ed));
  }
  return out;
}

// Finds `search` in `content` from a position on. Short texts use the
// plain search (its worst case is content times a short length); long ones
// a Boyer-Moore searcher built once, linear per search where the plain one
// costs content times search on a long text of repeated lines.
class Finder {
 public:
  Finder(std::string_view content, std::string_view search) : content_(content), search_(search) {
    if (search.size() >= kLong) bm_.emplace(search.begin(), search.end());
  }
  size_t from(size_t pos) const {
    if (!bm_) return content_.find(search_, pos);
    if (pos > content_.size()) return std::string_view::npos;
    auto [b, e] = (*bm_)(content_.begin() + static_cast<ptrdiff_t>(pos), content_.end());
    return b == content_.end() ? std::string_view::npos : static_cast<size_t>(b - content_.begin());
  }

 private:
  static constexpr size_t kLong = 64;
  std::string_view content_, search_;
  std::optional<std::boyer_moore_searcher<std::string_view::const_iterator>> bm_;
};

// An edit may make the file at most this much larger than it was when the
// call read it: a batch of replace_all edits can otherwise multiply its size
// edit after edit (a request of a few hundred bytes asking for gigabytes).
constexpr size_t kMaxEditGrowth = 16 << 20;
// Line numbers listed in an ambiguity error beyond this many are elided.
constexpr size_t kMaxListedLines = 100;

// The 1-based lines of the first kMaxListedLines occurrences.
std::vector<int64_t> findOccurrenceLines(std::string_view content, std::string_view search) {
  std::vector<int64_t> out;
  int64_t line = 1;
  size_t scanned = 0;
  const Finder find(content, search);
  for (size_t i = find.from(0); i != std::string_view::npos && out.size() < kMaxListedLines;
       i = find.from(i + search.size())) {
    line += std::count(content.begin() + static_cast<ptrdiff_t>(scanned), content.begin() + static_cast<ptrdiff_t>(i), '\n');
    scanned = i;
    out.push_back(line);
  }
  return out;
}

// "3, 7, 9"; with ", ..." after kMaxListedLines numbers when there are more.
std::string joinNumbers(const std::vector<int64_t>& v, size_t total) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < kMaxListedLines; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  if (total > kMaxListedLines) s += ", ...";
  return s;
}

// In a CRLF file the line feeds an edit brings in become CRLF too, so that
// the file does not end up with mixed line ends. A line feed that already
// follows a carriage return, in the text or (`afterCR`) in the file just
// before it, is left alone: line ends are converted once, never twice.
std::string withCRLF(std::string_view s, bool afterCR = false) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    bool cr = i == 0 ? afterCR : s[i - 1] == '\r';
    if (s[i] == '\n' && !cr) out += '\r';
    out += s[i];
  }
  return out;
}

// Where line `k` (0-based, split at every line feed) of `text` begins;
// npos when the text has no such line.
size_t lineStart(std::string_view text, size_t k) {
  size_t at = 0;
  for (; k > 0; --k) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::string::npos;
    at = nl + 1;
  }
  return at;
}

struct editOutcome {
  std::string content;
  int64_t occurrences = 0;
  FuzzyTier tier = FuzzyTier::kExact;
};

Status checkSize(size_t newSize, size_t limit) {
  if (newSize <= limit) return {};
  return Failf("edit refused: the file would grow to {} bytes, more than {} bytes beyond its size before this call",
               newSize, kMaxEditGrowth);
}

// `limit`: the largest content the edit may produce.
Result<editOutcome> applyOneEditContent(const std::string& content, const std::string& search,
                                        const std::string& replaceGiven, bool replaceAll, bool crlf, size_t limit) {
  editOutcome out;
  const Finder find(content, search);
  size_t first = find.from(0);
  if (first != std::string::npos) {
    const std::string replace = crlf ? withCRLF(replaceGiven) : replaceGiven;
    // Where the file has a carriage return just before the occurrence, a
    // replacement that begins with a line feed needs no second one.
    const bool leadLF = crlf && !replaceGiven.empty() && replaceGiven[0] == '\n';
    const std::string replaceAfterCR = leadLF ? withCRLF(replaceGiven, true) : replace;
    auto replacementAt = [&](size_t i) -> const std::string& {
      return leadLF && i > 0 && content[i - 1] == '\r' ? replaceAfterCR : replace;
    };
    size_t count = 0, newSize = content.size();
    for (size_t i = first; i != std::string::npos; i = find.from(i + search.size())) {
      ++count;
      newSize = newSize - search.size() + replacementAt(i).size();
    }
    if (count > 1 && !replaceAll) {
      return Failf(
          "search text matched {} locations (lines: {}) — ambiguous, refusing to guess. Add more context to the "
          "search text, or pass replace_all=true to replace every occurrence",
          count, joinNumbers(findOccurrenceLines(content, search), count));
    }
    if (auto st = checkSize(newSize, limit); !st) return Fail(st.error());
    out.content.reserve(newSize);
    size_t prev = 0;
    for (size_t i = first; i != std::string::npos; i = find.from(i + search.size())) {
      out.content.append(content, prev, i - prev);
      out.content += replacementAt(i);
      prev = i + search.size();
    }
    out.content.append(content, prev, std::string::npos);
    out.occurrences = static_cast<int64_t>(count);
  } else {
    // The file's lines are read in place: a list of them would cost 16
    // bytes a line, many times the file when its lines are short.
    auto pattern = text::SplitLines(search);
    auto found = seekSequenceInText(content, pattern);
    if (found.empty()) {
      return Failf(
          "Search text not found in file, even with fuzzy whitespace/unicode fallback. Make sure the text matches "
          "exactly (including whitespace and indentation).{}",
          closestLineHintInText(content, pattern[0], 0, INT64_MAX));
    }
    if (found.size() > 1) {
      std::vector<int64_t> starts;
      for (size_t i = 0; i < found.size() && i < kMaxListedLines; ++i) starts.push_back(found[i].StartLine + 1);
      return Failf(
          "search text matched {} locations via fuzzy fallback (lines: {}) — ambiguous, refusing to guess. Add more "
          "context to the search text",
          found.size(), joinNumbers(starts, found.size()));
    }
    // The file's lines k to k + m - 1 become the replacement's lines, which
    // are joined by line feeds (CRLF in a CRLF file) and followed by one
    // when file lines follow them.
    const auto k = static_cast<size_t>(found[0].StartLine);
    const size_t from = lineStart(content, k);
    const size_t rest = lineStart(content, k + pattern.size());  // npos: the place ends the file
    auto repl = text::SplitLines(replaceGiven);
    auto separator = [&](size_t i) -> std::string_view {
      if (i + 1 == repl.size() && rest == std::string::npos) return "";
      return crlf && (repl[i].empty() || repl[i].back() != '\r') ? "\r\n" : "\n";
    };
    size_t newSize = from + (rest == std::string::npos ? 0 : content.size() - rest);
    for (size_t i = 0; i < repl.size(); ++i) newSize += repl[i].size() + separator(i).size();
    if (auto st = checkSize(newSize, limit); !st) return Fail(st.error());
    out.content.reserve(newSize);
    out.content.append(content, 0, from);
    for (size_t i = 0; i < repl.size(); ++i) {
      out.content.append(repl[i]);
      out.content.append(separator(i));
    }
    if (rest != std::string::npos) out.content.append(content, rest, std::string::npos);
    out.occurrences = 1;
    out.tier = found[0].Tier;
  }
  if (out.content == content) return Failf("replacement resulted in no changes (search and replace text are identical)");
  return out;
}

std::string_view dropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// A snippet shows at most this many bytes: the replacement is the caller's
// text, of any number of lines; each line is cut as a quoted line is.
constexpr size_t kMaxSnippetBytes = size_t{64} << 10;

// The lines around the first place where the replacement stands, with the
// replacement's own lines marked. Line ends are compared without a carriage
// return, so the snippet is found in CRLF files too. The content's lines
// are read in place.
std::string contextSnippet(std::string_view content, std::string_view replacement, int ctxLines) {
  if (replacement.empty()) return "";
  const auto repl = text::SplitLines(replacement);
  const size_t m = repl.size();
  // Whether the lines from byte `at` on begin with the replacement's.
  auto matchesAt = [&](size_t at) {
    for (size_t j = 0; j < m; ++j) {
      if (at == std::string::npos) return false;
      const size_t nl = content.find('\n', at);
      const std::string_view line = content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (dropCR(line) != dropCR(repl[j])) return false;
      at = nl == std::string_view::npos ? std::string::npos : nl + 1;
    }
    return true;
  };
  std::optional<size_t> found;
  for (size_t i = 0, at = 0; at != std::string::npos; ++i) {
    if (matchesAt(at)) {
      found = i;
      break;
    }
    const size_t nl = content.find('\n', at);
    at = nl == std::string_view::npos ? std::string::npos : nl + 1;
  }
  if (!found) return "";
  const size_t first = *found >= static_cast<size_t>(ctxLines) ? *found - static_cast<size_t>(ctxLines) : 0;
  const size_t last = *found + m - 1 + static_cast<size_t>(ctxLines);
  std::string out;
  size_t hidden = 0;
  size_t at = lineStart(content, first);
  for (size_t i = first; i <= last && at != std::string::npos; ++i) {
    const size_t nl = content.find('\n', at);
    const std::string_view line =
        dropCR(content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    at = nl == std::string_view::npos ? std::string::npos : nl + 1;
    if (out.size() >= kMaxSnippetBytes) {
      ++hidden;
      continue;
    }
    const std::string_view shown = text::CutUTF8(line, kQuotedLineBytes);
    const bool own = i >= *found && i < *found + m;
    out += fmt::format("{} {:4d}: {}{}\n", own ? "+" : " ", i + 1, shown, text::CutMark(line, shown));
  }
  if (hidden > 0) out += fmt::format("  ... {} more lines not shown\n", hidden);
  return out;
}

class Editor {
 public:
  Editor(const Context& ctx, const log::Logger& logger) : ctx_(ctx), view_(ctx), logger_(logger) {}

  Result<searchReplaceBatchResult> applySearchReplaceBatch(const std::string& file,
                                                          const std::vector<searchReplaceEdit>& edits) const {
    searchReplaceBatchResult res;
    auto abs = path::Abs(file);
    if (!abs) return Fail(Wrap(abs.error(), "failed to resolve file path"));
    auto old = view_.ReadFile(*abs);
    if (!old) {
      if (old.error().is(ErrorKind::kNotExist)) {
        res.errorMsg = "File not found: " + file;
        return res;
      }
      return Fail(Wrap(old.error(), "failed to read file"));
    }
    const bool crlf = UsesCRLF(*old);
    const size_t limit = old->size() + kMaxEditGrowth;
    std::string content = std::move(*old);
    const size_t k = edits.size();
    for (size_t i = 0; i < k; ++i) {
      auto r = applyOneEditContent(content, edits[i].search, edits[i].replace, edits[i].replaceAll, crlf, limit);
      if (!r) {
        res.errorMsg = k > 1 ? fmt::format("edit {}/{} failed: {} — no changes were written (all edits in a batch "
                                           "must succeed together)",
                                           i + 1, k, r.error().message())
                             : r.error().message();
        res.editResults.clear();
        return res;
      }
      content = std::move(r->content);
      res.editResults.push_back({r->occurrences, r->tier});
    }
    if (auto st = view_.WriteFile(*abs, content, 0644); !st) return Fail(Wrap(st.error(), "failed to write file"));
    logger_.info("Applied search and replace", {log::F("file", file), log::F("edits", k)});
    res.success = true;
    if (k == 1) res.context = contextSnippet(content, crlf ? withCRLF(edits[0].replace) : edits[0].replace, kSnippetContext);
    return res;
  }

  // The syntax errors of the written file, or why the check could not run
  // (never reported as passed).
  struct Validation {
    std::vector<std::string> errors;
    std::optional<std::string> unchecked;
  };
  Validation validateFile(const std::string& file) const {
    std::string ext = path::Ext(path::Base(file));
    if (ext == ".go") {
      // Read back through the same view as the write.
      auto abs = path::Abs(file);
      auto code = abs ? view_.ReadFile(*abs, treesitter::kMaxSourceBytes) : Result<std::string>(Fail(abs.error()));
      auto e = code ? GoSyntaxError(ctx_, *code, file) : Result<std::optional<std::string>>(Fail(code.error()));
      if (!e) return {{}, fmt::format("Go syntax check did not run: {}", e.error().message())};
      if (*e) return {{"Go syntax error: " + **e}, std::nullopt};
    } else if (ext == ".py") {
      logger_.debug("Python validation not implemented", {log::F("file", file)});
    } else if (ext == ".js" || ext == ".ts") {
      logger_.debug("JavaScript validation not implemented", {log::F("file", file)});
    }
    return {};
  }

 private:
  Context ctx_;
  EditView view_;
  const log::Logger& logger_;
};

std::string formatReport(const Editor& ed, const std::string& file, const std::vector<searchReplaceEdit>& edits,
                         const searchReplaceBatchResult& res, const std::vector<std::string>& warnings) {
  std::vector<std::string> out = {"🔄 Search & Replace Operation Report", "📄 Target file: " + file, ""};
  if (!res.success) {
    out.push_back("❌ Operation failed:");
    out.push_back("   " + res.errorMsg);
    return text::Join(out, "\n");
  }
  out.push_back("✅ Operation completed successfully");
  out.push_back("   📝 Modified: " + file);
  if (edits.size() == 1) {
    const auto& r = res.editResults[0];
    out.push_back(fmt::format("   🔢 Occurrences replaced: {}", r.occurrences));
    if (r.occurrences >= 2) out.push_back("   🔁 replace_all was used to replace multiple occurrences");
    if (r.tier != FuzzyTier::kExact) {
      out.push_back(fmt::format("   🔍 Fuzzy match used (tier: {}) — verify the change is correct", String(r.tier)));
    }
    if (!res.context.empty()) {
      out.push_back("");
      out.push_back("📋 Result (with context):");
      std::string_view snip = res.context;
      while (!snip.empty() && snip.back() == '\n') snip.remove_suffix(1);
      for (auto l : text::SplitLines(snip)) out.push_back("   " + std::string(l));
    }
  } else {
    out.push_back(fmt::format("   🔢 {} edits applied atomically", edits.size()));
    for (size_t i = 0; i < res.editResults.size(); ++i) {
      const auto& r = res.editResults[i];
      std::string suffix = r.tier == FuzzyTier::kExact ? "" : fmt::format(" (fuzzy match, tier: {})", String(r.tier));
      out.push_back(fmt::format("   • Edit {}: {} occurrence(s) replaced{}", i + 1, r.occurrences, suffix));
    }
  }
  if (!warnings.empty()) {
    out.push_back("");
    out.push_back("⚠️ Warnings:");
    for (const auto& w : warnings) out.push_back("   • " + w);
  }
  out.push_back("");
  auto syntax = ed.validateFile(file);
  if (!syntax.errors.empty()) {
    out.push_back("❌ Syntax validation errors:");
    for (const auto& e : syntax.errors) out.push_back("   - " + e);
  } else if (syntax.unchecked) {
    out.push_back("⚠️ Syntax validation did not run: " + *syntax.unchecked);
  } else {
    out.push_back("✅ Changes passed syntax validation");
  }
  return text::Join(out, "\n");
}

}  // namespace

std::shared_ptr<Skill> NewSearchReplaceSkill(log::Logger logger) {
  return std::make_shared<SearchReplaceSkill>(std::move(logger));
}

std::string SearchReplaceSkill::Description() const {
  return "Apply one or more exact text replacements to a file.\n"
         "\n"
         "RULES:\n"
         "- Use for small changes: 1-5 lines per edit.\n"
         "- The search text must match EXACTLY, including whitespace and indentation.\n"
         "- The search text must be unique in the file unless replace_all is true; a search that matches several "
         "places fails and lists their line numbers.\n"
         "- For larger blocks or complex refactoring, use the patch skill instead.\n"
         "- For several changes to the same file, pass them together in 'edits': they are applied atomically (all "
         "succeed, or nothing is written).\n"
         "\n"
         "GOOD EXAMPLES:\n"
         "- Changing a single line: search='timeout := 30', replace='timeout := 60'\n"
         "- Updating a variable name on one line\n"
         "- Adding an argument to a call: search='run(ctx)', replace='run(ctx, opts)'\n"
         "- Several related one-line changes through 'edits'\n"
         "\n"
         "BAD EXAMPLES (use patch instead):\n"
         "- Replacing whole class definitions\n"
         "- Rewriting multi-line method bodies\n"
         "- Large blocks with complex indentation";
}

json SearchReplaceSkill::Schema() const {
  json item = {{"type", "object"},
               {"properties",
                {{"search", Property("string", "Exact text to search for")},
                 {"replace", Property("string", "Text to replace it with")},
                 {"replace_all", Property("boolean", "If true, replace ALL occurrences for this edit")}}},
               {"required", {"search", "replace"}}};
  json edits = Property("array",
                        "Optional: apply multiple search/replace edits to the same file in one atomic call (all "
                        "succeed, or none are written). If provided, top-level 'search'/'replace'/'replace_all' must "
                        "be omitted.");
  edits["items"] = item;
  return json{
      {"type", "object"},
      {"properties",
       {{"file", Property("string", "Path to the file to modify")},
        {"search", Property("string",
                            "Exact text to search for (must match exactly including whitespace). Use together with "
                            "'replace' for a single edit, or use 'edits' instead for multiple edits.")},
        {"replace", Property("string", "Text to replace the search text with (used together with 'search')")},
        {"replace_all", Property("boolean",
                                 "If true, replace ALL occurrences of 'search'. Default false requires the search "
                                 "text to be unique in the file.")},
        {"edits", edits}}},
      {"required", {"file"}}};
}

Result<Blocks> SearchReplaceSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* file = jsonx::FindString(args, "file");
  if (file == nullptr || file->empty()) return Failf("file parameter is required and must be a string");
  auto parsed = parseEditsParam(args);
  if (!parsed) return Fail(parsed.error());
  std::vector<searchReplaceEdit> edits = std::move(*parsed);
  if (!edits.empty()) {
    if (args.contains("search") || args.contains("replace")) {
      return Failf("provide either 'search'+'replace' or 'edits', not both");
    }
  } else {
    const std::string* search = jsonx::FindString(args, "search");
    if (search == nullptr) {
      return Failf("search parameter is required and must be a string (or use 'edits' for multiple edits)");
    }
    const std::string* replace = jsonx::FindString(args, "replace");
    if (replace == nullptr) return Failf("replace parameter is required and must be a string");
    if (search->empty()) return TextResult("❌ Error: search text cannot be empty");
    edits.push_back({*search, *replace, getBoolParam(args, "replace_all")});
  }

  std::vector<std::string> warnings;
  for (size_t i = 0; i < edits.size(); ++i) {
    size_t lines = static_cast<size_t>(std::count(edits[i].search.begin(), edits[i].search.end(), '\n')) + 1;
    if (lines > kWarnLines) {
      std::string prefix = edits.size() > 1 ? fmt::format("Edit {}: ", i + 1) : "";
      warnings.push_back(fmt::format("{}Search text has {} lines (>5). Consider using patch skill for large changes.",
                                     prefix, lines));
    }
  }

  Editor editor(ctx, logger_);
  Result<searchReplaceBatchResult> res;
  {
    // The file's edit lock: other edits of this file wait, edits of other
    // files go on.
    const EditView view(ctx);
    auto abs = path::Abs(*file);
    FileEditLock lock(abs ? EditLockKeys(view.OnDisk(*abs), view.Stat(*abs)) : EditLockKeys(*file, Fail(abs.error())));
    res = editor.applySearchReplaceBatch(*file, edits);
  }
  if (!res) return Fail(res.error());
  return TextResult(formatReport(editor, *file, edits, *res, warnings));
}

}  // namespace ferrow::skills
