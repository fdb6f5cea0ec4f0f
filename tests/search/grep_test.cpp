#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "search/grep_engine.h"
#include "search/grep_fixture.h"
#include "search/grep_rg.h"
#include "search/search.h"

namespace ferrow::search {
namespace {

// The engine's own tests: the built-in search and the hand-off to rg over
// file lists (the grep skill's tests, through its arguments, are in
// tests/skills).
class GrepEngineTest : public GrepFixture {};
class RgHandOffTest : public GrepHandOffFixture {};

TEST_F(GrepEngineTest, BuiltinOverlappingWindowsTrimAndLimit) {
  std::string longline(120, 'y');
  Write("a.txt", "zero\n   match one  \nmatch two\n" + longline + " match\nfour\n");
  GrepOptions o;
  o.pattern = "match";
  o.context_before = 2;
  auto r = builtinSearch(Context(), {dir_ + "/a.txt"}, o, true);
  ASSERT_TRUE(r);
  std::string cut = std::string(97, 'y') + "...";
  EXPECT_EQ(*r,
            "🔍 Grep results for 'match' (case insensitive) (±2/0 lines context) (3 matches in 1 files):\n\n"
            "📄 " + dir_ + "/a.txt:\n"
            "       1: zero\n"
            ">>>    2: match one\n"
            "       1: zero\n"
            "       2: match one\n"
            ">>>    3: match two\n"
            "       2: match one\n"
            "       3: match two\n"
            ">>>    4: " + cut + "\n");

  // Only a window with the same start and end is printed once.
  o.context_before = 5;
  o.line_limit = 2;
  r = builtinSearch(Context(), {dir_ + "/a.txt"}, o, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "🔍 Grep results for 'match' (case insensitive) (±5/0 lines context) (2 matches in 1 files):\n\n"
            "📄 " + dir_ + "/a.txt:\n"
            "       1: zero\n"
            ">>>    2: match one\n"
            "       1: zero\n"
            "       2: match one\n"
            ">>>    3: match two\n"
            "\n... (showing first 2 matches)\n");
}

TEST_F(GrepEngineTest, BuiltinLinesCaseAndErrors) {
  Write("b.txt", "Hello\nhello\n");
  GrepOptions o;
  o.pattern = "^$";  // the empty last line after the final line break
  auto r = builtinSearch(Context(), {dir_ + "/b.txt", dir_ + "/missing"}, o, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "🔍 Grep results for '^$' (case insensitive) (1 matches in 1 files):\n\n📄 " + dir_ +
                              "/b.txt:\n>>>    3: \n" +
                              "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. "
                              "`brew install ripgrep` (macOS) or `apt install ripgrep` (Debian/Ubuntu); see: "
                              "https://github.com/BurntSushi/ripgrep#installation\n");
  o.pattern = "Hello";
  o.case_sensitive = true;
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_EQ(*r, "🔍 Grep results for 'Hello' (case sensitive) (1 matches in 1 files):\n\n📄 " + dir_ +
                              "/b.txt:\n>>>    1: Hello\n");
  o.pattern = "nothing";
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_EQ(*r, "❌ No matches found for 'nothing' (case sensitive) in 1 files");
  o.pattern = "(";
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid regex pattern: error parsing regexp: missing closing ): `(`");
  // Patterns whose meaning differs between a buffer and a line.
  o.pattern = "\\Ahello\\z";
  o.case_sensitive = false;
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_NE(r->find("(2 matches in 1 files)"), std::string::npos);
  o.pattern = "o\\s+h";  // may not span lines
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_EQ(*r, "❌ No matches found for 'o\\s+h' (case insensitive) in 1 files");
}

TEST_F(GrepEngineTest, RipgrepHandOffArgumentsAndFallback) {
  Write("f.txt", "x\n");
  std::string args_out = dir_ + "/args.txt";
  // Records what it was given; exit status 1 is "no match".
  Write("bin/rg1", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args_out + "\nexit 1\n", 0755);
  GrepOptions o;
  o.pattern = "\\bhit\\s";
  o.context_before = 1;
  o.line_limit = 2;
  std::vector<std::string> files = {dir_ + "/f.txt", dir_ + "/missing", dir_ + "/f.txt"};
  auto r = searchWithRipgrep(Context(), dir_ + "/bin/rg1", files, o);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "❌ No matches found for '\\bhit\\s' (case insensitive) in 2 files");
  std::ifstream a(args_out);
  std::string args((std::istreambuf_iterator<char>(a)), {});
  // The files follow "--"; RE2's ASCII classes are spelled out for rg.
  EXPECT_EQ(args, "--json\n--no-ignore\n--no-config\n--text\n--encoding\nnone\n-i\n-B\n1\n-e\n"
                  "(?-u:\\b)hit[\\t\\n\\f\\r\\x20]\n--\n" + dir_ + "/f.txt\n" + dir_ + "/f.txt\n");

