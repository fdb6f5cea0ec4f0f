// The MCP client against the real reference servers (npm packages pinned in
// tests/interop): server-everything over stdio and streamable HTTP,
// server-filesystem over stdio, and the whole set-up of --mcp entries.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/process.h"
#include "mcp/http.h"
#include "mcp/stdio.h"
#include "skills/mcp_skill.h"
#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow::mcp {
namespace {

// Through the skills, as the platform calls them.
using skills::McpSkill;
using skills::NewMcpSkills;
using skills::TextResult;

constexpr const char* kEverything = "@modelcontextprotocol/server-everything";
constexpr const char* kFilesystem = "@modelcontextprotocol/server-filesystem";

std::string Everything() { return testing::InteropDir() + "/node_modules/" + kEverything + "/dist/index.js"; }

const McpSkill* FindSkill(const std::vector<std::shared_ptr<McpSkill>>& skills, const std::string& name) {
  for (const auto& s : skills) {
    if (s->Name() == name) return s.get();
  }
  return nullptr;
}

void CheckEverything(const std::shared_ptr<McpServer>& server, const std::string& group) {
  auto skills = NewMcpSkills(server);
  auto* echo = FindSkill(skills, group + "__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->SkillGroup(), group);
  EXPECT_EQ(echo->ToolName(), "echo");
  EXPECT_EQ(echo->Schema()["required"], json::array({"message"}));
  auto r = const_cast<McpSkill*>(echo)->Execute(
      Context(), json{{"message", "hello"}, {"mission_id", "m1"}, {"tool_call_id", "t1"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, TextResult("Echo: hello"));

  auto* image = FindSkill(skills, group + "__get-tiny-image");
  ASSERT_NE(image, nullptr);
  auto img = const_cast<McpSkill*>(image)->Execute(Context(), json::object());
  ASSERT_TRUE(img) << img.error().message();
  bool found = false;
  for (const auto& b : *img) {
    if (b.Type != "image") continue;
    found = true;
    EXPECT_EQ(b.MimeType, "image/png");
    EXPECT_EQ(b.SourceType, "base64");
    EXPECT_TRUE(b.Data.starts_with("iVBORw0KGgo")) << b.Data.substr(0, 16);
  }
  EXPECT_TRUE(found);
}

TEST(McpInterop, EverythingOverStdio) {
  if (auto why = testing::NodeInteropSkipReason({kEverything})) GTEST_SKIP() << *why;
  auto s = newMcpStdioServer(Context(), "node " + Everything() + " stdio", "", log::Logger());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->ServerName(), "mcp-servers/everything");
  CheckEverything(*s, "mcp-servers/everything");
  (*s)->Close();
}

TEST(McpInterop, EverythingOverStreamableHTTP) {
  if (auto why = testing::NodeInteropSkipReason({kEverything})) GTEST_SKIP() << *why;
  ProcessOptions o;
  o.argv = {"node", "--import", testing::InteropDir() + "/print_port.mjs", Everything(), "streamableHttp"};
  o.env_add = {"PORT=0"};
  o.err = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  auto kill = Defer([server = *p] {
    server->Signal(SIGKILL);
    server->Wait();
  });
  std::string got;
  auto until = SteadyClock::now() + std::chrono::seconds(20);
  while (got.find("PORT ") == std::string::npos || got.find('\n', got.find("PORT ")) == std::string::npos) {
    ASSERT_LT(SteadyClock::now(), until) << got;
    pollfd fd{(*p)->stderr_fd(), POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read((*p)->stderr_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t at = got.find("PORT ") + 5;
  std::string url = "http://127.0.0.1:" + got.substr(at, got.find('\n', at) - at) + "/mcp";
  auto c = newMcpHttpClient(Context(), url, "every", log::Logger());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->SessionID().empty());
  CheckEverything(*c, "every");
}

class McpFilesystem : public testing::TempDirTest {};

TEST_F(McpFilesystem, ReadsAFileOverStdio) {
  if (auto why = testing::NodeInteropSkipReason({kFilesystem})) GTEST_SKIP() << *why;
  std::string file = Write("notes.txt", "line one\nline two\n");
  std::string cmd = "fs:node " + testing::InteropDir() + "/node_modules/" + kFilesystem + "/dist/index.js " + dir_;
  auto started = StartMCPServers(Context(), {cmd, "   ", "broken:/nonexistent/mcp-server"}, log::Logger());
  ASSERT_EQ(started.statuses.size(), 3u);
  EXPECT_EQ(started.statuses[0].Status, "connected");
  EXPECT_EQ(started.statuses[0].Name, "fs");
  EXPECT_GT(started.statuses[0].ToolCount, 3);
  EXPECT_EQ(started.statuses[1].Status, "failed: empty command");
  EXPECT_EQ(started.statuses[2].Name, "broken");
  EXPECT_TRUE(started.statuses[2].Status.starts_with("failed: start: ")) << started.statuses[2].Status;
  ASSERT_EQ(started.servers.size(), 1u);
  auto skills = NewMcpSkills(started.servers[0]);
  const McpSkill* read = FindSkill(skills, "fs__read_text_file");
  if (read == nullptr) read = FindSkill(skills, "fs__read_file");
  ASSERT_NE(read, nullptr);
  auto r = const_cast<McpSkill*>(read)->Execute(Context(), json{{"path", file}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_NE((*r)[0].Text.find("line two"), std::string::npos) << (*r)[0].Text;
  auto outside = const_cast<McpSkill*>(read)->Execute(Context(), json{{"path", "/etc/passwd"}});
  EXPECT_FALSE(outside);  // the server's own refusal, as a tool error
  started.servers[0]->Close();
}

}  // namespace
}  // namespace ferrow::mcp
