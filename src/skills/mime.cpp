/*
 * Maps a file to a content type. It first looks up the file's extension in a table built once from
 * a built-in list plus the system's mime.types. When no extension matches, it sniffs the data's
 * leading bytes against an ordered series of signatures. ContentTypeFor combines the two and
 * strips any parameters. The helpers in the anonymous namespace do the byte comparisons and keep
 * no state of their own.
 */
#include "skills/mime.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace ferrow::skills {
namespace {

using TypeMap = std::map<std::string, std::string, std::less<>>;

const TypeMap& Types() {
  // Built once on first use, by the language's rule for function-local statics, so every later
  // call reads the same map without locking.
  static const TypeMap table = [] {
    TypeMap t = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // The system's database adds what the built-in list lacks: lines of a
    // type followed by its extensions, "#" starting a comment.
    std::ifstream in("/etc/mime.types");
    std::string line;
    size_t lines = 0;
    // At most 100000 lines are read. A missing file leaves the stream failed, so the loop ends at
    // once and only the built-in list remains.
    while (lines++ < 100000 && std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      // A line with no fields, such as one that held only a comment, is skipped. Otherwise the
      // first field is the type and every later field an extension. emplace keeps an entry already
      // present, so the built-in list wins, and so do earlier lines over later ones.
      if (!(fields >> type)) continue;
      while (fields >> ext) t.emplace("." + ext, type);
    }
    return t;
  }();
  return table;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag opening the text, case-insensitively, ended by a space or ">".
bool HtmlSig(std::string_view data, std::string_view pat) {
  data = SkipWS(data);
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // Only letters in the pattern are folded: clearing bit 0x20 turns 'h' into 'H', so "<html>"
    // matches "<HTML", while '!', '-' and spaces must match exactly.
    if (pat[i] >= 'A' && pat[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(pat[i])) return false;
  }
  char end = data[pat.size()];
  return end == ' ' || end == '>';
}

bool MaskedSig(std::string_view data, std::string_view mask, std::string_view pat, bool skip_ws) {
  if (skip_ws) data = SkipWS(data);
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool Prefix(std::string_view data, std::string_view pat) { return data.substr(0, pat.size()) == pat; }

bool Mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The first four bytes are a big-endian box length that must fit in the data and be a multiple
  // of four. A length of 0 passes this test, but it leaves the loop below empty, so the result is
  // false.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are read every four bytes from offset 8 up to the box end; for a box of 24, the offsets
  // 8, 16 and 20 are checked.
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text means no byte is a control byte other than tab, line feed, form feed, carriage return or
// escape; an empty input counts as text.
bool TextSig(std::string_view d) {
  for (unsigned char b : d)
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  const TypeMap& t = Types();
  if (auto it = t.find(ext); it != t.end()) return it->second;
  // The key is tried as given first, so ".PNG" reaches "image/png" only on this lowercase retry.
  if (auto it = t.find(Lower(ext)); it != t.end()) return it->second;
  return "";
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined. The checks run in a fixed order and the first match
  // wins; the HTML and XML checks skip leading whitespace, while the others test from byte 0.
  data = data.substr(0, 512);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (auto p : kHtml)
    if (HtmlSig(data, p)) return "text/html; charset=utf-8";
  if (MaskedSig(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view pat, type;
  };
  static constexpr Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
  };
  for (const auto& e : kExact)
    if (Prefix(data, e.pat)) return std::string(e.type);
  if (MaskedSig(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16be";
  if (MaskedSig(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false)) return "text/plain; charset=utf-16le";
  if (MaskedSig(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false)) return "text/plain; charset=utf-8";
  static constexpr Exact kMedia[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& e : kMedia)
    if (Prefix(data, e.pat)) return std::string(e.type);
  struct Masked {
    std::string_view mask, pat, type;
  };
  static constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;
  // The zero bytes of the mask make positions 4 to 7 match anything, so only the leading and
  // trailing tags decide.
  if (MaskedSig(data, kRiffMask, "RIFF\x00\x00\x00\x00WEBPVP"sv, false)) return "image/webp";
  if (Prefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (Prefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  static constexpr Masked kAv[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
  };
  for (const auto& m : kAv)
    if (MaskedSig(data, m.mask, m.pat, false)) return std::string(m.type);
  if (Mp4Sig(data)) return "video/mp4";
  if (Prefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  {
    // Only bytes 34 and 35 are compared, against "LP"; data shorter than 36 bytes fails.
    std::string mask(36, '\0'), pat(36, '\0');
    mask[34] = mask[35] = '\xFF';
    pat[34] = 'L';
    pat[35] = 'P';
    if (MaskedSig(data, mask, pat, false)) return "application/vnd.ms-fontobject";
  }
  static constexpr Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kRest)
    if (Prefix(data, e.pat)) return std::string(e.type);
  if (TextSig(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string PathExt(std::string_view path) {
  // Scanning backward stops at the first '/', so "a.d/f" gives "" and "x.tar.gz" gives ".gz".
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

std::string ContentTypeFor(std::string_view path, std::string_view data) {
  std::string type = TypeByExtension(PathExt(path));
  if (type.empty()) type = DetectContentType(data);
  // Everything from the first ';' on is dropped and whitespace is trimmed from both ends, so
  // "text/html; charset=utf-8" becomes "text/html".
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  while (!type.empty() && IsWS(static_cast<unsigned char>(type.back()))) type.pop_back();
  size_t lead = 0;
  while (lead < type.size() && IsWS(static_cast<unsigned char>(type[lead]))) ++lead;
  return type.substr(lead);
}

}  // namespace ferrow::skills
