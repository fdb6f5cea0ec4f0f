// The pool against scripted servers that hold their answers until the test
// lets them: a slow start blocks only its own key and only as long as the
// waiter's context allows, shutdown stops every server at once, formatting
// holds no lock across the server's answer and writes the file in place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/process_cage.h"
#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "base/edit_lock.h"
#include "skills/search_replace.h"
#include "skills/workdir.h"
#include "support/temp_dir.h"

namespace ferrow::lsp {
namespace {

using namespace std::chrono_literals;
using testing::Logs;
using testing::ShortTimeouts;

ServerConfig Scripted(const std::string& mode, const std::string& shared, const std::string& language) {
  return ServerConfig{"node", {testing::FakeServerScript(), mode, shared}, language};
}

// Polls `done` for up to 30 s; whether it came true.
template <class F>
bool Within(F done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class PoolTest : public ferrow::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (auto why = ferrow::testing::NodeInteropSkipReason({}); why) GTEST_SKIP() << *why;
    shared_ = dir_ + "/shared";
    ASSERT_TRUE(fs::MkdirAll(shared_, 0755));
  }
  void Release() { ASSERT_TRUE(fs::WriteFile(shared_ + "/release", "", 0644)); }
  Logs logs_;
  std::string shared_;
};

TEST_F(PoolTest, SlowStartBlocksOnlyItsOwnKeyAndWaitersLeaveWithTheirContext) {
  ManagerOptions opts;
  opts.client_timeouts = ShortTimeouts();
  opts.client_timeouts.initialize = 60s;
  opts.auto_install = false;
  opts.servers["python"] = Scripted("stallinit", shared_, "python");
  opts.servers["go"] = Scripted("echo", shared_, "go");
  Manager m(dir_, logs_.logger, opts);
  std::string py = Write("a.py", "x = 1\n");
  std::string go = Write("b.go", "package b\n");

  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    EXPECT_TRUE(m.GetOrCreateClient(Context::Background(), "python", py));
    slow_done = true;
  });
  ASSERT_TRUE(Within([&] { return !logs_.sink.find("LSP server process started (simple client)").empty(); }));

  // Another language starts and answers while the first start still runs.
  auto other = m.Hover(Context::Background().with_timeout(30s), go, 0, 0);
  EXPECT_TRUE(other) << other.error().message();
  EXPECT_FALSE(slow_done) << "the other language waited for the slow start";

  // A request for the starting key waits, and leaves when its context ends.
  Context waiter = Context::Background().child();
  std::atomic<bool> left{false};
  std::thread wait([&] {
    auto r = m.GetOrCreateClient(waiter, "python", py);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled) << r.error().message();
    left = true;
  });
  ASSERT_TRUE(Within([&] { return !logs_.sink.find("Waiting for the LSP server another request is starting").empty(); }));
  waiter.cancel();
  wait.join();
  EXPECT_TRUE(left);
  EXPECT_FALSE(slow_done);

  Release();
  slow.join();
  EXPECT_EQ(m.clientCount(), 2u);
}

TEST_F(PoolTest, CloseStopsEveryServerAtOnce) {
  constexpr int kServers = 3;
  ManagerOptions opts;
  opts.client_timeouts = ShortTimeouts();
  opts.client_timeouts.shutdown = 5s;
  opts.client_timeouts.exit_wait = 5s;
  opts.stop_bound = 8s;
  opts.auto_install = false;
  opts.servers["python"] = Scripted("stallshutdown", shared_, "python");
  ASSERT_TRUE(fs::WriteFile(shared_ + "/expect", std::to_string(kServers), 0644));
  Manager m(dir_, logs_.logger, opts);
  for (int i = 0; i < kServers; ++i) {
    std::string root = "p" + std::to_string(i);
    Write(root + "/pyproject.toml", "[project]\n");
    ASSERT_TRUE(m.GetOrCreateClient(Context::Background(), "python", Write(root + "/a.py", "x = 1\n")));
  }
  ASSERT_EQ(m.clientCount(), static_cast<size_t>(kServers));
  // Each server leaves by itself only once every one of them has been asked
  // to shut down: one at a time, the first would be killed still waiting.
  m.Close();
  int all = 0;
  for (const auto& e : std::filesystem::directory_iterator(shared_)) all += e.path().filename().string().starts_with("all-");
  EXPECT_EQ(all, kServers);
  EXPECT_EQ(m.clientCount(), 0u);
}

