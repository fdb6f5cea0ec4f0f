/*
 * Dials DevTools WebSocket connections with the package's read limit, and turns the endpoint a
 * user names into a WebSocket address. ResolveDevToolsURL returns a ws or wss address that has a
 * real path as it stands. For an endpoint given only by host and port, it asks that host's
 * /json/version over HTTP or HTTPS and returns the webSocketDebuggerUrl from the answer.
 */
#include "browser/devtools_ws.h"

#include <boost/url/parse.hpp>

#include "base/http.h"
#include "base/json.h"
#include "net/conn.h"

namespace ferrow::browser {

Result<std::shared_ptr<WSConnection>> DialDevTools(const Context& ctx, const std::string& url) {
  net::DialOptions opts;
  opts.read_limit = kDevToolsReadLimit;
  return net::Dial(ctx, url, opts);
}

Result<std::string> ResolveDevToolsURL(const Context& ctx, const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("invalid DevTools address {}: {}", http::ShownURL(url), u.error().message());
  std::string scheme(u->scheme());
  std::string path(u->encoded_path());
  bool ws = scheme == "ws" || scheme == "wss";
  if (!ws && scheme != "http" && scheme != "https") {
    return Failf("unsupported DevTools address {} (want ws://, wss://, http:// or https://)", http::ShownURL(url));
  }
  if (ws && path != "" && path != "/") return url;
  if (!ws && path != "" && path != "/" && path != "/json/version") {
    return Failf("unsupported DevTools address {} (want host and port, or /json/version)", http::ShownURL(url));
  }
  http::Request req;
  req.url = std::string(scheme == "wss" || scheme == "https" ? "https://" : "http://") +
            std::string(u->encoded_authority()) + "/json/version";
  req.timeout = kDiscoveryTimeout;
  req.connect_timeout = kDiscoveryTimeout;
  req.max_body = kDiscoveryMaxBody;
  req.follow_redirects = false;
  http::Client client;
  auto r = client.Do(ctx, req);
  if (!r) return Fail(Wrap(r.error(), "DevTools discovery at " + req.url));
  if (r->status != 200) return Failf("DevTools discovery at {}: status {}", req.url, r->status);
  auto v = jsonx::Parse(r->body, 16);
  const std::string* ws_url = (v && v->is_object()) ? jsonx::FindString(*v, "webSocketDebuggerUrl") : nullptr;
  if (ws_url == nullptr || !(ws_url->starts_with("ws://") || ws_url->starts_with("wss://"))) {
    return Failf("DevTools discovery at {}: no webSocketDebuggerUrl in the answer", req.url);
  }
  return *ws_url;
}

}  // namespace ferrow::browser