  // Status 2 (a refused option or pattern), anything on standard error, or
  // records of files never handed over: the built-in search answers.
  Write("bin/rg2", "#!/bin/sh\necho 'unrecognized flag' >&2\nexit 2\n", 0755);
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/rg2", files, o));
  Write("bin/rg3", "#!/bin/sh\necho 'some file: Permission denied' >&2\nexit 1\n", 0755);
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/rg3", files, o));
  Write("bin/rg4", "#!/bin/sh\necho '{\"type\":\"begin\",\"data\":{\"path\":{\"text\":\"/other\"}}}'\nexit 0\n", 0755);
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/rg4", files, o));
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/none", files, o));
  // What rg cannot answer as the built-in search does is never handed over.
  // (Set operations and classes such as [\W] are spelled for rg: see
  // RipgrepReadsClassesAsTheBuiltinSearch.)
  for (const char* p : {"^$", "a*", "\\Qa.b\\E", "a\\C", "[^\\pL\\PN]", "[\\x{80}-\\x{10FFFF}\\pL]"}) {
    GrepOptions q;
    q.pattern = p;
    EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/rg1", files, q)) << p;
  }
  GrepOptions neg;
  neg.pattern = "x";
  neg.context_after = -1;
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/rg1", files, neg));
}

// The line numbers rg reports for `pattern` in `file` (the oracle).
std::set<int64_t> RgLines(const std::string& rg, const std::string& pattern, const std::string& file) {
  ProcessOptions po;
  po.argv = {rg, "--no-config", "--no-ignore", "-n", "--no-heading", "--no-filename", "-e", pattern, "--", file};
  auto out = RunCollect(po);
  std::set<int64_t> lines;
  if (!out) return lines;
  for (std::string_view l : text::SplitLines(out->out)) {
    long long n;
    if (!l.empty() && text::ParseInt64(l.substr(0, l.find(':')), &n)) lines.insert(n);
  }
  return lines;
}

// The numbers of the ">>> " lines of an answer.
std::set<int64_t> MatchedLines(const std::string& answer) {
  std::set<int64_t> lines;
  for (std::string_view l : text::SplitLines(answer)) {
    long long n;
    if (l.rfind(">>> ", 0) == 0 && text::ParseInt64(text::TrimSpace(l.substr(4, l.find(':') - 4)), &n)) lines.insert(n);
  }
  return lines;
}

// A repeat after a character of several bytes makes the whole character
// optional, not its last byte: the lines without it still match.
TEST_F(GrepEngineTest, OptionalMultiByteCharacterKeepsTheLinesWithoutIt) {
  auto rg = ripgrepAvailable();
  if (!rg) GTEST_SKIP() << "rg is not installed (the oracle)";
  std::string f = Write("u.txt", "abc\nabc\xc3\xa9\nab\nxyz\n\xe6\x97\xa5\xe6\x9c\xac\n\xe6\x97\xa5\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n");
  for (const char* p : {"abc\xc3\xa9?", "abc\xc3\xa9*", "abc\xc3\xa9{0,2}", "abc\xc3\xa9+", "\xe6\x97\xa5\xe6\x9c\xac?",
                        "\xe6\x97\xa5\xe6\x9c\xac*\xe8\xaa\x9e?", "ab\\.?c"}) {
    for (bool cs : {true, false}) {
      GrepOptions o;
      o.pattern = p;
      o.case_sensitive = cs;
      auto r = builtinSearch(Context(), {f}, o, true);
      ASSERT_TRUE(r) << p;
      std::set<int64_t> want = RgLines(*rg, cs ? std::string(p) : "(?i)" + std::string(p), f);
      EXPECT_FALSE(want.empty()) << p;
      EXPECT_EQ(MatchedLines(*r), want) << p << " cs=" << cs << "\n" << *r;
    }
  }
}

// An rg answer with each printed line trimmed as the built-in answer
// trims it (the fixtures below have no line over 100 bytes with blanks at
// its ends, where cutting first and trimming first differ).
std::string TrimmedLines(const std::string& answer) {
  std::string out;
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t nl = answer.find('\n', pos);
    size_t end = nl == std::string::npos ? answer.size() : nl;
    std::string_view l(answer.data() + pos, end - pos);
    const bool numbered = l.size() >= 10 && (l.substr(0, 4) == ">>> " || l.substr(0, 4) == "    ") &&
                          l.substr(8, 2) == ": ";
    if (numbered) {
      out.append(l.substr(0, 10));
      out.append(text::TrimSpace(l.substr(10)));
    } else {
      out.append(l);
    }
    if (nl != std::string::npos) out += '\n';
    pos = end + 1;
  }
  return out;
}

