/*
 * Tests the search-and-replace skill on files created through EditDirTest, checking both the file
 * contents afterwards and the exact report text. Run turns an execution failure into "ERROR: "
 * plus its message, while failures the skill reports itself appear inside its report after "❌".
 * The cases cover single and batch edits, uniqueness and replace_all, the whitespace-insensitive
 * fallback, closest-line hints, argument errors and CRLF handling. They also cover Go syntax
 * checks, writes under an overlay, concurrent edits alongside the patch skill, the growth bound,
 * and time limits on long or repetitive input.
 */
#include "skills/search_replace.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "edit_fixture.h"
#include "skills/edit_view.h"
#include "skills/patch.h"
#include "skills/workdir.h"

namespace ferrow::skills {
namespace {

class SearchReplaceTest : public EditDirTest {
 protected:
  // Returns the report text of a successful call, or "ERROR: " plus the message, so every case can
  // be checked with a substring test.
  std::string Run(json args, const Context& ctx = Context()) {
    auto r = skill_->Execute(ctx, args);
    if (!r) return "ERROR: " + r.error().message();
    EXPECT_EQ(r->size(), 1u);
    return (*r)[0].Text;
  }
  static bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }
  std::shared_ptr<Skill> skill_ = NewSearchReplaceSkill(log::Logger());
};

TEST_F(SearchReplaceTest, SingleEditReportWithSnippet) {
  std::string p = Write("a.txt", NumberedLines(1, 10), 0600);
  // In the snippet, new lines are marked with "+" between three unchanged lines on each side.
  // Later lines show their new numbers, so line6 appears as 7 after one line became two.
  std::string out = Run({{"file", p}, {"search", "line5"}, {"replace", "five\nfive-b"}});
  EXPECT_EQ(Read(p), NumberedLines(1, 4) + "five\nfive-b\n" + NumberedLines(6, 10));
  EXPECT_EQ(Mode(p), 0600u) << "the file keeps its permissions";
  EXPECT_EQ(out, "🔄 Search & Replace Operation Report\n📄 Target file: " + p +
                     "\n\n✅ Operation completed successfully\n   📝 Modified: " + p +
                     "\n   🔢 Occurrences replaced: 1\n\n📋 Result (with context):\n"
                     "        2: line2\n        3: line3\n        4: line4\n   +    5: five\n   +    6: five-b\n"
                     "        7: line6\n        8: line7\n        9: line8\n"
                     "\n✅ Changes passed syntax validation");
}

TEST_F(SearchReplaceTest, UniquenessNamesTheLines) {
  std::string p = Write("a.txt", "x = 1\nfoo()\ny = 2\nfoo()\n");
  std::string out = Run({{"file", p}, {"search", "foo()"}, {"replace", "bar()"}});
  EXPECT_TRUE(Has(out, "❌ Operation failed:\n   search text matched 2 locations (lines: 2, 4) — ambiguous, refusing "
                       "to guess. Add more context to the search text, or pass replace_all=true to replace every "
                       "occurrence"))
      << out;
  EXPECT_EQ(Read(p), "x = 1\nfoo()\ny = 2\nfoo()\n");

  out = Run({{"file", p}, {"search", "foo()"}, {"replace", "bar()"}, {"replace_all", true}});
  EXPECT_EQ(Read(p), "x = 1\nbar()\ny = 2\nbar()\n");
  EXPECT_TRUE(Has(out, "   🔢 Occurrences replaced: 2\n   🔁 replace_all was used to replace multiple occurrences"))
      << out;
}

TEST_F(SearchReplaceTest, FuzzyFallbackAcceptsOnePlaceOnly) {
  std::string p = Write("a.txt", "func f() {\n        return 1\n}\n");
  // The search uses a tab where the file has eight spaces, so only the whitespace-insensitive
  // fallback finds it. The replacement is written exactly as given, tab included.
  std::string out = Run({{"file", p}, {"search", "\treturn 1\n}"}, {"replace", "\treturn 2\n}"}});
  EXPECT_EQ(Read(p), "func f() {\n\treturn 2\n}\n") << "the file lines' indentation is not carried over";
  EXPECT_TRUE(Has(out, "   🔍 Fuzzy match used (tier: whitespace-insensitive) — verify the change is correct")) << out;

  std::string q = Write("b.txt", "  a\n  b\nz\n    a\n    b\n");
  out = Run({{"file", q}, {"search", "a\nb"}, {"replace", "c"}, {"replace_all", true}});
  EXPECT_TRUE(Has(out, "search text matched 2 locations via fuzzy fallback (lines: 1, 4) — ambiguous, refusing to "
                       "guess. Add more context to the search text"))
      << out;
  EXPECT_EQ(Read(q), "  a\n  b\nz\n    a\n    b\n");
}

TEST_F(SearchReplaceTest, NotFoundCarriesTheClosestLineHint) {
  std::string p = Write("a.txt", "int  total = compute(a, b);\nother\n");
  std::string out = Run({{"file", p}, {"search", "int total = compute(a, b);"}, {"replace", "x"}});
  EXPECT_TRUE(Has(out, "Search text not found in file, even with fuzzy whitespace/unicode fallback. Make sure the "
                       "text matches exactly (including whitespace and indentation). Closest similar line is 1: "
                       "\"int  total = compute(a, b);\""))
      << out;
  // An identical search and replace is reported as producing no change, and a missing file is
  // reported inside the report rather than as an execution error.
  out = Run({{"file", p}, {"search", "other"}, {"replace", "other"}});
  EXPECT_TRUE(Has(out, "replacement resulted in no changes (search and replace text are identical)")) << out;
  out = Run({{"file", dir_ + "/missing.txt"}, {"search", "a"}, {"replace", "b"}});
  EXPECT_TRUE(Has(out, "❌ Operation failed:\n   File not found: " + dir_ + "/missing.txt")) << out;
}

TEST_F(SearchReplaceTest, BatchIsAllOrNothing) {
  const std::string body = "alpha\nbeta\ngamma\n";
  std::string p = Write("a.txt", body);
  // Edit 2 matches nothing, so the whole batch is refused and edits 1 and 3 are not written
  // either.
  std::string out = Run({{"file", p},
                         {"edits",
                          {{{"search", "alpha"}, {"replace", "ALPHA"}},
                           {{"search", "no such text"}, {"replace", "x"}},
                           {{"search", "gamma"}, {"replace", "GAMMA"}}}}});
  EXPECT_TRUE(Has(out, "   edit 2/3 failed: Search text not found in file") &&
              Has(out, " — no changes were written (all edits in a batch must succeed together)"))
      << out;
  EXPECT_EQ(Read(p), body) << "the file must stay byte-identical";

  // Edit 2 has no replace and deletes "beta\n". Edit 3's leading spaces make it a fallback match,
  // which is noted in its line of the report.
  out = Run({{"file", p},
             {"edits",
              {{{"search", "alpha"}, {"replace", "ALPHA"}},
               {{"search", "beta\n"}},  // no replace: deletes
               {{"search", "  gamma"}, {"replace", "GAMMA"}}}}});
  EXPECT_EQ(Read(p), "ALPHA\nGAMMA\n");
  EXPECT_TRUE(Has(out, "   🔢 3 edits applied atomically\n   • Edit 1: 1 occurrence(s) replaced\n"
                       "   • Edit 2: 1 occurrence(s) replaced\n"
                       "   • Edit 3: 1 occurrence(s) replaced (fuzzy match, tier: whitespace-insensitive)"))
      << out;
}

TEST_F(SearchReplaceTest, ArgumentErrors) {
  std::string p = Write("a.txt", "a\n");
  struct Case {
    json args;
    std::string want;
  };
  // An edits entry that is not an object, or has an empty search, is named by its index. Passing
  // edits together with a replace key counts as giving both, even when replace is null. An empty
  // edits array with replace falls back to asking for search. An empty search is reported inside
  // the report with "❌ Error:" instead of as an execution failure.
  const std::vector<Case> cases = {
      {{{"search", "a"}, {"replace", "b"}}, "ERROR: file parameter is required and must be a string"},
      {{{"file", ""}, {"search", "a"}, {"replace", "b"}}, "ERROR: file parameter is required and must be a string"},
      {{{"file", p}, {"edits", "x"}}, "ERROR: 'edits' must be an array"},
      {{{"file", p}, {"edits", {1}}}, "ERROR: edits[0] must be an object with 'search' and 'replace'"},
      {{{"file", p}, {"edits", {{{"search", "a"}}, {{"search", ""}}}}},
       "ERROR: edits[1].search is required and cannot be empty"},
      {{{"file", p}, {"edits", {{{"search", "a"}}}}, {"replace", nullptr}},
       "ERROR: provide either 'search'+'replace' or 'edits', not both"},
      {{{"file", p}, {"edits", json::array()}, {"replace", "b"}},
       "ERROR: search parameter is required and must be a string (or use 'edits' for multiple edits)"},
      {{{"file", p}, {"search", "a"}}, "ERROR: replace parameter is required and must be a string"},
      {{{"file", p}, {"search", ""}, {"replace", "b"}}, "❌ Error: search text cannot be empty"},
      {{{"file", dir_}, {"search", "a"}, {"replace", "b"}}, "ERROR: failed to read file: read " + dir_},
  };
  // Run is called a second time only to print the answer when the check fails. The file is checked
  // afterwards to confirm no case wrote to it.
  for (const auto& c : cases) EXPECT_TRUE(Has(Run(c.args), c.want)) << c.args.dump() << "\n" << Run(c.args);
  EXPECT_EQ(Read(p), "a\n");
}

TEST_F(SearchReplaceTest, LongSearchTextsAreWarnedAbout) {
  std::string p = Write("a.txt", NumberedLines(1, 20));
  // A five-line search gets no warning; a six-line one gets the warning about large changes.
  std::string out = Run({{"file", p}, {"search", "line1\nline2\nline3\nline4\nline5"}, {"replace", "x"}});
  EXPECT_FALSE(Has(out, "Warnings")) << out;
  out = Run({{"file", p}, {"search", "line6\nline7\nline8\nline9\nline10\nline11"}, {"replace", "y"}});
  EXPECT_TRUE(Has(out, "\n\n⚠️ Warnings:\n   • Search text has 6 lines (>5). Consider using patch skill for large "
                       "changes.\n\n✅ Changes passed syntax validation"))
      << out;
}

TEST_F(SearchReplaceTest, CRLFFileKeepsCRLF) {
  std::string p = Write("a.txt", "one\r\ntwo\r\nthree\r\n");
  // Written with bare line feeds: found by the fallback, and the new lines get CRLF.
  std::string out = Run({{"file", p}, {"search", "one\ntwo"}, {"replace", "ONE\nTWO\nTWO-B"}});
  EXPECT_EQ(Read(p), "ONE\r\nTWO\r\nTWO-B\r\nthree\r\n");
  EXPECT_TRUE(Has(out, "tier: whitespace-insensitive")) << out;
  EXPECT_TRUE(Has(out, "   +    1: ONE\n")) << out;
  // An exact edit whose replacement brings new lines.
  Run({{"file", p}, {"search", "three"}, {"replace", "three\nfour"}});
  // An exact match also converts the bare feed that the replacement adds into CRLF.
  EXPECT_EQ(Read(p), "ONE\r\nTWO\r\nTWO-B\r\nthree\r\nfour\r\n");
}

TEST_F(SearchReplaceTest, GoSyntaxCheck) {
  std::string p = Write("m.go", "package m\n\nvar x = 1\n");
  // Only the start of the Go error is checked: the prefix, the file path and a colon.
  std::string out = Run({{"file", p}, {"search", "var x = 1"}, {"replace", "var x = (1"}});
  EXPECT_TRUE(Has(out, "❌ Syntax validation errors:\n   - Go syntax error: " + p + ":")) << out;
}

TEST_F(SearchReplaceTest, UnderAnOverlayTheMergedViewChanges) {
  std::string base = dir_ + "/proj", merged = dir_ + "/merged";
  Write("proj/a.txt", "hello\n");
  Write("merged/a.txt", "hello\n");
  auto m = std::make_shared<overlay::Mission>();
  m->BaseDir = base;
  m->MergedDir = merged;
  // The relative "a.txt" resolves under base. The write goes to the merged copy and leaves base
  // untouched.
  ScopedCwd cwd(base);
  std::string out = Run({{"file", "a.txt"}, {"search", "hello"}, {"replace", "bye"}}, WithOverlay(Context(), m));
  EXPECT_TRUE(Has(out, "✅ Operation completed successfully")) << out;
  EXPECT_EQ(Read(base + "/a.txt"), "hello\n");
  EXPECT_EQ(Read(merged + "/a.txt"), "bye\n");
}

TEST_F(SearchReplaceTest, ConcurrentEditsOfOneFileLoseNothing) {
  std::string p = Write("a.txt", "END\n");
  auto patch = NewPatchSkill(log::Logger());
  // Even threads insert their tag before END with this skill; odd threads add it as the first line
  // with the patch skill. The jthreads are joined when the block closes, before the file is read.
  constexpr int kThreads = 8, kEdits = 15;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEdits; ++i) {
          std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
          if (t % 2 == 0) {
            auto r = skill_->Execute(Context(), json{{"file", p}, {"search", "END"}, {"replace", tag + "\nEND"}});
            EXPECT_TRUE(r && Has((*r)[0].Text, "✅")) << (r ? (*r)[0].Text : r.error().message());
          } else {
            // The hunk "@@ -0,0 +1 @@" inserts the tag as a new first line without any context
            // lines.
            auto r = patch->Execute(Context(), json{{"patch_content", "--- " + p + "\n+++ " + p +
                                                                        "\n@@ -0,0 +1 @@\n+" + tag + "\n"}});
            EXPECT_TRUE(r && Has((*r)[0].Text, "✅ Patch applied")) << (r ? (*r)[0].Text : r.error().message());
          }
        }
      });
    }
  }
  std::string final = Read(p);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEdits; ++i) {
      std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      EXPECT_TRUE(Has(final, tag)) << "lost " << tag;
    }
  // 8 threads times 15 edits gives 120 tag lines, plus END, for exactly 121 line feeds. Any lost
  // or doubled write changes this count.
  EXPECT_EQ(std::count(final.begin(), final.end(), '\n'), kThreads * kEdits + 1);
}

