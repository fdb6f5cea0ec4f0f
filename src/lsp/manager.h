#pragma once
// The pool of language servers: one running client per language and project
// root, started on first use (installing a missing server program first),
// closed after it has idled, replaced when its server has died.
//
// --- Interface ---
//   Manager(root, logger, opts)   starts the idle reaper thread
//   DetectLanguage(file)          "python", "go", ... or an error
//   GetOrCreateClient(ctx, language, file)
//   the operations the lsp skill calls (operations.cpp), Close()
//
// Threads: every operation is safe from any number of threads. `mu_` guards
// the table of entries and is held only for table work, never across an
// install, a start or a close. A start holds its key's gate (`starting`):
// another request for that key waits for it as long as its own context
// allows, requests for other keys go on. Servers are closed outside the lock
// (Close stops them all at once, within `stop_bound`). The reaper is a thread
// owned by the manager and joined by Close (or the destructor).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs_view.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/process_cage.h"
#include "lsp/client.h"
#include "lsp/files.h"

namespace ferrow::lsp {

inline constexpr std::chrono::seconds kIdleTimeout{300};
inline constexpr std::chrono::seconds kReapInterval{60};
// How long Close may take for all servers together (they stop in parallel):
// well inside the shutdown watchdog's delay.
inline constexpr std::chrono::milliseconds kStopBound{4000};

// A mission whose servers must run behind its walls (an overlay or worktree
// mission): `id` keeps its servers apart from everyone else's, `wrap` turns
// a server's (or installer's) process options into ones that start it
// confined, keeping its standard streams, in the mission's `cage`. A server
// whose cage has been killed (the mission's STOP) is replaced at the next
// request. Servers without a confinement serve every mission: they run in
// the runner's own cage, each in a Landlock domain of its own.
struct Confinement {
  std::string id;
  std::function<ProcessOptions(const ProcessOptions&)> wrap;
  std::shared_ptr<ProcessCage> cage;
};

// What a confined server must be able to read of its own installation: the
// program itself and, for a program inside a node_modules tree, the
// outermost such tree (its packages find their dependencies there).
std::vector<std::string> InstallationPaths(const std::string& program);

// Environment for a language's server: for Go, a build cache and module
// directory it can write (the defaults under the home directory, or, when
// they cannot be written or `confined`, directories in the runner's
// temporary directory).
std::vector<std::string> ServerEnv(const std::string& language, bool confined);

// How a missing server program is installed. Installers run in a directory
// of their own (never the project, whose settings files could change what
// is installed), with pinned versions.
struct Installer {
  std::vector<std::string> argv;
  std::string hint;  // begins with two spaces
};
const std::map<std::string, Installer>& InstallTable();

struct ManagerOptions {
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds reap_interval = kReapInterval;
  ClientTimeouts client_timeouts;
  // Replaces entries of the server table (tests start fakes through it).
  std::map<std::string, ServerConfig> servers;
  bool auto_install = true;
  std::chrono::milliseconds stop_bound = kStopBound;
  // The confinement of the request's mission, if any (read from the
  // request's context); unset: every server runs as the runner does.
  std::function<std::optional<Confinement>(const Context&)> confinement;
  // The mission view the request's files are read and written in (read
  // from the request's context); unset or none: the file system itself.
  std::function<std::optional<fs::View>(const Context&)> view;
  // Called by Formatting with the file's edit lock held, before the edits
  // are applied (tests hold an application there).
  std::function<void(const std::string& file)> while_applying;
};

class Manager {
 public:
  Manager(std::string root, log::Logger logger, ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  static Result<std::string> DetectLanguage(const std::string& file);
  // The nearest directory at or above the file's that holds a marker of
  // the language (looked for through `files`), else the file's directory.
  static std::string detectProjectRoot(const std::string& file, const std::string& language,
                                       const Files& files = {});
  // Where the request's files are read and written (its mission view).
  Files FilesFor(const Context& ctx) const;
  Result<std::shared_ptr<SimpleClient>> GetOrCreateClient(const Context& ctx, const std::string& language,
                                                          const std::string& file);
  Status CheckServerAvailable(const std::string& language) const;
  const std::string& rootPath() const { return root_; }
  size_t clientCount() const;

  // --- Operations (results as the records' JSON) ---
  Result<ordered_json> GotoDefinition(const Context& ctx, const std::string& file, int64_t line, int64_t character);
  Result<ordered_json> FindReferences(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                      bool include_declaration);
  Result<ordered_json> Hover(const Context& ctx, const std::string& file, int64_t line, int64_t character);
  Result<ordered_json> DocumentSymbols(const Context& ctx, const std::string& file);
  Result<ordered_json> Diagnostics(const Context& ctx, const std::string& file);
  Result<ordered_json> WorkspaceSymbols(const Context& ctx, const std::string& query, const std::string& language);
  Result<ordered_json> Rename(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                              const std::string& new_name);
  Result<ordered_json> CodeActions(const Context& ctx, const std::string& file, int64_t start_line,
                                   int64_t start_char, int64_t end_line, int64_t end_char);
  Result<ordered_json> TypeDefinition(const Context& ctx, const std::string& file, int64_t line, int64_t character);
  Result<ordered_json> Implementation(const Context& ctx, const std::string& file, int64_t line, int64_t character);
  // Asks the server for edits, then applies them to the file in place (under
  // the file's edit lock, held only for that read-modify-write): the whole
  // file, or nothing; nothing either when the file changed while the server
  // worked.
  Result<ordered_json> Formatting(const Context& ctx, const std::string& file);
  Result<ordered_json> CallHierarchy(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                     const std::string& direction);
  void Close();

 private:
  std::optional<ServerConfig> serverFor(const std::string& language) const;
  Status autoInstall(const Context& ctx, const std::string& language, const Confinement* confine);
  // Installs when needed and starts the server for `key`; runs with the
  // key's gate held and `mu_` not held.
  Result<std::shared_ptr<SimpleClient>> startServer(const Context& ctx, const std::string& language,
                                                    const std::string& root, const Confinement* confine);
  void idleReaper(std::stop_token st);
  // Shared by the thin wrappers: language, client, call, logs.
  // How an undetectable language is logged and returned.
  enum class DetectFailure {
    kPlain,         // "Failed to detect language", the error as is
    kPlainCould,    // "Could not detect language", the error as is
    kWrapped,       // "Could not detect language", "could not detect language for file: ..."
  };
  Result<ordered_json> run(const Context& ctx, std::string_view op, const std::string& file,
                           std::initializer_list<log::Field> fields, DetectFailure how, bool log_detected,
                           bool count_on_success,
                           const std::function<Result<ordered_json>(SimpleClient&, const Files&)>& call);

  std::string root_;
  log::Logger logger_;
  ManagerOptions opts_;
  struct Entry {
    std::shared_ptr<SimpleClient> client;  // null while the first start runs
    std::shared_ptr<ProcessCage> cage;     // the confinement's, at its start
    bool starting = false;                 // the key's gate
    SteadyClock::time_point lastUsed;
  };
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // a gate opened, or a waiter's context ended
  std::map<std::string, Entry> entries_;
  bool pool_closed_ = false;  // under mu_: no start after Close
  std::mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  bool closed_ = false;
  std::jthread reaper_;
};

// Applies protocol text edits to `content` in one pass (positions in UTF-16
// code units, each range a range of `content`, insertions at one place in
// the order given). An edit outside the lines is skipped with a warning;
// edits that overlap are refused. The result as the pieces to write one
// after the other (views of `content` and of the edits' texts), or joined.
Result<std::vector<std::string_view>> TextEditParts(std::string_view content, const ordered_json& edits,
                                                    const log::Logger& logger);
Result<std::string> ApplyTextEdits(std::string_view content, const ordered_json& edits, const log::Logger& logger);

}  // namespace ferrow::lsp
