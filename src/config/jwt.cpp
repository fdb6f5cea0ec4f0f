// Reading a connection token's claims without verifying it.

#include <array>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"

namespace ferrow::config {
namespace {

// Unpadded base64url. Line ends are skipped, as the platform's decoders do;
// anything else outside the alphabet, padding included, is refused.
Result<std::string> DecodeBase64URL(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // n counts only alphabet characters, so line ends that were skipped do not affect the length
  // check below.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else if (c == '\r' || c == '\n') continue;
    else return Failf("illegal base64 data at input byte {}", i);
    // Each character adds 6 bits, and a byte is written whenever 8 or more are held, taking the
    // top 8. Example "QQ": 'Q' is 16, so acc becomes 1040 with 12 bits. One byte, 1040>>4 = 65, is
    // written and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++n;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone sixth-bit group cannot encode a byte.
  if (n % 4 == 1) return Failf("illegal base64 data at input byte {}", s.size());
  return out;
}

// The header's alg must equal one of these names exactly, case included. The signature itself is
// never checked.
constexpr std::array<std::string_view, 14> kSigningMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

Error Malformed(std::string_view what) { return Errorf("token is malformed: {}", what); }

// Reads a text claim: absent or null leaves it empty; any other kind fails.
bool TextClaim(const json& claims, std::string_view key, std::string* out) {
  const json* v = jsonx::Find(claims, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// exp, nbf and iat are only checked to be numbers. Their values are never compared with the clock.
bool DateClaim(const json& claims, std::string_view key) {
  const json* v = jsonx::Find(claims, key);
  return v == nullptr || v->is_null() || v->is_number();
}

// aud may be a single string, which becomes a one-item list, or an array. The array fails if any
// element is not a string.
bool AudienceClaim(const json& claims, std::vector<std::string>* out) {
  const json* v = jsonx::Find(claims, "aud");
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) {
    out->push_back(v->get<std::string>());
    return true;
  }
  if (!v->is_array()) return false;
  for (const json& e : *v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

Result<ConnectionClaims> DecodeClaimsUnverified(std::string_view token) {
  auto parts = text::Split(token, '.');
  // Exactly three dot-separated segments are required: "a.b" and "a.b.c.d" both fail. The third
  // segment is never decoded.
  if (parts.size() != 3) return Fail(Malformed("token contains an invalid number of segments"));

  auto header_bytes = DecodeBase64URL(parts[0]);
  if (!header_bytes) return Fail(Malformed("could not base64 decode header: " + header_bytes.error().message()));
  auto header = jsonx::Parse(*header_bytes);
  if (!header || !header->is_object()) return Fail(Malformed("could not JSON decode header"));

  auto claim_bytes = DecodeBase64URL(parts[1]);
  if (!claim_bytes) return Fail(Malformed("could not base64 decode claim: " + claim_bytes.error().message()));
  auto claims = jsonx::Parse(*claim_bytes);
  // Claims that decode to JSON null are accepted and leave every field empty.
  if (!claims || !(claims->is_object() || claims->is_null())) return Fail(Malformed("could not JSON decode claim"));

  ConnectionClaims c;
  if (claims->is_object()) {
    // The && chain stops at the first claim of the wrong type, and every such case gives the same
    // message.
    bool ok = TextClaim(*claims, "sub", &c.Sub) && TextClaim(*claims, "mission_id", &c.MissionID) &&
              TextClaim(*claims, "runner_id", &c.RunnerID) && TextClaim(*claims, "server_url", &c.ServerURL) &&
              TextClaim(*claims, "user_id", &c.UserID) && TextClaim(*claims, "org_id", &c.OrgID) &&
              TextClaim(*claims, "client_type", &c.ClientType) && TextClaim(*claims, "iss", &c.Issuer) &&
              TextClaim(*claims, "jti", &c.ID) && AudienceClaim(*claims, &c.Audience) &&
              DateClaim(*claims, "exp") && DateClaim(*claims, "nbf") && DateClaim(*claims, "iat");
    if (!ok) return Fail(Malformed("could not JSON decode claim"));
  }

  // The alg is checked after the claims, so a token with bad claims reports that error even when
  // its alg is unknown.
  const std::string* alg = jsonx::FindString(*header, "alg");
  if (alg == nullptr) return Failf("token is unverifiable: signing method (alg) is unspecified");
  bool known = false;
  for (std::string_view m : kSigningMethods) known = known || *alg == m;
  if (!known) return Failf("token is unverifiable: signing method (alg) is unavailable");
  return c;
}

}  // namespace ferrow::config
