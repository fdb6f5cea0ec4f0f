#include "worktree/manager.h"

#include <dirent.h>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"

namespace ferrow::worktree {
namespace {

using log::F;

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string Combined(const RunOutput& r) { return r.out + r.err; }

Error ExitError(const Result<RunOutput>& r) {
  return r ? Error(gotext::ExitText(r->status)) : r.error();
}

bool OK(const Result<RunOutput>& r) { return r && ExitedOK(r->status); }

// Whether `c` can be the last component of a branch name (git's
// check-ref-format rules, with the "mission/" prefix before it).
bool ValidRefComponent(std::string_view c) {
  if (c.empty() || c.front() == '.' || c.back() == '.' || c.back() == '/') return false;
  if (c.size() >= 5 && c.substr(c.size() - 5) == ".lock") return false;
  if (c.find("..") != std::string_view::npos || c.find("@{") != std::string_view::npos || c == "@") return false;
  for (unsigned char ch : c) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ' || ch == '~' || ch == '^' || ch == ':' || ch == '?' || ch == '*' ||
        ch == '[' || ch == '\\' || ch == '/') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string BranchFor(const std::string& id) { return "mission/" + id.substr(0, 8); }

Status CheckMissionID(const std::string& id) {
  bool ok = !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
            id.find('\0') == std::string::npos && ValidRefComponent(id.substr(0, 8));
  if (!ok) {
    return Failf("worktree: invalid mission id {}: it must be one path element whose first eight bytes can name a "
                 "git branch",
                 gotext::Quote(id));
  }
  return {};
}

Result<RunOutput> gitCmd(const std::string& dir, const std::vector<std::string>& args, bool merge_stderr) {
  ProcessOptions o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_add = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"};
  o.err_to_out = merge_stderr;
  return RunCollect(o);
}

Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& dir, log::Logger logger,
                                                     const std::string& root) {
  logger.info("Worktree manager: initializing", {F("input_repo_dir", dir)});
  auto top = gitCmd(dir, {"rev-parse", "--show-toplevel"}, true);
  if (!OK(top)) {
    return Failf("worktree: {} is not inside a git repo: {}\noutput: {}", dir, ExitError(top).message(),
                 top ? top->out : "");
  }
  std::string repo = Trim(top->out);
  logger.info("Worktree manager: discovered git root", {F("repo_dir", repo)});
  auto head = gitCmd(repo, {"rev-parse", "HEAD"});
  if (!OK(head)) {
    logger.warn("Git repo has no commits, creating initial commit", {F("repo_dir", repo)});
    auto c = gitCmd(repo, {"commit", "--allow-empty", "-m",
                           "initial commit (auto-created by ferrow-runner for worktree support)"},
                    true);
    if (!OK(c)) {
      return Failf("worktree: repo has no commits and failed to create initial commit: {}\noutput: {}",
                   ExitError(c).message(), c ? c->out : "");
    }
    head = gitCmd(repo, {"rev-parse", "HEAD"}, true);
    if (!OK(head)) {
      return Failf("worktree: HEAD still invalid after initial commit: {}\noutput: {}", ExitError(head).message(),
                   head ? head->out : "");
    }
  }
  logger.info("Worktree manager: HEAD verified", {F("head", Trim(head->out))});
  std::unique_ptr<Manager> m(new Manager(repo, root, std::move(logger)));
  if (auto s = SecureRoot(root); !s) return Fail(Wrap(s.error(), fmt::format("worktree: mkdir {}", root)));
  m->cleanupStaleWorktrees();
  auto inst = InstanceDir::Create(root);
  if (!inst) return Fail(Wrap(inst.error(), fmt::format("worktree: mkdir {}", root)));
  m->instance_ = std::move(*inst);
  return m;
}

Manager::~Manager() { Cleanup(); }

void Manager::restoreGitFile(const std::string& wt_dir) {
  std::string file = path::Join(wt_dir, ".git");
  auto content = fs::ReadFile(file);
  if (!content) return;
  const std::string child = std::string("gitdir: ") + kOrigGitDir + "/worktrees/";
  size_t at = content->find(child);
  if (at == std::string::npos) return;
  std::string own = "gitdir: " + repoDir_ + "/.git/worktrees/";
  std::string restored = content->substr(0, at) + own + content->substr(at + child.size());
  // Only a worktree that this repository records at this very place is put
  // back (the shared root may hold other repositories' worktrees).
  std::string name = Trim(content->substr(at + child.size()));
  auto back = fs::ReadFile(path::Join(repoDir_, ".git/worktrees/" + name, "gitdir"));
  if (name.find('/') != std::string::npos || !back || Trim(*back) != file) return;
  (void)fs::WriteFile(file, restored, 0644);
}

bool Manager::removeWorktree(const std::string& wt_dir) {
  restoreGitFile(wt_dir);
  return OK(gitCmd(repoDir_, {"worktree", "remove", "--force", wt_dir}));
}

void Manager::cleanupStaleWorktrees() {
  SweepStale(root_, [&](const std::string& inst) {
    DIR* d = ::opendir(inst.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && e->d_type == DT_DIR) names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      std::string wt = path::Join(inst, n);
      if (removeWorktree(wt)) {
        logger_.info("Cleaned up stale worktree", {F("path", wt)});
      } else {
        (void)fs::RemoveAll(wt);
      }
    }
  });
  (void)gitCmd(repoDir_, {"worktree", "prune"});
}

