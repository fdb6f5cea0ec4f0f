// Missions' downloads: the names they land under, the copy out of the
// staging, and, against the real Chromium, the bounds of the staging (the
// size of a download, how many are followed, what a relaunch and the end
// leave).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "browser/confine.h"
#include "browser/downloads.h"
#include "browser_fixture.h"
#include "support/temp_dir.h"

namespace ferrow::browser {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FilesBelow;

TEST(DownloadNameTest, IsOneElementOfABoundedLength) {
  const std::string longStem(300, 'a');
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xE6\x96\x87";  // three bytes each
  struct Case {
    std::string suggested, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a/b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"line\nbreak\x7f", "line_break_"},
      {".profile", ".profile"},
      {longStem + ".tar.gz", std::string(kMaxDownloadName - 3, 'a') + ".gz"},
      {longStem, std::string(kMaxDownloadName, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadName(c.suggested), c.want) << c.suggested;
  // A cut never splits a character.
  std::string cut = DownloadName(cjk + ".txt");
  EXPECT_LE(cut.size(), kMaxDownloadName);
  EXPECT_TRUE(text::ValidUTF8(cut)) << cut;
  EXPECT_TRUE(cut.ends_with("\xE6\x96\x87.txt")) << cut;
  EXPECT_EQ(NumberedName("a.txt", 2), "a (2).txt");
  EXPECT_EQ(NumberedName("a", 1), "a (1)");
  EXPECT_EQ(NumberedName(".profile", 1), ".profile (1)");
}

class PlaceDownloadTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/staging", 0700));
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/to", 0755));
    from_ = fs::UniqueFd(::open((dir_ + "/staging").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    to_ = fs::UniqueFd(::open((dir_ + "/to").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  Result<std::string> Place(const std::string& guid, const std::string& name, uint64_t max = 1 << 20) {
    return PlaceDownload(from_.get(), guid, to_.get(), name, dir_ + "/to", max, abandon_);
  }
  std::vector<std::string> Listed() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/to")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::UniqueFd from_, to_;
  std::atomic<bool> abandon_{false};
};

TEST_F(PlaceDownloadTest, LandsUnderAFreeNameAndNeverThroughWhatIsThere) {
  Write("outside.txt", "keep");
  Write("to/taken.txt", "mine");
  ASSERT_EQ(::symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/to/linked.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/to/linked (1).txt").c_str()), 0);
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"free.txt", "free.txt"},
      {"taken.txt", "taken (1).txt"},
      {"linked.txt", "linked (2).txt"},  // two names taken by links
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string guid = "g" + std::to_string(++n);
    Write("staging/" + guid, "bytes " + guid);
    auto placed = Place(guid, c.name);
    ASSERT_TRUE(placed) << c.name << ": " << placed.error().message();
    EXPECT_EQ(*placed, c.want);
    EXPECT_EQ(*fs::ReadFile(dir_ + "/to/" + c.want), "bytes " + guid);
  }
  EXPECT_EQ(*fs::ReadFile(dir_ + "/outside.txt"), "keep");
  EXPECT_EQ(*fs::ReadFile(dir_ + "/to/taken.txt"), "mine");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"free.txt", "linked (1).txt", "linked (2).txt", "linked.txt",
                                                "taken (1).txt", "taken.txt"}));
}

TEST_F(PlaceDownloadTest, RefusalsLeaveNothingBehind) {
  Write("outside.txt", "secret");
  Write("staging/big", std::string(2000, 'b'));
  Write("staging/ok", "ok");
  ASSERT_EQ(::symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/staging/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/staging/fifo").c_str(), 0600), 0);
  Write("to/full.txt");
  for (int i = 1; i <= kMaxDownloadNameTries; ++i) Write("to/" + NumberedName("full.txt", i));
  const std::vector<std::string> before = Listed();
  struct Case {
    const char* guid;
    const char* name;
    uint64_t max;
    bool abandon;
    std::string error;
  } cases[] = {
      {"big", "big.bin", 1000, false, "big.bin is larger than the limit of 1000 bytes"},
      {"link", "l.txt", 1000, false, "too many levels of symbolic links"},
      {"fifo", "f.txt", 1000, false, "not a regular file"},
      {"missing", "m.txt", 1000, false, "no such file or directory"},
      {"ok", "full.txt", 1000, false, "names taken"},
      {"ok", "ok.txt", 1000, true, "the runner is stopping"},
  };
  for (const auto& c : cases) {
    abandon_ = c.abandon;
    auto placed = Place(c.guid, c.name, c.max);
    ASSERT_FALSE(placed) << c.guid << " landed as " << *placed;
    EXPECT_NE(placed.error().message().find(c.error), std::string::npos) << c.guid << ": " << placed.error().message();
    EXPECT_EQ(Listed(), before) << c.guid;
  }
  EXPECT_EQ(*fs::ReadFile(dir_ + "/outside.txt"), "secret");
}

// The staging as the sweep finds it, for downloads the browser says nothing
// of; the files are made here as the browser makes them.
class SweepTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/profile", 0700));
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/to", 0755));
    ASSERT_TRUE(d_.Reset(dir_ + "/profile"));
    std::string to = dir_ + "/to";
    DownloadDir where{to, [to](const std::string&) -> Result<fs::UniqueFd> {
                        return fs::UniqueFd(::open(to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                      }};
    auto staging = d_.Stage("CTX1", "m1", where, "", false);
    ASSERT_TRUE(staging) << staging.error().message();
    staging_ = *staging;
  }
  // The steps of one sweep, as "place g1" or "cancel g1".
  std::vector<std::string> Sweep() {
    std::vector<std::string> out;
    for (const auto& s : d_.Sweep()) {
      EXPECT_EQ(s.context, "CTX1");
      out.push_back(std::string(s.kind == Downloads::Step::kPlace ? "place " : "cancel ") + s.guid);
      if (s.kind == Downloads::Step::kPlace) d_.Place(s.guid);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  using Steps = std::vector<std::string>;

  Downloads d_{log::Logger(), DownloadLimits{1000, 2}};
  std::string staging_;
};

TEST_F(SweepTest, PlacesWholeFilesAndCancelsWhatPassesTheBounds) {
  ASSERT_EQ(staging_, dir_ + "/profile/ferrow-downloads/CTX1");
  auto stage = [&](const std::string& file, size_t size) {
    ASSERT_TRUE(fs::WriteFile(staging_ + "/" + file, std::string(size, 's'), 0600));
  };
  // A whole file the browser announced lands at once under the name it
  // suggested; one it never announced, once a second sweep finds it whole,
  // under its guid, or under the name of an announcement that came between.
  d_.OnEvent("Browser.downloadWillBegin", json{{"guid", "g2"}, {"suggestedFilename", "report.txt"}});
  stage("g2", 20);
  EXPECT_EQ(Sweep(), Steps{"place g2"});
  stage("g0", 10);
  stage("g1", 10);
  EXPECT_EQ(Sweep(), Steps{});
  d_.OnEvent("Browser.downloadWillBegin", json{{"guid", "g0"}, {"suggestedFilename", "late.txt"}});
  EXPECT_EQ(Sweep(), (Steps{"place g0", "place g1"}));
  EXPECT_EQ(FilesBelow(dir_ + "/to"), (Steps{"g1", "late.txt", "report.txt"}));
  EXPECT_EQ(FilesBelow(staging_), Steps{});

  // One in progress past the size limit is canceled, once.
  stage("g3.crdownload", 1001);
  EXPECT_EQ(Sweep(), Steps{"cancel g3"});
  EXPECT_EQ(Sweep(), Steps{});
  // Should it still end whole, it is refused.
  ASSERT_EQ(::rename((staging_ + "/g3.crdownload").c_str(), (staging_ + "/g3").c_str()), 0);
  EXPECT_EQ(Sweep(), Steps{});
  EXPECT_EQ(FilesBelow(staging_), Steps{});

  // Beyond two at once, one in progress is canceled and a whole one removed.
  stage("g4.crdownload", 1);
  stage("g5.crdownload", 1);
  EXPECT_EQ(Sweep(), Steps{});
  stage("g6.crdownload", 1);
  EXPECT_EQ(Sweep(), Steps{"cancel g6"});
  ASSERT_TRUE(fs::Remove(staging_ + "/g6.crdownload"));
  stage("g7", 1);
  EXPECT_EQ(Sweep(), Steps{});
  EXPECT_EQ(FilesBelow(staging_), (Steps{"g4.crdownload", "g5.crdownload"}));
  // One the browser dropped without a word is forgotten, which makes room.
  ASSERT_TRUE(fs::Remove(staging_ + "/g4.crdownload"));
  EXPECT_EQ(Sweep(), Steps{});
  stage("g8.crdownload", 1);
  EXPECT_EQ(Sweep(), Steps{});
  EXPECT_EQ(FilesBelow(dir_ + "/to"), (Steps{"g1", "late.txt", "report.txt"}));
}

// Against the real Chromium: a mission's context, its download directory
// (DownloadsRoot()/<mission>) and the staging.
class StagingTest : public testing::BrowserTest {
 protected:
  std::shared_ptr<Manager> Start(const std::string& mission, DownloadLimits limits = {}) {
    ManagerTimeouts t;
    t.downloads = limits;
    mission_ = mission;
    m_ = Launch("", t);
    m_->SetEventHandler([this](const std::string& raw, const std::string&) {
      std::lock_guard lk(mu_);
      events_.push_back(json::parse(raw));
    });
    EXPECT_TRUE(m_->GetOrCreateContext(mission));
    dir_ = DownloadsRoot() + "/" + mission;
    (void)fs::RemoveAll(dir_);
    EXPECT_TRUE(m_->MissionDownloadDir(mission));
    return m_;
  }
  void Download(const std::string& route) {
    auto r = m_->SendCDP(Context().with_timeout(60s), "Page.navigate", json{{"url", server_.URL(route)}},
                         m_->GetMissionSessionID(mission_));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string Staging() const { return m_->UserDataDir() + "/" + kStagingDir; }
  // The last state the browser reported for the download of `route`.
  std::string StateOf(const std::string& route) {
    std::lock_guard lk(mu_);
    std::string guid, state;
    for (const auto& e : events_) {
      const json& p = e.value("params", json::object());
      if (e.value("method", "") == "Browser.downloadWillBegin" && p.value("url", "") == server_.URL(route)) {
        guid = p.value("guid", "");
      }
      if (e.value("method", "") == "Browser.downloadProgress" && !guid.empty() && p.value("guid", "") == guid) {
        state = p.value("state", "");
      }
    }
    return state;
  }
  bool Ended(const std::string& route) {
    return Eventually([&] { return StateOf(route) == "completed" || StateOf(route) == "canceled"; });
  }

  std::shared_ptr<Manager> m_;
  std::string mission_, dir_;
  std::mutex mu_;
  std::vector<json> events_;
};

// A download without a length that grows past the limit leaves nothing,
// however far it got before the browser was stopped; one of just the limit
// lands whole.
TEST_F(StagingTest, ADownloadPastTheLimitLeavesNothing) {
  const std::string piece(64 * 1024, 'z');
  server_.Add("/at-limit", {"application/octet-stream", piece, 200, "", 16, true});
  server_.Add("/past-limit", {"application/octet-stream", piece, 200, "", 64, true});
  Start("dl-limit", DownloadLimits{16 * piece.size(), kMaxTrackedDownloads});

  Download("/at-limit");
  ASSERT_TRUE(Eventually([&] { return FilesBelow(dir_) == std::vector<std::string>{"at-limit"}; }))
      << text::Join(FilesBelow(dir_), " ");
  EXPECT_EQ(fs::Stat(dir_ + "/at-limit")->st_size, 16 * piece.size());

  Download("/past-limit");
  ASSERT_TRUE(Ended("/past-limit"));
  EXPECT_TRUE(Eventually([&] { return FilesBelow(Staging()).empty(); })) << text::Join(FilesBelow(Staging()), " ");
  EXPECT_EQ(FilesBelow(dir_), std::vector<std::string>{"at-limit"});
}

// Downloads beyond the number followed at once are canceled; the ones
// followed land when they end.
TEST_F(StagingTest, DownloadsBeyondTheBoundAreCanceled) {
  auto gate = std::make_shared<testing::Gate>();
  const std::string piece(64 * 1024, 'w');
  for (const char* r : {"/w1", "/w2", "/w3"}) {
    server_.Add(r, {"application/octet-stream", piece, 200, "", 4, false, gate});
  }
  Start("dl-bound", DownloadLimits{kMaxDownloadBytes, 2});
  // One after the other, so that the third is the one beyond the bound.
  Download("/w1");
  ASSERT_TRUE(Eventually([&] { return FilesBelow(Staging()).size() == 1; })) << text::Join(FilesBelow(Staging()), " ");
  Download("/w2");
  ASSERT_TRUE(Eventually([&] { return FilesBelow(Staging()).size() == 2; })) << text::Join(FilesBelow(Staging()), " ");
  Download("/w3");
  ASSERT_TRUE(Ended("/w3"));
  EXPECT_EQ(StateOf("/w3"), "canceled");
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return FilesBelow(dir_) == std::vector<std::string>{"w1", "w2"}; }))
      << text::Join(FilesBelow(dir_), " ");
  EXPECT_TRUE(Eventually([&] { return FilesBelow(Staging()).empty(); })) << text::Join(FilesBelow(Staging()), " ");
}

// What the staging holds dies with the browser: a relaunch starts it empty,
// and so does the end.
TEST_F(StagingTest, ARelaunchAndTheEndEmptyTheStaging) {
  auto gate = std::make_shared<testing::Gate>();
  server_.Add("/held", {"application/octet-stream", std::string(64 * 1024, 'h'), 200, "", 4, false, gate});
  Start("dl-relaunch");
  Download("/held");
  ASSERT_TRUE(Eventually([&] { return !FilesBelow(Staging()).empty(); }));
  pid_t old = m_->BrowserPID();
  ASSERT_EQ(::kill(-old, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return bool(m_->SendCDP(Context(), "Target.getTargets", nullptr, "")); }));
  ASSERT_NE(m_->BrowserPID(), old);
  EXPECT_EQ(FilesBelow(Staging()), std::vector<std::string>{});

  ASSERT_TRUE(m_->GetOrCreateContext(mission_));
  Download("/held");
  ASSERT_TRUE(Eventually([&] { return !FilesBelow(Staging()).empty(); }));
  m_->Stop();
  EXPECT_EQ(FilesBelow(Staging()), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(dir_), std::vector<std::string>{});
}

// A mission that asks for "allowAndName" gets its files named by their guid,
// in the directory it named below its own.
TEST_F(StagingTest, AMissionsOwnBehaviourNamesWhereAndHow) {
  server_.Add("/named", {"application/octet-stream", "by guid"});
  Start("dl-own");
  CDPClient::Command cmd{"Page.setDownloadBehavior",
                         json{{"behavior", "allowAndName"}, {"downloadPath", dir_ + "/sub"}},
                         m_->GetMissionSessionID(mission_)};
  auto confined = m_->ConfineMissionCommand(mission_, cmd);
  ASSERT_TRUE(confined && *confined);
  EXPECT_EQ(cmd.params.value("downloadPath", ""), Staging() + "/" + m_->GetContextID(mission_));
  auto r = m_->SendCDP(Context(), cmd.method, cmd.params, cmd.session);
  ASSERT_TRUE(r && *r == "{}") << (r ? *r : r.error().message());
  Download("/named");
  ASSERT_TRUE(Ended("/named"));
  std::string guid;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : events_) {
      if (e.value("method", "") == "Browser.downloadWillBegin") guid = e["params"].value("guid", "");
    }
  }
  ASSERT_FALSE(guid.empty());
  EXPECT_TRUE(Eventually([&] { return FilesBelow(dir_) == std::vector<std::string>{"sub/" + guid}; }))
      << text::Join(FilesBelow(dir_), " ");
  EXPECT_EQ(*fs::ReadFile(dir_ + "/sub/" + guid), "by guid");
}