// The real rg against the built-in search on the same files: the answers
// are the same bytes but for the indentation the rg answer keeps.
TEST_F(GrepEngineTest, RipgrepAnswersAsTheBuiltinSearch) {
  auto rg = ripgrepAvailable();
  if (!rg) GTEST_SKIP() << "rg is not installed";
  std::vector<std::string> files;
  files.push_back(Write("a.go", "package main\n\n  func main() {\n\tsize_t x\n}\n  // main again\n"));
  files.push_back(Write("b.txt", "no newline at the end: main"));
  files.push_back(Write("c.txt", "main\r\nCRLF line main\r\nlast\r\n"));
  files.push_back(Write("d.txt", "caf\xc3\xa9 main \xff\xfe bytes\nstra\xc3\x9f" "e main_x\n\xce\xbb" "main\n"));
  files.push_back(Write("e.txt", std::string(150, 'w') + " main " + std::string(20, ' ') + "\nend\n"));
  files.push_back(Write("empty.txt", ""));
  // Literals whose rarest byte is inside them, at the first and last bytes.
  files.push_back(Write("f.txt", "q_zq q_z\naaab aab aaaab\n_z zz_z\nend q_z"));
  files.push_back(Write("nul.bin", std::string("main\0binary\nmain\n", 17)));
  // rg's JSON escapes: control characters as \uXXXX, quotes and backslashes,
  // characters outside the BMP, and paths that are not UTF-8 (as base64) or
  // need escapes themselves.
  files.push_back(Write("g.txt", "\x01\x1b[1m main\x7f \"q\" back\\slash\tmain \xf0\x9f\x98\x80 main\n\x1f\x0c end\x08\n"));
  files.push_back(Write("h\xff\xfe.txt", "main \xe2\x82\xac\nnext \xed\xa0\x80 bad\n"));
  files.push_back(Write("q\"\\ \x01\xf0\x9f\x98\x80.txt", "main\n"));
  files.push_back(Write("i.txt", std::string(3000, '\x01') + " main \"\\" + std::string(3000, '"') + "\n"));
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  files.push_back(dir_ + "/fifo");
  files.push_back(dir_ + "/missing");
  files.push_back(files[0]);  // listed twice
  for (int i = 0; i < 300; ++i) {  // past the first rg runs
    files.push_back(Write(fmt::format("many/{:03}.txt", i), i % 7 == 0 ? "one main\ntwo\nthree main\n" : "none\n"));
  }
  struct Case {
    const char* pattern;
    bool cs;
    int64_t before, after, limit;
  } cases[] = {
      {"main", false, 0, 0, 1000},   {"main", true, 2, 1, 1000},     {"\\bmain\\b", true, 0, 0, 1000},
      {"\\bmain\\b", false, 1, 3, 1000}, {"MAIN", false, 0, 2, 7},    {"main", true, 0, 0, 1},
      {"main", true, 5, 5, 3},       {"\\w+ main", true, 0, 0, 1000}, {"\\smain\\s", true, 0, 1, 1000},
      {"[\\d\\s]main|^main", true, 1, 0, 1000}, {"ma.n$", false, 0, 4, 1000}, {"caf.", true, 0, 0, 1000},
      {"(?i)STRASSE", true, 0, 0, 1000}, {"x\\b", true, 0, 0, 1000},  {"main", true, 0, 0, 20},
      {"main", false, 1, 1, 40},     {"nothing here", true, 0, 0, 20}, {"\\Bain", true, 0, 0, 1000},
      {"q_z", true, 0, 0, 1000},     {"aab", true, 0, 1, 1000},      {"z_z", true, 0, 0, 1000},
      {"ize_t", true, 0, 0, 1000},   {"q_zq", true, 0, 0, 1000},     {"\\x6dain", true, 0, 0, 1000}, {"\\pLain", true, 0, 0, 1000}, {"\\x{6d}ai\\pN?n", false, 0, 0, 1000},
  };
  for (const auto& c : cases) {
    GrepOptions o;
    o.pattern = c.pattern;
    o.case_sensitive = c.cs;
    o.context_before = c.before;
    o.context_after = c.after;
    o.line_limit = c.limit;
    SCOPED_TRACE(fmt::format("{} cs={} -B{} -A{} limit {}", c.pattern, c.cs, c.before, c.after, c.limit));
    auto built_in = builtinSearch(Context(), files, o, true);
    ASSERT_TRUE(built_in);
    auto handed = searchWithRipgrep(Context(), *rg, files, o);
    ASSERT_TRUE(handed && *handed) << "rg did not handle it";
    EXPECT_EQ(TrimmedLines(**handed), *built_in);
  }
}

