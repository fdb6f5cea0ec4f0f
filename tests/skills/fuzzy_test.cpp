#include "skills/fuzzy.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "edit_fixture.h"

namespace ferrow::skills {
namespace {

std::vector<std::string_view> L(std::initializer_list<std::string_view> l) { return l; }

struct TierCase {
  const char* name;
  std::string file;
  std::string pattern;
  std::optional<FuzzyTier> want;
};

TEST(Fuzzy, FirstTierAtWhichLinesAreEqual) {
  const std::vector<TierCase> cases = {
      {"identical", "x := 1", "x := 1", FuzzyTier::kExact},
      {"trailing blanks", "x := 1  ", "x := 1", FuzzyTier::kTrailingWhitespace},
      {"trailing tab", "x := 1\t", "x := 1", FuzzyTier::kTrailingWhitespace},
      {"indentation", "    x := 1", "x := 1", FuzzyTier::kWhitespace},
      {"trailing carriage return", "x := 1\r", "x := 1", FuzzyTier::kWhitespace},
      {"no-break space at end", "x := 1\u00a0", "x := 1", FuzzyTier::kWhitespace},
      {"ideographic space in front", "\u3000x := 1", "x := 1", FuzzyTier::kWhitespace},
      {"closing full stop", "x := 1.", "x := 1", FuzzyTier::kPunctuation},
      {"leading comma and blank", ", x := 1", "x := 1", FuzzyTier::kPunctuation},
      {"typographic double quotes", "say(\u201chi\u201d)", "say(\"hi\")", FuzzyTier::kUnicode},
      {"typographic single quotes", "it\u2019s", "it's", FuzzyTier::kUnicode},
      {"dashes", "a \u2013 b \u2014 c", "a - b - c", FuzzyTier::kUnicode},
      {"inner no-break space", "a\u00a0b", "a b", FuzzyTier::kUnicode},
      {"inner blanks differ", "a  b", "a b", std::nullopt},
      {"different text", "foo", "bar", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchLineTier(c.file, c.pattern), c.want) << c.name;
  }
}

TEST(Fuzzy, TiersAreSeparateTestsNotALadder) {
  // Equal at tier 2 (carriage return is white space) but not at tier 3.
  EXPECT_TRUE(lineEqualAtTier("a\r", "a", FuzzyTier::kWhitespace));
  EXPECT_FALSE(lineEqualAtTier("a\r", "a", FuzzyTier::kPunctuation));
  // Equal at tier 3 but not at tier 2.
  EXPECT_TRUE(lineEqualAtTier("a.", "a", FuzzyTier::kPunctuation));
  EXPECT_FALSE(lineEqualAtTier("a.", "a", FuzzyTier::kWhitespace));
  EXPECT_FALSE(lineEqualAtTier("a", "a", static_cast<FuzzyTier>(5)));
  EXPECT_FALSE(lineEqualAtTier("a", "a", static_cast<FuzzyTier>(-1)));
}

TEST(Fuzzy, TierNames) {
  EXPECT_EQ(String(FuzzyTier::kExact), "exact");
  EXPECT_EQ(String(FuzzyTier::kTrailingWhitespace), "trailing-whitespace-insensitive");
  EXPECT_EQ(String(FuzzyTier::kWhitespace), "whitespace-insensitive");
  EXPECT_EQ(String(FuzzyTier::kPunctuation), "punctuation-insensitive");
  EXPECT_EQ(String(FuzzyTier::kUnicode), "unicode-normalized");
  EXPECT_EQ(String(static_cast<FuzzyTier>(7)), "unknown");
}

TEST(Fuzzy, SeekSequenceReturnsOnlyTheStrictestTier) {
  auto file = L({"  a", "  b", "x", "a", "b", "y", " a", " b"});
  auto exact = seekSequence(file, L({"a", "b"}));
  EXPECT_EQ(exact, (std::vector<FuzzyMatch>{{3, FuzzyTier::kExact}}));

  auto file2 = L({"  a", "  b", "x", " a", " b"});
  auto fuzzy = seekSequence(file2, L({"a", "b"}));
  EXPECT_EQ(fuzzy, (std::vector<FuzzyMatch>{{0, FuzzyTier::kWhitespace}, {3, FuzzyTier::kWhitespace}}));

  // Overlapping places are all recorded.
  auto file3 = L({"a", "a", "a"});
  EXPECT_EQ(seekSequence(file3, L({"a", "a"})).size(), 2u);

  EXPECT_TRUE(seekSequence(file, {}).empty());
  EXPECT_TRUE(seekSequence(L({"a"}), L({"a", "a"})).empty());
  EXPECT_TRUE(seekSequence(file, L({"zzz"})).empty());
}

TEST(Fuzzy, SeekSequenceNearSearchesItsWindowOnly) {
  std::vector<std::string_view> ten(10, "l");
  ten[9] = "target";
  EXPECT_EQ(seekSequenceNear(ten, L({"target"}), 5, 20), (std::vector<FuzzyMatch>{{9, FuzzyTier::kExact}}));
  EXPECT_TRUE(seekSequenceNear(ten, L({"target"}), 100, 20).empty());
  EXPECT_TRUE(seekSequenceNear(ten, L({"target"}), INT64_MAX, 20).empty());

  // The tier is chosen inside the window: an exact copy outside it does not
  // hide the fuzzy one inside.
  std::vector<std::string_view> file(60, "filler");
  file[2] = "needle";
  file[50] = "  needle";
  EXPECT_EQ(seekSequenceNear(file, L({"needle"}), 48, 5), (std::vector<FuzzyMatch>{{50, FuzzyTier::kWhitespace}}));
}

TEST(Fuzzy, Levenshtein) {
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("abc", ""), 3u);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("\u00e9t\u00e9", "ete"), 2u);  // code points, not bytes
  EXPECT_EQ(levenshtein("a\xff", "a\xfe"), 0u);         // both invalid bytes are U+FFFD
}