TEST_F(SearchReplaceTest, CRLFLineEndsAreConvertedOnce) {
  struct Case {
    std::string file, search, replace, want;
  };
  // Every expected result has exactly one carriage return before each line feed. This holds
  // whether the search starts after the file's carriage return or takes it in, and whether the
  // replacement uses bare feeds or CRLF already.
  const std::vector<Case> cases = {
      // The file's carriage return stands just before the match.
      {"a\r\nbar\r\n", "\nbar", "\nbaz", "a\r\nbaz\r\n"},
      {"a\r\nbar\r\n", "\nbar", "\nbaz\nqux", "a\r\nbaz\r\nqux\r\n"},
      // The search takes the carriage return too.
      {"a\r\nbar\r\n", "\r\nbar", "\nbaz", "a\r\nbaz\r\n"},
      // A replacement already written with CRLF.
      {"a\r\nbar\r\n", "bar", "bar\r\nbaz", "a\r\nbar\r\nbaz\r\n"},
  };
  for (const auto& c : cases) {
    std::string p = Write("crlf.txt", c.file);
    std::string out = Run({{"file", p}, {"search", c.search}, {"replace", c.replace}});
    EXPECT_EQ(Read(p), c.want) << testing::PrintToString(c.search) << "\n" << out;
  }
  // replace_all over several occurrences, each after a carriage return.
  std::string p = Write("crlf.txt", "x\r\nk\r\nx\r\nk\r\n");
  // Both occurrences are replaced, and each keeps its single carriage return.
  Run({{"file", p}, {"search", "\nk"}, {"replace", "\nK"}, {"replace_all", true}});
  EXPECT_EQ(Read(p), "x\r\nK\r\nx\r\nK\r\n");
}

