#pragma once
// The one place where the browser package meets the WebSocket client: the
// DevTools link is a plain "ws://" connection, read whole messages up to
// `kDevToolsReadLimit`, written as whole text messages from many threads.

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace ferrow::browser {

using WSConnection = net::Connection;
using WSMessageKind = net::MessageKind;

inline constexpr uint64_t kDevToolsReadLimit = 100ull * 1024 * 1024;
// Deadline and size bound of the /json/version lookup of an endpoint given
// by host and port only.
inline constexpr std::chrono::milliseconds kDiscoveryTimeout{10000};
inline constexpr size_t kDiscoveryMaxBody = 64 * 1024;

// Dials a DevTools address: no subprotocol, no extra headers.
Result<std::shared_ptr<WSConnection>> DialDevTools(const Context& ctx, const std::string& url);

// The DevTools WebSocket address of an endpoint the user names. A "ws://"
// or "wss://" address with a path is the address itself. An endpoint named
// by host and port alone ("ws://host:9222", "http://host:9222",
// "http://host:9222/json/version"; https and wss alike) answers
// GET /json/version with its "webSocketDebuggerUrl".
Result<std::string> ResolveDevToolsURL(const Context& ctx, const std::string& url);

}  // namespace ferrow::browser
