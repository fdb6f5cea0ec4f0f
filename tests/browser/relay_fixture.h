#pragma once
// The client with a started browser and the relay's connection in memory:
// frames 103 go in, the answers and events are read back; the skills are the
// registered ones. ViewsRelayTest gives missions views of their own, as the
// overlay and the worktree managers do.
#include <gtest/gtest.h>

#include <set>

#include "browser_fixture.h"
#include "client/client.h"
#include "client/frames.h"
#include "main/compose.h"
#include "skills/registry.h"
#include "skills/workdir.h"
#include "support/memory_conn.h"

namespace ferrow::client {

using testing::Eventually;
using testing::GroupGone;
using namespace std::chrono_literals;

class RelayTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    config::Config cfg;
    cfg.EnableBrowser = true;
    client_ = std::make_unique<Client>(log::Logger(), cfg, skills::NewRegistry(log::Logger()));
    client_->CreateBrowserManager(app::BrowserSkills(log::Logger(), cfg));
    ASSERT_TRUE(client_->BrowserManager());
    conn_ = std::make_shared<testing::MemoryConnection>();
    client_->SetConn(std::make_shared<connWrapper>(conn_));
    BeforeStart(*client_);
    client_->StartBrowser(run_);
    ASSERT_TRUE(client_->BrowserManager()) << "the browser did not start";
    mgr_ = client_->BrowserManager();
    ASSERT_TRUE(Eventually([&] { return !mgr_->ActiveTargetID().empty(); }));
  }
  void TearDown() override {
    if (client_) {
      pid_t pid = mgr_ ? mgr_->BrowserPID() : 0;
      client_->StopBrowser();
      if (pid > 0) {
        EXPECT_TRUE(Eventually([&] { return GroupGone(pid); }, 5s)) << "browser left after shutdown";
      }
      client_.reset();
    }
    BrowserTest::TearDown();
  }

  virtual void BeforeStart(Client&) {}
  // The last state of the first download that began after the first
  // `from` events ("" while it has not ended).
  std::string DownloadStateAfter(size_t from) const {
    // The download that began after `from`: the events of one before it
    // (its last progress) may still be arriving.
    std::string guid, state;
    auto events = Frames(FrameCDPEvent);
    for (size_t i = from; i < events.size(); ++i) {
      const std::string method = events[i].value("method", "");
      const json params = events[i].value("params", json::object());
      if (method == "Browser.downloadWillBegin" && guid.empty()) guid = params.value("guid", "");
      if (method == "Browser.downloadProgress" && !guid.empty() && params.value("guid", "") == guid) {
        state = params.value("state", "");
      }
    }
    return state == "inProgress" ? "" : state;
  }

  // Payloads of the written frames of `type`.
  std::vector<json> Frames(uint8_t type) const {
    std::vector<json> out;
    for (const auto& m : conn_->written()) {
      if (m.kind != MessageKind::kBinary || m.data.empty() || static_cast<uint8_t>(m.data[0]) != type) continue;
      auto p = ReadPayload(m.data);
      if (p && !p->truncated) out.push_back(json::parse(p->bytes));
    }
    return out;
  }
  // Sends one frame 103 and waits for the answer with `id`.
  json Request(const json& req) {
    EXPECT_TRUE(client_->HandleBinaryMessage(run_, BuildFrame(FrameCDPRequest, req.dump())));
    json answer;
    EXPECT_TRUE(Eventually([&] {
      for (auto& f : Frames(FrameCDPResponse)) {
        if (f.value("id", json()) == req["id"]) {
          answer = f;
          return true;
        }
      }
      return false;
    })) << req.dump();
    return answer;
  }
  Result<std::string> Call(const std::string& skill, const json& args, const Context& ctx = Context()) {
    auto r = client_->SkillRegistry()->Execute(ctx, skill, "", args);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 1u);
    return r->at(0).Text;
  }
  static std::set<std::string> Pages(const json& list, const char* key = "targetId") {
    std::set<std::string> out;
    for (const auto& t : list) {
      if (t.value("type", "") == "page") out.insert(t.at(key).get<std::string>());
    }
    return out;
  }

  std::unique_ptr<Client> client_;
  std::shared_ptr<testing::MemoryConnection> conn_;
  std::shared_ptr<browser::Manager> mgr_;
};

// Views as the overlay and the worktree managers give them: plain
// directories below a root of each kind's own.
struct FakeOverlays : OverlayProvider {
  std::string root, project;
  Result<std::shared_ptr<const overlay::Mission>> GetOrCreate(const std::string& id) override {
    auto m = std::make_shared<overlay::Mission>();
    m->ID = id;
    m->BaseDir = project;
    m->MergedDir = root + "/" + id + "/merged";
    if (auto st = fs::MkdirAll(m->MergedDir, 0755); !st) return Fail(st.error());
    return std::shared_ptr<const overlay::Mission>(m);
  }
};
struct FakeWorktrees : WorktreeProvider {
  std::string root, project;
  Result<std::shared_ptr<const worktree::Mission>> GetOrCreate(const std::string& id) override {
    auto m = std::make_shared<worktree::Mission>();
    m->ID = id;
    m->RepoDir = project;
    m->WorktreeDir = root + "/" + id;
    if (auto st = fs::MkdirAll(m->WorktreeDir, 0755); !st) return Fail(st.error());
    return std::shared_ptr<const worktree::Mission>(m);
  }
};

// Missions with views of their own, as the overlay and the worktree
// managers give them (plain directories here, each kind below a root of its
// own).
class ViewsRelayTest : public RelayTest {
 protected:
  using Overlays = FakeOverlays;
  using Worktrees = FakeWorktrees;
  void BeforeStart(Client& c) override {
    project_ = tmpdir_ + "/views-project";
    overlays_ = std::make_shared<Overlays>();
    overlays_->root = tmpdir_ + "/views-overlay";
    overlays_->project = project_;
    worktrees_ = std::make_shared<Worktrees>();
    worktrees_->root = tmpdir_ + "/views-worktree";
    worktrees_->project = project_;
    ASSERT_TRUE(fs::MkdirAll(project_, 0755));
    c.SetOverlayProvider(overlays_);
    c.SetWorktreeProvider(worktrees_);
  }
  std::string project_;
  std::shared_ptr<Overlays> overlays_;
  std::shared_ptr<Worktrees> worktrees_;
};

}  // namespace ferrow::client
