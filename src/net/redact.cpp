/*
 * Rebuilds an address for logging: the fragment and query are split off first, user-info is cut
 * from the authority, and the query is rebuilt without empty keys or keys that decode to "token".
 * DecodeKey decodes each key, so encoded spellings are caught too.
 */
#include "net/redact.h"

#include "base/text.h"

namespace ferrow::net {
namespace {

// The key as a query parser reads it, so "tok%65n" is caught too.
std::string DecodeKey(std::string_view k) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, so "tok%65n" becomes "token"; a lone or
    // malformed '%' is kept as it is.
    if (k[i] == '%' && i + 2 < k.size() && hex(k[i + 1]) >= 0 && hex(k[i + 2]) >= 0) {
      out += static_cast<char>(hex(k[i + 1]) * 16 + hex(k[i + 2]));
      i += 2;
    } else {
      out += k[i] == '+' ? ' ' : k[i];
    }
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string_view fragment;
  if (size_t h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
    has_query = true;
  }
  std::string out;
  size_t scheme = url.find("://");
  size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t auth_end = url.find('/', auth_start);
  std::string_view authority = url.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos
                                                                                         : auth_end - auth_start);
  out.append(url.substr(0, auth_start));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out.append(authority);
  if (auth_end != std::string_view::npos) out.append(url.substr(auth_end));
  if (has_query) {
    std::string kept;
    for (auto pair : text::Split(query, '&')) {
      std::string_view key = pair.substr(0, pair.find('='));
      // Kept pairs are appended in their original encoded form.
      if (key.empty() || DecodeKey(key) == "token") continue;
      if (!kept.empty()) kept += '&';
      kept.append(pair);
    }
    if (!kept.empty()) out.append("?").append(kept);
  }
  out.append(fragment);
  return out;
}

}  // namespace ferrow::net
