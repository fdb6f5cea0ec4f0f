/*
 * Downloads a mission's artifact over an HTTP GET into a local path. Execute takes the mission and
 * artifact from the parameters or a uri. It streams the body through the call's sink into a
 * TempFile, created on the first chunk inside the directory OpenDestination opened. Only after a
 * 200 does Commit sync the file and rename it over the destination through that same directory
 * descriptor; on any earlier return the TempFile destructor unlinks it. The Destination must
 * outlive the TempFile, which borrows its descriptor.
 */
#include "skills/save_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/fs.h"
#include "base/http.h"
#include "base/path.h"
#include "skills/artifact_upload.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {
namespace {

// Gives "." for a bare name and "/" for a file at the root: "a/b" gives "a", "b" gives "." and
// "/b" gives "/".
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory a download goes to, made and opened once: every later
// step (the temporary file, the rename over the destination) acts in it by
// descriptor. In a mission's view it is found there (fs::View), and a
// destination that is a link leading out of the view is refused.
struct Destination {
  fs::UniqueFd dir;
  std::string base;  // the destination's name in `dir`
};

Result<Destination> OpenDestination(const std::optional<fs::View>& view, const std::string& path) {
  Destination d;
  std::string target = path;
  // In a view the path is made absolute first, so the view looks up the directory and the file by
  // the same absolute name.
  if (view) {
    auto abs = path::Abs(path);
    if (!abs) return Fail(Wrap(abs.error(), "failed to create file " + path));
    target = *abs;
  }
  const std::string dir = ParentDir(target);
  d.base = BaseOf(target);
  // Names that can only be a directory, such as "out/" (empty base), "out/." or "out/..", are
  // refused before any directory is made.
  if (d.base.empty() || d.base == "." || d.base == "..") return Failf("failed to create file {}: is a directory", path);
  auto made = view ? view->MkdirAll(dir, 0755) : fs::MkdirAll(dir, 0755);
  if (!made) return Fail(Wrap(made.error(), "failed to create directory " + dir));
  if (view) {
    // Only a Stat failing with EXDEV stops here; any other failure, such as the destination not
    // existing yet, lets the download go on.
    if (auto st = view->Stat(target); !st && st.error().sys_errno() == EXDEV) {
      return Fail(Wrap(st.error(), "failed to create file " + path));
    }
    auto fd = view->Open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return Fail(Wrap(fd.error(), "failed to create file " + path));
    d.dir = std::move(*fd);
  } else {
    d.dir = fs::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.dir.get() < 0) return Fail(Wrap(SysError("open", dir, errno), "failed to create file " + path));
  }
  return d;
}

// A file created beside the destination under a name of its own; removed
// unless it has been renamed into place.
class TempFile {
 public:
  // After a successful Commit fd_ is -1 and tmp_ is empty, so nothing is closed or removed;
  // otherwise the temporary name is unlinked relative to the borrowed directory.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlinkat(dir_, tmp_.c_str(), 0);
  }
  // In `d`, which outlives the file; `dest` names it in errors.
  Status Create(const Destination& d, const std::string& dest) {
    // The counter is shared by every call in the process, so two downloads started at the same
    // clock tick still draw different numbers.
    static std::atomic<uint64_t> seq{0};
    std::string base = d.base;
    // A 200-byte prefix plus the leading dot, ".download-" and at most twelve digits comes to at
    // most 223 bytes.
    base.resize(std::min<size_t>(base.size(), 200));  // room for the suffix within a name's 255 bytes
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint64_t n = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (seq.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(::getpid());
      std::string name = "." + base + ".download-" + std::to_string(n % 1000000000000ULL);
      // O_EXCL makes each attempt create a new file and O_NOFOLLOW refuses a link under that name;
      // only a taken name (EEXIST) leads to another attempt.
      int fd = ::openat(d.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        fd_ = fd;
        dir_ = d.dir.get();
        tmp_ = name;
        return {};
      }
      if (errno != EEXIST) return Fail(SysError("open", dest, errno));
    }
    return Fail(SysError("open", dest, EEXIST));
  }
  Status Write(std::string_view data) { return fs::WriteAll(fd_, data, tmp_); }
  // Syncs, closes and renames over the destination (a link there is
  // replaced, never followed). An existing destination lends its
  // permission bits, as rewriting it in place would have kept them.
  Status Commit(const Destination& d, const std::string& dest) {
    struct stat st{};
    // The destination is examined without following a link, and only a regular file lends its
    // bits; a failed fchmod leaves the new file's own mode.
    if (::fstatat(dir_, d.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::fchmod(fd_, st.st_mode & 07777);
    }
    if (::fsync(fd_) != 0) return Fail(SysError("sync", tmp_, errno));
    // fd_ is cleared before close so the destructor never closes it twice, while tmp_ stays set so
    // a failed close or rename still removes the temporary file.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SysError("close", tmp_, errno));
    if (::renameat(dir_, tmp_.c_str(), dir_, d.base.c_str()) != 0) return Fail(SysError("rename", dest, errno));
    tmp_.clear();
    return {};
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int dir_ = -1;
  std::string tmp_;
};

}  // namespace

