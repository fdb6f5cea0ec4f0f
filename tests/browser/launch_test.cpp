// Where and how the launched browser starts: with the user's paths of any
// length, and, when it does not come up, saying why in its own words.
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "base/text.h"
#include "browser_fixture.h"

namespace ferrow::browser {
namespace {

using testing::BrowserTest;

// Sets an environment variable (or unsets it, with nullopt) until dropped.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~EnvGuard() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home of 90 characters puts the state directory (and the browser's
// temporary directory in it) far past the 107 bytes of a Unix socket's
// path: the browser still starts there, answers, and keeps its process
// singleton's socket in the runner's own place.
TEST_F(BrowserTest, StartsAndAnswersWithALongHome) {
  std::string home = tmpdir_ + "/";
  home += std::string(90 - home.size(), 'h');
  ASSERT_EQ(home.size(), 90u);
  ASSERT_TRUE(fs::MkdirAll(home, 0700));
  EnvGuard xdg("XDG_CACHE_HOME", std::nullopt), h("HOME", home);
  ASSERT_EQ(BrowserTempDir(), home + "/.cache/ferrow-runner/ferrow-browser-tmp");

  auto m = Launch();
  ASSERT_GT(m->BrowserPID(), 0);
  server_.Add("/long", {"text/html", "<html><title>long home</title></html>"});
  ASSERT_TRUE(Navigate(*m, server_.URL("/long")));
  EXPECT_TRUE(testing::Eventually([&] {
    auto r = m->SendCDP(Context().with_timeout(std::chrono::seconds(30)), "Runtime.evaluate",
                        json{{"expression", "document.title"}, {"returnByValue", true}}, "");
    return r && text::Contains(*r, "\"value\":\"long home\"");
  }));
  bool socket = false;
  for (const auto& f : testing::FilesBelow(BrowserTempDir())) {
    if (f.ends_with("/SingletonSocket")) socket = true;
  }
  EXPECT_TRUE(socket) << "the process singleton's socket is not in " << BrowserTempDir();
  m->Stop();
}

// A browser that stops at once (here the real one, given no DevTools
// pipe by a launcher of the test's) is named in the error by its own last
// lines of output.
TEST_F(BrowserTest, AFailedStartNamesTheBrowsersReason) {
  auto real = findChromium();
  ASSERT_TRUE(real);
  std::string bin = tmpdir_ + "/nopipe-bin";
  ASSERT_TRUE(fs::MkdirAll(bin, 0755));
  ASSERT_TRUE(fs::WriteFile(bin + "/chromium", "#!/bin/sh\nexec 3<&- 4>&-\nexec " + *real + " \"$@\"\n", 0755));
  const char* path = getenv("PATH");
  EnvGuard p("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  ASSERT_EQ(*findChromium(), bin + "/chromium");

  log::Logger lg = getenv("FERROW_TEST_DEBUG") ? log::Logger(log::Format::kConsole, log::Level::kDebug, log::StderrSink())
                                               : log::Logger();
  auto m = NewManager(lg, "", NewTargetConsoleBuffers(500), NewTargetNetworkBuffers(200));
  auto st = m->Start(run_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(text::Contains(st.error().message(), "chromium's last output:")) << st.error().message();
  EXPECT_TRUE(text::Contains(st.error().message(), "Remote debugging pipe file descriptors are not open"))
      << st.error().message();
  // Bounded: a few lines, each cut.
  EXPECT_LE(st.error().message().size(), 4096u + kOutputTailLines * (kOutputTailLineBytes + 64));
  m->Stop();
}

}  // namespace
}  // namespace ferrow::browser
