// What a file or a server can make the runner hold for one lsp request: a
// huge (sparse) file is refused with the bound's error before it is read, an
// answer that would grow beyond the answer bound is refused, and a flood of
// diagnostics publications stays within the store's bound.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/symbolize.h"
#include "lsp/client.h"
#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "skills/lsp.h"
#include "support/temp_dir.h"

namespace ferrow::lsp {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The peak resident memory of this process so far, in bytes.
int64_t PeakRSS() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

class LspBoundsTest : public ferrow::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (auto why = ferrow::testing::NodeInteropSkipReason({}); why) GTEST_SKIP() << *why;
  }
  std::shared_ptr<skills::LSPSkill> Skill(const std::string& mode) {
    ManagerOptions opts;
    opts.auto_install = false;
    opts.client_timeouts = testing::ShortTimeouts();
    opts.servers["python"] = ServerConfig{"node", {testing::FakeServerScript(), mode, dir_}, "python"};
    return skills::NewLSPSkill(dir_, logs_.logger, opts);
  }
  // A file of `size` bytes that takes no room on disk.
  std::string Sparse(const std::string& name, int64_t size) {
    std::string p = Write(name, "def helper():\n    pass\n");
    EXPECT_EQ(::truncate(p.c_str(), size), 0) << p;
    return p;
  }
  static std::string Run(skills::LSPSkill& s, const json& args) {
    auto r = s.Execute(Context::Background().with_timeout(std::chrono::seconds(60)), args);
    return r ? (*r)[0].Text : "ERROR: " + r.error().message();
  }
  testing::Logs logs_;
};

// Every operation that reads the file refuses it with an error naming the
// bound, whatever size the file claims, and reads none of it.
TEST_F(LspBoundsTest, HugeFilesAreRefusedWithTheBoundBeforeTheyAreRead) {
  auto skill = Skill("echo");
  // The log's error lines resolve their stack traces through the symbolizer,
  // which reads the line tables of this program once: that is not what is
  // measured here.
  (void)CurrentStack("");
  const int64_t before = PeakRSS();
  for (int64_t size : {8 * kMiB + 1, 256 * kMiB, int64_t{1} << 40}) {
    std::string file = Sparse("big" + std::to_string(size) + ".py", size);
    const std::vector<json> requests = {
        {{"method", "hover"}, {"file", file}, {"line", 0}, {"character", 4}},
        {{"method", "hover"}, {"file", file}, {"symbol", "helper"}},
        {{"method", "documentSymbols"}, {"file", file}},
        {{"method", "diagnostics"}, {"file", file}},
        {{"method", "formatting"}, {"file", file}},
        {{"method", "references"}, {"file", file}, {"line", 0}, {"character", 4}},
    };
    for (const json& r : requests) {
      std::string out = Run(*skill, r);
      EXPECT_NE(out.find("file too large: " + file), std::string::npos) << r.dump() << "\n" << out.substr(0, 300);
      EXPECT_NE(out.find("8 MiB the lsp skill reads"), std::string::npos) << r.dump() << "\n" << out.substr(0, 300);
    }
  }
  // Reading any of them whole would have taken a quarter of a GiB at least.
  EXPECT_LT(PeakRSS() - before, 64 * kMiB);
  // At the bound the document goes to the server (diagnostics sends it and
  // waits for a publication that the fake never sends).
  std::string at = Write("at.py", std::string(8 * kMiB, '#'));
  EXPECT_EQ(Run(*skill, {{"method", "diagnostics"}, {"file", at}}), "null");
}

// A server's answer that the skill's indented JSON would blow up (deeply
// nested lists indent every level once more) is refused at the answer bound.
TEST_F(LspBoundsTest, AnAnswerThatGrowsBeyondTheBoundIsRefused) {
  auto skill = Skill("deep");
  std::string file = Write("a.py", "x = 1\n");
  std::string out = Run(*skill, {{"method", "hover"}, {"file", file}, {"line", 0}, {"character", 0}});
  EXPECT_EQ(out, "ERROR: LSP hover failed: answer too large: more than the 8 MiB an lsp answer may hold");
}

// A server that names a new document in each publication cannot make the
// client keep them all: the oldest go first, the store stays within its
// count and bytes, and a single oversized publication is cut to its bound.
TEST_F(LspBoundsTest, DiagnosticsFloodStaysWithinItsBound) {
  std::string file = Write("a.py", "x = 1\n");
  auto c = SimpleClient::Start("python", dir_, logs_.logger, testing::FakeServer("flood"), testing::ShortTimeouts());
  ASSERT_TRUE(c) << c.error().message();
  // The answer comes after the 25 publications: all of them have been read.
  auto h = (*c)->Hover(Context::Background(), file, 0, 0, Files());
  ASSERT_TRUE(h) << h.error().message();
  auto held = (*c)->diagnosticsHeld();
  EXPECT_LE(held.bytes, kMaxDiagnosticsBytes);
  EXPECT_LE(held.files, kMaxDiagnosticsFiles);
  EXPECT_FALSE((*c)->storedDiagnostics("/flood/0.py").has_value()) << "the oldest publication was kept";
  EXPECT_TRUE((*c)->storedDiagnostics("/flood/23.py").has_value());
  auto huge = (*c)->storedDiagnostics("/huge");
  ASSERT_TRUE(huge.has_value());
  ASSERT_TRUE(huge->is_array());
  EXPECT_FALSE(huge->empty());
  EXPECT_LE(jsonx::Marshal(*huge).size(), kMaxDiagnosticsPublication);
  EXPECT_TRUE(logs_.sink.contains("Diagnostics publication cut to its bound"));
  (void)(*c)->Close();
}

}  // namespace
}  // namespace ferrow::lsp
