// Text edits applied in one pass give, byte for byte, what applying them
// one by one to a list of lines gives wherever that application decides the
// result: edits that do not overlap and end in distinct places.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/text.h"
#include "lsp/manager.h"
#include "lsp/records.h"

namespace ferrow::lsp {
namespace {

int64_t Num(const ordered_json& edit, const char* end, const char* key) {
  return edit["range"][end][key].get<int64_t>();
}

// A line of the protocol: its text and its terminator ("\n", "\r\n", a
// lone "\r", or nothing for the last line).
struct Line {
  std::string text, end;
};

std::vector<Line> ProtocolLines(std::string_view content) {
  std::vector<Line> lines(1);
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c != '\r' && c != '\n') {
      lines.back().text += c;
      continue;
    }
    lines.back().end = c == '\r' && i + 1 < content.size() && content[i + 1] == '\n' ? "\r\n" : std::string(1, c);
    i += lines.back().end.size() - 1;
    lines.emplace_back();
  }
  return lines;
}

// The oracle: each edit, the one ending last first, erases and inserts in
// the current list of lines. A line's text ends before its terminator.
std::string LineByLine(std::string_view content, const ordered_json& edits) {
  std::vector<Line> lines = ProtocolLines(content);
  std::vector<const ordered_json*> order;
  for (const auto& e : edits) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const ordered_json* a, const ordered_json* b) {
    int64_t al = Num(*a, "end", "line"), bl = Num(*b, "end", "line");
    if (al != bl) return al > bl;
    return Num(*a, "end", "character") > Num(*b, "end", "character");
  });
  for (const ordered_json* e : order) {
    int64_t sl = Num(*e, "start", "line"), el = Num(*e, "end", "line");
    int64_t total = static_cast<int64_t>(lines.size());
    if (sl >= total || el >= total || sl < 0 || el < 0) continue;
    const std::string& new_text = (*e)["newText"].get_ref<const std::string&>();
    size_t sc = Utf16ToByteOffset(lines[sl].text, Num(*e, "start", "character"));
    size_t ec = Utf16ToByteOffset(lines[el].text, Num(*e, "end", "character"));
    if (sl == el) {
      ec = std::max(ec, sc);
      std::string& l = lines[sl].text;
      l = l.substr(0, sc) + new_text + l.substr(ec);
      continue;
    }
    // The edits still to apply end before this one starts: one entry for
    // the lines it joins keeps their line numbers.
    lines[sl].text = lines[sl].text.substr(0, sc) + new_text + lines[el].text.substr(ec);
    lines[sl].end = lines[el].end;
    lines.erase(lines.begin() + sl + 1, lines.begin() + el + 1);
  }
  std::string out;
  for (const Line& l : lines) out += l.text + l.end;
  return out;
}

ordered_json Edit(int64_t sl, int64_t sc, int64_t el, int64_t ec, std::string text) {
  ordered_json e;
  e["range"]["start"]["line"] = sl;
  e["range"]["start"]["character"] = sc;
  e["range"]["end"]["line"] = el;
  e["range"]["end"]["character"] = ec;
  e["newText"] = std::move(text);
  return e;
}

TEST(ApplyTextEdits, OnePassMatchesTheLineByLineApplicationOnRandomEditSets) {
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> pieces = {"a", "b", " ", "\t", "\u00e9", "\U0001F600", "\r", "xyz", "\u4e2d"};
  const std::vector<std::string> texts = {"", "Q", "\n", "zz\n\n", "\u00e9\U0001F600", "line\nline\n", "\r\n", "  "};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> lines(1 + pick(12));
    for (auto& l : lines) {
      for (size_t k = pick(10); k > 0; --k) l += pieces[pick(pieces.size())];
    }
    std::string content = text::Join(lines, "\n");
    // Every place between two characters, in UTF-16 units, in file order,
    // on the lines the protocol counts ("\r" pieces end lines too).
    lines.clear();
    for (const Line& l : ProtocolLines(content)) lines.push_back(l.text);
    std::vector<std::pair<int64_t, int64_t>> places;
    for (size_t i = 0; i < lines.size(); ++i) {
      int64_t units = 0;
      places.emplace_back(i, 0);
      for (size_t b = 0; b < lines[i].size();) {
        char32_t r = 0;
        size_t n = text::DecodeRune(lines[i], b, &r);
        b += n == 0 ? 1 : n;
        units += r >= 0x10000 ? 2 : 1;
        places.emplace_back(i, units);
      }
    }
    ordered_json edits = ordered_json::array();
    size_t at = pick(3);
    size_t last_end = places.size();  // where the edit before ends
    while (at < places.size()) {
      const bool insertion = pick(3) == 0 || at + 1 == places.size();
      if (insertion && at == last_end) {  // it would end where the edit before ends
        ++at;
        continue;
      }
      size_t end = insertion ? at : at + 1 + pick(std::min<size_t>(6, places.size() - at - 1));
      auto [sl, sc] = places[at];
      auto [el, ec] = places[end];
      edits.push_back(Edit(sl, sc, el, ec, texts[pick(texts.size())]));
      last_end = end;
      at = end + pick(4);  // the next one may start where this one ends
    }
    if (pick(4) == 0) edits.push_back(Edit(lines.size() + pick(3), 0, lines.size() + 3, 0, "out of bounds"));
    std::shuffle(edits.begin(), edits.end(), rng);
    auto got = ApplyTextEdits(content, edits, log::Logger());
    ASSERT_TRUE(got) << got.error().message() << "\n" << json(content).dump() << "\n" << edits.dump();
    ASSERT_EQ(*got, LineByLine(content, edits)) << json(content).dump() << "\n" << edits.dump();
  }
}

// Where the line-by-line application gets the order wrong or cuts through
// text it has just inserted, the edits are applied as the protocol says:
// each range is a range of the original text, insertions at one place come
// in the order given, and overlapping edits are refused.
TEST(ApplyTextEdits, EditsThatMeetOrOverlap) {
  struct Case {
    const char* name;
    std::vector<ordered_json> edits;
    std::string want;  // "ERROR: " and the error for a refusal
  };
  const std::vector<Case> cases = {
      {"insertion after a replacement ending there", {Edit(0, 1, 0, 3, "XYZW"), Edit(0, 3, 0, 3, "!")}, "aXYZW!def"},
      {"the same, given the other way round", {Edit(0, 3, 0, 3, "!"), Edit(0, 1, 0, 3, "XYZW")}, "aXYZW!def"},
      {"insertions at one place keep their order", {Edit(0, 2, 0, 2, "1"), Edit(0, 2, 0, 2, "2")}, "ab12cdef"},
      {"insertion before a replacement starting there", {Edit(0, 2, 0, 4, "R"), Edit(0, 2, 0, 2, "I")}, "abIRef"},
      {"touching replacements", {Edit(0, 3, 0, 5, "2"), Edit(0, 1, 0, 3, "1")}, "a12f"},
      {"overlapping replacements", {Edit(0, 1, 0, 4, "x"), Edit(0, 3, 0, 5, "y")},
       "ERROR: the edits overlap: line 0 character 3 lies inside the edit before it"},
      {"an insertion inside a replacement", {Edit(0, 1, 0, 4, "x"), Edit(0, 2, 0, 2, "y")},
       "ERROR: the edits overlap: line 0 character 2 lies inside the edit before it"},
  };
  for (const Case& c : cases) {
    ordered_json list = ordered_json::array();
    for (const auto& e : c.edits) list.push_back(e);
    auto got = ApplyTextEdits("abcdef", list, log::Logger());
    EXPECT_EQ(got ? *got : "ERROR: " + got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ferrow::lsp
