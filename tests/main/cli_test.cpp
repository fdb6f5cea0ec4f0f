// The real ferrow-runner binary: flags, texts, exit codes and start-up errors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "build_info.h"
#include "support/interop.h"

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
using OnErr = std::function<void(Process&, const std::string&)>;

// The same for a whole command line (a wrapper in front of the binary).
Outcome RunArgv(std::vector<std::string> argv, std::vector<std::string> env_add = {},
                std::vector<std::string> env_remove = {}, const OnErr& on_err = nullptr, std::string dir = "") {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.dir = std::move(dir);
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

Outcome RunBin(std::vector<std::string> args, std::vector<std::string> env_add = {},
               std::vector<std::string> env_remove = {}, const OnErr& on_err = nullptr) {
  args.insert(args.begin(), Bin());
  return RunArgv(std::move(args), std::move(env_add), std::move(env_remove), on_err);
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

// Built from a git checkout with the default settings, the version names the
// checkout's commit (one git knows), its branch and an RFC 3339 build date.
TEST_F(Binary, VersionOfABuildFromAGitCheckoutNamesCommitBranchAndDate) {
  std::string src = testing::InteropDir() + "/../..";
  auto top = testing::RunProgram({"git", "-C", src, "rev-parse", "--show-toplevel"}, src);
  if (top.exit_code != 0) GTEST_SKIP() << "the source tree is not a git checkout";
  std::string v = RunBin({"--version"}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(v, m, std::regex(R"( \(commit=([0-9a-f]{12}) branch=(\S+) built=(\S+)\)\n$)"))) << v;
  auto known = testing::RunProgram({"git", "-C", src, "cat-file", "-e", m[1].str() + "^{commit}"}, src);
  EXPECT_EQ(known.exit_code, 0) << "commit " << m[1] << " is not in the checkout";
  EXPECT_NE(m[2].str(), "none");
  EXPECT_TRUE(std::regex_match(m[3].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << m[3];
}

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

// The JSON log line with message `msg` (empty when none).
json LogLine(const std::string& err, const std::string& msg) {
  for (std::string_view line : text::SplitLines(err)) {
    auto j = jsonx::Parse(line);
    if (j && j->is_object() && j->value("msg", "") == msg) return *j;
  }
  return json();
}

// "--x=" is an empty value (it never takes the next word), a text flag
// given again wins, a list flag adds what each occurrence brings (an empty
// one brings nothing).
TEST_F(Binary, EmptyValuesRepeatedTextFlagsAndListFlagsAsUsersExpect) {
  TempDir dir;
  std::vector<std::string> mission = {"--mission-id", "first", "--mission-id=m", "--auth", "a", "--key-file", dir.file("key"),
                                      "--no-update"};
  auto args = mission;
  args.insert(args.end(), {"--prompt=", "--no-sandbox", "--sandbox-rw=", "--server", "ws://127.0.0.1:1/ws/x", "--exec=",
                           "--no-sandbox", "--exec", "sleep 0.2"});
  auto r = RunBin(args);
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err.find("failed to read prompt file"), std::string::npos) << r.err;
  EXPECT_FALSE(LogLine(r.err, "Sandbox disabled via --no-sandbox").is_null()) << r.err;
  json start = LogLine(r.err, "Starting ferrow-runner in mission mode");
  ASSERT_FALSE(start.is_null()) << r.err;
  EXPECT_EQ(start["server"], "ws://127.0.0.1:1/ws/x");
  EXPECT_EQ(start["mission_id"], "m");
  EXPECT_EQ(Count(r.err, R"("msg":"Starting child process")"), 1u) << r.err;
  EXPECT_NE(r.err.find(R"("cmd":"sleep 0.2")"), std::string::npos) << r.err;

  // Lists add up under the sandbox, the first occurrence replacing the
  // default; the empty one adds no entry.
  std::string d1 = dir.file("d1"), d2 = dir.file("d2"), d3 = dir.file("d3");
  for (const auto& d : {d1, d2, d3}) ASSERT_TRUE(fs::MkdirAll(d, 0700));
  args = mission;
  args.insert(args.end(), {"--server", "ws://127.0.0.1:1", "--sandbox-rw=" + d1 + "," + d2, "--sandbox-rw", d3,
                           "--sandbox-rw=", "--exec", "sleep 0.2"});
  r = RunBin(args);
  EXPECT_EQ(r.code(), 0) << r.err;
  json applied = LogLine(r.err, "Sandbox applied");
  ASSERT_FALSE(applied.is_null()) << r.err;
  EXPECT_EQ(applied["extra_rw"], json({d1, d2, d3}));
}

// An empty value given as a word of its own ("--x" "", as a script passes
// an unset variable) is empty: the checks for a missing value apply, and
// the flag's own name never becomes its value.
TEST_F(Binary, AnEmptyValueGivenAsItsOwnWordIsEmpty) {
  TempDir dir;
  const std::string key = "--key-file=" + dir.file("key");
  const std::string invalid = "Error: invalid configuration: ";
  struct Case {
    std::vector<std::string> args, env;
    std::string last_line;
  } cases[] = {
      {{"--mission-id", "", "--auth", "a", key}, {},
       invalid + "mission-id is required (provide via --connect or --mission-id)"},
      {{"--mission-id", "m", "--auth", "", key}, {}, invalid + "auth is required (provide via --connect or --auth)"},
      {{"--mission-id", "m", "--auth", "a", "--server", "", key}, {},
       invalid + "server is required (provide via --connect or --server)"},
      // An empty --connect leaves the variable in charge.
      {{"--connect", "", key}, {"FERROW_CONNECT=ferrowhub://fromenv?token=x"},
       invalid + "invalid connection string: invalid connection string host: expected 'connect', got 'fromenv'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    auto args = c.args;
    args.insert(args.end(), {"--no-update", "--no-sandbox"});
    auto r = RunBin(args, c.env);
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_EQ(LastLine(r.err), c.last_line);
    EXPECT_EQ(r.err.find("Starting ferrow-runner"), std::string::npos) << r.err;
  }

  // An empty --prompt is the built-in prompt, an empty --work-dir the
  // current directory.
  std::string repo = dir.file("repo");
  ASSERT_TRUE(fs::MkdirAll(repo, 0755));
  ASSERT_EQ(std::system(("git -C " + repo + " init -q -b main && git -C " + repo +
                         " -c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base")
                            .c_str()),
            0);
  auto r = RunArgv({Bin(), "--mission-id", "m", "--auth", "a", "--server", "ws://127.0.0.1:1", key, "--no-update",
                    "--prompt", "", "--worktree", "--work-dir", "", "--exec", "sleep 0.2"},
                   {}, {}, nullptr, repo);
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err.find("failed to read prompt file"), std::string::npos) << r.err;
  json enabled = LogLine(r.err, "Git worktree isolation enabled");
  ASSERT_FALSE(enabled.is_null()) << r.err;
  EXPECT_EQ(enabled["repo_dir"], repo);
}

// --tunnel-ports offers what its entries name: a mapping with a port out of
// range is dropped with a warning that names it, a list of nothing but such
// entries is refused at start (it never falls back to every port), and an
// empty list still offers every port.
TEST_F(Binary, TunnelPortsOfferWhatTheyNameAndNeverEveryPortByMistake) {
  TempDir dir;
  const std::vector<std::string> runner = {"--connect", "ferrowhub://connect?api_key=k&server=ws://127.0.0.1:1",
                                           "--key-file", dir.file("key"), "--no-update", "--no-sandbox", "--tunnel",
                                           "--tunnel-server", "ws://127.0.0.1:1/ws"};
  struct Refused {
    std::string ports, last_line;
  } refused[] = {
      {"70000:db:5432", R"(Error: --tunnel-ports offers no port: "70000:db:5432" does not name a port from 1 to 65535)"},
      {"0:x,db:5432", R"(Error: --tunnel-ports offers no port: "0:x", "db:5432" do not name a port from 1 to 65535)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.ports);
    auto args = runner;
    args.insert(args.end(), {"--tunnel-ports", c.ports});
    auto r = RunBin(args);
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_EQ(LastLine(r.err), c.last_line);
    EXPECT_EQ(Count(r.err, c.last_line), 2u);
    EXPECT_EQ(r.err.find("Starting ferrow-runner"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("connecting to tunnel server"), std::string::npos) << r.err;
  }

  struct Offered {
    std::vector<std::string> flags;
    json ports;
    std::vector<std::string> dropped;
  } offered[] = {
      {{"--tunnel-ports", "3000,70000:db:5432", "--tunnel-ports=8080:db:5432"}, json({"3000", "8080"}), {"70000:db:5432"}},
      {{"--tunnel-ports", ""}, json({"*"}), {}},
  };
  for (const auto& c : offered) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    auto args = runner;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    bool signalled = false;
    auto r = RunBin(args, {}, {}, [&](Process& p, const std::string& err) {
      if (!signalled && err.find("connecting to tunnel server") != std::string::npos) {
        signalled = true;
        p.Signal(SIGTERM);
      }
    });
    EXPECT_EQ(r.code(), 0) << r.err;
    json connecting = LogLine(r.err, "connecting to tunnel server");
    ASSERT_FALSE(connecting.is_null()) << r.err;
    EXPECT_EQ(connecting["ports"], c.ports);
    std::vector<std::string> dropped;
    for (std::string_view line : text::SplitLines(r.err)) {
      auto j = jsonx::Parse(line);
      if (j && j->is_object() && j->value("msg", "") == "Tunnel port entry dropped: its port is not from 1 to 65535") {
        dropped.push_back(j->value("entry", ""));
        EXPECT_EQ(j->value("level", ""), "warn");
      }
    }
    EXPECT_EQ(dropped, c.dropped);
  }
}

// Overlays are made below --work-dir: one that is missing or not a
// directory is refused at start, as --worktree refuses one that is no git
// checkout, rather than failing every mission later.
TEST_F(Binary, OverlayRefusesAWorkDirThatIsNoDirectory) {
  if (!LookPath("fuse-overlayfs") || !fs::Exists("/dev/fuse")) GTEST_SKIP() << "fuse-overlayfs or /dev/fuse missing";
  TempDir dir;
  ASSERT_TRUE(fs::WriteFile(dir.file("file.txt"), "x\n", 0644));
  struct Case {
    std::string work_dir, last_line;
  } cases[] = {
      {dir.file("missing"), "Error: failed to initialize overlay: overlay: " + dir.file("missing") +
                                " is not a directory: stat " + dir.file("missing") + ": no such file or directory"},
      {dir.file("file.txt"), "Error: failed to initialize overlay: overlay: " + dir.file("file.txt") + " is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work_dir);
    auto r = RunBin({"--mission-id", "m", "--auth", "a", "--server", "ws://127.0.0.1:1", "--key-file", dir.file("key"),
                     "--no-update", "--overlay", "--work-dir", c.work_dir});
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_EQ(LastLine(r.err), c.last_line);
    EXPECT_EQ(Count(r.err, c.last_line), 2u);
    EXPECT_EQ(r.err.find("Overlay filesystem isolation enabled"), std::string::npos) << r.err;
  }
}

// The setting that the --tunnel message names is the build's cache entry
// that fills the default of --tunnel-server.
TEST_F(Binary, TheTunnelSettingTheMessageNamesIsTheOneTheBuildReads) {
  TempDir dir;
  auto r = RunBin({"--connect", "ferrowhub://connect?api_key=k&server=ws://127.0.0.1:1", "--key-file", dir.file("key"),
                   "--tunnel"});
  std::string line = LastLine(r.err);
  size_t at = line.find("(set "), end = line.find(" when building)");
  ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << line;
  std::string setting = line.substr(at + 5, end - at - 5);
  EXPECT_EQ(setting, "TUNNEL_SERVER_URL");
  std::ifstream cache(FERROW_CMAKE_CACHE);
  ASSERT_TRUE(cache) << FERROW_CMAKE_CACHE;
  std::optional<std::string> value;
  for (std::string l; std::getline(cache, l);) {
    if (l.rfind(setting + ":STRING=", 0) == 0) value = l.substr(setting.size() + 8);
  }
  ASSERT_TRUE(value) << setting << " is not a setting of this build";
  EXPECT_EQ(*value, build::kTunnelServer);
}

// A listener that never answers: a runner dialling it waits in the
// handshake, alive, until it is told to stop.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { ::close(fd); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

std::string ReadProc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A mission's shell reads what the kernel shows of the runner: the
// connection string and the authentication string are gone from its
// arguments and environment once start-up has read them (both flag forms,
// and the variable also when the flag wins over it).
TEST_F(Binary, CredentialsAreNotReadableFromTheRunnersArgumentsOrEnvironment) {
  SilentListener hub;
  ASSERT_NE(hub.port, 0);
  TempDir dir;
  struct Case {
    std::vector<std::string> args, env;
    std::vector<std::string> secrets;
  } cases[] = {
      {{"--connect", "ferrowhub://connect?api_key=FLAGSECRET1&server=" + hub.url()},
       {"FERROW_CONNECT=ferrowhub://connect?api_key=ENVSECRET2&server=" + hub.url()},
       {"FLAGSECRET1", "ENVSECRET2"}},
      {{"--connect=ferrowhub://connect?api_key=FLAGSECRET3&server=" + hub.url()}, {}, {"FLAGSECRET3"}},
      {{}, {"FERROW_CONNECT=ferrowhub://connect?api_key=ENVSECRET4&server=" + hub.url()}, {"ENVSECRET4"}},
      {{"--mission-id", "m", "--auth", "AUTHSECRET5", "--server", hub.url()}, {}, {"AUTHSECRET5"}},
      {{"--mission-id", "m", "--auth=AUTHSECRET6", "--server", hub.url()}, {}, {"AUTHSECRET6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secrets[0]);
    auto args = c.args;
    args.insert(args.end(), {"--key-file", dir.file("key"), "--no-update", "--no-sandbox"});
    std::string cmdline, environ_text;
    bool seen = false;
    auto r = RunBin(args, c.env, {}, [&](Process& p, const std::string& err) {
      if (seen || err.find("Starting ferrow-runner in ") == std::string::npos) return;
      seen = true;
      cmdline = ReadProc(p.pid(), "cmdline");
      environ_text = ReadProc(p.pid(), "environ");
      p.Signal(SIGTERM);
    });
    ASSERT_TRUE(seen) << r.err;
    EXPECT_NE(cmdline.find("--key-file"), std::string::npos) << cmdline;  // the rest is still there
    EXPECT_NE(environ_text.find("PATH="), std::string::npos);
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
      EXPECT_EQ(environ_text.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
  }
}

// A runner of an ordinary user is non-dumpable: another process of that
// user (a mission's shell under --no-sandbox) can neither read its
// environment nor its memory, where the credentials still live.
TEST_F(Binary, AnotherProcessOfTheSameUserCannotReadTheRunnersMemory) {
  constexpr uid_t kUser = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the runner as another user";
  SilentListener hub;
  ASSERT_NE(hub.port, 0);
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
  std::vector<int> errors;  // errno of each open from the same user; 0 when it opened
  bool seen = false;
  auto r = RunArgv(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Bin(), "--connect",
       "ferrowhub://connect?api_key=KEY&server=" + hub.url(), "--key-file", dir.file("key"), "--no-update",
       "--no-sandbox"},
      // The leak check at exit attaches to the process, which a non-dumpable
      // process of an ordinary user does not allow.
      {"ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir.path()}, {},
      [&](Process& p, const std::string& err) {
        if (seen || err.find("Starting ferrow-runner in ") == std::string::npos) return;
        seen = true;
        for (const char* what : {"environ", "mem"}) {
          std::string path = "/proc/" + std::to_string(p.pid()) + "/" + what;
          pid_t child = ::fork();
          if (child == 0) {  // async-signal-safe calls only
            if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(250);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno);
          }
          int st = 0;
          ::waitpid(child, &st, 0);
          errors.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        }
        p.Signal(SIGTERM);
      },
      dir.path());
  ASSERT_TRUE(seen) << r.err;
  EXPECT_EQ(errors, std::vector<int>({EACCES, EACCES}));
}

}  // namespace
}  // namespace ferrow