// A mission that turns the browser's download events off with its own
// behaviour turns them off for no one: another mission's download is still
// followed and lands under the name the server suggested.
TEST_F(StagingTest, AMissionsBehaviourKeepsTheDownloadEventsOfOthers) {
  server_.Add("/named", {"application/octet-stream", "kept", 200,
                         "Content-Disposition: attachment; filename=\"kept.txt\"\r\n"});
  Start("dl-events");
  ASSERT_TRUE(m_->GetOrCreateContext("dl-quiet"));
  for (const char* behavior : {"allow", "deny"}) {
    CDPClient::Command cmd{"Browser.setDownloadBehavior", json{{"behavior", behavior}, {"eventsEnabled", false}}, ""};
    auto confined = m_->ConfineMissionCommand("dl-quiet", cmd);
    ASSERT_TRUE(confined && *confined) << behavior;
    auto r = m_->SendCDP(Context(), cmd.method, cmd.params, cmd.session);
    ASSERT_TRUE(r && *r == "{}") << behavior << ": " << (r ? *r : r.error().message());
  }
  Download("/named");
  ASSERT_TRUE(Ended("/named"));
  EXPECT_EQ(StateOf("/named"), "completed");
  EXPECT_TRUE(Eventually([&] { return FilesBelow(dir_) == std::vector<std::string>{"kept.txt"}; }))
      << text::Join(FilesBelow(dir_), " ");
}

}  // namespace
}  // namespace ferrow::browser

