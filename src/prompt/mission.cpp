/*
 * Renders the mission prompt. It gathers the host name, the working directory and the current user
 * name, then builds a map of these facts, configuration values and the MCP server records, and
 * parses and executes the template against that map. loadPrompt picks the text from the prompt
 * file or the built-in template, renders it and stores it in cfg.Prompt. Any read, parse or
 * execute failure is returned wrapped and leaves cfg.Prompt untouched.
 */
#include "prompt/mission.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "prompt/template.h"

namespace ferrow::prompt {
namespace {

constexpr const char* kUnknown = "unknown";

Result<std::string> Hostname() {
  // The buffer is zero-filled and one byte is held back from gethostname, so the copy below ends
  // at a terminator even if the name is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Errno(errno));
  return std::string(buf);
}

Result<std::string> CurrentUser() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // getpwuid_r reports failure through its return code, not errno. With a fixed 16384-byte buffer,
  // an entry that does not fit fails here and is not retried with more room.
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return Fail(Wrap(Errno(rc), "user: lookup userid " + std::to_string(uid)));
  // A zero return with a null result means no entry exists for the id, which is reported apart
  // from a failed lookup.
  if (res == nullptr) return Failf("user: unknown userid {}", uid);
  return std::string(pw.pw_name);
}

}  // namespace

Result<std::string> renderPromptTemplate(std::string_view tmpl, const config::Config& cfg, const log::Logger& logger,
                                         const std::vector<McpServerStatus>& mcp) {
  // Lookup failures are not fatal: each fact keeps "unknown" and only a warning is logged.
  std::string host = kUnknown, wd = kUnknown, user = kUnknown;
  if (auto h = Hostname()) host = *h;
  else logger.warn("Failed to get hostname", {log::F("error", h.error())});
  if (auto w = path::Getwd()) wd = *w;
  else logger.warn("Failed to get working directory", {log::F("error", w.error())});
  if (auto u = CurrentUser()) user = *u;
  else logger.warn("Failed to get current user", {log::F("error", u.error())});

  // The records and their list carry the types a template sees in error
  // texts and in printf's %T and %v.
  List servers;
  for (const auto& s : mcp) {
    servers.push_back(Value::Record("main.McpServerStatus", Fields{{"Name", s.Name},
                                                                   {"Command", s.Command},
                                                                   {"Status", s.Status},
                                                                   {"ToolCount", s.ToolCount}}));
  }
  Map data{
      {"Hostname", host},
      {"WorkingDir", wd},
      {"OS", "linux"},
      {"Arch", gotext::kGoArch},
      {"User", user},
      {"MissionID", cfg.MissionID},
      // The worktree section describes per-mission isolation, which --overlay
      // provides; the name is the one custom templates already use.
      {"EnableWorktree", cfg.EnableOverlay},
      {"MCPServers", Value::TypedList("[]main.McpServerStatus", std::move(servers))},
      {"TunnelURL", cfg.TunnelURL},
  };
  auto t = Template::Parse(kTemplateName, tmpl);
  if (!t) return Fail(Wrap(t.error(), "failed to parse template"));
  auto out = t->Execute(Value(std::move(data)));
  if (!out) return Fail(Wrap(out.error(), "failed to execute template"));
  return out;
}

Status loadPrompt(config::Config& cfg, const log::Logger& logger, const std::vector<McpServerStatus>& mcp) {
  // custom owns the file bytes that the view tmpl points at, so it is declared outside the branch
  // to outlive the render call below.
  std::string custom;
  std::string_view tmpl;
  if (!cfg.PromptFile.empty()) {
    logger.info("Loading custom prompt file", {log::F("path", cfg.PromptFile)});
    auto data = fs::ReadFile(cfg.PromptFile);
    if (!data) return Fail(Wrap(data.error(), "failed to read prompt file"));
    custom = std::move(*data);
    tmpl = custom;
    logger.info("Loaded custom prompt", {log::F("length", tmpl.size())});
  } else {
    logger.info("Using default embedded prompt");
    tmpl = kDefaultPromptTemplate;
    logger.info("Loaded default prompt", {log::F("length", tmpl.size())});
  }
  auto text = renderPromptTemplate(tmpl, cfg, logger, mcp);
  if (!text) return Fail(Wrap(text.error(), "failed to render prompt template"));
  cfg.Prompt = std::move(*text);
  logger.info("Rendered prompt template", {log::F("final_length", cfg.Prompt.size())});
  return {};
}

}  // namespace ferrow::prompt
