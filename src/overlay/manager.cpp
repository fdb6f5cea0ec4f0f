#include "overlay/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/fs_view.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

namespace ferrow::overlay {
namespace {

using log::F;

constexpr std::string_view kFuseOverlayType = "fuse.fuse-overlayfs";

bool Unmount(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"fusermount"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = RunCollect(o, 4096);
  return r && ExitedOK(r->status);
}

bool IsFuseOverlayMount(const std::string& point) {
  for (const auto& m : MountsBelow(point)) {
    if (m.point == point && m.fstype == kFuseOverlayType) return true;
  }
  return false;
}

Result<size_t> CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  size_t n = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdirent", dir, err));
  return n;
}

// What is in the pipe now, without waiting for its writers to close it.
std::string DrainAvailable(int fd, size_t limit) {
  std::string out;
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The runner's own places below the project, relative to it.
std::vector<std::string> HiddenBelow(const std::string& project) {
  std::vector<std::string> out;
  const std::string top = fs::Canonical(project);
  for (const auto& place : fs::RunnerPrivate()) {
    // A file that does not exist yet lies where its directory does.
    std::string at = place.whole_dir ? fs::Canonical(place.path)
                                     : path::Join(fs::Canonical(path::Dir(place.path)), path::Base(place.path));
    auto rel = path::Rel(top, at);
    if (rel && *rel != "." && !path::ClimbsOut(*rel)) out.push_back(*rel);
  }
  return out;
}

// Makes `layer`, a layer above the project that hides each of `hidden`
// (paths relative to the project) with a whiteout: the mission's view
// shows none of them, whatever the mission does in it (a directory it
// renames is copied up as the layers show it, without them). Each
// directory on the way takes the owner, mode and times of the project's,
// which the view shows in its place.
Status MakeHidingLayer(const std::string& layer, const std::string& project, const std::vector<std::string>& hidden) {
  if (::mkdir(layer.c_str(), 0755) != 0) return Fail(SysError("mkdir", layer, errno));
  for (const auto& rel : hidden) {
    std::string at = layer, from = project;
    const auto parts = text::Split(rel, '/');
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      at = path::Join(at, parts[i]);
      from = path::Join(from, parts[i]);
      struct stat st {};
      const bool known = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (::mkdir(at.c_str(), known ? (st.st_mode & 07777) : 0755) != 0) {
        if (errno == EEXIST) continue;
        return Fail(SysError("mkdir", at, errno));
      }
      if (known) {
        (void)::lchown(at.c_str(), st.st_uid, st.st_gid);
        (void)::chmod(at.c_str(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
    }
    const std::string whiteout = path::Join(at, ".wh." + std::string(parts.back()));
    if (auto s = fs::WriteFile(whiteout, "", 0644); !s) return Fail(s.error());
  }
  return {};
}

}  // namespace

bool LazyUnmount(const std::string& point) { return Unmount({"-u", "-z", point}); }

Status CheckKernel() {
  if (!LookPath("fuse-overlayfs")) {
    return Failf("overlay: fuse-overlayfs not found in PATH (install with: apt install fuse-overlayfs)");
  }
  if (!fs::Exists("/dev/fuse")) return Failf("overlay: /dev/fuse not available (Docker: add --device /dev/fuse)");
  return {};
}

Status CheckMissionID(const std::string& id) {
  // ":" separates layers in the fuse-overlayfs options, "," options.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/,:\\\0", 5)) != std::string::npos) {
    return Failf("overlay: invalid mission id {}: it must be one path element without \",\", \":\" or \"\\\"",
                 gotext::Quote(id));
  }
  return {};
}

Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& base_dir, log::Logger logger,
                                                     const std::string& root) {
  auto abs = path::Abs(base_dir);
  if (!abs) return Fail(abs.error());
  // The project path goes into the fuse-overlayfs option string, where these
  // characters separate options and layers.
  if (abs->find_first_of(",:\\") != std::string::npos) {
    return Failf("overlay: project directory {} holds \",\", \":\" or \"\\\", which the fuse-overlayfs options "
                 "cannot carry",
                 gotext::Quote(*abs));
  }
  std::unique_ptr<Manager> m(new Manager(*abs, root, std::move(logger)));
  if (auto s = SecureRoot(root); !s) return Fail(Wrap(s.error(), fmt::format("overlay: mkdir {}", root)));
  m->cleanupStaleOverlays();
  // The lower layer of every mission: without it each mission's mount would
  // fail, so the start fails instead. Checked once a stale mount of an ended
  // runner right on the project (which cannot be read) is gone.
  auto st = fs::Stat(*abs);
  if (!st) return Fail(Wrap(st.error(), fmt::format("overlay: {} is not a directory", *abs)));
  if (!S_ISDIR(st->st_mode)) return Failf("overlay: {} is not a directory", *abs);
  auto inst = InstanceDir::Create(root);
  if (!inst) return Fail(Wrap(inst.error(), fmt::format("overlay: mkdir {}", root)));
  m->instance_ = std::move(*inst);
  return m;
}

Manager::~Manager() { Cleanup(); }

void Manager::cleanupStaleOverlays() {
  // A fuse-overlayfs mount right on the project (never another FUSE file
  // system: that one is the user's).
  if (IsFuseOverlayMount(baseDir_)) {
    logger_.warn("Found stale fuse mount on base dir, unmounting",
                 {F("path", baseDir_), F("fstype", std::string(kFuseOverlayType))});
    LazyUnmount(baseDir_);
  }
  SweepStale(root_, [&](const std::string& dir) {
    for (const auto& m : MountsBelow(dir)) {
      if (m.fstype != kFuseOverlayType) continue;
      if (LazyUnmount(m.point)) logger_.info("Cleaned up stale fuse-overlayfs mount", {F("path", m.point)});
    }
    if (!MountsBelow(dir).empty()) {
      logger_.warn("Failed to remove stale overlay root",
                   {F("error", fmt::format("{}: a mount remains below it", dir))});
    }
  });
}

Result<std::shared_ptr<const Mission>> Manager::GetOrCreate(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto it = missions_.find(id); it != missions_.end()) return it->second;
  if (auto s = CheckMissionID(id); !s) return Fail(s.error());
  if (!instance_) return Failf("overlay: manager has been cleaned up");
  auto m = create(id);
  if (!m) return m;
  missions_[id] = *m;
  logger_.info("Created overlay for mission", {F("mission_id", id), F("merged", (*m)->MergedDir)});
  return m;
}

