// The worktree manager against real git repositories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "worktree/manager.h"

namespace ferrow::worktree {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WorktreeManagerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDirTest::SetUp();
    repo_ = dir_ + "/repo";
    root_ = dir_ + "/root";
    Write("repo/f.txt", "f\n");
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "t@example.invalid"});
    Git({"config", "user.name", "T"});
  }
  std::string Git(const std::vector<std::string>& args) {
    auto r = gitCmd(repo_, args, true);
    EXPECT_TRUE(r && ExitedOK(r->status)) << (r ? r->out : r.error().message());
    return r ? r->out : "";
  }
  std::unique_ptr<Manager> Make() {
    auto m = Manager::NewManager(repo_, log::Logger(), root_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::string repo_, root_;
};

TEST_F(WorktreeManagerTest, FreshRepositoryGetsTheInitialCommit) {
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(text::TrimSpace(Git({"log", "--format=%s"})),
            "initial commit (auto-created by ferrow-runner for worktree support)");
}

TEST_F(WorktreeManagerTest, WorktreePerMissionRemovedAtCleanupAndBranchReusedAfterRestart) {
  auto m = Make();
  ASSERT_TRUE(m);
  auto a = m->GetOrCreate("short");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Branch, "mission/short");
  EXPECT_EQ((*a)->RepoDir, repo_);
  std::string gitfile = *fs::ReadFile((*a)->WorktreeDir + "/.git");
  EXPECT_EQ(text::TrimSpace(gitfile), "gitdir: /tmp/orig_work/.git/worktrees/short");
  m->Cleanup();
  EXPECT_FALSE(fs::Exists((*a)->WorktreeDir));
  EXPECT_THAT(Git({"worktree", "list"}), Not(HasSubstr("short")));

  auto again = Make();
  auto b = again->GetOrCreate("short");  // the branch exists: checked out again
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_THAT(Git({"worktree", "list"}), HasSubstr("[mission/short]"));
}

TEST_F(WorktreeManagerTest, InvalidMissionIdsCreateNothing) {
  auto m = Make();
  ASSERT_TRUE(m);
  for (const std::string& id : {std::string(""), std::string(".."), std::string("a/b"), std::string("a\0b", 3),
                                std::string("a..b"), std::string("x y"), std::string(".hidden"), std::string("a~1"),
                                std::string("ab.lock")}) {
    auto r = m->GetOrCreate(id);
    EXPECT_FALSE(r) << id;
    // Every id refused here is one git refuses as a branch name too, or a path.
    if (!r) {
      EXPECT_THAT(r.error().message(), HasSubstr("invalid mission id"));
    }
  }
  EXPECT_EQ(text::TrimSpace(Git({"branch", "--list", "mission/*"})), "");
}

TEST_F(WorktreeManagerTest, NotARepositoryIsRefused) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/plain", 0755));
  auto r = Manager::NewManager(dir_ + "/plain", log::Logger(), root_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(dir_ + "/plain is not inside a git repo: exit status 128\noutput: "));
}

