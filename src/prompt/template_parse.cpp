// Lexer and parser of the template language, following the original
// engine's grammar and error texts ("template: <name>:<line>: <why>").
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/defer.h"
#include "base/gotext.h"
#include "base/text.h"
#include "prompt/template_tree.h"

namespace ferrow::prompt::tree {

// Appends the node in source form, for example {{template "x" .}}. The name goes through
// gotext::Quote, so quotes or control characters in it come back out escaped. With no pipe, the
// output is just {{template "x"}}.
void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += gotext::Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

// Counts as empty: null, a comment, text made only of whitespace, and a list whose children are
// all empty under this same test. Any other node, such as an action, makes the tree non-empty. Add
// uses this so that an empty template never clashes with another template of the same name.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kComment: return true;
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      return text::TrimSpace(t).empty();
    }
    default: return false;
  }
}

namespace {

// A parse failure unwinds the recursive descent to Parse(), which turns it
// into an error value; it never leaves this file.
struct ParseFailure {
  // Holds the finished text, prefix included, as built by Parser::Errorf; Parse() passes it on
  // unchanged.
  std::string message;
};

// Order matters here. kKeyword is a divider: Item::String and LexIdentifier test "> kKeyword" to
// spot keywords. A new keyword must go after kKeyword and any other kind before it.
enum class ItemType {
  kError, kBool, kChar, kCharConstant, kComment, kComplex, kAssign, kDeclare, kEOF, kField, kIdentifier,
  kLeftDelim, kLeftParen, kNumber, kPipe, kRawString, kRightDelim, kRightParen, kSpace, kString, kText,
  kVariable,
  kKeyword,  // keywords follow
  kBlock, kBreak, kContinue, kDot, kDefine, kElse, kEnd, kIf, kNil, kRange, kTemplate, kWith,
};

// pos is the byte offset where the item starts in the input, and line is the line it starts on.
// val is the item's raw source text, or the message for kError.
struct Item {
  ItemType typ = ItemType::kEOF;
  int pos = 0;
  std::string val;
  int line = 1;

  // Renders an item for error messages. EOF prints as EOF and an error as its bare message.
  // Keywords appear in angle brackets, like <end>. Everything else is quoted, and anything over 10
  // runes is cut to its first 10 runes followed by "...".
  std::string String() const {
    if (typ == ItemType::kEOF) return "EOF";
    if (typ == ItemType::kError) return val;
    if (typ > ItemType::kKeyword) return "<" + val + ">";
    if (text::RuneCount(val) > 10) {
      size_t i = 0;
      for (int n = 0; n < 10; ++n) {
        char32_t r;
        size_t w = text::DecodeRune(val, i, &r);
        // A byte that fails to decode has width 0 and is stepped over as one byte, the same way
        // Lexer::Next treats it, so the loop always moves forward.
        i += w == 0 ? 1 : w;
      }
      return gotext::Quote(std::string_view(val).substr(0, i)) + "...";
    }
    return gotext::Quote(val);
  }
};

// A word that is not a keyword gives kError, which sorts below kKeyword, so a caller's ">
// kKeyword" test rejects it. "." maps to kDot.
ItemType Keyword(std::string_view w) {
  static const std::map<std::string_view, ItemType> kKeys = {
      {".", ItemType::kDot},       {"block", ItemType::kBlock}, {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue}, {"define", ItemType::kDefine}, {"else", ItemType::kElse},
      {"end", ItemType::kEnd},     {"if", ItemType::kIf},       {"range", ItemType::kRange},
      {"nil", ItemType::kNil},     {"template", ItemType::kTemplate}, {"with", ItemType::kWith},
  };
  auto it = kKeys.find(w);
  return it == kKeys.end() ? ItemType::kError : it->second;
}

// Lies outside the Unicode range, so no decoded rune can equal it.
constexpr char32_t kEof = static_cast<char32_t>(-1);

// Only these four ASCII characters count. Trim markers, the space items inside actions and ASCII
// whitespace trimming all use this test.
bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Letters and digits as the original language's Unicode tables class them;
// outside ASCII, printable runes count as letters except the common
// punctuation and symbol blocks.
bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // kEof is ruled out here, before the range tests, so the sentinel never counts as a letter.
  if (r == kEof || !gotext::IsPrint(r)) return false;
  // Among 0x80–0xbf only these three code points count as letters; the rest of that block is
  // treated as punctuation.
  if (r < 0xc0) return r == 0xaa || r == 0xb5 || r == 0xba;
  // These two code points sit inside the Latin-1 letter range but are arithmetic signs, so they
  // are left out.
  if (r == 0xd7 || r == 0xf7) return false;
  if (r >= 0x2000 && r <= 0x2bff) return false;  // punctuation, symbols, arrows, shapes
  if (r >= 0x3000 && r <= 0x303f) return false;  // CJK punctuation
  if (r >= 0xfe30 && r <= 0xfe6f) return false;
  if (r >= 0xff00 && r <= 0xff0f) return false;
  if (r >= 0x1f000 && r <= 0x1faff) return false;  // emoji and pictographs
  return true;
}
bool IsAlphaNumeric(char32_t r) { return r == '_' || IsLetterOrDigit(r); }

// %#U: "U+0041 'A'", or "U+0001" for a rune that does not print.
std::string SharpU(char32_t r) {
  // Always at least four uppercase hex digits, so ')' gives "U+0029 ')'".
  std::string s = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (gotext::IsPrint(r)) {
    s += " '";
    text::AppendRune(s, r);
    s += "'";
  }
  return s;
}

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// The dash must be followed by whitespace. So "{{- x}}" trims, while "{{-3}}" keeps its text and
// lexes -3 as a number.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
// Matches " -" and is checked just before "}}", so "x -}}" trims and "x-}}" does not.
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }
// substr clamps to the string's length, so a prefix longer than s simply fails to match.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits the whole text into items up front; the first error ends the list.
class Lexer {
 public:
  // Keeps only a view of the input. The text must outlive Run(); Parse() guarantees this by lexing
  // from the shared copy it keeps.
  explicit Lexer(std::string_view input) : input_(input) {}

  // A state machine: each state function lexes some input and returns the next state, and a null
  // state stops the loop. The item list is moved out, so Run works once per Lexer.
  std::vector<Item> Run() {
    State state = &Lexer::LexText;
    while (state.fn != nullptr) state = (this->*state.fn)();
    return std::move(items_);
  }