// rg and the built-in search read a pattern's classes alike: Perl classes
// and `.` are RE2's (ASCII, case folding adding U+017F and U+212A to \w,
// a rune of ill-formed text read as RE2 reads it), and a NUL in the
// pattern reaches rg whole. Random patterns over random lines (a fixed
// seed) with the built-in answer as the oracle, then the cases that once
// differed, and patterns that must still go to rg.
TEST_F(GrepEngineTest, RipgrepReadsClassesAsTheBuiltinSearch) {
  auto rg = ripgrepAvailable();
  if (!rg) GTEST_SKIP() << "rg is not installed";
  std::mt19937 rnd(20240611);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rnd() % v.size()]; };
  const std::vector<std::string> pieces = {
      "a", "b", "k", "K", "s", "S", "x", " ", "\t", "0", "7", "_", "<", ">", "\xc5\xbf", "\xe2\x84\xaa", "\xc3\xa9",
      "\xc3\x89", "\xe2\x80\xb9", "\xe6\x97\xa5", "\xce\xa9", "\xcf\x89", "\xc3\xbf", std::string(1, '\0'),
      // Ill-formed: a stray byte, a surrogate, overlong forms, past U+10FFFF, a cut sequence.
      "\xff", "\x80", "\xed\xa0\x80", "\xe0\x80\x80", "\xc0\x80", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80",
      "\xe2\x84"};
  std::string content;
  for (int l = 0; l < 160; ++l) {
    const int n = 1 + static_cast<int>(rnd() % 7);
    for (int k = 0; k < n; ++k) content += pick(pieces);
    content += '\n';
  }
  const std::string f = Write("r.txt", content);
  const std::vector<std::string> atoms = {
      "a", "k", "s", "x", " ", "<", ">", "\xc3\xa9", "\xc5\xbf", "\xe2\x84\xaa", "\xe2\x80\xb9", "\\x00",
      std::string(1, '\0'), "\\.", ".", "\\w", "\\W", "\\d", "\\D", "\\s", "\\S", "\\b", "\\B", "\\pL", "\\PL",
      "\\p{Greek}", "\\pN", "\\x{FF}", "\\101", "[[:alpha:]]", "[[:^space:]]", "[^a]", "[^k]", "[^\\w]", "[\\W]",
      "[^\\W]", "[\\D\\s]", "[^\\pL]", "[\\PL]", "[^\\PL]", "[\\x{80}-\\x{10FFFF}]", "[^\\x{80}-\\x{10FFFF}]",
      "[\\x{100}-\\x{FFFF}]", "[\\x{D000}-\\x{E000}]", "[a-z]", "[^a-z0-9]", "[\\x00-\\x{FF}]", "[]a]", "[^]a]",
      "[a-]", "[\xc3\xa9-\xc3\xbf]", "[^\xc3\xa9]", "[\\pL\\pN_]", "[^[:^alpha:]]", "[k\\d]", "(?i:k)", "(?-i:s)"};
  const std::vector<std::string> repeats = {"", "", "", "?", "*", "+", "{1,2}", "{2}"};
  auto seq = [&] {
    std::string s;
    const int n = 1 + static_cast<int>(rnd() % 4);
    for (int k = 0; k < n; ++k) s += pick(atoms) + pick(repeats);
    return s;
  };
  int handed_count = 0;
  for (int c = 0; c < 300; ++c) {
    std::string p = seq();
    switch (rnd() % 5) {
      case 0: p = "(?i)" + p; break;
      case 1: p = p + "|" + seq(); break;
      case 2: p = "(" + p + ")" + seq(); break;
      default: break;
    }
    GrepOptions o;
    o.pattern = p;
    o.case_sensitive = rnd() % 2 == 0;
    o.line_limit = 1000;
    SCOPED_TRACE(fmt::format("pattern {} cs={}", gotext::Quote(p), o.case_sensitive));
    auto built_in = builtinSearch(Context(), {f}, o, true);
    if (!built_in) continue;  // refused by RE2: never handed over either
    auto handed = searchWithRipgrep(Context(), *rg, {f}, o);
    if (!handed) continue;
    ASSERT_TRUE(*handed) << handed->error().message();
    ++handed_count;
    // The lines first: a short message where they differ.
    const auto lines = MatchedLines(**handed);
    EXPECT_EQ(lines, MatchedLines(*built_in));
    if (lines == MatchedLines(*built_in)) {
      EXPECT_EQ(TrimmedLines(**handed), *built_in);
    }
  }
  // Most of them go to rg: only what it cannot be told stays built in.
  EXPECT_GT(handed_count, 150);

  // The cases that once differed, and patterns that go to rg (none of
  // them may fall back to the slower built-in search).
  Write("c.txt", std::string("K x\n\xe2\x84\xaa x\n\xc5\xbf x\n<\xc3\xa9>\n<\xff>\nplain a\na") + '\0' +
                     "b\nab\nfoo \xed\xa0\x80 bar\n");
  struct Case {
    std::string pattern;
    bool cs;
  } cases[] = {
      {"\\w\\s+x", false}, {"\\w\\s+x", true}, {"[\\w]\\s+x", false}, {"<\\W>", false}, {"<\\W>", true},
      {"<.>", true},       {std::string("a\0b", 3), true}, {std::string("a[\0]b", 5), true}, {"foo . bar", true},
      {"foo\\W+bar", false}, {"\\bfoo\\b", false}, {"f[^x]o", true}, {"\\d+", true}, {"[\\W]", true},
      {"[[:alpha:]&&b]", false}, {"a{,2}b", true}, {"\\x{61}\\142", true},
  };
  for (const auto& c : cases) {
    GrepOptions o;
    o.pattern = c.pattern;
    o.case_sensitive = c.cs;
    SCOPED_TRACE(fmt::format("pattern {} cs={}", gotext::Quote(c.pattern), c.cs));
    auto built_in = builtinSearch(Context(), {dir_ + "/c.txt"}, o, true);
    ASSERT_TRUE(built_in);
    auto handed = searchWithRipgrep(Context(), *rg, {dir_ + "/c.txt"}, o);
    ASSERT_TRUE(handed && *handed) << "rg did not handle it";
    EXPECT_EQ(TrimmedLines(**handed), *built_in);
  }
}