Result<std::shared_ptr<const Mission>> Manager::create(const std::string& id) {
  auto m = std::make_shared<Mission>();
  m->ID = id;
  m->BaseDir = baseDir_;
  std::string dir = path::Join(instance_->path(), id);
  m->UpperDir = path::Join(dir, "upper");
  m->WorkDir = path::Join(dir, "work");
  m->MergedDir = path::Join(dir, "merged");
  for (const auto* d : {&m->UpperDir, &m->WorkDir, &m->MergedDir}) {
    if (auto s = fs::MkdirAll(*d, 0755); !s) return Fail(Wrap(s.error(), fmt::format("overlay: mkdir {}", *d)));
  }
  // The runner's own directories below the project stay out of the view.
  std::string lower = baseDir_;
  if (auto hidden = HiddenBelow(baseDir_); !hidden.empty()) {
    const std::string layer = path::Join(dir, "hidden");
    if (auto s = MakeHidingLayer(layer, baseDir_, hidden); !s) {
      return Fail(Wrap(s.error(), fmt::format("overlay: mkdir {}", layer)));
    }
    lower = layer + ":" + baseDir_;
  }
  std::string opts = fmt::format("lowerdir={},upperdir={},workdir={},noxattrs,allow_other,default_permissions",
                                 lower, m->UpperDir, m->WorkDir);
  auto bin = LookPath("fuse-overlayfs");
  if (!bin) return Fail(Wrap(bin.error(), "overlay: fuse-overlayfs not found"));
  logger_.info("Launching fuse-overlayfs",
               {F("mission_id", id), F("binary", *bin), F("opts", opts), F("merged", m->MergedDir)});
  ProcessOptions po;
  po.argv = {*bin, "-o", opts, m->MergedDir};
  // The file-system process it leaves behind must not share the runner's
  // terminal signals: a Ctrl-C would take the mounts away before Cleanup.
  po.group = ProcessGroup::kNewSession;
  po.err = Stdio::kPipe;
  auto proc = Process::Start(po);
  if (!proc) return Fail(Wrap(proc.error(), "overlay: fuse-overlayfs mount failed"));
  // Waits for the started process only: the file-system process it leaves
  // behind may keep the other end of the pipe for its whole life.
  const int status = (*proc)->Wait();
  const std::string err = DrainAvailable((*proc)->stderr_fd(), 64 << 10);
  if (!ExitedOK(status)) {
    return Failf("overlay: fuse-overlayfs mount failed: {}\nstderr: {}", gotext::ExitText(status), err);
  }
  auto entries = CountEntries(m->MergedDir);
  if (!entries || *entries == 0) {
    // Undo a mount that did not show the project, so a retry does not stack
    // another file-system process on it.
    if (IsFuseOverlayMount(m->MergedDir)) LazyUnmount(m->MergedDir);
    if (!entries) {
      return Fail(entries.error().rewrap(fmt::format("overlay: fuse-overlayfs exited 0 but merged dir unreadable: {}\nstderr: {}",
                                                     entries.error().message(), err)));
    }
    return Failf("overlay: fuse-overlayfs exited 0 but merged dir is empty (mount didn't stick)\nstderr: {}", err);
  }
  auto made = sandbox::IdentifyDir(m->MergedDir);
  if (!made) {
    LazyUnmount(m->MergedDir);
    return Fail(Wrap(made.error(), "overlay: merged dir"));
  }
  m->MergedIdentity = *made;
  logger_.info("fuse-overlayfs mounted and verified",
               {F("mission_id", id), F("merged", m->MergedDir), F("entries", *entries)});
  return std::shared_ptr<const Mission>(std::move(m));
}

void Manager::Cleanup() {
  std::lock_guard lk(mu_);
  if (!instance_) return;
  for (const auto& [id, m] : missions_) {
    (void)Unmount({"-u", m->MergedDir});
    // A mount that is busy goes lazily, so the directory can go too.
    if (IsFuseOverlayMount(m->MergedDir)) LazyUnmount(m->MergedDir);
    if (MountsBelow(path::Dir(m->MergedDir)).empty()) (void)fs::RemoveAll(path::Dir(m->MergedDir));
  }
  missions_.clear();
  instance_->Remove();
  instance_.reset();
  logger_.info("Cleaned up all overlays");
}

}  // namespace ferrow::overlay
