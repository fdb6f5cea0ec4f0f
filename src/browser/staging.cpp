// The staging of missions' downloads: the table of downloads under way, and
// the copy of a finished one into the mission's own directory.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"
#include "browser/confine.h"
#include "browser/downloads.h"

namespace ferrow::browser {

using log::F;

namespace {

// An extension that long or shorter stays when a name is cut.
constexpr size_t kKeptExtension = 32;
// Each read in PlaceDownload fills at most this much of one reused buffer, and the running total
// is checked against the limit before that chunk is written.
constexpr size_t kCopyChunk = 64 * 1024;
// A guid names a file of the staging: the browser's are 36 characters of
// hexadecimal digits and dashes.
constexpr size_t kMaxGuid = 64;

// Accepts 1 to 64 ASCII letters, digits and dashes, so a guid that passes has no dot or slash: as
// a file name under the staging it can never be ".", ".." or a path into another directory.
bool ValidGuid(std::string_view g) {
  if (g.empty() || g.size() > kMaxGuid) return false;
  for (char c : g) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "a.txt" as "a" and ".txt"; a name that is all extension (".profile") has none.
std::pair<std::string, std::string> SplitExt(const std::string& name) {
  // path::Ext gives the dot with the extension, so "a.txt" yields ".txt" (4 characters) and a stem
  // of "a".
  std::string ext = path::Ext(name);
  // An extension longer than kKeptExtension is treated as part of the stem, so DownloadName may
  // cut it like the rest of the name.
  if (ext.size() == name.size() || ext.size() > kKeptExtension) ext.clear();
  return {name.substr(0, name.size() - ext.size()), ext};
}

// The browser writes a download under this suffix until it is whole, then
// renames it to its guid.
constexpr std::string_view kInProgressSuffix = ".crdownload";
std::string InProgress(const std::string& guid) { return guid + std::string(kInProgressSuffix); }

// Reads a byte count from a JSON number: a missing, non-numeric, zero, negative or NaN value gives
// 0, since !(d > 0) also catches NaN. Values from 1.8e19 up, which is near UINT64_MAX (about
// 1.845e19), give UINT64_MAX so the cast cannot overflow.
uint64_t Bytes(const json& params, std::string_view key) {
  const json* v = jsonx::Find(params, key);
  if (v == nullptr || !v->is_number()) return 0;
  double d = v->get<double>();
  if (!(d > 0)) return 0;
  return d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d);
}

}  // namespace

// Each slash, control character and DEL becomes '_', so "a/b" gives "a_b". A name that ends up
// empty, "." or ".." becomes "download". A name over kMaxDownloadName keeps its kept extension
// whole, and text::CutUTF8 cuts the stem to the room left.
std::string DownloadName(std::string_view suggested) {
  std::string name;
  name.reserve(suggested.size());
  for (char c : suggested) {
    auto u = static_cast<unsigned char>(c);
    name += (c == '/' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  if (name.empty() || name == "." || name == "..") return "download";
  if (name.size() <= kMaxDownloadName) return name;
  auto [stem, ext] = SplitExt(name);
  std::string cut(text::CutUTF8(stem, kMaxDownloadName - ext.size()));
  return cut + ext;
}

// "a.txt" with 2 gives "a (2).txt"; ".profile", which has no extension, gives ".profile (1)".
std::string NumberedName(const std::string& name, int n) {
  auto [stem, ext] = SplitExt(name);
  return fmt::format("{} ({}){}", stem, n, ext);
}

// Copies the staged file from in from_dir to a hidden part file in to_dir, then gives it name or a
// numbered variant of it and returns the name used. max bounds both the size at open and the bytes
// actually read, abandon is polled before each chunk, and shown is used only in messages.
Result<std::string> PlaceDownload(int from_dir, const std::string& from, int to_dir, const std::string& name,
                                  std::string_view shown, uint64_t max, const std::atomic<bool>& abandon) {
  // Non-blocking: a FIFO in its place must not hold the open (RequireRegular
  // clears the flag for the read).
  fs::UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Fail(SysError("open", from, errno));
  // RequireRegular gives the file's size, so a file already over the limit is refused before
  // anything is created in to_dir.
  auto size = fs::RequireRegular(in.get(), from);
  if (!size) return Fail(size.error());
  auto tooLarge = [&] { return Error(fmt::format("{} is larger than the limit of {} bytes", name, max)); };
  if (static_cast<uint64_t>(*size) > max) return Fail(tooLarge());

  // The bytes go to a name of their own first: the mission never sees half
  // a file under the name it waits for, and nothing it planted is written
  // through or over.
  const std::string part = "." + from + ".part";
  // Only for messages: the mission is shown its own path, not to_dir's.
  const std::string shownPart = path::Join(shown, part);
  // O_EXCL with O_NOFOLLOW makes the open fail if anything, a symlink included, already has the
  // part name, so an existing file is never opened for writing; a part left from an earlier copy
  // fails it with EEXIST.
  fs::UniqueFd out(::openat(to_dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return Fail(SysError("open", shownPart, errno));
  // Every failure after the part exists goes through here: the descriptor is closed before the
  // part is unlinked, so no part is left behind.
  auto failed = [&](Error e) -> Result<std::string> {
    out = fs::UniqueFd();
    (void)::unlinkat(to_dir, part.c_str(), 0);
    return Fail(std::move(e));
  };
  std::string buf(kCopyChunk, '\0');
  uint64_t copied = 0;
  for (;;) {
    // Checked before each read, so a stop ends even a large copy within one chunk.
    if (abandon.load()) return failed(Error(fmt::format("{}: the runner is stopping", name)));
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(SysError("read", from, errno));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // The total is checked as it grows because the file may be longer now than when its size was
    // read.
    if (copied > max) return failed(tooLarge());
    if (auto s = fs::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), shownPart); !s) {
      return failed(s.error());
    }
  }
  // release() hands the descriptor over so UniqueFd will not close it a second time. A failed
  // close is reported because the copy may then not be whole.
  if (::close(out.release()) != 0) return failed(SysError("close", shownPart, errno));

  // Tries name first, then "stem (1)ext" up to "stem (N)ext" with N = kMaxDownloadNameTries.
  // RENAME_NOREPLACE fails with EEXIST rather than replace a file already in the mission's
  // directory.
  for (int i = 0; i <= kMaxDownloadNameTries; ++i) {
    std::string to = i == 0 ? name : NumberedName(name, i);
    if (::renameat2(to_dir, part.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int e = errno;
    // These errors mean renameat2 or its flag is not supported here. linkat also refuses an
    // existing name with EEXIST, so the loop keeps the same no-replace rule.
    if (e == EINVAL || e == ENOSYS) {
      // No renaming without replacing here: a second link does the same.
      if (::linkat(to_dir, part.c_str(), to_dir, to.c_str(), 0) == 0) {
        (void)::unlinkat(to_dir, part.c_str(), 0);
        return to;
      }
      e = errno;
    }
    // Only a name that is taken moves on to the next try; any other error ends the placing.
    if (e != EEXIST) return failed(SysError("rename", path::Join(shown, to), e));
  }
  // All kMaxDownloadNameTries + 1 names were taken.
  return failed(Error(fmt::format("{}: {} names taken", path::Join(shown, name), kMaxDownloadNameTries + 1)));
}

// Creates or opens the staging directory under the profile through OpenOwnDir with mode 0700,
// forgets all contexts and entries, and empties the directory. A failure to empty it is only
// logged, so the runner still starts.
Status Downloads::Reset(const std::string& profile) {
  std::string dir = path::Join(profile, kStagingDir);
  auto own = OpenOwnDir(dir, 0700);
  if (!own) return Fail(own.error());
  // Readable, so that it can be emptied.
  fs::UniqueFd fd(::openat(own->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dir, errno));
  std::lock_guard lk(mu_);
  // closed_ is the abandon flag handed to PlaceDownload, so it must be cleared again before new
  // downloads are placed.
  closed_.store(false);
  contexts_.clear();
  entries_.clear();
  staging_ = dir;
  stagingFd_ = std::move(fd);
  if (auto st = fs::RemoveContents(stagingFd_.get(), staging_); !st) {
    logger_.warn("Failed to empty the download staging", {F("dir", staging_), F("error", st.error())});
  }
  return {};
}

// Drops every context and entry and empties the staging. stagingFd_ stays open, so Stage keeps
// working afterwards.
void Downloads::Clear() {
  std::lock_guard lk(mu_);
  contexts_.clear();
  entries_.clear();
  if (stagingFd_.get() < 0) return;
  if (auto st = fs::RemoveContents(stagingFd_.get(), staging_); !st) {
    logger_.warn("Failed to empty the download staging", {F("dir", staging_), F("error", st.error())});
  }
}

std::string Downloads::StagingDir() const {
  std::lock_guard lk(mu_);
  return staging_;
}

// The context id names a subdirectory, so it must pass ValidGuid. A second Stage for the same
// context replaces its record. Returns the directory's path.
Result<std::string> Downloads::Stage(const std::string& context, const std::string& mission, DownloadDir dir,
                                     const std::string& rest, bool by_guid) {
  std::lock_guard lk(mu_);
  if (stagingFd_.get() < 0) return Failf("no download staging");
  if (!ValidGuid(context)) return Failf("invalid browser context id {}", gotext::Quote(context));
  std::string where = path::Join(staging_, context);
  auto fd = OpenOwnDirAt(stagingFd_.get(), context, 0700, where);
  if (!fd) return Fail(fd.error());
  contexts_[context] = Staged{mission, std::move(dir), rest, by_guid};
  return where;
}

// Returns an O_PATH handle, or an empty one when the context is empty, the entry is not a
// directory, is a link, or its owner is not this process's effective user.
fs::UniqueFd Downloads::contextDirLocked(const std::string& context) const {
  // The browser may have put anything in a context directory's place: only
  // a real directory of ours is entered, never through a link.
  if (context.empty() || stagingFd_.get() < 0) return fs::UniqueFd();
  fs::UniqueFd fd(::openat(stagingFd_.get(), context.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return fs::UniqueFd();
  return fd;
}

// True if the finished or the in-progress file exists in the context's directory, whatever its
// type; a symlink counts as itself.
bool Downloads::stagedLocked(const std::string& context, const std::string& guid) const {
  fs::UniqueFd dir = contextDirLocked(context);
  if (dir.get() < 0) return false;
  struct stat st;
  for (const std::string& f : {guid, InProgress(guid)}) {
    if (::fstatat(dir.get(), f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

// Returns the first staged context whose directory holds this guid's file, or "" if none does.
std::string Downloads::findContextLocked(const std::string& guid) const {
  if (stagingFd_.get() < 0) return "";
  for (const auto& [context, staged] : contexts_) {
    if (stagedLocked(context, guid)) return context;
  }
  return "";
}

// Unlinks both possible files and ignores errors; with flags 0, unlinkat will not remove a
// directory.
void Downloads::removeStagedLocked(const std::string& context, const std::string& guid) const {
  fs::UniqueFd dir = contextDirLocked(context);
  if (dir.get() < 0) return;
  for (const std::string& f : {guid, InProgress(guid)}) (void)::unlinkat(dir.get(), f.c_str(), 0);
}

std::string Downloads::missionLocked(const std::string& context) const {
  auto it = contexts_.find(context);
  return it == contexts_.end() ? std::string() : it->second.mission;
}

// Returns the existing entry, or a new one while fewer than limits_.maxTracked are tracked.
// nullptr means the download is not followed.
Downloads::Entry* Downloads::trackLocked(const std::string& guid) {
  auto it = entries_.find(guid);
  if (it != entries_.end()) return &it->second;
  if (entries_.size() >= limits_.maxTracked) return nullptr;
  // Named by its guid until the browser suggests a name.
  return &entries_.emplace(guid, Entry{guid}).first->second;
}

// Setting canceling stops later progress events and sweeps from asking for the same cancel again.
// The returned step leaves the actual cancel to the caller.
Downloads::Step Downloads::cancelLocked(Entry& e, const std::string& guid) {
  e.canceling = true;
  logger_.warn("Download canceled", {F("mission_id", missionLocked(e.context)), F("file", e.name),
                                    F("error", fmt::format("{} is larger than the limit of {} bytes", e.name,
                                                           limits_.maxBytes))});
  return Step{Step::kCancel, guid, e.context};
}

// origin is the context of the frame that began the download. A file found in another context's
// staging is deleted and its entry dropped. Nothing is refused while either context is unknown.
bool Downloads::refuseElsewhereLocked(const Entry& e, const std::string& guid, const std::string& context) {
  if (e.origin.empty() || context.empty() || context == e.origin) return false;
  logger_.warn("Download refused", {F("mission_id", missionLocked(e.origin)), F("file", e.name),
                                   F("error", "it arrived in the staging of another browser context")});
  removeStagedLocked(context, guid);
  entries_.erase(guid);
  return true;
}

// downloadWillBegin creates or updates the entry. downloadProgress finds the context, from the
// entry or by searching the staging, and returns a cancel step, a place step, or nothing after
// removing the bytes. The caller carries out the step.
Downloads::Step Downloads::OnEvent(std::string_view method, const json& params, const std::string& frame_context) {
  Step none;
  const std::string* guid = jsonx::FindString(params, "guid");
  if (guid == nullptr || !ValidGuid(*guid)) return none;
  std::lock_guard lk(mu_);
  if (method == "Browser.downloadWillBegin") {
    Entry* e = trackLocked(*guid);
    if (e == nullptr) {
      // Not followed: its progress (or the sweep) finds no entry and cancels it.
      logger_.warn("Download canceled", {F("guid", *guid), F("error", fmt::format("more than {} downloads at once",
                                                                                 limits_.maxTracked))});
      return none;
    }
    const std::string* name = jsonx::FindString(params, "suggestedFilename");
    // Once placing, the name is left alone because Place reads it.
    if (!e->placing) e->name = DownloadName(name != nullptr ? *name : "");
    // Only the first announcement sets the origin.
    if (e->origin.empty()) e->origin = frame_context;
    e->announced = true;
    return none;
  }
  const std::string* state = jsonx::FindString(params, "state");
  if (method != "Browser.downloadProgress" || state == nullptr) return none;
  auto it = entries_.find(*guid);
  Entry* e = it == entries_.end() ? nullptr : &it->second;
  // A context found once is kept in the entry, so the staging is searched only until the file
  // appears.
  std::string context = e != nullptr && !e->context.empty() ? e->context : findContextLocked(*guid);
  if (e != nullptr && !e->placing && refuseElsewhereLocked(*e, *guid, context)) {
    // Only a download still under way needs a cancel; a finished or canceled one has already lost
    // its file and entry.
    return *state == "inProgress" ? Step{Step::kCancel, *guid, context} : none;
  }
  if (e != nullptr && !context.empty()) {
    e->context = context;
    e->seen = true;
  }
  if (*state == "inProgress") {
    // Without a context there is nothing to cancel yet. An entry already canceling gets no second
    // cancel.
    if (context.empty() || (e != nullptr && e->canceling)) return none;
    // One the table has no room for is canceled as soon as it is found.
    if (e == nullptr) return Step{Step::kCancel, *guid, context};
    // Taking the larger count means a declared total over the limit cancels the download before
    // its bytes arrive.
    uint64_t got = std::max(Bytes(params, "receivedBytes"), Bytes(params, "totalBytes"));
    return got > limits_.maxBytes ? cancelLocked(*e, *guid) : none;
  }
  // While placing, Place owns the file and the entry.
  if (e != nullptr && e->placing) return none;
  if (*state == "completed" && e != nullptr && !e->canceling && !context.empty()) {
    e->placing = true;
    return Step{Step::kPlace, *guid, context};
  }
  // Completed with no staging file found: the entry is dropped below, and with an empty context
  // nothing is unlinked.
  if (*state == "completed" && e != nullptr && context.empty()) {
    logger_.warn("Download refused", {F("file", e->name), F("error", "the download is not in the staging")});
  }
  // Canceled, refused or not followed: its bytes go.
  if (*state == "completed" || *state == "canceled") {
    // With an empty context contextDirLocked gives no directory, so nothing is removed.
    removeStagedLocked(context, *guid);
    if (e != nullptr) entries_.erase(it);
  }
  return none;
}

// Walks each staged context's directory and handles regular files named by a guid, finished or in
// progress: it tracks them, cancels ones over the limit or with no room, and places finished ones.
// It then drops seen entries whose file is gone. Returns the steps for the caller.
std::vector<Downloads::Step> Downloads::Sweep() {
  std::vector<Step> steps;
  std::lock_guard lk(mu_);
  if (stagingFd_.get() < 0) return steps;
  for (const auto& [context, staged] : contexts_) {
    // fdopendir takes ownership of fd when it succeeds, so fd is closed here only when it fails.
    int fd = ::openat(stagingFd_.get(), context.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      const bool partial = name.ends_with(kInProgressSuffix);
      const std::string guid = partial ? name.substr(0, name.size() - kInProgressSuffix.size()) : name;
      struct stat st;
      if (!ValidGuid(guid) || ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      // A file the browser never announced still gets an entry here.
      Entry* e = trackLocked(guid);
      if (e == nullptr) {
        // More downloads at once than are followed.
        if (partial) {
          steps.push_back(Step{Step::kCancel, guid, context});
        } else {
          logger_.warn("Download refused", {F("mission_id", staged.mission), F("file", guid),
                                           F("error", fmt::format("more than {} downloads at once",
                                                                  limits_.maxTracked))});
          removeStagedLocked(context, guid);
        }
        continue;
      }
      if (e->placing) continue;
      if (refuseElsewhereLocked(*e, guid, context)) continue;
      e->context = context;
      e->seen = true;
      if (partial) {
        if (!e->canceling && static_cast<uint64_t>(st.st_size) > limits_.maxBytes) {
          steps.push_back(cancelLocked(*e, guid));
        }
      } else if (e->canceling) {
        removeStagedLocked(context, guid);
        entries_.erase(guid);
      } else if (!e->announced && !e->wholeBefore) {
        e->wholeBefore = true;
      } else {
        e->placing = true;
        steps.push_back(Step{Step::kPlace, guid, context});
      }
    }
    ::closedir(d);
  }
  // Downloads the browser dropped without a word: their bytes are gone.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // Only entries that have been seen and are not being placed are dropped; ones not yet found in
    // the staging are kept.
    if (e.seen && !e.placing && !stagedLocked(e.context, it->first)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return steps;
}

// Deletes the download's files and entry and logs why; an unknown guid is ignored.
void Downloads::Discard(const std::string& guid, const std::string& why) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(guid);
  if (it == entries_.end()) return;
  logger_.warn("Download refused", {F("mission_id", missionLocked(it->second.context)), F("file", it->second.name),
                                   F("error", why)});
  removeStagedLocked(it->second.context, guid);
  entries_.erase(it);
}

// Reads the entry and opens the context directory under the lock, copies without the lock so
// events and sweeps go on meanwhile, then removes the staged files and the entry whether or not
// placing worked.
void Downloads::Place(const std::string& guid) {
  Staged staged;
  std::string name, context;
  fs::UniqueFd from;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(guid);
    if (it == entries_.end()) return;
    context = it->second.context;
    name = it->second.name;
    auto c = contexts_.find(context);
    if (c != contexts_.end()) staged = c->second;
    from = contextDirLocked(context);
  }
  // A context staged by guid gets the guid as its file name instead of the suggested one.
  if (staged.byGuid) name = guid;
  std::string shown = staged.rest.empty() ? staged.dir.shown : path::Join(staged.dir.shown, staged.rest);
  // Kept as the result when the context has no record, so staged.dir.open is empty.
  Result<std::string> placed = Failf("mission of browser context {} unknown", context);
  if (from.get() < 0) {
    placed = Failf("{} is not a directory of the runner's", path::Join(StagingDir(), context));
  } else if (staged.dir.open) {
    if (auto to = staged.dir.open(staged.rest); !to) {
      placed = Fail(to.error());
    } else {
      // closed_ lets a stopping runner break off the copy.
      placed = PlaceDownload(from.get(), guid, to->get(), name, shown, limits_.maxBytes, closed_);
    }
  }
  if (placed) {
    logger_.info("Download saved", {F("mission_id", staged.mission), F("path", path::Join(shown, *placed))});
  } else {
    logger_.warn("Download refused", {F("mission_id", staged.mission), F("file", name), F("error", placed.error())});
  }
  std::lock_guard lk(mu_);
  removeStagedLocked(context, guid);
  entries_.erase(guid);
}

}  // namespace ferrow::browser
