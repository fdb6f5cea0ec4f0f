/*
 * Checks a connection URL with the acceptance rules of a general URL parser, but keeps only two
 * parts: the unescaped host and the still-escaped query. `ParseConnectURL` strips pieces from the
 * outside in. Control characters are refused, then the fragment, scheme, query, path and userinfo
 * are split off, and each is checked by `Unescape` in its `Mode`. What is left is the host, which
 * `ParseHost` checks for a valid port and allowed escapes. `QueryGet` later decodes the raw query
 * one pair at a time with the same `Unescape`.
 */
#include "config/connstr.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace ferrow::config {
namespace {

// The mode picks the rules in `Unescape`. Only kHost limits characters and escapes, and only
// kQueryComponent turns '+' into a blank. The other modes check escape syntax only.
enum class Mode { kHost, kPath, kUserinfo, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepted. Anything else is read as an upper-case letter.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters that a host name may hold unescaped.
bool HostChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

bool UserinfoChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// The message quotes at most the three characters of the bad escape, never the rest of the input.
Error EscapeError(std::string_view s, size_t i) {
  return Errorf("invalid URL escape {}", gotext::Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow '%', so "%4" at the end or "%G1" fails.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(EscapeError(s, i));
      // A host may escape only non-ASCII bytes (and "%25", the zone marker).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return Fail(EscapeError(s, i));
      // Example: "%41" gives 4<<4 | 1 = 65, which is 'A'.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Bytes at or above 0x80 pass without a check, so UTF-8 host names are kept.
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Failf("invalid character {} in host name", gotext::Quote(std::string_view(&s[i], 1)));
    }
    out += (mode == Mode::kQueryComponent && c == '+') ? ' ' : c;
  }
  return out;
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  // For a bracketed host the port is checked after the last ']', so colons inside the brackets do
  // not count.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Failf("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", gotext::Quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", gotext::Quote(port));
  }
  // The port is unescaped along with the host and stays in `host`, so a caller comparing against
  // "connect" sees any ":port" as a mismatch.
  return Unescape(host, Mode::kHost);
}

}  // namespace

Result<ConnectURL> ParseConnectURL(std::string_view url) {
  for (char c : url) {
    // The whole input is checked before any splitting, so a control character anywhere, including
    // in the query, fails.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Failf("net/url: invalid control character in URL");
  }
  std::string_view rest = url;
  // The fragment is cut first, so a '#' inside what looks like the query ends it. The fragment is
  // only checked, then dropped.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto f = Unescape(rest.substr(hash + 1), Mode::kFragment); !f) return Fail(f.error());
    rest = rest.substr(0, hash);
  }
  size_t sep = rest.find("://");
  if (sep == std::string_view::npos) return Failf("missing scheme");
  rest = rest.substr(sep + 3);

  ConnectURL u;
  // The query is split off before the path, so a '/' inside the query is never taken as the start
  // of a path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host = authority;
  // The last '@' splits userinfo from host, so an earlier '@' counts as userinfo, which
  // UserinfoChar allows.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!UserinfoChar(c)) return Failf("net/url: invalid userinfo");
    }
    if (auto ui = Unescape(userinfo, Mode::kUserinfo); !ui) return Fail(ui.error());
    host = authority.substr(at + 1);
  }
  auto h = ParseHost(host);
  if (!h) return Fail(h.error());
  u.host = std::move(*h);
  // The path is checked for valid escapes only. Its decoded text is not kept.
  if (auto p = Unescape(path, Mode::kPath); !p) return Fail(p.error());
  return u;
}

std::string QueryGet(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), Mode::kQueryComponent);
    if (!k) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Mode::kQueryComponent);
    if (!v) continue;
    // The first pair that decodes and matches wins: "a=1&a=2" gives "1" for "a". A pair without
    // '=' matches with an empty value, and an absent key also gives "".
    if (*k == key) return *v;
  }
  return "";
}

}  // namespace ferrow::config
