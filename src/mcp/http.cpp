/*
 * Speaks MCP over HTTP: each request is one POST carrying a JSON-RPC message, and the answer
 * arrives either as a plain JSON body or as a server-sent-event stream that SSEReader scans for
 * the event whose id matches. McpHttpClient keeps the session id, the server name and the tool
 * list under mu_, adopting the session id from response headers and sending it on later requests.
 * handshake runs "initialize", the initialized notification and the tool listing in that order;
 * connectWithBackoff repeats it with a doubling pause until it succeeds or the context ends.
 * CallTool returns an RPC error at once, reconnects on a 4xx status and retries other failures.
 * newMcpHttpClient bounds the first connection by the start timeout.
 */
#include "mcp/http.h"

#include <algorithm>

#include "base/gotext.h"
#include "base/jsonrpc.h"
#include "base/text.h"

namespace ferrow::mcp {

using log::F;
using std::chrono::milliseconds;

namespace {

constexpr const char* kAccept = "application/json, text/event-stream";
constexpr size_t kLoggedLineBytes = 120;
// The detail that marks the two failures a tool call treats apart.
constexpr const char* kRpcDetail = "mcp-rpc";
// Status errors carry this prefix plus the code in their detail, e.g. "mcp-http-status:404", so
// StatusOf can read the code back without parsing the message.
constexpr const char* kStatusDetail = "mcp-http-status:";

Error HTTPStatusError(int status) {
  Error e(ErrorKind::kGeneric, "http " + std::to_string(status));
  e.set_detail(kStatusDetail + std::to_string(status));
  return e;
}
// Returns 0 for any error not made by HTTPStatusError, which CallTool's 4xx range check then never
// matches.
int StatusOf(const Error& e) {
  if (!e.detail().starts_with(kStatusDetail)) return 0;
  return std::atoi(e.detail().c_str() + std::char_traits<char>::length(kStatusDetail));
}
bool IsRpcError(const Error& e) { return e.detail() == kRpcDetail; }

// Reads a server-sent-event stream piece by piece and finds the event whose
// message carries `id`.
class SSEReader {
 public:
  SSEReader(int64_t id, size_t max, const log::Logger& logger, const std::string& method)
      : id_(id), max_(max), logger_(logger), method_(method) {}

  // False once the answer was found or the stream broke a bound.
  bool Feed(std::string_view chunk) {
    // Only complete lines are handled; an unfinished tail stays in buf_ for the next chunk, since
    // a chunk can end mid-line.
    buf_.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf_.data() + start, nl - start);
      start = nl + 1;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Line returns false both when the answer was dispatched and when an event broke the size
      // bound; either way reading stops.
      if (!Line(line)) {
        buf_.clear();
        return false;
      }
    }
    buf_.erase(0, start);
    // Counts the unfinished line too, so a stream that never sends a newline still fails at the
    // bound instead of growing without limit.
    if (buf_.size() + data_.size() > max_) {
      failure_ = Errorf("SSE event larger than {} bytes", max_);
      return false;
    }
    return true;
  }
  // The end of the stream: a last event without its blank line counts too.
  void End() {
    if (done()) return;
    // A final line without a newline is handled as a line, then the pending event is dispatched
    // even though no blank line closed it.
    if (!buf_.empty()) {
      std::string rest = std::move(buf_);
      while (!rest.empty() && rest.back() == '\r') rest.pop_back();
      if (!Line(rest)) return;
    }
    Dispatch();
  }
  bool done() const { return answer_.has_value() || failure_.has_value(); }
  bool saw_data() const { return saw_data_; }
  std::optional<McpMessage>& answer() { return answer_; }
  std::optional<Error>& failure() { return failure_; }

