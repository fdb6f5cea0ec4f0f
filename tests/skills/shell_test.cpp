#include "skills/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "base/fs.h"
#include "base/thread.h"
#include "skills/workdir.h"
#include "support/eventually.h"

namespace ferrow::skills {
namespace {

using namespace std::chrono_literals;

// True when `pid` has ended (a zombie waiting for its reaper counts as ended).
bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string p, comm, state;
  f >> p >> comm >> state;
  return state == "Z";
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds d) {
  return testing::Eventually([&] { return Gone(pid); }, d);
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrow-shell-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  Result<std::string> Run(json args, const Context& ctx = Context()) {
    auto r = skill_->Execute(ctx, args);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 1u);
    return (*r)[0].Text;
  }
  pid_t ReadPid(const std::string& file) {
    pid_t pid = 0;
    testing::Eventually([&] {
      std::ifstream f(file);
      return f >> pid && pid > 0;
    });
    return pid > 0 ? pid : 0;
  }
  std::string dir_;
  log::MemorySink mem_;
  static ShellOptions Options() {
    ShellOptions o;
    o.wait_delay = 200ms;
    return o;
  }
  std::shared_ptr<Skill> skill_ =
      NewShellSkill(log::Logger(log::Format::kJSON, log::Level::kDebug, mem_.sink()), Options());
};

TEST_F(ShellTest, TimeoutValues) {
  struct Case {
    json timeout;
    int64_t seconds;
  } cases[] = {{"45", 45}, {"x", 30}, {2.9, 2}, {json(), 30}, {true, 30}};
  for (const auto& c : cases) {
    log::MemorySink mem;
    auto skill = NewShellSkill(log::Logger(log::Format::kJSON, log::Level::kDebug, mem.sink()), Options());
    json args = {{"command", "true"}};
    if (!c.timeout.is_null()) args["timeout"] = c.timeout;
    ASSERT_TRUE(skill->Execute(Context(), args)) << c.timeout.dump();
    auto logged = mem.find("Executing shell command");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["timeout"], c.seconds) << c.timeout.dump();
  }
  // Zero or negative: the deadline has passed and the command never runs.
  // Far below zero too: no conversion of the seconds may wrap around into
  // a deadline far ahead.
  for (json t : {json(0), json(-1), json("-1"), json(int64_t{-10000000000}), json("-10000000000"),
                 json(std::numeric_limits<int64_t>::min()), json(-1e300), json(-9.3e18), json(-0.5)}) {
    std::string marker = dir_ + "/ran";
    auto r = Run({{"command", "touch " + marker}, {"timeout", t}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "command failed: context deadline exceeded\nOutput: ");
    EXPECT_FALSE(fs::Exists(marker)) << t.dump();
  }
  // Far above: a deadline as far ahead as the clock allows.
  for (json t : {json(std::numeric_limits<int64_t>::max()), json(1e300), json("9223372036854775807")}) {
    EXPECT_TRUE(Run({{"command", "true"}, {"timeout", t}})) << t.dump();
  }
}