// RE2 merges alternatives of one character each (and those that are left
// of one character once a common first part is taken out) into one class,
// and a class that then holds every non-ASCII rune matches loosely: a lead
// byte and its continuation bytes, overlong forms, surrogates and runes
// past U+10FFFF included. rg must be told the same, or leave the search to
// the built-in one. RE2 itself, line by line, is the oracle; rg's answer,
// when it gives one, must select the same lines.
TEST_F(GrepEngineTest, RipgrepSelectsWhatRE2SelectsWhenAlternativesMerge) {
  auto rg = ripgrepAvailable();
  if (!rg) GTEST_SKIP() << "rg is not installed";
  std::vector<std::string> lines;
  for (const std::string& lead : {"", "x", "xy"}) {
    for (const char* bytes : {"\xe0\x80\x80", "\xf4\x90\x80\x80", "\xed\xa0\x80", "\xf0\x80\x80\x80", "\xc0\x80",
                              "\xc3\xa9", "\xc3\x89", "\xce\xb1", "a", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"}) {
      lines.push_back(lead + bytes);
    }
  }
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  const std::string f = Write("m.txt", content);
  const char* e_acute = "\xc3\xa9";
  const std::vector<std::string> patterns = {
      "[\\x{80}-\\x{FFFF}]|[\\x{10000}-\\x{10FFFF}]", "\\pL|\\PL", "\\p{Greek}|\\P{Greek}",
      std::string(e_acute) + "|[^" + e_acute + "]", "[^" + std::string(e_acute) + "]|" + e_acute,
      "(?:[\\x{80}-\\x{FFFF}]|[\\x{10000}-\\x{10FFFF}])", "^(?:[\\x{80}-\\x{FFFF}]|[\\x{10000}-\\x{10FFFF}])$",
      "[\\x{80}-\\x{D7FF}]|[\\x{D800}-\\x{10FFFF}]", "\\x{80}|[\\x{81}-\\x{10FFFF}]", "a|[\\x{80}-\\x{FFFF}]|[\\x{10000}-\\x{10FFFF}]",
      "[\\x{80}-\\x{FFFF}]|[\\x{10000}-\\x{10FFFF}]|xy",
      // Merged after a common first part is taken out, or through a group.
      "x[\\x{80}-\\x{FFFF}]|x[\\x{10000}-\\x{10FFFF}]", "x" + std::string(e_acute) + "|x[^" + e_acute + "]",
      "xy[\\x{80}-\\x{FFFF}]|x[^y]|xy[\\x{10000}-\\x{10FFFF}]", "(?:[\\x{80}-\\x{FFFF}])|[\\x{10000}-\\x{10FFFF}]",
      "[\\x{80}-\\x{FFFF}]|(?:ab|[\\x{10000}-\\x{10FFFF}])", "^[\\x{80}-\\x{FFFF}]|^[\\x{10000}-\\x{10FFFF}]",
      // Not merged by RE2 (a repeat, a capture): each class compiled strictly.
      "[\\x{80}-\\x{FFFF}]+|[\\x{10000}-\\x{10FFFF}]", "([\\x{80}-\\x{FFFF}])|[\\x{10000}-\\x{10FFFF}]",
      std::string(e_acute) + "x|" + e_acute + "|[^" + e_acute + "]",
      std::string(e_acute) + "|" + e_acute + "|[^" + e_acute + "]",
      // Classes that hold every non-ASCII rune on their own.
      ".|" + std::string(e_acute), "[^a]|b", "\\W|\\w"};
  // The lines RE2 matches (nullopt: a pattern RE2 refuses), and the
  // search's options.
  auto oracle = [&](const std::string& p, bool cs) -> std::optional<std::set<int64_t>> {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re((cs ? "" : "(?i)") + p, opts);
    if (!re.ok()) return std::nullopt;
    std::set<int64_t> want;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (RE2::PartialMatch(lines[k], re)) want.insert(static_cast<int64_t>(k + 1));
    }
    return want;
  };
  auto options = [](const std::string& p, bool cs) {
    GrepOptions o;
    o.pattern = p;
    o.case_sensitive = cs;
    o.line_limit = 1000;
    return o;
  };
  int handed_count = 0;
  for (const auto& p : patterns) {
    for (bool cs : {true, false}) {
      SCOPED_TRACE(fmt::format("pattern {} cs={}", gotext::Quote(p), cs));
      auto oracle_lines = oracle(p, cs);
      ASSERT_TRUE(oracle_lines);
      const auto& want = *oracle_lines;
      const GrepOptions o = options(p, cs);
      auto built_in = builtinSearch(Context(), {f}, o, true);
      ASSERT_TRUE(built_in);
      EXPECT_EQ(MatchedLines(*built_in), want);
      auto handed = searchWithRipgrep(Context(), *rg, {f}, o);
      if (!handed) continue;  // left to the built-in search
      ASSERT_TRUE(*handed) << handed->error().message();
      ++handed_count;
      EXPECT_EQ(MatchedLines(**handed), want) << **handed;
    }
  }
  // What RE2 merges into one class that rg can be told still goes to rg.
  EXPECT_GT(handed_count, 10);

  // Random alternations of one-character atoms, bare, after a shared first
  // part and in groups (a fixed seed).
  std::mt19937 rnd(20261217);
  const std::vector<std::string> atoms = {
      "a", "x", "y", e_acute, "\\x{E9}", "[" + std::string(e_acute) + "]", "[^" + std::string(e_acute) + "]",
      "[^a]", ".", "\\pL", "\\PL", "\\p{Greek}", "\\P{Greek}", "\\w", "\\W", "\\d", "[\\x{80}-\\x{FFFF}]",
      "[\\x{10000}-\\x{10FFFF}]", "[\\x{80}-\\x{D7FF}]", "[\\x{D800}-\\x{10FFFF}]", "[\\x{100}-\\x{10FFFF}]",
      "[\\x{80}-\\x{FF}]", "\\x{80}", "[a-z\\x{80}-\\x{FFFF}]", "[^\\x{80}-\\x{FFFF}]", "(?i:" + std::string(e_acute) + ")"};
  auto pick = [&] { return atoms[rnd() % atoms.size()]; };
  int random_handed = 0;
  for (int c = 0; c < 200; ++c) {
    const int n = 2 + static_cast<int>(rnd() % 3);
    std::string alts;
    const std::string lead = rnd() % 3 == 0 ? "x" : "";
    for (int k = 0; k < n; ++k) alts += (k > 0 ? "|" : "") + (rnd() % 2 ? lead : "") + pick() + (rnd() % 6 == 0 ? "+" : "");
    std::string p;
    switch (rnd() % 4) {
      case 0: p = alts; break;
      case 1: p = "x(?:" + alts + ")"; break;
      case 2: p = "(?:" + alts + ")|" + pick(); break;
      default: p = "^(" + alts + ")$"; break;
    }
    const bool cs = rnd() % 2 == 0;
    SCOPED_TRACE(fmt::format("pattern {} cs={}", gotext::Quote(p), cs));
    auto want = oracle(p, cs);
    if (!want) continue;
    auto handed = searchWithRipgrep(Context(), *rg, {f}, options(p, cs));
    if (!handed) continue;
    ASSERT_TRUE(*handed) << handed->error().message();
    ++random_handed;
    EXPECT_EQ(MatchedLines(**handed), *want) << **handed;
  }
  EXPECT_GT(random_handed, 60);  // most of them still go to rg
}

