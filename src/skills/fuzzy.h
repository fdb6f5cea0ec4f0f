#pragma once
// Tolerant line matching for the edit skills: find the lines a caller quoted
// even when the quote differs in trailing blanks, indentation, closing
// punctuation or typographic characters, but never guess between places.
//
// --- Interface ---
//   lineEqualAtTier(a, b, tier)      one tier's test (the tiers are separate tests, not a ladder)
//   matchLineTier(fileLine, pat)     the first tier, 0..4, at which two lines are equal
//   seekSequence(file, pat)          every place of `pat` at the strictest tier that finds any
//   seekSequenceNear(file, pat, c, r) the same inside [c-r, c+r+len(pat)); StartLine indexes `file`
//   closestLineHint(file, t, s, e)   " Closest similar line is N: \"...\"" or ""
//   seekSequenceInText, closestLineHintInText
//                                    the same over a whole text split at line feeds,
//                                    read in place (no list of its lines is made)
//   QuoteLine(line)                  'line' for a message, cut to kQuotedLineBytes

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow::skills {

enum class FuzzyTier : int {
  kExact = 0,
  kTrailingWhitespace = 1,
  kWhitespace = 2,
  kPunctuation = 3,
  kUnicode = 4,
};
inline constexpr int kFuzzyTierCount = 5;

// "exact", "trailing-whitespace-insensitive", ...; "unknown" for other values.
std::string_view String(FuzzyTier t);

struct FuzzyMatch {
  int64_t StartLine = 0;  // 0-based index of the first file line of the run
  FuzzyTier Tier = FuzzyTier::kExact;
  bool operator==(const FuzzyMatch&) const = default;
};

using Lines = std::span<const std::string_view>;

bool IsUnicodeSpace(char32_t r);
// Trims Unicode white space from both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

bool lineEqualAtTier(std::string_view a, std::string_view b, FuzzyTier tier);
std::optional<FuzzyTier> matchLineTier(std::string_view fileLine, std::string_view patternLine);

std::vector<FuzzyMatch> seekSequence(Lines file, Lines pattern);
std::vector<FuzzyMatch> seekSequenceNear(Lines file, Lines pattern, int64_t centre, int64_t radius);

// Edit distance over code points (an invalid byte counts as U+FFFD).
size_t levenshtein(std::string_view a, std::string_view b);

struct ClosestLine {
  int64_t Number = 0;  // 1-based
  std::string_view Text;
};
std::optional<ClosestLine> closestLine(Lines file, std::string_view target, int64_t start, int64_t end);
// `file` may be a part of a file whose first line is line `firstLine`
// (0-based) of the whole: the hint numbers lines in the whole.
std::string closestLineHint(Lines file, std::string_view target, int64_t start, int64_t end, int64_t firstLine = 0);

// The lines of `text` are its pieces between line feeds (a final line feed
// gives a last, empty line), as text::SplitLines makes them.
std::vector<FuzzyMatch> seekSequenceInText(std::string_view text, Lines pattern);
std::string closestLineHintInText(std::string_view text, std::string_view target, int64_t start, int64_t end);

// A line of a file or of a caller's text that a message quotes is cut to
// this many bytes: a file may hold a line of any length, and the message
// travels in the answer.
inline constexpr size_t kQuotedLineBytes = 512;
// `line` between single quotes; a longer one cut at a character boundary,
// followed by text::CutMark ("'...'... (cut, N bytes in all)").
std::string QuoteLine(std::string_view line);

}  // namespace ferrow::skills