std::shared_ptr<Skill> NewSaveArtifactSkill(log::Logger logger, std::string server_url,
                                            std::shared_ptr<config::TokenHolder> auth_token) {
  return std::make_shared<SaveArtifactSkill>(std::move(logger), std::move(server_url), std::move(auth_token));
}

std::string SaveArtifactSkill::Description() const {
  return "Download an artifact from the mission and save it to a local file. Works for both file-backed (images) "
         "and text-backed (markdown, code) artifacts. Provide artifact_id and path.";
}

json SaveArtifactSkill::Schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"artifact_id", Property("string", "The artifact ID to download")},
                {"path", Property("string", "Local file path to save the artifact to")},
                {"uri", Property("string",
                                 "Artifact URI (artifact:///mission_id/artifact_id) — if provided, mission_id and "
                                 "artifact_id are extracted from it")}}},
              {"required", {"path"}}};
}

Result<Blocks> SaveArtifactSkill::Execute(const Context& ctx, const Args& args) {
  std::string mission_id = getStringParam(args, "mission_id");
  std::string artifact_id = getStringParam(args, "artifact_id");
  std::string path = getStringParam(args, "path");
  std::string uri = getStringParam(args, "uri");
  if (!uri.empty()) {
    std::string_view rest = uri;
    if (rest.starts_with("artifact:///")) rest.remove_prefix(12);
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      if (mission_id.empty()) mission_id = std::string(rest.substr(0, slash));
      if (artifact_id.empty()) artifact_id = std::string(rest.substr(slash + 1));
    }
  }
  if (mission_id.empty() || artifact_id.empty() || path.empty())
    return Failf("mission_id, artifact_id (or uri), and path are required");

  std::string url = serverURL_ + "/api/missions/" + mission_id + "/artifacts/" + artifact_id;
  logger_.info("Downloading artifact", {log::F("url", http::ShownURL(url)), log::F("dest", path)});
  auto bearer = BearerHeader(authToken_ ? authToken_->Get() : std::string());
  if (!bearer) return Fail(Wrap(bearer.error(), "failed to create request"));

  // The directory and the file are made only once the answer is a 200;
  // under an overlay or a worktree, in the mission's view.
  const auto view = ViewFromContext(ctx);
  std::optional<Destination> dest;
  TempFile file;
  // Set only by open_file, so a failure to create the file is reported as such rather than as the
  // HTTP call's error.
  std::optional<Error> open_err;
  auto open_file = [&]() -> Status {
    if (file.open()) return {};
    auto d = OpenDestination(view, path);
    if (!d) {
      open_err = d.error();
      return Fail(*open_err);
    }
    dest.emplace(std::move(*d));
    if (auto s = file.Create(*dest, path); !s) {
      open_err = Wrap(s.error(), "failed to create file " + path);
      return Fail(*open_err);
    }
    return {};
  };
  http::CallOptions opts;
  opts.max_body = kMaxAnswerBytes;
  opts.max_sink = kMaxDownloadBytes;
  opts.sink = [&](std::string_view chunk) -> Status {
    if (auto s = open_file(); !s) return s;
    return file.Write(chunk);
  };
  http::Request req{"GET", url, {{"Authorization", *bearer}}, {}};
  auto resp = http::Call(ctx, req, opts);
  if (!resp) {
    // Errors are reported in this order: the file could not be created, a write into it failed, or
    // the download itself failed.
    if (open_err) return Fail(*open_err);
    if (resp.error().in_sink) return Fail(Wrap(resp.error().err, "failed to write file"));
    return Fail(Wrap(resp.error().err, "failed to download artifact"));
  }
  // A non-200 answer returns before Commit, so any temporary file the sink made is unlinked by its
  // destructor and the destination stays as it was.
  if (resp->status != 200) return Failf("server returned {}: {}", resp->status, resp->body);
  // If no chunk reached the sink, as with an empty body, the file is created here and the
  // destination becomes an empty file.
  if (auto s = open_file(); !s) return Fail(s.error());
  if (auto s = file.Commit(*dest, path); !s) return Fail(Wrap(s.error(), "failed to write file"));
  auto bytes = static_cast<int64_t>(resp->streamed);
  const std::string* ct = resp->header("content-type");
  const std::string content_type = ct != nullptr ? *ct : std::string();
  logger_.info("Artifact saved",
               {log::F("path", path), log::F("bytes", bytes), log::F("content_type", content_type)});
  return TextResult(fmt::format("✅ Saved artifact to {} ({} bytes, {})", path, bytes, content_type));
}

}  // namespace ferrow::skills