// A search for many matches over a walk of every name: rg walks the start
// beside the walk (held here at its first file until that run has begun),
// leaving out the hard excludes; the links the walk lists are named in one
// more run, files made after the walk listed their directory do not count,
// and the answer is the one rg gives for the listed files named one by
// one. A gap the walk then meets drops that run and the search goes on as
// without it, to the same answer.
TEST_F(RgHandOffTest, RgWalksTheStartBesideTheWalk) {
  auto real = LookPath("rg");
  if (!real) GTEST_SKIP() << "rg is not installed";
  const std::string log = dir_ + "/rg-runs.txt";
  WriteLoggingRg(*real, log, "*--glob*");  // only the run of the start makes the file
  const std::string t = dir_ + "/s";
  for (int i = 0; i < 300; ++i) Write(fmt::format("s/bulk/{:03}.txt", i), i % 7 ? "none\n" : "main\nx\nmain y\n");
  Write("s/.hidden.txt", "main hidden\n");
  Write("s/.dot/x.txt", "main dot\n");
  Write("s/a/node_modules/m.txt", "main m\n");
  Write("s/a/b/.git", "main gitfile\n");
  Write("s/a/b/venv", "main venv file\n");
  Write("s/a/b/keep.txt", "one\nmain keep\n");
  Write("s/a/end.txt", "main at the end");
  std::string many;
  for (int i = 0; i < 1200; ++i) many += "main many\n";
  Write("s/b_many.txt", many);
  Write("s/h\xff.txt", "main \xff\n");
  // Plain rules go to rg; what a later or deeper rule keeps is named.
  Write("s/.gitignore", "*.log\n!keep.log\nbuild/\n*.tmp/\nThumbs.db\n");
  Write("s/a.log", "main log\n");
  Write("s/keep.log", "main kept log\n");
  Write("s/c/build/x.txt", "main in build\n");
  Write("s/c/build.txt", "main build file\n");
  Write("s/e/build", "main file named build\n");
  Write("s/c/x.tmp/y.txt", "main in tmp\n");
  Write("s/c/z.tmp", "main tmp file\n");
  Write("s/deep/.gitignore", "!build/\n");
  Write("s/deep/build/z.txt", "main kept build\n");
  Write("outside.txt", "main outside\n");
  ASSERT_EQ(symlink((dir_ + "/outside.txt").c_str(), (t + "/a/link.txt").c_str()), 0);
  ASSERT_EQ(symlink((t + "/bulk").c_str(), (t + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/a/fifo").c_str(), 0644), 0);
  auto runs = [&] { return Runs(log); };
  for (const bool with_gap : {false, true}) {
    // The last case keeps more matches than the answer takes (a file of
    // 1,200 and the rest): that drops the run of the start as a gap does.
    for (const Case& c : {Case{"main", 0, 0, 100000}, Case{"main", 1, 1, 100000}, Case{"MAIN \\w+", 0, 2, 5000},
                          Case{"main", 0, 0, 1001}}) {
      const bool drops = with_gap || c.limit == 1001;
      SCOPED_TRACE(fmt::format("{} -B{} -A{}{}", c.pattern, c.before, c.after, with_gap ? " with a gap" : ""));
      ::unlink(log.c_str());
      ::unlink((t + "/made_since.txt").c_str());
      GrepOptions o = Options(c);
      FileList listed;
      bool began = false;
      auto got = BesideTheWalk(t, o, log, listed, began, [&](grep::RgFeed& feed) {
        if (with_gap && listed.size() == 100) feed.Gap();
      });
      ASSERT_TRUE(began) << "no run of the start";
      ASSERT_TRUE(got && *got);
      auto want = searchWithRipgrep(Context(), *real, listed, o);
      ASSERT_TRUE(want && *want);
      EXPECT_EQ(**got, **want);
      EXPECT_EQ((**got).find("made since"), std::string::npos);
      EXPECT_NE((**got).find("main outside"), std::string::npos);
      EXPECT_EQ((**got).find("main in build"), std::string::npos);
      if (c.limit != 1001) {  // else the answer is full before it
        EXPECT_NE((**got).find("main kept build"), std::string::npos);
      }
      // The run of the start leaves out each hard-excluded name and the
      // plain rules; without the gap only the link and what those rules
      // would leave out that the walk keeps are named besides.
      const auto all = runs();
      size_t of_start = 0;
      for (const auto& r : all) {
        if (r.empty() || r.back() != t) continue;
        ++of_start;
        for (std::string_view n : HardExcludedNames()) {
          EXPECT_NE(std::find(r.begin(), r.end(), "!" + std::string(n)), r.end()) << n;
        }
        for (const char* g : {"!*.log", "!build/", "!*.tmp/", "!Thumbs.db"}) {
          EXPECT_NE(std::find(r.begin(), r.end(), g), r.end()) << g;
        }
      }
      EXPECT_EQ(of_start, 1u);
      // Dropped, the run of the start leaves b_many.txt to a run that names it.
      bool named_later = false;
      for (const auto& r : all) named_later = named_later || std::find(r.begin(), r.end(), t + "/b_many.txt") != r.end();
      EXPECT_EQ(named_later, drops);
      if (!drops) {
        ASSERT_EQ(all.size(), 2u);
        const std::vector<std::string> named(all[1].end() - 3, all[1].end());
        EXPECT_EQ(named, (std::vector<std::string>{t + "/a/link.txt", t + "/deep/build/z.txt", t + "/keep.log"}));
      }
    }
  }
}

// rg is the oracle for what the exclusions told to it leave out: rg's own
// walk with those globs lists exactly the files no element of which
// (directories by the rules for directories) the exclusions name. Rules
// that rg's globs might read otherwise are not told.
TEST_F(GrepEngineTest, RgLeavesOutWhatItsExclusionsName) {
  auto rg = LookPath("rg");
  if (!rg) GTEST_SKIP() << "rg is not installed";
  Write("r/.gitignore", "*.log\n!keep.log\nbuild/\n*.tmp/\nThumbs.db\nwe{ird}\n[ab].c\n/top.txt\n*.tar.gz\n");
  const std::vector<std::string> files = {
      "x.log",   ".log",      "keep.log",    "build/f",  "e/build",      "x.tmp/f",   "x.tmp2",       "z.tmp",
      "Thumbs.db", "d/Thumbs.db/f", "we{ird}", "a.c",    "top.txt",      "d/top.txt", "n/node_modules/f", "venv",
      "v/.git",  "p.tar.gz",  "p.tar.gz2",   "q/build.d/f", ".hidden/f"};
  for (const auto& f : files) Write("r/" + f, "x\n");
  const std::string r = dir_ + "/r";
  auto ex = grep::RgExclusions::At(*NewGitignoreChecker(r), r, false);
  std::string cmd = *rg + " --files --no-ignore --hidden --no-config";
  for (const auto& g : ex->Globs()) cmd += " '" + g + "'";
  FILE* p = popen((cmd + " " + r).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::set<std::string> listed;
  for (auto l : text::SplitLines(out)) listed.emplace(l);
  for (const auto& f : files) {
    auto parts = text::Split(f, '/');
    bool out_by_ex = ex->Excludes(parts.back(), false);
    for (size_t i = 0; i + 1 < parts.size(); ++i) out_by_ex = out_by_ex || ex->Excludes(parts[i], true);
    EXPECT_EQ(listed.count(r + "/" + f) == 0, out_by_ex) << f;
  }
  // What is told to rg: the plain rules; not the rule that re-includes,
  // the one with braces, the bracket pattern or the rooted path.
  EXPECT_TRUE(ex->Excludes("x.log", false) && ex->Excludes("build", true) && !ex->Excludes("build", false));
  EXPECT_FALSE(ex->Excludes("we{ird}", false) || ex->Excludes("a.c", false) || ex->Excludes("top.txt", false));
  // With ignored files wanted, only the names always left out.
  auto all = grep::RgExclusions::At(*NewGitignoreChecker(r), r, true);
  EXPECT_FALSE(all->Excludes("x.log", false));
  EXPECT_TRUE(all->Excludes("node_modules", true));
}

TEST_F(GrepEngineTest, StopsAtTheLimitInListOrder) {
  // Many matching files: the answer is the first ones in list order, and
  // counts only the files up to the one that filled it.
  std::vector<std::string> files;
  for (int i = 0; i < 500; ++i) files.push_back(Write(fmt::format("f{:03}.txt", i), i == 0 ? "x\n" : "hit\nhit\n"));
  GrepOptions o;
  o.pattern = "hit";
  o.line_limit = 3;
  auto r = builtinSearch(Context(), files, o, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "🔍 Grep results for 'hit' (case insensitive) (3 matches in 3 files):\n\n📄 " + dir_ +
                              "/f001.txt:\n>>>    1: hit\n>>>    2: hit\n\n📄 " + dir_ +
                              "/f002.txt:\n>>>    1: hit\n\n... (showing first 3 matches)\n");
  // Escapes that spell a character in other ways are no literal text.
  for (const char* p : {"\\150it", "\\x68it", "\\pLit", "h\\x{69}t"}) {
    GrepOptions e;
    e.pattern = p;
    e.line_limit = 1;
    auto found = builtinSearch(Context(), files, e, true);
    ASSERT_TRUE(found);
    EXPECT_NE(found->find("(1 matches in 2 files)"), std::string::npos) << p;
  }
  o.line_limit = 0;  // the first match is taken before the limit is compared
  r = builtinSearch(Context(), files, o, true);
  EXPECT_EQ(*r, "🔍 Grep results for 'hit' (case insensitive) (1 matches in 2 files):\n\n📄 " + dir_ +
                              "/f001.txt:\n>>>    1: hit\n\n... (showing first 0 matches)\n");
}

// A file early in the list that takes long (here: held at its start) keeps
// the answer waiting; the workers run ahead only as far as the bound on the
// results they hold lets them, not through the whole list.
TEST_F(GrepEngineTest, ResultsAheadOfTheAnswerStayWithinTheirBound) {
  constexpr int kFiles = 1000;
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "needle " + std::string(56, 'x') + "\n";
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(Write("f" + std::to_string(i) + ".txt", i == 0 ? "first\n" : lines));
  }
  grep::SearchFeed feed;
  std::mutex mu;
  std::condition_variable cv;
  int last_started = 0;
  feed.SetBeforeSearch([&](size_t index) {
    std::unique_lock lk(mu);
    if (index != 0) {
      last_started = std::max(last_started, static_cast<int>(index));
      cv.notify_all();
      return;
    }
    // The first file waits until the others are all begun, or a while has
    // passed in which the bound keeps the workers from them.
    cv.wait_for(lk, std::chrono::seconds(3), [&] { return last_started == kFiles - 1; });
  });
  for (const auto& p : paths) feed.Add(p);
  feed.Close();
  GrepOptions o;
  o.pattern = "needle";
  o.line_limit = 1000000;
  auto r = feed.Run(Context(), o, true);
  // Unbounded, the results of every file would be held at once (about 100
  // MiB for these 64 MiB of lines). Each of the eight workers may bring in
  // one claim of 16 files beyond the bound, each held in at most three times
  // its size.
  const size_t slack = size_t{8} * 16 * 3 * lines.size();
  EXPECT_LE(feed.PeakHeld(), grep::SearchFeed::kMaxHeldBytes + slack);
  EXPECT_LT(last_started, kFiles - 1);
  // The answer passes its own bound long before the list ends.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("grep answer too large"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace ferrow::search
