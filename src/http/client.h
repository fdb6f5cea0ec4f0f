#pragma once
// One HTTP request through libcurl, bound to a Context: http and https only
// (redirects too), no time-out of its own, a bound on every body read, and a
// header set that refuses CR and LF. An `Authorization` header is never sent
// to another host on a redirect. Error texts name the URL without its query,
// so signed addresses never reach a log or a peer.
//
// --- Interface ---
//   http::Do(ctx, req, opts)   sends `req`, returns the status and the body
//
// Thread rules: every call makes its own handle; calls may run at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrow::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // sent with its exact length when not GET
};

struct Options {
  // Bytes of a body read into `Response::body` (or handed to `sink`).
  uint64_t max_body = uint64_t{16} << 20;
  // Bytes handed to `sink`.
  uint64_t max_sink = uint64_t{16} << 20;
  // When set, the body of an answer whose status is `sink_status` goes here
  // chunk by chunk instead of into `Response::body`; an error from it ends
  // the transfer and is returned as the call's error with `in_sink` set.
  std::function<Status(std::string_view)> sink;
  long sink_status = 200;
};

struct Response {
  long status = 0;
  std::string content_type;  // the answer's Content-Type, empty when none
  std::string body;
  uint64_t sunk = 0;  // bytes handed to the sink
};

struct Failure {
  Error err;
  bool in_sink = false;  // the sink refused a chunk
};

// The URL as error texts and logs show it: without user-info, and everything
// from the first "?" or "#" cut.
std::string RedactURL(std::string_view url);

// Sends the request. A transport failure (including a cancelled context, a
// refused scheme or a body beyond `max_body`) is an error in the form
// `Post "http://host/path": <cause>`; any status is a Response.
tl::expected<Response, Failure> Do(const Context& ctx, const Request& req, const Options& opts = {});

}  // namespace ferrow::http
