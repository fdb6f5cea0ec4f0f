// The MCP pieces both transports share: entries, records, result conversion,
// and the tails of a child's streams.
#include "mcp/client.h"

#include <gtest/gtest.h>

#include "base/jsonrpc.h"
#include "mcp/stdio.h"

namespace ferrow::mcp {
namespace {

TEST(McpEntry, Grammar) {
  struct Case {
    std::string entry, name, command;
    bool http;
  } cases[] = {
      {"fs:npx -y server-filesystem /tmp", "fs", "npx -y server-filesystem /tmp", false},
      {"npx -y server-filesystem /tmp", "", "npx -y server-filesystem /tmp", false},
      {"https://example.com/mcp", "", "https://example.com/mcp", true},
      {"http://127.0.0.1:9/mcp", "", "http://127.0.0.1:9/mcp", true},
      {"docs:https://example.com/mcp", "docs", "https://example.com/mcp", true},
      {"node server.js --url=http://x/y", "", "node server.js --url=http://x/y", false},
      {"./bin/srv:8080", "", "./bin/srv:8080", false},
      {":odd", "", ":odd", false},
      {"docs: https://example.com/mcp", "docs", " https://example.com/mcp", false},
  };
  for (const auto& c : cases) {
    McpEntry e = ParseMcpEntry(c.entry);
    EXPECT_EQ(e.name, c.name) << c.entry;
    EXPECT_EQ(e.command, c.command) << c.entry;
    EXPECT_EQ(e.http, c.http) << c.entry;
  }
}

TEST(McpEntry, RedactedAddressHasNoUserInfoOrQuery) {
  EXPECT_EQ(RedactMcpAddress("https://user:secret@example.com:8443/mcp?key=abc&token=t#frag"),
            "https://example.com:8443/mcp");
  EXPECT_EQ(RedactMcpAddress("node server.js"), "node server.js");
}

TEST(McpRecords, RequestAndNotificationBytes) {
  EXPECT_EQ(jsonrpc::Encode(7, "tools/call", json{{"name", "echo"}, {"arguments", {{"b", 1}, {"a", "<"}}}}),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"a":"\u003c","b":1},"name":"echo"}})");
  EXPECT_EQ(jsonrpc::Encode(std::nullopt, "notifications/initialized"),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(jsonx::Marshal(McpInitializeParams()),
            R"({"capabilities":{},"clientInfo":{"name":"ferrow-runner","version":"1.0"},"protocolVersion":"2024-11-05"})");
}

TEST(McpRecords, DecodeRefusesNonIntegerIds) {
  EXPECT_FALSE(DecodeMcpMessage(R"({"id":"1","result":{}})"));
  EXPECT_FALSE(DecodeMcpMessage("[1]"));
  auto m = DecodeMcpMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->id, 3);
  EXPECT_TRUE(m->has_error);
  EXPECT_EQ(McpRpcError(m->error_code, m->error_message).message(), "rpc error -32601: nope");
}

TEST(McpResult, Conversion) {
  auto convert = [](const char* raw) { return parseToolResult(true, json::parse(raw)); };
  auto text = [](std::string t) { return ToolOutput{ToolContent::Text(std::move(t))}; };
  auto r = convert(R"({"content":[],"isError":false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text("(no output)"));

  r = convert(R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AAA","mimeType":"image/png"},{"type":"text","text":"b"}],"isError":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool error: a; b");

  r = convert(R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"AAA","mimeType":"image/png"},{"type":"resource"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], ToolContent::Text("hi"));
  EXPECT_EQ((*r)[1], ToolContent::Image("AAA", "image/png"));
  EXPECT_EQ((*r)[2], ToolContent::Text(""));

  // An answer of another shape is passed on as its JSON text.
  r = convert(R"({"content":"oops"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text(R"({"content":"oops"})"));
}

TEST(McpListing, PagesUntilEmptyCursorWithABound) {
  std::vector<json> params_seen;
  int page = 0;
  auto tools = McpListTools([&](const std::string&, const json& p) -> Result<json> {
    params_seen.push_back(p);
    ++page;
    if (page == 1) return json::parse(R"({"tools":[{"name":"a"}],"nextCursor":"c1"})");
    return json::parse(R"({"tools":[{"name":"b","inputSchema":{"type":"object"}}],"nextCursor":""})");
  });
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[1].Name, "b");
  EXPECT_EQ(params_seen[0], json::object());
  EXPECT_EQ(params_seen[1], json({{"cursor", "c1"}}));

  int calls = 0;
  auto endless = McpListTools([&](const std::string&, const json&) -> Result<json> {
    ++calls;
    return json{{"tools", json::array()}, {"nextCursor", "again" + std::to_string(calls)}};
  });
  EXPECT_FALSE(endless);
  EXPECT_EQ(calls, kMcpMaxToolPages);
}

TEST(McpTails, BoundedWithTruncationMark) {
  boundedBuffer out(kMcpTailBytes), err(kMcpTailBytes);
  EXPECT_EQ(formatCrashOutput(out, err), "");
  err.Write(std::string(20000, 'x'));
  err.Write("  END\n");
  std::string s = err.String();
  EXPECT_TRUE(s.starts_with("...(truncated)..."));
  EXPECT_EQ(s.size(), std::string("...(truncated)...").size() + kMcpTailBytes);
  out.Write("  partial line ");
  std::string crash = formatCrashOutput(out, err);
  EXPECT_TRUE(crash.starts_with("\nstdout: partial line\nstderr: ...(truncated)...")) << crash;
  EXPECT_TRUE(crash.ends_with("x  END")) << crash;
}

}  // namespace
}  // namespace ferrow::mcp
