// The real ferrow-runner binary: flags, texts, exit codes and start-up errors.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"

namespace ferrow {
namespace {

struct Outcome {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

const char* Bin() { return std::getenv("FERROW_RUNNER_BIN"); }

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/clitest-XXXXXX";
    dir_ = ::mkdtemp(t.data());
  }
  ~TempDir() { (void)fs::RemoveAll(dir_); }
  std::string file(std::string_view n) const { return path::Join(dir_, n); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Drains both pipes until the child closes them; `on_err` sees standard
// error as it grows and may act on the child (send a signal).
Outcome RunBin(std::vector<std::string> args, std::vector<std::string> env_add = {},
               std::vector<std::string> env_remove = {},
               const std::function<void(Process&, const std::string&)>& on_err = nullptr) {
  ProcessOptions o;
  o.argv = {Bin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_add = std::move(env_add);
  o.env_remove = std::move(env_remove);
  o.env_remove.push_back("FERROW_RUNNER_KEY_FILE");
  o.out = Stdio::kPipe;
  o.err = Stdio::kPipe;
  auto p = Process::Start(o);
  EXPECT_TRUE(p) << p.error().message();
  Outcome r;
  if (!p) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{(*p)->stdout_fd(), POLLIN, 0}, {(*p)->stderr_fd(), POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        (i == 0 ? (*p)->CloseStdout() : (*p)->CloseStderr());
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      if (i == 1 && on_err) on_err(**p, r.err);
    }
  }
  if (out_open || err_open) (*p)->Signal(SIGKILL);
  r.status = (*p)->Wait();
  return r;
}

std::string LastLine(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

size_t Count(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++n;
  return n;
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Bin() == nullptr || !fs::Exists(Bin())) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set (run under ctest)";
  }
};

TEST_F(Binary, VersionAndHelp) {
  auto v = RunBin({"--version"});
  EXPECT_EQ(v.code(), 0);
  EXPECT_EQ(v.out.rfind("ferrow-runner version ", 0), 0u);
  EXPECT_NE(v.out.find(" (commit="), std::string::npos);
  EXPECT_NE(v.out.find(" branch="), std::string::npos);
  EXPECT_NE(v.out.find(" built="), std::string::npos);
  EXPECT_EQ(v.out.back(), '\n');
  EXPECT_EQ(RunBin({"-v"}).out, v.out);

  auto h = RunBin({"--help"});
  EXPECT_EQ(h.code(), 0);
  EXPECT_EQ(h.out.rfind("Local skill executor for Ferrow Hub missions\n", 0), 0u);
  for (const char* flag :
       {"--connect", "--mission-id", "--auth", "--server", "--auth-type", "--prompt", "--key-file",
        "--insecure-skip-verify", "--debug", "--enable-desktop", "--enable-browser", "--cdp-url", "--overlay",
        "--worktree", "--work-dir", "--tunnel", "--tunnel-server", "--tunnel-ports", "--mcp", "--exec",
        "--no-sandbox", "--sandbox-rw", "--sandbox-ro", "--no-update", "--profile"}) {
    EXPECT_NE(h.out.find(std::string("  ") + flag + " "), std::string::npos) << flag;
  }
  EXPECT_NE(h.out.find("ws://localhost:8000"), std::string::npos);
  EXPECT_EQ(RunBin({"-h"}).out, h.out);
}

TEST_F(Binary, ConnectExcludesTheDeprecatedFlags) {
  for (std::string other : {"--server", "--mission-id", "--auth"}) {
    SCOPED_TRACE(other);
    auto r = RunBin({"--connect", "ferrowhub://connect?api_key=k&server=ws://x", other, "v"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(LastLine(r.err), "Error: --connect excludes " + other);
    EXPECT_EQ(Count(r.err, "Error: --connect excludes " + other), 2u);  // the parser's and main's
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  auto r = RunBin({"--no-such-flag"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(LastLine(r.err).rfind("Error: ", 0), 0u);
}

TEST_F(Binary, ConnectionStringFromTheEnvironment) {
  std::string expect = "Error: invalid configuration: invalid connection string: invalid connection string host: "
                       "expected 'connect', got '";
  auto env = RunBin({"--no-sandbox"}, {"FERROW_CONNECT=ferrowhub://fromenv?token=x"});
  EXPECT_EQ(env.code(), 1);
  EXPECT_EQ(LastLine(env.err), expect + "fromenv'");

  auto flag = RunBin({"--no-sandbox", "--connect", "ferrowhub://fromflag?token=x"},
                     {"FERROW_CONNECT=ferrowhub://fromenv?token=x"});
  EXPECT_EQ(flag.code(), 1);
  EXPECT_EQ(LastLine(flag.err), expect + "fromflag'");

  // An empty variable is no connection string: the deprecated flags are checked.
  auto empty = RunBin({"--no-sandbox"}, {"FERROW_CONNECT="});
  EXPECT_EQ(LastLine(empty.err),
            "Error: invalid configuration: mission-id is required (provide via --connect or --mission-id)");
}

TEST_F(Binary, StartUpErrors) {
  TempDir dir;
  std::string key = "--key-file=" + dir.file("key");
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  ASSERT_TRUE(fs::WriteFile(dir.file("broken.txt"), "Hello {{.User", 0644));
  std::vector<Case> cases = {
      {{"--mission-id", "m", "--auth", "a", key, "--no-update", "--prompt", dir.file("broken.txt")},
       "Error: failed to load prompt: failed to render prompt template: failed to parse template: template: "
       "prompt:1: unclosed action"},
      {{"--mission-id", "m", "--auth", "a", key, "--auth-type", "oauth"},
       "Error: invalid configuration: auth-type must be 'api', 'clerk', or 'token'"},
      {{"--connect", "ferrowhub://connect?api_key=k&server=ws://127.0.0.1:1", key, "--tunnel"},
       "Error: --tunnel requires --tunnel-server: no default tunnel server was compiled into this build (set "
       "TUNNEL_SERVER_URL when building)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    auto r = RunBin(c.args);
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(LastLine(r.err), c.last_line);
    EXPECT_EQ(Count(r.err, c.last_line), 2u);
    EXPECT_EQ(r.err.find("Starting ferrow-runner"), std::string::npos);  // no client, no connection
  }
}

TEST_F(Binary, RunnerModePromptFileMissing) {
  TempDir dir;
  auto r = RunBin({"--connect", "ferrowhub://connect?api_key=k&server=ws://127.0.0.1:1", "--key-file",
                   dir.file("key"), "--no-update", "--prompt", dir.file("missing.txt")});
  EXPECT_EQ(r.code(), 1);
  EXPECT_NE(r.err.find(R"("msg":"Failed to load prompt")"), std::string::npos) << r.err;
  EXPECT_EQ(LastLine(r.err), "Error: failed to load prompt: failed to read prompt file: open " +
                                 dir.file("missing.txt") + ": no such file or directory");
}

TEST_F(Binary, IsolatedChildArgumentNeverReachesTheParser) {
  auto r = RunBin({"__overlay_init__", "--connect", "x", "--server", "y"});
  EXPECT_EQ(r.err.find("excludes"), std::string::npos);
  EXPECT_EQ(r.err, "overlay init: invalid args: [--connect x --server y]\n");
  EXPECT_EQ(r.code(), 1);
}

// Side processes end the run in both modes; a blank one is skipped. The
// update check runs first (this build has no download store: it is skipped)
// and start-up goes on.
TEST_F(Binary, SideProcessExitEndsTheRunAndTheUpdateSkipIsOnlyLogged) {
  TempDir dir;
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::string cmd, exit_msg;
  } cases[] = {
      {"runner",
       {"--connect", "ferrowhub://connect?api_key=k&server=ws://127.0.0.1:1", "--key-file", dir.file("key")},
       "exit 3",
       "Child process exited with error"},
      {"mission",
       {"--mission-id", "m", "--auth", "a", "--server", "ws://127.0.0.1:1", "--key-file", dir.file("key")},
       "sleep 0.2",
       "Child process exited"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto args = c.args;
    args.insert(args.end(), {"--no-sandbox", "--exec", "   ", "--exec", c.cmd});
    auto r = RunBin(args);
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(Count(r.err, R"("msg":"Auto-update skipped")"), 1u) << r.err;
    EXPECT_NE(r.err.find(R"("level":"warn","caller":"updater/)"), std::string::npos) << r.err;
    EXPECT_LT(r.err.find("Auto-update skipped"), r.err.find("Starting ferrow-runner in " + c.mode + " mode"));
    EXPECT_EQ(Count(r.err, R"("msg":"Starting child process")"), 1u) << r.err;
    EXPECT_NE(r.err.find(R"("msg":")" + c.exit_msg + R"(","cmd":")" + c.cmd + "\""), std::string::npos) << r.err;
    if (c.cmd == "exit 3") {
      EXPECT_NE(r.err.find(R"("error":"exit status 3")"), std::string::npos);
    }
    EXPECT_NE(r.err.find(R"("msg":"Shutdown complete")"), std::string::npos) << r.err;
  }
}

TEST_F(Binary, RunnerModeLogsNoCredentialAndEndsCleanlyOnSIGTERM) {
  TempDir dir;
  bool signalled = false;
  auto r = RunBin(
      {"--connect", "ferrowhub://connect?api_key=APIKEY123&server=ws://user:PASSWD@127.0.0.1:1/ws/runner?token=SECRET9",
       "--key-file", dir.file("sub/key"), "--no-update"},
      {}, {}, [&](Process& p, const std::string& err) {
        if (!signalled && err.find("Rendered prompt template") != std::string::npos) {
          signalled = true;
          p.Signal(SIGTERM);
        }
      });
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_NE(r.err.find(R"("msg":"Starting ferrow-runner in runner mode")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"("server":"ws://127.0.0.1:1/ws/runner")"), std::string::npos) << r.err;
  for (const char* secret : {"APIKEY123", "PASSWD", "SECRET9"}) EXPECT_EQ(r.err.find(secret), std::string::npos);
  // The sandbox point is reached with the process still single-threaded, so
  // the sandbox is applied rather than refused for threads started before it.
  EXPECT_NE(r.err.find(R"("msg":"Sandbox applied")"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("threads are already running"), std::string::npos) << r.err;
  // The key file's directory is prepared (0700) before the sandbox point; the
  // key itself is written only when the platform acknowledges the runner.
  EXPECT_EQ(fs::Stat(dir.file("sub"))->st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ferrow