 private:
  // A lexing state: the function that lexes from here on.
  struct State {
    using Fn = State (Lexer::*)();
    // Both constructors are implicit, so a state function can return &Lexer::X or nullptr
    // directly.
    State(Fn f) : fn(f) {}
    State(std::nullptr_t) : fn(nullptr) {}
    Fn fn;
  };

  // Gives an empty view past the end instead of letting substr throw; callers look ahead at pos_ +
  // 2 and similar offsets.
  std::string_view Rest(size_t at) const { return at <= input_.size() ? input_.substr(at) : std::string_view(); }

  // Decodes one rune at pos_ and moves past it. An invalid byte becomes U+FFFD and uses up one
  // byte. At the end nothing moves and at_eof_ is set, so the Backup that follows does nothing.
  char32_t Next() {
    if (pos_ >= input_.size()) {
      at_eof_ = true;
      return kEof;
    }
    char32_t r;
    size_t w = text::DecodeRune(input_, pos_, &r);
    if (w == 0) {
      r = 0xfffd;
      w = 1;
    }
    pos_ += w;
    // line_ counts only the newlines passed through Next. Spans skipped by setting pos_ directly
    // are counted by CountLines or Ignore.
    if (r == '\n') ++line_;
    return r;
  }
  char32_t Peek() {
    char32_t r = Next();
    Backup();
    return r;
  }
  // Steps back over one UTF-8 sequence. It counts up to three continuation bytes before pos_, then
  // checks that a rune decoded from that point is exactly that wide. If not, it steps back one
  // byte, which matches the single byte Next took for invalid input.
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      size_t w = 1;
      while (w < 4 && w < pos_ && (static_cast<unsigned char>(input_[pos_ - w]) & 0xc0) == 0x80) ++w;
      char32_t r;
      if (text::DecodeRune(input_, pos_ - w, &r) != w) w = 1;
      pos_ -= w;
      // Undoes the line count Next added when it passed this newline.
      if (input_[pos_] == '\n') --line_;
    }
  }
  // The item covers input_[start_, pos_) and takes the line where that span began; the next item
  // then starts at pos_.
  void Emit(ItemType t) {
    items_.push_back(Item{t, static_cast<int>(start_), std::string(input_.substr(start_, pos_ - start_)), start_line_});
    start_ = pos_;
    start_line_ = line_;
  }
  // Drops the pending span. It assumes the span was skipped by moving pos_ directly rather than
  // through Next, so its newlines have not been counted yet and are added here.
  void Ignore() {
    for (size_t i = start_; i < pos_; ++i) line_ += input_[i] == '\n';
    start_ = pos_;
    start_line_ = line_;
  }
  // valid is compared byte by byte, so only ASCII runes can ever match.
  bool Accept(std::string_view valid) {
    char32_t r = Next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }
  // Pushes the error as the last item, with no EOF after it, and returns the null state that ends
  // Run. Parser::NextItem keeps returning this last item once the list runs out.
  State Errorf(std::string msg) {
    items_.push_back(Item{ItemType::kError, static_cast<int>(start_), std::move(msg), start_line_});
    return nullptr;
  }
  // Adds the newlines of a span that pos_ jumped over without going through Next.
  void CountLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) line_ += input_[i] == '\n';
  }

  // Finds the next "{{" and emits the text before it as one kText item. If a "- " marker follows
  // the delimiter, trailing whitespace is cut from that text and skipped. For example, "a \n{{-
  // x}}" gives the text "a", and the " \n" is dropped but its line is still counted. With no
  // delimiter left, the rest of the input becomes text and EOF follows.
  State LexText() {
    size_t x = input_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      pos_ = x;
      size_t trim = 0;
      if (HasLeftTrimMarker(Rest(pos_ + kLeftDelim.size()))) {
        std::string_view before = input_.substr(start_, pos_ - start_);
        size_t keep = before.size();
        while (keep > 0 && IsSpace(static_cast<unsigned char>(before[keep - 1]))) --keep;
        trim = before.size() - keep;
      }
      // pos_ moves back for a moment so Emit takes only the kept text. It is then moved forward
      // again, and Ignore drops the trimmed whitespace and counts its lines.
      pos_ -= trim;
      // Empty text, for example at the very start or when all of it was trimmed, makes no item.
      if (pos_ > start_) {
        CountLines(start_, pos_);
        Emit(ItemType::kText);
      }
      pos_ += trim;
      Ignore();
      return &Lexer::LexLeftDelim;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      CountLines(start_, pos_);
      Emit(ItemType::kText);
    }
    Emit(ItemType::kEOF);
    return nullptr;
  }

  // Reports two things: whether pos_ is at the closing delimiter, and whether that delimiter
  // carries the " -" trim marker. The trimmed form is tested first.
  std::pair<bool, bool> AtRightDelim() const {
    if (HasRightTrimMarker(Rest(pos_)) && HasPrefix(Rest(pos_ + 2), kRightDelim)) return {true, true};
    if (HasPrefix(Rest(pos_), kRightDelim)) return {true, false};
    return {false, false};
  }

  // Length of the leading run of ASCII whitespace. It is used to skip the text that follows a
  // trimming "-}}".
  size_t LeftTrimLength(std::string_view s) const {
    size_t n = 0;
    while (n < s.size() && IsSpace(static_cast<unsigned char>(s[n]))) ++n;
    return n;
  }

  State LexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trim = HasLeftTrimMarker(Rest(pos_));
    size_t after = trim ? 2 : 0;
    if (HasPrefix(Rest(pos_ + after), kLeftComment)) {
      pos_ += after;
      Ignore();
      return &Lexer::LexComment;
    }
    Emit(ItemType::kLeftDelim);
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    return &Lexer::LexInsideAction;
  }

  State LexComment() {
    pos_ += kLeftComment.size();
    size_t i = input_.find(kRightComment, pos_);
    if (i == std::string_view::npos) return Errorf("unclosed comment");
    pos_ = i + kRightComment.size();
    auto [delim, trim] = AtRightDelim();
    if (!delim) return Errorf("comment ends before closing delimiter");
    if (trim) pos_ += 2;
    pos_ += kRightDelim.size();
    // With a trim marker, the whitespace after the comment is dropped too, so the next text item
    // starts after it.
    if (trim) pos_ += LeftTrimLength(Rest(pos_));
    Ignore();
    return &Lexer::LexText;
  }

  // With " -}}", the " -" is dropped and then "}}" is emitted. The whitespace after it is skipped,
  // so the next text item begins at the first non-space character.
  State LexRightDelim() {
    bool trim = HasRightTrimMarker(Rest(pos_));
    if (trim) {
      pos_ += 2;
      Ignore();
    }
    pos_ += kRightDelim.size();
    Emit(ItemType::kRightDelim);
    if (trim) {
      pos_ += LeftTrimLength(Rest(pos_));
      Ignore();
    }
    return &Lexer::LexText;
  }

  // Lexes one token per call, chosen by its first rune. The closing delimiter is checked first,
  // and "}}" while a paren is still open is an error.
  State LexInsideAction() {
    if (AtRightDelim().first) {
      if (paren_depth_ == 0) return &Lexer::LexRightDelim;
      return Errorf("unclosed left paren");
    }
    char32_t r = Next();
    if (r == kEof) return Errorf("unclosed action");
    if (IsSpace(r)) {
      Backup();
      return &Lexer::LexSpace;
    }
    switch (r) {
      // A lone '=' is assignment; ':' must be followed by '=' to form :=.
      case '=': Emit(ItemType::kAssign); return &Lexer::LexInsideAction;
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        Emit(ItemType::kDeclare);
        return &Lexer::LexInsideAction;
      case '|': Emit(ItemType::kPipe); return &Lexer::LexInsideAction;
      case '"': return &Lexer::LexQuote;
      case '`': return &Lexer::LexRawQuote;
      case '$': return &Lexer::LexVariable;
      case '\'': return &Lexer::LexChar;
      // A '.' followed by a digit starts a number such as ".5". Backup returns the '.' so the
      // number scanner sees it. Any other '.' starts a field or a lone dot.
      case '.':
        if (pos_ < input_.size()) {
          char c = input_[pos_];
          if (c < '0' || c > '9') return &Lexer::LexField;
        }
        Backup();
        return &Lexer::LexNumber;
      case '(':
        Emit(ItemType::kLeftParen);
        ++paren_depth_;
        return &Lexer::LexInsideAction;
      // The paren item is emitted before the depth check, so on an extra ')' the error item comes
      // after it.
      case ')':
        Emit(ItemType::kRightParen);
        --paren_depth_;
        if (paren_depth_ < 0) return Errorf("unexpected right paren " + SharpU(r));
        return &Lexer::LexInsideAction;
      default: break;
    }
    // A sign always goes to number scanning. A lone "-" becomes a number item and is later
    // rejected by Parser::Number as illegal number syntax.
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      return &Lexer::LexNumber;
    }
    if (IsAlphaNumeric(r)) {
      Backup();
      return &Lexer::LexIdentifier;
    }
    // Any other printable ASCII character, such as ',', becomes a kChar item. Pipeline uses "," to
    // separate range variables.
    if (r < 0x80 && gotext::IsPrint(r)) {
      Emit(ItemType::kChar);
      return &Lexer::LexInsideAction;
    }
    return Errorf("unrecognized character in action: " + SharpU(r));
  }

  // Takes a whole run of whitespace. If the run's last space is the start of " -}}", Backup gives
  // that space back so the trim marker stays whole. If the run was just that one space, the lexer
  // goes straight to the right delimiter with no space item. For example "x  -}}" gives one space
  // item, then the trimmed delimiter.
  State LexSpace() {
    int spaces = 0;
    while (IsSpace(Peek())) {
      Next();
      ++spaces;
    }
    if (HasRightTrimMarker(Rest(pos_ - 1)) && HasPrefix(Rest(pos_ - 1 + 2), kRightDelim)) {
      Backup();
      if (spaces == 1) return &Lexer::LexRightDelim;
    }
    Emit(ItemType::kSpace);
    return &Lexer::LexInsideAction;
  }

  // Reads letters, digits and underscores, and needs a terminator right after them. The word is
  // then classed as a keyword, as "true" or "false" for a bool, or as an identifier.
  State LexIdentifier() {
    for (;;) {
      char32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      // r is the rune just after the word; "a#" fails with "bad character U+0023 '#'".
      if (!AtTerminator()) return Errorf("bad character " + SharpU(r));
      ItemType k = Keyword(word);
      if (k > ItemType::kKeyword) {
        Emit(k);
      } else if (word[0] == '.') {
        Emit(ItemType::kField);
      } else if (word == "true" || word == "false") {
        Emit(ItemType::kBool);
      } else {
        Emit(ItemType::kIdentifier);
      }
      return &Lexer::LexInsideAction;
    }
  }

  // The leading '.' has already been consumed, so the field name comes next.
  State LexField() { return LexFieldOrVariable(ItemType::kField); }

  // A '$' followed at once by a terminator is the variable "$" by itself.
  State LexVariable() {
    if (AtTerminator()) {
      Emit(ItemType::kVariable);
      return &Lexer::LexInsideAction;
    }
    return LexFieldOrVariable(ItemType::kVariable);
  }

  // A lone '.' followed by a terminator is emitted as kDot. Otherwise the name runs to the first
  // non-alphanumeric rune, and that rune must be a terminator. Because '.' is a terminator, "$x.a"
  // lexes as "$x" and then the field ".a", and Operand later joins them.
  State LexFieldOrVariable(ItemType typ) {
    if (AtTerminator()) {
      Emit(typ == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
      return &Lexer::LexInsideAction;
    }
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) return Errorf("bad character " + SharpU(r));
    Emit(typ);
    return &Lexer::LexInsideAction;
  }

  // Looks at the next rune without consuming it. Terminators are whitespace, end of input, . , | :
  // ( ) and the start of "}}".
  bool AtTerminator() {
    char32_t r = Peek();
    if (IsSpace(r)) return true;
    switch (r) {
      case kEof:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default: break;
    }
    return HasPrefix(Rest(pos_), kRightDelim);
  }

  // A '...' or "..." literal up to its closing quote; escapes may not
  // hide a line end.
  State LexQuoted(char32_t quote, ItemType typ, const char* unterminated) {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEof && n != '\n') continue;
        return Errorf(unterminated);
      }
      if (r == kEof || r == '\n') return Errorf(unterminated);
      if (r == quote) break;
    }
    Emit(typ);
    return &Lexer::LexInsideAction;
  }
  State LexChar() { return LexQuoted('\'', ItemType::kCharConstant, "unterminated character constant"); }
  State LexQuote() { return LexQuoted('"', ItemType::kString, "unterminated quoted string"); }

  // Scans one number. If a sign follows, a second number is scanned and must end in 'i', which
  // makes a complex item: "1+2i" works, while "1+2" fails with bad number syntax "1+2".
  State LexNumber() {
    if (!ScanNumber()) return Errorf("bad number syntax: " + gotext::Quote(input_.substr(start_, pos_ - start_)));
    char32_t sign = Peek();
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || input_[pos_ - 1] != 'i') {
        return Errorf("bad number syntax: " + gotext::Quote(input_.substr(start_, pos_ - start_)));
      }
      Emit(ItemType::kComplex);
    } else {
      Emit(ItemType::kNumber);
    }
    return &Lexer::LexInsideAction;
  }

  // The digit set is chosen by the base prefix. Its size tells the bases apart: 11 is decimal, so
  // only decimal numbers may take an 'e' exponent, and 23 is hex, so only hex numbers may take a
  // 'p' exponent. For example, "0x1p-2" scans in full. A letter right after the number, as in
  // "12ab", makes the scan fail.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      Next();
      return false;
    }
    return true;
  }

  // A raw string may span lines; only the end of the input stops it.
  State LexRawQuote() {
    for (;;) {
      char32_t r = Next();
      if (r == kEof) return Errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    Emit(ItemType::kRawString);
    return &Lexer::LexInsideAction;
  }

  std::string_view input_;
  size_t pos_ = 0;
  // Start of the item still pending, so Emit and Ignore cover input_[start_, pos_).
  size_t start_ = 0;
  // Once set, stays set; Backup does nothing afterwards.
  bool at_eof_ = false;
  int paren_depth_ = 0;
  // Line at pos_; start_line_ is the line at start_ and becomes the line of the next item.
  int line_ = 1;
  int start_line_ = 1;
  std::vector<Item> items_;
};

