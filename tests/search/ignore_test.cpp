#include "support/temp_dir.h"
#include "search/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace ferrow::search {
namespace {

class GlobTest : public testing::TempDirTest {
 protected:
  std::vector<std::string> Glob(const std::string& rest, bool include = false) {
    auto checker = NewGitignoreChecker(dir_);
    auto r = GlobWalkFiltered(dir_ + "/" + rest, *checker, include);
    EXPECT_TRUE(r) << rest;
    std::vector<std::string> out;
    if (r) {
      for (auto& p : *r) out.push_back(p.substr(dir_.size() + 1));
    }
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(GlobTest, WalkOrderFilesBeforeDeeperAndFilters) {
  for (auto f : {"b/d/e.go", "b/c.go", "b/a.go", "c.go", "a.go", ".hidden.go", "node_modules/x.go", ".git/y.go",
                 "B.go", "venv", "x.txt"}) {
    Write(f);
  }
  ASSERT_EQ(symlink((dir_ + "/b").c_str(), (dir_ + "/link.go").c_str()), 0);
  EXPECT_EQ(Glob("**/*.go"), (V{".hidden.go", "B.go", "a.go", "c.go", "link.go", "b/a.go", "b/c.go", "b/d/e.go"}));
  EXPECT_EQ(Glob("*"), (V{".hidden.go", "B.go", "a.go", "c.go", "link.go", "x.txt"}));
  EXPECT_EQ(Glob("{a,c}.go"), (V{"a.go", "c.go"}));
  EXPECT_EQ(Glob("{b/d,b}/[!c]*.go"), (V{"b/a.go", "b/d/e.go"}));
  EXPECT_EQ(Glob("b/?.go"), (V{"b/a.go", "b/c.go"}));
  // The base itself is not filtered, the names below it still are.
  EXPECT_EQ(Glob("node_modules/**/*.go"), (V{"node_modules/x.go"}));
  // The link to a directory is listed, never entered.
  EXPECT_EQ(Glob("link*/*"), V{});
  auto checker = NewGitignoreChecker(dir_);
  auto missing = GlobWalkFiltered(dir_ + "/nope/**/*.go", *checker, false);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(GlobTest, RelativeBaseGivesRelativePaths) {
  Write("s/x.py");
  Write("s/t/y.py");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto checker = NewGitignoreChecker(".");
  auto a = GlobWalkFiltered("**/*.py", *checker, false);
  auto b = GlobWalkFiltered("./s/../s/**/*.py", *checker, false);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(*a, (V{"s/x.py", "s/t/y.py"}));
  EXPECT_EQ(*b, (V{"s/x.py", "s/t/y.py"}));
}

TEST(Glob, MalformedPatternsFail) {
  auto checker = NewGitignoreChecker("/tmp");
  for (const char* p : {"/tmp/[abc", "/tmp/a[]", "/tmp/{a,b", "/tmp/a}b", "/tmp/x*\\", "/tmp/*[z-]"}) {
    auto r = GlobWalkFiltered(p, *checker, false);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "syntax error in pattern") << p;
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalidArgument)) << p;
  }
}

TEST_F(GlobTest, ShouldSkipForNamedPaths) {
  Write(".gitignore", "# comment\n*.log\n!keep.log\nbuild/\n/rootonly\ndocs/*.tmp\n\n");
  Write("sub/.gitignore", "*.go\n");
  Write("build/out.o");
  Write("src/build/x");
  Write("lib/build");  // a regular file: "build/" names directories only
  auto c = NewGitignoreChecker(dir_);
  struct {
    std::string path;
    bool include;
    bool skip;
  } cases[] = {
      {dir_ + "/a.log", false, true},         {dir_ + "/x/y/a.log", false, true},
      {dir_ + "/keep.log", false, false},     {dir_ + "/build", false, true},
      {dir_ + "/build/out.o", false, true},   {dir_ + "/src/build", false, true},
      {dir_ + "/src/build/x", false, true},   {dir_ + "/lib/build", false, false},
      {dir_ + "/nothere/build/", false, true},
      {dir_ + "/rootonly", false, true},      {dir_ + "/src/rootonly", false, false},
      {dir_ + "/docs/a.tmp", false, true},    {dir_ + "/x/docs/a.tmp", false, false},
      {dir_ + "/sub/main.go", false, true},   {dir_ + "/main.go", false, false},
      {dir_ + "/a.log", true, false},
      {dir_ + "/node_modules", true, true},   {dir_ + "/x/venv", false, true},
      {dir_ + "/.git/", false, true},         {"a.log", false, true},
      {"rootonly", false, true},              {"/elsewhere/a.log", false, true},
  };
  for (const auto& k : cases) EXPECT_EQ(c->ShouldSkip(k.path, k.include), k.skip) << k.path;

  auto none = NewGitignoreChecker(dir_ + "/sub/none");
  EXPECT_FALSE(none->ShouldSkip(dir_ + "/a.log", false));
  EXPECT_TRUE(none->ShouldSkip(dir_ + "/.svn", false));
}

// Runs `cmd` in `dir` and returns its standard output.
std::string Output(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd;
  FILE* f = popen(full.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// git is the oracle: for every case, the files that the walk keeps are those
// that `git ls-files --others --exclude-standard` lists (the untracked files
// not ignored), and the complement is what it lists with --ignored.
TEST_F(GlobTest, IgnoreRulesAsGitReadsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ignores;  // file, content
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links = {};  // link, target
  } cases[] = {
      {"foo/** with a re-included file", {{".gitignore", "foo/**\n!foo/keep.txt\n"}},
       {"foo/a.txt", "foo/keep.txt", "foo/sub/b.txt", "foo/sub/keep.txt", "x.txt"}},
      {"whitelist", {{".gitignore", "*\n!*/\n!*.go\n"}},
       {"a.go", "b.txt", "d/c.go", "d/e.md", "d/f/g.go", ".hidden/x.go"}},
      {"directory-only rule", {{".gitignore", "build/\n"}},
       {"build", "src/build/out.o", "lib/build", "lib/build.txt"}},
      {"subdirectory files", {{".gitignore", "*.log\n*.dat\n"}, {"sub/.gitignore", "!keep.log\n*.tmp\n"},
                              {"sub/deeper/.gitignore", "!*.dat\n/only\n"}},
       {"a.log", "z.tmp", "sub/keep.log", "sub/x.log", "sub/x.tmp", "sub/deeper/y.tmp", "sub/deeper/keep.log",
        "sub/deeper/a.dat", "b.dat", "sub/deeper/only", "sub/deeper/e/only", "sub/only"}},
      {"anchored", {{".gitignore", "/rootonly\ndocs/*.tmp\n/a/b/\n"}},
       {"rootonly", "src/rootonly", "docs/a.tmp", "x/docs/a.tmp", "a/b/c", "x/a/b/c"}},
      {"double stars", {{".gitignore", "**/cache/\na/**/b\nlogs/**/*.txt\n"}},
       {"cache/x", "p/cache/y", "q/cache", "a/b", "a/x/y/b", "a/c", "logs/t.txt", "logs/d/e/t.txt", "logs/t.md"}},
      {"no way back below an ignored directory", {{".gitignore", "dir/\n!dir/keep\n!dir/sub/\n"}},
       {"dir/keep", "dir/other", "dir/sub/x", "keep"}},
      {"classes, escapes and blanks",
       {{".gitignore", "file[0-9].txt\n?.c\n\\#hash\n\\!bang\n  \n# comment\n[!a]x\n*.tar.gz\n*~\nsp\\ \n"}},
       {"file1.txt", "filea.txt", "a.c", "ab.c", "#hash", "!bang", "ax", "bx", "a.tar.gz", "b.gz", "c~", "sp ",
        "sp"}},
      {"last rule wins, negations of negations", {{".gitignore", "*.o\n!*.o\nlib.o\n!lib.o/\nx/\n!x/\n"}},
       {"a.o", "lib.o", "d/lib.o", "x/y", "CRLF"}},
      {"crlf and trailing spaces", {{".gitignore", "crlf\r\ntrail   \n"}}, {"crlf", "trail", "trail   x"}},
      // git reads no ".gitignore" that is a link (a mission would point one
      // at a file outside its view), at the root, in a subdirectory, or a
      // directory above a path named alone; a real one beside them is read.
      {"ignore files that are links", {{"rules/r", "secret*\n"}, {"real/.gitignore", "secret*\n"}},
       {"secret.txt", "plain.txt", "sub/secret2.txt", "sub/deeper/secret3.txt", "real/secret4.txt"},
       {{".gitignore", "rules/r"}, {"sub/.gitignore", "../rules/r"}, {"sub/deeper/.gitignore", "../../real/.gitignore"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dir_);
    ASSERT_TRUE(fs::MkdirAll(dir_, 0755));
    for (const auto& f : c.files) Write(f, "x");
    for (const auto& [f, content] : c.ignores) Write(f, content);
    for (const auto& [link, target] : c.links) ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + link).c_str()), 0) << link;
    const std::string git =
        "HOME='" + dir_ + "' XDG_CONFIG_HOME='" + dir_ + "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git ";
    ASSERT_EQ(Output(dir_, git + "init -q . >/dev/null 2>&1 && echo ok"), "ok\n");
    auto lines = [](const std::string& out) {
      std::vector<std::string> v;
      for (auto l : text::Split(out, '\n')) {
        if (!l.empty()) v.emplace_back(l);
      }
      std::sort(v.begin(), v.end());
      return v;
    };
    // Quoting off, so names with "#", "!" or spaces come out as they are.
    V kept_by_git = lines(Output(dir_, git + "-c core.quotePath=false ls-files --others --exclude-standard"));
    V ignored_by_git = lines(Output(dir_, git + "-c core.quotePath=false ls-files --others --ignored --exclude-standard"));
    ASSERT_FALSE(kept_by_git.empty());

    auto kept = Glob("**");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, kept_by_git);
    auto all = Glob("**", true);
    EXPECT_EQ(all.size(), kept_by_git.size() + ignored_by_git.size());
    // A path named alone gets the same answer as in the walk.
    auto checker = NewGitignoreChecker(dir_);
    for (const auto& f : ignored_by_git) EXPECT_TRUE(checker->ShouldSkip(dir_ + "/" + f, false)) << f;
    for (const auto& f : kept_by_git) EXPECT_FALSE(checker->ShouldSkip(dir_ + "/" + f, false)) << f;
  }
}

