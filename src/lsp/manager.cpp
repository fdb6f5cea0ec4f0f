#include "lsp/manager.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include "base/thread.h"
#include "base/defer.h"
#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/shared_root.h"
#include "sandbox/child.h"
#include "sandbox/domain.h"
#include "sandbox/sandbox.h"

namespace ferrow::lsp {

const std::map<std::string, Installer>& InstallTable() {
  static const std::map<std::string, Installer> table = [] {
    Installer ts{{"npm", "install", "-g", "--ignore-scripts", "typescript-language-server@4.4.1", "typescript@5.9.3"},
                 "  npm install -g typescript-language-server@4.4.1 typescript@5.9.3"};
    return std::map<std::string, Installer>{
        {"python", {{"npm", "install", "-g", "--ignore-scripts", "pyright@1.1.414"}, "  npm install -g pyright@1.1.414"}},
        {"go", {{"go", "install", "golang.org/x/tools/gopls@v0.11.0"}, "  go install golang.org/x/tools/gopls@v0.11.0"}},
        {"typescript", ts},
        {"javascript", ts},
        {"rust", {{"rustup", "component", "add", "rust-analyzer"}, "  rustup component add rust-analyzer"}},
    };
  }();
  return table;
}

namespace {

// The most installer output kept for the error text.
constexpr size_t kMaxInstallOutput = 64 * 1024;

// Runs "$@" in a new folder of the directory "$0", removed afterwards; the
// installer's exit status is the script's.
constexpr const char* kInstallInFolderOfItsOwn =
    "mkdir -p -- \"$0\" && d=$(mktemp -d \"$0/ferrow-lsp-install-XXXXXX\") && cd -- \"$d\" || exit 1\n"
    "\"$@\"\n"
    "s=$?\n"
    "cd / && rm -rf -- \"$d\"\n"
    "exit $s\n";

const std::map<std::string, std::string>& ExtensionTable() {
  static const std::map<std::string, std::string> table = {
      {".py", "python"}, {".go", "go"},     {".ts", "typescript"}, {".tsx", "typescript"},
      {".js", "javascript"}, {".jsx", "javascript"}, {".rs", "rust"}, {".java", "java"},
      {".c", "c"},       {".h", "c"},       {".cpp", "cpp"},       {".hpp", "cpp"},
  };
  return table;
}

const std::vector<std::string>& Markers(const std::string& language) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"go", {"go.mod"}},
      {"rust", {"Cargo.toml"}},
      {"python", {"pyproject.toml", "setup.py", "setup.cfg", "pyrightconfig.json", "requirements.txt"}},
      {"javascript", {"tsconfig.json", "package.json"}},
      {"typescript", {"tsconfig.json", "package.json"}},
  };
  static const std::vector<std::string> other = {"package.json", "go.mod", "pyproject.toml", "Cargo.toml"};
  auto it = table.find(language);
  return it == table.end() ? other : it->second;
}

std::string ClientKey(const std::string& language, const std::string& root) { return language + ":" + root; }

// A server (or installer) that serves every mission, none being isolated:
// in the runner's own cage, in a Landlock domain of its own.
void ServeEveryMission(ProcessOptions& o) {
  o.cage = ProcessCages::Get().Own();
  o.landlock_ruleset_fd = sandbox::MissionDomainFd();
  // It reads every mission's files, and what they make it run.
  o.own_processes_only = true;
}

}  // namespace

Manager::Manager(std::string root, log::Logger logger, ManagerOptions opts)
    : root_(std::move(root)), logger_(std::move(logger)), opts_(std::move(opts)) {
  auto reaper = StartThread<std::jthread>([this](std::stop_token st) { idleReaper(st); });
  if (reaper) {
    reaper_ = std::move(*reaper);
  } else {
    logger_.warn("Idle language servers will not be stopped", {log::F("error", reaper.error())});
  }
}

Manager::~Manager() { Close(); }

Result<std::string> Manager::DetectLanguage(const std::string& file) {
  std::string ext = text::ToLower(path::Ext(path::Base(file)));
  auto it = ExtensionTable().find(ext);
  if (it == ExtensionTable().end()) return Failf("unsupported file extension: {}", ext);
  return it->second;
}

Files Manager::FilesFor(const Context& ctx) const { return Files(opts_.view ? opts_.view(ctx) : std::nullopt); }

std::string Manager::detectProjectRoot(const std::string& file, const std::string& language, const Files& files) {
  size_t slash = file.rfind('/');
  std::string start = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string dir = start;
  while (true) {
    for (const std::string& m : Markers(language)) {
      if (files.Exists(path::Join(dir, m))) return dir;
    }
    std::string parent = path::Dir(dir);
    if (parent == dir) return start;
    dir = parent;
  }
}