// --- Literal syntax of the original language (strconv) ---

int HexVal(char c) {
  // Digit value in bases up to 16, or -1. ParseUint also compares the value with the base, so 'a'
  // (10) is rejected in base 10.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One possibly escaped character of a quoted literal at s[i]; false on bad syntax.
bool UnquoteChar(std::string_view s, size_t& i, char quote, std::string& out, char32_t* rune_out) {
  // Reads one character starting at s[i], which must be in range. It moves i past the character,
  // appends its bytes to out and reports its rune.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // An unescaped quote of the literal's own kind may not appear inside the body.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  // Non-ASCII bytes are copied unchanged. An invalid byte is still copied, while the rune reported
  // is U+FFFD.
  if (c >= 0x80) {
    char32_t r;
    size_t w = text::DecodeRune(s, i, &r);
    if (w == 0) {
      r = 0xfffd;
      w = 1;
      out += s.substr(i, 1);
    } else {
      out += s.substr(i, w);
    }
    i += w;
    *rune_out = r;
    return true;
  }
  if (c != '\\') {
    out += static_cast<char>(c);
    ++i;
    *rune_out = c;
    return true;
  }
  // A backslash as the last character is invalid.
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  char32_t r = 0;
  switch (e) {
    case 'a': r = '\a'; break;
    case 'b': r = '\b'; break;
    case 'f': r = '\f'; break;
    case 'n': r = '\n'; break;
    case 'r': r = '\r'; break;
    case 't': r = '\t'; break;
    case 'v': r = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      // The byte goes in raw, not UTF-8 encoded, so "\xff" adds the one byte 0xff.
      if (e == 'x') {
        out += static_cast<char>(v);  // a single byte
        *rune_out = v;
        return true;
      }
      // Values above 0x10ffff and surrogate code points cannot be encoded as UTF-8, so they are
      // refused.
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      r = v;
      break;
    }
    // An octal escape is exactly three digits, e included: "\101" gives 65, and "\400" (256) is
    // refused.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      i += 2;
      if (v > 255) return false;
      out += static_cast<char>(v);
      *rune_out = v;
      return true;
    }
    case '\\': r = '\\'; break;
    case '\'':
    case '"':
      // A quote may be escaped only inside its own kind of literal: \' inside "..." fails, and so
      // does \" inside '...'.
      if (e != quote) return false;
      r = static_cast<char32_t>(e);
      break;
    default: return false;
  }
  text::AppendRune(out, r);
  *rune_out = r;
  return true;
}

