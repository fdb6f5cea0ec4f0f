#include "search/grep_pattern.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace ferrow::search::grep {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// The only non-ASCII runes that case folding ties to ASCII letters.
constexpr char32_t kLongS = 0x17F;
constexpr char32_t kKelvin = 0x212A;
constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;
// A class that misses no more runes than these might be made whole by
// folds or Unicode tables that are not known here: it stays built in.
constexpr uint64_t kNearlyFull = 0x10000;

// What RE2 compiles a class of every non-ASCII rune to: a lead byte and
// continuation bytes, with no further check.
constexpr const char* kLooseNonAscii =
    "[\\xC2-\\xDF][\\x80-\\xBF]|[\\xE0-\\xEF][\\x80-\\xBF]{2}|[\\xF0-\\xF4][\\x80-\\xBF]{3}";
// The three-byte forms of the surrogates, which RE2 matches as runes.
constexpr const char* kSurrogateBytes = "(?-u:\\xED[\\xA0-\\xBF][\\x80-\\xBF])";

// A set of runes: the ASCII ones by bit, the others as ranges.
struct RuneSet {
  std::bitset<128> ascii;
  std::vector<std::pair<char32_t, char32_t>> wide;  // sorted and merged by Normalize

  void Add(char32_t lo, char32_t hi) {
    for (char32_t c = lo; c <= hi && c < 0x80; ++c) ascii.set(c);
    if (hi >= 0x80) wide.emplace_back(std::max<char32_t>(lo, 0x80), hi);
  }
  void Add(const RuneSet& o) {
    ascii |= o.ascii;
    wide.insert(wide.end(), o.wide.begin(), o.wide.end());
  }
  void Normalize() {
    std::sort(wide.begin(), wide.end());
    std::vector<std::pair<char32_t, char32_t>> merged;
    for (const auto& r : wide) {
      if (!merged.empty() && r.first <= merged.back().second + 1) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    wide = std::move(merged);
  }
  bool Has(char32_t c) const {
    if (c < 0x80) return ascii.test(c);
    for (const auto& r : wide) {
      if (c >= r.first && c <= r.second) return true;
    }
    return false;
  }
  // Simple case folding as far as it touches ASCII: letters of both cases,
  // and s and k with the two runes that fold to them.
  void Fold() {
    Normalize();
    const bool long_s = Has(kLongS), kelvin = Has(kKelvin);
    for (char c = 'a'; c <= 'z'; ++c) {
      const char u = static_cast<char>(c - 'a' + 'A');
      if (ascii.test(c) || ascii.test(u)) ascii.set(c).set(u);
    }
    if (long_s) ascii.set('s').set('S');
    if (kelvin) ascii.set('k').set('K');
    if (ascii.test('s')) wide.emplace_back(kLongS, kLongS);
    if (ascii.test('k')) wide.emplace_back(kKelvin, kKelvin);
    Normalize();
  }
  void Negate() {
    Normalize();
    ascii.flip();
    std::vector<std::pair<char32_t, char32_t>> out;
    char32_t next = 0x80;
    for (const auto& r : wide) {
      if (r.first > next) out.emplace_back(next, r.first - 1);
      next = r.second + 1;
    }
    if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
    wide = std::move(out);
  }
  bool Full() const { return wide.size() == 1 && wide[0].first == 0x80 && wide[0].second == kMaxRune; }
  // How many runes lie in one of the two sets but not in both (both normalized).
  uint64_t Differing(const RuneSet& o) const {
    uint64_t n = (ascii ^ o.ascii).count(), common = 0, mine = 0, theirs = 0;
    for (const auto& r : wide) mine += r.second - r.first + 1;
    for (const auto& r : o.wide) theirs += r.second - r.first + 1;
    for (size_t i = 0, j = 0; i < wide.size() && j < o.wide.size();) {
      const char32_t lo = std::max(wide[i].first, o.wide[j].first), hi = std::min(wide[i].second, o.wide[j].second);
      if (lo <= hi) common += hi - lo + 1;
      (wide[i].second < o.wide[j].second) ? ++i : ++j;
    }
    return n + mine + theirs - 2 * common;
  }
  uint64_t Missing() const {
    uint64_t have = 0;
    for (const auto& r : wide) have += r.second - r.first + 1;
    return (kMaxRune - 0x80 + 1) - have;
  }
  enum class Part { kNone, kAll, kSome };
  Part Surrogates() const {
    uint64_t n = 0;
    for (const auto& r : wide) {
      const char32_t lo = std::max(r.first, kSurrogateLo), hi = std::min(r.second, kSurrogateHi);
      if (lo <= hi) n += hi - lo + 1;
    }
    return n == 0 ? Part::kNone : n == kSurrogateHi - kSurrogateLo + 1 ? Part::kAll : Part::kSome;
  }
  // Only s and k's folds among the non-ASCII runes.
  bool WideOnlyFolds() const {
    for (const auto& r : wide) {
      for (char32_t c = r.first; c <= r.second; ++c) {
        if (c != kLongS && c != kKelvin) return false;
      }
    }
    return true;
  }
};

RuneSet Ascii(std::initializer_list<std::pair<char, char>> ranges) {
  RuneSet s;
  for (auto [lo, hi] : ranges) s.Add(static_cast<unsigned char>(lo), static_cast<unsigned char>(hi));
  return s;
}

// RE2's Perl classes and POSIX classes (all ASCII), and how rg is told them.
struct Named {
  const char* name;
  RuneSet set;
  const char* rg;  // as an item of a class
};

const Named* PerlClass(char c) {
  static const Named kDigit{"d", Ascii({{'0', '9'}}), "0-9"};
  static const Named kSpace{"s", Ascii({{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}), "\\t\\n\\f\\r\\x20"};
  static const Named kWord{"w", Ascii({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}), "0-9A-Za-z_"};
  switch (c) {
    case 'd': case 'D': return &kDigit;
    case 's': case 'S': return &kSpace;
    case 'w': case 'W': return &kWord;
    default: return nullptr;
  }
}

const Named* PosixClass(std::string_view name) {
  static const Named kClasses[] = {
      {"alnum", Ascii({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}), nullptr},
      {"alpha", Ascii({{'A', 'Z'}, {'a', 'z'}}), nullptr},
      {"ascii", Ascii({{'\0', '\x7f'}}), nullptr},
      {"blank", Ascii({{'\t', '\t'}, {' ', ' '}}), nullptr},
      {"cntrl", Ascii({{'\0', '\x1f'}, {'\x7f', '\x7f'}}), nullptr},
      {"digit", Ascii({{'0', '9'}}), nullptr},
      {"graph", Ascii({{'!', '~'}}), nullptr},
      {"lower", Ascii({{'a', 'z'}}), nullptr},
      {"print", Ascii({{' ', '~'}}), nullptr},
      {"punct", Ascii({{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}), nullptr},
      {"space", Ascii({{'\t', '\r'}, {' ', ' '}}), nullptr},
      {"upper", Ascii({{'A', 'Z'}}), nullptr},
      {"word", Ascii({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}), nullptr},
      {"xdigit", Ascii({{'0', '9'}, {'A', 'F'}, {'a', 'f'}}), nullptr},
  };
  for (const auto& c : kClasses) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The bytes of an ASCII set as one class of rg's byte mode.
std::string AsciiBytes(const std::bitset<128>& s) {
  std::string out = "[";
  for (int c = 0; c < 128;) {
    if (!s.test(c)) {
      ++c;
      continue;
    }
    int e = c;
    while (e + 1 < 128 && s.test(e + 1)) ++e;
    out += fmt::format("\\x{:02X}", c);
    if (e > c) out += fmt::format("-\\x{:02X}", e);
    c = e + 1;
  }
  return out + "]";
}

// A rune inside a class as rg reads it; nullopt for a lone surrogate, which
// rg cannot name.
std::optional<std::string> ClassLiteral(char32_t r) {
  if (r >= kSurrogateLo && r <= kSurrogateHi) return std::nullopt;
  if (r < 0x80) {
    if (std::isalnum(static_cast<unsigned char>(r))) return std::string(1, static_cast<char>(r));
    return fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(r));
  }
  std::string out;
  text::AppendRune(out, r);
  return out;
}

class Translator {
 public:
  Translator(std::string_view p, bool case_sensitive) : p_(p) { folds_.push_back(!case_sensitive); }

  std::optional<std::string> Run() {
    levels_.push_back(Level{{Alt{}}});
    while (i_ < p_.size()) {
      if (!Step()) return std::nullopt;
    }
    while (!levels_.empty()) {
      if (!CloseLevel()) return std::nullopt;
    }
    if (alternation_ && MayMergeWhole()) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool fold() const { return folds_.back(); }

  // What a class names, and how rg is told its items.
  struct Class {
    RuneSet set;       // the runes named, Unicode tables aside
    int upos = 0;      // \p items
    int uneg = 0;      // \P items
    bool wide = false; // a non-ASCII rune or range named (folded by tables)
    // `set` may hold runes the class does not: the complement of a class
    // whose non-ASCII runes' folds are not known here, taken whole.
    bool approx = false;
    std::string rg;
  };

  // One character as RE2 reads it, a literal or a class, written where it
  // stands (folded by `fold`, complemented when `negated`).
  struct Atom {
    Class cl;
    bool negated = false;
    bool fold = false;
    // The runes it matches, Unicode tables aside; `exact` when that is all
    // (no table, no fold not known here).
    RuneSet Runes(bool* exact) const {
      RuneSet r = cl.set;
      if (fold) r.Fold();
      r.Normalize();
      if (negated) r.Negate();
      *exact = cl.upos == 0 && cl.uneg == 0 && !cl.approx && !(fold && cl.wide);
      return r;
    }
    // A class of every non-ASCII rune on its own, which RE2 compiles
    // loosely whatever it is merged with.
    bool Whole() const {
      bool exact;
      const RuneSet r = Runes(&exact);
      return cl.upos == 0 && cl.uneg == 0 && !cl.approx && r.Full();
    }
  };

  // RE2 merges alternatives that are one character each, literal or class,
  // into one class (and does so again for what is left of alternatives
  // once a first part they share is taken out: "xa|xb" is "x[ab]"). A
  // merged class that holds every non-ASCII rune is compiled loosely where
  // none of its parts is, so rg must be told the merged class. What is
  // kept of each alternative of a group, to find those merges:
  struct Alt {
    size_t begin = 0;            // in out_
    size_t items = 0;            // atoms, groups, anchors and flags written
    std::optional<Atom> first;   // the first item, when it is an atom
    bool first_group = false;    // the first item is a group or flags, which RE2 may see through
    std::optional<Atom> last;    // the last item, when it is an atom with no repeat
  };
  struct Level {
    std::vector<Alt> alts;
  };

  bool Step() {
    const char c = p_[i_];
    if (c == '\\') return Escape();
    if (c == '[') return BracketClass();
    if (c == '.') {
      // RE2's "." is every rune but "\n"; within a line the same as every rune.
      Class cl;
      cl.set.Add(0, '\n' - 1);
      cl.set.Add('\n' + 1, kMaxRune);
      cl.rg = "[^\\n]";
      ++i_;
      return Emit(cl, false);
    }
    if (c == '(') return Group();
    if (c == ')') {
      if (folds_.size() > 1) folds_.pop_back();
      if (levels_.size() > 1 && !CloseLevel()) return false;
      out_ += c;
      ++i_;
      return true;
    }
    if (c == '|') {
      alternation_ = true;
      out_ += c;
      ++i_;
      levels_.back().alts.push_back(Alt{out_.size()});
      return true;
    }
    if (c == '*' || c == '+' || c == '?') {
      Repeated();
      out_ += c;
      ++i_;
      return true;
    }
    if (c == '^' || c == '$') {
      Item(false);
      out_ += c;
      ++i_;
      return true;
    }
    if (c == '{') {
      // A repetition is copied whole; any other "{" is a literal to RE2.
      size_t j = i_ + 1, digits = 0;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j, ++digits;
      if (digits > 0 && j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j;
      }
      if (digits > 0 && j < p_.size() && p_[j] == '}') {
        Repeated();
        out_.append(p_.substr(i_, j + 1 - i_));
        i_ = j + 1;
        return true;
      }
      ++i_;
      return Literal('{', "\\{");
    }
    if (c == '}') {
      ++i_;
      return Literal('}', "\\}");
    }
    if (c == '\0') {
      // An argument ends at a NUL.
      ++i_;
      return Literal(0, "\\x00");
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r;
      const size_t len = text::DecodeRune(p_, i_, &r);
      if (len == 0) return false;
      const std::string_view bytes = p_.substr(i_, len);
      i_ += len;
      return Literal(r, bytes);
    }
    ++i_;
    return Literal(static_cast<unsigned char>(c), std::string_view(&c, 1));
  }

  Alt& CurrentAlt() { return levels_.back().alts.back(); }

  // An item of the current alternative: an atom (then recorded) or
  // something else (a group, an anchor, flags).
  void Item(bool group, const Atom* atom = nullptr) {
    Alt& a = CurrentAlt();
    if (a.items++ == 0) {
      if (atom != nullptr) a.first = *atom;
      a.first_group = group;
    }
    if (atom != nullptr) {
      a.last = *atom;
    } else {
      a.last.reset();
    }
  }
  // The item before is repeated: no longer one character.
  void Repeated() { CurrentAlt().last.reset(); }

  // A literal rune, written as `text`.
  bool Literal(char32_t r, std::string_view text) {
    Atom a;
    a.cl.set.Add(r, r);
    a.cl.wide = r >= 0x80;
    auto item = ClassLiteral(r);
    if (!item) return false;
    a.cl.rg = *item;
    a.fold = fold();
    out_.append(text);
    Item(false, &a);
    return true;
  }

  // Whether RE2 may take `a` and the first item of `b` for the same (and
  // so take it out of both as a shared first part, rather than merge `a`
  // into a class with its neighbours).
  static bool MaySameFirst(const Atom& a, const Alt& b) {
    if (b.first_group) return true;
    if (!b.first) return false;
    bool ea, eb;
    const RuneSet ra = a.Runes(&ea), rb = b.first->Runes(&eb);
    const bool ta = a.cl.upos + a.cl.uneg > 0, tb = b.first->cl.upos + b.first->cl.uneg > 0;
    // Every Unicode table holds non-ASCII runes: only a set of ASCII
    // runes, known whole, is surely not the same as one with a table.
    if (ta || tb) return !((ta ? eb && rb.wide.empty() : ea && ra.wide.empty()));
    if (ea && eb) return ra.Differing(rb) == 0;
    // Folds not known here add few runes.
    return ra.Differing(rb) <= kNearlyFull;
  }

  // Ends the innermost group (or the whole pattern): its runs of
  // alternatives of one atom each are merged as RE2 merges them, and the
  // atoms that end its alternatives are kept for MayMergeWhole.
  bool CloseLevel() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    auto& alts = level.alts;
    const size_t n = alts.size();
    auto end_of = [&](size_t k) { return k + 1 < n ? alts[k + 1].begin - 1 : out_.size(); };
    auto single = [&](size_t k) {
      const Alt& a = alts[k];
      if (a.items != 1 || !a.last) return false;
      return !(k > 0 && MaySameFirst(*a.last, alts[k - 1])) && !(k + 1 < n && MaySameFirst(*a.last, alts[k + 1]));
    };
    std::string rebuilt;
    bool changed = false;
    for (size_t k = 0; k < n;) {
      size_t e = k + 1;
      if (single(k)) {
        while (e < n && single(e) && alts[e].last->fold == alts[k].last->fold) ++e;
      }
      if (k > 0) rebuilt += '|';
      if (e - k < 2) {
        rebuilt.append(out_, alts[k].begin, end_of(k) - alts[k].begin);
        if (alts[k].last) tails_.push_back(*alts[k].last);
        k = e;
        continue;
      }
      auto merged = Merge(alts, k, e);
      if (!merged) return false;
      auto text = Render(merged->cl, false, merged->fold);
      if (!text) return false;
      rebuilt += *text;
      tails_.push_back(std::move(*merged));
      changed = true;
      k = e;
    }
    if (changed) {
      out_.resize(alts[0].begin);
      out_ += rebuilt;
    }
    return true;
  }

  // The one class RE2 makes of alternatives [k, e), each one atom.
  static std::optional<Atom> Merge(const std::vector<Alt>& alts, size_t k, size_t e) {
    Atom m;
    m.fold = alts[k].last->fold;
    for (size_t j = k; j < e; ++j) {
      const Atom& a = *alts[j].last;
      if (!a.negated) {
        m.cl.set.Add(a.cl.set);
        m.cl.upos += a.cl.upos;
        m.cl.uneg += a.cl.uneg;
        m.cl.wide = m.cl.wide || a.cl.wide;
        m.cl.approx = m.cl.approx || a.cl.approx;
        m.cl.rg += a.cl.rg;
        continue;
      }
      // A complemented class with a Unicode table: what it leaves out of
      // the merged class is not known here.
      if (a.cl.upos + a.cl.uneg > 0) return std::nullopt;
      RuneSet r = a.cl.set;
      if (a.fold) r.Fold();
      r.Negate();
      m.cl.set.Add(r);
      m.cl.approx = m.cl.approx || (a.fold && a.cl.wide);
      m.cl.rg += "[^" + a.cl.rg + "]";
    }
    return m;
  }

  // Whether RE2 may merge atoms that end alternatives (after shared first
  // parts, through groups it sees through) into a class of every
  // non-ASCII rune that none of them is alone: all of them together could
  // be one, as far as is known here. Such a pattern stays built in.
  bool MayMergeWhole() const {
    RuneSet known;
    int pos = 0, neg = 0;
    bool unknown = false;
    size_t parts = 0;
    for (const Atom& t : tails_) {
      if (t.Whole()) continue;
      ++parts;
      bool exact;
      if (!t.negated || t.cl.upos + t.cl.uneg == 0) {
        // A complement of folds not known here is taken whole: more than it holds.
        known.Add(t.Runes(&exact));
        pos += t.negated ? 0 : t.cl.upos;
        neg += t.negated ? 0 : t.cl.uneg;
        unknown = unknown || (!t.negated && !exact);
      } else if (t.cl.upos > 0) {
        ++neg;  // within the complement of one of its tables
      } else {
        ++pos;  // within one of its tables
      }
    }
    if (parts < 2) return false;
    known.Normalize();
    if (pos == 0 && neg == 0) return unknown ? known.Missing() <= kNearlyFull : known.Full();
    if (neg == 0) return known.Missing() <= kNearlyFull;
    // The complement of one table and ASCII runes: that table's non-ASCII runes are missing.
    return !(neg == 1 && pos == 0 && !unknown && known.WideOnlyFolds());
  }

  bool Group() {
    ++i_;
    Item(true);
    if (i_ >= p_.size() || p_[i_] != '?') {
      folds_.push_back(fold());
      out_ += '(';
      levels_.push_back(Level{{Alt{out_.size()}}});
      return true;
    }
    if (p_.substr(i_, 3) == "?P<") {
      const size_t close = p_.find('>', i_);
      if (close == std::string_view::npos) return false;
      out_ += '(';
      out_.append(p_.substr(i_, close + 1 - i_));
      i_ = close + 1;
      folds_.push_back(fold());
      levels_.push_back(Level{{Alt{out_.size()}}});
      return true;
    }
    size_t j = i_ + 1;
    bool neg = false, f = fold();
    while (j < p_.size() && std::strchr("imsU-", p_[j]) != nullptr) {
      if (p_[j] == '-') neg = true;
      if (p_[j] == 'i') f = !neg;
      ++j;
    }
    if (j >= p_.size() || (p_[j] != ':' && p_[j] != ')')) return false;
    out_ += '(';
    out_.append(p_.substr(i_, j + 1 - i_));
    if (p_[j] == ':') {
      folds_.push_back(f);
      levels_.push_back(Level{{Alt{out_.size()}}});
    } else {
      folds_.back() = f;
    }
    i_ = j + 1;
    return true;
  }

  // A rune spelled by an escape at i_ (just after the backslash): hex,
  // octal, the control letters, an escaped punctuation character.
  std::optional<char32_t> EscapedRune() {
    const char e = p_[i_];
    if (e == 'x') {
      ++i_;
      const bool braces = i_ < p_.size() && p_[i_] == '{';
      size_t end;
      if (braces) {
        end = p_.find('}', i_);
        if (end == std::string_view::npos) return std::nullopt;
        ++i_;
      } else {
        end = i_ + 2;
      }
      if (end > p_.size() || end == i_) return std::nullopt;
      uint32_t v = 0;
      for (; i_ < end; ++i_) {
        const char h = p_[i_];
        if (!std::isxdigit(static_cast<unsigned char>(h)) || v > kMaxRune) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (braces) ++i_;
      if (v > kMaxRune) return std::nullopt;
      return v;
    }
    if (e >= '0' && e <= '7') {
      // Up to three octal digits ("\1" alone would be a back reference).
      uint32_t v = 0;
      size_t n = 0;
      for (; n < 3 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++n, ++i_) v = v * 8 + (p_[i_] - '0');
      if (e != '0' && n == 1) return std::nullopt;
      return v;
    }
    static const char kControls[] = "a\af\ft\tn\nr\rv\v";
    for (size_t k = 0; kControls[k] != 0; k += 2) {
      if (kControls[k] == e) {
        ++i_;
        return static_cast<unsigned char>(kControls[k + 1]);
      }
    }
    if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e))) {
      ++i_;
      return static_cast<unsigned char>(e);
    }
    return std::nullopt;
  }

  // A Perl or Unicode class at i_ (just after the backslash), added to `cl`.
  bool ClassEscape(Class& cl, bool* handled) {
    *handled = true;
    const char e = p_[i_];
    if (const Named* n = PerlClass(e)) {
      ++i_;
      if (std::islower(static_cast<unsigned char>(e))) {
        cl.set.Add(n->set);
        cl.rg += n->rg;
      } else {
        // RE2 folds the class before it takes its complement.
        RuneSet s = n->set;
        if (fold()) s.Fold();
        s.Negate();
        cl.set.Add(s);
        cl.rg += std::string("[^") + n->rg + "]";
      }
      return true;
    }
    if (e == 'p' || e == 'P') {
      bool negated = e == 'P';
      ++i_;
      if (i_ >= p_.size()) return false;
      std::string_view name;
      if (p_[i_] == '{') {
        const size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) return false;
        name = p_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
      } else {
        size_t len = 1;
        char32_t r;
        if (static_cast<unsigned char>(p_[i_]) >= 0x80 && (len = text::DecodeRune(p_, i_, &r)) == 0) return false;
        name = p_.substr(i_, len);
        i_ += len;
      }
      if (!name.empty() && name[0] == '^') {
        negated = !negated;
        name.remove_prefix(1);
      }
      if (name.empty()) return false;
      if (name == "Any") {
        RuneSet s;
        s.Add(0, kMaxRune);
        if (negated) s.Negate();
        cl.set.Add(s);
        cl.rg += negated ? "\\P{Any}" : "\\p{Any}";
        return true;
      }
      // The control characters hold the surrogates, which rg's tables
      // leave out.
      if (name == "C" || name == "Cs") return false;
      for (char ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
      }
      (negated ? cl.uneg : cl.upos) += 1;
      cl.rg += fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', name);
      return true;
    }
    *handled = false;
    return true;
  }