// The git of the tests, reading no configuration of the machine's.
std::string Git(const std::string& home) {
  return "HOME='" + home + "' XDG_CONFIG_HOME='" + home + "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git ";
}

// The files below `root` that git does not ignore (its own listing, with
// the git of `home`), and those a walk of `root` through the checker lists;
// both sorted and relative to `root`.
V KeptByGit(const std::string& root, const std::string& home) {
  V out;
  const std::string listing = Output(root, Git(home) + "ls-files --others --exclude-standard");
  for (auto l : text::Split(listing, '\n')) {
    if (!l.empty()) out.emplace_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}
V KeptByTheWalk(const std::string& root, const GitignoreChecker& checker) {
  V out;
  auto listed = GlobWalkFiltered(root + "/**", checker, false);
  EXPECT_TRUE(listed);
  if (listed) {
    for (const auto& p : *listed) out.push_back(p.substr(root.size() + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Classes in ignore rules, read as git reads them: rules x names, each
// verdict computed by `git check-ignore` on a ".gitignore" of that one rule
// (as a name at any depth, and anchored below a directory).
TEST_F(GlobTest, BracketRulesAsGitReadsThem) {
  const std::vector<std::string> rules = {
      "[!]]*", "[]a]*", "[a-]*", "[-a]*", "[^a]*", "[!a-z]*", "[]-a]*", "[a-c-e]*", "[\\]]*", "[\\!]*",
      "[[:upper:]]*", "[[:alpha:]]x", "[[:digit:][:punct:]]*", "[[:space:]]*", "[[:blank:]]*", "[[:cntrl:]]*",
      "[[:graph:]]", "[[:print:]]", "[[:xdigit:]]*", "[[:lower:]]", "[[:alnum:]_]*", "[[:alpha:]-z]*",
      "[[:foo:]]*", "[[:alpha:]", "[[:alph]*", "[[:]x", "a[", "[z-a]*", "*[!.]", "[]]", "[!]", "?", "??",
      "[\xc3\xa9]*", "[\xc3]*", "?x", "\\[*", "*\\]"};
  const std::vector<std::string> names = {
      "]", "]x", "a", "ax", "b", "-", "-x", "A", "Ab", "Zx", "0", "9x", "!", "_", " ", "\t", "\v", "\f", "\r",
      "\x01", "\x7f", "\xc3\xa9", "\xc3\xa9x", "e", "[", ":", ":x", "x", "a.b", "ab", "[x", "x]", "\\", "c", "z"};
  for (const auto& rule : rules) {
    for (const std::string& under : {std::string(), std::string("d/")}) {
      const std::string line = under.empty() ? rule : "/" + under + rule;
      SCOPED_TRACE("rule " + line);
      (void)fs::RemoveAll(dir_);
      ASSERT_TRUE(fs::MkdirAll(dir_, 0755));
      Write(".gitignore", line + "\n");
      ASSERT_EQ(Output(dir_, Git(dir_) + "init -q . >/dev/null 2>&1 && echo ok"), "ok\n");
      std::string input;
      // NUL-separated both ways, as the names hold blanks and controls;
      // each after "./", so that ":x" is no pathspec magic.
      for (const auto& n : names) input += "./" + under + n + '\0';
      Write("names", input);
      const std::string out = Output(dir_, Git(dir_) + "check-ignore --no-index -z --stdin < names");
      std::set<std::string> ignored;
      for (auto n : text::Split(out, '\0')) {
        if (n.size() > 2) ignored.emplace(n.substr(2));
      }
      auto parsed = IgnoreRules::Parse(line + "\n");
      for (const auto& n : names) {
        const std::string path = under + n;
        EXPECT_EQ(parsed->Decide(path, n, false) > 0, ignored.count(path) == 1) << gotext::Quote(path);
      }
    }
  }
}

// git never ignores the directory it works in, whatever its ".gitignore"
// says of that directory's name (a project "myserver" ignoring its
// binary "myserver"): the root is not judged by its own last element.
TEST_F(GlobTest, TheRootIsNeverIgnoredByItsOwnName) {
  for (const char* rule : {"/myserver", "myserver", "myserver/", "/myserver/", "my*", "[m]yserver"}) {
    SCOPED_TRACE(rule);
    (void)fs::RemoveAll(dir_);
    const std::string root = dir_ + "/myserver";
    ASSERT_TRUE(fs::MkdirAll(root, 0755));
    ASSERT_TRUE(fs::WriteFile(root + "/.gitignore", std::string(rule) + "\n", 0644));
    ASSERT_TRUE(fs::WriteFile(root + "/main.go", "x", 0644));
    ASSERT_TRUE(fs::MkdirAll(root + "/cmd/myserver", 0755));
    ASSERT_TRUE(fs::WriteFile(root + "/cmd/myserver/run.go", "x", 0644));
    ASSERT_TRUE(fs::WriteFile(root + "/cmd/other.go", "x", 0644));
    ASSERT_EQ(Output(root, Git(dir_) + "init -q . >/dev/null 2>&1 && echo ok"), "ok\n");
    const V want = KeptByGit(root, dir_);
    ASSERT_NE(std::find(want.begin(), want.end(), "main.go"), want.end());
    auto checker = NewGitignoreChecker(root);
    EXPECT_FALSE(checker->ShouldSkip(root, false));
    EXPECT_FALSE(checker->ShouldSkip(root + "/", false));
    EXPECT_EQ(KeptByTheWalk(root, *checker), want);
  }
  // A root whose own name is always left out still is.
  auto checker = NewGitignoreChecker(dir_ + "/node_modules");
  EXPECT_TRUE(checker->ShouldSkip(dir_ + "/node_modules", false));
}

// A rule ending in several slashes: git takes one off (the rule is then
// for directories) and matches what is left, final "/" included, which no
// path ends in, so "dir//" leaves out nothing. git's own listing of the
// files it does not ignore is the oracle, for each rule alone and after a
// rule that ignores the directory.
TEST_F(GlobTest, RulesWithSeveralTrailingSlashesAsGitReadsThem) {
  const std::vector<std::string> rules = {"dir//", "dir///", "/dir//", "**/dir//", "a/dir//", "d*//", "*//",
                                          "dir/", "/dir/", "dir", "dir\n!dir//", "dir/\n!dir//", "//", "/"};
  for (const auto& rule : rules) {
    SCOPED_TRACE(gotext::Quote(rule));
    (void)fs::RemoveAll(dir_);
    ASSERT_TRUE(fs::MkdirAll(dir_, 0755));
    for (const char* f : {"dir/x.txt", "a/dir/y.txt", "c/dir", "top.txt"}) Write(f);
    Write(".gitignore", rule + "\n");
    ASSERT_EQ(Output(dir_, Git(dir_) + "init -q . >/dev/null 2>&1 && echo ok"), "ok\n");
    const V want = KeptByGit(dir_, dir_);
    ASSERT_NE(std::find(want.begin(), want.end(), "top.txt"), want.end());
    EXPECT_EQ(KeptByTheWalk(dir_, *NewGitignoreChecker(dir_)), want);
  }
}

// Each of these took minutes or all memory before: they must answer at once.
TEST(Glob, PatternBlowUpsAnswerQuickly) {
  std::string groups;
  for (int i = 0; i < 24; ++i) groups += "{a,b}";
  auto checker = NewGitignoreChecker("/tmp");
  auto r = GlobWalkFiltered("/tmp/" + groups, *checker, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pattern expands to more than 1024 brace alternatives");
  // A bound, told apart from a malformed pattern by its kind.
  EXPECT_TRUE(r.error().is(ErrorKind::kResourceExhausted));
  std::string nested = "x";
  for (int i = 0; i < 12; ++i) nested = "{a," + nested + "}";
  r = GlobWalkFiltered("/tmp/" + nested, *checker, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pattern nests brace groups deeper than 8 levels");
  EXPECT_TRUE(r.error().is(ErrorKind::kResourceExhausted));
  // Within the bounds, braces still expand.
  EXPECT_TRUE(glob::PathPattern::Compile("{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}{s,t}"));

  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  auto pat = glob::PathPattern::Compile("**/**/**/**/**/**/**/**/**/**/z");
  ASSERT_TRUE(pat);
  EXPECT_FALSE(pat->Match(deep + "y"));
  EXPECT_TRUE(pat->Match(deep + "z"));
  auto mixed = glob::PathPattern::Compile("**/d/**/d/**/d/**/d/**/d/**/d/**/e/**/z");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->Match(deep + "y"));
  EXPECT_TRUE(mixed->Match(deep + "e/z"));

  auto rules = IgnoreRules::Parse("**/**/**/**/**/**/**/**/**/z\n**/d/**/d/**/d/**/d/**/d/**/d/**/q\n");
  EXPECT_EQ(rules->Decide(deep + "y", "y", false), 0);
  EXPECT_EQ(rules->Decide(deep + "z", "z", false), 1);
  EXPECT_EQ(rules->Decide(deep + "q", "q", false), 1);
  // A long name against many stars within one element.
  EXPECT_FALSE(MatchName("*a*a*a*a*a*a*a*a*a*a*b", std::string(4000, 'a')));
}

}  // namespace
}  // namespace ferrow::search
