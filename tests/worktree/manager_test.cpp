// The worktree manager against real git repositories.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "sandbox/landlock.h"
#include "support/swapper.h"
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

// What a mission left uncommitted goes with its worktree at clean-up: a
// warning names the mission, its branch and how many files git counts as
// changed there; a mission whose work is committed gets none.
TEST_F(WorktreeManagerTest, CleanupWarnsOfUncommittedChangesItDrops) {
  Git({"add", "f.txt"});  // in the initial commit: a change to it counts once
  log::MemorySink sink;
  auto made = Manager::NewManager(repo_, log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()), root_);
  ASSERT_TRUE(made) << made.error().message();
  auto& m = *made;
  auto dirty = m->GetOrCreate("dirty-mission");
  auto clean = m->GetOrCreate("clean001");
  ASSERT_TRUE(dirty && clean);
  const std::string wt = (*dirty)->WorktreeDir;
  ASSERT_TRUE(fs::WriteFile(wt + "/f.txt", "changed\n", 0644));
  ASSERT_TRUE(fs::WriteFile(wt + "/new.txt", "new\n", 0644));
  ASSERT_TRUE(fs::MkdirAll(wt + "/sub/deeper", 0755));
  ASSERT_TRUE(fs::WriteFile(wt + "/sub/deeper/one.txt", "1\n", 0644));
  ASSERT_TRUE(fs::WriteFile(wt + "/sub/two.txt", "2\n", 0644));
  // Committed work is no loss: it stays on the branch.
  const std::string cwt = (*clean)->WorktreeDir;
  ASSERT_TRUE(fs::WriteFile(cwt + "/done.txt", "done\n", 0644));
  auto in_worktree = [&](const std::string& dir, const std::shared_ptr<const Mission>& mission,
                         std::vector<std::string> args) {
    args.insert(args.begin(), {"--git-dir=" + repo_ + "/.git/worktrees/" + mission->RecordName, "--work-tree=" + dir});
    auto r = gitCmd(dir, args, true);
    EXPECT_TRUE(r && ExitedOK(r->status)) << (r ? r->out : r.error().message());
    return r ? r->out : "";
  };
  in_worktree(cwt, *clean, {"add", "done.txt"});
  in_worktree(cwt, *clean, {"commit", "-q", "-m", "done"});
  // git's own count of what the worktree holds uncommitted, every file.
  std::string status = in_worktree(wt, *dirty, {"status", "--porcelain", "--untracked-files=all"});
  const int64_t want = std::count(status.begin(), status.end(), '\n');
  ASSERT_EQ(want, 4) << status;

  m->Cleanup();
  EXPECT_FALSE(fs::Exists(wt));
  auto warned = sink.find("Dropped uncommitted changes of a mission's worktree");
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(sink.lines());
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["mission_id"], "dirty-mission");
  EXPECT_EQ(warned[0]["branch"], "mission/dirty-mi");
  EXPECT_EQ(warned[0]["changed_files"], want);
  EXPECT_EQ(warned[0]["worktree"], wt);
  // The clean mission's commit is on its branch.
  EXPECT_EQ(text::TrimSpace(Git({"log", "-1", "--format=%s", "mission/clean001"})), "done");
}