std::optional<ServerConfig> Manager::serverFor(const std::string& language) const {
  if (auto it = opts_.servers.find(language); it != opts_.servers.end()) return it->second;
  if (auto it = ServerTable().find(language); it != ServerTable().end()) return it->second;
  return std::nullopt;
}

Status Manager::CheckServerAvailable(const std::string& language) const {
  auto cfg = serverFor(language);
  if (!cfg) return Failf("no LSP server configured for language: {}", language);
  if (auto found = LookPath(cfg->Command); !found) {
    auto inst = InstallTable().find(language);
    std::string hint = inst == InstallTable().end() ? "" : inst->second.hint;
    return Fail(found.error().rewrap(fmt::format("LSP server '{}' not found in PATH for language '{}': {}\n\nTo install:\n{}",
                                                 cfg->Command, language, found.error().message(), hint)));
  }
  return {};
}

std::vector<std::string> InstallationPaths(const std::string& program) {
  std::vector<std::string> out;
  char buf[PATH_MAX];
  if (::realpath(program.c_str(), buf) == nullptr) return out;
  std::string real(buf);
  out.push_back(real);
  // The outermost node_modules: a package finds its dependencies in any
  // node_modules above it.
  constexpr std::string_view kTree = "/node_modules/";
  if (size_t at = real.find(kTree); at != std::string::npos) out.push_back(real.substr(0, at + kTree.size() - 1));
  return out;
}