TEST_F(SearchReplaceTest, GrowthPastTheBoundIsRefused) {
  // Each edit multiplies the line feeds by four: 64 of them become 2^24 after
  // nine edits, and the tenth would need 64 MiB. The batch is refused at the
  // tenth, before building it, and nothing is written.
  std::string body;
  for (int i = 0; i < 64; ++i) body += "a\n";
  std::string p = Write("grow.txt", body);
  json edits = json::array();
  for (int i = 0; i < 10; ++i) edits.push_back({{"search", "\n"}, {"replace", "\n\n\n\n"}, {"replace_all", true}});
  std::string out = Run({{"file", p}, {"edits", edits}});
  // The file starts at 128 bytes. After nine edits it is 64 + 2^24 = 16777280 bytes, 16777152
  // bytes of growth, which is within the bound. The tenth edit would make it 64 + 2^26 = 67108928
  // bytes.
  EXPECT_TRUE(Has(out, "❌ Operation failed:\n   edit 10/10 failed: edit refused: the file would grow to 67108928 "
                       "bytes, more than 16777216 bytes beyond its size before this call — no changes were written"))
      << out.substr(0, 400);
  EXPECT_EQ(Read(p), body);
  // Within the bound the same kind of edit goes through.
  out = Run({{"file", p}, {"search", "\n"}, {"replace", "\n\n"}, {"replace_all", true}});
  // Doubling the 64 line feeds grows the 128-byte file by only 64 bytes.
  EXPECT_TRUE(Has(out, "   🔢 Occurrences replaced: 64")) << out.substr(0, 400);
}