TEST_F(WorktreeManagerTest, InvalidMissionIdsCreateNothing) {
  auto m = Make();
  ASSERT_TRUE(m);
  for (const std::string& id : {std::string(""), std::string(".."), std::string("a/b"), std::string("a\0b", 3),
                                std::string("a..b"), std::string("x y"), std::string(".hidden"), std::string("a~1"),
                                std::string("ab.lock"), std::string(256, 'l')}) {
    auto r = m->GetOrCreate(id);
    EXPECT_FALSE(r) << id;
    // Every id refused here is one git refuses as a branch name too, or a path.
    if (!r) {
      EXPECT_THAT(r.error().message(), HasSubstr("invalid mission id"));
    }
  }
  EXPECT_EQ(text::TrimSpace(Git({"branch", "--list", "mission/*"})), "");
  EXPECT_FALSE(fs::Exists(repo_ + "/.git/worktrees/" + std::string(256, 'l')));
  EXPECT_FALSE(fs::Exists(m->instanceDir() + "/" + std::string(256, 'l')));
  // The longest id that is one path element still gets its worktree.
  auto longest = m->GetOrCreate(std::string(255, 'l'));
  EXPECT_TRUE(longest) << longest.error().message();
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
  // Before the crash the mission had pointed its record at a decoy of its own.
  const std::string record = repo_ + "/.git/worktrees/crashed1";
  const std::string wt = path::Dir(std::string(text::TrimSpace(*fs::ReadFile(record + "/gitdir"))));
  const std::string decoy = dir_ + "/mtmp" + wt;
  Write(decoy.substr(dir_.size() + 1) + "/keep.txt", "keep\n");
  Write(decoy.substr(dir_.size() + 1) + "/.git", "gitdir: " + record + "\n");
  ASSERT_TRUE(fs::WriteFile(record + "/gitdir", dir_ + "/mtmp/" + wt + "/.git\n", 0644));
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_THAT(Git({"worktree", "list"}), Not(HasSubstr("crashed1")));
  EXPECT_FALSE(fs::Exists(wt));
  EXPECT_FALSE(fs::Exists(record));
  EXPECT_EQ(fs::ReadFile(decoy + "/keep.txt").value_or("<gone>"), "keep\n");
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
      // Applies only where the mission's worktree is checked out.
      {"configuration included on the mission's branch", {{"includeIf.onbranch:mission/**.path", dir_ + "/conditional"}},
       {{"info/attributes", "* filter=cond\n"}}},
      {"configuration included in worktrees", {{"includeIf.gitdir:**/worktrees/**.path", dir_ + "/conditional"}},
       {{"info/attributes", "* filter=cond\n"}}},
      {"signing", {{"commit.gpgSign", "true"}, {"gpg.program", prog}}, {}},
  };
  Write("hooks/post-checkout", "#!/bin/sh\necho hooksPath >> " + mark + "\n", 0755);
  Write("included", "[core]\n\tfsmonitor = " + prog + "\n[filter \"inc\"]\n\tsmudge = " + prog +
                        "\n\trequired = true\n");
  Write("conditional", "[filter \"cond\"]\n\tsmudge = " + prog + "\n\tprocess = " + prog + "\n\trequired = true\n");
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

// A mission rewrites its record's "gitdir" to name a decoy of its own (in
// its temporary directory) whose path ends in the worktree's path, with a
// ".git" that names the record back. Removal must act on what the manager
// made: the decoy stays, the worktree and its record go. With the decoy's
// parent swapped, during the removal, for a link that makes the decoy's
// path the real project, the project stays too.
TEST_F(WorktreeManagerTest, RewrittenRecordNeitherRemovesTheDecoyNorTheProject) {
  Git({"add", "f.txt"});
  for (bool swap : {false, true}) {
    for (int round = 0; round < (swap ? 20 : 1); ++round) {
      SCOPED_TRACE(std::string(swap ? "swapped" : "static") + " decoy, round " + std::to_string(round));
      auto m = Make();
      ASSERT_TRUE(m);
      // Named after the project, so that the decoy's parent swapped for a
      // link to the project's parent makes the decoy's path the project.
      auto a = m->GetOrCreate(path::Base(repo_));
      ASSERT_TRUE(a) << a.error().message();
      const std::string wt = (*a)->WorktreeDir;
      const std::string record = repo_ + "/.git/worktrees/" + path::Base(repo_);
      const std::string mtmp = dir_ + "/mtmp" + std::to_string(round) + (swap ? "s" : "");
      const std::string decoy = mtmp + wt;
      Write(decoy.substr(dir_.size() + 1) + "/keep.txt", "keep\n");
      Write(decoy.substr(dir_.size() + 1) + "/.git", "gitdir: " + record + "\n");
      ASSERT_TRUE(fs::WriteFile(record + "/gitdir", mtmp + "/" + wt + "/.git\n", 0644));
      const std::string parent = path::Dir(decoy);
      ASSERT_EQ(::symlink(path::Dir(repo_).c_str(), (parent + "-link").c_str()), 0);
      {
        std::optional<testing::Swapper> swapper;
        if (swap) {
          swapper.emplace(parent, parent + "-link");
          ASSERT_GE(swapper->swaps(), 2);
        }
        m->Cleanup();
      }
      EXPECT_EQ(fs::ReadFile(repo_ + "/f.txt").value_or("<gone>"), "f\n");
      EXPECT_TRUE(fs::Exists(repo_ + "/.git/HEAD"));
      // The decoy, wherever the swaps left its parent.
      struct stat st {};
      std::string kept = ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? parent : parent + "-link";
      EXPECT_EQ(fs::ReadFile(kept + "/" + path::Base(repo_) + "/keep.txt").value_or("<gone>"), "keep\n");
      EXPECT_FALSE(fs::Exists(wt));
      EXPECT_FALSE(fs::Exists(record));
      EXPECT_THAT(Git({"worktree", "list"}), Not(HasSubstr(wt)));
      if (HasFailure()) return;
    }
  }
}

