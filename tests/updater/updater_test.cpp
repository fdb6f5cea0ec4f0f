// Self-update against a local store: the failure table in-process (the
// executable is a file of the test's own), the whole update end to end with
// a program that replaces and restarts itself.

#include "updater/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/process.h"
#include "base/text.h"
#include "support/http_store.h"
#include "support/interop.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace ferrow::updater {
namespace {

using namespace std::chrono_literals;
using testing::HttpStore;
using testing::StoreAnswer;

// Store paths derive from BuildName(), so on an x86_64 machine the manifest is
// "/ferrow-runner-linux-amd64.json" and the binary sits beside it without the suffix.
const std::string kManifestPath = "/" + BuildName() + ".json";
const std::string kBinaryPath = "/" + BuildName();

// Each byte goes through unsigned char before std::toupper, because a negative char value is
// undefined input to it; the up-to-date test uses this to show that hash comparison ignores case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The sha is spliced in without escaping, so callers pass hex digests or short plain strings such
// as "abc"; only the sha256 field varies between manifests.
std::string Manifest(const std::string& sha) { return R"({"version":"9.9.9","sha256":")" + sha + "\"}"; }

class UpdaterTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The fixture's executable holds kOld with mode 0755, so every check starts with a file whose
    // hash is Sha(kOld).
    exe_ = Write("bin/ferrow-runner", kOld, 0755);
  }
  // The hash of `data` as the updater computes it.
  std::string Sha(const std::string& data) {
    // Expected hashes come from the same hashFile the updater uses, by way of a scratch file;
    // HashFileMatchesSha256sum ties that function to sha256sum.
    std::string p = Write("sha-input", data);
    auto h = hashFile(p);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : "";
  }
  Settings Base() {
    Settings s;
    // This base ends in a slash, while the failure table overrides it without one, so both forms
    // reach the store.
    s.base = store_.base() + "/";
    s.executable = exe_;
    // The short timeout keeps each failing case, stalls included, well under the 5s bound the
    // table checks.
    s.timeout = 500ms;
    // No restart arguments: a successful update ends in a "re-exec" error
    // here instead of replacing the test.
    return s;
  }
  // Runs the check; returns the error of its one "Auto-update skipped"
  // line ("" when none).
  std::string Check(const Settings& s) { return Check(s, sink_); }
  std::string Check(const Settings& s, log::MemorySink& sink) {
    // Debug level keeps the info lines as well, which later tests look up in the sink ("Runner is
    // up to date", "Update available").
    CheckAndUpdate(s, log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()));
    auto skipped = sink.find("Auto-update skipped");
    EXPECT_LE(skipped.size(), 1u);
    if (skipped.empty()) return "";
    EXPECT_EQ(skipped[0]["level"], "warn");
    return skipped[0]["error"].get<std::string>();
  }
  void ExpectOldInPlace() {
    // An update that failed must leave both the old bytes and no ".new" temporary beside the
    // executable.
    EXPECT_EQ(*fs::ReadFile(exe_), kOld);
    EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  }

  static constexpr const char* kOld = "old build\n";
  // kNew is 35 bytes, which the "binary too large" case needs to exceed its 8-byte limit.
  static constexpr const char* kNew = "new build, longer than the old one\n";
  HttpStore store_;
  log::MemorySink sink_;
  std::string exe_;
};

TEST_F(UpdaterTest, HashFileMatchesSha256sum) {
  // 3 << 20 is 3 MiB; "tail" adds 4 more bytes, so the digest covers a body of 3145732 bytes.
  std::string data(3 << 20, 'x');
  data += "tail";
  std::string p = Write("big", data);
  auto out = testing::RunProgram({"sha256sum", p}, dir_);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // sha256sum prints the 64 hex digits first, then the file name, so the prefix is the digest
  // alone.
  EXPECT_EQ(*hashFile(p), out.out.substr(0, 64));
  // A missing file yields an "open <path>: no such file or directory" message, not a crash or an
  // empty hash.
  EXPECT_EQ(hashFile(dir_ + "/missing").error().message(), "open " + dir_ + "/missing: no such file or directory");
}

