#include "worktree/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"

namespace ferrow::worktree {
namespace {

using log::F;

// Beside the worktrees in the instance directory (a mission id never
// begins with a dot): the git directory's identity, then for each worktree
// its mission id, its record's name and its record's identity, each field
// ended by a NUL (which no id or name holds).
constexpr const char* kStateFile = ".worktrees";
constexpr off_t kStateMax = off_t{1} << 20;
// A worktree's ".git" file is one line.
constexpr off_t kGitFileMax = 4096;
// The longest path element.
constexpr size_t kNameMax = 255;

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

bool PlainName(std::string_view n) {
  return !n.empty() && n.size() <= kNameMax && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

sandbox::DirIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The directory `name` of `dir_fd`, never through a link, and its identity.
Result<std::pair<fs::UniqueFd, sandbox::DirIdentity>> OpenDirAt(int dir_fd, const std::string& name,
                                                                std::string_view shown) {
  int raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Fail(SysError("open", shown, errno));
  fs::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return Fail(SysError("stat", shown, errno));
  return std::make_pair(std::move(fd), IdentityOf(st));
}

// The regular file `name` of `dir_fd` (never through a link), of at most
// `max` bytes.
Result<std::string> ReadSmallAt(int dir_fd, const std::string& name, std::string_view shown, off_t max) {
  int raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return Fail(SysError("open", shown, errno));
  fs::UniqueFd fd(raw);
  auto size = fs::RequireRegular(raw, shown);
  if (!size) return Fail(size.error());
  if (*size > max) return Failf("read {}: larger than {} bytes", shown, max);
  return fs::ReadFd(raw, shown);
}

// Removes the directory `name` of `parent_fd` with everything in it when it
// is the very directory `want` (a missing one is no error).
Status RemoveDirAs(int parent_fd, const std::string& name, const sandbox::DirIdentity& want, std::string_view shown) {
  auto dir = OpenDirAt(parent_fd, name, shown);
  if (!dir) return dir.error().sys_errno() == ENOENT ? Status{} : Fail(dir.error());
  if (dir->second != want) return Failf("{}: not the directory this runner made, left in place", shown);
  Status emptied = fs::RemoveContents(dir->first.get(), shown);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && emptied) {
    return Fail(SysError("unlinkat", shown, errno));
  }
  return emptied;
}

struct StateEntry {
  std::string id, record;
  sandbox::DirIdentity identity;
};

std::string EncodeState(const sandbox::DirIdentity& git_dir, const std::map<std::string, std::shared_ptr<const Mission>>& missions) {
  std::string out = git_dir.Text() + '\0';
  for (const auto& [id, m] : missions) out += id + '\0' + m->RecordName + '\0' + m->RecordIdentity.Text() + '\0';
  return out;
}

// The git directory's identity and the entries; nothing when malformed.
std::optional<std::pair<sandbox::DirIdentity, std::vector<StateEntry>>> DecodeState(std::string_view s) {
  std::vector<std::string_view> f = text::Split(s, '\0');
  if (f.size() < 2 || !f.back().empty() || (f.size() - 2) % 3 != 0) return std::nullopt;
  auto git = sandbox::DirIdentity::Parse(f[0]);
  if (!git) return std::nullopt;
  std::vector<StateEntry> entries;
  for (size_t i = 1; i + 3 < f.size(); i += 3) {
    auto id = sandbox::DirIdentity::Parse(f[i + 2]);
    if (!id || !PlainName(f[i + 1])) return std::nullopt;
    entries.push_back({std::string(f[i]), std::string(f[i + 1]), *id});
  }
  return std::make_pair(*git, std::move(entries));
}

}  // namespace

std::string BranchFor(const std::string& id) { return "mission/" + id.substr(0, 8); }

Status CheckMissionID(const std::string& id) {
  if (!PlainName(id) || !ValidRefComponent(id.substr(0, 8))) {
    return Failf("worktree: invalid mission id {}: it must be one path element of at most {} bytes whose first "
                 "eight bytes can name a git branch",
                 gotext::Quote(id), kNameMax);
  }
  return {};
}

Result<RunOutput> Manager::git(GitWrites writes, const std::vector<std::string>& args, bool merge_stderr) {
  auto rules = GitRules(writes, gitDir_.get(), instFd_.get());
  if (!rules) return Fail(Wrap(rules.error(), "worktree: rule set for git"));
  return gitCmd(repoDir_, args, merge_stderr, *rules ? (*rules)->fd() : -1);
}

Result<RunOutput> Manager::gitIn(const std::string& dir, GitWrites writes, const std::vector<std::string>& args) {
  auto rules = GitRules(writes, gitDir_.get(), instFd_.get());
  if (!rules) return Fail(Wrap(rules.error(), "worktree: rule set for git"));
  return gitCmd(dir, args, false, *rules ? (*rules)->fd() : -1);
}

Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& dir, log::Logger logger,
                                                     const std::string& root) {
  logger.info("Worktree manager: initializing", {F("input_repo_dir", dir)});
  auto read_only = GitRules(GitWrites::kNothing, -1, -1);
  if (!read_only) return Fail(Wrap(read_only.error(), "worktree: rule set for git"));
  if (!*read_only) logger.warn("Landlock is unavailable: the runner's git runs without a rule set of its own");
  auto top = gitCmd(dir, {"rev-parse", "--show-toplevel"}, true, *read_only ? (*read_only)->fd() : -1);
  if (!OK(top)) {
    return Failf("worktree: {} is not inside a git repo: {}\noutput: {}", dir, ExitError(top).message(),
                 top ? top->out : "");
  }
  std::string repo = Trim(top->out);
  logger.info("Worktree manager: discovered git root", {F("repo_dir", repo)});
  std::unique_ptr<Manager> m(new Manager(repo, root, std::move(logger)));
  // The git directory itself, where every worktree's record lives and which
  // the isolated child mounts: a ".git" file (a submodule, a worktree of
  // its own) has none of that.
  const std::string git_path = repo + "/.git";
  auto git_dir = OpenDirAt(AT_FDCWD, git_path, git_path);
  if (!git_dir) {
    return Failf("worktree: {}: the repository's git directory must be there (not a link or a .git file): {}",
                 git_path, git_dir.error().message());
  }
  m->gitDir_ = std::move(git_dir->first);
  auto head = m->git(GitWrites::kNothing, {"rev-parse", "HEAD"});
  if (!OK(head)) {
    m->logger_.warn("Git repo has no commits, creating initial commit", {F("repo_dir", repo)});
    std::vector<std::string> writes = {"logs/HEAD"};
    if (auto sym = m->git(GitWrites::kNothing, {"symbolic-ref", "-q", "HEAD"}); OK(sym)) {
      std::string ref = Trim(sym->out);
      writes.insert(writes.end(), {ref, "logs/" + ref});
    }
    m->clearPlantedLinks(writes);
    auto c = m->git(GitWrites::kGitDir,
                    {"commit", "--allow-empty", "-m", "initial commit (auto-created by ferrow-runner for worktree support)"},
                    true);
    if (!OK(c)) {
      return Failf("worktree: repo has no commits and failed to create initial commit: {}\noutput: {}",
                   ExitError(c).message(), c ? c->out : "");
    }
    head = m->git(GitWrites::kNothing, {"rev-parse", "HEAD"}, true);
    if (!OK(head)) {
      return Failf("worktree: HEAD still invalid after initial commit: {}\noutput: {}", ExitError(head).message(),
                   head ? head->out : "");
    }
  }
  m->logger_.info("Worktree manager: HEAD verified", {F("head", Trim(head->out))});
  if (auto s = PrepareBookkeeping(m->gitDir_.get(), git_path); !s) return Fail(Wrap(s.error(), "worktree"));
  if (auto s = SecureRoot(root); !s) return Fail(Wrap(s.error(), fmt::format("worktree: mkdir {}", root)));
  // This runner's own directory first (locked, so the sweep spares it),
  // then what ended runners left.
  auto inst = InstanceDir::Create(root);
  if (!inst) return Fail(Wrap(inst.error(), fmt::format("worktree: mkdir {}", root)));
  auto inst_dir = OpenDirAt(AT_FDCWD, (*inst)->path(), (*inst)->path());
  if (!inst_dir) return Fail(Wrap(inst_dir.error(), fmt::format("worktree: mkdir {}", root)));
  m->instance_ = std::move(*inst);
  m->instFd_ = std::move(inst_dir->first);
  m->cleanupStaleWorktrees();
  return m;
}

