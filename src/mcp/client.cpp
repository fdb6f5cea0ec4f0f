/*
 * Turns the --mcp entries into started MCP servers and holds the protocol steps both transports
 * share. StartMCPServers parses each entry, picks the HTTP or stdio transport, and records one
 * status per entry whether it started or not. The transports use McpInitializeParams for the
 * handshake, DecodeMcpMessage for every answer, McpServerNameFor to fix the server's name,
 * McpListToolsWithin for the paged, time-bounded tool listing and parseToolResult to turn a
 * "tools/call" answer into texts and images. All decoding is strict about member types but treats
 * absent and null members alike.
 */
#include "mcp/client.h"

#include "base/gotext.h"
#include "base/text.h"
#include "mcp/http.h"
#include "mcp/stdio.h"
#include "net/redact.h"

namespace ferrow::mcp {

using log::F;

// --- Entries ---

namespace {

bool IsHTTPAddress(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

McpEntry ParseMcpEntry(const std::string& entry) {
  McpEntry e;
  if (IsHTTPAddress(entry)) {
    e.command = entry;
    e.http = true;
    return e;
  }
  size_t colon = entry.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string_view before(entry.data(), colon);
    if (before.find(' ') == std::string_view::npos && before.find('/') == std::string_view::npos) {
      e.name = std::string(before);
      e.command = entry.substr(colon + 1);
    }
  }
  if (e.command.empty() && e.name.empty()) e.command = entry;
  // Recomputed on the command so a named entry whose command is an address is still sent to the
  // HTTP transport.
  e.http = IsHTTPAddress(e.command);
  return e;
}

std::string RedactMcpAddress(std::string_view address) {
  if (!IsHTTPAddress(address)) return std::string(address);
  std::string s = net::RedactURL(address);
  if (size_t cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
  return s;
}

namespace {

// The entry as the log shows it: an address part without its secrets.
std::string LoggedEntry(const std::string& entry, const McpEntry& e) {
  // Stdio entries are logged as written; an HTTP entry keeps its "name:" prefix in front of the
  // redacted address.
  if (!e.http) return entry;
  if (e.name.empty()) return RedactMcpAddress(e.command);
  return e.name + ":" + RedactMcpAddress(e.command);
}

}  // namespace

// Entries start one after the other under the same context; a failed entry gets a "failed: ..."
// status with zero tools and no server, so statuses always has one element per entry while servers
// may be shorter.
McpStartResult StartMCPServers(const Context& ctx, const std::vector<std::string>& entries, const log::Logger& logger) {
  McpStartResult out;
  for (const auto& entry : entries) {
    McpEntry e = ParseMcpEntry(entry);
    // Placeholder only: both transport branches below overwrite it.
    Result<std::shared_ptr<McpServer>> server = Fail(Error("not started"));
    if (e.http) {
      auto c = newMcpHttpClient(ctx, e.command, e.name, logger);
      if (c) server = std::shared_ptr<McpServer>(*c);
      else server = Fail(c.error());
    } else {
      auto s = newMcpStdioServer(ctx, e.command, e.name, logger);
      if (s) server = std::shared_ptr<McpServer>(*s);
      else server = Fail(s.error());
    }
    // Only addresses are redacted for the status; a stdio command line is shown as given.
    std::string shown = e.http ? RedactMcpAddress(e.command) : e.command;
    if (!server) {
      logger.warn("Failed to start MCP server", {F("entry", LoggedEntry(entry, e)), F("error", server.error())});
      out.statuses.push_back(McpServerStatus{e.name, shown, "failed: " + server.error().message(), 0});
      continue;
    }
    // A started server reports the name it settled on during its handshake, which may differ from
    // the entry's name when that was empty.
    out.statuses.push_back(McpServerStatus{(*server)->ServerName(), shown, "connected",
                                           static_cast<int>((*server)->ServerTools().size())});
    out.servers.push_back(std::move(*server));
  }
  return out;
}

// --- Protocol pieces ---

json McpInitializeParams() {
  return json{{"capabilities", json::object()},
              {"clientInfo", json{{"name", "ferrow-runner"}, {"version", "1.0"}}},
              {"protocolVersion", kMcpProtocolVersion}};
}

// An absent or null id leaves id empty, as for a notification; string or fractional ids fail. A
// "result" member counts even when null, so has_result is true and the null result reaches
// parseToolResult as "(no output)".
Result<McpMessage> DecodeMcpMessage(std::string_view text) {
  auto j = jsonx::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("not a JSON-RPC message: {}", jsonx::KindName(*j));
  McpMessage m;
  if (const json* id = jsonx::Find(*j, "id"); id != nullptr && !id->is_null()) {
    if (id->is_number_integer()) {
      // Unsigned values above INT64_MAX are rejected before the signed read, which would otherwise
      // wrap them into a negative id that could match no request.
      if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Failf("id out of range");
      }
      m.id = id->get<int64_t>();
    } else {
      return Failf("id is a {}, not an integer", jsonx::KindName(*id));
    }
  }
  if (const json* r = jsonx::Find(*j, "result"); r != nullptr) {
    m.has_result = true;
    // The parsed document is local, so its result can be moved out instead of copied.
    m.result = std::move((*j)["result"]);
  }
  if (const json* e = jsonx::Find(*j, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return Failf("error is a {}, not an object", jsonx::KindName(*e));
    m.has_error = true;
    if (const json* c = jsonx::Find(*e, "code"); c != nullptr && !c->is_null()) {
      if (!c->is_number_integer()) return Failf("error code is not an integer");
      m.error_code = c->get<int64_t>();
    }
    if (const json* msg = jsonx::Find(*e, "message"); msg != nullptr && !msg->is_null()) {
      if (!msg->is_string()) return Failf("error message is not a text");
      m.error_message = msg->get<std::string>();
    }
  }
  if (const json* meth = jsonx::Find(*j, "method"); meth != nullptr && !meth->is_null()) {
    if (!meth->is_string()) return Failf("method is not a text");
    m.method = meth->get<std::string>();
  }
  return m;
}

Error McpRpcError(int64_t code, const std::string& message) { return Errorf("rpc error {}: {}", code, message); }

// Returns empty rather than failing when the answer or serverInfo is not an object or the name is
// missing or not a string.
std::string McpServerInfoName(const json& result) {
  if (!result.is_object()) return "";
  const json* info = jsonx::Find(result, "serverInfo");
  if (info == nullptr || !info->is_object()) return "";
  const std::string* name = jsonx::FindString(*info, "name");
  return name != nullptr ? *name : "";
}

std::string McpServerNameFor(const std::string& entry_name, const json& init_result, const std::string& fallback) {
  if (!entry_name.empty()) return entry_name;
  if (std::string n = McpServerInfoName(init_result); !n.empty()) return n;
  return fallback;
}

namespace {

// A text member as a typed decoder reads it: absent or null is empty.
bool TextMember(const json& obj, const char* key, std::string* out) {
  const json* v = jsonx::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

Result<mcpTool> DecodeTool(const json& t) {
  mcpTool tool;
  // A null element of the list becomes a tool with empty name, description and null schema, and is
  // still appended by McpListTools.
  if (t.is_null()) return tool;
  if (!t.is_object()) return Failf("a tool is a {}, not an object", jsonx::KindName(t));
  if (!TextMember(t, "name", &tool.Name)) return Failf("a tool's name is not a text");
  if (!TextMember(t, "description", &tool.Description)) return Failf("a tool's description is not a text");
  if (const json* s = jsonx::Find(t, "inputSchema"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return Failf("the input schema of tool {} is not an object", tool.Name);
    tool.InputSchema = *s;
  }
  return tool;
}

}  // namespace

// The first request sends {}, each later one {"cursor": c}. Example: answers carrying cursors "a"
// then "b" then none make three calls and return all their tools in order. A null answer counts as
// a last page with no tools. Any error discards the tools gathered so far.
Result<std::vector<mcpTool>> McpListTools(const McpCallFn& call) {
  std::vector<mcpTool> tools;
  json params = json::object();
  for (int page = 0; page < kMcpMaxToolPages; ++page) {
    auto r = call("tools/list", params);
    if (!r) return Fail(r.error());
    if (!r->is_object() && !r->is_null()) return Failf("invalid tools/list answer: {}", jsonx::KindName(*r));
    std::string cursor;
    if (r->is_object()) {
      if (const json* list = jsonx::Find(*r, "tools"); list != nullptr && !list->is_null()) {
        if (!list->is_array()) return Failf("invalid tools/list answer: tools is a {}", jsonx::KindName(*list));
        for (const auto& t : *list) {
          auto tool = DecodeTool(t);
          if (!tool) return Fail(Wrap(tool.error(), "invalid tools/list answer"));
          tools.push_back(std::move(*tool));
        }
      }
      if (!TextMember(*r, "nextCursor", &cursor)) return Failf("invalid tools/list answer: nextCursor is not a text");
    }
    if (cursor.empty()) return tools;
    params = json{{"cursor", cursor}};
  }
  // Reached only when page kMcpMaxToolPages still handed out a cursor.
  return Failf("tools/list: more than {} pages", kMcpMaxToolPages);
}

Result<std::vector<mcpTool>> McpListToolsWithin(const Context& ctx, std::chrono::milliseconds timeout,
                                                const McpCtxCallFn& call) {
  Context list_ctx = ctx.with_timeout(timeout);
  // Every page runs under the one bounded context, so the timeout covers the whole listing, not
  // each page.
  auto tools = McpListTools([&](const std::string& method, const json& params) { return call(list_ctx, method, params); });
  if (tools) return tools;
  // Only when the parent context is still live but the bounded one ended is the failure reported
  // as a timeout; a cancelled parent or a server error is wrapped as "tools/list: ..." instead.
  if (!ctx.done() && list_ctx.done()) return Failf("tools/list: timed out after {}", gotext::FormatDuration(timeout));
  return Fail(Wrap(tools.error(), "tools/list"));
}

// Cases in order: no result gives one empty text; null gives "(no output)"; a non-object, a
// non-array content, a non-object item or a mistyped member gives the whole result as one JSON
// text; isError true fails; otherwise each item becomes a text or an image.
Result<ToolOutput> parseToolResult(bool has_result, const json& result) {
  auto text = [](std::string t) { return ToolOutput{ToolContent::Text(std::move(t))}; };
  // Marshals the whole result so an answer of unexpected shape still reaches the caller as text
  // rather than failing.
  auto raw = [&] { return text(has_result ? jsonx::Marshal(result) : std::string()); };
  if (!has_result) return raw();
  if (result.is_null()) return text("(no output)");
  if (!result.is_object()) return raw();
  struct Item {
    std::string type, text, data, mime;
  };
  std::vector<Item> items;
  if (const json* c = jsonx::Find(result, "content"); c != nullptr && !c->is_null()) {
    if (!c->is_array()) return raw();
    for (const auto& it : *c) {
      Item item;
      // A null item stays an Item with every member empty, so it later becomes one empty text.
      if (!it.is_null()) {
        if (!it.is_object()) return raw();
        if (!TextMember(it, "type", &item.type) || !TextMember(it, "text", &item.text) ||
            !TextMember(it, "data", &item.data) || !TextMember(it, "mimeType", &item.mime)) {
          return raw();
        }
      }
      items.push_back(std::move(item));
    }
  }
  bool is_error = false;
  if (const json* e = jsonx::Find(result, "isError"); e != nullptr && !e->is_null()) {
    if (!e->is_boolean()) return raw();
    is_error = e->get<bool>();
  }
  // Only texts are gathered: items text "a", an image, text "b" fail with "tool error: a; b"; with
  // no texts the message ends after the colon.
  if (is_error) {
    std::vector<std::string> texts;
    for (const auto& it : items) {
      if (!it.text.empty()) texts.push_back(it.text);
    }
    return Failf("tool error: {}", text::Join(texts, "; "));
  }
  ToolOutput out;
  for (auto& it : items) {
    // Any type other than "image", including an empty or unknown one, is passed on as its text
    // member, which may be empty.
    if (it.type == "image") {
      out.push_back(ToolContent::Image(std::move(it.data), std::move(it.mime)));
    } else {
      out.push_back(ToolContent::Text(std::move(it.text)));
    }
  }
  // Also reached when content is absent or an empty array.
  if (out.empty()) return text("(no output)");
  return out;
}

}  // namespace ferrow::mcp
