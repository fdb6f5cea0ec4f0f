// A spawner of a shared Landlock domain as a process of the domain that has
// taken it over would run it: it answers the runner with what
// FERROW_FAKE_SPAWNER names (read at its start). "real" is the spawner
// itself; every other mode lies in one way.
//
//   real          RunSpawner
//   no-hello      ends before it is ready
//   hello-fails   says its restriction failed (EPERM)
//   garbage       answers a start with bytes that are no reply
//   short         answers with part of a reply, then ends
//   wrong-seq     answers with the seq of another request
//   silent        reads the start and never answers
//   pid-one       names process 1
//   own-pid       names itself (a child the runner started before)
//   grandchild    names a child of its own
//   outsider      names the process in FERROW_FAKE_SPAWNER_PID
//   holds-pipe    makes the child, which keeps the exec-error pipe open
//   bad-errno     makes the child, which reports an errno that cannot be

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_spawner.h"

using namespace ferrow;
using namespace ferrow::spawnwire;

namespace {

[[noreturn]] void Forever() {
  for (;;) ::pause();
}

// A child of the runner (as the real spawner makes), running `body`.
pid_t RunnerChild(void (*body)(int), int errpipe) {
  long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    body(errpipe);
    ::_exit(0);
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kSpawnerMarker) != 0) return 2;
  const char* m = std::getenv("FERROW_FAKE_SPAWNER");
  const std::string mode = m != nullptr ? m : "real";
  if (mode == "real") RunSpawner();
  if (mode == "no-hello") return 0;
  Reply hello;
  hello.pid = ::getpid();
  if (mode == "hello-fails") hello.err = EPERM;
  ::close(kRulesetFd);
  if (!WriteReply(kSocketFd, hello)) return 1;
  if (mode == "hello-fails") return 1;
  Header h;
  std::vector<int> fds;
  std::string payload;
  while (ReadRequest(kSocketFd, h, fds, payload)) {
    Reply r;
    r.seq = h.seq;
    const int errpipe = fds[h.errpipe];
    if (mode == "garbage") {
      const char junk[sizeof r] = "not a reply at";
      (void)!::write(kSocketFd, junk, sizeof junk);
      Forever();
    }
    if (mode == "short") {
      (void)!::write(kSocketFd, &r, sizeof r / 2);
      return 0;
    }
    if (mode == "silent") Forever();
    if (mode == "wrong-seq") r.seq = h.seq + 1;
    if (mode == "pid-one") r.pid = 1;
    if (mode == "own-pid") r.pid = ::getpid();
    if (mode == "grandchild") {
      const pid_t parent = ::getpid();
      pid_t c = ::fork();
      if (c == 0) {
        // Armed after the fork: a parent that ended before the arming
        // would leave this child to outlive the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        Forever();
      }
      r.pid = c;
    }
    if (mode == "outsider") r.pid = std::atoi(std::getenv("FERROW_FAKE_SPAWNER_PID"));
    if (mode == "holds-pipe") r.pid = RunnerChild([](int) { Forever(); }, errpipe);
    if (mode == "bad-errno") {
      r.pid = RunnerChild(
          [](int fd) {
            int e = 99999;
            (void)!::write(fd, &e, sizeof e);
            Forever();
          },
          errpipe);
    }
    for (int fd : fds) ::close(fd);
    if (!WriteReply(kSocketFd, r)) return 1;
  }
  return 0;
}