TEST(Fuzzy, ClosestLine) {
  auto file = L({"alpha", "  betx", "beta", "gamma"});
  auto c = closestLine(file, " beta ", 0, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Number, 3);
  EXPECT_EQ(c->Text, "beta");
  // Ties keep the earliest line.
  auto t = closestLine(L({"ab", "ba"}), "aa", 0, 2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Number, 1);
  EXPECT_FALSE(closestLine(file, "x", 3, 3));
  EXPECT_TRUE(closestLine(file, "x", -5, 100));
  std::vector<std::string_view> big(20001, "x");
  EXPECT_FALSE(closestLine(big, "x", 0, 20001));
  EXPECT_TRUE(closestLine(big, "x", 0, 20000));
}

TEST(Fuzzy, ClosestLineHint) {
  // Two letters swapped against an 8-byte line: distance 2, quotient 0.25.
  auto file = L({"zzzzzzzzzzzz", "  abcdefgh", "qqqq"});
  EXPECT_EQ(closestLineHint(file, "abcdefhg", 0, 3), " Closest similar line is 2: \"abcdefgh\"");
  EXPECT_EQ(closestLineHint(file, "completely different text", 0, 3), "");
  EXPECT_EQ(closestLineHint(L({"", ""}), "", 0, 2), "");
  // The text is quoted with backslash escapes.
  EXPECT_EQ(closestLineHint(L({"say \"hi\"\t\\"}), "say \"ho\"\t\\", 0, 1),
            " Closest similar line is 1: \"say \\\"hi\\\"\\t\\\\\"");
  // Distances count code points while the limit divides by bytes.
  EXPECT_NE(closestLineHint(L({"\u0436\u0436\u0436\u0436"}), "\u0431\u0431\u0436\u0436", 0, 1), "");
  EXPECT_EQ(closestLineHint(L({"aaaa"}), "bbaa", 0, 1), " Closest similar line is 1: \"aaaa\"");
  EXPECT_EQ(closestLineHint(L({"aaaa"}), "bbba", 0, 1), "");
}

