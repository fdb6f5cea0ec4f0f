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
  bool insecure_skip_verify = false;
};

struct Response {
  int status = 0;
  // Headers of the final answer, names in lower case, in arrival order.
  std::vector<Header> headers;
  std::string body;  // empty when a body callback was given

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

}  // namespace ferrow::http
