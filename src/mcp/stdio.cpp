/*
 * Runs an MCP server as a child process and carries JSON-RPC requests over its pipes, one line
 * each way. Child bundles the process, its wake descriptors, the bounded tails and a line reader
 * whose state belongs to whichever request holds the server's CallLock. McpStdioServer keeps the
 * current child behind childMu_: call takes the CallLock, doCall writes one request line and reads
 * lines until the answer with its id arrives, and a transport failure leads to restartLocked,
 * which kills the old child and spawns and initialises a new one before the request is sent again.
 * Close sets closed_ first, so no restart can bring a child back after it.
 */
#include "mcp/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <atomic>
#include <thread>

#include "base/defer.h"
#include "base/gotext.h"
#include "base/jsonrpc.h"
#include "base/process.h"
#include "base/process_cage.h"
#include "base/text.h"
#include "base/thread.h"

namespace ferrow::mcp {

using log::F;
using std::chrono::milliseconds;

// --- Tails ---

void boundedBuffer::Write(std::string_view bytes) {
  // Taken because errTail is written by the error copier's thread while another thread may read it
  // as text.
  std::lock_guard lk(mu_);
  buf_.append(bytes);
  if (buf_.size() > limit_) {
    // Keeps only the last limit_ bytes: with a limit of 8192, holding 8000 and appending 500 gives
    // 8500, so the first 308 are dropped.
    buf_.erase(0, buf_.size() - limit_);
    truncated_ = true;
  }
}

std::string boundedBuffer::String() const {
  std::lock_guard lk(mu_);
  // Once set, the flag is never cleared, so the marker stays on every later read.
  if (truncated_) return "...(truncated)..." + buf_;
  return buf_;
}

// Example: out "  ok\n" and err "" give "\nstdout: ok"; the leading line break lets callers append
// the result straight to an error message.
std::string formatCrashOutput(const boundedBuffer& out, const boundedBuffer& err) {
  std::string o(text::TrimSpace(out.String()));
  std::string e(text::TrimSpace(err.String()));
  std::vector<std::string> lines;
  if (!o.empty()) lines.push_back("stdout: " + o);
  if (!e.empty()) lines.push_back("stderr: " + e);
  if (lines.empty()) return "";
  return "\n" + text::Join(lines, "\n");
}

namespace {

// Only the text prefix; IsTransportFailure goes by the kClosed kind, not by this text.
constexpr const char* kTransportFailure = "mcp transport failure";
// How long a failure waits for the error stream's copier to reach the end
// of the stream, so the message carries what the child wrote last.
constexpr milliseconds kTailSettle{500};
// Longest text of an unreadable line in the log.
constexpr size_t kLoggedLineBytes = 512;
// One read of the child's output.
constexpr size_t kReadChunk = 64 * 1024;
// Relaxed because it is only a running total that orders nothing.
std::atomic<size_t> g_line_bytes_scanned{0};

Error TransportError(std::string_view what) {
  return Error(ErrorKind::kClosed, std::string(kTransportFailure) + ": " + std::string(what));
}
// Classifies by kind alone; call restarts the child on exactly these errors.
bool IsTransportFailure(const Error& e) { return e.is(ErrorKind::kClosed); }

// Splits on runs of whitespace with no quoting: "node  srv.js --x" gives node, srv.js, --x. Blank
// input gives an empty list, which spawnAndInitialize rejects.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !text::IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Waits up to `d` for the child to end, without reaping it.
bool WaitExited(Process& p, milliseconds d) {
  // Polls every 5 ms. WNOWAIT leaves the child unreaped, so a later Wait can still collect its
  // status; with WNOHANG a zero si_pid means it is still running.
  auto until = SteadyClock::now() + d;
  for (;;) {
    if (p.status()) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      return true;
    }
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Signal deaths from SIGINT, SIGKILL or SIGTERM and the shell-style exit codes 130 and 143 (128
// plus SIGINT or SIGTERM) count as ending on request, not as a failure.
bool isInterruptExit(int st) {
  if (WIFSIGNALED(st)) {
    int s = WTERMSIG(st);
    return s == SIGINT || s == SIGKILL || s == SIGTERM;
  }
  return WIFEXITED(st) && (WEXITSTATUS(st) == 130 || WEXITSTATUS(st) == 143);
}

}  // namespace

size_t McpLineBytesScanned() { return g_line_bytes_scanned.load(std::memory_order_relaxed); }

// One running child with its pipes and tails.
struct McpStdioServer::Child {
  std::shared_ptr<Process> proc;
  WakeFd stop;          // ends every wait on this child (close, replacement)
  WakeFd stdinStop;     // ends a write in progress (Close closes the input)
  std::mutex stdinMu;   // guards the input descriptor against Close
  std::shared_ptr<boundedBuffer> outTail = std::make_shared<boundedBuffer>(kMcpTailBytes);
  std::shared_ptr<boundedBuffer> errTail = std::make_shared<boundedBuffer>(kMcpTailBytes);
  // Reader state, used only by the request that holds the server's lock.
  std::string rbuf;
  // Start of the bytes in rbuf not yet handed out as a line.
  size_t rpos = 0;
  size_t searched = 0;  // bytes after rpos already searched for a line end
  std::string readBuf;
  // Set once the output has ended; buffered lines are still served, then each read fails as
  // closed.
  bool eof = false;
  bool discarding = false;  // skipping the rest of an oversized line
  // The error stream's copier.
  std::mutex errMu;
  std::condition_variable errCv;
  bool errDone = false;
  std::thread errThread;

  // Signalling stop ends the copier's wait, so the join cannot block until the child closes its
  // error stream.
  ~Child() {
    stop.Signal();
    if (errThread.joinable()) errThread.join();
  }

  Status StartErrCopier() {
    auto t = StartThread([this] {
      char buf[4096];
      int fd = proc->stderr_fd();
      while (fd >= 0) {
        PipeIO io = ReadOrWake(fd, buf, sizeof buf, {stop.fd()});
        // A wake, the end of the stream and a read error all return zero bytes and end the copy
        // alike.
        if (io.bytes == 0) break;  // stopped, ended or failed
        errTail->Write(std::string_view(buf, io.bytes));
      }
      // Set under errMu so that SettleTails' predicate cannot miss the change.
      std::lock_guard lk(errMu);
      errDone = true;
      errCv.notify_all();
    });
    if (!t) return Fail(t.error());
    errThread = std::move(*t);
    return {};
  }
  // Lets the copier reach the end of the error stream, for a while.
  void SettleTails(milliseconds d) {
    std::unique_lock lk(errMu);
    // Returns as soon as the copier has finished, otherwise after at most d.
    errCv.wait_for(lk, d, [&] { return errDone; });
  }
  std::string CrashOutput() {
    SettleTails(kTailSettle);
    return formatCrashOutput(*outTail, *errTail);
  }
  void Kill() {
    // Waiting after SIGKILL reaps the child, so no zombie remains.
    proc->Signal(SIGKILL);
    proc->Wait();
  }
  void CloseStdin() {
    // Signals before locking: a write in progress holds stdinMu while it waits, and only this wake
    // releases it.
    stdinStop.Signal();
    std::lock_guard lk(stdinMu);
    proc->CloseStdin();
  }

  // Writes all of `data` to the child's input.
  Status Write(std::string_view data, int call_wake) {
    std::lock_guard lk(stdinMu);
    // An empty write succeeds without touching the descriptor, even one already closed.
    if (data.empty()) return {};
    int fd = proc->stdin_fd();
    if (fd < 0) return Fail(TransportError("encode: " + gotext::ErrnoText(EPIPE)));
    // A closed child outranks the request's own cancel.
    PipeIO io = WriteOrWake(fd, data, {stop.fd(), stdinStop.fd(), call_wake});
    // Index 2 is the request's own wake; indexes 0 and 1 are stop and stdinStop.
    if (io.woken == 2) return Fail(Error(ErrorKind::kCanceled, "context canceled"));
    if (io.woken >= 0) return Fail(TransportError("encode: file already closed"));
    if (io.error != 0) return Fail(TransportError("encode: " + gotext::ErrnoText(io.error)));
    return {};
  }

  // Reads the next line (without its line end) of at most `max` bytes.
  Status ReadLine(std::string* line, int call_wake, size_t max) {
    int fd = proc->stdout_fd();
    for (;;) {
      // Only the bytes not yet searched: a long line arrives in many reads.
      size_t from = rpos + searched;
      size_t nl = rbuf.find('\n', from);
      // Counts only newly searched bytes: "abc" counts 3, then "de\n" arriving searches from 3 to
      // the newline and counts 3 more, 6 in all.
      g_line_bytes_scanned.fetch_add((nl == std::string::npos ? rbuf.size() : nl + 1) - from, std::memory_order_relaxed);
      // Kept relative to rpos, so the compaction below leaves it valid.
      searched = (nl == std::string::npos ? rbuf.size() : nl + 1) - rpos;
      if (nl != std::string::npos) {
        searched = 0;
        // The line end that closes a skipped oversized line: consume it and look for the next
        // line.
        if (discarding) {
          discarding = false;
          rpos = nl + 1;
          continue;
        }
        size_t len = nl - rpos;
        size_t from_at = rpos;
        rpos = nl + 1;
        // The oversized line is already consumed here, so the next call starts on the following
        // line.
        if (len > max) return Failf("answer larger than {} bytes", max);
        line->assign(rbuf, from_at, len);
        // Resets once everything has been consumed, so the buffer does not keep growing.
        if (rpos == rbuf.size()) {
          rbuf.clear();
          rpos = 0;
        }
        return {};
      }
      // Drops the consumed bytes before reading more, which keeps rpos at 0 for the checks below.
      if (rpos > 0) {
        rbuf.erase(0, rpos);
        rpos = 0;
      }
      // While skipping, bytes without a line end are thrown away as they come, so an endless line
      // never fills memory.
      if (discarding) {
        rbuf.clear();
        searched = 0;
      }
      // A partial line already past max: with max 1024 and 1500 bytes without a line end, this
      // call fails and later calls skip up to that line's end.
      if (rbuf.size() > max) {
        rbuf.clear();
        searched = 0;
        discarding = true;
        return Failf("answer larger than {} bytes", max);
      }
      if (eof) {
        if (!rbuf.empty() && !discarding) {
          // A last line without a line end still counts.
          line->swap(rbuf);
          rbuf.clear();
          searched = 0;
          return {};
        }
        // With nothing left after the end of output, every call fails as a transport failure,
        // which makes call restart the child.
        return Fail(TransportError("connection closed"));
      }
      // Allocated once and reused for every read of this child.
      if (readBuf.empty()) readBuf.resize(kReadChunk);
      // The request's cancel outranks a closed child.
      PipeIO io = ReadOrWake(fd, readBuf.data(), readBuf.size(), {call_wake, stop.fd()});
      // Here index 0 is the request's wake and index 1 is stop.
      if (io.woken == 0) return Fail(Error(ErrorKind::kCanceled, "context canceled"));
      if (io.woken == 1) return Fail(TransportError("connection closed"));
      if (io.error != 0) return Fail(TransportError("scan: " + gotext::ErrnoText(io.error)));
      if (io.eof) {
        eof = true;
        continue;
      }
      std::string_view got(readBuf.data(), io.bytes);
      // Copied into the tail before any parsing, so crash messages show what the child wrote last.
      outTail->Write(got);
      rbuf.append(got);
    }
  }
};

// A lock that a waiting request leaves when its context ends.
class McpStdioServer::CallLock {
 public:
  // The registration wakes every waiter when ctx ends, so a canceled waiter can leave; it is
  // dropped on return. A context that has already ended fails even when the lock is free.
  bool Lock(const Context& ctx) {
    auto reg = ctx.on_cancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_ || ctx.done(); });
    if (ctx.done()) return false;
    held_ = true;
    return true;
  }
  void Unlock() {
    std::lock_guard lk(mu_);
    held_ = false;
    // Wakes all waiters: one takes the lock, the others wait again or leave if canceled.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

McpStdioServer::McpStdioServer(std::string command, std::string name, log::Logger logger, McpStdioOptions opts)
    : command_(std::move(command)),
      entryName_(std::move(name)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      mu_(std::make_unique<CallLock>()) {}

// Close first ends the child politely; releasing child_ then destroys the Child, which joins the
// error copier.
McpStdioServer::~McpStdioServer() {
  Close();
  {
    std::lock_guard lk(childMu_);
    child_.reset();
  }
}

pid_t McpStdioServer::ChildPid() const {
  // -1 only while no child has been stored, for example after a failed start.
  auto c = current();
  return c ? c->proc->pid() : -1;
}

std::shared_ptr<McpStdioServer::Child> McpStdioServer::current() const {
  std::lock_guard lk(childMu_);
  return child_;
}

Result<std::shared_ptr<McpStdioServer::Child>> McpStdioServer::spawnAndInitialize(const Context& ctx) {
  auto argv = SplitFields(command_);
  if (argv.empty()) return Failf("empty command");
  ProcessOptions po;
  po.argv = std::move(argv);
  po.in = Stdio::kPipe;
  po.out = Stdio::kPipe;
  po.err = Stdio::kPipe;
  // What the server starts, also a daemon that leaves its group, ends with
  // the runner at the latest.
  po.cage = ProcessCages::Get().Own();
  auto proc = Process::Start(po);
  if (!proc) return Fail(Wrap(proc.error(), "start"));
  auto child = std::make_shared<Child>();
  child->proc = std::move(*proc);
  // Non-blocking input lets WriteOrWake wait on its wake descriptors instead of blocking in write
  // on a full pipe.
  fcntl(child->proc->stdin_fd(), F_SETFL, fcntl(child->proc->stdin_fd(), F_GETFL) | O_NONBLOCK);
  if (auto st = child->StartErrCopier(); !st) {
    child->Kill();
    return Fail(Wrap(st.error(), "start"));
  }

  Context init_ctx = ctx.with_timeout(opts_.init_timeout);
  auto init = doCall(*child, init_ctx, "initialize", McpInitializeParams());
  if (!init) {
    // The outer context is still live but the derived one ended, so the handshake's own time bound
    // ran out.
    if (!ctx.done() && init_ctx.done()) {
      child->Kill();
      return Failf("initialize: timed out after {} waiting for MCP handshake",
                   gotext::FormatDuration(opts_.init_timeout));
    }
    child->Kill();
    if (ctx.done()) return Fail(Wrap(ctx.err(), "initialize"));
    // The tails are appended, e.g. "initialize: mcp transport failure: connection closed\nstderr:
    // ...".
    return Fail(init.error().rewrap("initialize: " + init.error().message() + child->CrashOutput()));
  }
  // Its outcome is not examined.
  (void)child->Write(jsonrpc::Encode(std::nullopt, "notifications/initialized") + "\n", callWake_.fd());
  // Set only on the first successful start; restarts keep the name.
  if (name_.empty()) name_ = McpServerNameFor(entryName_, init->result, SplitFields(command_).front());
  return child;
}

Status McpStdioServer::Start(const Context& ctx) {
  auto child = spawnAndInitialize(ctx);
  if (!child) return Fail(child.error());
  {
    std::lock_guard lk(childMu_);
    // Stored before listing the tools because call works on current().
    child_ = *child;
  }
  // The listing goes through call, so it takes the call lock and may restart the child like any
  // request.
  auto tools = McpListToolsWithin(ctx, opts_.tools_list_timeout,
                                  [&](const Context& c, const std::string& method, const json& params) -> Result<json> {
                                    auto r = call(c, method, params);
                                    if (!r) return Fail(r.error());
                                    return std::move(r->result);
                                  });
  if (!tools) {
    // A failed listing closes the server for good: closed_ is set, so no later call or restart
    // revives it.
    std::shared_ptr<Child> c;
    {
      std::lock_guard lk(childMu_);
      closed_ = true;
      c = std::move(child_);
    }
    if (c) c->Kill();
    return Fail(tools.error());
  }
  tools_ = std::move(*tools);
  logger_.info("MCP server started", {F("name", name_), F("tools", tools_.size())});
  return {};
}

Result<McpStdioServer::Answer> McpStdioServer::doCall(Child& child, const Context& ctx, const std::string& method,
                                                      const json& params) {
  if (ctx.done()) return Fail(ctx.err());
  // Ids start at 1 and keep growing across children, so an answer left over from an earlier
  // request never matches.
  int64_t id = nextID_.fetch_add(1) + 1;
  // The Defer drains the shared wake, so a cancel of this request cannot wake the next request's
  // waits.
  auto reg = ctx.on_cancel([wake = &callWake_] { wake->Signal(); });
  auto reset = Defer([&] {
    reg.reset();
    callWake_.Drain();
  });
  // A kCanceled error is reported as the context's error only when the context really ended.
  auto canceled = [&](const Error& e) { return e.is(ErrorKind::kCanceled) && ctx.done(); };

  std::string line = jsonrpc::Encode(id, method, params);
  line += '\n';
  if (auto st = child.Write(line, callWake_.fd()); !st) {
    if (canceled(st.error())) return Fail(ctx.err());
    return Fail(st.error());
  }
  std::string got;
  for (;;) {
    if (auto st = child.ReadLine(&got, callWake_.fd(), opts_.max_message_bytes); !st) {
      if (canceled(st.error())) return Fail(ctx.err());
      return Fail(st.error());
    }
    std::string_view t = text::TrimSpace(got);
    if (t.empty()) continue;
    auto msg = DecodeMcpMessage(t);
    if (!msg) {
      logger_.warn("MCP: invalid JSON line", {F("line", t.substr(0, kLoggedLineBytes))});
      continue;
    }
    // Notifications, requests of the server and late answers.
    if (!msg->id || *msg->id != id) continue;
    // An error answer is not a transport failure, so call returns it without restarting.
    if (msg->has_error) return Fail(McpRpcError(msg->error_code, msg->error_message));
    return Answer{msg->has_result, std::move(msg->result)};
  }
}

Status McpStdioServer::restartLocked(const Context& ctx) {
  // The old child is killed before a new one starts, so two never share the server.
  if (auto old = current()) old->Kill();
  auto made = spawnAndInitialize(ctx);
  if (!made) return Fail(made.error());
  std::shared_ptr<Child> child = std::move(*made);
  {
    std::lock_guard lk(childMu_);
    // On success the pointer is moved out and left null; a non-null child below means Close came
    // first.
    if (!closed_) child_ = std::move(child);
  }
  if (child) {
    // Closed meanwhile: nothing may outlive Close.
    child->Kill();
    return Failf("mcp server {} is closed", gotext::Quote(name_));
  }
  logger_.info("MCP server restarted", {F("name", name_)});
  return {};
}

Result<McpStdioServer::Answer> McpStdioServer::call(const Context& ctx, const std::string& method,
                                                    const json& params) {
  // Held across every attempt and restart, so no other request reaches the pipe meanwhile.
  if (!mu_->Lock(ctx)) return Fail(ctx.err());
  auto unlock = Defer([&] { mu_->Unlock(); });
  auto is_closed = [&] {
    std::lock_guard lk(childMu_);
    return closed_;
  };
  if (is_closed()) return Fail(Errorf("mcp server {} is closed", gotext::Quote(name_)));

  auto child = current();
  auto r = doCall(*child, ctx, method, params);
  // Success, server errors and initialize are returned at once; only transport failures of other
  // methods go on to a restart.
  if (r || !IsTransportFailure(r.error()) || method == "initialize") return r;
  Error latest = r.error();
  // Each pause buys one restart: with three pauses a request costs at most four sends.
  const int max = static_cast<int>(opts_.restart_pauses.size());
  for (int attempt = 1; attempt <= max; ++attempt) {
    if (is_closed()) return Fail(Errorf("mcp server {} is closed: {}", gotext::Quote(name_), latest.message()));
    logger_.warn("MCP server pipe closed, restarting process",
                 {F("name", name_), F("attempt", attempt), F("max_attempts", max), F("error", latest)});
    // A true result is treated as the context ending during the pause.
    if (ctx.wait_for(opts_.restart_pauses[attempt - 1])) return Fail(ctx.err());
    // A failed restart does not end the loop; the next attempt tries again after its pause, and
    // the message grows.
    if (auto st = restartLocked(ctx); !st) {
      if (ctx.done()) return Fail(ctx.err());
      latest = latest.rewrap(fmt::format("mcp server {} unavailable: {} (restart failed: {})", gotext::Quote(name_),
                                         latest.message(), st.error().message()));
      continue;
    }
    child = current();
    r = doCall(*child, ctx, method, params);
    if (r) return r;
    if (ctx.done()) return Fail(ctx.err());
    bool transport = IsTransportFailure(r.error());
    // Gives a child that closed its output up to exit_wait to end, so its last error output is in
    // the tail.
    if (transport) WaitExited(*child->proc, opts_.exit_wait);
    latest = r.error().rewrap(fmt::format("mcp server {} call failed after restart attempt {}/{}: {}{}",
                                          gotext::Quote(name_), attempt, max, r.error().message(),
                                          child->CrashOutput()));
    // A non-transport failure after a restart ends the retries at once.
    if (!transport) return Fail(latest);
  }
  return Fail(latest);
}

Result<ToolOutput> McpStdioServer::CallTool(const Context& ctx, const std::string& tool, const json& args) {
  auto r = call(ctx, "tools/call", json{{"arguments", args}, {"name", tool}});
  if (!r) return Fail(r.error());
  // The flag is passed along because an answer may carry no result.
  return parseToolResult(r->has_result, r->result);
}

void McpStdioServer::Close() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lk(childMu_);
    // A second Close returns at once; the destructor calls Close as well.
    if (closed_) return;
    closed_ = true;
    child = child_;
  }
  if (!child) return;
  logger_.info("Closing MCP server", {F("name", name_)});
  // Closing the input asks the child to end; it gets close_wait before being killed.
  child->CloseStdin();
  if (WaitExited(*child->proc, opts_.close_wait)) {
    // Reaps the child, since WaitExited left it unreaped.
    int st = child->proc->Wait();
    if (!ExitedOK(st) && !isInterruptExit(st)) {
      logger_.warn("MCP server exited with error", {F("name", name_), F("error", gotext::ExitText(st))});
    } else {
      logger_.info("MCP server exited cleanly", {F("name", name_)});
    }
  } else {
    logger_.warn("MCP server did not exit after stdin close, killing", {F("name", name_)});
    child->Kill();
  }
  // Ends a request still waiting on this child and the error copier.
  child->stop.Signal();
}

Result<std::shared_ptr<McpStdioServer>> newMcpStdioServer(const Context& ctx, const std::string& command,
                                                          const std::string& name, const log::Logger& logger,
                                                          McpStdioOptions opts) {
  // If Start fails, the object is released here and its destructor runs Close.
  auto s = std::make_shared<McpStdioServer>(command, name, logger, std::move(opts));
  if (auto st = s->Start(ctx); !st) return Fail(st.error());
  return s;
}

}  // namespace ferrow::mcp