namespace ferrow::browser {
namespace {

// The browser can write the whole staging: a context directory swapped for
// a link to elsewhere while a download arrives leads the runner nowhere: the
// browser's "canceled" event for that download removes nothing through the
// link.
TEST_F(StagingTest, ALinkInTheStagingLeadsTheRunnerNowhere) {
  auto gate = std::make_shared<testing::Gate>();
  server_.Add("/slow", {"application/octet-stream", std::string(64 * 1024, 's'), 200, "", 4, false, gate});
  Start("dl-link");
  Download("/slow");
  std::vector<std::string> staged;
  ASSERT_TRUE(Eventually([&] {
    staged = FilesBelow(Staging());
    return staged.size() == 1 && staged[0].ends_with(".crdownload");
  })) << text::Join(FilesBelow(Staging()), " ");
  std::string context = staged[0].substr(0, staged[0].find('/'));
  std::string file = staged[0].substr(context.size() + 1);
  std::string guid = file.substr(0, file.size() - std::string(".crdownload").size());

  // What the link leads to: files under the download's own names, in a
  // place the browser's rules do not let it write.
  std::string target = tmpdir_ + "/link-target";
  ASSERT_TRUE(fs::MkdirAll(target, 0755));
  ASSERT_TRUE(fs::WriteFile(target + "/" + guid, "keep", 0644));
  ASSERT_TRUE(fs::WriteFile(target + "/" + file, "keep too", 0644));
  std::string dir = Staging() + "/" + context;
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);