Manager::~Manager() { Cleanup(); }

void Manager::clearPlantedLinks(const std::vector<std::string>& rels) {
  for (const auto& rel : rels) {
    auto removed = ClearLinksOnTheWay(gitDir_.get(), rel, {".lock"});
    if (!removed) {
      logger_.warn("Failed to check the git directory for planted links", {F("path", rel), F("error", removed.error())});
      continue;
    }
    for (const auto& p : *removed) {
      logger_.warn("Removed a link planted in the git directory", {F("path", repoDir_ + "/.git/" + p)});
    }
  }
}

Status Manager::removeRecord(const std::string& name, const sandbox::DirIdentity& want) {
  const std::string shown = repoDir_ + "/.git/worktrees/" + name;
  if (!PlainName(name)) return Failf("{}: not a worktree record", shown);
  auto records = OpenDirAt(gitDir_.get(), "worktrees", repoDir_ + "/.git/worktrees");
  if (!records) return Fail(records.error());
  return RemoveDirAs(records->first.get(), name, want, shown);
}

Status Manager::removeWorktree(const Mission& m) {
  Status wt = RemoveDirAs(instFd_.get(), m.ID, m.WorktreeIdentity, m.WorktreeDir);
  Status rec = m.RecordName.empty() ? Status{} : removeRecord(m.RecordName, m.RecordIdentity);
  return wt ? rec : wt;
}

