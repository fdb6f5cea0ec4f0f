/*
 * Builds the runner's skill registry and the client that uses it. NewSkillRegistry registers the
 * local file, search, patch and shell skills, an LSP skill rooted at the working directory, the
 * artifact skills only when the server URL yields an HTTP base, the desktop skill only when
 * enabled, and finally the WASM plugins. BrowserSkills returns a callback that registers the
 * browser skills later, once the client supplies its registry and a browser manager. NewClient
 * builds the client first, then starts the MCP servers against it, then hands the callback to its
 * browser manager.
 */
#include "compose.h"

#include "browser/manager.h"
#include "net/redact.h"
#include "skills/desktop.h"
#include "skills/echo.h"
#include "skills/find_files.h"
#include "base/path.h"
#include "skills/grep.h"
#include "skills/lsp.h"
#include "skills/patch.h"
#include "skills/read_file.h"
#include "skills/read_symbols.h"
#include "skills/screenshot_preview.h"
#include "skills/save_artifact.h"
#include "skills/search_replace.h"
#include "skills/shell.h"
#include "skills/tabs.h"
#include "skills/upload_artifact.h"
#include "skills/wasm_skill.h"

namespace ferrow::app {

std::shared_ptr<skills::Registry> NewSkillRegistry(const log::Logger& logger, const config::Config& cfg) {
  auto r = skills::NewRegistry(logger);
  // Registration errors (a name taken twice) are ignored here.
  (void)r->Register(skills::NewShellSkill(logger));
  (void)r->Register(skills::NewEchoSkill(logger));
  (void)r->Register(skills::NewPatchSkill(logger));
  (void)r->Register(skills::NewSearchReplaceSkill(logger));
  (void)r->Register(skills::NewReadFileSkill(logger));
  (void)r->Register(skills::NewGrepContentSkill(logger));
  (void)r->Register(skills::NewFindFilesSkill(logger));
  (void)r->Register(skills::NewReadSymbolsSkill(logger));
  // Falls back to "." when the working directory cannot be read, so the LSP skill is still
  // registered either way.
  std::string lsp_root = ".";
  if (auto cwd = path::Getwd(); cwd) {
    lsp_root = *cwd;
  } else {
    logger.warn("Failed to get cwd for LSP, using '.'", {log::F("error", cwd.error())});
  }
  (void)r->Register(skills::NewLSPSkill(lsp_root, logger));
  // An empty base means no HTTP base could be derived, and both artifact skills are skipped; the
  // base is redacted before it reaches the log.
  if (std::string api_base = deriveHTTPBaseURL(cfg.ServerURL); !api_base.empty()) {
    (void)r->Register(skills::NewSaveArtifactSkill(logger, api_base, cfg.RESTAuthTokenHolder));
    (void)r->Register(skills::NewUploadArtifactSkill(logger, api_base, cfg.RESTAuthTokenHolder));
    logger.info("📦 Artifact skills enabled", {log::F("api_base", net::RedactURL(api_base))});
  }
  if (cfg.EnableDesktop) {
    (void)r->Register(skills::NewDesktopSkill(logger));
    logger.info("🖥️ Desktop skill enabled");
  }
  skills::RegisterWASMPlugins(*r, logger);
  return r;
}

// The lambda copies the logger, the derived base and the token holder, so it can run after this
// function returns; the CDP and screenshot skills get the base and token, the tab, console and
// network skills only the manager.
client::Client::BrowserSkills BrowserSkills(const log::Logger& logger, const config::Config& cfg) {
  return [logger, api_base = deriveHTTPBaseURL(cfg.ServerURL), token = cfg.RESTAuthTokenHolder](
             skills::Registry& r, const std::shared_ptr<browser::Manager>& mgr) {
    (void)r.Register(skills::NewBrowserCDPSkill(logger, mgr, api_base, token));
    (void)r.Register(skills::NewScreenshotSkill(logger, mgr, api_base, token));
    (void)r.Register(skills::NewTabListSkill(logger, mgr));
    (void)r.Register(skills::NewTabSwitchSkill(logger, mgr));
    (void)r.Register(skills::NewConsoleSearchSkill(logger, mgr));
    (void)r.Register(skills::NewNetworkSearchSkill(logger, mgr));
    (void)r.Register(skills::NewNetworkGetSkill(logger, mgr));
  };
}

ComposedClient NewClient(const Context& ctx, const log::Logger& logger, const config::Config& cfg) {
  ComposedClient out;
  // Order matters: the client must exist before the MCP servers are started against it, and the
  // browser manager is created last with the callback that fills in the browser skills.
  out.client = std::make_shared<client::Client>(logger, cfg, NewSkillRegistry(logger, cfg));
  out.mcp = StartMCPServers(ctx, *out.client);
  out.client->CreateBrowserManager(BrowserSkills(logger, cfg));
  return out;
}

}  // namespace ferrow::app