 private:
  // Follows the SSE line rules: a blank line ends an event, a line starting with ':' is a comment,
  // the field name is everything before the first colon and one leading space of the value is
  // dropped. Only "data" fields are used; "event", "id" and "retry" are ignored.
  bool Line(std::string_view line) {
    if (logger_.enabled(log::Level::kDebug)) {
      logger_.debug("MCP SSE line", {F("method", method_), F("line", line.substr(0, kLoggedLineBytes))});
    }
    if (line.empty()) {
      Dispatch();
      return !done();
    }
    if (line.front() == ':') return true;  // a comment
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Several data lines join with newlines: "data: {\"id\":" then "data: 3}" give
      // "{\"id\":\n3}", which still decodes as JSON.
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
      if (data_.size() > max_) {
        failure_ = Errorf("SSE event larger than {} bytes", max_);
        return false;
      }
    }
    return true;
  }
  void Dispatch() {
    if (!has_data_) return;
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    std::string_view t = text::TrimSpace(data);
    // Whitespace-only data does not count as data, so it does not change the "no data event"
    // failure in call.
    if (t.empty()) return;
    saw_data_ = true;
    auto msg = DecodeMcpMessage(t);
    if (!msg) {
      logger_.debug("MCP SSE event skipped", {F("method", method_), F("error", msg.error())});
      return;
    }
    // Notifications and the server's own requests are skipped, and reading goes on until the event
    // with this request's id arrives.
    if (!msg->id || *msg->id != id_) return;  // a notification or a request of the server
    answer_ = std::move(*msg);
  }

  int64_t id_;
  size_t max_;
  const log::Logger& logger_;
  // Both references point at the caller's objects, so a reader must not outlive the call that made
  // it.
  const std::string& method_;
  std::string buf_;
  std::string data_;
  bool has_data_ = false;
  bool saw_data_ = false;
  std::optional<McpMessage> answer_;
  std::optional<Error> failure_;
};

}  // namespace

// The redacted address is computed once, so logs and the fallback server name never repeat it with
// its query.
McpHttpClient::McpHttpClient(std::string url, std::string name, log::Logger logger, McpHttpOptions opts)
    : url_(std::move(url)),
      shownURL_(RedactMcpAddress(url_)),
      nameOverride_(std::move(name)),
      logger_(std::move(logger)),
      opts_(std::move(opts)) {}

std::string McpHttpClient::ServerName() const {
  std::lock_guard lk(mu_);
  return name_;
}

std::vector<mcpTool> McpHttpClient::ServerTools() const {
  std::lock_guard lk(mu_);
  return tools_;
}

std::string McpHttpClient::SessionID() const {
  std::lock_guard lk(mu_);
  return sessionID_;
}

// The session header is added only once a session id has been adopted.
std::vector<http::Header> McpHttpClient::headers() const {
  std::vector<http::Header> h = {{"Content-Type", "application/json"}, {"Accept", kAccept}};
  std::lock_guard lk(mu_);
  if (!sessionID_.empty()) h.push_back({"Mcp-Session-Id", sessionID_});
  return h;
}

// The first non-empty session id wins; later differing ids are ignored until handshake clears the
// stored one.
void McpHttpClient::adoptSession(const http::Response& head) {
  const std::string* sid = head.header("Mcp-Session-Id");
  if (sid == nullptr || sid->empty()) return;
  std::lock_guard lk(mu_);
  if (sessionID_.empty()) sessionID_ = *sid;
}

