/*
 * Tests the WASM plug-in runtime from both sides: C plug-ins are compiled with an exported
 * manifest, loaded singly into a PluginRuntime or as a directory into a skills registry, then
 * called. The checks cover call arguments, state kept between calls, error wrapping, memory caps,
 * deadlines, cancellation, manifest decoding, the cache directory and the default plug-in
 * directory. The RuntimeTest fixture gives each test a temporary plug-ins directory and a JSON
 * logger that writes into a memory sink. Tests then read that sink's lines by message and check
 * their fields.
 */
#include "plugins/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "skills/registry.h"
#include "skills/wasm_skill.h"
#include "support/temp_dir.h"
#include "wasm_build.h"

namespace ferrow::plugins {
namespace {

using testing::BuildC;
using testing::BuildWat;
using testing::kCounterBody;
using testing::Target;

// The second call in the cancellation test gets half of this as its deadline and starts after
// sleeping the other half, so it begins while the first call is already spinning.
constexpr auto kCancelAfter = std::chrono::milliseconds(200);
// Slack allowed between cancelling a spinning plug-in and its call returning; the measured time
// must stay under kCancelAfter plus this, 3.2 s in all.
constexpr auto kCancelBound = std::chrono::seconds(3);

// A plug-in in C: a manifest export answering `manifest_json`, then `body`.
std::string PluginSource(const std::string& manifest_json, const std::string& body) {
  // The manifest goes inside a C string literal, so each quote and backslash gets a backslash
  // before it; {"a":1} becomes {\"a\":1}.
  std::string escaped;
  for (char c : manifest_json) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "#include \"host_env.h\"\n"
         "__attribute__((export_name(\"manifest\"))) int manifest(void) {\n"
         "  const char* m = \"" + escaped + "\";\n"
         "  guest_output(m, guest_strlen(m));\n"
         "  return 0;\n"
         "}\n" + body;
}


// The unknown "extra" field is always added; the loading tests pass with it, so the loader must
// tolerate fields it does not know. Passing schema=false leaves out the "schema" key entirely.
std::string Manifest(const std::string& name, const std::string& entry, bool schema = true) {
  std::string m = R"({"name":")" + name + R"(","description":"the )" + name + R"( tool","version":"1.2.3",)";
  if (schema) m += R"("schema":{"type":"object","properties":{"a":{"type":"string"}}},)";
  return m + R"("entry_point":")" + entry + R"(","extra":[1,2]})";
}

class RuntimeTest : public ferrow::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Debug level and JSON format let the tests find every log line by its message and read fields
    // such as "path" and "error".
    logger_ = log::Logger(log::Format::kJSON, log::Level::kDebug, sink_.sink());
    plugins_ = dir_ + "/plugins";
    ASSERT_TRUE(fs::MkdirAll(plugins_, 0755));
  }
  // Builds into plugins_, the directory that RegisterWASMPlugins scans, with the counter exports
  // as the default body.
  std::string Plugin(const std::string& file, const std::string& manifest, const std::string& body = kCounterBody) {
    return BuildC(plugins_, file, PluginSource(manifest, body));
  }
  // Uses EXPECT rather than ASSERT so it can still return; a missing skill yields nullptr, which
  // each caller then asserts on.
  std::shared_ptr<skills::Skill> Skill(skills::Registry& r, const std::string& name) {
    auto s = r.Resolve(name, "");
    EXPECT_TRUE(s) << name;
    return s ? *s : nullptr;
  }

  log::MemorySink sink_;
  log::Logger logger_;
  std::string plugins_;
};