// A mission makes its worktree's ".git" a link to a file that holds the
// gitdir line, or keeps swapping its ".git" (with lines of its choosing
// before the gitdir line) and a link to a file it cannot write: the
// removal writes through neither.
TEST_F(WorktreeManagerTest, GitFileMadeALinkLeavesTheLinksTargetUntouched) {
  const std::string target = Write("outside/target", "protected\n");
  for (bool swap : {false, true}) {
    for (int round = 0; round < (swap ? 20 : 1); ++round) {
      SCOPED_TRACE(std::string(swap ? "swapped" : "static") + " link, round " + std::to_string(round));
      auto m = Make();
      ASSERT_TRUE(m);
      auto a = m->GetOrCreate("gitlink");
      ASSERT_TRUE(a) << a.error().message();
      const std::string wt = (*a)->WorktreeDir;
      const std::string line = "gitdir: /tmp/orig_work/.git/worktrees/" + (*a)->RecordName + "\n";
      if (swap) {
        ASSERT_TRUE(fs::WriteFile(wt + "/.git", "evil line of the mission's\n" + line, 0644));
      } else {
        ASSERT_TRUE(fs::WriteFile(target, line, 0644));
        ASSERT_TRUE(fs::Remove(wt + "/.git"));
      }
      ASSERT_EQ(::symlink(target.c_str(), (wt + (swap ? "/.git-link" : "/.git")).c_str()), 0);
      const std::string before = *fs::ReadFile(target);
      {
        std::optional<testing::Swapper> swapper;
        if (swap) {
          swapper.emplace(wt + "/.git", wt + "/.git-link");
          ASSERT_GE(swapper->swaps(), 2);
        }
        m->Cleanup();
      }
      EXPECT_EQ(fs::ReadFile(target).value_or("<gone>"), before);
      EXPECT_FALSE(fs::Exists(wt));
      (void)fs::WriteFile(target, "protected\n", 0644);
      if (HasFailure()) return;
    }
  }
}

