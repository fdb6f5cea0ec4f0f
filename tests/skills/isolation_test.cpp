// The skills inside real mission views: fuse-overlayfs overlays and git
// worktrees made by their managers, with shell commands run through the
// isolated shell child of the real runner binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "overlay/manager.h"
#include "sandbox/landlock.h"
#include "skills/find_files.h"
#include "search/search.h"
#include "skills/grep.h"
#include "skills/patch.h"
#include "skills/read_file.h"
#include "skills/search_replace.h"
#include "skills/shell.h"
#include "skills/shell_isolated.h"
#include "skills/workdir.h"
#include "support/child_test.h"
#include "support/temp_dir.h"
#include "worktree/manager.h"

namespace ferrow::skills {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Why an isolation test cannot run here, or empty.
std::string Unsupported(bool need_fuse) {
  if (::geteuid() != 0) return "needs root (mount namespaces without a user namespace)";
  const char* bin = std::getenv("FERROW_RUNNER_BIN");
  if (bin == nullptr || !fs::Exists(bin)) return "FERROW_RUNNER_BIN does not name the runner binary";
  if (need_fuse && !overlay::CheckKernel()) return overlay::CheckKernel().error().message();
  return "";
}

std::string Text(const Result<Blocks>& r) {
  if (!r) return "ERROR: " + r.error().message();
  std::string s;
  for (const auto& b : *r) s += b.Text;
  return s;
}

class IsolationTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    kIsolatedChildProgram = std::getenv("FERROW_RUNNER_BIN") != nullptr ? std::getenv("FERROW_RUNNER_BIN") : "";
    project_ = dir_ + "/proj";
    Write("proj/src/a.txt", "alpha\n");
    Write("proj/keep.txt", "one\ntwo\n");
  }
  // A test that works in the project leaves no later test (nor a child
  // test it starts) in a directory that is gone.
  void TearDown() override {
    if (!old_cwd_.empty()) {
      EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    TempDirTest::TearDown();
  }
  Context Scoped(Context ctx) {
    MissionScope scope;
    scope.Ctx = Context::Background();
    return WithMissionScope(ctx, scope);
  }
  std::string Run(const std::shared_ptr<Skill>& s, const Context& ctx, json args) { return Text(s->Execute(ctx, args)); }
  // Runs `check` with the context of a new mission `id` of an overlay (or
  // a worktree) manager of the project, and its view's directory, from the
  // project directory; the manager cleans up after it.
  void InMission(bool overlay, const std::string& id,
                 const std::function<void(const Context&, const std::string& view_dir)>& check) {
    ASSERT_EQ(chdir(project_.c_str()), 0);
    if (overlay) {
      auto mgr = overlay::Manager::NewManager(project_, logger_);
      ASSERT_TRUE(mgr) << mgr.error().message();
      auto m = (*mgr)->GetOrCreate(id);
      ASSERT_TRUE(m) << m.error().message();
      check(Scoped(WithOverlay(Context::Background(), *m)), (*m)->MergedDir);
      (*mgr)->Cleanup();
    } else {
      auto mgr = worktree::Manager::NewManager(project_, logger_);
      ASSERT_TRUE(mgr) << mgr.error().message();
      auto m = (*mgr)->GetOrCreate(id);
      ASSERT_TRUE(m) << m.error().message();
      check(Scoped(WithWorktree(Context::Background(), *m)), (*m)->WorktreeDir);
      (*mgr)->Cleanup();
    }
  }

  log::Logger logger_;
  std::shared_ptr<Skill> shell_ = NewShellSkill(logger_);
  std::shared_ptr<Skill> patch_ = NewPatchSkill(logger_);
  std::shared_ptr<Skill> sr_ = NewSearchReplaceSkill(logger_);
  std::shared_ptr<Skill> read_ = NewReadFileSkill(logger_);
  std::shared_ptr<Skill> grep_ = NewGrepContentSkill(logger_);
  std::shared_ptr<Skill> find_ = NewFindFilesSkill(logger_);
  std::string project_;
  std::string old_cwd_;
};

std::string NewFilePatch(const std::string& p, const std::string& line) {
  return "--- /dev/null\n+++ " + p + "\n@@ -0,0 +1 @@\n+" + line + "\n";
}

