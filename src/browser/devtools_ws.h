#pragma once
// The one place where the browser package meets the WebSocket client: the
// DevTools link is a plain "ws://" connection, read whole messages up to
// `kDevToolsReadLimit`, written as whole text messages from many threads.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace ferrow::browser {

using WSConnection = net::Connection;
using WSMessageKind = net::MessageKind;

inline constexpr uint64_t kDevToolsReadLimit = 100ull * 1024 * 1024;

// Dials a DevTools address: no subprotocol, no extra headers.
Result<std::shared_ptr<WSConnection>> DialDevTools(const Context& ctx, const std::string& url);

}  // namespace ferrow::browser