Status Manager::saveState() {
  struct stat st {};
  if (::fstat(gitDir_.get(), &st) != 0) return Fail(SysError("stat", repoDir_ + "/.git", errno));
  return fs::WriteFileAtomic(path::Join(instance_->path(), kStateFile), EncodeState(IdentityOf(st), missions_), 0600);
}

void Manager::cleanStaleInstance(const std::string& dir) {
  auto inst = OpenDirAt(AT_FDCWD, dir, dir);
  if (!inst) return;
  const int fd = inst->first.get();
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      struct stat st {};
      if (n[0] != '.' && ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        names.push_back(n);
      }
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    const std::string wt = path::Join(dir, n);
    if (auto s = fs::RemoveAllAt(fd, n, wt); s) {
      logger_.info("Cleaned up stale worktree", {F("path", wt)});
    } else {
      logger_.warn("Failed to remove stale worktree", {F("path", wt), F("error", s.error())});
    }
  }
  // The records, of this repository only: another's are its own git's to
  // prune once their worktrees have gone.
  auto state = ReadSmallAt(fd, kStateFile, path::Join(dir, kStateFile), kStateMax);
  if (!state) return;
  auto decoded = DecodeState(*state);
  struct stat git {};
  if (!decoded || ::fstat(gitDir_.get(), &git) != 0 || decoded->first != IdentityOf(git)) return;
  for (const auto& e : decoded->second) {
    if (auto s = removeRecord(e.record, e.identity); !s) {
      logger_.warn("Failed to remove a stale worktree's record", {F("mission_id", e.id), F("error", s.error())});
    }
  }
}

void Manager::cleanupStaleWorktrees() {
  SweepStale(root_, [&](const std::string& inst) { cleanStaleInstance(inst); });
  (void)git(GitWrites::kBookkeeping, {"worktree", "prune"});
}