TEST_F(IsolationTest, OverlayWritesStayInTheMissionsUpperLayer) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  auto mgr = overlay::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m1 = (*mgr)->GetOrCreate("m1");
  ASSERT_TRUE(m1) << m1.error().message();
  auto m2 = (*mgr)->GetOrCreate("m2");
  ASSERT_TRUE(m2) << m2.error().message();
  Context c1 = Scoped(WithOverlay(Context::Background(), *m1));
  Context c2 = Scoped(WithOverlay(Context::Background(), *m2));

  // The shell sees the project's own paths, and its writes land in m1's upper layer.
  EXPECT_EQ(Run(shell_, c1, {{"command", "pwd && cat src/a.txt && echo shell > " + project_ + "/from_shell.txt"}}),
            project_ + "\nalpha");
  EXPECT_EQ(Run(patch_, c1, {{"patch_content", NewFilePatch(project_ + "/from_patch.txt", "patched")}}).rfind("ERROR", 0),
            std::string::npos);
  EXPECT_THAT(Run(sr_, c1, {{"file", project_ + "/keep.txt"}, {"search", "two"}, {"replace", "TWO"}}),
              Not(HasSubstr("ERROR")));
  for (const char* f : {"from_shell.txt", "from_patch.txt"}) {
    EXPECT_TRUE(fs::Exists((*m1)->UpperDir + "/" + f)) << f;
    EXPECT_FALSE(fs::Exists(project_ + "/" + f)) << f;
    EXPECT_FALSE(fs::Exists((*m2)->MergedDir + "/" + f)) << f;
  }
  EXPECT_EQ(*fs::ReadFile(project_ + "/keep.txt"), "one\ntwo\n");
  EXPECT_EQ(*fs::ReadFile((*m1)->UpperDir + "/keep.txt"), "one\nTWO\n");

  // The read skills see m1's view; m2 sees the project as it was.
  EXPECT_THAT(Run(read_, c1, {{"path", project_ + "/from_shell.txt"}}), HasSubstr("shell"));
  EXPECT_THAT(Run(read_, c2, {{"path", project_ + "/from_shell.txt"}}), HasSubstr("file not found"));
  EXPECT_THAT(Run(grep_, c1, {{"pattern", "TWO|patched"}}), AllOf(HasSubstr("TWO"), HasSubstr("patched")));
  EXPECT_THAT(Run(grep_, c2, {{"pattern", "TWO|patched"}}), Not(HasSubstr("from_patch.txt")));
  EXPECT_THAT(Run(find_, c1, {{"pattern", "from_*"}, {"path", project_}}),
              AllOf(HasSubstr("from_shell.txt"), HasSubstr("from_patch.txt")));
  EXPECT_THAT(Run(find_, c2, {{"pattern", "from_*"}, {"path", project_}}), HasSubstr("No files found"));
  // A removal through the view hides the file there only.
  EXPECT_EQ(Run(shell_, c1, {{"command", "rm src/a.txt && ls src | wc -l"}}), "0");
  EXPECT_TRUE(fs::Exists(project_ + "/src/a.txt"));

  // Shutdown: no mount, no directory left.
  std::string inst = (*mgr)->instanceDir();
  (*mgr)->Cleanup();
  EXPECT_TRUE(MountsBelow(inst).empty());
  EXPECT_FALSE(fs::Exists(inst));
  EXPECT_FALSE(fs::Exists(inst + ".lock"));
}

// A mission's shell plants links in its view that name the real project and
// a file outside it; every file skill then acts on the mission's copy or
// refuses, and nothing reaches the real project or the outside file.
TEST_F(IsolationTest, OverlayLinksPlantedInTheViewStayInTheView) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  Write("proj/sub/s.txt", "orig\n");
  const std::string outside = Write("outside.txt", "outside secret\n");
  auto mgr = overlay::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("links");
  ASSERT_TRUE(m) << m.error().message();
  Context c = Scoped(WithOverlay(Context::Background(), *m));
  const std::string& P = project_;
  const std::string merged = (*m)->MergedDir;

  ASSERT_EQ(Run(shell_, c, {{"command", "ln -s " + P + "/sub/s.txt slink && ln -s " + P + "/sub dlink && ln -s " +
                                            outside + " olink && ln -s .. uplink && ln -s / rootlink && " +
                                            "echo viewonly > sub/v.txt && mkdir sub/deep && echo deep > sub/deep/w.txt && echo ok"}}),
            "ok");

  // Writes through a link to a project path act on the mission's copy.
  EXPECT_THAT(Run(sr_, c, {{"file", P + "/slink"}, {"search", "orig"}, {"replace", "changed"}}), Not(HasSubstr("ERROR")));
  EXPECT_EQ(fs::ReadFile(P + "/sub/s.txt").value_or(""), "orig\n");
  EXPECT_EQ(fs::ReadFile(merged + "/sub/s.txt").value_or(""), "changed\n");
  EXPECT_TRUE(fs::Lstat(merged + "/slink") && S_ISLNK(fs::Lstat(merged + "/slink")->st_mode));
  EXPECT_THAT(Run(patch_, c, {{"patch_content", NewFilePatch(P + "/dlink/new.txt", "created")}}), Not(HasSubstr("ERROR")));
  EXPECT_FALSE(fs::Exists(P + "/sub/new.txt"));
  EXPECT_EQ(fs::ReadFile(merged + "/sub/new.txt").value_or(""), "created\n");

  // Reads through them see the mission's copy too.
  EXPECT_THAT(Run(read_, c, {{"path", P + "/slink"}}), HasSubstr("   1: changed"));
  EXPECT_THAT(Run(read_, c, {{"path", P + "/dlink/v.txt"}}), HasSubstr("   1: viewonly"));
  EXPECT_THAT(Run(find_, c, {{"pattern", "*.txt"}, {"path", P + "/dlink/deep"}}), HasSubstr("Found 1 files"));
  EXPECT_THAT(Run(grep_, c, {{"pattern", "viewonly|changed|created"}, {"file_pattern", P + "/dlink"}}),
              AllOf(HasSubstr("viewonly"), HasSubstr("changed"), HasSubstr("created")));
  EXPECT_THAT(Run(grep_, c, {{"pattern", "changed"}, {"file_pattern", P + "/slink"}}), HasSubstr("changed"));

  // A link out of the project is refused by every skill: nothing is read or written there.
  for (const std::string& via : {P + "/olink", P + "/uplink/outside.txt", P + "/rootlink" + outside}) {
    SCOPED_TRACE(via);
    EXPECT_THAT(Run(read_, c, {{"path", via}}),
                AllOf(HasSubstr("leads outside the mission's view"), Not(HasSubstr("secret"))));
    EXPECT_THAT(Run(sr_, c, {{"file", via}, {"search", "secret"}, {"replace", "owned"}}), HasSubstr("ERROR"));
    EXPECT_THAT(Run(patch_, c, {{"patch_content", "--- " + via + "\n+++ " + via + "\n@@ -1 +1 @@\n-outside secret\n+owned\n"}}),
                Not(HasSubstr("applied successfully")));
    EXPECT_THAT(Run(grep_, c, {{"pattern", "secret"}, {"file_pattern", via}}), Not(HasSubstr("outside secret")));
  }
  EXPECT_THAT(Run(patch_, c, {{"patch_content", NewFilePatch(P + "/rootlink/tmp/planted.txt", "x")}}),
              HasSubstr("leads outside the mission's view"));
  EXPECT_FALSE(fs::Exists("/tmp/planted.txt"));
  EXPECT_THAT(Run(find_, c, {{"pattern", "*.txt"}, {"path", P + "/rootlink" + dir_}}),
              AllOf(HasSubstr("leads outside the mission's view"), Not(HasSubstr("outside.txt"))));
  EXPECT_EQ(fs::ReadFile(outside).value_or(""), "outside secret\n");
  EXPECT_FALSE(fs::Exists(P + "/slink"));
  (*mgr)->Cleanup();
}

