#include "support/temp_dir.h"
#include "skills/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "search/grep_fixture.h"
#include "search/search.h"

namespace ferrow::skills {
namespace {

using search::builtinSearch;
using search::FileList;
using search::GrepOptions;
using search::ripgrepAvailable;
using search::searchWithRipgrep;

// The grep skill as a user calls it.
struct GrepCalls {
  Result<std::string> Grep(json args) {
    auto r = skill_->Execute(Context(), args);
    if (!r) return Fail(r.error());
    return (*r)[0].Text;
  }
  std::shared_ptr<Skill> skill_ = NewGrepContentSkill(log::Logger());
};

class GrepTest : public search::GrepFixture, protected GrepCalls {};

class GrepHandOffTest : public search::GrepHandOffFixture, protected GrepCalls {
 protected:
  static json Args(const Case& c, const std::string& fp) {
    json a = {{"pattern", c.pattern}, {"context_before", c.before}, {"context_after", c.after}, {"line_limit", c.limit}};
    if (fp != "*") a["file_pattern"] = fp;
    return a;
  }
};

// A cancelled call stops walking and searching and says so, rather than
// finishing a search over a whole tree after shutdown began.
TEST_F(GrepTest, CancelledCallStopsWithTheContextError) {
  ASSERT_TRUE(fs::WriteFile(dir_ + "/a.txt", "needle\n", 0644));
  Context ctx = Context().child();
  ctx.cancel();
  for (const char* pattern : {"*", "*.txt", "."}) {
    auto r = skill_->Execute(ctx, {{"pattern", "needle"}, {"file_pattern", pattern}});
    ASSERT_FALSE(r) << pattern;
    EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  }
  auto walked = Grep({{"pattern", "needle"}});
  ASSERT_TRUE(walked);
  EXPECT_NE(walked->find("a.txt"), std::string::npos);
}

TEST_F(GrepTest, FileSelection) {
  Write(".gitignore", "secret.txt\n");
  Write("secret.txt", "needle\n");
  Write("top.txt", "NEEDLE\n");
  Write("src/deep.js", "needle\n");
  Write("node_modules/m.js", "needle\n");
  ASSERT_EQ(mkfifo((dir_ + "/fifo.txt").c_str(), 0644), 0);  // must not hang the search

  auto r = Grep({{"pattern", "needle"}, {"case_sensitive", "true"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "🔍 Grep results for 'needle' (case insensitive) (2 matches in 3 files):\n\n📄 " + dir_ +
                    "/src/deep.js:\n>>>    1: needle\n\n📄 " + dir_ + "/top.txt:\n>>>    1: NEEDLE\n" + Tip());

  r = Grep({{"pattern", "needle"}, {"file_pattern", "secret.txt"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("📄 " + dir_ + "/secret.txt:"), std::string::npos) << *r;

  r = Grep({{"pattern", "needle"}, {"file_pattern", "*.js"}});  // none at the top: every .js below
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("(1 matches in 1 files)"), std::string::npos) << *r;
  EXPECT_EQ(r->find("node_modules"), std::string::npos);

  r = Grep({{"pattern", "needle"}, {"file_pattern", "node_modules"}, {"include_ignored", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "❌ No files match pattern 'node_modules'");

  r = Grep({{"pattern", "needle"}, {"file_pattern", "deep.js"}});  // a bare name found anywhere below
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("src/deep.js"), std::string::npos);

  r = Grep({{"pattern", "needle"}, {"file_pattern", dir_ + "/src/*.js"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("src/deep.js"), std::string::npos);

  r = Grep({{"pattern", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing or invalid 'pattern' parameter");
}

// The rg answer prints each line as rg gave it: indentation and trailing
// blanks kept, only a line longer than 100 bytes cut (to 97 and "...").
TEST_F(GrepTest, RipgrepAnswerKeepsIndentation) {
  auto rg = ripgrepAvailable();
  if (!rg) GTEST_SKIP() << "rg is not installed";
  std::string longline = "        " + std::string(110, 'y') + " match";
  std::string f = Write("a.txt", "zero\n   match one  \n\tmatch two\n" + longline + "\nfour\n");
  GrepOptions o;
  o.pattern = "match";
  o.context_before = 1;
  auto r = searchWithRipgrep(Context(), *rg, {f}, o);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r,
            "🔍 Grep results for 'match' (case insensitive) (±1/0 lines context) (3 matches in 1 files):\n\n"
            "📄 " + f + ":\n"
            "       1: zero\n"
            ">>>    2:    match one  \n"
            "       2:    match one  \n"
            ">>>    3: \tmatch two\n"
            "       3: \tmatch two\n"
            ">>>    4: " + longline.substr(0, 97) + "...\n");
  // Through the skill, as a user calls it.
  auto through = Grep({{"pattern", "match t"}});
  ASSERT_TRUE(through);
  EXPECT_NE(through->find(">>>    3: \tmatch two\n"), std::string::npos) << *through;
}

// Through the walk, where directories may go to rg whole, the answer is the
// one rg gives for the same files named one by one.
TEST_F(GrepHandOffTest, WholeDirectoriesAnswerAsTheFilesNamed) {
  auto rg = ripgrepAvailable();
  if (!rg) GTEST_SKIP() << "rg is not installed";
  WriteTree();
  const std::pair<std::string, std::string> roots[] = {
      {"t", dir_ + "/t"}, {dir_ + "/t/", dir_ + "/t"}, {dir_ + "//t", dir_ + "//t"}, {"*", dir_}, {"t/z_whole", dir_ + "/t/z_whole"}};
  for (const auto& [fp, root] : roots) {
    const FileList files = Listed(root);
    for (const auto& c : kCases) {
      SCOPED_TRACE(fmt::format("{} {} -B{} -A{} limit {}", fp, c.pattern, c.before, c.after, c.limit));
      auto want = searchWithRipgrep(Context(), *rg, files, Options(c));
      ASSERT_TRUE(want && *want);
      auto got = Grep(Args(c, fp));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, **want);
    }
  }
}

// rg is given the directories below which the walk left nothing out, with
// hidden names searched and the links in them named; files made there
// after the walk (here by rg's wrapper, just before rg starts) are not
// part of the answer. (The walk of t meets a rule rg's walk would not
// follow, so the runs after the walk answer.)
TEST_F(GrepHandOffTest, RgWalksWholeDirectoriesAndOnlyTheListedFilesCount) {
  auto real = LookPath("rg");
  if (!real) GTEST_SKIP() << "rg is not installed";
  const std::string log = dir_ + "/rg-args.txt";
  WriteLoggingRg(*real, log, "");
  const std::string old = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (dir_ + "/bin:" + old).c_str(), 1);
  auto rg = ripgrepAvailable();
  setenv("PATH", old.c_str(), 1);
  if (rg != dir_ + "/bin/rg") GTEST_SKIP() << "rg was looked up earlier in this process";
  WriteTree();
  const FileList files = Listed(dir_ + "/t");
  const Case c = {"main", 0, 1, 100000};
  auto want = searchWithRipgrep(Context(), *real, files, Options(c));
  ASSERT_TRUE(want && *want);
  auto got = Grep(Args(c, "t"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, **want);

  // A run of the whole start beside the walk (it names the hard excludes)
  // may have begun before the walk met the ignored name, and ended there.
  std::ifstream in(log);
  std::set<std::string> args;
  for (std::string l; std::getline(in, l);) {
    auto run = text::Split(l, '\t');
    if (std::find(run.begin(), run.end(), "--glob") != run.end()) continue;
    for (auto a : run) args.insert(std::string(a));
  }
  const std::string t = dir_ + "/t";
  for (const std::string& a : {t + "/z_whole", t + "/z_whole/link.txt", t + "/y_part/sub", std::string("--hidden")}) {
    EXPECT_TRUE(args.count(a)) << a;
  }
  // Not whole: an ignored name, a hard exclude, and what holds them.
  for (const std::string& a : {t, t + "/y_part", t + "/x_nm", t + "/z_whole/a/b/deep.txt"}) {
    EXPECT_FALSE(args.count(a)) << a;
  }
  EXPECT_TRUE(args.count(t + "/y_part/b.txt"));
}

// The hand-off puts the bound where the built-in search puts it: a file's
// part that fits only without the line naming the file passes it, and a
// file whose matches would take far more than the bound still gives the
// one match the answer takes. Through the skill, through rg's runs in list
// order and through its run beside the walk, the built-in answer (or its
// error) as the oracle.
TEST_F(GrepHandOffTest, AnswerBoundFallsWhereTheBuiltinSearchPutsIt) {
  // One match whose window is the whole file: its part takes just under
  // the bound, the header line takes it over.
  const std::string edge = dir_ + "/edge/e.txt";
  const size_t header = std::string("📄 " + edge + ":\n").size();
  std::string lines = "needle\n";
  size_t part = fmt::format(">>> {:>4}: needle\n", 1).size();
  for (int64_t k = 2; part <= (size_t{4} << 20) - header; ++k) {
    lines += "x\n";
    part += fmt::format("    {:>4}: x\n", k).size();
  }
  Write("edge/e.txt", lines.substr(0, lines.size() - 1));  // the last line unended: no empty one after it
  ASSERT_LE(part, size_t{4} << 20);
  // 1,999 matches in the first file, then one more of a file whose 2,000
  // would take 9 MB.
  std::string a, b;
  for (int i = 0; i < 1999; ++i) a += "needle\n";
  for (int i = 0; i < 3000; ++i) b += "needle " + std::string(90, 'b') + "\n";
  Write("one/a.txt", a);
  Write("one/b.txt", b);
  struct Bound {
    std::string dir;
    int64_t after;
    std::vector<std::string> files;
  } cases[] = {
      {dir_ + "/edge", 1000000000, {edge}},
      {dir_ + "/one", 40, {dir_ + "/one/a.txt", dir_ + "/one/b.txt"}},
  };
  const auto real = LookPath("rg");
  const std::string log = dir_ + "/rg-runs.txt";
  if (real) WriteLoggingRg(*real, log, "*--none-such*");  // logs the runs, makes no file
  auto same = [](const Result<std::string>& got, const Result<std::string>& want) {
    ASSERT_EQ(bool(got), bool(want)) << (got ? got->substr(0, 200) : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    GrepOptions o;
    o.pattern = "needle";
    o.context_after = c.after;
    o.line_limit = 2000;
    const auto want = builtinSearch(Context(), c.files, o, ripgrepAvailable().has_value());
    auto r = Grep({{"pattern", "needle"}, {"file_pattern", c.dir}, {"context_after", c.after}, {"line_limit", 2000}});
    same(r, want);
    if (!real) continue;
    FileList files;
    for (const auto& p : c.files) files.Add(p, DT_REG);
    if (auto h = searchWithRipgrep(Context(), *real, files, o)) same(*h, want);
    ::unlink(log.c_str());
    FileList listed;
    bool began = false;
    auto got = BesideTheWalk(c.dir, o, log, listed, began);
    ASSERT_TRUE(began) << "no run of the start";
    ASSERT_EQ(listed.paths, c.files);
    if (got) same(*got, want);
  }
}

// A project whose ".gitignore" names the project's own directory: the root
// is never judged by its own name, neither in a walk of it nor named.
TEST_F(GrepTest, RootNamedByItsOwnIgnoreFile) {
  Write("myserver/.gitignore", "myserver\n");
  Write("myserver/main.go", "package main\n");
  Write("myserver/myserver", "package main\n");
  ASSERT_EQ(chdir((dir_ + "/myserver").c_str()), 0);
  for (json fp : {json(nullptr), json("*.go"), json(dir_ + "/myserver"), json(".")}) {
    json args = {{"pattern", "package"}};
    if (!fp.is_null()) args["file_pattern"] = fp;
    auto r = Grep(args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->find("📄 " + dir_ + "/myserver/main.go:\n>>>    1: package main\n"), std::string::npos)
        << fp << "\n" << *r;
    EXPECT_EQ(r->find("/myserver/myserver:"), std::string::npos) << *r;
  }
}

// Every answer is bounded, as read_file's is: context of a billion lines
// around a match in a file of many short lines fails with an error that
// names the bound, through the built-in search and through rg (whose run
// says so itself, the built-in search not run again), and a large answer
// within it is whole.
TEST_F(GrepTest, AnswerStaysWithinItsBound) {
  std::string many;
  for (int i = 0; i < 600000; ++i) many += "x\n";
  const std::string f = Write("many/many.txt", many + "needle\n");
  const std::string want =
      "grep answer too large: the matching lines and their context take more than 4 MiB; ask for fewer with "
      "line_limit, context_before and context_after";
  const auto rg = ripgrepAvailable();
  for (json ctx : {json{{"context_before", 1000000000}}, json{{"context_after", 1000000000}, {"line_limit", 1000000}}}) {
    json args = {{"pattern", ctx.contains("context_before") ? "needle" : "x"}, {"file_pattern", f}};
    args.update(ctx);
    // Named, and in a walk (with a large limit rg walks it beside ours).
    for (const std::string& fp : {f, dir_ + "/many"}) {
      args["file_pattern"] = fp;
      auto r = Grep(args);
      ASSERT_FALSE(r) << r->size();
      EXPECT_EQ(r.error().message(), want);
    }
    GrepOptions o;
    o.pattern = args["pattern"];
    o.context_before = args.value("context_before", 0);
    o.context_after = args.value("context_after", 0);
    o.line_limit = args.value("line_limit", 20);
    auto b = builtinSearch(Context(), {f}, o, true);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), want);
    if (rg) {
      auto h = searchWithRipgrep(Context(), *rg, {f}, o);
      ASSERT_TRUE(h) << "rg's run tells the bound itself";
      ASSERT_FALSE(*h);
      EXPECT_EQ(h->error().message(), want);
    }
  }
  auto r = Grep({{"pattern", "needle"}, {"file_pattern", f}, {"context_before", 200000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find(">>> 600001: needle\n"), std::string::npos);
  EXPECT_LT(r->size(), size_t{4} << 20);
}

TEST_F(GrepTest, LinkedDirectoryAsFilePattern) {
  Write("real/a.txt", "needle\n");
  Write("real/sub/b.txt", "needle\n");
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/ln").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/real/sub").c_str(), (dir_ + "/real/sublink").c_str()), 0);
  for (std::string fp : {std::string("ln"), dir_ + "/ln", std::string("ln/")}) {
    auto r = Grep({{"pattern", "needle"}, {"file_pattern", fp}});
    ASSERT_TRUE(r);
    // The named link is followed; the link inside it is not entered.
    EXPECT_EQ(*r, "🔍 Grep results for 'needle' (case insensitive) (2 matches in 2 files):\n\n📄 " + dir_ +
                      "/ln/a.txt:\n>>>    1: needle\n\n📄 " + dir_ + "/ln/sub/b.txt:\n>>>    1: needle\n" + Tip())
        << fp;
  }
}

TEST_F(GrepTest, BraceBoundIsAClearError) {
  std::string groups = "src/*";
  for (int i = 0; i < 24; ++i) groups += "{a,b}";
  auto r = Grep({{"pattern", "x"}, {"file_pattern", groups}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "file_pattern \"" + groups + "\": pattern expands to more than 1024 brace alternatives");
}

// Each test runs in a process of its own, so rg's lookup can be made to
// find nothing here: then the built-in search runs during the walk.
TEST_F(GrepTest, WithoutRgTheSearchRunsWhileFilesAreCollected) {
  std::string old = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto rg = ripgrepAvailable();
  setenv("PATH", old.c_str(), 1);
  if (rg) GTEST_SKIP() << "rg was looked up earlier in this process";
  std::vector<std::string> files;
  for (int i = 0; i < 400; ++i) files.push_back(Write(fmt::format("many/{:03}.txt", i), i % 3 ? "x\n" : "x\nhit\n"));
  for (int64_t limit : {5, 1000}) {
    GrepOptions o;
    o.pattern = "hit";
    o.line_limit = limit;
    o.context_before = 1;
    auto want = builtinSearch(Context(), files, o, false);
    ASSERT_TRUE(want);
    auto r = Grep({{"pattern", "hit"}, {"line_limit", limit}, {"context_before", 1}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *want);
    EXPECT_NE(r->find(Tip()), std::string::npos);
  }
  auto r = Grep({{"pattern", "("}, {"file_pattern", "*.none"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "❌ No files match pattern '*.none'");
  r = Grep({{"pattern", "("}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid regex pattern: error parsing regexp: missing closing ): `(?i)(`");
}

}  // namespace
}  // namespace ferrow::skills
