#include "browser/devtools_ws.h"

#include "client/websocket.h"

namespace ferrow::browser {

Result<std::shared_ptr<WSConnection>> DialDevTools(const Context& ctx, const std::string& url) {
  client::DialOptions opts;
  opts.read_limit = kDevToolsReadLimit;
  return client::Dial(ctx, url, opts);
}

}  // namespace ferrow::browser
