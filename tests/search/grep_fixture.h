#pragma once
// What the grep tests of the engine (tests/search) and of the skill
// (tests/skills) share: a temporary directory that is the working
// directory, the install tip the built-in answer ends with, and a tree
// with an rg that logs its runs for the hand-off beside the walk.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "search/grep_rg.h"
#include "search/search.h"
#include "support/temp_dir.h"

namespace ferrow::search {

class GrepFixture : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    TempDirTest::TearDown();
  }
  // What the built-in answer ends with on this machine.
  static std::string Tip() {
    if (ripgrepAvailable()) return "";
    return "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. `brew install "
           "ripgrep` (macOS) or `apt install ripgrep` (Debian/Ubuntu); see: "
           "https://github.com/BurntSushi/ripgrep#installation\n";
  }
  char old_[4096];
};

// A tree that the hand-off may give to rg partly as whole directories:
// more files than rg's first run takes (the directories that run has a
// share of stay named file by file), hidden names, links to a file and to
// a directory, a FIFO and a name that is not UTF-8 in a directory whose
// whole may go to rg, and directories it may not give whole because the
// walk left something out there: an ignored name, a hard exclude.
class GrepHandOffFixture : public GrepFixture {
 protected:
  void WriteTree() {
    // A rule with a "/" is no plain one: rg's walk of t would not leave
    // its file out, so a run of t beside the walk ends there.
    Write("t/.gitignore", "*.log\n/x_nm/skipped.txt\n");
    Write("t/x_nm/skipped.txt", "main skipped\n");
    for (int i = 0; i < 2100; ++i) Write(fmt::format("t/bulk/{:04}.txt", i), i % 40 ? "none\n" : "main\n  main\n");
    Write("t/top.txt", "main top\n");
    Write("t/x_nm/k.txt", "main k\n");
    Write("t/x_nm/node_modules/m.txt", "main m\n");
    Write("t/y_part/a.log", "main log\n");
    Write("t/y_part/b.txt", "main b\n");
    Write("t/y_part/sub/c.txt", "one\n  main c\nthree\n");
    Write("t/z_whole/.hidden.txt", "main hidden\n");
    Write("t/z_whole/.dot/x.txt", "main dot\n");
    Write("t/z_whole/a/b/deep.txt", "x\nmain deep\n\tmain again\n");
    Write("t/z_whole/h\xff.txt", "main \xff\n");
    ASSERT_EQ(symlink((dir_ + "/t/bulk/0000.txt").c_str(), (dir_ + "/t/z_whole/link.txt").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/t/y_part").c_str(), (dir_ + "/t/z_whole/dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/t/z_whole/fifo").c_str(), 0644), 0);
  }
  // The files the skill collects below `root`, as the skill's own walk
  // lists them.
  FileList Listed(const std::string& root) {
    FileList files;
    auto checker = NewGitignoreChecker(dir_);
    WalkTree(Context(), root, *checker, WalkOptions(), [&](const WalkFile& f) {
      files.Add(std::string(f.path), f.type);
      return true;
    });
    return files;
  }
  struct Case {
    const char* pattern;
    int64_t before, after, limit;
  };
  static constexpr Case kCases[] = {
      {"main", 0, 0, 100000}, {"main", 1, 1, 100000}, {"main", 0, 0, 20}, {"MAIN \\w+", 0, 0, 100000}, {"absent", 0, 0, 20},
  };
  static GrepOptions Options(const Case& c) {
    GrepOptions o;
    o.pattern = c.pattern;
    o.context_before = c.before;
    o.context_after = c.after;
    o.line_limit = c.limit;
    return o;
  }
  // bin/rg: writes each run's arguments to `log` (a line per run, each
  // argument ended by a tab), and, in a run whose arguments match the
  // shell pattern `runs` (empty: every run), a file "made_since.txt" in
  // each directory named, just before the real rg starts.
  void WriteLoggingRg(const std::string& real, const std::string& log, const std::string& runs) {
    Write("bin/rg", "#!/bin/sh\nprintf '%s\\t' \"$@\" >> " + log + "\necho >> " + log + "\ncase \"$*\" in " +
                        (runs.empty() ? std::string("*") : runs) +
                        ") for a in \"$@\"; do [ -d \"$a\" ] && echo 'main made since' > \"$a/made_since.txt\"; done;; "
                        "esac\nexec " + real + " \"$@\"\n",
          0755);
  }
  // The runs `log` holds, as WriteLoggingRg writes it.
  static std::vector<std::vector<std::string>> Runs(const std::string& log) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) {
      out.emplace_back();
      for (auto a : text::Split(l, '\t')) {
        if (!a.empty()) out.back().emplace_back(a);
      }
    }
    return out;
  }
  // The hand-off to bin/rg (WriteLoggingRg, logging to `log`) over a walk
  // of `t` as grep makes it, rg walking `t` beside it: the walk is held at
  // its first file until that run has begun (`began` then turns true).
  // `listed` gets the walk's files; `each` is called after each of them.
  std::optional<Result<std::string>> BesideTheWalk(const std::string& t, const GrepOptions& o, const std::string& log,
                                              FileList& listed, bool& began,
                                              const std::function<void(grep::RgFeed&)>& each = nullptr) {
    grep::RgFeed feed;
    std::optional<Result<std::string>> got;
    std::thread search([&] { got = feed.Run(Context(), dir_ + "/bin/rg", o); });
    auto checker = NewGitignoreChecker(dir_);
    auto leave_out = grep::RgExclusions::At(*checker, t, false);
    feed.Root(t, leave_out);
    WalkOptions wo;
    wo.left = [&](std::string_view d, size_t n, bool whole) {
      if (whole) feed.Left(d, n);
    };
    wo.gap = [&](std::string_view name, bool dir) {
      if (!leave_out->Excludes(name, dir)) feed.Gap();
    };
    began = false;
    WalkTree(Context(), t, *checker, wo, [&](const WalkFile& f) {
      listed.Add(std::string(f.path), f.type);
      feed.Add(std::string(f.path), f.type);
      for (int i = 0; i < 3000 && !began; ++i) {
        for (const auto& r : Runs(log)) began = began || (!r.empty() && r.back() == t);
        if (!began) ::usleep(10 * 1000);
      }
      if (each) each(feed);
      return true;
    });
    feed.Close();
    search.join();
    return got;
  }
};

}  // namespace ferrow::search