Result<std::shared_ptr<const Mission>> Manager::GetOrCreate(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto it = missions_.find(id); it != missions_.end()) return it->second;
  if (auto s = CheckMissionID(id); !s) return Fail(s.error());
  if (!instance_) return Failf("worktree: manager has been cleaned up");
  auto m = create(id);
  if (!m) return m;
  missions_[id] = *m;
  if (auto s = saveState(); !s) {
    logger_.warn("Failed to write down this runner's worktrees for the next start", {F("error", s.error())});
  }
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
  if (auto h = git(GitWrites::kNothing, {"rev-parse", "HEAD"}); OK(h)) {
    logger_.info("git HEAD", {F("head", Trim(h->out))});
  } else {
    logger_.error("git rev-parse HEAD failed",
                  {F("output", h ? Combined(*h) : std::string()), F("error", ExitError(h))});
  }
  if (auto b = git(GitWrites::kNothing, {"branch", "--list"}); OK(b)) logger_.info("git branches", {F("branches", b->out)});
  if (auto l = git(GitWrites::kNothing, {"worktree", "list"}); OK(l)) logger_.info("existing worktrees", {F("list", l->out)});

  // Where git writes for the branch: its ref (and lock) and its reflog.
  const std::string ref = "refs/heads/" + m->Branch;
  clearPlantedLinks({ref, "logs/" + ref});
  // The checkout comes apart from the add: it runs in the new worktree,
  // where the configuration that applies to the mission's branch and
  // worktree (its conditional includes) can be read first, so every filter
  // driver defined there is switched off for it (gitCmd).
  auto add = git(GitWrites::kBookkeeping, {"worktree", "add", "--no-checkout", "-b", m->Branch, m->WorktreeDir, "HEAD"});
  if (!OK(add)) {
    std::string first_err = add ? add->err : add.error().message();
    auto again = git(GitWrites::kBookkeeping, {"worktree", "add", "--no-checkout", m->WorktreeDir, m->Branch});
    if (!OK(again)) {
      return Failf("worktree: git worktree add failed: {}\nstderr: {}", ExitError(again).message(),
                   first_err + (again ? again->err : std::string()));
    }
  }
  Status made;
  if (auto co = gitIn(m->WorktreeDir, GitWrites::kBookkeeping, {"reset", "--hard", "--no-recurse-submodules"}); !OK(co)) {
    made = Failf("worktree: checkout failed: {}\nstderr: {}", ExitError(co).message(), co ? co->err : std::string());
  } else {
    made = adopt(*m);
  }
  if (auto s = made; !s) {
    // What was made goes at once, so the next request starts afresh (a
    // worktree left in place would refuse every later add).
    (void)fs::RemoveAllAt(instFd_.get(), id, m->WorktreeDir);
    if (!m->RecordName.empty()) (void)removeRecord(m->RecordName, m->RecordIdentity);
    (void)git(GitWrites::kBookkeeping, {"worktree", "prune"});
    return Fail(s.error());
  }
  return std::shared_ptr<const Mission>(std::move(m));
}

Status Manager::adopt(Mission& m) {
  auto wt = OpenDirAt(instFd_.get(), m.ID, m.WorktreeDir);
  if (!wt) return Fail(Wrap(wt.error(), "worktree: worktree dir"));
  m.WorktreeIdentity = wt->second;
  const std::string shown = path::Join(m.WorktreeDir, ".git");
  auto content = ReadSmallAt(wt->first.get(), ".git", shown, kGitFileMax);
  if (!content) return Fail(Wrap(content.error(), "worktree: read .git file"));
  // The record git made for it, named by the file git has just written
  // (no mission has reached the worktree yet).
  const std::string from = "gitdir: " + repoDir_ + "/.git/worktrees/";
  size_t at = content->find(from);
  std::string name = at == std::string::npos ? std::string() : Trim(content->substr(at + from.size()));
  if (!PlainName(name)) return Failf("worktree: read .git file: {} names no record in {}/.git/worktrees", shown, repoDir_);
  auto records = OpenDirAt(gitDir_.get(), "worktrees", repoDir_ + "/.git/worktrees");
  if (!records) return Fail(Wrap(records.error(), "worktree: worktree record"));
  auto record = OpenDirAt(records->first.get(), name, repoDir_ + "/.git/worktrees/" + name);
  if (!record) return Fail(Wrap(record.error(), "worktree: worktree record"));
  m.RecordName = name;
  m.RecordIdentity = record->second;

  std::string rewritten = *content;
  rewritten.replace(at, from.size(), std::string("gitdir: ") + kOrigGitDir + "/worktrees/");
  if (auto s = fs::RewriteFileAt(wt->first.get(), ".git", shown, {rewritten}, 0644, O_NOFOLLOW); !s) {
    return Fail(Wrap(s.error(), "worktree: rewrite .git file"));
  }
  logger_.info("Rewrote .git file for namespace compatibility",
               {F("mission_id", m.ID), F("original", Trim(*content)), F("rewritten", Trim(rewritten))});
  return {};
}

