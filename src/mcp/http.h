#pragma once
// An MCP server reached over HTTP: every JSON-RPC message is the body of one
// POST to the server's address; the answer is a JSON body or a stream of
// server-sent events, read as whole events, of which the one carrying the
// request's id is the answer (notifications and requests of the server on
// the same stream are skipped). A session id handed out in `Mcp-Session-Id`
// is sent back with later messages.
//
// A tool call that fails in transport, with a 5xx answer or an unreadable
// answer is sent again after a pause that doubles up to 30 s; a 4xx answer
// (an expired session) opens a new session first. The pause is kept across
// reconnects, so a server that keeps refusing is never asked in a tight loop.
// A JSON-RPC error answer is the call's result and is not retried. The first
// connection at start-up is bounded in time.
//
// Thread rules: calls run in parallel, each as its own POST; the session id
// and the tool list are guarded by a lock never held during a request.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.h"
#include "mcp/client.h"

namespace ferrow::mcp {

inline constexpr std::chrono::milliseconds kMcpHttpInitialBackoff{500};
inline constexpr std::chrono::milliseconds kMcpHttpMaxBackoff{30000};
// Bound on the first connection (handshake and tool listing, with retries)
// at start-up: an unreachable server must not hold the runner's start.
inline constexpr std::chrono::milliseconds kMcpHttpStartTimeout{30000};

struct McpHttpOptions {
  std::chrono::milliseconds initial_backoff = kMcpHttpInitialBackoff;
  std::chrono::milliseconds max_backoff = kMcpHttpMaxBackoff;
  std::chrono::milliseconds start_timeout = kMcpHttpStartTimeout;
  std::chrono::milliseconds tools_list_timeout = kMcpToolsListTimeout;
  size_t max_message_bytes = kMcpMaxMessageBytes;
  bool insecure_skip_verify = false;
};

class McpHttpClient : public McpServer {
 public:
  McpHttpClient(std::string url, std::string name, log::Logger logger, McpHttpOptions opts);

  Result<ToolOutput> CallTool(const Context& ctx, const std::string& tool, const json& args) override;
  void Close() override {}
  std::string ServerName() const override;
  std::vector<mcpTool> ServerTools() const override;

  // Handshakes until one succeeds or `ctx` ends (newMcpHttpClient).
  Status connectWithBackoff(const Context& ctx);
  std::string SessionID() const;

 private:
  struct Answer {
    bool has_result = false;
    json result;
  };
  Result<Answer> call(const Context& ctx, const std::string& method, const json& params);
  Status notify(const Context& ctx, const std::string& method);
  Status handshake(const Context& ctx);
  Status reconnect(const Context& ctx, const std::string& reason);
  std::vector<http::Header> headers() const;
  void adoptSession(const http::Response& head);

  std::string url_;
  std::string shownURL_;  // for the log: no user-info, no query
  std::string nameOverride_;
  log::Logger logger_;
  McpHttpOptions opts_;
  http::Client http_;
  std::atomic<int64_t> nextID_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::string name_;
  std::string sessionID_;
  std::vector<mcpTool> tools_;
};

Result<std::shared_ptr<McpHttpClient>> newMcpHttpClient(const Context& ctx, const std::string& url,
                                                        const std::string& name, const log::Logger& logger,
                                                        McpHttpOptions opts = {});

}  // namespace ferrow::mcp