  auto r = m_->SendCDP(Context().with_timeout(60s), "Browser.cancelDownload",
                       json{{"guid", guid}, {"browserContextId", context}}, "");
  ASSERT_TRUE(r) << r.error().message();
  // The runner handles the event before the test's handler sees it.
  ASSERT_TRUE(Ended("/slow"));
  EXPECT_EQ(StateOf("/slow"), "canceled");
  EXPECT_EQ(fs::ReadFile(target + "/" + guid).value_or("gone"), "keep");
  EXPECT_EQ(fs::ReadFile(target + "/" + file).value_or("gone"), "keep too");
  EXPECT_EQ(FilesBelow(dir_), std::vector<std::string>{});

  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_EQ(::rename((dir + ".away").c_str(), dir.c_str()), 0);
  gate->Open();
}

// The runner moves a download only out of the staging of the context it
// began in: B's download put into A's staging (as the browser, which can
// write the whole staging, could) is refused and removed, and A's directory
// stays empty.
TEST_F(StagingTest, ADownloadFoundInAnotherContextsStagingIsNotMoved) {
  auto gate = std::make_shared<testing::Gate>();
  server_.Add("/b-held", {"application/octet-stream", std::string(64 * 1024, 'b'), 200, "", 4, false, gate});
  Start("dl-a");
  auto b = m_->GetOrCreateContext("dl-b");
  ASSERT_TRUE(b) << b.error().message();
  std::string bDir = DownloadsRoot() + "/dl-b";
  ASSERT_TRUE(m_->MissionDownloadDir("dl-b"));
  std::string a = m_->GetContextID("dl-a");
  auto r = m_->SendCDP(Context().with_timeout(60s), "Page.navigate", json{{"url", server_.URL("/b-held")}},
                       m_->GetMissionSessionID("dl-b"));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> staged;
  ASSERT_TRUE(Eventually([&] {
    staged = FilesBelow(Staging());
    return staged.size() == 1 && staged[0].starts_with(*b + "/") && staged[0].ends_with(".crdownload");
  })) << text::Join(FilesBelow(Staging()), " ");
  std::string file = staged[0].substr(b->size() + 1);
  std::string guid = file.substr(0, file.size() - std::string(".crdownload").size());
  // Announced by B's tab before its file is found.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    for (const auto& e : events_) {
      if (e.value("method", "") == "Browser.downloadWillBegin" && e["params"].value("guid", "") == guid) return true;
    }
    return false;
  }));
  ASSERT_EQ(::rename((Staging() + "/" + staged[0]).c_str(), (Staging() + "/" + a + "/" + guid).c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return FilesBelow(Staging()).empty(); })) << text::Join(FilesBelow(Staging()), " ");
  EXPECT_EQ(FilesBelow(dir_), std::vector<std::string>{});
  gate->Open();
  EXPECT_EQ(FilesBelow(dir_), std::vector<std::string>{});
  (void)fs::RemoveAll(bDir);
}

}  // namespace
}  // namespace ferrow::browser