namespace {

// Whether this process may create a file in `dir` (made when missing): under
// the runner's sandbox the home directory's caches cannot be written.
bool CanWriteIn(const std::string& dir) {
  if (!fs::MkdirAll(dir, 0755)) return false;
  std::string probe = path::Join(dir, ".ferrow-probe-XXXXXX");
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

std::vector<std::string> ServerEnv(const std::string& language, bool confined) {
  if (language != "go") return {};
  // The go command's own defaults.
  std::string home = EnvOr("HOME", "");
  std::string cache = EnvOr("GOCACHE", path::Join(EnvOr("XDG_CACHE_HOME", path::Join(home, ".cache")), "go-build"));
  std::string gopath = EnvOr("GOPATH", path::Join(home, "go"));
  gopath = gopath.substr(0, gopath.find(':'));
  std::string modcache = EnvOr("GOMODCACHE", path::Join(gopath, "pkg/mod"));
  if (!confined && !home.empty() && CanWriteIn(cache) && CanWriteIn(modcache)) return {};
  std::string root = path::Join(sandbox::TempDir(), "ferrow-lsp-go");
  // A confined server's go command makes these itself, behind the mission's
  // walls: the temporary directory may lie inside the project, which the
  // mission's child sees as its own copy, so the runner makes nothing there.
  if (!confined && !SecureRoot(root)) return {};
  return {"GOCACHE=" + path::Join(root, "build"), "GOPATH=" + path::Join(root, "path"),
          "GOMODCACHE=" + path::Join(root, "path/pkg/mod")};
}

Status Manager::autoInstall(const Context& ctx, const std::string& language, const Confinement* confine) {
  auto it = InstallTable().find(language);
  if (it == InstallTable().end()) return Failf("auto-install failed for {}: no installer", language);
  const Installer& inst = it->second;
  std::vector<std::string> args(inst.argv.begin() + 1, inst.argv.end());
  logger_.info("Auto-installing LSP server",
               {log::F("language", language), log::F("command", inst.argv[0]), log::F("args", args)});
  // A neutral working directory: the project's own settings files (an
  // .npmrc, a go.work) must not change what gets installed.
  ProcessOptions po;
  std::string own;  // the folder the runner made, when it made one
  if (confine != nullptr) {
    // The mission's child makes the folder itself, in the temporary
    // directory as the mission sees it, and removes it again: nothing is
    // made for it in the real project (TMPDIR may lie inside the project,
    // which the child sees as the mission's copy), and the runner never
    // walks a folder the mission can write.
    po.argv = {"sh", "-c", kInstallInFolderOfItsOwn, sandbox::TempDir()};
    po.argv.insert(po.argv.end(), inst.argv.begin(), inst.argv.end());
    po.dir = "/";
  } else {
    own = path::Join(sandbox::TempDir(), "ferrow-lsp-install-XXXXXX");
    if (mkdtemp(own.data()) == nullptr) {
      return Failf("auto-install failed for {}: {}\nOutput: ", language, Errno(errno).message());
    }
    po.argv = inst.argv;
    po.dir = own;
  }
  auto cleanup = Defer([&] {
    if (!own.empty()) (void)fs::RemoveAll(own);
  });
  // An isolated mission's installer runs behind the mission's walls too.
  if (confine != nullptr) {
    po = confine->wrap(po);
  } else {
    ServeEveryMission(po);
  }
  po.out = Stdio::kPipe;
  po.err_to_out = true;
  if (po.group == ProcessGroup::kInherit) po.group = ProcessGroup::kNewGroup;
  auto proc = Process::Start(po);
  if (!proc) return Failf("auto-install failed for {}: {}\nOutput: ", language, proc.error().message());
  std::shared_ptr<Process> p = *proc;
  std::string output;
  {
    CancelRegistration kill = ctx.on_cancel([p] { p->SignalGroup(SIGKILL); });
    Communicate(
        *p, ctx, "",
        [&](std::string_view d) {
          output.append(d.substr(0, kMaxInstallOutput - std::min(kMaxInstallOutput, output.size())));
          return true;
        },
        [](std::string_view) { return true; }, std::chrono::milliseconds(2000));
  }
  int ws = p->Wait();
  if (!ExitedOK(ws)) return Failf("auto-install failed for {}: {}\nOutput: {}", language, gotext::ExitText(ws), output);
  logger_.info("LSP server auto-installed successfully", {log::F("language", language)});
  return {};
}

Result<std::shared_ptr<SimpleClient>> Manager::startServer(const Context& ctx, const std::string& language,
                                                           const std::string& root, const Confinement* confine) {
  auto cfg = serverFor(language);
  if (!cfg) {
    logger_.error("No LSP server configured", {log::F("language", language)});
    return Failf("no LSP server configured for language: {}", language);
  }
  if (auto avail = CheckServerAvailable(language); avail) {
    logger_.info("LSP server found in PATH", {log::F("language", language), log::F("command", cfg->Command)});
  } else {
    logger_.warn("LSP server not available, attempting auto-install",
                 {log::F("language", language), log::F("error", avail.error())});
    auto inst = InstallTable().find(language);
    std::string hint = inst == InstallTable().end() ? "" : inst->second.hint;
    Status installed = opts_.auto_install ? autoInstall(ctx, language, confine)
                                          : Status(Failf("auto-install failed for {}: disabled\nOutput: ", language));
    if (!installed) {
      logger_.error("Auto-install failed", {log::F("language", language), log::F("error", installed.error())});
      return Fail(avail.error().rewrap(fmt::format("LSP server not available and auto-install failed for {}: {}\n\nManual install:\n{}",
                                                   language, avail.error().message(), hint)));
    }
    if (auto again = CheckServerAvailable(language); !again) {
      return Fail(Wrap(again.error(), fmt::format("LSP server still not available after auto-install for {}", language)));
    }
    logger_.info("LSP server available after auto-install", {log::F("language", language)});
  }
  std::vector<std::string> env = ServerEnv(language, confine != nullptr);
  if (confine != nullptr) {
    // The confined child looks the program up again on its own PATH: give it
    // the one found here, and the right to read that installation.
    if (auto found = LookPath(cfg->Command); found) {
      std::string grant;
      for (const auto& p : InstallationPaths(*found)) {
        if (p.find(':') != std::string::npos) continue;
        if (!grant.empty()) grant += ':';
        grant += p;
      }
      cfg->Command = *found;
      env.push_back(std::string(sandbox::kProgramReadEnv) + "=" + grant);
    }
  }
  Launcher launch = [env, wrap = confine != nullptr ? confine->wrap : Launcher()](const ProcessOptions& o) {
    ProcessOptions p = o;
    p.env_add.insert(p.env_add.end(), env.begin(), env.end());
    if (wrap) return wrap(p);
    ServeEveryMission(p);
    return p;
  };
  logger_.info("Starting LSP server process",
               {log::F("language", language), log::F("root", root), log::F("command", cfg->Command),
                log::F("args", cfg->Args), log::F("confined", confine != nullptr)});
  auto client = SimpleClient::Start(language, root, logger_, *cfg, opts_.client_timeouts, launch);
  if (!client) {
    logger_.error("Failed to create LSP client",
                  {log::F("language", language), log::F("root", root), log::F("error", client.error())});
    return Fail(Wrap(client.error(), fmt::format("failed to create LSP client for {}", language)));
  }
  return *client;
}

Result<std::shared_ptr<SimpleClient>> Manager::GetOrCreateClient(const Context& ctx, const std::string& language,
                                                                 const std::string& file) {
  std::string root = detectProjectRoot(file, language, FilesFor(ctx));
  std::optional<Confinement> confine = opts_.confinement ? opts_.confinement(ctx) : std::nullopt;
  std::string key = ClientKey(language, root);
  if (confine) key += "@" + confine->id;
  logger_.info("GetOrCreateClient called", {log::F("language", language), log::F("filePath", file),
                                            log::F("detectedRoot", root), log::F("key", key)});
  // Registered before the lock is taken: a callback that runs at once (the
  // context already ended) must not find it held by this thread.
  CancelRegistration wake = ctx.on_cancel([this] {
    std::lock_guard l(mu_);
    changed_.notify_all();
  });
  std::shared_ptr<SimpleClient> dead;
  {
    std::unique_lock lock(mu_);
    bool waited = false;
    while (true) {
      if (pool_closed_) return Failf("language server pool closed");
      auto it = entries_.find(key);
      if (it == entries_.end()) break;
      Entry& e = it->second;
      if (e.starting) {
        if (ctx.done()) return Fail(ctx.err());
        if (!waited) logger_.info("Waiting for the LSP server another request is starting", {log::F("key", key)});
        waited = true;
        changed_.wait(lock);
        continue;
      }
      // A server whose mission's cage was killed is gone or going, whether
      // or not its end has been read yet.
      if (e.client && e.client->alive() && !(e.cage && e.cage->killed())) {
        logger_.info(waited ? "LSP client was created by another task" : "Using existing LSP client",
                     {log::F("key", key)});
        e.lastUsed = SteadyClock::now();
        return e.client;
      }
      // Its server exited or its output could no longer be read: replace it.
      logger_.warn("Replacing LSP client whose server stopped", {log::F("key", key)});
      dead = std::move(e.client);
      break;
    }
    Entry& e = entries_[key];
    e.client.reset();
    e.starting = true;
  }
  logger_.info("Creating new LSP client", {log::F("language", language), log::F("root", root)});
  if (dead) (void)dead->Close();
  auto client = startServer(ctx, language, root, confine ? &*confine : nullptr);
  std::shared_ptr<SimpleClient> refused;
  {
    std::lock_guard lock(mu_);
    if (client && !pool_closed_) {
      Entry& e = entries_[key];
      e.client = *client;
      e.cage = confine ? confine->cage : nullptr;
      e.starting = false;
      e.lastUsed = SteadyClock::now();
      logger_.info("LSP client created and stored", {log::F("key", key), log::F("total_clients", entries_.size())});
    } else {
      entries_.erase(key);
      if (client) refused = *client;
    }
    changed_.notify_all();
  }
  if (refused) {
    (void)refused->Close();
    return Failf("language server pool closed");
  }
  return client;
}

size_t Manager::clientCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, e] : entries_) n += e.client != nullptr;
  return n;
}