TEST_F(ShellTest, TimeoutKillsTheCommand) {
  auto start = SteadyClock::now();
  auto r = Run({{"command", "echo partial; sleep 20"}, {"timeout", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command failed: signal: killed\nOutput: partial\n");
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

TEST_F(ShellTest, OutputsAndFailures) {
  EXPECT_EQ(*Run({{"command", "echo '  word  '"}}), "word");
  EXPECT_EQ(*Run({{"command", ""}}), "");
  EXPECT_EQ(*Run({{"command", "echo only-err >&2"}}), "");
  EXPECT_EQ(*Run({{"command", "cat"}, {"stdin", "from stdin"}}), "from stdin");
  // More input than a pipe holds while the command also writes: no deadlock.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(*Run({{"command", "cat | wc -c"}, {"stdin", big}}), std::to_string(big.size()));

  auto r = Run({{"command", "echo out; echo err >&2; exit 3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command failed: exit status 3\nOutput: out\n\nerr\n");

  r = Run({{"command", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command parameter is required and must be a string");
}

TEST_F(ShellTest, EnvironmentAdditionsReplaceInheritedValues) {
  setenv("TERM", "xterm-256color", 1);
  setenv("FERROW_CONNECT", "secret", 1);
  EXPECT_EQ(*Run({{"command", "echo \"$TERM|$PAGER|${GPG_TTY-unset}|${FERROW_CONNECT-unset}|$DEBIAN_FRONTEND\""}}),
            "dumb|cat||unset|noninteractive");
  unsetenv("FERROW_CONNECT");
}

TEST_F(ShellTest, SleepingGrandchildIsKilledWhenTheCallEnds) {
  std::string pidfile = dir_ + "/pid";
  auto start = SteadyClock::now();
  auto r = Run({{"command", "sleep 30 >/dev/null 2>&1 & echo $! > " + pidfile}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(SteadyClock::now() - start, 5s);
  pid_t pid = ReadPid(pidfile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(GoneWithin(pid, 2s));
}

TEST_F(ShellTest, GrandchildHoldingStdoutEndsWithTheTimeout) {
  // In the group: the time-out kills it and the call succeeds with what the
  // shell wrote.
  auto start = SteadyClock::now();
  auto r = Run({{"command", "echo hi; sleep 30 &"}, {"timeout", 1}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hi");
  EXPECT_LT(SteadyClock::now() - start, 5s);

  // Escaped into a session of its own while holding the pipes: the call
  // still returns shortly after the group is killed.
  std::string pidfile = dir_ + "/escaped";
  start = SteadyClock::now();
  r = Run({{"command", "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 30' &"}, {"timeout", 1}});
  EXPECT_LT(SteadyClock::now() - start, 5s);
  pid_t pid = ReadPid(pidfile);
  if (pid > 0) kill(pid, SIGKILL);
}

TEST_F(ShellTest, BackgroundSurvivesToolCancelAndEndsWithTheScope) {
  auto r = Run({{"command", "sleep 1"}, {"background", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "background execution requires a mission scope");

  Context scope_ctx = Context().child();
  std::atomic<int> busy{0}, releases{0};
  MissionScope scope{scope_ctx, true, [&] {
                       ++busy;
                       return [&] {
                         --busy;
                         ++releases;
                       };
                     }};
  Context request = WithMissionScope(Context(), scope).child();
  std::string pidfile = dir_ + "/bg";
  r = Run({{"command", "echo $$ > " + pidfile + "; exec sleep 30"}, {"background", "true"}}, request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rfind("Command started in background (PID: ", 0), 0u);
  pid_t pid = ReadPid(pidfile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(*r, "Command started in background (PID: " + std::to_string(pid) + ")");
  EXPECT_EQ(busy, 1);

  request.cancel();  // the tool request is cancelled: the command lives on
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Gone(pid));

  scope_ctx.cancel();  // the mission stops
  EXPECT_TRUE(GoneWithin(pid, 3s));
  testing::Eventually([&] { return releases != 0; });
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(busy, 0);
}

// Without a thread to wait for it, a background command is not left
// running unowned: it is killed and reaped, its mission released, and the
// call fails with the reason.
TEST_F(ShellTest, BackgroundWithoutAWaiterThreadFailsAndLeavesNothingRunning) {
  Context scope_ctx = Context().child();
  std::atomic<int> busy{0};
  MissionScope scope{scope_ctx, true, [&] {
                       ++busy;
                       return [&] { --busy; };
                     }};
  Context request = WithMissionScope(Context(), scope);
  ASSERT_TRUE(Run({{"command", "true"}}));  // the process layer's own thread is up
  std::string pidfile = dir_ + "/bg";
  Result<std::string> r;
  {
    FailThreadStarts refuse;
    r = Run({{"command", "echo $$ > " + pidfile + "; exec sleep 30"}, {"background", true}}, request);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to start background command: cannot start a thread: resource temporarily unavailable");
  EXPECT_TRUE(r.error().is(ErrorKind::kResourceExhausted));
  EXPECT_EQ(busy, 0);
  // It may have written its pid before the kill; then it has ended.
  std::ifstream f(pidfile);
  if (pid_t pid = 0; f >> pid && pid > 0) EXPECT_TRUE(Gone(pid));
  // Threads again: the next background command runs as usual.
  r = Run({{"command", "sleep 0.1"}, {"background", true}}, request);
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(ShellTest, BackgroundOnlyForTrueOrTheTextTrue) {
  for (json b : {json("yes"), json(1), json("TRUE")}) {
    auto r = Run({{"command", "echo fg"}, {"background", b}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "fg");
  }
}

TEST_F(ShellTest, OutputKeepsHeadAndTailAndSaysWhatWasCut) {
  ShellOptions o = Options();
  o.output_head = 4;
  o.output_tail = 6;
  skill_ = NewShellSkill(log::Logger(log::Format::kJSON, log::Level::kDebug, mem_.sink()), o);
  // 26 letters on standard output in three writes, 10 bytes on standard error.
  auto r = Run({{"command", "printf abcdefgh; printf ijklmnop; printf qrstuvwxyz; printf 0123456789 >&2; exit 2"}});
  auto ok = Run({{"command", "printf abcdefghij"}});
  auto fits = Run({{"command", "printf abcdefghi"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "command failed: exit status 2\nOutput: abcd\n... [16 bytes of output cut] ...\nuvwxyz\n"
            "0123456789");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abcdefghij");
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, "abcdefghi");
}

// Peak resident memory of this process, in KiB.
long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ShellTest, TwoHundredMiBOfOutputKeepsMemoryBounded) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restarts the peak count
  }
  const long before = PeakRssKiB();
  ASSERT_GT(before, 0);
  auto r = Run({{"command", "yes 0123456789abcdef | head -c 209715200"}, {"timeout", 120}});
  const long after = PeakRssKiB();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(r->size(), 3u << 20);
  EXPECT_NE(r->find("bytes of output cut] ..."), std::string::npos);
  EXPECT_LT(after - before, 100 * 1024) << "peak grew by " << (after - before) << " KiB";
}

}  // namespace
}  // namespace ferrow::skills
