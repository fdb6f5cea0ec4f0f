#include "skills/grep_pattern.h"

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

namespace ferrow::skills::grep {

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
    while (i_ < p_.size()) {
      if (!Step()) return std::nullopt;
    }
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
    std::string rg;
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
      ++i_;
      return Emit(cl, false);
    }
    if (c == '(') return Group();
    if (c == ')') {
      if (folds_.size() > 1) folds_.pop_back();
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
        out_.append(p_.substr(i_, j + 1 - i_));
        i_ = j + 1;
      } else {
        out_ += "\\{";
        ++i_;
      }
      return true;
    }
    if (c == '}') {
      out_ += "\\}";
      ++i_;
      return true;
    }
    if (c == '\0') {
      // An argument ends at a NUL.
      out_ += "\\x00";
      ++i_;
      return true;
    }
    out_ += c;
    ++i_;
    return true;
  }

  bool Group() {
    ++i_;
    if (i_ >= p_.size() || p_[i_] != '?') {
      folds_.push_back(fold());
      out_ += '(';
      return true;
    }
    if (p_.substr(i_, 3) == "?P<") {
      const size_t close = p_.find('>', i_);
      if (close == std::string_view::npos) return false;
      out_ += '(';
      out_.append(p_.substr(i_, close + 1 - i_));
      i_ = close + 1;
      folds_.push_back(fold());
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
      out_ += "(?-u:\\";
      out_ += e;
      out_ += ')';
      ++i_;
      return true;
    }
    if (e == 'A' || e == 'z') {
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
      out_ += '\\';
      out_ += static_cast<char>(*r);
    } else {
      out_ += fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(*r));
    }
    return true;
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

  // Writes the class as rg must read it: RE2 compiles a class of every
  // non-ASCII rune loosely, any other one strictly but with the
  // surrogates as runes.
  bool Emit(Class& cl, bool negated) {
    RuneSet s = cl.set;
    if (fold()) s.Fold();
    s.Normalize();
    const bool only_folds = s.WideOnlyFolds();
    if (negated) s.Negate();
    const bool unknown_folds = fold() && cl.wide;
    const std::string body = std::string(negated ? "[^" : "[") + cl.rg + "]";
    RuneSet::Part surrogates;
    if (cl.upos == 0 && cl.uneg == 0) {
      if (s.Full()) {
        out_ += "(?-u:";
        if (s.ascii.any()) out_ += AsciiBytes(s.ascii) + "|";
        out_ += kLooseNonAscii;
        out_ += ')';
        return true;
      }
      if (unknown_folds && !negated && s.Missing() <= kNearlyFull) return false;
      surrogates = s.Surrogates();
    } else if (!negated && cl.uneg == 0) {
      // Named runes with Unicode classes.
      if (s.Missing() <= kNearlyFull) return false;
      surrogates = s.Surrogates();
    } else if (!negated && cl.uneg == 1 && cl.upos == 0 && only_folds) {
      surrogates = RuneSet::Part::kAll;  // no Unicode class holds them
    } else if (negated && cl.uneg == 0) {
      surrogates = s.Surrogates();
    } else if (negated && cl.uneg == 1 && cl.upos == 0 && only_folds) {
      surrogates = RuneSet::Part::kNone;
    } else {
      return false;
    }
    if (surrogates == RuneSet::Part::kSome) return false;
    if (surrogates == RuneSet::Part::kAll) {
      out_ += "(?:" + body + "|" + kSurrogateBytes + ")";
    } else {
      out_ += body;
    }
    return true;
  }

  std::string_view p_;
  size_t i_ = 0;
  std::string out_;
  std::vector<bool> folds_;  // case folding in each open group
};

}  // namespace

std::optional<std::string> ForRipgrep(std::string_view pattern, bool case_sensitive) {
  return Translator(pattern, case_sensitive).Run();
}

}  // namespace ferrow::skills::grep