TEST_F(IsolationTest, OverlayChildIsConfinedToProjectAndTemp) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  auto mgr = overlay::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("confined");
  ASSERT_TRUE(m) << m.error().message();
  Context c = Scoped(WithOverlay(Context::Background(), *m));
  // A file in the home directory, outside the project and the temporary directory.
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in the temporary directory";
  std::string home_file = std::string(home) + "/.ferrow-isolation-test-" + std::to_string(::getpid());
  ASSERT_TRUE(fs::WriteFile(home_file, "x", 0644));
  std::string out = Run(shell_, c, {{"command", "echo y > " + home_file}});
  EXPECT_THAT(out, AllOf(HasSubstr("command failed: exit status"), HasSubstr("Permission denied")));
  EXPECT_EQ(*fs::ReadFile(home_file), "x");
  (void)fs::Remove(home_file);
  EXPECT_EQ(Run(shell_, c, {{"command", "echo ok > inside.txt && cat inside.txt"}}), "ok");
}

// A rule set that Landlock supports but that the child cannot make (here
// the kernel answers EMFILE, as under a descriptor limit a command lowered
// while the child started) ends the child with the error: the command never
// runs without its file rules.
TEST_F(IsolationTest, OverlayChildNeverRunsTheCommandWithoutItsFileRules) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  if (sandbox::landlock::AbiVersion() < 1) GTEST_SKIP() << "the kernel has no Landlock";
  auto mgr = overlay::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("nofile");
  ASSERT_TRUE(m) << m.error().message();
  const std::string out = dir_ + "/child.out", err = dir_ + "/child.err";
  const std::vector<std::string> args = {kIsolatedChildProgram, "__overlay_init__", project_, (*m)->MergedDir,
                                         (*m)->MergedIdentity.Text(), "--", "sh", "-c", "echo ran"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // The version query (no attributes) still answers; making a rule set
    // fails.
    scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
    if (f == nullptr ||
        seccomp_rule_add(f, SCMP_ACT_ERRNO(EMFILE), SCMP_SYS(landlock_create_ruleset), 1, SCMP_A0(SCMP_CMP_NE, 0)) != 0 ||
        seccomp_load(f) != 0 || ::unshare(CLONE_NEWNS) != 0) {
      ::_exit(90);
    }
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(91);
    ::execv(argv[0], argv.data());
    ::_exit(92);
  }
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(fs::ReadFile(out).value_or("?"), "");
  EXPECT_EQ(fs::ReadFile(err).value_or(""), "overlay init: landlock: landlock_create_ruleset: too many open files\n");
  (*mgr)->Cleanup();
}