Result<McpHttpClient::Answer> McpHttpClient::call(const Context& ctx, const std::string& method, const json& params) {
  // The value after the increment is used, so concurrent calls get distinct ids and SSEReader can
  // tell their answers apart.
  int64_t id = nextID_.fetch_add(1) + 1;
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = headers();
  req.body = jsonrpc::Encode(id, method, params);
  req.insecure_skip_verify = opts_.insecure_skip_verify;

  bool adopted = false, sse = false, status_failed = false;
  std::string body;
  bool body_too_large = false;
  SSEReader reader(id, opts_.max_message_bytes, logger_, method);
  auto resp = http_.Do(ctx, req, [&](const http::Response& head, std::string_view chunk) {
    // The head is handled on the first chunk only: the session is adopted even from an error
    // response, and a non-2xx status stops reading before the body is touched.
    if (!adopted) {
      adopted = true;
      adoptSession(head);
      if (head.status < 200 || head.status > 299) {
        status_failed = true;
        return false;
      }
      const std::string* ct = head.header("Content-Type");
      sse = ct != nullptr && text::Contains(*ct, "text/event-stream");
    }
    if (sse) return reader.Feed(chunk);
    // The plain body stops growing at the bound; the overflow is reported after the request ends,
    // not here.
    if (body.size() + chunk.size() > opts_.max_message_bytes) {
      body_too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!resp) {
    // Once the caller's context has ended, its own error is returned rather than the transport's,
    // so CallTool's callers see the cancellation.
    if (ctx.done()) return Fail(ctx.err());
    if (sse) {
      logger_.debug("MCP SSE read ended", {F("method", method), F("error", resp.error())});
    }
    // The prefix tells how far the exchange got: no head yet ("http"), a plain body ("read body")
    // or an event stream ("read SSE").
    return Fail(Wrap(resp.error(), sse ? "read SSE" : (adopted ? "read body" : "http")));
  }
  // With an empty body the callback never ran, so the head's session id and status are only seen
  // here.
  if (!adopted) adoptSession(*resp);  // an answer without a body
  if (status_failed || resp->status < 200 || resp->status > 299) return Fail(HTTPStatusError(resp->status));
  const std::string* ct = resp->header("Content-Type");
  logger_.debug("MCP call response", {F("method", method), F("status", resp->status),
                                      F("content_type", ct != nullptr ? *ct : std::string())});
  std::optional<McpMessage> msg;
  if (sse) {
    reader.End();
    if (reader.failure()) return Fail(*reader.failure());
    if (!reader.answer()) {
      if (!reader.saw_data()) return Failf("no data event in SSE response");
      return Failf("no answer to request {} in SSE response", id);
    }
    msg = std::move(reader.answer());
  } else {
    if (body_too_large) return Failf("read body: answer larger than {} bytes", opts_.max_message_bytes);
    auto m = DecodeMcpMessage(body);
    if (!m) return Fail(Wrap(m.error(), "decode response"));
    msg = std::move(*m);
  }
  // Tagged with kRpcDetail so CallTool can tell the server's own refusal from a transport failure
  // and not retry it.
  if (msg->has_error) {
    Error e = McpRpcError(msg->error_code, msg->error_message);
    e.set_detail(kRpcDetail);
    return Fail(e);
  }
  return Answer{msg->has_result, std::move(msg->result)};
}

Status McpHttpClient::notify(const Context& ctx, const std::string& method) {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  // Current servers refuse (406) a message without this Accept header.
  req.headers = headers();
  req.body = jsonrpc::Encode(std::nullopt, method);
  req.insecure_skip_verify = opts_.insecure_skip_verify;
  // The callback refuses the first chunk, so any body of the answer is not read; the status is not
  // checked either.
  auto resp = http_.Do(ctx, req, [](const http::Response&, std::string_view) { return false; });
  if (!resp) return Fail(Wrap(resp.error(), "http"));
  return {};
}

Status McpHttpClient::handshake(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Cleared so a reconnect adopts the session id of the new "initialize" answer instead of
    // keeping an expired one.
    sessionID_.clear();
  }
  auto init = call(ctx, "initialize", McpInitializeParams());
  if (!init) return Fail(Wrap(init.error(), "initialize"));
  {
    std::lock_guard lk(mu_);
    // The fallback is the address without its secrets: the name reaches
    // skill names, the prompt and the log.
    if (name_.empty()) name_ = McpServerNameFor(nameOverride_, init->result, shownURL_);
  }
  (void)notify(ctx, "notifications/initialized");
  // The listing goes through call, so both plain and SSE answers work, and tools_list_timeout
  // bounds the whole listing; each handshake replaces the tool list while the name stays the first
  // one set.
  auto tools = McpListToolsWithin(ctx, opts_.tools_list_timeout,
                                  [&](const Context& c, const std::string& method, const json& params) -> Result<json> {
                                    auto r = call(c, method, params);
                                    if (!r) return Fail(r.error());
                                    return std::move(r->result);
                                  });
  if (!tools) return Fail(tools.error());
  size_t count = tools->size();
  std::string name;
  {
    std::lock_guard lk(mu_);
    tools_ = std::move(*tools);
    name = name_;
  }
  logger_.info("MCP HTTP server connected", {F("name", name), F("url", shownURL_), F("tools", count)});
  return {};
}

// Attempts are unbounded; only success or the context's end stops the loop. With an initial pause
// of 1s and a maximum of 8s, for example, the pauses run 1s, 2s, 4s, 8s, 8s.
Status McpHttpClient::connectWithBackoff(const Context& ctx) {
  milliseconds pause = opts_.initial_backoff;
  for (int attempt = 1;; ++attempt) {
    auto st = handshake(ctx);
    if (st) return {};
    if (ctx.done()) return Fail(ctx.err());
    logger_.warn("MCP HTTP connect failed, retrying",
                 {F("url", shownURL_), F("attempt", attempt), F("backoff", pause), F("error", st.error())});
    // wait_for returning true means the context ended during the pause.
    if (ctx.wait_for(pause)) return Fail(ctx.err());
    pause = std::min(pause * 2, opts_.max_backoff);
  }
}

Status McpHttpClient::reconnect(const Context& ctx, const std::string& reason) {
  logger_.warn("MCP HTTP reconnecting", {F("name", ServerName()), F("reason", reason)});
  return connectWithBackoff(ctx);
}

// The pause and the failure count are shared by both retry paths, so pauses keep growing across
// transport failures and reconnects alike.
Result<ToolOutput> McpHttpClient::CallTool(const Context& ctx, const std::string& tool, const json& args) {
  const json params{{"arguments", args}, {"name", tool}};
  milliseconds pause = opts_.initial_backoff;
  int failures = 0;
  auto wait = [&]() -> bool {
    if (ctx.wait_for(pause)) return false;
    pause = std::min(pause * 2, opts_.max_backoff);
    return true;
  };
  for (int attempt = 1;; ++attempt) {
    auto r = call(ctx, "tools/call", params);
    if (r) return parseToolResult(r->has_result, r->result);
    if (ctx.done()) return Fail(ctx.err());
    const Error& e = r.error();
    if (IsRpcError(e)) {
      // The server's own answer: asking again would get the same.
      logger_.warn("MCP RPC error on tool call", {F("tool", tool), F("error", e)});
      return Fail(e);
    }
    // A 4xx triggers a reconnect; with failures at 0 it happens at once, e.g. a 404 reconnects
    // immediately, a second 404 waits the pause first. A transport failure earlier in the same
    // call also makes the first 4xx wait.
    if (int status = StatusOf(e); status >= 400 && status <= 499) {
      logger_.warn("MCP HTTP 4xx on tool call, reconnecting", {F("tool", tool), F("status", status)});
      // The first refusal is usually an expired session and is retried at
      // once; after that the pause applies, reconnects included.
      if (failures++ > 0 && !wait()) return Fail(ctx.err());
      // The reconnect itself retries until it succeeds or the context ends, so a failure here
      // means the context ended.
      if (auto st = reconnect(ctx, e.message()); !st) return Fail(Wrap(st.error(), "reconnect"));
      continue;
    }
    // Any other failure, such as a 5xx or a broken read, is retried with the current pause without
    // reconnecting.
    logger_.warn("MCP tool call failed, retrying",
                 {F("tool", tool), F("attempt", attempt), F("backoff", pause), F("error", e)});
    ++failures;
    if (!wait()) return Fail(ctx.err());
  }
}

Result<std::shared_ptr<McpHttpClient>> newMcpHttpClient(const Context& ctx, const std::string& url,
                                                        const std::string& name, const log::Logger& logger,
                                                        McpHttpOptions opts) {
  auto c = std::make_shared<McpHttpClient>(url, name, logger, opts);
  // The start timeout bounds every handshake attempt together with the pauses between them.
  Context start = ctx.with_timeout(opts.start_timeout);
  if (auto st = c->connectWithBackoff(start); !st) {
    // Reported as a timeout only when the caller's context is still live, as in
    // McpListToolsWithin.
    if (!ctx.done() && start.done()) {
      return Failf("connect: no answer within {}", gotext::FormatDuration(opts.start_timeout));
    }
    return Fail(st.error());
  }
  return c;
}

}  // namespace ferrow::mcp