// A mission's server dies with the mission's cage (its STOP): the next
// request of the mission starts a new server, in the cage of the mission's
// new scope, whether or not the old server's end has been read by then.
TEST_F(PoolTest, AServerWhoseCageWasKilledIsReplacedAtTheNextRequest) {
  ManagerOptions opts;
  opts.client_timeouts = ShortTimeouts();
  opts.auto_install = false;
  opts.servers["python"] = Scripted("echo", shared_, "python");
  std::shared_ptr<ProcessCage> cage = ProcessCages::Get().New();
  opts.confinement = [&cage](const Context&) -> std::optional<Confinement> {
    return Confinement{"m1",
                       [c = cage](const ProcessOptions& o) {
                         ProcessOptions p = o;
                         p.cage = c;
                         return p;
                       },
                       cage};
  };
  Manager m(dir_, logs_.logger, opts);
  std::string py = Write("a.py", "x = 1\n");
  auto first = m.GetOrCreateClient(Context::Background(), "python", py);
  ASSERT_TRUE(first) << first.error().message();
  auto again = m.GetOrCreateClient(Context::Background(), "python", py);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  cage->Kill();
  cage = ProcessCages::Get().New();
  auto next = m.GetOrCreateClient(Context::Background(), "python", py);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(*next, *first);
  EXPECT_TRUE((*next)->alive());
  EXPECT_TRUE(Within([&] { return !(*first)->alive(); })) << "the killed cage's server lives on";
  EXPECT_EQ(m.clientCount(), 1u);
}

class FormattingTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped()) return;
    ManagerOptions opts;
    opts.client_timeouts = ShortTimeouts();
    opts.auto_install = false;
    opts.servers["python"] = Scripted("format", shared_, "python");
    m_ = std::make_unique<Manager>(dir_, logs_.logger, opts);
  }
  void TearDown() override {
    m_.reset();
    PoolTest::TearDown();
  }
  // Runs the formatting of `file` on a thread; returns when the server has
  // been asked (it then waits for Release).
  void StartFormatting(const std::string& file) {
    formatting_ = std::thread([this, file] { result_ = m_->Formatting(Context::Background(), file); });
    ASSERT_TRUE(Within([&] { return fs::Exists(shared_ + "/asked"); }));
  }
  Result<ordered_json> Finish() {
    Release();
    formatting_.join();
    return result_;
  }
  std::unique_ptr<Manager> m_;
  std::thread formatting_;
  Result<ordered_json> result_ = ordered_json();
};

TEST_F(FormattingTest, NoEditLockWhileTheServerWorks) {
  std::string file = Write("a.py", "x = 1\n");
  StartFormatting(file);
  // A patch or search_replace can edit the file meanwhile.
  EXPECT_FALSE(FileEditLock::Held(EditLockKeys(file, fs::Stat(file))))
      << "the file's edit lock is held across the server's answer";
  auto r = Finish();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["formatted"], true);
  EXPECT_EQ(fs::ReadFile(file).value_or(""), "# formatted\nx = 1\n");
}