void Manager::idleReaper(std::stop_token st) {
  while (true) {
    {
      std::unique_lock l(stop_mu_);
      if (stop_cv_.wait_for(l, st, opts_.reap_interval, [&] { return closed_; })) return;
      if (st.stop_requested()) return;
    }
    std::vector<std::pair<std::string, std::shared_ptr<SimpleClient>>> idle;
    {
      std::lock_guard lock(mu_);
      auto now = SteadyClock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.starting && it->second.client && now - it->second.lastUsed > opts_.idle_timeout) {
          idle.emplace_back(it->first, std::move(it->second.client));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [key, c] : idle) {
      logger_.info("Closing idle LSP client", {log::F("key", key)});
      (void)c->Close();
    }
  }
}

void Manager::Close() {
  {
    std::lock_guard l(stop_mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_cv_.notify_all();
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  std::vector<std::pair<std::string, std::shared_ptr<SimpleClient>>> all;
  {
    std::lock_guard lock(mu_);
    pool_closed_ = true;  // a start still running closes its own server
    for (auto& [key, e] : entries_) {
      if (e.client) all.emplace_back(key, std::move(e.client));
    }
    entries_.clear();
    changed_.notify_all();
  }
  // All at once: one by one, each server could take the whole bound.
  std::vector<std::jthread> stoppers;
  for (auto& [key, c] : all) {
    logger_.info("Closing LSP client", {log::F("language", key)});
    auto t = StartThread<std::jthread>([c = c, bound = opts_.stop_bound] { (void)c->CloseWithin(bound); });
    if (t) {
      stoppers.push_back(std::move(*t));
    } else {
      (void)c->CloseWithin(opts_.stop_bound);
    }
  }
  for (auto& t : stoppers) t.join();
}

}  // namespace ferrow::lsp
