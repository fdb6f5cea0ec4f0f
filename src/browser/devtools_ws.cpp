#include "browser/devtools_ws.h"

#include "net/conn.h"

namespace ferrow::browser {

Result<std::shared_ptr<WSConnection>> DialDevTools(const Context& ctx, const std::string& url) {
  net::DialOptions opts;
  opts.read_limit = kDevToolsReadLimit;
  return net::Dial(ctx, url, opts);
}

}  // namespace ferrow::browser