// Files load in name order: a and c share the name "counter", so c's "spin" entry point wins. b,
// e, f and g fail, and notes.txt is not counted among the failures.
TEST_F(RuntimeTest, PluginDirectoryLoadsEveryModuleInOrderAndSkipsFailures) {
  Plugin("a", Manifest("counter", "run"));
  Plugin("b", R"({"name":"broken", not json)");
  Plugin("c", Manifest("counter", "spin"));  // same name, loaded later: replaces a
  Plugin("d", Manifest("other", "run", /*schema=*/false));
  BuildWat(plugins_, "e", R"((module (import "env" "host_fn" (func))))");
  BuildC(plugins_, "f", PluginSource(Manifest("wasi", "run"), "#include <stdio.h>\n"
                                     "__attribute__((export_name(\"run\"))) int run(void) { puts(\"x\"); return 0; }\n"),
         Target::kWasi);
  ASSERT_TRUE(fs::WriteFile(plugins_ + "/notes.txt", "not a plugin", 0644));
  ASSERT_TRUE(fs::WriteFile(plugins_ + "/g.wasm", "not a module", 0644));

  skills::Registry registry(logger_);
  // Two skills register: counter (from c) and other (from d).
  EXPECT_EQ(skills::RegisterWASMPlugins(registry, logger_, plugins_), 2u);
  ASSERT_EQ(registry.size(), 2u);

  auto counter = Skill(registry, "counter");
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->Description(), "the counter tool");
  EXPECT_EQ(counter->Schema(), json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  auto other = Skill(registry, "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Schema().is_null());

  // The counter skill is c.wasm's: its entry point spins, so a short deadline ends it.
  Context ctx = Context().with_timeout(std::chrono::milliseconds(50));
  // The entry point is c's "spin", so only the 50 ms deadline can end the call.
  auto r = counter->Execute(ctx, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "WASM plugin execution failed: plugin execution failed: context deadline exceeded");

  std::vector<std::string> failed;
  for (const auto& line : sink_.find("Failed to load WASM plugin")) {
    EXPECT_EQ(line["level"], "warn");
    failed.push_back(line["path"].get<std::string>() + " | " + line["error"].get<std::string>());
  }
  // The four failures, in file order, are: bad manifest JSON (b), an unprovided import (e), a WASI
  // import (f) and bytes that are not a module (g).
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0].rfind(plugins_ + "/b.wasm | failed to parse plugin manifest: ", 0), 0u) << failed[0];
  EXPECT_EQ(failed[1], plugins_ + "/e.wasm | failed to create plugin: unknown import \"env\".\"host_fn\": the host "
                                  "does not provide it");
  EXPECT_EQ(failed[2].rfind(plugins_ + "/f.wasm | failed to create plugin: unknown import \"wasi_snapshot_preview1\".",
                            0),
            0u)
      << failed[2];
  EXPECT_NE(failed[2].find("WASI is not available to this module"), std::string::npos);
  EXPECT_EQ(failed[3].rfind(plugins_ + "/g.wasm | failed to create plugin: invalid module", 0), 0u) << failed[3];

  // Three loads succeed (a, c, d) even though the registry keeps two, so loaded[0] is a's counter.
  auto loaded = sink_.find("✅ Loaded plugin");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0]["name"], "counter");
  EXPECT_EQ(loaded[0]["version"], "1.2.3");
  auto init = sink_.find("📦 WASM plugin runtime initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["plugins_loaded"], 2);
}

TEST_F(RuntimeTest, SkillCallsGetSortedArgumentsAndKeepState) {
  Plugin("counter", Manifest("counter", "run"));
  skills::Registry registry(logger_);
  ASSERT_EQ(skills::RegisterWASMPlugins(registry, logger_, plugins_), 1u);
  auto s = Skill(registry, "counter");
  ASSERT_TRUE(s);
  // Keys arrive unsorted and "a" holds an escaped é; the plug-in's echo shows sorted keys and the
  // decoded UTF-8 character.
  json args = json::parse(R"({"tool_call_id":"t1","b":2,"mission_id":"m1","a":"x\u00e9"})");
  auto r1 = s->Execute(Context(), args);
  ASSERT_TRUE(r1) << r1.error().message();
  // The leading 1 and then 2 show the module instance, and its static call count, persist across
  // Execute calls.
  EXPECT_EQ(*r1, skills::TextResult(R"(1 {"a":"xé","b":2,"mission_id":"m1","tool_call_id":"t1"})"));
  auto r2 = s->Execute(Context(), json::object());
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, skills::TextResult("2 {}"));
  EXPECT_EQ(sink_.find("WASM plugin executed successfully").size(), 2u);
  auto logs = sink_.find("Plugin log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["message"], "counter ran");
}

TEST_F(RuntimeTest, FailuresAreWrappedAndThePluginRecovers) {
  Plugin("grow", Manifest("grow", "grow"));
  Plugin("boom", Manifest("boom", "trap"));
  Plugin("missing", Manifest("missing", "nope"));
  PluginRuntimeOptions opts;
  // A 16 MiB cap (16 << 20 = 16777216 bytes); grow asks for 64 MiB more, gets -1 and traps, which
  // surfaces as "unreachable executed".
  opts.memory_cap_bytes = 16 << 20;
  PluginRuntime rt(logger_, dir_ + "/cache", opts);
  for (const char* f : {"grow", "boom", "missing"}) ASSERT_TRUE(rt.LoadFromFile(plugins_ + "/" + f + ".wasm")) << f;

  struct Case {
    const char* plugin;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"grow", "plugin execution failed: unreachable executed"},
           {"boom", "plugin execution failed: unreachable executed"},
           {"missing", "plugin execution failed: export \"nope\" not found"},
           {"absent", "plugin not found: absent"},
       }) {
    SCOPED_TRACE(c.plugin);
    // A second identical error proves a trap or missing export leaves the plug-in callable.
    for (int round = 0; round < 2; ++round) {  // the same answer again: the runner is fine
      auto r = rt.Execute(Context(), c.plugin, json::object());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(rt.GetPlugin("absent").error().message(), "plugin not found: absent");

  // Above the cap the same growth works.
  PluginRuntime roomy(logger_, dir_ + "/cache");
  ASSERT_TRUE(roomy.LoadFromFile(plugins_ + "/grow.wasm"));
  EXPECT_TRUE(roomy.Execute(Context(), "grow", json::object()));
}

TEST_F(RuntimeTest, RunawayPluginIsCancelledAndOthersWaitWithTheirOwnContext) {
  Plugin("spin", Manifest("spin", "spin"));
  PluginRuntime rt(logger_, dir_ + "/cache");
  ASSERT_TRUE(rt.LoadFromFile(plugins_ + "/spin.wasm"));

  // A child context lets this call be cancelled without touching the context of the waiting call.
  Context first = Context().child();
  Result<std::string> r1;
  std::chrono::steady_clock::duration took{};
  std::thread runner([&] {
    const auto start = std::chrono::steady_clock::now();
    r1 = rt.Execute(first, "spin", json::object());
    took = std::chrono::steady_clock::now() - start;
  });
  // Sleeping 100 ms puts the runner thread inside spin before the second call, which then waits
  // 100 ms for its turn and gives up on its own deadline.
  std::this_thread::sleep_for(kCancelAfter / 2);
  // A second call of the same plug-in waits for the first; its own deadline ends the wait.
  auto r2 = rt.Execute(Context().with_timeout(kCancelAfter / 2), "spin", json::object());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "plugin execution failed: context deadline exceeded");
  // Cancellation comes only after r2 has failed, showing one caller's deadline does not end
  // another's run.
  first.cancel();
  runner.join();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "plugin execution failed: context canceled");
  EXPECT_LT(took, kCancelAfter + kCancelBound);
}

