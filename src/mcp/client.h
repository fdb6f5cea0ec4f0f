#pragma once
// The MCP client: the --mcp entries, the server interface both transports
// implement (a child's standard streams, stdio.h; HTTP, http.h), and the
// protocol steps and result conversion the transports share. It speaks MCP
// revision "2024-11-05" over JSON-RPC 2.0. A skill adapter offers each
// listed tool as a skill of its own.
//
// --- Interface ---
//   StartMCPServers(ctx, entries, logger)  starts every entry, one after the
//                                          other; one status per entry
//   server->CallTool(ctx, tool, args)      one "tools/call", its answer as
//                                          texts and images
//
// Thread rules: set-up runs on the task that builds the client. After that
// any number of tasks may call a server's CallTool at once; each transport
// serialises as it must. ServerName never changes after set-up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "mcp/status.h"

namespace ferrow::mcp {

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
// Bound on one message from a server (a line of a child, an HTTP body or
// one server-sent event): a larger answer fails its request.
inline constexpr size_t kMcpMaxMessageBytes = 32u << 20;
// Bound on the pages of one tool listing, for a server that keeps handing
// out new cursors.
inline constexpr int kMcpMaxToolPages = 100;
// Bound on the first tool listing of a server at start-up.
inline constexpr std::chrono::milliseconds kMcpToolsListTimeout{30000};

// One tool as "tools/list" describes it.
struct mcpTool {
  std::string Name;
  std::string Description;
  json InputSchema;  // null when the server gave none
};

// One item of a tool's answer as the runner hands it on: a text, or an
// image (its base64 data and MIME type).
struct ToolContent {
  bool image = false;
  std::string text;
  std::string data;
  std::string mime;

  static ToolContent Text(std::string text) { return ToolContent{false, std::move(text), {}, {}}; }
  static ToolContent Image(std::string data, std::string mime) {
    return ToolContent{true, {}, std::move(data), std::move(mime)};
  }
  bool operator==(const ToolContent&) const = default;
};
using ToolOutput = std::vector<ToolContent>;

class McpServer {
 public:
  virtual ~McpServer() = default;
  // One "tools/call"; the answer converted to its items.
  virtual Result<ToolOutput> CallTool(const Context& ctx, const std::string& tool, const json& args) = 0;
  // Ends the server (stops a child). Safe while calls are in flight: they
  // fail, and nothing is started again afterwards.
  virtual void Close() = 0;
  virtual std::string ServerName() const = 0;
  // The tools listed at start, in the server's order.
  virtual std::vector<mcpTool> ServerTools() const = 0;
};

struct McpStartResult {
  std::vector<std::shared_ptr<McpServer>> servers;  // the started ones, in entry order
  std::vector<McpServerStatus> statuses;            // one per entry
};
McpStartResult StartMCPServers(const Context& ctx, const std::vector<std::string>& entries, const log::Logger& logger);

// --- Entries ---

struct McpEntry {
  std::string name;     // may be empty
  std::string command;  // the command line or the address
  bool http = false;    // the command is an http(s) address
};
McpEntry ParseMcpEntry(const std::string& entry);
// An address as the log and the prompt may show it: without user-info and
// without query. Other texts unchanged.
std::string RedactMcpAddress(std::string_view address);

// --- Protocol pieces shared by the transports ---

// Requests and notifications are written by base/jsonrpc.h.
json McpInitializeParams();

struct McpMessage {
  std::optional<int64_t> id;
  bool has_result = false;
  json result;
  bool has_error = false;
  int64_t error_code = 0;
  std::string error_message;
  std::string method;
};
// Decodes one JSON-RPC message; fails on anything that is not an object of
// that shape (an id that is not an integer included).
Result<McpMessage> DecodeMcpMessage(std::string_view text);
// "rpc error %d: %s"
Error McpRpcError(int64_t code, const std::string& message);

// The serverInfo.name of an "initialize" answer, empty when absent.
std::string McpServerInfoName(const json& result);
// A server's name at its first handshake: the entry's name, else the
// serverInfo.name of the "initialize" answer, else the transport's fallback.
std::string McpServerNameFor(const std::string& entry_name, const json& init_result, const std::string& fallback);

// Lists the tools page by page through `call` ("tools/list" with {} and then
// {"cursor": ...}), up to kMcpMaxToolPages pages.
using McpCallFn = std::function<Result<json>(const std::string& method, const json& params)>;
Result<std::vector<mcpTool>> McpListTools(const McpCallFn& call);
// The same under `ctx` bounded by `timeout`, failures as "tools/list: ..."
// ("tools/list: timed out after 30s" when the bound ran out).
using McpCtxCallFn = std::function<Result<json>(const Context& ctx, const std::string& method, const json& params)>;
Result<std::vector<mcpTool>> McpListToolsWithin(const Context& ctx, std::chrono::milliseconds timeout,
                                                const McpCtxCallFn& call);

// Converts a "tools/call" result (`has_result` false when the answer had
// none) into its items: an answer of another shape is one text, its JSON.
Result<ToolOutput> parseToolResult(bool has_result, const json& result);

}  // namespace ferrow::mcp
