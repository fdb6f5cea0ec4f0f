/*
 * Tests the desktop skill against fake pbcopy, pbpaste and open scripts placed first on PATH, so
 * every clipboard and open call runs a known program whose input and arguments land in files under
 * the temporary directory. The fixture builds the scripts and swaps PATH in SetUp, and puts PATH
 * back in TearDown. Run requires exactly one result item, and Err turns any answer into one
 * comparable string. The cases cover character counting, argument passing, missing programs,
 * cancellation of a hung child, argument validation before the platform check, and the schema's
 * shape.
 */
#include "skills/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace ferrow::skills {
namespace {

// Fake pbcopy, pbpaste and open first on the search path.
class DesktopTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = dir_ + "/bin";
    // pbcopy saves its standard input verbatim to dir_/clip, which the tests read back to see what
    // was written.
    Write("bin/pbcopy", "#!/bin/sh\ncat > '" + dir_ + "/clip'\n", 0755);
    // A "hang" file makes pbpaste sleep 30 s instead of printing the clip, which gives the cancel
    // test a child that only a kill can end.
    Write("bin/pbpaste",
          "#!/bin/sh\n[ -f '" + dir_ + "/hang' ] && exec sleep 30\ncat '" + dir_ + "/clip'\n", 0755);
    // open writes each argument on its own line, prints one line to each stream, and exits 3 when
    // its second argument is "Bad", so the failure message can be checked for exit status and both
    // outputs.
    Write("bin/open",
          "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_ + "/open.args'\necho to-out\necho to-err >&2\n"
          "[ \"$2\" = Bad ] && exit 3\nexit 0\n",
          0755);
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    // The bin directory goes in front so the fakes win over any real programs; the old value is
    // kept for TearDown and for MissingProgramsAndCancel.
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    TempDirTest::TearDown();
  }
  Result<std::string> Run(const json& args, const Context& ctx = Context()) {
    auto r = skill_->Execute(ctx, args);
    if (!r) return Fail(r.error());
    // Each action answers with a single content item; more or fewer is a failure even when the
    // call succeeds.
    EXPECT_EQ(r->size(), 1u);
    return (*r)[0].Text;
  }
  std::string Err(const json& args) {
    auto r = Run(args);
    return r ? "ok: " + *r : r.error().message();
  }

  std::string bin_, old_path_;
  std::shared_ptr<Skill> skill_ = NewDesktopSkill(log::Logger());
};