// What the test itself does to a view on the real file system (as a process
// outside every child could), then undoes.
struct ViewSwap {
  const char* name;
  std::string (*make)(const std::string& dir);  // shell text that swaps `dir`
};
const ViewSwap kViewSwaps[] = {
    {"link to /", [](const std::string& d) { return "mv " + d + " " + d + ".real && ln -s / " + d; }},
    {"another directory", [](const std::string& d) { return "mv " + d + " " + d + ".real && mkdir " + d; }},
};

// Runs `swap` on `dir` from the test, then one shell command of the mission,
// then puts `dir` back. The command must not run.
void ExpectRefusedAfterSwap(const std::shared_ptr<Skill>& shell, const Context& c, const std::string& dir,
                            const ViewSwap& swap, const std::string& prefix) {
  ASSERT_EQ(std::system(swap.make(dir).c_str()), 0) << swap.name;
  auto r = shell->Execute(c, {{"command", "echo ran"}});
  EXPECT_FALSE(r) << swap.name;
  if (!r) {
    EXPECT_THAT(r.error().message(), AllOf(HasSubstr(prefix + ": view " + dir), Not(HasSubstr("ran\n"))))
        << swap.name;
  }
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mv " + dir + ".real " + dir).c_str()), 0);
}

TEST_F(IsolationTest, OverlayChildBindsOnlyTheViewItsManagerMade) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  auto mgr = overlay::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("pinned");
  ASSERT_TRUE(m) << m.error().message();
  auto other = (*mgr)->GetOrCreate("other");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->WriteFile(project_ + "/theirs.txt", "theirs", 0644));
  Context c = Scoped(WithOverlay(Context::Background(), *m));
  std::string d = path::Dir((*m)->MergedDir);
  for (const auto& swap : kViewSwaps) ExpectRefusedAfterSwap(shell_, c, d, swap, "overlay init");

  // The managers' roots are out of a command's reach: nothing to swap, no
  // other mission's layers to read.
  EXPECT_EQ(Run(shell_, c, {{"command", "cat src/a.txt && ls -A /tmp/ferrow-overlay | wc -l"}}), "alpha\n0");
  EXPECT_THAT(Run(shell_, c, {{"command", "mkdir /tmp/ferrow-overlay/x"}}), HasSubstr("Read-only file system"));
  EXPECT_THAT(Run(shell_, c, {{"command", "cat " + (*other)->MergedDir + "/theirs.txt"}}),
              AllOf(HasSubstr("command failed"), Not(HasSubstr("theirs\n"))));

  // A command line without the view's identity is refused too.
  ProcessOptions o;
  o.argv = {kIsolatedChildProgram, "__overlay_init__", project_, (*m)->MergedDir, "--", "sh", "-c", "echo ran"};
  auto r = RunCollect(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(WEXITSTATUS(r->status), 1);
  EXPECT_EQ(r->err, "overlay init: view " + (*m)->MergedDir + ": the runner gave no identity for it\n");
  EXPECT_EQ(r->out, "");
}

TEST_F(IsolationTest, ChildRefusesBadCommandLines) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {{{"a", "b"}}, {{"a", "--", "sh"}}, {{"a", "b", "--"}}, {{}}};
  for (const char* marker : {"__overlay_init__", "__worktree_init__"}) {
    for (const auto& c : cases) {
      ProcessOptions o;
      o.argv = {kIsolatedChildProgram, marker};
      o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
      auto r = RunCollect(o);
      ASSERT_TRUE(r);
      std::string want = std::string(marker) == "__overlay_init__" ? "overlay init: invalid args: [" : "worktree init: invalid args: [";
      EXPECT_EQ(WEXITSTATUS(r->status), 1);
      EXPECT_THAT(r->err, HasSubstr(want));
    }
  }
}

// Runs in a process whose bounding set lacks CAP_SYS_ADMIN (see below).
TEST_F(IsolationTest, DISABLED_WithoutMountNamespaceRight) {
  overlay::Mission m{"m", project_, dir_ + "/u", dir_ + "/w", dir_ + "/merged"};
  Context c = Scoped(WithOverlay(Context::Background(), std::make_shared<overlay::Mission>(m)));
  auto r = shell_->Execute(c, {{"command", "echo never"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "command failed: fork/exec " + kIsolatedChildProgram + ": operation not permitted\nOutput: ");
}

TEST(IsolationNoNamespace, ShellFailsWithoutTheRightToMakeMountNamespaces) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  auto setpriv = LookPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  ASSERT_FALSE(testing::SelfPath().empty());
  ProcessOptions o;
  o.argv = {*setpriv, "--bounding-set=-sys_admin", "--inh-caps=-sys_admin"};
  for (auto& a : testing::ChildTestArgs("IsolationTest.DISABLED_WithoutMountNamespaceRight")) o.argv.push_back(a);
  o.err_to_out = true;
  auto r = RunCollect(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ExitedOK(r->status)) << r->out;
  EXPECT_THAT(r->out, HasSubstr("[  PASSED  ] 1 test"));
}

class WorktreeTest : public IsolationTest {
 protected:
  void SetUp() override {
    IsolationTest::SetUp();
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "t@example.invalid"});
    Git({"config", "user.name", "T"});
    Git({"add", "."});
    Git({"commit", "-q", "-m", "base"});
  }
  std::string Git(const std::vector<std::string>& args) {
    auto r = worktree::gitCmd(project_, args, true);
    EXPECT_TRUE(r && ExitedOK(r->status)) << (r ? r->out : r.error().message());
    return r ? r->out : "";
  }
};

