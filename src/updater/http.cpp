/*
 * Runs one GET through a shared base HTTP client and sorts the result into a GetOutcome. The body
 * callback enforces the 200-only rule and the max_body bound. Afterwards the cases are told apart
 * in this order: a sink error, a finished answer, a failure mid-body, and a failure before any
 * body.
 */
#include "updater/http.h"

#include "base/gotext.h"
#include "base/http.h"

namespace ferrow::updater {

GetOutcome Get(const std::string& url, const GetLimits& limits,
               const std::function<Status(std::string_view)>& on_body) {
  static const http::Client client;
  http::Request req;
  req.url = url;
  req.timeout = limits.timeout;
  req.connect_timeout = limits.timeout;
  req.redirect_https_only = !limits.allow_http;

  GetOutcome out;
  uint64_t received = 0;
  bool body_begun = false;  // a 200 answer's body was under way
  std::optional<Error> sink_err;
  auto r = client.Do(Context(), req, [&](const http::Response& head, std::string_view chunk) {
    if (head.status != 200) return false;  // its body is not read
    body_begun = true;
    // The check is written as remaining room so the sum cannot overflow: with max_body 100 and 90
    // received, an 11-byte chunk is refused.
    if (chunk.size() > limits.max_body - received) {
      sink_err = Errorf("body larger than {} bytes", limits.max_body);
      return false;
    }
    received += chunk.size();
    if (auto s = on_body(chunk); !s) {
      sink_err = s.error();
      return false;
    }
    return true;
  });
  if (sink_err) {
    out.status = 200;
    out.err = *sink_err;
    out.in_body = true;
    return out;
  }
  if (r) {
    out.status = r->status;
    return out;
  }
  if (body_begun) {
    // A failure while a 200 answer's body arrives is a failure of that body.
    out.status = 200;
    out.err = r.error();
    out.in_body = true;
    return out;
  }
  // A failure before any body carries the quoted URL in its message.
  out.err = r.error().rewrap("Get " + gotext::Quote(url) + ": " + r.error().message());
  return out;
}

}  // namespace ferrow::updater