TEST_F(SearchReplaceTest, LongUnmatchedLinesAnswerWithoutAHint) {
  // A 20,000-character first line of the search text against a file of long
  // lines: the closest-line search stops at its budget instead of taking
  // minutes, and the answer is the plain not-found message.
  std::mt19937 rng(3);
  // A fixed seed keeps the random letters, and so the run time of the test, reproducible from run
  // to run.
  auto noise = [&](size_t n) { return RandomLetters(rng, n); };
  std::string body;
  for (int i = 0; i < 100; ++i) body += noise(20000) + "\n";
  std::string p = Write("long.txt", body);
  // The 20,000-letter first line of the search matches no line of the file exactly or by the
  // fallback.
  std::string out = Run({{"file", p}, {"search", noise(20000) + "\nnext"}, {"replace", "x"}});
  EXPECT_TRUE(Has(out, "❌ Operation failed:\n   Search text not found in file, even with fuzzy whitespace/unicode "
                       "fallback. Make sure the text matches exactly (including whitespace and indentation)."))
      << out.substr(0, 400);
  EXPECT_FALSE(Has(out, "Closest similar line")) << out.substr(0, 400);
  EXPECT_EQ(Read(p), body);
}

TEST_F(SearchReplaceTest, AmbiguityListsAtMostAHundredLines) {
  std::string body;
  for (int i = 0; i < 150; ++i) body += "dup\n";
  std::string p = Write("dup.txt", body);
  std::string out = Run({{"file", p}, {"search", "dup"}, {"replace", "x"}});
  std::string lines;
  // The line list stops after the first 100 numbers and ends with ", ...", while the count still
  // gives all 150.
  for (int i = 1; i <= 100; ++i) lines += (i > 1 ? ", " : "") + std::to_string(i);
  EXPECT_TRUE(Has(out, "search text matched 150 locations (lines: " + lines + ", ...) — ambiguous")) << out;
}

TEST_F(SearchReplaceTest, LongRunsOfRepeatedLinesCostLinearTime) {
  // 5,000 repeated lines and one that differs, searched in 200,000 repeated
  // lines: found neither exactly nor by the fallback.
  std::string body;
  for (int i = 0; i < 200000; ++i) body += "a\n";
  std::string search;
  for (int i = 0; i < 5000; ++i) search += "a\n";
  search += "b";
  std::string p = Write("rep.txt", body);
  std::string out = Run({{"file", p}, {"search", search}, {"replace", "x"}});
  // The 5,000 "a" lines match everywhere, but the final "b" matches nowhere, so the search fails.
  EXPECT_TRUE(Has(out, "❌ Operation failed:\n   Search text not found in file")) << out.substr(0, 300);
  // The same text without its last line is everywhere: ambiguous.
  search.resize(search.size() - 2);
  out = Run({{"file", p}, {"search", search}, {"replace", "x"}});
  EXPECT_TRUE(Has(out, "   search text matched 40 locations (lines: 1, 5001, 10001,")) << out.substr(0, 300);
}

}  // namespace
}  // namespace ferrow::skills