TEST_F(WorktreeTest, EverySkillActsInTheMissionsWorktree) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  auto mgr = worktree::Manager::NewManager(project_ + "/src", logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("abcdefgh-1234");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Branch, "mission/abcdefgh");
  EXPECT_THAT(*fs::ReadFile((*m)->WorktreeDir + "/.git"), HasSubstr("gitdir: /tmp/orig_work/.git/worktrees/"));
  Context c = Scoped(WithWorktree(Context::Background(), *m));

  // git inside the child works on the mission's branch and commits there.
  EXPECT_EQ(Run(shell_, c,
                {{"command", "git -c user.email=m@x.invalid -c user.name=M commit -q --allow-empty -m mine && "
                             "git rev-parse --abbrev-ref HEAD && pwd"}}),
            "mission/abcdefgh\n" + project_);
  EXPECT_EQ(text::TrimSpace(Git({"log", "-1", "--format=%s", "mission/abcdefgh"})), "mine");
  EXPECT_EQ(text::TrimSpace(Git({"log", "-1", "--format=%s", "main"})), "base");

  // The file skills take the repository's paths into the worktree.
  EXPECT_THAT(Run(patch_, c, {{"patch_content", NewFilePatch(project_ + "/wt_new.txt", "in worktree")}}),
              Not(HasSubstr("ERROR")));
  EXPECT_THAT(Run(sr_, c, {{"file", project_ + "/keep.txt"}, {"search", "two"}, {"replace", "TWO"}}),
              Not(HasSubstr("ERROR")));
  EXPECT_FALSE(fs::Exists(project_ + "/wt_new.txt"));
  EXPECT_EQ(*fs::ReadFile(project_ + "/keep.txt"), "one\ntwo\n");
  EXPECT_EQ(*fs::ReadFile((*m)->WorktreeDir + "/keep.txt"), "one\nTWO\n");
  EXPECT_THAT(Run(read_, c, {{"path", project_ + "/wt_new.txt"}}), HasSubstr("in worktree"));
  EXPECT_THAT(Run(find_, c, {{"pattern", "wt_*"}, {"path", project_}}), HasSubstr("wt_new.txt"));
  EXPECT_THAT(Run(shell_, c, {{"command", "cat wt_new.txt keep.txt"}}), AllOf(HasSubstr("in worktree"), HasSubstr("one\nTWO")));

  std::string wt = (*m)->WorktreeDir;
  (*mgr)->Cleanup();
  EXPECT_FALSE(fs::Exists(wt));
  EXPECT_THAT(Git({"worktree", "list"}), Not(HasSubstr(wt)));
  EXPECT_THAT(Git({"branch", "--list"}), HasSubstr("mission/abcdefgh"));  // committed work survives
}

// A mission's command writes only its worktree and the temporary
// directory and cannot read the home directory, where the go command keeps
// its caches by default: go test works once they are in the temporary
// directory (as the README tells).
TEST_F(WorktreeTest, GoTestNeedsItsCachesInTheTemporaryDirectory) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  if (!LookPath("go")) GTEST_SKIP() << "go is not installed";
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in the temporary directory";
  Write("proj/go.mod", "module example.com/g\n\ngo 1.19\n");
  Write("proj/g_test.go", "package g\n\nimport \"testing\"\n\nfunc TestOne(t *testing.T) {}\n");
  Git({"add", "."});
  Git({"commit", "-q", "-m", "go"});
  auto mgr = worktree::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("gotest01");
  ASSERT_TRUE(m) << m.error().message();
  Context c = Scoped(WithWorktree(Context::Background(), *m));
  ASSERT_EQ(dir_.rfind("/tmp/", 0), 0u);  // the temporary directory, as the child has it
  const std::string go = "env -u GOCACHE -u GOPATH -u GOMODCACHE GOPROXY=off GOTOOLCHAIN=local GOFLAGS= ";
  // The default build cache, in the home directory, cannot be opened: "open
  // /root/.cache/go-build/...: permission denied", or, where the go command
  // looked for its index of the standard library there, "package testing is
  // not in GOROOT".
  EXPECT_THAT(Run(shell_, c, {{"command", go + "go test ./..."}}), HasSubstr("command failed: exit status"));
  EXPECT_THAT(Run(shell_, c, {{"command", go + "GOCACHE=" + dir_ + "/go-build GOPATH=" + dir_ + "/go go test ./..."}}),
              HasSubstr("ok  \texample.com/g"));
  (*mgr)->Cleanup();
}