TEST(Fuzzy, ClosestLineIsTheFirstAtTheSmallestDistance) {
  // The search skips and bands lines; its answer must still be the plain
  // argmin of the distance over every line, earliest first.
  std::mt19937 rng(12345);
  const std::vector<std::string> alphabet = {"a", "b", "c", "\u00e9", " ", "\xff"};
  auto word = [&](size_t maxLen) {
    std::string w;
    for (size_t n = rng() % (maxLen + 1); n > 0; --n) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> owned;
    for (size_t n = 1 + rng() % 12; n > 0; --n) owned.push_back(word(14));
    std::vector<std::string_view> file(owned.begin(), owned.end());
    const std::string target = word(14);
    int64_t want = -1;
    size_t wantDist = 0;
    for (size_t i = 0; i < file.size(); ++i) {
      size_t d = levenshtein(TrimUnicodeSpace(file[i]), TrimUnicodeSpace(target));
      if (want < 0 || d < wantDist) {
        want = static_cast<int64_t>(i) + 1;
        wantDist = d;
      }
    }
    auto got = closestLine(file, target, 0, static_cast<int64_t>(file.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Number, want) << testing::PrintToString(owned) << " / " << testing::PrintToString(target);
  }
}

TEST(Fuzzy, ClosestLineHintHasACostBudget) {
  // Long lines that resemble nothing: the full tables would take minutes, so
  // the hint is left out. A long line two edits away still gets its hint.
  std::mt19937 rng(7);
  auto noise = [&](size_t n) { return RandomLetters(rng, n); };
  std::vector<std::string> owned;
  for (int i = 0; i < 200; ++i) owned.push_back(noise(20000));
  std::vector<std::string_view> file(owned.begin(), owned.end());
  EXPECT_EQ(closestLineHint(file, noise(20000), 0, 200), "");

  std::string target = noise(20000);
  std::string near = target;
  near[100] = '#';
  near[15000] = '#';
  std::vector<std::string_view> mixed = {"short", "lines", near, "more"};
  EXPECT_EQ(closestLineHint(mixed, target, 0, 4).substr(0, 28), " Closest similar line is 3: ");
}

// A quoted line is cut at a character boundary and says how long it was;
// the hint quotes the line it found the same way, and numbers the lines of
// a part of a file from that part's first line.
TEST(Fuzzy, QuotedLinesAreCut) {
  const std::string e = "\u00e9";  // 2 bytes
  const std::string longLine = "x" + [&] {
    std::string s;
    for (int i = 0; i < 30000; ++i) s += e;
    return s;
  }();
  ASSERT_EQ(longLine.size(), 60001u);
  EXPECT_EQ(QuoteLine("short"), "'short'");
  const std::string q = QuoteLine(longLine);
  // 1 + 255 characters of 2 bytes: the 256th would end past the bound.
  EXPECT_EQ(q, "'" + longLine.substr(0, kQuotedLineBytes - 1) + "'... (cut, 60001 bytes in all)");

  std::string near = longLine;
  near.replace(1, e.size(), "y");  // one edit away
  auto file = L({"a", longLine, "b"});
  const std::string hint = closestLineHint(file, near, 0, 3);
  EXPECT_EQ(hint, " Closest similar line is 2: \"" + longLine.substr(0, kQuotedLineBytes - 1) +
                      "\"... (cut, 60001 bytes in all)");
  EXPECT_EQ(closestLineHint(file, "b", 0, 3, 40), " Closest similar line is 43: \"b\"");
}

// The same searches over a text read in place give the answers of the
// searches over its list of lines.
TEST(Fuzzy, SearchesInATextAgreeWithSearchesInItsLines) {
  std::mt19937 rng(4242);
  const std::vector<std::string> pool = {"a", " a", "a  ", "b", "b.", "\u201cq\u201d", "\"q\"", "", "\r"};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    for (size_t n = rng() % 16; n > 0; --n) text += pool[rng() % pool.size()] + (rng() % 5 ? "\n" : "");
    std::vector<std::string_view> lines;
    size_t b = 0;
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', b)) {
      lines.push_back(std::string_view(text).substr(b, i - b));
      b = i + 1;
    }
    lines.push_back(std::string_view(text).substr(b));
    std::vector<std::string_view> pat;
    for (size_t n = 1 + rng() % 3; n > 0; --n) pat.push_back(pool[rng() % pool.size()]);
    SCOPED_TRACE(testing::PrintToString(text) + " / " + testing::PrintToString(pat));
    EXPECT_EQ(seekSequenceInText(text, pat), seekSequence(lines, pat));
    const int64_t n = static_cast<int64_t>(lines.size());
    const int64_t from = static_cast<int64_t>(rng() % 4), to = n - static_cast<int64_t>(rng() % 3);
    EXPECT_EQ(closestLineHintInText(text, pat[0], from, to), closestLineHint(lines, pat[0], from, to));
  }
}

TEST(Fuzzy, SeekSequenceFindsEveryPlaceOfTheStrictestTier) {
  // Against a plain scan of every start, on small files of few distinct
  // lines, so that overlapping and repeated places are common.
  std::mt19937 rng(99);
  const std::vector<std::string> pool = {"a", " a", "a  ", "b", "b.", "\u201cq\u201d", "\"q\""};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string_view> file, pat;
    for (size_t n = rng() % 16; n > 0; --n) file.push_back(pool[rng() % pool.size()]);
    for (size_t n = 1 + rng() % 4; n > 0; --n) pat.push_back(pool[rng() % 3 + (rng() % 2) * 3]);
    std::vector<FuzzyMatch> want;
    for (int t = 0; t < kFuzzyTierCount && want.empty(); ++t) {
      for (size_t k = 0; k + pat.size() <= file.size(); ++k) {
        size_t i = 0;
        while (i < pat.size() && lineEqualAtTier(file[k + i], pat[i], static_cast<FuzzyTier>(t))) ++i;
        if (i == pat.size()) want.push_back({static_cast<int64_t>(k), static_cast<FuzzyTier>(t)});
      }
    }
    EXPECT_EQ(seekSequence(file, pat), want) << testing::PrintToString(file) << " / " << testing::PrintToString(pat);
  }
  // A long run of equal lines and a pattern that fails only at its end:
  // linear, where a scan of every start would compare 10^9 lines.
  std::vector<std::string_view> many(200000, "a");
  std::vector<std::string_view> almost(5000, "a");
  almost.push_back("b");
  EXPECT_TRUE(seekSequence(many, almost).empty());
}

}  // namespace
}  // namespace ferrow::skills