// A mission plants links where the runner's git writes for the next
// mission's branch: its reflog a link to a file outside, the directory of
// the mission branches a link to a directory outside. The next mission
// still gets its worktree on a branch of the repository, and nothing is
// written outside.
TEST_F(WorktreeManagerTest, LinksPlantedInRefsAndLogsGetNoWriteOutside) {
  const std::string outside_log = Write("outside/reflog", "outside\n");
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/outside/refs", 0755));
  auto m = Make();
  ASSERT_TRUE(m);
  auto a = m->GetOrCreate("planter1");
  ASSERT_TRUE(a) << a.error().message();
  const std::string git = repo_ + "/.git";
  // Moved aside first, so the directory can become a link.
  ASSERT_EQ(::rename((git + "/refs/heads/mission").c_str(), (git + "/refs/heads/aside").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside/refs").c_str(), (git + "/refs/heads/mission").c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(git + "/logs/refs/heads/mission", 0755));
  ASSERT_EQ(::symlink(outside_log.c_str(), (git + "/logs/refs/heads/mission/victim01").c_str()), 0);

  auto b = m->GetOrCreate("victim01");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*fs::ReadFile(outside_log), "outside\n");
  EXPECT_TRUE(fs::Exists(dir_ + "/outside/refs") && !fs::Exists(dir_ + "/outside/refs/victim01"));
  struct stat st {};
  ASSERT_EQ(::lstat((git + "/refs/heads/mission/victim01").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THAT(Git({"worktree", "list"}), HasSubstr("[mission/victim01]"));
  m->Cleanup();
}

// The rule set the runner's git runs in is what stops a write through a
// link that appears after the manager's own check: with the reflog a link
// to a file outside, git's ref update in that rule set writes nothing there.
TEST_F(WorktreeManagerTest, RunnersGitCannotWriteOutsideTheGitDirectory) {
  if (sandbox::landlock::AbiVersion() < 1) GTEST_SKIP() << "the kernel has no Landlock";
  Git({"commit", "-q", "--allow-empty", "-m", "base"});
  const std::string outside_log = Write("outside/reflog", "outside\n");
  const std::string git = repo_ + "/.git";
  ASSERT_TRUE(fs::MkdirAll(git + "/logs/refs/heads/mission", 0755));
  ASSERT_TRUE(fs::MkdirAll(git + "/worktrees", 0755));
  ASSERT_EQ(::symlink(outside_log.c_str(), (git + "/logs/refs/heads/mission/x").c_str()), 0);
  fs::UniqueFd git_fd(::open(git.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(git_fd.get(), 0);
  for (GitWrites w : {GitWrites::kBookkeeping, GitWrites::kGitDir}) {
    auto rules = GitRules(w, git_fd.get(), -1);
    ASSERT_TRUE(rules && *rules) << (rules ? "no rule set" : rules.error().message());
    auto r = gitCmd(repo_, {"update-ref", "-m", "planted", "refs/heads/mission/x", "HEAD"}, true, (*rules)->fd());
    ASSERT_TRUE(r);
    EXPECT_EQ(*fs::ReadFile(outside_log), "outside\n") << r->out;
    // And what it may write, it writes.
    auto ok = gitCmd(repo_, {"update-ref", "refs/heads/mission/y", "HEAD"}, true, (*rules)->fd());
    EXPECT_TRUE(ok && ExitedOK(ok->status)) << (ok ? ok->out : ok.error().message());
    // Outside the git directory it writes nothing at all.
    auto init = gitCmd(repo_, {"init", "-q", dir_ + "/outside/made"}, true, (*rules)->fd());
    ASSERT_TRUE(init);
    EXPECT_FALSE(ExitedOK(init->status));
    EXPECT_FALSE(fs::Exists(dir_ + "/outside/made/.git"));
  }
}

// Whatever the configuration names, in any file and however it is given
// (here on the command line, which no listing of the repository's
// configuration shows), the runner's git executes git's own programs only.
TEST_F(WorktreeManagerTest, RunnersGitExecutesOnlyGitsOwnPrograms) {
  if (sandbox::landlock::AbiVersion() < 1) GTEST_SKIP() << "the kernel has no Landlock";
  Git({"commit", "-q", "--allow-empty", "-m", "base"});
  const std::string mark = dir_ + "/ran";
  const std::string prog = Write("prog", "#!/bin/sh\necho ran >> " + mark + "\n", 0755);
  auto rules = GitRules(GitWrites::kNothing, -1, -1);
  ASSERT_TRUE(rules && *rules) << (rules ? "no rule set" : rules.error().message());
  const std::vector<std::string> alias = {"-c", "alias.probe=!" + prog, "probe"};
  auto refused = gitCmd(repo_, alias, true, (*rules)->fd());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(ExitedOK(refused->status)) << refused->out;
  EXPECT_FALSE(fs::Exists(mark));
  // git itself and the programs of its exec path run.
  auto head = gitCmd(repo_, {"rev-parse", "HEAD"}, true, (*rules)->fd());
  EXPECT_TRUE(head && ExitedOK(head->status)) << (head ? head->out : head.error().message());
  auto own = gitCmd(repo_, {"sh-i18n--envsubst", "--variables", "$A"}, true, (*rules)->fd());
  EXPECT_TRUE(own && ExitedOK(own->status) && own->out == "A\n") << (own ? own->out : own.error().message());
  // Without the rule set the probe does run.
  auto ran = gitCmd(repo_, alias, true);
  ASSERT_TRUE(ran && ExitedOK(ran->status)) << (ran ? ran->out : ran.error().message());
  EXPECT_TRUE(fs::Exists(mark));
}

}  // namespace
}  // namespace ferrow::worktree