  bool Escape() {
    ++i_;
    if (i_ >= p_.size()) return false;
    const char e = p_[i_];
    if (e == 'b' || e == 'B') {
      // RE2's word boundary is ASCII.
      Item(false);
      out_ += "(?-u:\\";
      out_ += e;
      out_ += ')';
      ++i_;
      return true;
    }
    if (e == 'A' || e == 'z') {
      Item(false);
      out_ += '\\';
      out_ += e;
      ++i_;
      return true;
    }
    Class cl;
    bool handled;
    if (!ClassEscape(cl, &handled)) return false;
    if (handled) return Emit(cl, false);
    auto r = EscapedRune();
    if (!r || (*r >= kSurrogateLo && *r <= kSurrogateHi)) return false;
    static const char kMeta[] = ".+*?()|[]{}^$#&-~\\";
    if (*r < 0x80 && *r != 0 && std::strchr(kMeta, static_cast<char>(*r)) != nullptr) {
      return Literal(*r, std::string("\\") + static_cast<char>(*r));
    }
    return Literal(*r, fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(*r)));
  }

  // A rune of a class at i_: literal or escaped; nullopt at a class escape.
  std::optional<char32_t> ClassRune() {
    if (p_[i_] == '\\') {
      ++i_;
      if (i_ >= p_.size()) return std::nullopt;
      return EscapedRune();
    }
    if (static_cast<unsigned char>(p_[i_]) < 0x80) return static_cast<unsigned char>(p_[i_++]);
    char32_t r;
    const size_t len = text::DecodeRune(p_, i_, &r);
    if (len == 0) return std::nullopt;
    i_ += len;
    return r;
  }

  bool BracketClass() {
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    Class cl;
    for (bool first = true;; first = false) {
      if (i_ >= p_.size()) return false;
      const char c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        const size_t close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return false;
        std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
        const bool neg = !name.empty() && name[0] == '^';
        if (neg) name.remove_prefix(1);
        const Named* n = PosixClass(name);
        if (n == nullptr) return false;
        RuneSet s = n->set;
        if (neg) {
          if (fold()) s.Fold();
          s.Negate();
        }
        cl.set.Add(s);
        cl.rg += fmt::format("[:{}{}:]", neg ? "^" : "", name);
        i_ = close + 2;
        continue;
      }
      if (c == '\\' && i_ + 1 < p_.size()) {
        ++i_;
        bool handled;
        if (!ClassEscape(cl, &handled)) return false;
        if (handled) continue;
        --i_;
      }
      auto lo = ClassRune();
      if (!lo) return false;
      char32_t hi = *lo;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto h = ClassRune();
        if (!h || *h < *lo) return false;
        hi = *h;
      }
      auto a = ClassLiteral(*lo), b = ClassLiteral(hi);
      if (!a || !b) return false;
      cl.set.Add(*lo, hi);
      if (hi >= 0x80) cl.wide = true;
      cl.rg += *a;
      if (hi != *lo) cl.rg += "-" + *b;
    }
    return Emit(cl, negated);
  }

  // Writes the class where it stands, and records it as an atom.
  bool Emit(const Class& cl, bool negated) {
    auto text = Render(cl, negated, fold());
    if (!text) return false;
    out_ += *text;
    Atom a{cl, negated, fold()};
    Item(false, &a);
    return true;
  }

  // The class as rg must read it: RE2 compiles a class of every non-ASCII
  // rune loosely, any other one strictly but with the surrogates as runes;
  // nullopt where that is not known here.
  static std::optional<std::string> Render(const Class& cl, bool negated, bool fold) {
    RuneSet s = cl.set;
    if (fold) s.Fold();
    s.Normalize();
    const bool only_folds = s.WideOnlyFolds();
    if (negated) s.Negate();
    const bool unknown_folds = fold && cl.wide;
    const std::string body = std::string(negated ? "[^" : "[") + cl.rg + "]";
    std::string out;
    RuneSet::Part surrogates;
    if (cl.approx && s.Missing() <= kNearlyFull) return std::nullopt;
    if (cl.upos == 0 && cl.uneg == 0) {
      if (s.Full()) {
        out += "(?-u:";
        if (s.ascii.any()) out += AsciiBytes(s.ascii) + "|";
        out += kLooseNonAscii;
        out += ')';
        return out;
      }
      if (unknown_folds && !negated && s.Missing() <= kNearlyFull) return std::nullopt;
      surrogates = s.Surrogates();
    } else if (!negated && cl.uneg == 0) {
      // Named runes with Unicode classes.
      if (s.Missing() <= kNearlyFull) return std::nullopt;
      surrogates = s.Surrogates();
    } else if (!negated && cl.uneg == 1 && cl.upos == 0 && only_folds) {
      surrogates = RuneSet::Part::kAll;  // no Unicode class holds them
    } else if (negated && cl.uneg == 0) {
      surrogates = s.Surrogates();
    } else if (negated && cl.uneg == 1 && cl.upos == 0 && only_folds) {
      surrogates = RuneSet::Part::kNone;
    } else {
      return std::nullopt;
    }
    if (surrogates == RuneSet::Part::kSome) return std::nullopt;
    if (surrogates == RuneSet::Part::kAll) {
      out += "(?:" + body + "|" + kSurrogateBytes + ")";
    } else {
      out += body;
    }
    return out;
  }

  std::string_view p_;
  size_t i_ = 0;
  std::string out_;
  std::vector<bool> folds_;  // case folding in each open group
  std::vector<Level> levels_;  // the open groups, the whole pattern first
  std::vector<Atom> tails_;    // the atoms that end an alternative, of the groups closed
  bool alternation_ = false;
};

}  // namespace

std::optional<std::string> ForRipgrep(std::string_view pattern, bool case_sensitive) {
  return Translator(pattern, case_sensitive).Run();
}

}  // namespace ferrow::search::grep
