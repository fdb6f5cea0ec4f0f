/*
 * Helps tests drive real external programs. InteropDir finds the interop folder from the
 * build-time source path. NodeInteropSkipReason reports why a Node test cannot run. RunProgram
 * spawns a program without a shell, drains both of its output streams and returns them with the
 * exit code.
 */
#include "support/interop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace ferrow::testing {

std::string InteropDir() { return std::string(FERROW_SOURCE_DIR) + "/tests/interop"; }

namespace {

// Walks PATH split on ':' and treats an empty entry as the current directory, so "/usr/bin::/bin"
// checks /usr/bin, then ., then /bin. Because the loop runs while start <= size, a trailing colon
// yields a final empty entry.
bool OnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> NodeInteropSkipReason(std::initializer_list<const char*> packages) {
  if (!OnPath("node")) return "node is not installed";
  // The first missing package manifest ends the check and is named in the reason.
  for (const char* pkg : packages) {
    std::string manifest = InteropDir() + "/node_modules/" + pkg + "/package.json";
    struct stat st{};
    if (stat(manifest.c_str(), &st) != 0) {
      return std::string("npm package ") + pkg + " is not installed in tests/interop (scripts/test.sh runs npm ci there)";
    }
  }
  return std::nullopt;
}

ProgramOutput RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  ProgramOutput res;
  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec. dup2 onto fds 1 and 2 clears that flag only on the copies, so
  // the child keeps just its stdout and stderr ends.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With stdin on /dev/null, a program that reads input sees end-of-file instead of waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends so that reads end with end-of-file once the child and its
  // descendants close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    return res;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  char buf[65536];
  // Both streams are drained together, so a child that fills one pipe never blocks while the other
  // is being read.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as readable, so the final read of 0 closes that stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // waitpid is retried on EINTR. A child killed by a signal leaves exit_code at -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

}  // namespace ferrow::testing