TEST_F(WorktreeTest, WorktreeChildBindsOnlyTheWorktreeItsManagerMade) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  auto mgr = worktree::Manager::NewManager(project_, logger_);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("pinned-wt");
  ASSERT_TRUE(m) << m.error().message();
  Context c = Scoped(WithWorktree(Context::Background(), *m));
  for (const auto& swap : kViewSwaps) ExpectRefusedAfterSwap(shell_, c, (*m)->WorktreeDir, swap, "worktree init");
  EXPECT_EQ(Run(shell_, c, {{"command", "cat src/a.txt && git status --short | wc -l && ls -A /tmp/ferrow-worktrees | wc -l"}}),
            "alpha\n0\n0");
  EXPECT_THAT(Run(shell_, c, {{"command", "mkdir /tmp/ferrow-worktrees/x"}}), HasSubstr("Read-only file system"));
  // The git directory's place is the child's own: what one command leaves
  // there is gone for the next, and the real directory stays empty.
  EXPECT_THAT(Run(shell_, c, {{"command", "mkdir /tmp/orig_work/planted && echo ok"}}), HasSubstr("ok"));
  EXPECT_EQ(Run(shell_, c, {{"command", "ls -A /tmp/orig_work"}}), ".git");
  EXPECT_FALSE(fs::Exists("/tmp/orig_work/planted"));
  (*mgr)->Cleanup();
}

}  // namespace
}  // namespace ferrow::skills

namespace ferrow::skills {
namespace {

// grep in a mission's view, rg present or not: links the mission planted
// lead nowhere outside the view. A link named that leads out is refused as
// read_file refuses it; links met in the walk are followed inside the view
// (an absolute link to a project path reads the mission's copy) or left out.
void ExpectGrepKeepsToTheView(const std::shared_ptr<Skill>& grep, const Context& c, const std::string& project,
                              const std::string& view_dir, const std::string& outside) {
  ASSERT_TRUE(fs::WriteFile(view_dir + "/keep.txt", "one\nTWO\n", 0644));  // the mission's copy
  ASSERT_EQ(symlink(outside.c_str(), (view_dir + "/olink").c_str()), 0);
  ASSERT_EQ(symlink("..", (view_dir + "/uplink").c_str()), 0);
  ASSERT_EQ(symlink((project + "/keep.txt").c_str(), (view_dir + "/plink").c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(view_dir + "/d", 0755));
  ASSERT_EQ(symlink(outside.c_str(), (view_dir + "/d/walked").c_str()), 0);
  auto run = [&](json args) { return Text(grep->Execute(c, args)); };

  for (const std::string& named : {project + "/olink", project + "/uplink/outside.txt", project + "/d/walked"}) {
    SCOPED_TRACE(named);
    EXPECT_THAT(run({{"pattern", "secret"}, {"file_pattern", named}}),
                AllOf(HasSubstr("symbolic link leads outside the mission's view"), Not(HasSubstr("outside secret"))));
  }
  // A walk of the view (by rg, or the built-in search) never prints the
  // outside file, nor the real project's "two" through plink.
  for (json fp : {json(nullptr), json("*.txt"), json(project + "/d"), json(project + "/**/*")}) {
    SCOPED_TRACE(fp.dump());
    json args = {{"pattern", "secret|two"}, {"case_sensitive", true}};
    if (!fp.is_null()) args["file_pattern"] = fp;
    const std::string out = run(args);
    EXPECT_THAT(out, AllOf(Not(HasSubstr(": outside secret")), Not(HasSubstr(": two")), Not(HasSubstr("ERROR")))) << out;
  }
  const std::string through = run({{"pattern", "TWO"}, {"case_sensitive", true}, {"file_pattern", project + "/plink"}});
  EXPECT_THAT(through, HasSubstr(">>>    2: TWO")) << through;

  // Both engines directly, over the paths as the walk names them in the view.
  // The view and rg's wall are the skill's own (ViewFromContext,
  // RipgrepWall).
  const auto view = ViewFromContext(c);
  ASSERT_TRUE(view);
  search::GrepOptions o;
  o.pattern = "secret|two|TWO";
  o.case_sensitive = true;
  const search::FileList files = {view_dir + "/olink", view_dir + "/plink", view_dir + "/d/walked"};
  auto built_in = search::builtinSearch(c, files, o, true, &*view);
  ASSERT_TRUE(built_in);
  EXPECT_THAT(*built_in, AllOf(Not(HasSubstr(": outside secret")), Not(HasSubstr(": two")), HasSubstr(": TWO")));
  if (auto rg = search::ripgrepAvailable()) {
    // rg answers as the built-in search would, or leaves it to it.
    auto handed = search::searchWithRipgrep(c, *rg, files, o, &*view, RipgrepWall);
    if (handed) {
      ASSERT_TRUE(*handed) << handed->error().message();
      EXPECT_EQ(**handed, *built_in);
    }
    const search::FileList regular = {view_dir + "/keep.txt"};
    handed = search::searchWithRipgrep(c, *rg, regular, o, &*view, RipgrepWall);
    ASSERT_TRUE(handed && *handed) << "a regular file of the view goes to rg";
    EXPECT_THAT(**handed, HasSubstr(">>>    2: TWO"));
    // A file the walk saw as regular whose directory has become a link
    // out since (a swap while rg runs): the kernel refuses rg the read.
    // So is a link taken for a regular file, even one the view would take
    // back into itself (the real project's file, not the mission's copy).
    ASSERT_EQ(symlink(path::Dir(outside).c_str(), (view_dir + "/odir").c_str()), 0);
    for (const std::string& p : {view_dir + "/odir/" + path::Base(outside), view_dir + "/plink"}) {
      search::FileList swapped;
      swapped.Add(p, DT_REG);
      handed = search::searchWithRipgrep(c, *rg, swapped, o, &*view, RipgrepWall);
      if (handed) {
        ASSERT_TRUE(*handed) << handed->error().message();
        EXPECT_THAT(**handed, AllOf(Not(HasSubstr(": outside secret")), Not(HasSubstr(": two")))) << p;
      }
    }
  }
}

TEST_F(IsolationTest, OverlayGrepKeepsToTheView) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  const std::string outside = Write("outside.txt", "outside secret\n");
  InMission(true, "greplinks", [&](const Context& c, const std::string& view_dir) {
    ExpectGrepKeepsToTheView(grep_, c, project_, view_dir, outside);
  });
  EXPECT_EQ(fs::ReadFile(project_ + "/keep.txt").value_or(""), "one\ntwo\n");
}

TEST_F(WorktreeTest, WorktreeGrepKeepsToTheView) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  const std::string outside = Write("outside.txt", "outside secret\n");
  InMission(false, "grep-links", [&](const Context& c, const std::string& view_dir) {
    ExpectGrepKeepsToTheView(grep_, c, project_, view_dir, outside);
  });
}

// The same without rg: the built-in search through the walk (rg's lookup
// made to find nothing, before anything else in this process looks).
TEST_F(WorktreeTest, WorktreeGrepWithoutRgKeepsToTheView) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  std::string old = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto rg = search::ripgrepAvailable();
  setenv("PATH", old.c_str(), 1);
  if (rg) GTEST_SKIP() << "rg was looked up earlier in this process";
  const std::string outside = Write("outside.txt", "outside secret\n");
  InMission(false, "grep-norg", [&](const Context& c, const std::string& view_dir) {
    ExpectGrepKeepsToTheView(grep_, c, project_, view_dir, outside);
  });
}

