#pragma once
// The client side of the Language Server Protocol for one running server.
//
// --- Interface ---
//   SimpleClient::Start(...)    starts the server in its project root, runs the
//                               protocol's initialisation; a client or an error
//   c->sendRequest(ctx, m, p)   the raw `result` of the answer (null when the
//                               server answered null or sent no result)
//   c->sendNotification(m, p)   never waits for the server
//   c->openDocument / closeDocument, the stored diagnostics
//   the request operations (requests.cpp): GotoDefinition, Hover, ...; those
//                               that open their document read it through the
//                               request's `Files` (its mission view)
//   c->alive()                  false once the server's output has ended or
//                               could not be framed: the pool replaces it
//   c->Close()                  shutdown, exit, SIGKILL after a bounded wait
//
// Threads: each client owns two threads, the read loop (answers and
// notifications from the server's output) and the error-stream logger; both
// end with their streams or at Close, which joins them. Every operation is
// safe from any number of threads at once. Each outgoing message is one
// uninterrupted write under `mu_`, which is never held while waiting for an
// answer. When the read loop ends, every waiting request fails at once and so
// does every later one, instead of waiting for an answer that cannot come.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pipe_wait.h"
#include "base/process.h"
#include "lsp/files.h"

namespace ferrow::lsp {

struct ServerConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::string Language;
};

// Turns the options that would start a server into the ones that start it
// (behind a mission's walls); its standard streams stay the client's pipes.
using Launcher = std::function<ProcessOptions(const ProcessOptions&)>;

// The server program of each language.
const std::map<std::string, ServerConfig>& ServerTable();