TEST_F(UpdaterTest, BaseURL) {
  struct Case {
    std::string in, want;  // want: the base, or the error
  } cases[] = {
      {"", "download base URL not configured (build with PUBLIC_DOWNLOADS_URL)"},
      {"  \t", "download base URL not configured (build with PUBLIC_DOWNLOADS_URL)"},
      {" https://dl.example.com/runner ", "https://dl.example.com/runner/"},
      {"https://dl.example.com//", "https://dl.example.com/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://127.1.2.3/s", "http://127.1.2.3/s/"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"http://LocalHost:9", "http://LocalHost:9/"},
      {"http://dl.example.com", R"(download base URL "http://dl.example.com" must use https (plain http only on loopback))"},
      {"http://128.0.0.1", R"(download base URL "http://128.0.0.1" must use https (plain http only on loopback))"},
      {"http://localhost.example.com",
       R"(download base URL "http://localhost.example.com" must use https (plain http only on loopback))"},
      // The HTTP library dials these names, not the loopback address a looser
      // reading finds in them.
      {"http://127.0.0.1.evil/", R"(download base URL "http://127.0.0.1.evil" must use https (plain http only on loopback))"},
      {"http://127.0.0.1%2eevil", R"(download base URL "http://127.0.0.1%2eevil" must use https (plain http only on loopback))"},
      {"http://127.0.0.1@evil.example", R"(download base URL "http://127.0.0.1@evil.example" must use https (plain http only on loopback))"},
      {"http://127.0.0.1:80@evil.example/s", R"(download base URL "http://127.0.0.1:80@evil.example/s" must use https (plain http only on loopback))"},
      {"http://localhost.:9", R"(download base URL "http://localhost.:9" must use https (plain http only on loopback))"},
      {"http://[::1].evil/", R"(download base URL "http://[::1].evil" must use https (plain http only on loopback))"},
      {"ftp://dl.example.com", R"(download base URL "ftp://dl.example.com" is not an http(s) address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto b = baseURL(c.in);
    EXPECT_EQ(b ? *b : b.error().message(), c.want);
  }
  // rfind(prefix, 0) == 0 is a prefix test; the rest of the message comes from the URL parser.
  EXPECT_EQ(baseURL("no scheme here").error().message().rfind(R"(invalid download base URL "no scheme here": )", 0),
            0u);
}

// The store's build is the one of this processor, named as the hello names
// it; the kernel's machine name is the oracle.
TEST_F(UpdaterTest, TheBuildNameFollowsTheProcessorOfTheBuild) {
  auto m = testing::RunProgram({"uname", "-m"}, dir_);
  ASSERT_EQ(m.exit_code, 0) << m.err;
  std::string machine(text::TrimSpace(m.out));
  // Only these three machine names map to a Go architecture name; on any other machine the test
  // stops at the next assertion.
  const std::map<std::string, std::string> go = {{"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"}};
  ASSERT_TRUE(go.count(machine)) << machine;
  EXPECT_EQ(BuildName(), "ferrow-runner-linux-" + go.at(machine));
  EXPECT_EQ(BuildName(), std::string("ferrow-runner-linux-") + gotext::kGoArch);
}

TEST_F(UpdaterTest, UpToDateWhenTheHashesAgreeInAnyCase) {
  std::string sha = Sha(kOld);
  // The manifest carries the upper-case digest, yet the check must find the runner up to date.
  store_.Set(kManifestPath, {200, Manifest(Upper(sha))});
  EXPECT_EQ(Check(Base()), "");
  auto up = sink_.find("Runner is up to date");
  ASSERT_EQ(up.size(), 1u);
  // Logged hashes are shortened to the first 12 hex digits plus an ellipsis.
  EXPECT_EQ(up[0]["sha256"], sha.substr(0, 12) + "…");
  EXPECT_EQ(sink_.find("Checking for updates")[0]["url"], store_.base() + kManifestPath);
  // Being up to date means the binary is never requested.
  EXPECT_EQ(store_.Requests(kBinaryPath), 0);
  ExpectOldInPlace();
}

TEST_F(UpdaterTest, FailuresLeaveTheOldBinaryInPlace) {
  std::string new_sha = Sha(kNew);
  struct Case {
    std::string name;
    StoreAnswer manifest, binary;
    std::string error;  // the whole error, or its beginning when it ends in "*"
    // Defaults to the updater's own limit; only the last case lowers it, to 8 bytes.
    size_t max_size = kMaxBinarySize;
  } cases[] = {
      {"manifest 404", {404, "not here"}, {200, kNew}, "manifest returned 404"},
      {"manifest 500", {500, Manifest(new_sha)}, {200, kNew}, "manifest returned 500"},
      {"manifest not JSON", {200, "<html>"}, {200, kNew}, "parse manifest: *"},
      {"manifest not an object", {200, "[1]"}, {200, kNew}, "parse manifest: the manifest is not a JSON object"},
      {"manifest sha256 a number", {200, R"({"sha256":5})"}, {200, kNew}, R"(parse manifest: "sha256" is not a string)"},
      {"manifest without sha256", {200, R"({"version":"1"})"}, {200, kNew}, "manifest has empty sha256"},
      {"manifest stalls", {200, Manifest(new_sha), StoreAnswer::Cut::kStall, 5}, {200, kNew}, "parse manifest: *"},
      {"wrong hash",
       {200, Manifest(Sha("something else"))},
       {200, kNew},
       "hash mismatch: got " + new_sha.substr(0, 12) + ", want " + Sha("something else").substr(0, 12)},
      {"short manifest hash", {200, Manifest("abc")}, {200, kNew}, "hash mismatch: got " + new_sha.substr(0, 12) + ", want abc"},
      {"binary 404", {200, Manifest(new_sha)}, {404, "gone"}, "download returned 404"},
      {"truncated body", {200, Manifest(new_sha)}, {200, kNew, StoreAnswer::Cut::kClose, 7}, "write temp file: *"},
      {"stalled download", {200, Manifest(new_sha)}, {200, kNew, StoreAnswer::Cut::kStall, 7}, "write temp file: *"},
      {"binary too large", {200, Manifest(new_sha)}, {200, kNew}, "write temp file: body larger than 8 bytes", 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so answers and request counts from one case cannot reach the
    // next.
    HttpStore store;
    store.Set(kManifestPath, c.manifest);
    store.Set(kBinaryPath, c.binary);
    log::MemorySink sink;
    Settings s = Base();
    s.base = store.base();
    s.max_binary_size = c.max_size;
    auto t0 = std::chrono::steady_clock::now();
    std::string err = Check(s, sink);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // A trailing '*' marks a prefix: "parse manifest: *" needs err to start with the 16-character
    // prefix and, by the size check, to have at least one character after it.
    if (c.error.back() == '*') {
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
      EXPECT_GT(err.size(), c.error.size());
    } else {
      EXPECT_EQ(err, c.error);
    }
    ExpectOldInPlace();
  }
}

TEST_F(UpdaterTest, TheTimeOutCoversTheWholeDownload) {
  store_.Set(kManifestPath, {200, Manifest(Sha(kNew))});
  // The body stops after 7 bytes and then hangs, so only an overall deadline, not a per-read one,
  // can end the download.
  store_.Set(kBinaryPath, {200, kNew, StoreAnswer::Cut::kStall, 7});
  Settings s = Base();
  s.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  std::string err = Check(s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  // 300ms timeout with a 50ms margin below and a wide one above: the error must come from the
  // deadline, not from an early failure or a hang.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  auto avail = sink_.find("Update available");
  ASSERT_EQ(avail.size(), 1u);
  // The available notice is logged before the download, with the current and published hashes
  // shortened as elsewhere.
  EXPECT_EQ(avail[0]["current"], Sha(kOld).substr(0, 12) + "…");
  EXPECT_EQ(avail[0]["published"], Sha(kNew).substr(0, 12) + "…");
  ExpectOldInPlace();
}

TEST_F(UpdaterTest, NoStoreListeningIsAFetchError) {
  Settings s = Base();
  // Held, so that no server of a test beside gets the port (and this fetch).
  const testing::RefusedLoopbackPort refused;
  s.base = "http://127.0.0.1:" + std::to_string(refused.port());
  // A refused connection surfaces as a "fetch manifest: Get \"<url>\": " error naming the full
  // manifest URL.
  EXPECT_EQ(Check(s).rfind("fetch manifest: Get \"" + s.base + kManifestPath + "\": ", 0), 0u);
  ExpectOldInPlace();
}

TEST_F(UpdaterTest, APlantedLinkAtTheTemporaryPathIsReplacedNotFollowed) {
  std::string victim = Write("victim", "keep me\n");
  // A symlink sits where the download's temporary file goes; the victim must keep its bytes, so
  // the temporary must be created anew rather than opened through the link.
  ASSERT_EQ(::symlink(victim.c_str(), (exe_ + ".new").c_str()), 0);
  store_.Set(kManifestPath, {200, Manifest(Sha(kNew))});
  store_.Set(kBinaryPath, {200, kNew});
  // The download is verified and renamed into place; without recorded
  // start-up arguments the restart itself fails.
  EXPECT_EQ(Check(Base()), "re-exec: the start-up arguments were not recorded");
  EXPECT_EQ(*fs::ReadFile(victim), "keep me\n");
  EXPECT_EQ(*fs::ReadFile(exe_), kNew);
  // All three execute bits must be set on the replaced file.
  EXPECT_EQ(fs::Stat(exe_)->st_mode & 0111, 0111u);
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_EQ(sink_.find("Download verified").size(), 1u);
  EXPECT_EQ(sink_.find("Updated successfully, restarting…").size(), 1u);
}

// The real thing: a copy of the old program finds the new one in the store,
// replaces itself and restarts as the new one, same pid, same arguments and
// the environment it started with (FERROW_CONNECT included, which start-up
// removes before the check); the new one finds itself up to date.
TEST_F(UpdaterTest, UpdateReplacesTheBinaryAndRestartsWithTheSameArgumentsAndEnvironment) {
  // Two builds of update_probe; the new one prints "build=new", which tells the restarted process
  // apart.
  auto new_bin = fs::ReadFile(UPDATE_PROBE_NEW);
  ASSERT_TRUE(new_bin);
  std::string copy = dir_ + "/bin/probe";
  ASSERT_TRUE(fs::WriteFile(copy, *fs::ReadFile(UPDATE_PROBE_OLD), 0755));
  auto new_sha = hashFile(UPDATE_PROBE_NEW);
  ASSERT_TRUE(new_sha);
  // Differing hashes are what make the old copy see an update; equal ones would end at "up to
  // date".
  ASSERT_NE(*new_sha, *hashFile(copy));
  store_.Set(kManifestPath, {200, Manifest(*new_sha)});
  store_.Set(kBinaryPath, {200, *new_bin});

  ProcessOptions o;
  // The space and the empty argument check that the arguments are passed back exactly as given,
  // not re-split or dropped.
  o.argv = {copy, "--connect", "two words", ""};
  o.env_add = {"FERROW_CONNECT=ferrowhub://connect?token=t0k", "PROBE_STORE=" + store_.base(), "PROBE_MARK=1"};
  o.out = Stdio::kPipe;
  o.err = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  std::string out, err;
  auto ctx = Context::Background().with_timeout(60s);
  // If the probe hangs, the 60s context kills it, so the Wait below returns.
  CancelRegistration kill = ctx.on_cancel([proc = *p] { proc->Signal(SIGKILL); });
  Communicate(**p, ctx, "", [&](std::string_view b) { out.append(b); return true; },
              [&](std::string_view b) { err.append(b); return true; }, 1s);
  int st = (*p)->Wait();
  ASSERT_TRUE(ExitedOK(st)) << err;

  EXPECT_NE(err.find(R"("msg":"Updated successfully, restarting…")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("msg":"Runner is up to date")"), std::string::npos) << err;
  EXPECT_EQ(err.find("Auto-update skipped"), std::string::npos) << err;
  // Same pid and the new build's output show the process replaced its own image rather than
  // starting a child.
  EXPECT_EQ(out.rfind("build=new\npid=" + std::to_string((*p)->pid()) + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("arg=" + copy + "\narg=--connect\narg=two words\narg=\nenv="), std::string::npos) << out;
  EXPECT_NE(out.find("\nenv=FERROW_CONNECT=ferrowhub://connect?token=t0k\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nenv=PROBE_MARK=1\n"), std::string::npos) << out;
  EXPECT_EQ(*fs::ReadFile(copy), *new_bin);
  EXPECT_FALSE(fs::Exists(copy + ".new"));
  // One download by the old copy; the new copy checks the manifest again and stops there.
  EXPECT_EQ(store_.Requests(kBinaryPath), 1);
  EXPECT_EQ(store_.Requests(kManifestPath), 2);  // the old one's check and the new one's
}

}  // namespace
}  // namespace ferrow::updater
