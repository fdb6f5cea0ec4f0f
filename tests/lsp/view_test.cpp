// The lsp skill of an isolated mission reads and writes the mission's files
// as the mission's shell sees them: a link the mission planted in its view
// is followed inside the view (an absolute target in the project names the
// mission's copy), and one that leads out of the view is refused, for every
// read (the opened document, the symbol lookup, formatting) and for
// formatting's write. The mission here is an overlay or worktree record over
// a plain directory; the fake server runs unconfined (its confinement is not
// what these tests look at).

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "skills/lsp.h"
#include "skills/workdir.h"
#include "support/temp_dir.h"

namespace ferrow::skills {
namespace {

constexpr const char* kOutside = "symbolic link leads outside the mission's view";

class LspViewTest : public ferrow::testing::TempDirTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (auto why = ferrow::testing::NodeInteropSkipReason({}); why) GTEST_SKIP() << *why;
    proj_ = dir_ + "/proj";
    view_ = dir_ + "/view";
    real_main_ = Write("proj/main.py", "real = 1\n");
    Write("view/main.py", "mission = 1\n");
    secret_ = Write("outside/secret.py", "secret = 1\n");
    // What a mission plants in its view: the project's real main.py by its
    // absolute path, and a file outside the project.
    ASSERT_EQ(::symlink(real_main_.c_str(), (view_ + "/link.py").c_str()), 0);
    ASSERT_EQ(::symlink(secret_.c_str(), (view_ + "/out.py").c_str()), 0);
    // The scripted server answers formatting at once (its release is there).
    Write("shared/release");
    lsp::ManagerOptions opts;
    opts.auto_install = false;
    opts.client_timeouts = lsp::testing::ShortTimeouts();
    opts.servers["python"] =
        lsp::ServerConfig{"node", {lsp::testing::FakeServerScript(), "format", dir_ + "/shared"}, "python"};
    opts.confinement = [](const Context&) { return std::optional<lsp::Confinement>(); };
    skill_ = NewLSPSkill(proj_, logs_.logger, opts);
  }
  Context MissionCtx() const {
    Context ctx = WithMissionID(Context::Background(), "m1");
    if (std::string(GetParam()) == "overlay") {
      auto m = std::make_shared<overlay::Mission>();
      m->ID = "m1";
      m->BaseDir = proj_;
      m->MergedDir = view_;
      return WithOverlay(ctx, m);
    }
    auto m = std::make_shared<worktree::Mission>();
    m->ID = "m1";
    m->RepoDir = proj_;
    m->WorktreeDir = view_;
    return WithWorktree(ctx, m);
  }
  // The tool's text, or "ERROR: " and the error.
  std::string Call(json args) {
    auto r = skill_->Execute(MissionCtx(), args);
    return r ? (*r)[0].Text : "ERROR: " + r.error().message();
  }

  lsp::testing::Logs logs_;
  std::shared_ptr<LSPSkill> skill_;
  std::string proj_, view_, real_main_, secret_;
};

TEST_P(LspViewTest, FormattingThroughALinkToTheProjectFormatsTheMissionsCopy) {
  std::string out = Call({{"method", "formatting"}, {"file", proj_ + "/link.py"}});
  EXPECT_NE(out.find("\"formatted\": true"), std::string::npos) << out;
  EXPECT_EQ(fs::ReadFile(real_main_).value_or(""), "real = 1\n") << "the real project's file was rewritten";
  EXPECT_EQ(fs::ReadFile(view_ + "/main.py").value_or(""), "# formatted\nmission = 1\n");
  EXPECT_TRUE(fs::Lstat(view_ + "/link.py") && S_ISLNK(fs::Lstat(view_ + "/link.py")->st_mode));
}

TEST_P(LspViewTest, DocumentsAreReadInTheView) {
  std::string out = Call({{"method", "hover"}, {"file", proj_ + "/link.py"}, {"line", 0}, {"character", 0}});
  auto echoed = jsonx::Parse(out);
  ASSERT_TRUE(echoed) << out;
  EXPECT_EQ((*echoed)["contents"]["document"], "mission = 1\n") << out;
}

// Every way the skill reads or writes a file refuses the link out of the
// view, with the file skills' message, and leaves the file it names alone.
TEST_P(LspViewTest, LinksOutOfTheViewAreRefused) {
  const std::string out_py = proj_ + "/out.py";
  const std::vector<json> requests = {
      {{"method", "formatting"}, {"file", out_py}},
      {{"method", "hover"}, {"file", out_py}, {"line", 0}, {"character", 0}},
      {{"method", "hover"}, {"file", out_py}, {"symbol", "secret"}},
      {{"method", "documentSymbols"}, {"file", out_py}},
      {{"method", "diagnostics"}, {"file", out_py}},
      {{"method", "codeAction"}, {"file", out_py}, {"startLine", 0}, {"startCharacter", 0}, {"endLine", 0},
       {"endCharacter", 1}},
      {{"method", "callHierarchy"}, {"file", out_py}, {"line", 0}, {"character", 0}, {"direction", "incoming"}},
      {{"method", "definition"}, {"file", out_py}, {"line", 0}, {"character", 0}},
      {{"method", "rename"}, {"file", out_py}, {"line", 0}, {"character", 0}, {"newName", "x"}},
  };
  for (const json& r : requests) {
    std::string out = Call(r);
    EXPECT_TRUE(out.starts_with("ERROR: ")) << r.dump() << "\n" << out;
    EXPECT_NE(out.find(kOutside), std::string::npos) << r.dump() << "\n" << out;
    EXPECT_EQ(out.find("secret = 1"), std::string::npos) << r.dump() << "\n" << out;
  }
  EXPECT_EQ(fs::ReadFile(secret_).value_or(""), "secret = 1\n");
}

INSTANTIATE_TEST_SUITE_P(Missions, LspViewTest, ::testing::Values("overlay", "worktree"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace ferrow::skills