// grep and find_files name the files by the project's paths, as read_file,
// search_replace and the mission's shell do, never by the directory that
// holds the mission's view: in matches, in a path named, in a walk, and in
// an error about a path named.
void ExpectProjectPathsNamed(const std::shared_ptr<Skill>& grep, const std::shared_ptr<Skill>& find,
                             const Context& c, const std::string& project, const std::string& view_dir) {
  auto run = [&](const std::shared_ptr<Skill>& s, json args) { return Text(s->Execute(c, args)); };
  ASSERT_TRUE(fs::WriteFile(view_dir + "/src/mine.txt", "alpha mine\n", 0644));  // the mission's own file
  ASSERT_EQ(symlink("/nonexistent-outside", (view_dir + "/out").c_str()), 0);
  const std::string a = "📄 " + project + "/src/a.txt:\n", mine = "📄 " + project + "/src/mine.txt:\n",
                    keep = "📄 " + project + "/keep.txt:\n";
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {json(nullptr), {a, mine, keep}},       {json("*.txt"), {keep}},
      {json("src"), {a, mine}},               {json(project + "/src"), {a, mine}},
      {json(project + "/**/*.txt"), {a, mine, keep}}, {json("src/a.txt"), {a}},
      {json(project + "/src/mine.txt"), {mine}}, {json("mine.txt"), {mine}}};
  for (const auto& [fp, want] : cases) {
    SCOPED_TRACE(fp.dump());
    json args = {{"pattern", "alpha|one"}};
    if (!fp.is_null()) args["file_pattern"] = fp;
    const std::string out = run(grep, args);
    EXPECT_THAT(out, Not(HasSubstr(view_dir))) << out;
    for (const auto& w : want) EXPECT_THAT(out, HasSubstr(w)) << out;
  }
  const std::string refused = run(grep, {{"pattern", "x"}, {"file_pattern", project + "/out"}});
  EXPECT_THAT(refused, AllOf(HasSubstr("ERROR"), HasSubstr(project + "/out"), Not(HasSubstr(view_dir)))) << refused;
  for (const std::string& root : {project, project + "/src", project + "/src/mine.txt"}) {
    const std::string out = run(find, {{"pattern", "*"}, {"path", root}});
    EXPECT_THAT(out, AllOf(Not(HasSubstr(view_dir)), Not(HasSubstr("ERROR")))) << out;
  }
  EXPECT_THAT(run(find, {{"pattern", "*.txt"}, {"path", project}}), HasSubstr("src/mine.txt"));
}

TEST_F(IsolationTest, OverlayAnswersNameTheProjectsPaths) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  InMission(true, "names", [&](const Context& c, const std::string& view_dir) {
    ExpectProjectPathsNamed(grep_, find_, c, project_, view_dir);
  });
}