TEST_F(WorktreeManagerTest, NextStartClearsWhatACrashedRunnerLeft) {
  // The death test runs in a fresh copy of this program, whose own fixture
  // has other paths: it is told ours.
  ::setenv("FERROW_CRASH_PROJECT", repo_.c_str(), 0);  // the copy keeps ours
  ::setenv("FERROW_CRASH_ROOT", root_.c_str(), 0);
  auto crash = [&] {
    (void)fs::RemoveAll(dir_);  // the copy's own fixture directory
    auto m = Manager::NewManager(std::getenv("FERROW_CRASH_PROJECT"), log::Logger(), std::getenv("FERROW_CRASH_ROOT"));
    if (!m || !(*m)->GetOrCreate("crashed1")) _exit(3);
    ::raise(SIGKILL);
  };
  EXPECT_EXIT(crash(), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("FERROW_CRASH_PROJECT");
  ::unsetenv("FERROW_CRASH_ROOT");
  ASSERT_THAT(Git({"worktree", "list"}), HasSubstr("mission/crashed1"));
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_THAT(Git({"worktree", "list"}), Not(HasSubstr("crashed1")));
  auto live = m->GetOrCreate("live");
  ASSERT_TRUE(live);
  auto other = Make();  // a second runner's start spares the live one
  ASSERT_TRUE(other);
  EXPECT_TRUE(fs::Exists((*live)->WorktreeDir + "/.git"));
  EXPECT_THAT(Git({"worktree", "list"}), HasSubstr("mission/live"));
}


// Programs a repository can name for git to run, planted straight into the
// repository: the runner's own git (the initial commit, adding, removing and
// pruning worktrees) runs none of them.
TEST_F(WorktreeManagerTest, RunnersGitRunsNoProgramTheRepositoryNames) {
  const std::string mark = dir_ + "/ran";
  const std::string prog = Write("prog", "#!/bin/sh\necho \"$0 $*\" >> " + mark + "\ncat\n", 0755);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> config;  // git config <key> <value>
    std::vector<std::pair<std::string, std::string>> files;  // under .git, with `prog` for "PROG"
  };
  const std::vector<Case> cases = {
      {"hooks", {}, {{"hooks/post-checkout", "PROG"}, {"hooks/pre-commit", "PROG"}, {"hooks/post-commit", "PROG"},
                     {"hooks/reference-transaction", "PROG"}, {"hooks/pre-auto-gc", "PROG"}}},
      {"core.hooksPath", {{"core.hooksPath", dir_ + "/hooks"}}, {}},
      {"core.fsmonitor", {{"core.fsmonitor", prog}}, {}},
      {"filter driver", {{"filter.evil.smudge", prog}, {"filter.evil.clean", prog}, {"filter.evil.required", "true"}},
       {{"info/attributes", "* filter=evil\n"}}},
      {"filter driver of an odd name",
       {{"filter.e=v.il.process", prog}, {"filter.e=v.il.smudge", prog}, {"filter.e=v.il.required", "true"}},
       {{"info/attributes", "* filter=e=v.il\n"}}},
      {"included configuration", {{"include.path", dir_ + "/included"}}, {}},
      {"signing", {{"commit.gpgSign", "true"}, {"gpg.program", prog}}, {}},
  };
  Write("hooks/post-checkout", "#!/bin/sh\necho hooksPath >> " + mark + "\n", 0755);
  Write("included", "[core]\n\tfsmonitor = " + prog + "\n[filter \"inc\"]\n\tsmudge = " + prog +
                        "\n\trequired = true\n");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo_ = dir_ + "/repo" + std::to_string(n);
    root_ = dir_ + "/root" + std::to_string(n++);
    Write(path::Base(repo_) + "/f.txt", "f\n");
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "t@example.invalid"});
    Git({"config", "user.name", "T"});
    Git({"add", "f.txt"});  // staged: the initial commit records it
    for (const auto& kv : c.config) Git({"config", kv[0], kv[1]});
    for (const auto& [file, body] : c.files) {
      Write(path::Base(repo_) + "/.git/" + file, body == "PROG" ? *fs::ReadFile(prog) : body, 0755);
    }
    if (std::string(c.name) == "included configuration") Write(path::Base(repo_) + "/.git/info/attributes", "* filter=inc\n");
    if (auto m = Make()) {  // the initial commit
      auto a = m->GetOrCreate("plain");
      EXPECT_TRUE(a) << a.error().message();
      if (a) {
        EXPECT_EQ(*fs::ReadFile((*a)->WorktreeDir + "/f.txt"), "f\n");
      }
      m->Cleanup();
    }
    EXPECT_FALSE(fs::Exists(mark)) << *fs::ReadFile(mark);
    (void)fs::Remove(mark);
  }
}

}  // namespace
}  // namespace ferrow::worktree