TEST_F(RuntimeTest, ManifestCallIsBounded) {
  Plugin("slow", Manifest("slow", "run"), R"(
__attribute__((export_name("run"))) int run(void) { return 0; }
)");
  // A manifest export that never returns.
  const std::string src = "#include \"host_env.h\"\n"
                          "__attribute__((export_name(\"manifest\"))) int manifest(void) {\n"
                          "  volatile int x = 0; for (;;) x++; return 0; }\n";
  BuildC(plugins_, "hang", src);
  PluginRuntimeOptions opts;
  // 100 ms bounds the manifest export during load; the hanging manifest makes LoadFromFile fail,
  // and nothing is registered.
  opts.manifest_timeout = std::chrono::milliseconds(100);
  PluginRuntime rt(logger_, dir_ + "/cache", opts);
  auto st = rt.LoadFromFile(plugins_ + "/hang.wasm");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get plugin manifest: context deadline exceeded");
  EXPECT_TRUE(rt.ListPlugins().empty());
}

TEST(ManifestTest, DecodesLikeAPermissiveRecordReader) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    bool schema;
  };
  // Per the cases: null and {} decode to an empty name; a schema of null counts as absent while {}
  // counts as present; a field of the wrong type, a top-level array, truncated JSON and empty text
  // are errors.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"n","entry_point":"e"})", true, "n", false},
           {R"({"name":"n","schema":null})", true, "n", false},
           {R"({"name":"n","schema":{}})", true, "n", true},
           {R"(null)", true, "", false},
           {R"({})", true, "", false},
           {R"({"name":5})", false, "", false},
           {R"({"schema":[1]})", false, "", false},
           {R"([])", false, "", false},
           {R"({"name":"n")", false, "", false},
           {"", false, "", false},
       }) {
    SCOPED_TRACE(c.text);
    auto m = ParseManifest(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().message());
    if (!m) continue;
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->Schema.has_value(), c.schema);
  }
}

TEST(CacheDirTest, FollowsTmpdir) {
  // Saved by value because setenv below may invalidate the pointer getenv returned.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  char tmpl[] = "/tmp/ferrow-plugins-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("TMPDIR", tmpl, 1);
  auto rt = NewPluginRuntime(log::Logger());
  // The cache directory is $TMPDIR/ferrow-plugins, created by NewPluginRuntime with mode 0755.
  EXPECT_EQ(rt->cacheDir(), std::string(tmpl) + "/ferrow-plugins");
  struct stat st{};
  ASSERT_EQ(stat(rt->cacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // An empty TMPDIR is treated like an unset one, and both fall back to /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(PluginCacheDir(), "/tmp/ferrow-plugins");
  unsetenv("TMPDIR");
  EXPECT_EQ(PluginCacheDir(), "/tmp/ferrow-plugins");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  (void)fs::RemoveAll(tmpl);
}

TEST_F(RuntimeTest, SkillSetLooksInTheCurrentDirectory) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/.ferrow-plugins", 0755));
  BuildC(dir_ + "/.ferrow-plugins", "a", PluginSource(Manifest("counter", "run"), kCounterBody));
  // The working directory is restored before any check on the result, so a failed expectation
  // cannot leave the process in the temporary directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  skills::Registry registry(logger_);
  // With no directory argument the loader looks for .ferrow-plugins in the current directory.
  size_t n = skills::RegisterWASMPlugins(registry, logger_);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(registry.Resolve("counter", ""));

  skills::Registry none(logger_);
  // A missing directory is not an error: zero skills are registered and one skip line is logged.
  EXPECT_EQ(skills::RegisterWASMPlugins(none, logger_, dir_ + "/absent"), 0u);
  EXPECT_EQ(sink_.find("No .ferrow-plugins directory found, skipping WASM plugin loading").size(), 1u);
}

}  // namespace
}  // namespace ferrow::plugins