TEST_F(WorktreeTest, WorktreeAnswersNameTheProjectsPaths) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  InMission(false, "names", [&](const Context& c, const std::string& view_dir) {
    ExpectProjectPathsNamed(grep_, find_, c, project_, view_dir);
  });
}

// The ignore rules of a mission's view are the mission's copy of the
// project's, read in the view. A ".gitignore" the mission made a link to a
// file outside the view is not read (git reads no linked one either):
// else the names that grep and find_files leave out would tell it, guess
// by guess, what a file it cannot read holds. And the view's root file
// rules a walk of a directory below it, as the project's does without a
// mission (git check-ignore in the view as the oracle).
void ExpectIgnoreRulesOfTheView(const std::shared_ptr<Skill>& grep, const std::shared_ptr<Skill>& find,
                                const Context& c, const std::string& project, const std::string& view_dir,
                                const std::string& outside_rules) {
  auto run = [&](const std::shared_ptr<Skill>& s, json args) { return Text(s->Execute(c, args)); };
  ASSERT_TRUE(fs::WriteFile(view_dir + "/probe-top.txt", "needle\n", 0644));
  ASSERT_TRUE(fs::MkdirAll(view_dir + "/sub", 0755));
  ASSERT_TRUE(fs::WriteFile(view_dir + "/sub/probe-sub.txt", "needle\n", 0644));
  ASSERT_EQ(symlink(outside_rules.c_str(), (view_dir + "/.gitignore").c_str()), 0);
  ASSERT_EQ(symlink(outside_rules.c_str(), (view_dir + "/sub/.gitignore").c_str()), 0);
  for (json fp : {json(nullptr), json(project + "/sub"), json("**/*.txt")}) {
    SCOPED_TRACE(fp.dump());
    json args = {{"pattern", "needle"}};
    if (!fp.is_null()) args["file_pattern"] = fp;
    const std::string out = run(grep, args);
    EXPECT_THAT(out, HasSubstr("/sub/probe-sub.txt:")) << out;
    if (fp.is_null()) {
      EXPECT_THAT(out, HasSubstr("/probe-top.txt:")) << out;
    }
  }
  for (const std::string& root : {project, project + "/sub"}) {
    const std::string out = run(find, {{"pattern", "probe-*"}, {"path", root}});
    EXPECT_THAT(out, HasSubstr("probe-sub.txt")) << root << "\n" << out;
  }

  // The mission's own root file, which the real project does not have.
  ASSERT_EQ(unlink((view_dir + "/.gitignore").c_str()), 0);
  ASSERT_EQ(unlink((view_dir + "/sub/.gitignore").c_str()), 0);
  ASSERT_TRUE(fs::WriteFile(view_dir + "/.gitignore", "*.log\n", 0644));
  ASSERT_TRUE(fs::WriteFile(view_dir + "/sub/x.log", "needle\n", 0644));
  // git on the same files in a repository of its own (the worktree's
  // records name paths as the mission sees them).
  const std::string oracle = path::Dir(outside_rules) + "/oracle";
  ASSERT_TRUE(fs::MkdirAll(oracle + "/sub", 0755));
  ASSERT_TRUE(fs::WriteFile(oracle + "/.gitignore", *fs::ReadFile(view_dir + "/.gitignore"), 0644));
  ASSERT_TRUE(fs::WriteFile(oracle + "/sub/x.log", "needle\n", 0644));
  const std::string git = "cd '" + oracle + "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null && "
                          "git init -q . && git check-ignore -q --no-index sub/x.log";
  ASSERT_EQ(std::system(git.c_str()), 0) << "git leaves sub/x.log out";
  const std::string out = run(grep, {{"pattern", "needle"}, {"file_pattern", project + "/sub"}});
  EXPECT_THAT(out, AllOf(HasSubstr("/sub/probe-sub.txt:"), Not(HasSubstr("x.log")))) << out;
  EXPECT_FALSE(fs::Exists(project + "/.gitignore"));
}

TEST_F(IsolationTest, OverlayIgnoreRulesAreTheViews) {
  if (auto why = Unsupported(true); !why.empty()) GTEST_SKIP() << why;
  const std::string rules = Write("outside-rules", "probe*\n", 0600);
  InMission(true, "ignorelinks", [&](const Context& c, const std::string& view_dir) {
    ExpectIgnoreRulesOfTheView(grep_, find_, c, project_, view_dir, rules);
  });
}

TEST_F(WorktreeTest, WorktreeIgnoreRulesAreTheViews) {
  if (auto why = Unsupported(false); !why.empty()) GTEST_SKIP() << why;
  const std::string rules = Write("outside-rules", "probe*\n", 0600);
  InMission(false, "ignore-links", [&](const Context& c, const std::string& view_dir) {
    ExpectIgnoreRulesOfTheView(grep_, find_, c, project_, view_dir, rules);
  });
}

}  // namespace
}  // namespace ferrow::skills