// Another mission's edit of another file goes on while a formatting holds
// its file for the application of its edits: the formatting stops there
// until that edit has finished (or, should the edit wait for it, gives up
// after a generous bound and the test fails).
TEST_F(PoolTest, AnotherMissionsEditDoesNotWaitWhileAFormattingIsApplied) {
  std::string a = Write("a.py", "x = 1\n");
  std::string b = Write("b.py", "y = 2\n");
  Release();
  std::string alias = dir_ + "/alias.py";
  ASSERT_EQ(::symlink(a.c_str(), alias.c_str()), 0);
  std::promise<void> entered, edited;
  std::future<void> edited_f = edited.get_future();
  std::atomic<bool> edit_finished_meanwhile{false};
  std::atomic<bool> same_file_held{false};
  ManagerOptions opts;
  opts.client_timeouts = ShortTimeouts();
  opts.auto_install = false;
  opts.servers["python"] = Scripted("format", shared_, "python");
  opts.while_applying = [&](const std::string&) {
    // An edit of a.py by another name (as patch or search_replace would
    // take its lock) waits for this one.
    same_file_held = FileEditLock::Held(EditLockKeys(alias, fs::Stat(alias)));
    entered.set_value();
    edit_finished_meanwhile = edited_f.wait_for(60s) == std::future_status::ready;
  };
  Manager m(dir_, logs_.logger, opts);
  Result<ordered_json> formatted = ordered_json();
  std::thread formatting([&] { formatted = m.Formatting(skills::WithMissionID(Context::Background(), "m-a"), a); });
  entered.get_future().wait();
  skills::SearchReplaceSkill edit(logs_.logger);
  auto r = edit.Execute(skills::WithMissionID(Context::Background(), "m-b"),
                        json{{"file", b}, {"search", "y = 2"}, {"replace", "y = 3"}});
  edited.set_value();
  formatting.join();
  EXPECT_TRUE(edit_finished_meanwhile) << "the edit of b.py waited for the formatting of a.py";
  EXPECT_TRUE(same_file_held) << "the formatting of a.py does not hold a.py's edit lock";
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs::ReadFile(b).value_or(""), "y = 3\n");
  ASSERT_TRUE(formatted) << formatted.error().message();
  EXPECT_EQ(fs::ReadFile(a).value_or(""), "# formatted\nx = 1\n");
}

TEST_F(FormattingTest, FileChangedMeanwhileIsLeftAsItIs) {
  std::string file = Write("a.py", "x = 1\n");
  StartFormatting(file);
  ASSERT_TRUE(fs::WriteFile(file, "y = 2\n", 0644));
  auto r = Finish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("changed while it was being formatted"), std::string::npos) << r.error().message();
  EXPECT_EQ(fs::ReadFile(file).value_or(""), "y = 2\n");
}

TEST_F(FormattingTest, WritesInPlaceThroughLinksKeepingTheMode) {
  std::string target = Write("target.py", "x = 1\n", 0600);
  std::string link = dir_ + "/link.py";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string hard = dir_ + "/hard.py";
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  StartFormatting(link);
  auto r = Finish();
  ASSERT_TRUE(r) << r.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(fs::ReadFile(target).value_or(""), "# formatted\nx = 1\n");
  EXPECT_EQ(fs::ReadFile(hard).value_or(""), "# formatted\nx = 1\n") << "the hard link was split";
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 2u);
}

}  // namespace
}  // namespace ferrow::lsp

namespace ferrow::lsp {
namespace {

// The go command's caches of a confined server live in the temporary
// directory as the mission sees it; the runner makes none of them (with the
// temporary directory inside the project it would make them in the real
// project), while an unconfined server's are made and kept private.
class ServerEnvTest : public ferrow::testing::TempDirTest {};

TEST_F(ServerEnvTest, AConfinedServersCachesAreNotMadeByTheRunner) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // No home: the go command's own defaults cannot serve.
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", "", 1);
  auto confined = ServerEnv("go", true);
  bool made_confined = fs::Exists(dir_ + "/ferrow-lsp-go");
  auto plain = ServerEnv("go", false);
  bool made_plain = fs::Exists(dir_ + "/ferrow-lsp-go");
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_FALSE(made_confined);
  ASSERT_FALSE(confined.empty());
  EXPECT_EQ(confined.front(), "GOCACHE=" + dir_ + "/ferrow-lsp-go/build");
  EXPECT_TRUE(made_plain);
  EXPECT_EQ(plain, confined);
}

}  // namespace
}  // namespace ferrow::lsp
