#pragma once
// A small HTTP client on libcurl, bound to a Context.
//
// --- Interface ---
//   http::Client c;                 one per peer or purpose; keeps a cache of
//                                   open connections shared by its requests
//   c.Do(ctx, req)                  one request, the whole body collected up to
//                                   `req.max_body` bytes
//   c.Do(ctx, req, on_body)         one request whose body is handed over in
//                                   pieces as it arrives; `on_body` returns
//                                   false to stop reading (the request then
//                                   succeeds with what was read)
//   http::Call(ctx, req, opts)      one request on a process-wide Client, for
//                                   callers whose errors reach a peer or the
//                                   model: Go-style texts naming the method and
//                                   the address without its query, bounded
//                                   bodies, an optional sink for one status
//   http::ShownURL(url)             an address as errors and logs show it
//
// Only http and https are spoken, redirects included. The end of `ctx`
// aborts a request at once (the transfer loop wakes on cancellation) and the
// request fails with the context's error. No time limit applies unless the
// request sets one. A failure of the transfer itself is an Error of kind
// kClosed carrying curl's description; any answer with a status, 4xx and 5xx
// included, is a Response.
//
// Thread rules: `Do` is safe from any number of threads at once on one
// Client; each call blocks its caller. The Client must outlive its calls.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrow::http {

// Bound on a collected body unless the request says otherwise.
inline constexpr size_t kDefaultMaxBody = 32u << 20;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bound on the body collected by the two-argument Do; a longer body fails
  // the request ("response body larger than N bytes").
  size_t max_body = kDefaultMaxBody;
  // Total time of the request; zero for none beyond the context.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  bool follow_redirects = true;
  // Redirects may lead to https addresses only (a download that must not
  // fall back to plain text on the way).
  bool redirect_https_only = false;
  bool insecure_skip_verify = false;
};

struct Response {
  int status = 0;
  // Headers of the final answer, names in lower case, in arrival order.
  std::vector<Header> headers;
  std::string body;  // empty when a body callback was given
  uint64_t streamed = 0;  // bytes handed to a sink by `Call`

  // The first value of header `name` (any case), or null.
  const std::string* header(std::string_view name) const;
};

// A piece of the body; `head` holds the status and headers of the answer.
using BodyFn = std::function<bool(const Response& head, std::string_view chunk)>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Context& ctx, const Request& req) const;
  Result<Response> Do(const Context& ctx, const Request& req, const BodyFn& on_body) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// --- Call: one request whose failures read as a peer expects ---

struct CallOptions {
  // Bytes of a body collected into `Response::body`.
  uint64_t max_body = uint64_t{16} << 20;
  // Bytes handed to `sink`.
  uint64_t max_sink = uint64_t{16} << 20;
  // When set, the body of an answer whose status is `sink_status` goes here
  // chunk by chunk instead of into `Response::body`; an error from it ends
  // the transfer and comes back as the call's error with `in_sink` set.
  std::function<Status(std::string_view)> sink;
  int sink_status = 200;
};

struct CallFailure {
  Error err;
  bool in_sink = false;  // the sink refused a chunk
};

// The address as error texts and logs show it: without user-info, and
// everything from the first "?" or "#" cut (signed addresses carry their
// credentials in the query).
std::string ShownURL(std::string_view url);

// Sends `req` on a process-wide Client. A transport failure (a cancelled
// context, a refused scheme, a header holding CR or LF, a body beyond its
// bound) is an error in the form `Post "http://host/path": <cause>`; any
// status is a Response, whose `streamed` counts the bytes given to the sink.
tl::expected<Response, CallFailure> Call(const Context& ctx, const Request& req, const CallOptions& opts = {});

}  // namespace ferrow::http
