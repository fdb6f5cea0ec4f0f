#include "skills/edit_view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "skills/workdir.h"

extern char** environ;

namespace ferrow::skills {
namespace {

// A Go file that takes the parser longer than this is not checked.
constexpr std::chrono::seconds kGoCheckTimeout{30};
// Parser output beyond this is not needed for the first error and a count.
constexpr size_t kGoCheckOutputLimit = 4 << 20;

std::string findOnPath(std::string_view name) {
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view dir : text::Split(path, ':')) {
    if (dir.empty()) dir = ".";
    std::string cand = std::string(dir) + "/" + std::string(name);
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

}  // namespace

EditView::EditView(const Context& ctx)
    : ov_(OverlayFromContext(ctx)), wt_(ov_ ? nullptr : WorktreeFromContext(ctx)), view_(ViewFromContext(ctx)) {}

Result<std::string> EditView::ReadFile(const std::string& p) const {
  return view_ ? view_->ReadFile(p) : fs::ReadFile(p);
}
Status EditView::WriteFile(const std::string& p, std::string_view data, mode_t mode) const {
  return WriteFileParts(p, {data}, mode);
}
Status EditView::WriteFileParts(const std::string& p, const std::vector<std::string_view>& parts, mode_t mode) const {
  // In a view missing parents are made first, as the overlay's own writes do.
  return view_ ? view_->RewriteFile(p, parts, mode) : fs::RewriteFile(p, parts, mode);
}
Result<struct stat> EditView::Stat(const std::string& p) const { return view_ ? view_->Stat(p) : fs::Stat(p); }
Status EditView::Remove(const std::string& p) const { return view_ ? view_->Remove(p) : fs::Remove(p); }
Status EditView::MkdirAll(const std::string& p, mode_t mode) const {
  return view_ ? view_->MkdirAll(p, mode) : fs::MkdirAll(p, mode);
}
std::string EditView::OnDisk(const std::string& p) const {
  if (ov_) return ov_->toMerged(p);
  if (wt_ && path::IsAbs(p)) return toWorktreePath(*wt_, p);
  return p;
}

Status EditView::RequireRegularOrAbsent(const std::string& p, std::string_view verb) const {
  auto st = Stat(p);
  if (!st) return {};  // missing, or unreadable: the operation itself reports
  if (S_ISREG(st->st_mode)) return {};
  if (S_ISDIR(st->st_mode)) return Fail(Errorf("refusing to {} {}: is a directory", verb, p));
  return Fail(Errorf("refusing to {} {}: not a regular file (device, FIFO or socket)", verb, p));
}

bool UsesCRLF(std::string_view text) {
  size_t lf = 0;
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i == 0 || text[i - 1] != '\r') return false;
    ++lf;
  }
  return lf > 0;
}

bool GoSyntaxCheckAvailable() { return !findOnPath("gofmt").empty(); }

std::optional<std::string> GoSyntaxError(const std::string& onDisk, std::string_view shown) {
  std::string gofmt = findOnPath("gofmt");
  if (gofmt.empty()) return std::nullopt;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::string e = "-e";
  // An absolute path never begins with "-", so it cannot be taken for a flag.
  char* argv[] = {gofmt.data(), e.data(), const_cast<char*>(onDisk.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, gofmt.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kGoCheckTimeout;
  bool timedOut = false;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd{pipefd[0], POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kGoCheckOutputLimit) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::nullopt;

  std::vector<std::string> errs;
  for (std::string_view line : text::SplitLines(out)) {
    if (line.empty()) continue;
    std::string l(line);
    if (l.compare(0, onDisk.size() + 1, onDisk + ":") == 0) l = std::string(shown) + l.substr(onDisk.size());
    errs.push_back(std::move(l));
  }
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs[0];
  return errs[0] + " (and " + std::to_string(errs.size() - 1) + " more errors)";
}

}  // namespace ferrow::skills