TEST_F(DesktopTest, ClipboardWritesAndReadsThroughThePrograms) {
  // Five letters, one of them two bytes long.
  auto w = Run({{"action", "clipboard"}, {"text", "héllo"}});
  ASSERT_TRUE(w) << w.error().message();
  // "héllo" is 6 bytes but 5 code points, so the count in the message is of characters, not bytes.
  EXPECT_EQ(*w, "Copied 5 characters to clipboard");
  EXPECT_EQ(*fs::ReadFile(dir_ + "/clip"), "héllo");
  // An empty text reads rather than writes.
  auto r = Run({{"action", "clipboard"}, {"text", ""}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "héllo");
}

TEST_F(DesktopTest, OpenPassesArgumentsUnchanged) {
  // Shell metacharacters in the application and URL must reach open literally, as separate argv
  // entries, with no shell expansion.
  auto r = Run({{"action", "open"}, {"application", "Google Chrome; touch x"}, {"url", "https://a/$(id)"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Opened Google Chrome; touch x");
  EXPECT_EQ(*fs::ReadFile(dir_ + "/open.args"), "-a\nGoogle Chrome; touch x\nhttps://a/$(id)\n");
  // A non-string url is dropped, leaving only "-a" and the application.
  ASSERT_TRUE(Run({{"action", "open"}, {"application", "Slack"}, {"url", 5}}));
  EXPECT_EQ(*fs::ReadFile(dir_ + "/open.args"), "-a\nSlack\n");
  // The error carries the exit status and the child's stdout and stderr together.
  EXPECT_EQ(Err({{"action", "open"}, {"application", "Bad"}}), "open failed: exit status 3 (output: to-out\nto-err\n)");
}

TEST_F(DesktopTest, MissingProgramsAndCancel) {
  // A PATH naming a missing directory makes both the write and the read fail to find their
  // program.
  setenv("PATH", (dir_ + "/none").c_str(), 1);
  EXPECT_EQ(Err({{"action", "clipboard"}, {"text", "x"}}),
            "clipboard write failed: exec: \"pbcopy\": executable file not found in $PATH");
  EXPECT_EQ(Err({{"action", "clipboard"}}),
            "clipboard read failed: exec: \"pbpaste\": executable file not found in $PATH");
  setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);

  // With "hang" present, pbpaste sleeps; the thread cancels the context after 200 ms and the child
  // must be killed.
  Write("hang");
  Context ctx = Context().child();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Run({{"action", "clipboard"}}, ctx);
  // The cancel thread is joined before the result is checked, so it cannot outlive the test's
  // stack.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clipboard read failed: signal: killed");
  // Far below the 30 s sleep: the call returned because of the kill, not because the child
  // finished.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(DesktopTest, ArgumentsBeforeUnsupportedActions) {
  const std::string input = "desktop input not supported on linux/amd64";
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {json::object(), "action parameter is required"},
      {{{"action", ""}}, "action parameter is required"},
      {{{"action", 3}}, "action parameter is required"},
      {{{"action", "Screenshot"}},
       "unsupported action: Screenshot (supported: screenshot, move, click, scroll, key, text, clipboard, open)"},
      {{{"action", "click"}}, "x parameter is required (integer)"},
      {{{"action", "click"}, {"x", "10"}, {"y", 1}}, "x parameter is required (integer)"},
      {{{"action", "move"}, {"x", 1.7}}, "y parameter is required (integer)"},
      {{{"action", "click"}, {"x", 10}, {"y", 2.5}}, input},
      {{{"action", "scroll"}, {"x", 1}, {"y", 2}}, "direction parameter is required for scroll (up/down/left/right)"},
      {{{"action", "scroll"}, {"x", 1}, {"y", 2}, {"direction", "sideways"}}, input},
      {{{"action", "key"}}, "key parameter is required for key action (e.g. \"return\", \"cmd+c\")"},
      {{{"action", "key"}, {"key", "cmd+c"}}, input},
      {{{"action", "text"}, {"text", ""}}, "text parameter is required for text action"},
      {{{"action", "text"}, {"text", "hi"}}, input},
      {{{"action", "open"}}, "application parameter is required for open action"},
      {{{"action", "screenshot"}, {"quality", 500}},
       "screen capture failed: desktop screenshot not yet supported on linux/amd64"},
  };
  // The cases show required arguments are checked before the platform refuses: floats such as 1.7
  // and 2.5 pass the integer check while the string "10" does not, an unknown direction passes,
  // and the action name is case-sensitive.
  for (const auto& c : cases) EXPECT_EQ(Err(c.args), c.want) << c.args.dump();
}

TEST_F(DesktopTest, SchemaListsEveryAction) {
  json s = skill_->Schema();
  ASSERT_EQ(s["oneOf"].size(), 8u);
  // Entry 3 is scroll, whose variant requires five fields.
  EXPECT_EQ(s["oneOf"][3], json::parse(R"({"properties":{"action":{"const":"scroll"}},)"
                                       R"("required":["action","x","y","direction","amount"]})"));
  EXPECT_EQ(s["properties"].size(), 13u);
  // At the top level only action is required; the per-action requirements live in the oneOf
  // variants.
  EXPECT_EQ(s["required"], json::parse(R"(["action"])"));
}

}  // namespace
}  // namespace ferrow::skills