Result<std::shared_ptr<const Mission>> Manager::GetOrCreate(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto it = missions_.find(id); it != missions_.end()) return it->second;
  if (auto s = CheckMissionID(id); !s) return Fail(s.error());
  if (!instance_) return Failf("worktree: manager has been cleaned up");
  auto m = create(id);
  if (!m) return m;
  missions_[id] = *m;
  logger_.info("Created worktree for mission",
               {F("mission_id", id), F("worktree", (*m)->WorktreeDir), F("branch", (*m)->Branch)});
  return m;
}

Result<std::shared_ptr<const Mission>> Manager::create(const std::string& id) {
  auto m = std::make_shared<Mission>();
  m->ID = id;
  m->RepoDir = repoDir_;
  m->Branch = BranchFor(id);
  m->WorktreeDir = path::Join(instance_->path(), id);
  logger_.info("Creating git worktree", {F("mission_id", id), F("repo_dir", repoDir_), F("branch", m->Branch),
                                         F("worktree_dir", m->WorktreeDir)});
  if (auto h = gitCmd(repoDir_, {"rev-parse", "HEAD"}); OK(h)) {
    logger_.info("git HEAD", {F("head", Trim(h->out))});
  } else {
    logger_.error("git rev-parse HEAD failed",
                  {F("output", h ? Combined(*h) : std::string()), F("error", ExitError(h))});
  }
  if (auto b = gitCmd(repoDir_, {"branch", "--list"}); OK(b)) logger_.info("git branches", {F("branches", b->out)});
  if (auto l = gitCmd(repoDir_, {"worktree", "list"}); OK(l)) logger_.info("existing worktrees", {F("list", l->out)});

  auto add = gitCmd(repoDir_, {"worktree", "add", "-b", m->Branch, m->WorktreeDir, "HEAD"});
  if (!OK(add)) {
    std::string first_err = add ? add->err : add.error().message();
    auto again = gitCmd(repoDir_, {"worktree", "add", m->WorktreeDir, m->Branch});
    if (!OK(again)) {
      return Failf("worktree: git worktree add failed: {}\nstderr: {}", ExitError(again).message(),
                   first_err + (again ? again->err : std::string()));
    }
  }
  auto made = sandbox::IdentifyDir(m->WorktreeDir);
  if (!made) return Fail(Wrap(made.error(), "worktree: worktree dir"));
  m->WorktreeIdentity = *made;
  std::string file = path::Join(m->WorktreeDir, ".git");
  auto content = fs::ReadFile(file);
  if (!content) return Fail(Wrap(content.error(), "worktree: read .git file"));
  std::string from = "gitdir: " + repoDir_ + "/.git/worktrees/";
  std::string to = std::string("gitdir: ") + kOrigGitDir + "/worktrees/";
  std::string rewritten = *content;
  if (size_t at = rewritten.find(from); at != std::string::npos) rewritten.replace(at, from.size(), to);
  if (auto s = fs::WriteFile(file, rewritten, 0644); !s) return Fail(Wrap(s.error(), "worktree: rewrite .git file"));
  logger_.info("Rewrote .git file for namespace compatibility",
               {F("mission_id", id), F("original", Trim(*content)), F("rewritten", Trim(rewritten))});
  return std::shared_ptr<const Mission>(std::move(m));
}

void Manager::Cleanup() {
  std::lock_guard lk(mu_);
  if (!instance_) return;
  for (const auto& [id, m] : missions_) {
    // The forced removal fails on the child-only ".git" path: restore first.
    if (!removeWorktree(m->WorktreeDir)) {
      logger_.warn("Failed to remove worktree through git, deleting its directory",
                   {F("mission_id", id), F("worktree", m->WorktreeDir)});
      (void)fs::RemoveAll(m->WorktreeDir);
    }
    logger_.debug("Cleaned up worktree", {F("mission_id", id)});
  }
  (void)gitCmd(repoDir_, {"worktree", "prune"});
  missions_.clear();
  instance_->Remove();
  instance_.reset();
  logger_.info("Cleaned up all worktrees");
}

}  // namespace ferrow::worktree
