#include "lsp/manager.h"

#include <csignal>
#include <cstdlib>

#include "base/thread.h"
#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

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

std::string Manager::detectProjectRoot(const std::string& file, const std::string& language) {
  size_t slash = file.rfind('/');
  std::string start = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string dir = start;
  while (true) {
    for (const std::string& m : Markers(language)) {
      if (fs::Exists(path::Join(dir, m))) return dir;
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

Status Manager::autoInstall(const Context& ctx, const std::string& language) {
  auto it = InstallTable().find(language);
  if (it == InstallTable().end()) return Failf("auto-install failed for {}: no installer", language);
  const Installer& inst = it->second;
  std::vector<std::string> args(inst.argv.begin() + 1, inst.argv.end());
  logger_.info("Auto-installing LSP server",
               {log::F("language", language), log::F("command", inst.argv[0]), log::F("args", args)});
  // A neutral working directory: the project's own settings files (an
  // .npmrc, a go.work) must not change what gets installed.
  std::string tmpl = path::Join(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp",
                                "ferrow-lsp-install-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Failf("auto-install failed for {}: {}\nOutput: ", language, Errno(errno).message());
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)fs::RemoveAll(dir); }
  } cleanup{tmpl};
  ProcessOptions po;
  po.argv = inst.argv;
  po.dir = tmpl;
  po.out = Stdio::kPipe;
  po.err_to_out = true;
  po.group = ProcessGroup::kNewGroup;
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

Result<std::shared_ptr<SimpleClient>> Manager::GetOrCreateClient(const Context& ctx, const std::string& language,
                                                                 const std::string& file) {
  std::string root = detectProjectRoot(file, language);
  std::string key = ClientKey(language, root);
  logger_.info("GetOrCreateClient called", {log::F("language", language), log::F("filePath", file),
                                            log::F("detectedRoot", root), log::F("key", key)});
  std::shared_ptr<SimpleClient> dead;
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(key);
    if (it != clients_.end() && it->second->alive()) {
      logger_.info("Using existing LSP client", {log::F("key", key)});
      auto c = it->second;
      lock.unlock();
      std::unique_lock w(mu_);
      lastUsed_[key] = SteadyClock::now();
      return c;
    }
  }
  logger_.info("Creating new LSP client", {log::F("language", language), log::F("root", root)});
  std::unique_lock lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end()) {
    if (it->second->alive()) {
      logger_.info("LSP client was created by another task", {log::F("key", key)});
      lastUsed_[key] = SteadyClock::now();
      return it->second;
    }
    // Its server exited or its output could no longer be read: replace it.
    logger_.warn("Replacing LSP client whose server stopped", {log::F("key", key)});
    dead = it->second;
    clients_.erase(it);
    lastUsed_.erase(key);
    (void)dead->Close();
  }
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
    Status installed = opts_.auto_install ? autoInstall(ctx, language)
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
  logger_.info("Starting LSP server process", {log::F("language", language), log::F("root", root),
                                               log::F("command", cfg->Command), log::F("args", cfg->Args)});
  auto client = SimpleClient::Start(language, root, logger_, *cfg, opts_.client_timeouts);
  if (!client) {
    logger_.error("Failed to create LSP client",
                  {log::F("language", language), log::F("root", root), log::F("error", client.error())});
    return Fail(Wrap(client.error(), fmt::format("failed to create LSP client for {}", language)));
  }
  clients_[key] = *client;
  lastUsed_[key] = SteadyClock::now();
  logger_.info("LSP client created and stored", {log::F("key", key), log::F("total_clients", clients_.size())});
  return *client;
}

size_t Manager::clientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void Manager::idleReaper(std::stop_token st) {
  while (true) {
    {
      std::unique_lock l(stop_mu_);
      if (stop_cv_.wait_for(l, st, opts_.reap_interval, [&] { return closed_; })) return;
      if (st.stop_requested()) return;
    }
    std::unique_lock lock(mu_);
    auto now = SteadyClock::now();
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto used = lastUsed_.find(it->first);
      if (used != lastUsed_.end() && now - used->second > opts_.idle_timeout) {
        logger_.info("Closing idle LSP client", {log::F("key", it->first)});
        (void)it->second->Close();
        lastUsed_.erase(used);
        it = clients_.erase(it);
      } else {
        ++it;
      }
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
  std::unique_lock lock(mu_);
  for (auto& [key, c] : clients_) {
    logger_.info("Closing LSP client", {log::F("language", key)});
    (void)c->Close();
  }
  clients_.clear();
}

}  // namespace ferrow::lsp
