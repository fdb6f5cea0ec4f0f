/*
 * Runs one language server as a child process and speaks JSON-RPC to it over pipes. Start builds
 * the command, launches it, starts a read-loop thread and a stderr-logging thread, then runs
 * initialize. Each request registers a Slot under respMu_ keyed by a rising id and writes a framed
 * message under mu_. It then blocks on the slot until one of three things happens: handleMessage
 * fills the slot, a context is cancelled, or endReadLoop fails every pending slot.
 * publishDiagnostics notifications are bounded and kept as JSON text in an age-ordered map, and
 * Close stops the server within a bounded time, then wakes and joins both readers.
 */
#include "lsp/client.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>

#include "base/thread.h"
#include "base/fs.h"
#include "base/gotext.h"
#include "base/jsonrpc.h"
#include "base/pipe_wait.h"
#include "base/path.h"
#include "base/text.h"
#include "lsp/framing.h"
#include "lsp/records.h"

namespace ferrow::lsp {

// Built once, on the first call, as a function-local static; typescript and javascript run the
// same server program and differ only in Language.
const std::map<std::string, ServerConfig>& ServerTable() {
  static const std::map<std::string, ServerConfig> table = {
      {"python", {"pyright-langserver", {"--stdio"}, "python"}},
      {"go", {"gopls", {"serve"}, "go"}},
      {"typescript", {"typescript-language-server", {"--stdio"}, "typescript"}},
      {"javascript", {"typescript-language-server", {"--stdio"}, "javascript"}},
      {"rust", {"rust-analyzer", {}, "rust"}},
  };
  return table;
}

namespace {
// Size of each read from the server's stdout and stderr; the splitter reassembles messages that
// span several reads.
constexpr size_t kReadChunk = 64 * 1024;
// The most of a document's name (as a server gives it) that a log line shows.
constexpr size_t kMaxLoggedName = 1024;
}  // namespace

Result<std::shared_ptr<SimpleClient>> SimpleClient::Start(const std::string& language, const std::string& root,
                                                          const log::Logger& logger,
                                                          std::optional<ServerConfig> config,
                                                          ClientTimeouts timeouts, const Launcher& launch) {
  // A config given by the caller wins; otherwise the language must be a key of ServerTable, e.g.
  // "rust" runs rust-analyzer with no arguments.
  if (!config) {
    auto it = ServerTable().find(language);
    if (it == ServerTable().end()) return Failf("no LSP server configured for language: {}", language);
    config = it->second;
  }
  logger.info("Starting LSP server (simple client)", {log::F("language", language), log::F("command", config->Command),
                                                      log::F("args", config->Args), log::F("rootPath", root)});
  // The constructor is private, hence new rather than make_shared; stop_ is created with the
  // object, and a negative fd means it could not be made.
  std::shared_ptr<SimpleClient> c(new SimpleClient(language, root, logger, timeouts));
  if (c->stop_.fd() < 0) return Fail(Wrap(Errno(c->stop_.error()), "failed to create stdin pipe"));
  ProcessOptions opts;
  opts.argv.push_back(config->Command);
  opts.argv.insert(opts.argv.end(), config->Args.begin(), config->Args.end());
  opts.dir = root;
  // The launcher may rewrite argv and dir, but all three streams are forced to pipes after it,
  // because writeMessage and both reader threads use them.
  if (launch) opts = launch(opts);
  opts.in = opts.out = opts.err = Stdio::kPipe;
  auto proc = Process::Start(opts);
  if (!proc) return Fail(Wrap(proc.error(), "failed to start LSP server"));
  c->proc_ = *proc;
  logger.info("LSP server process started (simple client)", {log::F("language", language), log::F("pid", c->pid())});
  // The threads take a raw pointer; CloseWithin, also run by the destructor, joins both threads
  // before the object goes away.
  SimpleClient* self = c.get();
  auto reader = StartThread<std::jthread>([self] { self->readLoop(); });
  if (reader) c->reader_ = std::move(*reader);
  // The stderr thread is tried only when the reader started; otherwise the reader's error is
  // carried into errs, so one failure branch covers both threads.
  auto errs = reader ? StartThread<std::jthread>([self] { self->readStderr(); }) : Result<std::jthread>(Fail(reader.error()));
  if (!errs) {
    c->proc_->Signal(SIGKILL);  // no one would read its answers
    (void)c->Close();
    return Fail(Wrap(errs.error(), "failed to start LSP server"));
  }
  c->stderr_reader_ = std::move(*errs);
  // Runs only once both threads are up, because the initialize answer arrives through the read
  // loop.
  if (auto st = c->initialize(); !st) {
    (void)c->Close();
    return Fail(Wrap(st.error(), "failed to initialize"));
  }
  return c;
}

SimpleClient::~SimpleClient() { (void)Close(); }

Status SimpleClient::initialize() {
  logger_.info("Initializing LSP server (simple client)", {log::F("language", language_), log::F("rootPath", root_)});
  std::string uri = FileURI(root_);
  // No process for the server to watch: the runner's own pid is one a
  // server behind a Landlock signal scope cannot check (kill(pid, 0) is
  // refused, and servers take that for their parent's death), and under a
  // pid namespace it names another process. The runner ends its servers
  // itself (their standard input closes, their cage is killed), and a
  // runner that was killed leaves them the end of their standard input.
  json params = {
      {"processId", nullptr},
      {"rootUri", uri},
      {"rootPath", root_},
      {"workspaceFolders", json::array({json{{"uri", uri}, {"name", path::Base(root_)}}})},
      {"capabilities",
       {{"textDocument",
         {{"synchronization",
           {{"didSave", true}, {"willSave", false}, {"willSaveWaitUntil", false}, {"dynamicRegistration", false}}},
          {"definition", {{"linkSupport", true}}},
          {"references", json::object()},
          {"hover", json::object()},
          {"publishDiagnostics",
           {{"relatedInformation", true},
            {"tagSupport", {{"valueSet", json::array({1, 2})}}},
            {"versionSupport", false}}}}}}},
  };
  // The timeout derives from the client's own context, so a cancel from Close also ends this wait.
  auto res = sendRequest(ctx_.with_timeout(timeouts_.initialize), "initialize", params);
  if (!res) return Fail(Wrap(res.error(), "initialize failed"));
  logger_.info("LSP server initialized (simple client)",
               {log::F("language", language_), log::F("result_size", jsonx::Marshal(*res).size())});
  // The initialized notification follows only a successful initialize answer, before any other
  // request is sent.
  return sendNotification("initialized", json::object());
}

// Holds mu_ for the whole write, so messages from concurrent callers never interleave on the pipe.
Status SimpleClient::writeMessage(std::string_view body) {
  // The header and the body go out together, the body never copied behind
  // the header (a document's message is as large as the document).
  std::string header = FrameHeader(body.size());
  std::lock_guard lock(mu_);
  int fd = proc_ ? proc_->stdin_fd() : -1;
  // With no process, or once Close has closed the input, this fails with kClosed instead of
  // writing.
  if (fd < 0) return Fail(Error(ErrorKind::kClosed, "write |1: file already closed"));
  std::string_view parts[2] = {header, body};
  size_t first = 0;
  // writev may write only part of the data. first indexes the first part not fully written, and
  // that part's written prefix is trimmed. Example: a 20-byte header and a 100-byte body with 50
  // bytes written skip the header (30 left over) and trim 30 bytes of the body, so the next writev
  // sends the body's last 70 bytes.
  while (first < 2) {
    struct iovec iov[2];
    int n_iov = 0;
    for (size_t i = first; i < 2; ++i) iov[n_iov++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    ssize_t n = ::writev(fd, iov, n_iov);
    if (n < 0) {
      // Interrupted before writing anything, so the same parts are retried unchanged.
      if (errno == EINTR) continue;
      return Fail(Wrap(Errno(errno), "write |1"));
    }
    auto done = static_cast<size_t>(n);
    while (first < 2 && done >= parts[first].size()) {
      done -= parts[first].size();
      ++first;
    }
    if (first < 2) parts[first].remove_prefix(done);
  }
  return {};
}

namespace {
// Absent params stay absent instead of becoming an encoded JSON null.
std::optional<std::string> Encoded(const std::optional<json>& params) {
  if (!params) return std::nullopt;
  return jsonx::Marshal(*params);
}
}  // namespace

Result<json> SimpleClient::sendRequest(const Context& ctx, std::string_view method, const std::optional<json>& params) {
  return sendRawRequest(ctx, method, Encoded(params));
}

Result<json> SimpleClient::sendRawRequest(const Context& ctx, std::string_view method,
                                          const std::optional<std::string>& params) {
  // Ids start at 1 because reqID_ starts at 0 and is pre-incremented; 0 is what DecodeID yields
  // for a missing or null id, so no request uses it.
  int64_t id = ++reqID_;
  std::string body = jsonrpc::EncodeRaw(id, method, params);
  auto slot = std::make_shared<Slot>();
  {
    // The ended check and the registration share the lock that endReadLoop takes. A slot is
    // therefore either collected and failed by endReadLoop, or never added, and no request waits
    // on a slot that nothing will fill.
    std::unique_lock lock(respMu_);
    if (ended_why_) return Fail(*ended_why_);
    responses_[id] = slot;
  }
  // Removes the slot on every return path, including write failure and cancellation, so responses_
  // does not grow and a late answer finds no slot.
  struct Unregister {
    SimpleClient* c;
    int64_t id;
    ~Unregister() {
      std::unique_lock lock(c->respMu_);
      c->responses_.erase(id);
    }
  } unregister{this, id};
  if (logger_.enabled(log::Level::kDebug)) {
    logger_.debug("Sending LSP request", {log::F("language", language_), log::F("method", method), log::F("id", id),
                                          log::F("request_body", body)});
  }
  if (auto st = writeMessage(body); !st) return Fail(Wrap(st.error(), "failed to write request"));
  // Cancelling either the caller's context or the client's own (which Close cancels) notifies the
  // slot, so the wait re-checks its predicate; both registrations end when r1 and r2 leave scope.
  auto wake = [slot] {
    std::lock_guard l(slot->mu);
    slot->woken = true;
    slot->cv.notify_all();
  };
  CancelRegistration r1 = ctx.on_cancel(wake);
  CancelRegistration r2 = ctx_.on_cancel(wake);
  std::unique_lock l(slot->mu);
  // The checks below give an order of precedence: an answer beats a failure, a failure beats
  // cancellation, and the caller's cancellation is reported before the client's.
  slot->cv.wait(l, [&] { return slot->answer || slot->failure || ctx.done() || ctx_.done(); });
  if (slot->answer) {
    Answer& a = *slot->answer;
    // An error member becomes an error naming its message and code, e.g.
    // {"code":-32601,"message":"x"} gives "LSP error: x (code -32601)"; a missing field leaves an
    // empty message or code 0.
    if (a.error) {
      const json& e = *a.error;
      std::string msg;
      int64_t code = 0;
      if (const std::string* m = jsonx::FindString(e, "message")) msg = *m;
      if (const json* c = jsonx::Find(e, "code"); c && c->is_number_integer()) code = c->get<int64_t>();
      return Failf("LSP error: {} (code {})", msg, code);
    }
    // When the answer had no result member, a.result is still a default json, which is null.
    return a.result;
  }
  if (slot->failure) return Fail(*slot->failure);
  if (ctx.done()) return Fail(ctx.err());
  return Fail(ctx_.err());
}

Status SimpleClient::sendNotification(std::string_view method, const std::optional<json>& params) {
  return sendRawNotification(method, Encoded(params));
}

Status SimpleClient::sendRawNotification(std::string_view method, const std::optional<std::string>& params) {
  std::string body = jsonrpc::EncodeRaw(std::nullopt, method, params);
  if (logger_.enabled(log::Level::kDebug)) {
    logger_.debug("Sending LSP notification",
                  {log::F("language", language_), log::F("method", method), log::F("notification_body", body)});
  }
  return writeMessage(body);
}

// Waits on fd and stop_ together; once Close signals stop_, the read gives 0 bytes, so both
// readers treat it as the end of their stream.
ssize_t SimpleClient::readSome(int fd, char* buf, size_t n) {
  PipeIO io = ReadOrWake(fd, buf, n, {stop_.fd()});
  if (io.error != 0) {
    errno = io.error;
    return -1;
  }
  return static_cast<ssize_t>(io.bytes);  // 0: the end, or Close asked us to stop
}

void SimpleClient::readLoop() {
  MessageSplitter splitter;
  std::string chunk(kReadChunk, '\0');
  int fd = proc_->stdout_fd();
  while (true) {
    ssize_t n = readSome(fd, chunk.data(), chunk.size());
    // A read error and end of file both go through endReadLoop, which marks the client dead and
    // fails waiting requests.
    if (n < 0) {
      Error e = Wrap(Errno(errno), "read |0");
      logger_.error("Error reading LSP responses", {log::F("language", language_), log::F("error", e)});
      endReadLoop(e);
      return;
    }
    if (n == 0) {
      endReadLoop(Error(ErrorKind::kEndOfStream, "EOF"));
      return;
    }
    splitter.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
    // One read may carry several messages or part of one. An empty result means no complete
    // message is buffered yet, and a framing error ends the loop for good.
    while (true) {
      auto msg = splitter.Next();
      if (!msg) {
        logger_.error("Error reading LSP responses", {log::F("language", language_), log::F("error", msg.error())});
        endReadLoop(msg.error());
        return;
      }
      if (!*msg) break;
      handleMessage(**msg);
    }
  }
}

// Records the reason before collecting the slots, under respMu_, so later sendRawRequest calls
// fail at once. The slots are failed after respMu_ is released, so respMu_ is never held while
// taking a slot's mutex.
void SimpleClient::endReadLoop(const Error& why) {
  Error e = Wrap(why, fmt::format("LSP server for {} stopped answering", language_));
  std::vector<std::shared_ptr<Slot>> pending;
  {
    std::unique_lock lock(respMu_);
    ended_why_ = e;
    ended_ = true;
    for (auto& [id, slot] : responses_) pending.push_back(slot);
  }
  for (auto& slot : pending) {
    std::lock_guard l(slot->mu);
    // A slot that already has an answer keeps it, since sendRawRequest checks the answer first.
    if (!slot->answer) slot->failure = e;
    slot->cv.notify_all();
  }
}

namespace {
// An id as the decoder takes it: a missing or null id is 0, an integer is
// taken, anything else does not decode.
Result<int64_t> DecodeID(const json& msg) {
  const json* id = jsonx::Find(msg, "id");
  if (id == nullptr || id->is_null()) return 0;
  if (id->is_number_integer()) return id->get<int64_t>();
  // An unsigned id above the int64 range wraps to a negative number that matches no request.
  if (id->is_number_unsigned()) return static_cast<int64_t>(id->get<uint64_t>());
  return Failf("json: cannot unmarshal {} into Go struct field jsonrpcResponse.id of type int64",
               jsonx::KindName(*id));
}
}  // namespace

void SimpleClient::handleMessage(const std::string& body) {
  if (logger_.enabled(log::Level::kDebug)) {
    logger_.debug("Received LSP message",
                  {log::F("language", language_), log::F("size", body.size()), log::F("response_body", body)});
  }
  auto parsed = jsonx::Parse(body);
  Result<int64_t> id = parsed ? DecodeID(*parsed) : Result<int64_t>(Fail(parsed.error()));
  const json* method = parsed ? jsonx::Find(*parsed, "method") : nullptr;
  // A message that is not an object, or whose method is neither a string nor null, is rejected
  // just like an id that does not decode.
  if (parsed && (!parsed->is_object() || (method && !method->is_string() && !method->is_null()))) {
    id = Fail(Error("json: cannot unmarshal into Go value of type jsonrpcResponse"));
  }
  if (!id) {
    logger_.error("Failed to parse LSP response",
                  {log::F("language", language_), log::F("error", id.error()), log::F("message", body)});
    return;
  }
  const json& msg = *parsed;
  std::string m = method && method->is_string() ? method->get<std::string>() : "";
  const json* result = jsonx::Find(msg, "result");
  const json* error = jsonx::Find(msg, "error");
  if (error && error->is_null()) error = nullptr;
  // A message with no method string, with a result, or with a non-null error is handled as a
  // response matched by id. {"id":3,"method":"workspace/configuration"} has a method and no
  // result, so it goes to handleNotification and is ignored there.
  if (m.empty() || result || error) {
    std::shared_ptr<Slot> slot;
    {
      std::shared_lock lock(respMu_);
      auto it = responses_.find(*id);
      // An answer whose id is no longer registered, because its request finished or never existed,
      // is dropped.
      if (it == responses_.end()) return;
      slot = it->second;
    }
    std::lock_guard l(slot->mu);
    // A second answer for the same id keeps the first one.
    if (slot->answer) {
      logger_.warn("Response channel blocked", {log::F("language", language_), log::F("id", *id)});
      return;
    }
    Answer a;
    a.has_result = result != nullptr;
    if (result) a.result = *result;
    if (error) a.error = *error;
    slot->answer = std::move(a);
    slot->cv.notify_all();
    return;
  }
  logger_.debug("Detected LSP notification", {log::F("language", language_), log::F("method", m)});
  // A static null json that handleNotification can take by reference when params is missing.
  static const json kNull;
  const json* params = jsonx::Find(msg, "params");
  handleNotification(m, params ? *params : kNull);
}

void SimpleClient::handleNotification(const std::string& method, const json& params) {
  logger_.debug("Handling LSP notification", {log::F("language", language_), log::F("method", method)});
  if (method != "textDocument/publishDiagnostics") return;
  auto published = records::PublishDiagnosticsParams(params);
  if (!published) {
    logger_.error("Failed to parse diagnostics notification", {log::F("error", published.error())});
    return;
  }
  const std::string& uri = published->uri;
  ordered_json list = std::move(published->diagnostics);
  std::string key = uri.starts_with("file://") ? uri.substr(7) : uri;
  size_t count = list.is_array() ? list.size() : 0;
  std::string text = jsonx::Marshal(list);
  // The bound covers the key plus the JSON text. The count starts at key + 2 for the brackets and
  // adds each diagnostic's text plus 1 for a comma. Example: with a 100-byte key and 1 MiB
  // diagnostics, 102 + 3 × 1048577 = 3145833 fits, but a fourth gives 4194410 > 4194304, so three
  // are kept.
  if (key.size() + text.size() > kMaxDiagnosticsPublication && list.is_array()) {
    // Its first diagnostics, as many as fit the bound.
    ordered_json kept = ordered_json::array();
    size_t size = key.size() + 2;
    for (auto& d : list) {
      size_t one = jsonx::Marshal(d).size() + 1;
      if (size + one > kMaxDiagnosticsPublication) break;
      size += one;
      kept.push_back(std::move(d));
    }
    logger_.warn("Diagnostics publication cut to its bound",
                 {log::F("file", key.substr(0, kMaxLoggedName)), log::F("count", count), log::F("kept", kept.size()),
                  log::F("bound", kMaxDiagnosticsPublication)});
    count = kept.size();
    text = jsonx::Marshal(kept);
  }
  // Checked again after trimming: a list that is not an array, or a key that leaves no room even
  // for an empty array, drops the publication.
  if (key.size() + text.size() > kMaxDiagnosticsPublication) {
    logger_.warn("Diagnostics publication dropped: its document's name alone passes the bound",
                 {log::F("file", key.substr(0, kMaxLoggedName)), log::F("bound", kMaxDiagnosticsPublication)});
    return;
  }
  storeDiagnostics(key, std::move(text));
  logger_.info("Received diagnostics", {log::F("file", key.substr(0, kMaxLoggedName)), log::F("count", count)});
}

// Removes the document's previous entry first, so the byte count and age order reflect only the
// latest publication. The newest entry goes to the back of diagAge_, and the oldest entries are
// evicted until both bounds hold. A single publication is at most 4 MiB against a 16 MiB bound, so
// the new entry is never evicted by its own insertion.
void SimpleClient::storeDiagnostics(const std::string& key, std::string text) {
  std::unique_lock lock(diagMu_);
  if (auto it = diagnostics_.find(key); it != diagnostics_.end()) dropDiagnostics(it);
  diagBytes_ += key.size() + text.size();
  diagAge_.push_back(key);
  diagnostics_.emplace(key, StoredDiagnostics{std::move(text), std::prev(diagAge_.end())});
  while (diagnostics_.size() > kMaxDiagnosticsFiles || diagBytes_ > kMaxDiagnosticsBytes) {
    dropDiagnostics(diagnostics_.find(diagAge_.front()));
  }
}

// age points into diagAge_; std::list iterators stay valid while other elements are added or
// erased, so removal needs no search.
void SimpleClient::dropDiagnostics(std::map<std::string, StoredDiagnostics>::iterator it) {
  diagBytes_ -= it->first.size() + it->second.text.size();
  diagAge_.erase(it->second.age);
  diagnostics_.erase(it);
}

// Logs stderr one line at a time, each capped at kMaxStderrLine. When a line reaches the cap
// without a newline, it is logged and the rest of that read is discarded. Example: a line holding
// 10 KiB, followed by a 64 KiB read with no newline, is filled to 64 KiB, logged, and the read's
// last 10 KiB are dropped.
void SimpleClient::readStderr() {
  std::string chunk(kReadChunk, '\0');
  std::string line;
  int fd = proc_->stderr_fd();
  auto flush = [&] {
    logger_.info("LSP stderr output", {log::F("language", language_), log::F("line", line)});
    line.clear();
  };
  while (true) {
    ssize_t n = readSome(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      // The min keeps room at 0, instead of wrapping to a huge value, when line is already at the
      // cap.
      size_t room = kMaxStderrLine - std::min(kMaxStderrLine, line.size());
      line.append(part.substr(0, room));
      if (nl == std::string_view::npos) {
        if (line.size() >= kMaxStderrLine) flush();
        break;
      }
      flush();
      data.remove_prefix(nl + 1);
    }
  }
  // A last line with no trailing newline is still logged once the stream ends.
  if (!line.empty()) flush();
}

// The extension is lowercased first, so "a.TSX" gives typescriptreact; any other extension gets
// the client's language.
std::string SimpleClient::documentLanguageID(const std::string& p) const {
  std::string ext = text::ToLower(path::Ext(path::Base(p)));
  if (ext == ".jsx") return "javascriptreact";
  if (ext == ".tsx") return "typescriptreact";
  return language_;
}

Status SimpleClient::openDocument(const std::string& path, const Files& files) {
  (void)closeDocument(path);
  auto content = files.ReadDocument(path);
  if (!content) return Fail(Wrap(content.error(), "failed to read file"));
  // {"textDocument":{"languageId":...,"text":...,"uri":...,"version":1}},
  // written straight from the text: no JSON value holds a copy of it.
  std::string params = R"({"textDocument":{"languageId":)";
  // Room for the text plus an eighth for escaping, the path, and 128 bytes for the fixed keys.
  params.reserve(content->size() + content->size() / 8 + path.size() + 128);
  jsonx::AppendString(params, documentLanguageID(path));
  params += R"(,"text":)";
  jsonx::AppendString(params, *content);
  *content = std::string();
  params += R"(,"uri":)";
  jsonx::AppendString(params, FileURI(path));
  params += R"(,"version":1}})";
  if (auto st = sendRawNotification("textDocument/didOpen", params); !st) {
    return Fail(Wrap(st.error(), "failed to send didOpen"));
  }
  std::lock_guard lock(mu_);
  // Recorded only after the send succeeds, so closeDocument sends didClose only for documents the
  // server was told about.
  openFiles_[path] = true;
  return {};
}

Status SimpleClient::closeDocument(const std::string& path) {
  {
    // mu_ is released before sending because writeMessage takes the same non-recursive mutex; if
    // the send fails, the document stays recorded as open.
    std::lock_guard lock(mu_);
    if (!openFiles_.contains(path)) return {};
  }
  if (auto st = sendNotification("textDocument/didClose", json{{"textDocument", {{"uri", FileURI(path)}}}}); !st) {
    return st;
  }
  {
    std::lock_guard lock(mu_);
    openFiles_.erase(path);
  }
  logger_.info("Document closed in LSP server", {log::F("language", language_), log::F("file", path)});
  return {};
}

void SimpleClient::clearDiagnostics(const std::string& path) {
  std::unique_lock lock(diagMu_);
  if (auto it = diagnostics_.find(path); it != diagnostics_.end()) dropDiagnostics(it);
}

std::optional<ordered_json> SimpleClient::storedDiagnostics(const std::string& path) const {
  std::string text;
  {
    std::shared_lock lock(diagMu_);
    auto it = diagnostics_.find(path);
    if (it == diagnostics_.end()) return std::nullopt;
    // The text is copied under the shared lock and parsed outside it, so parsing never holds up
    // storeDiagnostics.
    text = it->second.text;
  }
  auto parsed = jsonx::ParseOrdered(text);
  if (!parsed) return ordered_json();  // our own encoding: never
  return std::move(*parsed);
}

SimpleClient::DiagnosticsHeld SimpleClient::diagnosticsHeld() const {
  std::shared_lock lock(diagMu_);
  return DiagnosticsHeld{diagnostics_.size(), diagBytes_};
}

Status SimpleClient::Close() { return CloseWithin(timeouts_.shutdown + timeouts_.exit_wait); }

// close_mu_ serializes callers, and every call after the first returns the first call's result.
// Example: with a 10 s bound, shutdown gets min(5 s, 5 s); if it answers in 1 s, the exit wait is
// min(5 s, 9 s).
Status SimpleClient::CloseWithin(std::chrono::milliseconds bound) {
  const auto until = SteadyClock::now() + bound;
  std::lock_guard close_lock(close_mu_);
  if (closed_) return close_result_.value_or(Status{});
  closed_ = true;
  // A client whose process never started has nothing to stop.
  if (!proc_) return {};
  // A server that already stopped answering gets no shutdown request (it
  // would fail at once anyway).
  (void)sendRequest(Context::Background().with_timeout(std::min(timeouts_.shutdown, bound / 2)), "shutdown",
                    std::nullopt);
  (void)sendNotification("exit", std::nullopt);
  // Wakes any request still waiting, so no caller waits past Close.
  ctx_.cancel();
  {
    std::lock_guard lock(mu_);
    // Closed under mu_, so it cannot happen in the middle of a message.
    proc_->CloseStdin();
  }
  // Wait runs on its own thread so the future can bound it; after SIGKILL, status.get() waits for
  // the actual exit.
  auto proc = proc_;
  std::promise<int> done;
  std::future<int> status = done.get_future();
  auto waiter = StartThread<std::jthread>([proc, p = std::move(done)]() mutable { p.set_value(proc->Wait()); });
  int ws;
  if (waiter) {
    auto left = std::min<SteadyClock::duration>(timeouts_.exit_wait, until - SteadyClock::now());
    if (status.wait_for(std::max<SteadyClock::duration>(left, SteadyClock::duration::zero())) !=
        std::future_status::ready) {
      proc->Signal(SIGKILL);
    }
    ws = status.get();
    waiter->join();
  } else {
    proc->Signal(SIGKILL);  // no waiter to bound the exit with: it ends now
    ws = proc->Wait();
  }
  // The server is gone; a helper that inherited its pipes must not keep our
  // readers waiting.
  stop_.Signal();
  if (reader_.joinable()) reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // A clean exit gives an empty Status, anything else an error carrying the exit text; the result
  // is kept for later calls.
  close_result_ = ExitedOK(ws) ? Status{} : Status(Fail(Error(gotext::ExitText(ws))));
  return *close_result_;
}

}  // namespace ferrow::lsp