Result<Manager::Uncommitted> Manager::uncommitted(const Mission& m) {
  if (!PlainName(m.RecordName)) return Failf("worktree: {}: no record of its own", m.WorktreeDir);
  auto rules = GitRules(GitWrites::kNothing, -1, -1);
  if (!rules) return Fail(Wrap(rules.error(), "worktree: rule set for git"));
  // The worktree's own ".git" names its record where the isolated child
  // mounts the git directory: outside, git is told both places. It writes
  // nothing (no optional locks: the index is not refreshed on disk), does
  // not look into submodules, and lists every untracked file, each entry
  // ended by a NUL, within RunCollect's bound on its output.
  auto r = gitCmd(m.WorktreeDir,
                  {"--no-optional-locks", "status", "--porcelain", "-z", "--untracked-files=all",
                   "--ignore-submodules=all"},
                  false, *rules ? (*rules)->fd() : -1,
                  {"--git-dir=" + repoDir_ + "/.git/worktrees/" + m.RecordName, "--work-tree=" + m.WorktreeDir});
  if (!OK(r)) return Failf("git status: {}: {}", ExitError(r).message(), r ? Trim(r->err) : std::string());
  Uncommitted u;
  std::string_view out = r->out;
  while (!out.empty()) {
    size_t end = out.find('\0');
    if (end == std::string_view::npos) {  // cut at the bound
      u.more = true;
      break;
    }
    std::string_view entry = out.substr(0, end);
    out.remove_prefix(end + 1);
    ++u.files;
    // A rename or copy names its source in the next field.
    if (entry.size() >= 2 && (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C')) {
      size_t from = out.find('\0');
      out.remove_prefix(from == std::string_view::npos ? out.size() : from + 1);
    }
  }
  return u;
}

void Manager::Cleanup() {
  std::lock_guard lk(mu_);
  if (!instance_) return;
  for (const auto& [id, m] : missions_) {
    // Uncommitted work goes with the worktree (its branch keeps only what
    // was committed): said at warning level, before it is gone.
    if (auto u = uncommitted(*m); !u) {
      logger_.warn("Could not tell whether a mission's worktree holds uncommitted changes",
                   {F("mission_id", id), F("branch", m->Branch), F("worktree", m->WorktreeDir), F("error", u.error())});
    } else if (u->files > 0) {
      logger_.warn("Dropped uncommitted changes of a mission's worktree",
                   {F("mission_id", id), F("branch", m->Branch), F("worktree", m->WorktreeDir),
                    F("changed_files", u->files), F("changed_files_at_least", u->more)});
    }
    if (auto s = removeWorktree(*m); !s) {
      logger_.warn("Failed to remove worktree", {F("mission_id", id), F("worktree", m->WorktreeDir), F("error", s.error())});
    }
    logger_.debug("Cleaned up worktree", {F("mission_id", id)});
  }
  (void)git(GitWrites::kBookkeeping, {"worktree", "prune"});
  missions_.clear();
  instFd_ = fs::UniqueFd();
  instance_->Remove();
  instance_.reset();
  logger_.info("Cleaned up all worktrees");
}

}  // namespace ferrow::worktree
