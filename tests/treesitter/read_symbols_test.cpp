// The read_symbols skill: listing and body texts over the built-in extractor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "base/fs.h"
#include "overlay/manager.h"
#include "skills/read_symbols.h"
#include "skills/workdir.h"
#include "worktree/manager.h"
#include "support/child_memory.h"
#include "support/temp_dir.h"
#include "treesitter/aot/aot_module.h"

namespace ferrow::skills {
namespace {

// Not in a child run of extractor_test.cpp without the built-in module.
const bool kBuiltin = getenv("FERROW_TS_NO_BUILTIN") == nullptr && (treesitter::UseBuiltinModule(), true);

class ReadSymbolsTest : public testing::TempDirTest {
 protected:
  // Builds a fresh skill for each call with a default Context and expects exactly one answer item,
  // whose text is returned; a skill error is passed on as the failure.
  Result<std::string> Run(const json& args) {
    auto skill = NewReadSymbolsSkill(log::Logger());
    auto r = skill->Execute(Context(), args);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 1u);
    return r->front().Text;
  }
};

// A `*` matches any run of characters, even an empty one, and the rest must match the whole name
// exactly and case-sensitively: "user_get" fails "get_*" because the match is anchored at the
// start, and "**get**" acts like "*get*".
TEST(ReadSymbolsPatterns, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"get_user", "get_*", true},      {"user_get", "get_*", false},    {"SessionManager", "*Manager", true},
      {"ManagerX", "*Manager", false},  {"MyManagerImpl", "*Manager*", true}, {"Other", "*Manager*", false},
      {"anything", "*", true},          {"a*b", "a*b", true},            {"axb", "a*b", false},
      {"get", "**get**", true},         {"Get", "get", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST_F(ReadSymbolsTest, ListingOfOneFile) {
  std::string p = Write("a.py", "def f(x):\n    pass\n\n\nclass C:\n    def m(self):\n        pass\n");
  auto out = Run({{"path", p}, {"symbol", "f"}});  // a plain string is no pattern list
  ASSERT_TRUE(out) << out.error().message();
  // A listing shows each signature up to its colon, after its line number; the method m is
  // indented two more spaces under class C, and the file's block ends with a blank line.
  EXPECT_EQ(*out, p + ":\n  1: def f(x)\n  5: class C\n    6: def m(self)\n\n");
}

TEST_F(ReadSymbolsTest, ListingKeepsTheFirstFiftyFiles) {
  // Names are zero-padded, so f000 to f119 sort in numeric order and the first fifty are f000 to
  // f049.
  for (int i = 0; i < 120; ++i) Write(fmt::format("f{:03}.sh", i), "f" + std::to_string(i) + "() { :; }\n");
  auto out = Run({{"path", dir_ + "/*.sh"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find(dir_ + "/f049.sh:\n"), std::string::npos);
  EXPECT_EQ(out->find(dir_ + "/f050.sh"), std::string::npos);
  // The truncation note counts every matched file and follows a blank line.
  EXPECT_TRUE(out->ends_with("\n\n[truncated: matched 120 files, showing first 50]\n")) << *out;
}

TEST_F(ReadSymbolsTest, ListingErrors) {
  auto none = Run({{"path", dir_ + "/*.nothing"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "path not found: " + dir_ + "/*.nothing");
  auto d = Run({{"path", dir_}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "path is a directory: " + dir_ + " (use glob pattern like '/path/**/*.py')");
  Write("x.txt", "plain");
  auto unsupported = Run({{"path", dir_ + "/x.txt"}});
  ASSERT_TRUE(unsupported);
  // A file with no supported language is not an error: it is counted among the files searched and
  // yields no symbols.
  EXPECT_EQ(*unsupported, "No symbols found in 1 files");
  auto malformed = Run({{"path", dir_ + "/[.py"}});
  ASSERT_FALSE(malformed);
  // The unclosed "[" makes the glob itself fail, unlike a glob that matches nothing.
  EXPECT_EQ(malformed.error().message(), "failed to glob path: syntax error in pattern");
  auto missing = Run({{"path", 3}});
  ASSERT_FALSE(missing);
  // A non-string path is reported the same way as a missing one.
  EXPECT_EQ(missing.error().message(), "path parameter is required and must be a string");
}

// Returns a Python function of body_lines + 1 lines: the def line, then one assignment per body
// line.
std::string longFunction(const std::string& name, int body_lines) {
  std::string s = "def " + name + "():\n";
  for (int i = 0; i < body_lines; ++i) s += "    x = " + std::to_string(i) + "\n";
  return s;
}

TEST_F(ReadSymbolsTest, BodiesWithLineLimits) {
  std::string p = Write("b.py", "import os\n" + longFunction("big", 29));
  auto out = Run({{"path", p}, {"symbol", {"big"}}, {"max_lines", 10}});
  ASSERT_TRUE(out) << out.error().message();
  std::string want = p + ":big\n2: def big():\n";
  for (int i = 0; i < 9; ++i) want += std::to_string(i + 3) + ":     x = " + std::to_string(i) + "\n";
  want += "\n... (truncated, 20 more lines)";
  EXPECT_EQ(*out, want);

  auto zero = Run({{"path", p}, {"symbol", {"big"}}, {"max_lines", 0}});
  ASSERT_TRUE(zero);
  // With a limit of 0 no line is shown, and all 30 are counted as left out.
  EXPECT_EQ(*zero, p + ":big\n\n... (truncated, 30 more lines)");

  auto text = Run({{"path", p}, {"symbol", {"big"}}, {"max_lines", "5"}});  // not a number: 200
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("truncated"), std::string::npos);
  EXPECT_NE(text->find("31:     x = 28\n"), std::string::npos);
}

TEST_F(ReadSymbolsTest, AtMostTwentyBodies) {
  std::string code;
  // Twenty-five bash functions get_0 to get_24, one per line, all matching get_*.
  for (int i = 0; i < 25; ++i) code += "get_" + std::to_string(i) + "() { echo " + std::to_string(i) + "; }\n";
  std::string p = Write("many.sh", code);
  auto out = Run({{"path", p}, {"symbol", {"get_*"}}});
  ASSERT_TRUE(out) << out.error().message();
  size_t bodies = 0;
  // Counts body headers, which alone carry the path before ":get_"; moving one past each hit finds
  // every occurrence.
  for (size_t at = 0; (at = out->find(p + ":get_", at)) != std::string::npos; ++at) ++bodies;
  EXPECT_EQ(bodies, 20u);
  // The cap keeps the first twenty in file order, so get_20, the twenty-first, is left out.
  EXPECT_EQ(out->find("get_20"), std::string::npos);
  // Bodies are separated by a line holding only "---", with a blank line on each side.
  EXPECT_NE(out->find("\n---\n\n"), std::string::npos);
}

TEST_F(ReadSymbolsTest, BodyErrors) {
  std::string p = Write("c.go", "package c\n\nfunc A() {}\n");
  auto none = Run({{"path", p}, {"symbol", {"B", "C*"}}});
  ASSERT_FALSE(none);
  // The error lists the patterns space-separated in brackets and quotes the path as given.
  EXPECT_EQ(none.error().message(), "no symbols matching patterns [B C*] found in files matching \"" + p + "\"");
  auto glob = Run({{"path", dir_ + "/*.rs"}, {"symbol", {"x"}}});
  ASSERT_FALSE(glob);
  // In body mode an empty glob and a directory get messages of their own, not the listing's "path
  // not found" and "path is a directory".
  EXPECT_EQ(glob.error().message(), "no files matched glob pattern: " + dir_ + "/*.rs");
  auto d = Run({{"path", dir_}, {"symbol", {"x"}}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "path must be a file or glob, not a directory: " + dir_);
  auto ok = Run({{"path", p}, {"symbol", {"A"}}});
  ASSERT_TRUE(ok);
  // A body answer is the "path:name" header, then numbered source lines, with no trailing blank
  // line.
  EXPECT_EQ(*ok, p + ":A\n3: func A() {}\n");
}

TEST_F(ReadSymbolsTest, TildeIsTheHomeDirectory) {
  std::string p = Write("home/proj/t.sh", "t() { :; }\n");
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  // HOME is restored right after Run, before any ASSERT can return early and leave it changed.
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  auto out = Run({{"path", "~/proj/t.sh"}});
  setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(out) << out.error().message();
  // The answer names the file by its expanded path, not "~", and a bash function written "t() {"
  // is listed as "function t()".
  EXPECT_EQ(*out, p + ":\n  1: function t()\n\n");
}

TEST(ReadSymbolsChild, DISABLED_Call) {
  // Disabled so that it runs only when a ChildCall starts it by name; it serves the skill in a
  // child process, so the memory a call uses can be measured apart from the test.
  testing::ServeChildCall([](const std::string&) { return NewReadSymbolsSkill(log::Logger()); });
}

std::string tooLarge(const std::string& p) {
  // The refusal text both the child-process and the glob tests compare against.
  return "file too large for read_symbols: " + p +
         " (it parses at most 4 MiB of source, within 1 GiB of memory); use grep, or read_file with start_line and "
         "end_line";
}

// A one-line file of 256 MiB (sparse: it reads as zeros) is refused before it
// is read, for an outline and for bodies alike: the call's memory does not
// grow with the file.
TEST_F(ReadSymbolsTest, HugeOneLineFileIsRefusedUnread) {
  const std::string p = dir_ + "/huge.py";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse 256 MiB file with no newline, costing no disk space.
  ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
  ::close(fd);
  // Once as a listing and once in body mode, each in its own child process.
  for (const json& args : {json{{"path", p}}, json{{"path", p}, {"symbol", {"*"}}}}) {
    SCOPED_TRACE(args.dump());
    testing::ChildCall call(dir_);
    auto m = call.Run("ReadSymbolsChild.DISABLED_Call", "read_symbols", args);
    ASSERT_TRUE(m.exitedOK);
    EXPECT_EQ(call.answer(), "ERROR: " + tooLarge(p));
    // 64 << 10 KiB is 64 MiB, a quarter of the file's size, so a call that read the file would
    // fail this bound.
    EXPECT_LT(m.grownKiB(), 64 << 10) << "KiB";
  }
}

// In a glob, a file above the limit does not fail the answer: the other
// files are outlined (or searched) and a note names the one left out.
TEST_F(ReadSymbolsTest, GlobNamesTheFilesTooLargeToParse) {
  Write("a.py", "def a_fn():\n    pass\n");
  const std::string big = Write("big.py");
  // A sparse 8 MiB file, twice the 4 MiB parse limit.
  ASSERT_EQ(::truncate(big.c_str(), off_t{8} << 20), 0);
  Write("c.py", "def c_fn():\n    pass\n");
  const std::string note = "[not read, too large for read_symbols (it parses at most 4 MiB of source, within 1 GiB of "
                           "memory): " + big + "]\n";
  auto listing = Run({{"path", dir_ + "/*.py"}});
  ASSERT_TRUE(listing) << listing.error().message();
  // big.py is left out between the other two files, and the note comes after one more blank line
  // at the end.
  EXPECT_EQ(*listing, dir_ + "/a.py:\n  1: def a_fn()\n\n" + dir_ + "/c.py:\n  1: def c_fn()\n\n\n" + note);
  auto bodies = Run({{"path", dir_ + "/*.py"}, {"symbol", {"*_fn"}}});
  ASSERT_TRUE(bodies) << bodies.error().message();
  EXPECT_EQ(*bodies, dir_ + "/a.py:a_fn\n1: def a_fn():\n2:     pass\n\n---\n\n" + dir_ +
                         "/c.py:c_fn\n1: def c_fn():\n2:     pass\n\n\n" + note);
  auto none = Run({{"path", dir_ + "/b*.py"}, {"symbol", {"*"}}});
  ASSERT_FALSE(none);
  // Only big.py matches b*.py, so nothing is found; the error then carries the note without its
  // "[" and its closing "]\n", which substr(1, size - 3) strips.
  EXPECT_EQ(none.error().message(), "no symbols matching patterns [*] found in files matching \"" + dir_ +
                                        "/b*.py\"; " + note.substr(1, note.size() - 3));
}

// A signature or a body line of any length is cut, and an answer stops at
// its bound with a note, listings and bodies alike.
TEST_F(ReadSymbolsTest, LinesAreCutAndAnswersBounded) {
  const std::string value(5000, 'v');
  const std::string one = Write("one.py", "def long_fn(a=\"" + value + "\"):\n    return a\n");
  auto out = Run({{"path", one}});
  ASSERT_TRUE(out) << out.error().message();
  const std::string sig = "def long_fn(a=\"" + value + "\")";
  // The signature is 15 bytes of "def long_fn(a=\"", 5000 v's and the 2 bytes "\")", 5017 in all;
  // only its first 2048 bytes are kept, followed by the full length.
  EXPECT_EQ(*out, one + ":\n  1: " + sig.substr(0, 2048) + "... (cut, 5017 bytes in all)\n\n");
  out = Run({{"path", one}, {"symbol", {"long_fn"}}});
  ASSERT_TRUE(out) << out.error().message();
  // The body line also holds the trailing colon, so it is 5018 bytes before the same cut at 2048;
  // the short second line is untouched.
  EXPECT_EQ(*out, one + ":long_fn\n1: " + (sig + ":").substr(0, 2048) + "... (cut, 5018 bytes in all)\n2:     return a\n");

  // Two files of 2000 signatures of 1.5 KiB: a listing of 6 MiB.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "def f" + std::to_string(i) + "(a=\"" + std::string(1500, 'x') + "\"):\n    pass\n";
  Write("m1.py", many);
  Write("m2.py", many);
  auto listing = Run({{"path", dir_ + "/m*.py"}});
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_LE(listing->size(), size_t{4} << 20);
  // The listing stops inside m2.py and its note names the file where it stopped.
  EXPECT_TRUE(listing->ends_with("\n\n[truncated: the answer is limited to 4 MiB; it stops in " + dir_ + "/m2.py]\n"))
      << listing->substr(listing->size() - 300);

  // Twenty bodies of 200 lines of 1.9 KiB (the extractor gives a body's first
  // 200 lines at most): 7.6 MiB of lines.
  std::string fns;
  // Each function is a def line, an opening quote line, 199 lines of 1900 bytes, below the
  // 2048-byte cut, and a closing quote line, more than the 200 lines the extractor gives.
  for (int f = 0; f < 7; ++f) {
    fns += "def big_" + std::to_string(f) + "():\n    s = \"\"\"\n";
    for (int i = 0; i < 199; ++i) fns += std::string(1900, 'b') + "\n";
    fns += "\"\"\"\n";
  }
  for (const char* name : {"b1.py", "b2.py", "b3.py"}) Write(name, fns);
  // Three files of seven functions give 21 matches, of which the twenty-body cap keeps 20.
  auto bodies = Run({{"path", dir_ + "/b*.py"}, {"symbol", {"big_*"}}});
  ASSERT_TRUE(bodies) << bodies.error().message();
  EXPECT_LE(bodies->size(), size_t{4} << 20);
  // A bounded body answer ends with its own note, which names no file, unlike the listing's.
  EXPECT_TRUE(bodies->ends_with("\n... (truncated: the answer is limited to 4 MiB)")) << bodies->substr(bodies->size() - 300);
}

// read_symbols under a mission's view: files only the mission made are listed,
// globbed and read for bodies, and the mission's edits show; a link the
// mission planted acts in its view and one that leads out is refused.
class ReadSymbolsViewTest : public ReadSymbolsTest {
 protected:
  // project_ holds base.py and sub/s.py; outside.py sits beside it in dir_, outside the project.
  void SetUp() override {
    ReadSymbolsTest::SetUp();
    project_ = dir_ + "/proj";
    Write("proj/base.py", "def base_fn():\n    pass\n");
    Write("proj/sub/s.py", "def real_fn():\n    pass\n");
    outside_ = Write("outside.py", "def outside_fn():\n    pass\n");
  }
  // Unlike Run it takes the caller's Context and does not check how many answer items come back.
  Result<std::string> RunIn(const Context& ctx, const json& args) {
    auto r = NewReadSymbolsSkill(log::Logger())->Execute(ctx, args);
    if (!r) return Fail(r.error());
    return r->front().Text;
  }
  // `view` is the directory on disk that the mission sees at project_.
  void ExpectTheMissionsView(const Context& c, const std::string& view) {
    // Every write goes to the view on disk, while every call below names paths under project_.
    ASSERT_TRUE(fs::WriteFile(view + "/mine.py", "def only_mine():\n    return 1\n", 0644));
    ASSERT_TRUE(fs::WriteFile(view + "/base.py", "def base_fn():\n    pass\n\n\ndef edited_fn():\n    pass\n", 0644));
    // The link's target is given as a project path, so it has to resolve within the mission's
    // view.
    ASSERT_EQ(::symlink((project_ + "/sub").c_str(), (view + "/dlink").c_str()), 0);
    // This link leads to a file outside the project altogether.
    ASSERT_EQ(::symlink(outside_.c_str(), (view + "/olink.py").c_str()), 0);
    ASSERT_TRUE(fs::WriteFile(view + "/sub/s.py", "def mission_fn():\n    pass\n", 0644));

    auto one = RunIn(c, {{"path", project_ + "/mine.py"}});
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, project_ + "/mine.py:\n  1: def only_mine()\n\n");
    auto glob = RunIn(c, {{"path", project_ + "/*.py"}});
    ASSERT_TRUE(glob) << glob.error().message();
    EXPECT_THAT(*glob, ::testing::AllOf(::testing::HasSubstr(project_ + "/mine.py:\n  1: def only_mine()"),
                                      ::testing::HasSubstr("5: def edited_fn()"), ::testing::Not(::testing::HasSubstr("outside_fn"))));
    auto body = RunIn(c, {{"path", project_ + "/mine.py"}, {"symbol", {"only_*"}}});
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, project_ + "/mine.py:only_mine\n1: def only_mine():\n2:     return 1\n");
    auto linked = RunIn(c, {{"path", project_ + "/dlink/s.py"}});
    ASSERT_TRUE(linked) << linked.error().message();
    // Through dlink the mission's sub/s.py is read, not the project's original.
    EXPECT_THAT(*linked, ::testing::AllOf(::testing::HasSubstr("mission_fn"), ::testing::Not(::testing::HasSubstr("real_fn"))));
    auto out = RunIn(c, {{"path", project_ + "/olink.py"}});
    // A listing through the outward link may succeed or fail, but it must never show the outside
    // file's symbols.
    EXPECT_FALSE(out && out->find("outside_fn") != std::string::npos) << *out;
    auto outBody = RunIn(c, {{"path", project_ + "/olink.py"}, {"symbol", {"*"}}});
    // In body mode the outward link must fail outright.
    EXPECT_FALSE(outBody) << *outBody;
  }
  std::string project_, outside_;
};

// A glob whose fixed part is a link leading out of the mission's view is a
// glob error, whatever the link is named: the refusal is not taken for a glob
// that matched nothing because its text happens to hold "no matches".
TEST_F(ReadSymbolsViewTest, GlobThroughALinkOutOfTheViewIsAGlobError) {
  const std::string view = dir_ + "/view";
  Write("view/keep.py", "def keep():\n    pass\n");
  // The link leads to dir_, the parent of the view; its name holds "no matches" so that a glob
  // error cannot be mistaken for an empty match.
  ASSERT_EQ(::symlink(dir_.c_str(), (view + "/no matches").c_str()), 0);
  // A bare mission value carrying only the ID and directories is enough to give the call a view,
  // without a real git worktree.
  auto m = std::make_shared<worktree::Mission>();
  m->ID = "m1";
  m->RepoDir = project_;
  m->WorktreeDir = view;
  auto r = RunIn(WithWorktree(Context::Background(), m), {{"path", project_ + "/no matches/*.py"}});
  ASSERT_FALSE(r) << *r;
  EXPECT_THAT(r.error().message(), ::testing::AllOf(::testing::StartsWith("failed to glob path: "),
                                                  ::testing::HasSubstr("leads outside the mission's view")));
}

TEST_F(ReadSymbolsViewTest, OverlayMissionSeesItsOwnFiles) {
  // Skips without root or without kernel support for the overlay.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for fuse-overlayfs";
  if (auto k = overlay::CheckKernel(); !k) GTEST_SKIP() << k.error().message();
  auto mgr = overlay::Manager::NewManager(project_, log::Logger());
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("syms");
  ASSERT_TRUE(m) << m.error().message();
  ExpectTheMissionsView(WithOverlay(Context::Background(), *m), (*m)->MergedDir);
  // The mission's writes land in the merged view and never reach the project directory.
  EXPECT_FALSE(fs::Exists(project_ + "/mine.py"));
  (*mgr)->Cleanup();
}

TEST_F(ReadSymbolsViewTest, WorktreeMissionSeesItsOwnFiles) {
  // Runs git in the project and fails the test on any error or non-zero exit.
  auto git = [&](const std::vector<std::string>& args) {
    auto r = worktree::gitCmd(project_, args, true);
    ASSERT_TRUE(r && ExitedOK(r->status)) << (r ? r->out : r.error().message());
  };
  git({"init", "-q", "-b", "main"});
  // The identity is passed with -c so the commit works without any global git configuration.
  git({"-c", "user.email=t@example.invalid", "-c", "user.name=T", "add", "."});
  git({"-c", "user.email=t@example.invalid", "-c", "user.name=T", "commit", "-q", "-m", "base"});
  auto mgr = worktree::Manager::NewManager(project_, log::Logger());
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto m = (*mgr)->GetOrCreate("syms-1234");
  ASSERT_TRUE(m) << m.error().message();
  // The worktree is checked out from the base commit, so base.py and sub/s.py exist in it for
  // ExpectTheMissionsView to overwrite.
  ExpectTheMissionsView(WithWorktree(Context::Background(), *m), (*m)->WorktreeDir);
  EXPECT_FALSE(fs::Exists(project_ + "/mine.py"));
  (*mgr)->Cleanup();
}

}  // namespace
}  // namespace ferrow::skills