// Durations of the client; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds initialize{30'000};
  std::chrono::milliseconds shutdown{5'000};
  std::chrono::milliseconds exit_wait{5'000};
  std::chrono::milliseconds diagnostics{15'000};
  std::chrono::milliseconds diagnostics_poll{100};
};

// The longest line of the server's error stream that is logged whole; longer
// lines are cut there (the stream keeps being drained).
inline constexpr size_t kMaxStderrLine = 64 * 1024;

// What the stored diagnostics may hold: documents, bytes (of the documents'
// names and their diagnostics as JSON), and bytes of one publication.
inline constexpr size_t kMaxDiagnosticsFiles = 4096;
inline constexpr size_t kMaxDiagnosticsBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxDiagnosticsPublication = 4 * 1024 * 1024;

class SimpleClient {
 public:
  // Starts `config` (the language's entry of the server table unless the
  // caller gives another) in `root` and initialises it.
  static Result<std::shared_ptr<SimpleClient>> Start(const std::string& language, const std::string& root,
                                                     const log::Logger& logger,
                                                     std::optional<ServerConfig> config = std::nullopt,
                                                     ClientTimeouts timeouts = {}, const Launcher& launch = {});
  ~SimpleClient();
  SimpleClient(const SimpleClient&) = delete;
  SimpleClient& operator=(const SimpleClient&) = delete;

  // Stops the server; the wait's result (nothing on a clean exit). Idempotent.
  Status Close();
  // The same, the whole stop bounded by `bound` (the shutdown request gets
  // at most half of it, the server's exit the rest).
  Status CloseWithin(std::chrono::milliseconds bound);

  Result<json> sendRequest(const Context& ctx, std::string_view method, const std::optional<json>& params);
  // The same with `params` already encoded (records keep their member order).
  Result<json> sendRawRequest(const Context& ctx, std::string_view method, const std::optional<std::string>& params);
  Status sendNotification(std::string_view method, const std::optional<json>& params);
  // The same with `params` already encoded.
  Status sendRawNotification(std::string_view method, const std::optional<std::string>& params);
  // Reads the document through `files` and sends it with didOpen.
  Status openDocument(const std::string& path, const Files& files);
  Status closeDocument(const std::string& path);
  std::string documentLanguageID(const std::string& path) const;

  bool alive() const { return !ended_.load(); }
  const std::string& language() const { return language_; }
  const std::string& rootPath() const { return root_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const ClientTimeouts& timeouts() const { return timeouts_; }

  // Stored diagnostics (the latest publication per document, at most
  // kMaxDiagnosticsFiles documents and kMaxDiagnosticsBytes; a publication
  // beyond kMaxDiagnosticsPublication keeps its first diagnostics).
  void clearDiagnostics(const std::string& path);
  std::optional<ordered_json> storedDiagnostics(const std::string& path) const;
  struct DiagnosticsHeld {
    size_t files = 0;
    size_t bytes = 0;
  };
  DiagnosticsHeld diagnosticsHeld() const;

  // --- Requests (results are the records as JSON, fields in record order) ---
  Result<ordered_json> GotoDefinition(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                      const Files& files);
  Result<ordered_json> TypeDefinition(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                      const Files& files);
  Result<ordered_json> Implementation(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                      const Files& files);
  Result<ordered_json> FindReferences(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                      bool include_declaration, const Files& files);
  Result<ordered_json> Hover(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                             const Files& files);
  Result<ordered_json> DocumentSymbols(const Context& ctx, const std::string& file, const Files& files);
  Result<ordered_json> WorkspaceSymbols(const Context& ctx, const std::string& query);
  Result<ordered_json> Diagnostics(const Context& ctx, const std::string& file, const Files& files);
  Result<ordered_json> Rename(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                              const std::string& new_name, const Files& files);
  Result<ordered_json> CodeActions(const Context& ctx, const std::string& file, int64_t start_line,
                                   int64_t start_char, int64_t end_line, int64_t end_char, const Files& files);
  Result<ordered_json> Formatting(const Context& ctx, const std::string& file, const Files& files);
  Result<ordered_json> PrepareCallHierarchy(const Context& ctx, const std::string& file, int64_t line,
                                            int64_t character, const Files& files);
  Result<ordered_json> IncomingCalls(const Context& ctx, const ordered_json& item);
  Result<ordered_json> OutgoingCalls(const Context& ctx, const ordered_json& item);

 private:
  struct Answer {
    bool has_result = false;
    json result;
    std::optional<json> error;
  };
  // One pending request: filled once by the read loop, or failed when the
  // loop ends.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
    std::optional<Error> failure;
    bool woken = false;
  };

  SimpleClient(std::string language, std::string root, log::Logger logger, ClientTimeouts timeouts)
      : language_(std::move(language)), root_(std::move(root)), logger_(std::move(logger)), timeouts_(timeouts) {}

  Status initialize();
  void readLoop();
  void readStderr();
  void handleMessage(const std::string& body);
  void handleNotification(const std::string& method, const json& params);
  void endReadLoop(const Error& why);
  Status writeMessage(std::string_view body);
  // Reads from `fd` unless Close has asked the threads to stop; 0 at the end.
  ssize_t readSome(int fd, char* buf, size_t n);
  Result<ordered_json> locationRequest(const Context& ctx, std::string_view method, std::string_view what,
                                       const std::string& file, int64_t line, int64_t character, const Files& files);
  Result<ordered_json> callsRequest(const Context& ctx, std::string_view method, std::string_view what,
                                    const ordered_json& item, Result<ordered_json> (*decode)(const json&));
  Result<json> documentRequest(const Context& ctx, std::string_view method, const std::string& file, json params,
                               const Files& files);

  std::string language_;
  std::string root_;
  log::Logger logger_;
  ClientTimeouts timeouts_;
  std::shared_ptr<Process> proc_;
  Context ctx_ = Context::Background().child();
  std::atomic<int64_t> reqID_{0};

  std::mutex mu_;  // every write to the server's input; openFiles_
  std::map<std::string, bool> openFiles_;

  std::shared_mutex respMu_;  // responses_, ended_why_
  std::map<int64_t, std::shared_ptr<Slot>> responses_;
  std::optional<Error> ended_why_;
  std::atomic<bool> ended_{false};

  // The latest publication per document, as JSON text (a parsed value
  // would take several times its text), with the documents in the order
  // they were last published: the oldest is dropped first when a bound of
  // kMaxDiagnostics* would be passed.
  struct StoredDiagnostics {
    std::string text;
    std::list<std::string>::iterator age;
  };
  void storeDiagnostics(const std::string& key, std::string text);
  void dropDiagnostics(std::map<std::string, StoredDiagnostics>::iterator it);
  mutable std::shared_mutex diagMu_;  // diagnostics_, diagAge_, diagBytes_
  std::map<std::string, StoredDiagnostics> diagnostics_;
  std::list<std::string> diagAge_;  // oldest first
  size_t diagBytes_ = 0;

  WakeFd stop_;  // Close signals it to wake the readers
  std::mutex close_mu_;
  bool closed_ = false;
  std::optional<Status> close_result_;
  std::jthread reader_;
  std::jthread stderr_reader_;
};

// "file://" followed by the path, unescaped.
inline std::string FileURI(std::string_view path) { return "file://" + std::string(path); }

}  // namespace ferrow::lsp
