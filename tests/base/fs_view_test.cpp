// fs::View over plain directories: a project P, the mission's copy of it V
// and a directory O outside both. Links are planted in V as a mission would.
#include "base/fs_view.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace ferrow::fs {
namespace {

class ViewTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    P = dir_ + "/P";
    V = dir_ + "/V";
    O = dir_ + "/O";
    Write("P/a.txt", "real-a");
    Write("P/sub/b.txt", "real-b");
    Write("V/a.txt", "view-a");
    Write("V/sub/b.txt", "view-b");
    Write("O/o.txt", "out");
    Link(P + "/a.txt", V + "/abs");
    Link("sub/b.txt", V + "/rel");
    Link(P + "/sub", V + "/dirlink");
    Link(O + "/o.txt", V + "/out");
    Link("..", V + "/up");
    Link("loop", V + "/loop");
    Link(V + "/a.txt", V + "/viewabs");
    Link("../../O/o.txt", V + "/sub/climb");
    Link(P + "/sub", O + "/intoP");
  }
  void Link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; }

  std::string P, V, O;
};

// A path of the view is named as the mission names it: at the same place
// below the project; every other path is the machine's own.
TEST(ViewShown, PathsBelowTheViewAreNamedByTheProject) {
  const View v("/tmp/ferrow-overlay/r/m/merged", "/home/u/proj");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/tmp/ferrow-overlay/r/m/merged", "/home/u/proj"},
      {"/tmp/ferrow-overlay/r/m/merged/src/a.go", "/home/u/proj/src/a.go"},
      {"/tmp/ferrow-overlay/r/m/merged/", "/home/u/proj/"},
      {"/tmp/ferrow-overlay/r/m/mergedx/a", "/tmp/ferrow-overlay/r/m/mergedx/a"},
      {"/tmp/ferrow-overlay/r/m", "/tmp/ferrow-overlay/r/m"},
      {"/home/u/proj/a", "/home/u/proj/a"},
      {"/etc/hosts", "/etc/hosts"},
      {"relative/a", "relative/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(v.Shown(c.in), c.out) << c.in;
}

TEST_F(ViewTest, ReadsResolveInTheViewAndRefuseWhatLeadsOut) {
  View v(V, P);
  struct Case {
    std::string path;
    std::string want;  // the content, or "" for an error
    int err;           // the errno of the error
  } cases[] = {
      {P + "/a.txt", "view-a", 0},
      {P + "/abs", "view-a", 0},           // absolute link to a project path: the view's copy
      {P + "/rel", "view-b", 0},           // relative link, from the link's directory
      {P + "/dirlink/b.txt", "view-b", 0}, // a directory link on the way
      {P + "/sub/../a.txt", "view-a", 0},
      {V + "/abs", "view-a", 0},           // the view named by its own directory
      {P + "/viewabs", "view-a", 0},
      {O + "/intoP/b.txt", "view-b", 0},   // a link outside that leads into the project enters the view
      {O + "/o.txt", "out", 0},            // a path named outside the project is the machine's own
      {P + "/out", "", EXDEV},             // a link in the view to outside
      {P + "/up/O/o.txt", "", EXDEV},      // ".." above the project
      {P + "/sub/climb", "", EXDEV},
      {P + "/loop", "", ELOOP},
      {P + "/missing", "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = v.ReadFile(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sys_errno(), c.err) << r.error().message();
      if (c.err == EXDEV) {
        EXPECT_EQ(r.error().message(), "open " + c.path + ": symbolic link leads outside the mission's view");
      }
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(ViewTest, WritesLandInTheViewAndNeverInTheProject) {
  View v(V, P);
  ASSERT_TRUE(v.RewriteFile(P + "/dirlink/new.txt", {"n"}, 0644));
  EXPECT_EQ(*ReadFile(V + "/sub/new.txt"), "n");
  EXPECT_FALSE(Exists(P + "/sub/new.txt"));
  ASSERT_TRUE(v.RewriteFile(P + "/abs", {"changed"}, 0644));  // through the link, in place
  EXPECT_EQ(*ReadFile(V + "/a.txt"), "changed");
  EXPECT_EQ(*ReadFile(P + "/a.txt"), "real-a");
  ASSERT_TRUE(v.RewriteFile(P + "/deep/er/x.txt", {"x"}, 0644));  // parents made in the view
  EXPECT_EQ(*ReadFile(V + "/deep/er/x.txt"), "x");
  EXPECT_FALSE(Exists(P + "/deep"));
  ASSERT_TRUE(v.MkdirAll(P + "/dirlink/m/n", 0755));
  EXPECT_TRUE(Exists(V + "/sub/m/n"));
  EXPECT_FALSE(Exists(P + "/sub/m"));

  auto out = v.RewriteFile(P + "/out", {"owned"}, 0644);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().sys_errno(), EXDEV);
  EXPECT_FALSE(v.MkdirAll(P + "/up/O/planted", 0755));
  EXPECT_EQ(*ReadFile(O + "/o.txt"), "out");
  EXPECT_FALSE(Exists(O + "/planted"));

  // A removal takes the link itself, in the view; the project directory is not removed.
  ASSERT_TRUE(v.Remove(P + "/abs"));
  EXPECT_FALSE(Lstat(V + "/abs"));
  EXPECT_EQ(*ReadFile(V + "/a.txt"), "changed");
  auto top = v.Remove(P);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().sys_errno(), EBUSY);
  EXPECT_TRUE(Exists(P));

  auto st = v.Stat(P + "/dirlink");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  auto lst = v.Lstat(P + "/dirlink");
  ASSERT_TRUE(lst);
  EXPECT_TRUE(S_ISLNK(lst->st_mode));
}

// The runner's own places are in no view, by whatever road: its path,
// a link to it outside the view or inside it, a directory above it.
TEST_F(ViewTest, RunnersOwnPlacesAreInNoView) {
  Write("O/own/key", "secret");
  Write("O/home/key", "secret-file");
  Write("O/home/other", "fine");
  Link(O + "/own", O + "/ownlink");
  SetRunnerPrivate({{O + "/own", true}, {O + "/home/key", false}});
  struct Reset {
    ~Reset() { SetRunnerPrivate({}); }
  } reset;
  View v(V, P);
  for (const std::string& p : {O + "/own/key", O + "/ownlink/key", O + "/own", O + "/../O/own/key", O + "/home/key",
                               O + "/home/./key"}) {
    SCOPED_TRACE(p);
    auto r = v.ReadFile(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sys_errno(), EACCES) << r.error().message();
    EXPECT_FALSE(v.Stat(p));
    EXPECT_FALSE(v.Lstat(p));
    EXPECT_FALSE(v.Remove(p));
  }
  EXPECT_FALSE(v.Open(O + "/own", O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(v.RewriteFile(O + "/own/new", {"x"}, 0644));
  EXPECT_FALSE(v.RewriteFile(O + "/home/key", {"x"}, 0644));
  EXPECT_FALSE(fs::Exists(O + "/own/new"));
  EXPECT_EQ(*fs::ReadFile(O + "/home/key"), "secret-file");
  EXPECT_EQ(*v.ReadFile(O + "/home/other"), "fine");
  // A link the mission plants in its view leads out (refused as before).
  Link(O + "/own/key", V + "/tokey");
  EXPECT_FALSE(v.ReadFile(P + "/tokey"));
  EXPECT_EQ(RunnerPrivate().size(), 2u);
}

}  // namespace
}  // namespace ferrow::fs