// strconv.Unquote of a "..." or `...` literal.
bool Unquote(std::string_view q, std::string* out) {
  // Needs both quote characters, and both ends must be the same character.
  if (q.size() < 2) return false;
  char quote = q.front();
  if (q.back() != quote) return false;
  std::string_view body = q.substr(1, q.size() - 2);
  out->clear();
  // A raw literal processes no escapes; carriage returns are removed and nothing else changes.
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      if (c != '\r') *out += c;
    }
    return true;
  }
  // Single-quoted text is refused here; character constants are handled in Parser::Number instead.
  if (quote != '"') return false;
  if (body.find('\n') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < body.size()) {
    char32_t r;
    if (!UnquoteChar(body, i, '"', *out, &r)) return false;
  }
  return true;
}

// Underscores only between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw records what came last: '^' at the start, '0' after a digit or base prefix, '_' after an
  // underscore, '!' after anything else. So "1_000" and "0x_1" pass, while "_1", "1__0", "1_.5"
  // and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  std::string_view orig = s;
  unsigned base = 10;
  // The base is read from the prefix. A bare leading zero means octal, so "017" is 15. A prefix
  // such as "0x" with nothing after it takes the octal branch and fails on the 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  // Plain "0" is left with no digits once its zero is stripped, so it counts as valid here.
  bool any = orig.size() == 1;  // "0"
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = HexVal(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // The check runs before the multiply, so a value past 2^64 - 1, such as 18446744073709551616,
    // fails instead of wrapping around.
    if (n > (UINT64_MAX - static_cast<unsigned>(d)) / base) return false;
    n = n * base + static_cast<unsigned>(d);
    any = true;
  }
  if (!any && base != 8) return false;
  // Underscore placement is checked against the full text, prefix included.
  if (underscores && !UnderscoreOK(orig)) return false;
  *out = n;
  return true;
}

