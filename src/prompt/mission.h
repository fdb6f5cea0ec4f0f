#pragma once
// The mission prompt: instructions for the agent that drives this machine,
// rendered once at start-up from the built-in template or a --prompt file,
// filled with facts about the host.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "mcp/status.h"

namespace ferrow::prompt {

// One --mcp entry as the prompt lists it.
using McpServerStatus = mcp::McpServerStatus;

extern const std::string_view kDefaultPromptTemplate;
// The name templates are parsed under (it appears in their error texts).
inline constexpr std::string_view kTemplateName = "prompt";

// Chooses the template (PromptFile, else the built-in one), renders it and
// stores the text in cfg.Prompt.
Status loadPrompt(config::Config& cfg, const log::Logger& logger, const std::vector<McpServerStatus>& mcp);

Result<std::string> renderPromptTemplate(std::string_view tmpl, const config::Config& cfg, const log::Logger& logger,
                                         const std::vector<McpServerStatus>& mcp);

}  // namespace ferrow::prompt
