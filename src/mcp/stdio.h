#pragma once
// An MCP server run as a child process, spoken to over its standard input
// and output, one JSON-RPC message per line.
//
// The child's standard error and the bytes read from its output are kept as
// bounded tails for error messages. A request that meets a broken pipe
// (output closed, read or write failure) restarts the child and sends the
// same request again with a new id, up to three times with pauses between;
// an error answer of the server is returned as it is. The tools are listed
// once, at start.
//
// Thread rules: every request holds the server's lock for its whole length,
// restarts included, so one request at a time is on the pipe; a request
// ends when its context ends, both while waiting for the lock and while
// waiting for the answer (a late answer carries an old id and is skipped by
// the next request). Close may run while a request is in flight: the
// request fails and no child is started again. Requests of different
// servers run in parallel.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/pipe_wait.h"
#include "mcp/client.h"

namespace ferrow::mcp {

// Bound on the child's answer to "initialize", at start and at every restart.
inline constexpr std::chrono::milliseconds kMcpInitTimeout{15000};
// How long Close waits for a child to end after closing its input.
inline constexpr std::chrono::milliseconds kMcpCloseWait{3000};
// How long a failed request waits for a child that closed its output to end.
inline constexpr std::chrono::milliseconds kMcpChildExitWait{2000};
// Size of each tail of the child's streams.
inline constexpr size_t kMcpTailBytes = 8192;

// Bytes the line search of every server's reader has examined so far: each
// byte of the output about once, however long its lines (for tests and
// benchmarks).
size_t McpLineBytesScanned();

struct McpStdioOptions {
  std::chrono::milliseconds init_timeout = kMcpInitTimeout;
  std::chrono::milliseconds tools_list_timeout = kMcpToolsListTimeout;
  // One pause before each restart of a request; their number is the number
  // of restarts a request may cost.
  std::vector<std::chrono::milliseconds> restart_pauses = {std::chrono::milliseconds(200),
                                                           std::chrono::milliseconds(500),
                                                           std::chrono::milliseconds(1000)};
  std::chrono::milliseconds close_wait = kMcpCloseWait;
  std::chrono::milliseconds exit_wait = kMcpChildExitWait;
  size_t max_message_bytes = kMcpMaxMessageBytes;
};

// The last bytes of a stream. Writes never fail; reading as text puts
// "...(truncated)..." in front once bytes have been dropped.
class boundedBuffer {
 public:
  explicit boundedBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::string buf_;
  bool truncated_ = false;
};

// "\nstdout: ...\nstderr: ..." from the trimmed tails, each line only when
// its tail is not empty; empty when both are.
std::string formatCrashOutput(const boundedBuffer& out, const boundedBuffer& err);

class McpStdioServer : public McpServer {
 public:
  struct Child;
  McpStdioServer(std::string command, std::string name, log::Logger logger, McpStdioOptions opts);
  ~McpStdioServer() override;

  Result<ToolOutput> CallTool(const Context& ctx, const std::string& tool, const json& args) override;
  void Close() override;
  std::string ServerName() const override { return name_; }
  std::vector<mcpTool> ServerTools() const override { return tools_; }

  // The current child's process id, for tests; -1 without a child.
  pid_t ChildPid() const;

  // The start: child, handshake and tool listing (newMcpStdioServer).
  Status Start(const Context& ctx);

 private:
  struct Answer {
    bool has_result = false;
    json result;
  };
  Result<Answer> call(const Context& ctx, const std::string& method, const json& params);
  Result<Answer> doCall(Child& child, const Context& ctx, const std::string& method, const json& params);
  // Starts a child and initialises it; the name is fixed on the first one.
  Result<std::shared_ptr<Child>> spawnAndInitialize(const Context& ctx);
  Status restartLocked(const Context& ctx);
  std::shared_ptr<Child> current() const;

  std::string name_;
  std::string command_;
  std::string entryName_;
  log::Logger logger_;
  McpStdioOptions opts_;
  std::vector<mcpTool> tools_;
  std::atomic<int64_t> nextID_{0};

  class CallLock;
  std::unique_ptr<CallLock> mu_;  // held for the whole of every request
  WakeFd callWake_;               // wakes a request's pipe waits when its context ends

  mutable std::mutex childMu_;  // guards child_ and closed_ against Close
  std::shared_ptr<Child> child_;
  bool closed_ = false;
};

Result<std::shared_ptr<McpStdioServer>> newMcpStdioServer(const Context& ctx, const std::string& command,
                                                          const std::string& name, const log::Logger& logger,
                                                          McpStdioOptions opts = {});

}  // namespace ferrow::mcp