// strconv.ParseInt(s, 0, 64).
bool ParseInt(std::string_view s, int64_t* out) {
  // ParseUint refuses any sign, so the sign is handled here. A negative value's magnitude may go
  // up to 2^63, so "-9223372036854775808" parses, and ~u + 1 negates it.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseUint(s, &u)) return false;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return false;
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  *out = neg ? static_cast<int64_t>(~u + 1) : static_cast<int64_t>(u);
  return true;
}

// strconv.ParseFloat(s, 64) for the forms the lexer lets through.
bool ParseFloat(std::string_view s, double* out) {
  // The text is checked before strtod because strtod accepts more forms, such as inf, nan and hex
  // without an exponent. Underscores are checked first, then removed.
  if (s.empty()) return false;
  if (s.find('_') != std::string_view::npos && !UnderscoreOK(s)) return false;
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  std::string_view body = clean;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // A hex float needs a 'p' exponent; "0x1.8" fails here.
  if (hex && body.find_first_of("pP") == std::string_view::npos) return false;
  if (!hex) {
    // Digits with at most one point, then an optional exponent with digits.
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // The mantissa needs at least one digit, so "." and "e5" fail.
    if (digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t e = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++e;
      if (e == 0) return false;
    }
    // Any character left over, as in "1.5x", fails.
    if (i != body.size()) return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  // Overflow to infinity is refused; a result that underflows toward zero is still accepted.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// --- Parser ---

class Parser {
 public:
  // The text is shared with every tree this parse makes. vars_ starts with "$", so "$" is always
  // in scope.
  Parser(std::string name, std::shared_ptr<const std::string> text, std::vector<Item> items, TreeSet* set)
      : text_(std::move(text)), items_(std::move(items)), set_(set) {
    tree_ = std::make_shared<Tree>();
    tree_->name = name;
    tree_->parse_name = name;
    tree_->text = text_;
    vars_ = {"$"};
  }

  // Before each top-level action, looks two items ahead. If the first non-space item after "{{" is
  // define, the definition is parsed. If not, Backup2 puts back both the delimiter and that item.
  // A stray {{end}} or {{else}} here is an error. The main tree is added last, so a non-empty
  // define under the same name together with non-empty top-level content fails as a multiple
  // definition.
  void Parse() {
    tree_->root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().typ != ItemType::kEOF) {
      if (Peek().typ == ItemType::kLeftDelim) {
        Item delim = Next();
        if (NextNonSpace().typ == ItemType::kDefine) {
          ParseDefinition();
          continue;
        }
        Backup2(delim);
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) Errorf("unexpected " + n->String());
      tree_->root->nodes.push_back(std::move(n));
    }
    Add(tree_);
  }

 private:
  // Takes the line from token_[0], the item most recently fetched from the item list, which may
  // differ from the item being complained about. BlockControl resets token_[0] to control this.
  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseFailure{fmt::format("template: {}:{}: {}", tree_->parse_name, token_[0].line, msg)};
  }

  // Past the end, the last item (EOF or an error) keeps coming back, so any amount of lookahead
  // stays valid. An empty list gives a default EOF item.
  Item NextItem() {
    if (cursor_ < items_.size()) return items_[cursor_++];
    return items_.empty() ? Item{} : items_.back();
  }
  // token_ is a small stack of up to three items that were put back, and peek_count_ counts them,
  // with token_[peek_count_ - 1] next in line. When the stack is empty, a new item is fetched into
  // token_[0].
  Item Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = NextItem();
    }
    return token_[peek_count_];
  }
  // Reuses the item Next just returned, which is still in token_[peek_count_]. It is valid only
  // right after Next.
  void Backup() { ++peek_count_; }
  // t1 is the item read before the one now in token_[0]. Afterwards Next returns t1 first, then
  // token_[0].
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  // Next then returns t2, t1 and token_[0], in that order.
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peek_count_ = 3;
  }
  Item Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = NextItem();
    return token_[0];
  }
  Item NextNonSpace() {
    Item t;
    do {
      t = Next();
    } while (t.typ == ItemType::kSpace);
    return t;
  }
  // Space items before the result are used up and not put back.
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }
  Item Expect(ItemType expected, std::string_view context) {
    Item t = NextNonSpace();
    if (t.typ != expected) Unexpected(t, context);
    return t;
  }
  Item ExpectOneOf(ItemType a, ItemType b, std::string_view context) {
    Item t = NextNonSpace();
    if (t.typ != a && t.typ != b) Unexpected(t, context);
    return t;
  }
  // A lexer error is reported with its own message. If the action began on an earlier line, " in
  // action started at name:line" is added. For messages ending in " action", the words " in
  // action" are dropped, so the result reads "unclosed action started at t:3".
  [[noreturn]] void Unexpected(const Item& t, std::string_view context) {
    if (t.typ == ItemType::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = fmt::format(" in action started at {}:{}", tree_->parse_name, action_line_);
        if (t.val.size() >= 7 && t.val.compare(t.val.size() - 7, 7, " action") == 0) {
          extra = extra.substr(std::string_view(" in action").size());
        }
      }
      Errorf(t.String() + extra);
    }
    Errorf(fmt::format("unexpected {} in {}", t.String(), context));
  }

  // Every nested action body or parenthesised pipeline goes through here.
  // Enters one level; the level ends with the returned guard.
  [[nodiscard]] auto Nest() {
    // The check runs on entry, so no more than kMaxNesting levels are ever open. This caps how
    // deep the recursion through ItemList and Pipeline can go on nested input.
    if (++depth_ > kMaxNesting) {
      Errorf(fmt::format("nesting too deep: more than {} nested actions or parentheses", kMaxNesting));
    }
    return Defer([this] { --depth_; });
  }

  // Empty trees never clash. An empty tree already in the set is replaced, and a new empty tree is
  // dropped if a non-empty one exists. Only two non-empty trees of the same name fail.
  void Add(const std::shared_ptr<Tree>& t) {
    auto it = set_->find(t->name);
    if (it == set_->end() || IsEmptyTree(it->second->root.get())) {
      (*set_)[t->name] = t;
      return;
    }
    if (!IsEmptyTree(t->root.get())) Errorf(fmt::format("template: multiple definition of template {}", gotext::Quote(t->name)));
  }

  // "{{define "name"}} ... {{end}}": a template of its own in the same set.
  void ParseDefinition() {
    // Parses into a new tree with fresh variables. The name must be a quoted or raw string, and
    // the body runs up to its {{end}}; an {{else}} there fails. The outer tree and variables are
    // restored afterwards. On error they are not restored, but the whole parse stops anyway.
    auto nest = Nest();
    constexpr std::string_view context = "define clause";
    auto outer = tree_;
    auto def = std::make_shared<Tree>();
    // A placeholder replaced by Unquote a few lines down. parse_name stays the outer one, so error
    // messages name the text being parsed.
    def->name = "definition";
    def->parse_name = outer->parse_name;
    def->text = text_;
    tree_ = def;
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    Item name = ExpectOneOf(ItemType::kString, ItemType::kRawString, context);
    if (!Unquote(name.val, &def->name)) Errorf("invalid syntax");
    Expect(ItemType::kRightDelim, context);
    NodePtr end;
    def->root = ItemList(&end);
    if (end->type != NodeType::kEnd) Errorf(fmt::format("unexpected {} in {}", end->String(), context));
    Add(def);
    tree_ = outer;
    vars_ = std::move(saved_vars);
  }

  // Collects nodes until an end or else action, which is passed back through next. Reaching EOF
  // first is an error.
  std::unique_ptr<ListNode> ItemList(NodePtr* next) {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().typ != ItemType::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        *next = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    Item t = NextNonSpace();
    switch (t.typ) {
      case ItemType::kText: return std::make_unique<TextNode>(t.pos, t.val);
      case ItemType::kLeftDelim: {
        // Recorded so Unexpected can say where an unclosed action began; reset to 0 once the
        // action is done.
        action_line_ = t.line;
        NodePtr n = Action();
        action_line_ = 0;
        return n;
      }
      case ItemType::kComment: return std::make_unique<CommentNode>(t.pos, t.val);
      default: Unexpected(t, "input");
    }
  }

  // Keywords dispatch to their own handlers. Anything else is put back and parsed as a pipeline up
  // to "}}", with the node placed at the pipeline's first item.
  NodePtr Action() {
    Item t = NextNonSpace();
    switch (t.typ) {
      case ItemType::kBlock: return BlockControl();
      case ItemType::kBreak: return BreakControl(t.pos, t.line, true);
      case ItemType::kContinue: return BreakControl(t.pos, t.line, false);
      case ItemType::kElse: return ElseControl();
      // The end node's position is that of its closing "}}".
      case ItemType::kEnd: return std::make_unique<EndNode>(Expect(ItemType::kRightDelim, "end").pos);
      case ItemType::kIf: return Control(NodeType::kIf);
      case ItemType::kRange: return Control(NodeType::kRange);
      case ItemType::kTemplate: return TemplateControl();
      case ItemType::kWith: return Control(NodeType::kWith);
      default: break;
    }
    Backup();
    Item p = Peek();
    return std::make_unique<ActionNode>(p.pos, p.line, Pipeline("command", ItemType::kRightDelim));
  }

  // Must be followed at once by "}}", and is allowed only while range_depth_ is above zero. That
  // means inside a range body, but not inside a block nested in one, since BlockControl resets the
  // count.
  NodePtr BreakControl(int pos, int line, bool is_break) {
    std::string_view name = is_break ? "{{break}}" : "{{continue}}";
    Item t = NextNonSpace();
    if (t.typ != ItemType::kRightDelim) Unexpected(t, name);
    if (range_depth_ == 0) Errorf(fmt::format("{} outside {{{{range}}}}", name));
    if (is_break) return std::make_unique<BreakNode>(pos, line);
    return std::make_unique<ContinueNode>(pos, line);
  }

  // First an optional declaration is read: "$x :=", "$x =", or for range "$i, $e :=". Then
  // commands are read up to the end item, which is consumed. For example "{{range $i, $e := .}}"
  // reads $i, sees ',', goes back to decls, then reads $e and :=, leaving is_assign false.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, ItemType end) {
    Item first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
  decls:
    if (Item v = PeekNonSpace(); v.typ == ItemType::kVariable) {
      Next();
      // after is the raw next item, possibly a space, while next skips spaces. When the variable
      // turns out not to be a declaration, Backup3 restores both the variable and that space, so
      // Command still sees the space as a separator.
      Item after = Peek();
      Item next = PeekNonSpace();
      if (next.typ == ItemType::kAssign || next.typ == ItemType::kDeclare) {
        pipe->is_assign = next.typ == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, SplitIdent(v.val)));
        vars_.push_back(v.val);
      } else if (next.typ == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, SplitIdent(v.val)));
        vars_.push_back(v.val);
        // Only range allows a second variable. After two names, or in any other context, this
        // gives "too many declarations".
        if (context == "range" && pipe->decl.size() < 2) {
          switch (PeekNonSpace().typ) {
            case ItemType::kVariable:
            case ItemType::kRightDelim:
            case ItemType::kRightParen:
              goto decls;
            default: Errorf("range can only initialize variables");
          }
        }
        Errorf(fmt::format("too many declarations in {}", context));
      } else if (after.typ == ItemType::kSpace) {
        Backup3(v, after);
      } else {
        Backup2(v);
      }
    }
    for (;;) {
      Item t = NextNonSpace();
      if (t.typ == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        // These items can start an operand. Any other item, such as '|' or a keyword, is
        // unexpected here.
        case ItemType::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(t, context);
      }
    }
  }

  // Splits on '.', so "$x.a.b" becomes {"$x", "a", "b"}.
  static std::vector<std::string> SplitIdent(std::string_view s) {
    std::vector<std::string> out;
    for (auto part : text::Split(s, '.')) out.emplace_back(part);
    return out;
  }

  // An empty pipeline gives "missing value for <context>". After the first stage, every command
  // must start with something callable, so "{{. | 3}}" fails at stage 2. args[0] always exists
  // because Command refuses empty commands.
  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf(fmt::format("missing value for {}", context));
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default: break;
      }
    }
  }

  // if, range, with: the pipeline, the body, an optional else (or "else if").
  NodePtr Control(NodeType type) {
    auto nest = Nest();
    std::string_view context = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
    size_t vars_mark = vars_.size();
    auto pipe = Pipeline(context, ItemType::kRightDelim);
    if (type == NodeType::kRange) ++range_depth_;
    NodePtr next;
    auto list = ItemList(&next);
    if (type == NodeType::kRange) --range_depth_;
    std::unique_ptr<ListNode> else_list;
    if (next->type == NodeType::kElse) {
      bool done = false;
      // For "else if", ElseControl left the if unread. A nested if is parsed, and it consumes the
      // shared {{end}}, so "{{if a}}x{{else if b}}y{{end}}" needs just one end.
      if (type == NodeType::kIf && Peek().typ == ItemType::kIf) {
        Next();
        else_list = std::make_unique<ListNode>(next->pos);
        else_list->nodes.push_back(Control(NodeType::kIf));
        done = true;
      }
      if (!done) {
        else_list = ItemList(&next);
        if (next->type != NodeType::kEnd) Errorf("expected end; found " + next->String());
      }
    }
    vars_.resize(vars_mark);
    auto n = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    n->pipe = std::move(pipe);
    n->list = std::move(list);
    n->else_list = std::move(else_list);
    return n;
  }

  // Before "if" nothing is consumed, so Control can detect the else-if form; otherwise "}}" must
  // follow.
  NodePtr ElseControl() {
    Item p = PeekNonSpace();
    if (p.typ == ItemType::kIf) return std::make_unique<ElseNode>(p.pos, p.line);
    Item t = Expect(ItemType::kRightDelim, "else");
    return std::make_unique<ElseNode>(t.pos, t.line);
  }

  // "{{block "n" pipeline}}body{{end}}" adds the body as template n and returns a call to n with
  // that pipeline, the same as a define followed by a template action.
  NodePtr BlockControl() {
    auto nest = Nest();
    constexpr std::string_view context = "block clause";
    Item t = NextNonSpace();
    std::string name = TemplateName(t, context);
    auto pipe = Pipeline(context, ItemType::kRightDelim);
    // The block's body is a template of its own, parsed with fresh variables
    // and outside any range; a misplaced end is reported at the block's line.
    auto outer = tree_;
    // This is the closing "}}" of the block's header. Putting it back in token_[0] makes Errorf
    // report that line rather than the line where the body stopped.
    Item outer_token = token_[0];
    auto block = std::make_shared<Tree>();
    block->name = name;
    block->parse_name = outer->parse_name;
    block->text = text_;
    tree_ = block;
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    int saved_range = range_depth_;
    range_depth_ = 0;
    NodePtr end;
    block->root = ItemList(&end);
    if (end->type != NodeType::kEnd) {
      tree_ = outer;
      token_[0] = outer_token;
      Errorf(fmt::format("unexpected {} in {}", end->String(), context));
    }
    Add(block);
    tree_ = outer;
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return std::make_unique<TemplateNode>(t.pos, t.line, name, std::move(pipe));
  }

  // The pipeline is optional; without one the node has no pipe and WriteTo leaves it out.
  NodePtr TemplateControl() {
    constexpr std::string_view context = "template clause";
    Item t = NextNonSpace();
    std::string name = TemplateName(t, context);
    std::unique_ptr<PipeNode> pipe;
    if (NextNonSpace().typ != ItemType::kRightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::kRightDelim);
    }
    return std::make_unique<TemplateNode>(t.pos, t.line, name, std::move(pipe));
  }

  // The name must be a string literal; it is unquoted, never evaluated.
  std::string TemplateName(const Item& t, std::string_view context) {
    if (t.typ != ItemType::kString && t.typ != ItemType::kRawString) Unexpected(t, context);
    std::string s;
    if (!Unquote(t.val, &s)) Errorf("invalid syntax");
    return s;
  }

  // One pipeline stage is a set of operands separated by spaces. A '|' ends it and is consumed,
  // while "}}" or ")" is put back for Pipeline to see as the end. "eq .A 1 | not" gives two
  // commands.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      // Operand returns null for an item that is not an operand and leaves it unread. Next then
      // takes it, and anything other than a separator or an end, such as "=", is reported as
      // unexpected.
      if (NodePtr operand = Operand()) cmd->args.push_back(std::move(operand));
      Item t = Next();
      if (t.typ == ItemType::kSpace) continue;
      if (t.typ == ItemType::kRightDelim || t.typ == ItemType::kRightParen) {
        Backup();
      } else if (t.typ != ItemType::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // Field items that follow a term with no space between them form a chain. For a field or
  // variable the segments are merged into one node, so "$x.a.b" becomes the variable {"$x", "a",
  // "b"}. After a literal or a dot a chain is an error. Other terms, such as "(index .M 0).Name",
  // are wrapped in a ChainNode.
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    if (Peek().typ == ItemType::kField) {
      auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
      while (Peek().typ == ItemType::kField) chain->field.push_back(Next().val.substr(1));
      switch (node->type) {
        case NodeType::kField: {
          auto* f = static_cast<FieldNode*>(node.get());
          std::vector<std::string> ident = f->ident;
          ident.insert(ident.end(), chain->field.begin(), chain->field.end());
          return std::make_unique<FieldNode>(chain->pos, std::move(ident));
        }
        case NodeType::kVariable: {
          auto* v = static_cast<VariableNode*>(node.get());
          std::vector<std::string> ident = v->ident;
          ident.insert(ident.end(), chain->field.begin(), chain->field.end());
          return std::make_unique<VariableNode>(chain->pos, std::move(ident));
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Errorf(fmt::format("unexpected . after term {}", gotext::Quote(node->String())));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  NodePtr Term() {
    Item t = NextNonSpace();
    switch (t.typ) {
      case ItemType::kIdentifier:
        // Functions are checked against the fixed list in IsBuiltin while parsing, so any other
        // name fails here.
        if (!IsBuiltin(t.val)) Errorf(fmt::format("function {} not defined", gotext::Quote(t.val)));
        return std::make_unique<IdentifierNode>(t.pos, t.val);
      case ItemType::kDot: return std::make_unique<DotNode>(t.pos);
      case ItemType::kNil: return std::make_unique<NilNode>(t.pos);
      case ItemType::kVariable: return UseVar(t.pos, t.val);
      // Each field item holds one segment, such as ".A"; the leading '.' is stripped.
      case ItemType::kField: return std::make_unique<FieldNode>(t.pos, SplitIdent(std::string_view(t.val).substr(1)));
      case ItemType::kBool: return std::make_unique<BoolNode>(t.pos, t.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber: return Number(t);
      case ItemType::kLeftParen: {
        auto nest = Nest();
        return Pipeline("parenthesized pipeline", ItemType::kRightParen);
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string s;
        if (!Unquote(t.val, &s)) Errorf("invalid syntax");
        // Keeps both the quoted source text and the unquoted value.
        return std::make_unique<StringNode>(t.pos, t.val, std::move(s));
      }
      default: break;
    }
    Backup();
    return nullptr;
  }

  static bool IsBuiltin(std::string_view name) {
    static const std::vector<std::string_view> kFuncs = {
        "and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf", "println",
        "urlquery", "eq", "ge", "gt", "le", "lt", "ne"};
    for (auto f : kFuncs) {
      if (f == name) return true;
    }
    return false;
  }

  // Only the first segment must be declared: "$x.a" needs "$x" in vars_.
  NodePtr UseVar(int pos, const std::string& name) {
    auto v = std::make_unique<VariableNode>(pos, SplitIdent(name));
    for (const auto& n : vars_) {
      if (n == v->ident[0]) return v;
    }
    Errorf(fmt::format("undefined variable {}", gotext::Quote(v->ident[0])));
  }

  // Fills in every form the literal fits exactly: int64, uint64, float64 or complex.
  NodePtr Number(const Item& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.val);
    const std::string& text = t.val;
    if (t.typ == ItemType::kCharConstant) {
      size_t i = 1;
      std::string tmp;
      char32_t r = 0;
      // The constant must be one character, escaped or not, followed by the closing quote. "'a'"
      // gives 97 as int, uint and float, while "'ab'" fails as malformed.
      if (text.size() < 2 || !UnquoteChar(text, i, '\'', tmp, &r)) Errorf("invalid syntax");
      if (text.substr(i) != "'") Errorf("malformed character constant: " + text);
      n->int64 = r;
      n->is_int = true;
      n->uint64 = r;
      n->is_uint = true;
      n->float64 = r;
      n->is_float = true;
      return n;
    }
    if (t.typ == ItemType::kComplex) {
      // "<real>+<imag>i" or "<real>-<imag>i"
      size_t split = std::string::npos;
      // Splits at the last sign that does not follow an exponent letter. For "1e+2+3i" the real
      // part is "1e+2" (100) and the imaginary part is "+3".
      for (size_t k = text.size() - 1; k > 0; --k) {
        if ((text[k] == '+' || text[k] == '-') && text[k - 1] != 'e' && text[k - 1] != 'E' && text[k - 1] != 'p' &&
            text[k - 1] != 'P') {
          split = k;
          break;
        }
      }
      double re = 0, im = 0;
      if (split == std::string::npos || !ParseFloat(std::string_view(text).substr(0, split), &re) ||
          !ParseFloat(std::string_view(text).substr(split, text.size() - split - 1), &im)) {
        Errorf("expected integer");
      }
      n->is_complex = true;
      n->complex128 = {re, im};
      // With a zero imaginary part, "1+0i" is also float 1, int 1 and uint 1.
      SimplifyComplex(*n);
      return n;
    }
    // A pure imaginary such as "2i" becomes 0+2i. If the part before 'i' is not a float, parsing
    // goes on to the integer forms, which then fail.
    if (!text.empty() && text.back() == 'i') {
      double f = 0;
      if (ParseFloat(std::string_view(text).substr(0, text.size() - 1), &f)) {
        n->is_complex = true;
        n->complex128 = {0, f};
        SimplifyComplex(*n);
        return n;
      }
    }
    // ParseUint refuses signed text, so "-5" and "+5" get only the int form.
    uint64_t u = 0;
    if (ParseUint(text, &u)) {
      n->is_uint = true;
      n->uint64 = u;
    }
    int64_t i = 0;
    if (ParseInt(text, &i)) {
      n->is_int = true;
      n->int64 = i;
      // ParseUint failed on "-0", but zero is still a valid unsigned value, and u is still 0.
      if (i == 0) {
        n->is_uint = true;
        n->uint64 = u;
      }
    }
    // Integers also get a float value. A value above INT64_MAX, such as 18446744073709551615, is a
    // uint and a float but not an int.
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else {
      double f = 0;
      if (ParseFloat(text, &f)) {
        // Text of digits only that parses as a float but not as an integer is too big for 64 bits,
        // for example "99999999999999999999".
        if (text.find_first_of(".eEpP") == std::string::npos) Errorf("integer overflow: " + gotext::Quote(text));
        n->is_float = true;
        n->float64 = f;
        // The range tests come before the cast so it is never out of range. The bounds are 2^63
        // and 2^64 written as exact doubles. "1e3" also gives int and uint 1000, while "1.5" gives
        // only a float.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->int64 = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->uint64 = static_cast<uint64_t>(f);
        }
      }
    }
    // For example "0x1.8" passes the lexer, but no parser accepts it.
    if (!n->is_int && !n->is_uint && !n->is_float) Errorf("illegal number syntax: " + gotext::Quote(text));
    return n;
  }

  static void SimplifyComplex(NumberNode& n) {
    // Only a zero imaginary part gives the real forms; otherwise the flags are left as they were.
    n.is_float = n.complex128.imag() == 0;
    if (n.is_float) {
      double f = n.complex128.real();
      n.float64 = f;
      n.is_int = f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
                 static_cast<double>(static_cast<int64_t>(f)) == f;
      if (n.is_int) n.int64 = static_cast<int64_t>(f);
      n.is_uint = f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f;
      if (n.is_uint) n.uint64 = static_cast<uint64_t>(f);
    }
  }

  // Shared by the lexer's view and by every tree this parser makes.
  std::shared_ptr<const std::string> text_;
  std::vector<Item> items_;
  size_t cursor_ = 0;
  // The set that finished trees are added to; the parser does not own it.
  TreeSet* set_;
  // Switched to the inner tree while a define or block body is parsed.
  std::shared_ptr<Tree> tree_;
  // The pushback stack, with peek_count_ entries in use.
  Item token_[3];
  int peek_count_ = 0;
  // Variable names in scope, in the order they were declared.
  std::vector<std::string> vars_;
  // Line of the current action's "{{", or 0 outside an action.
  int action_line_ = 0;
  int range_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

// Copies the text into a shared string, so the trees keep it after the caller's buffer is gone.
// All items are lexed first, then parsed. A ParseFailure thrown anywhere becomes an error result,
// and the partly built set is discarded.
Result<TreeSet> Parse(std::string_view name, std::string_view text) {
  auto shared = std::make_shared<const std::string>(text);
  TreeSet set;
  try {
    Parser p(std::string(name), shared, Lexer(*shared).Run(), &set);
    p.Parse();
  } catch (const ParseFailure& f) {
    return Fail(Error(f.message));
  }
  return set;
}

}  // namespace ferrow::prompt::tree
