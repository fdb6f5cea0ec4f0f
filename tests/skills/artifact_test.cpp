/*
 * Tests the upload and save artifact skills against a local HTTP store, and the MIME helpers they
 * use. ArtifactTest points each skill at HttpStore's base address and a shared TokenHolder,
 * scripts the store's answer for each request target, then checks both the skill's text or error
 * and the requests the store recorded. An upload makes three requests in order: a presign POST to
 * the platform, a PUT of the file bytes to the address the presign returned, and a complete POST.
 * A save is one GET. Tests that need a clean request log replace store_ with a fresh HttpStore,
 * because Seen() still returns requests made before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "skills/artifact_upload.h"
#include "skills/mime.h"
#include "skills/save_artifact.h"
#include "skills/upload_artifact.h"
#include "skills/workdir.h"
#include "support/http_store.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace ferrow::skills {
namespace {

using testing::HttpStore;
using testing::SeenRequest;
using testing::StoreAnswer;

// Request targets the store answers. kStoreObj carries a signed query so a test can check that it
// never shows up in an error message.
constexpr const char* kPresign = "/api/missions/m1/artifacts/presign";
constexpr const char* kStoreObj = "/store/obj?X-Amz-Signature=secret";
// f9 is the file_id the scripted presign answer returns and a7 is the artifact_id that complete
// returns, so these targets are the ones the skills build from those answers.
constexpr const char* kComplete = "/api/missions/m1/artifacts/f9/complete";
constexpr const char* kDownload = "/api/missions/m1/artifacts/a7";

class ArtifactTest : public testing::TempDirTest {
 protected:
  // Each test starts with token "tok1" and an empty store. The skills get the shared holder, so a
  // later token_->Set reaches their next request.
  void SetUp() override {
    TempDirTest::SetUp();
    token_ = std::make_shared<config::TokenHolder>("tok1");
    store_ = std::make_unique<HttpStore>();
  }
  // The platform's answers for a successful upload; the store answers `put_status`.
  void PlatformAccepts(int put_status = 200) {
    // The presigned_url is the store's own base plus kStoreObj, so the PUT comes back to this
    // store. The "extra" key checks that an unknown field in the presign answer is accepted. The
    // complete answer's file_size 11 matches "hello world".
    store_->Set(kPresign, {200, R"({"file_id":"f9","presigned_url":")" + store_->base() + kStoreObj +
                                    R"(","s3_key":"k/9","extra":1})"});
    store_->Set(kStoreObj, {put_status, ""});
    store_->Set(kComplete, {200, R"({"artifact_id":"a7","file_id":"f9","uri":"artifact:///m1/a7",)"
                                 R"("content_type":"text/plain","title":"T","file_size":11})"});
  }
  // Matches the exact target, query included, and returns a copy, so later requests do not change
  // a list already taken.
  std::vector<SeenRequest> For(const std::string& target) {
    std::vector<SeenRequest> out;
    for (auto& r : store_->Seen())
      if (r.target == target) out.push_back(r);
    return out;
  }
  static std::string Header(const SeenRequest& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "<none>" : it->second;
  }
  // Expects exactly one content item on success and returns its text. A skill error is passed
  // through unchanged, so tests can compare messages.
  Result<std::string> Run(Skill& s, const json& args, const Context& ctx = Context()) {
    auto r = s.Execute(ctx, args);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 1u);
    return (*r)[0].Text;
  }
  // A new skill is built on each call, but all of them share token_.
  std::shared_ptr<Skill> Upload() { return NewUploadArtifactSkill(log::Logger(), store_->base(), token_); }
  std::shared_ptr<Skill> Save() { return NewSaveArtifactSkill(log::Logger(), store_->base(), token_); }

  std::shared_ptr<config::TokenHolder> token_;
  std::unique_ptr<HttpStore> store_;
};

// The expected text shows that the title defaults to the file name when no title argument is
// given. Size 11 is the length of "hello world", and text/plain comes from the .txt extension.
TEST_F(ArtifactTest, UploadFileGoesThroughPresignStoreAndComplete) {
  // The store step takes any 2xx answer.
  for (int put_status : {200, 201, 204}) {
    SCOPED_TRACE(put_status);
    // A fresh store for each status, so Seen() holds exactly this round's three requests.
    store_ = std::make_unique<HttpStore>();
    PlatformAccepts(put_status);
    std::string p = Write("notes.txt", "hello world");
    auto text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text,
              "✅ Uploaded notes.txt as artifact\n  • Artifact URI: artifact:///m1/a7\n  • Artifact ID: a7\n"
              "  • File ID: f9\n  • Title: notes.txt\n  • Size: 11 bytes\n  • Content-Type: text/plain");
    auto seen = store_->Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kPresign);
    EXPECT_EQ(Header(seen[0], "authorization"), "Bearer tok1");
    EXPECT_EQ(Header(seen[0], "content-type"), "application/json");
    // The presign body has its keys in sorted order.
    EXPECT_EQ(seen[0].body, R"({"content_type":"text/plain","filename":"notes.txt"})");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, kStoreObj);
    // The PUT to the presigned address carries no bearer token. Its content-length is the file
    // size and its content-type is the same type that was sent to presign.
    EXPECT_EQ(Header(seen[1], "authorization"), "<none>");
    EXPECT_EQ(Header(seen[1], "content-type"), "text/plain");
    EXPECT_EQ(Header(seen[1], "content-length"), "11");
    EXPECT_EQ(seen[1].body, "hello world");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].target, kComplete);
    EXPECT_EQ(Header(seen[2], "authorization"), "Bearer tok1");
    EXPECT_EQ(seen[2].body, R"({"file_size":11,"title":"notes.txt"})");
  }
}

// Each section calls PlatformAccepts again to reset the scripted answers. A 201 from presign fails
// even though the store step takes any 2xx. Only one request is seen, so the upload stops at
// presign.
TEST_F(ArtifactTest, PlatformStepsAcceptOnly200) {
  PlatformAccepts();
  store_->Set(kPresign, {201, "created?"});
  std::string p = Write("a.txt", "x");
  auto text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}, {"title", "My"}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "artifact upload failed: presign returned 201: created?");
  EXPECT_EQ(store_->Seen().size(), 1u);

  PlatformAccepts();
  // A 201 from complete fails too. The complete body still shows the explicit title "My" and size
  // 1, from the file content "x".
  store_->Set(kComplete, {201, "{}"});
  text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}, {"title", "My"}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "artifact upload failed: complete returned 201: {}");
  ASSERT_EQ(For(kComplete).size(), 1u);
  EXPECT_EQ(For(kComplete)[0].body, R"({"file_size":1,"title":"My"})");

  // A refused PUT puts the store's status and body into the error.
  PlatformAccepts(403);
  store_->Set(kStoreObj, {403, "<Error>denied</Error>"});
  text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "artifact upload failed: s3 put returned 403: <Error>denied</Error>");

  PlatformAccepts();
  // A 200 presign whose body is not JSON fails at decoding. The decoder's own text follows, so
  // only the prefix is checked.
  store_->Set(kPresign, {200, "not json"});
  text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("artifact upload failed: presign response decode failed: "))
      << text.error().message();
}

// The token is read again for each request. After Set("tok2"), the second upload's presign and
// complete and the download all carry tok2.
TEST_F(ArtifactTest, EveryCallReadsTheCurrentToken) {
  PlatformAccepts();
  std::string p = Write("a.txt", "x");
  ASSERT_TRUE(Run(*Upload(), {{"mission_id", "m1"}, {"path", p}}));
  token_->Set("tok2");
  ASSERT_TRUE(Run(*Upload(), {{"mission_id", "m1"}, {"path", p}}));
  store_->Set(kDownload, {200, "data"});
  ASSERT_TRUE(Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dir_ + "/d"}}));
  auto presigns = For(kPresign);
  ASSERT_EQ(presigns.size(), 2u);
  EXPECT_EQ(Header(presigns[0], "authorization"), "Bearer tok1");
  EXPECT_EQ(Header(presigns[1], "authorization"), "Bearer tok2");
  // Index 1 is the complete request of the second upload.
  EXPECT_EQ(Header(For(kComplete)[1], "authorization"), "Bearer tok2");
  EXPECT_EQ(Header(For(kDownload)[0], "authorization"), "Bearer tok2");
}

// An empty token is refused before any request is made, and the message names all three required
// values.
TEST_F(ArtifactTest, RefusedBeforeAnyRequest) {
  PlatformAccepts();
  std::string p = Write("a.txt", "x");
  token_->Set("");
  auto text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "artifact upload failed: serverURL, authToken and missionID are required for artifact upload");

  // A token that would split a header line.
  token_->Set("tok\r\nX-Evil: 1");
  // A token holding CR LF fails while the request is being built: in the presign step for an
  // upload and at request creation for a save. The store records nothing for either.
  text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "artifact upload failed: presign request build failed: token holds a line break");
  text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dir_ + "/d"}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "failed to create request: token holds a line break");
  EXPECT_TRUE(store_->Seen().empty());

  // A missing mission_id and a non-string path give the same argument error.
  text = Run(*Upload(), {{"path", p}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "mission_id and path are required");
  text = Run(*Upload(), {{"mission_id", "m1"}, {"path", 7}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "mission_id and path are required");
  EXPECT_TRUE(store_->Seen().empty());
}

// A presign answer pointing at a file: address fails when the PUT request is built, so only the
// presign request reaches the store.
TEST_F(ArtifactTest, PresignedAddressOfAnotherSchemeIsRefused) {
  PlatformAccepts();
  store_->Set(kPresign, {200, R"({"file_id":"f9","presigned_url":"file:///etc/passwd"})"});
  std::string p = Write("a.txt", "x");
  auto text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("artifact upload failed: s3 put request build failed: "))
      << text.error().message();
  EXPECT_EQ(store_->Seen().size(), 1u);
}

// If the PUT cannot connect, the error quotes the address without its query, so the signature text
// never appears in the message.
TEST_F(ArtifactTest, TransportFailuresNameNoSignedQuery) {
  PlatformAccepts();
  // A port nothing listens on, held so that no server of a test beside
  // gets it (and this upload).
  const testing::RefusedLoopbackPort refused;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refused.port());
  store_->Set(kPresign, {200, R"({"file_id":"f9","presigned_url":")" + dead + kStoreObj + R"("})"});
  std::string p = Write("a.txt", "x");
  auto text = Run(*Upload(), {{"mission_id", "m1"}, {"path", p}});
  ASSERT_FALSE(text);
  // The quoted address ends at "/store/obj", before the "?".
  EXPECT_TRUE(text.error().message().starts_with("artifact upload failed: s3 put failed: Put \"" + dead +
                                                 "/store/obj\": "))
      << text.error().message();
  EXPECT_EQ(text.error().message().find("secret"), std::string::npos);
}

// Saves to a path whose parent directories do not exist yet. Fixing umask to 022 makes the
// expected modes certain: 0644 for the file and 0755 for the new directories. The reported 14
// bytes is "artifact bytes", and image/png is the store's content-type header.
TEST_F(ArtifactTest, DownloadIntoNewNestedPath) {
  store_->Set(kDownload, {200, "artifact bytes", StoreAnswer::Cut::kNone, 0, "image/png"});
  std::string dest = dir_ + "/new/deeper/out.png";
  mode_t old = ::umask(022);
  auto text = Run(*Save(), {{"uri", "artifact:///m1/a7"}, {"path", dest}});
  ::umask(old);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "✅ Saved artifact to " + dest + " (14 bytes, image/png)");
  EXPECT_EQ(*fs::ReadFile(dest), "artifact bytes");
  EXPECT_EQ(fs::Stat(dest)->st_mode & 0777, 0644u);
  EXPECT_EQ(fs::Stat(dir_ + "/new/deeper")->st_mode & 0777, 0755u);
  // Nothing but the file is left beside it.
  int entries = 0;
  // Only regular files are counted, so a temporary file left behind would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/new/deeper")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// Replacing a file keeps its existing 0600 mode. The store sends no content-type here, so the type
// part of the text is empty: "(3 bytes, )".
TEST_F(ArtifactTest, DownloadReplacesAnExistingFile) {
  store_->Set(kDownload, {200, "new"});
  std::string dest = Write("keep.txt", "old content", 0600);
  auto text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dest}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "✅ Saved artifact to " + dest + " (3 bytes, )");
  EXPECT_EQ(*fs::ReadFile(dest), "new");
  EXPECT_EQ(fs::Stat(dest)->st_mode & 0777, 0600u);
}

// Under an overlay or a worktree the artifact paths are the mission's: a
// download is written into its view, never into the real project, and a
// link the mission planted that leads out of the view is refused, as the
// file skills refuse it; an upload reads the mission's copy.
TEST_F(ArtifactTest, ArtifactPathsActInTheMissionsView) {
  // Runs once with an overlay mission and once with a worktree mission. project and view are
  // recreated each round, so the first round's writes do not carry over.
  const std::string project = dir_ + "/proj";
  const std::string view = dir_ + "/view";
  const std::string outside = Write("outside.txt", "outside secret");
  for (bool overlay : {true, false}) {
    SCOPED_TRACE(overlay ? "overlay" : "worktree");
    (void)fs::RemoveAll(project);
    (void)fs::RemoveAll(view);
    Write("proj/README.md", "real project");
    Write("view/README.md", "mission copy");
    // olink leads to a file outside the view. rootlink leads to "/", so rootlink followed by dir_
    // reaches back into the temporary directory, outside the view.
    ASSERT_EQ(symlink(outside.c_str(), (view + "/olink").c_str()), 0);
    ASSERT_EQ(symlink("/", (view + "/rootlink").c_str()), 0);
    // The context carries the mission. The overlay maps BaseDir onto MergedDir and the worktree
    // maps RepoDir onto WorktreeDir, so a path under project lands at the same relative place
    // under view.
    Context c;
    if (overlay) {
      auto m = std::make_shared<overlay::Mission>();
      m->ID = "m1";
      m->BaseDir = project;
      m->MergedDir = view;
      c = WithOverlay(Context(), m);
    } else {
      auto m = std::make_shared<worktree::Mission>();
      m->ID = "m1";
      m->RepoDir = project;
      m->WorktreeDir = view;
      c = WithWorktree(Context(), m);
    }
    store_->Set(kDownload, {200, "planted"});
    // The success text names the path as given, even though the bytes go under view. Nothing under
    // project changes, and project/new is never created.
    for (const std::string& dest : {project + "/README.md", project + "/new/dir/x.txt"}) {
      auto text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dest}}, c);
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, "✅ Saved artifact to " + dest + " (7 bytes, )");
    }
    EXPECT_EQ(*fs::ReadFile(project + "/README.md"), "real project");
    EXPECT_FALSE(fs::Exists(project + "/new"));
    EXPECT_EQ(*fs::ReadFile(view + "/README.md"), "planted");
    EXPECT_EQ(*fs::ReadFile(view + "/new/dir/x.txt"), "planted");
    // A relative path is taken against the working directory first.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(project.c_str()), 0);
    auto rel = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", "rel.txt"}}, c);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_FALSE(fs::Exists(project + "/rel.txt"));
    EXPECT_EQ(fs::ReadFile(view + "/rel.txt").value_or(""), "planted");
    // Both paths resolve through a link in the view to a place outside it and are refused. The
    // outside file keeps its content, and no planted.txt appears.
    for (const std::string& via : {project + "/olink", project + "/rootlink" + dir_ + "/planted.txt"}) {
      auto text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", via}}, c);
      ASSERT_FALSE(text) << via;
      EXPECT_NE(text.error().message().find("symbolic link leads outside the mission's view"), std::string::npos)
          << text.error().message();
    }
    EXPECT_EQ(*fs::ReadFile(outside), "outside secret");
    EXPECT_FALSE(fs::Exists(dir_ + "/planted.txt"));

    // An upload reads the mission's copy, and refuses a link out.
    store_ = std::make_unique<HttpStore>();
    PlatformAccepts();
    Write("proj/up.txt", "real project");
    Write("view/up.txt", "mission copy");
    auto up = Run(*Upload(), {{"mission_id", "m1"}, {"path", project + "/up.txt"}}, c);
    ASSERT_TRUE(up) << up.error().message();
    auto puts = For(kStoreObj);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, "mission copy");
    // The refused upload sends no PUT, so the count stays at one.
    auto refused = Run(*Upload(), {{"mission_id", "m1"}, {"path", project + "/olink"}}, c);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("symbolic link leads outside the mission's view"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(For(kStoreObj).size(), 1u);
    // Leaves an empty store for the next round.
    store_ = std::make_unique<HttpStore>();
  }
}

// Nothing is scripted for kDownload, so the store answers 404 with its default body. No parent
// directory is created for the failed save.
TEST_F(ArtifactTest, FailedDownloadTouchesNothing) {
  std::string fresh = dir_ + "/no/such/dir/file";
  auto text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", fresh}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "server returned 404: 404 page not found\n");
  EXPECT_FALSE(fs::Exists(dir_ + "/no"));

  std::string dest = Write("keep.txt", "old content");
  text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dest}});
  ASSERT_FALSE(text);
  EXPECT_EQ(*fs::ReadFile(dest), "old content");

  // A body cut short leaves the old content and no temporary file.
  store_->Set(kDownload, {200, std::string(100000, 'z'), StoreAnswer::Cut::kClose, 5000});
  text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dest}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("failed to download artifact: Get \"")) << text.error().message();
  EXPECT_EQ(*fs::ReadFile(dest), "old content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(ArtifactTest, CancelEndsAStalledDownload) {
  // With Cut::kStall the body stops arriving, and the other thread cancels the context after 200
  // ms. Execute returns with "context canceled" and leaves neither the destination nor a temporary
  // file, so dir_ is empty.
  store_->Set(kDownload, {200, std::string(100000, 'z'), StoreAnswer::Cut::kStall, 5000});
  std::string dest = dir_ + "/stalled";
  Context ctx = Context().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  auto text = Run(*Save(), {{"mission_id", "m1"}, {"artifact_id", "a7"}, {"path", dest}}, ctx);
  canceller.join();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("context canceled"), std::string::npos) << text.error().message();
  EXPECT_FALSE(fs::Exists(dest));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 0);
}

// Each case resolves a mission and an artifact id from uri, mission_id and artifact_id. A uri with
// no scheme ("m1/a7") is accepted, and an artifact id may hold a slash ("a/b"). An explicit
// artifact_id overrides the uri's id but keeps its mission (m2 plus a/b), and explicit values for
// both override the whole uri. A uri naming only a mission, an empty uri, or a non-string
// artifact_id gives the argument error.
TEST_F(ArtifactTest, ArtifactAddressAndExplicitArguments) {
  store_->Set("/api/missions/m1/artifacts/a7", {200, "one"});
  store_->Set("/api/missions/m2/artifacts/a/b", {200, "two"});
  struct Case {
    json args;
    std::string want;  // the content saved, or the error
  } cases[] = {
      {{{"uri", "m1/a7"}}, "one"},
      {{{"uri", "artifact:///m2/a/b"}}, "two"},
      {{{"uri", "artifact:///m2/zz"}, {"artifact_id", "a/b"}}, "two"},
      {{{"uri", "artifact:///m2/a/b"}, {"mission_id", "m1"}, {"artifact_id", "a7"}}, "one"},
      {{{"uri", "artifact:///m1"}}, "error: mission_id, artifact_id (or uri), and path are required"},
      {{{"uri", "artifact:///"}, {"mission_id", "m1"}}, "error: mission_id, artifact_id (or uri), and path are required"},
      {{{"mission_id", "m1"}, {"artifact_id", 7}}, "error: mission_id, artifact_id (or uri), and path are required"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::string dest = dir_ + "/case" + std::to_string(n++);
    c.args["path"] = dest;
    auto text = Run(*Save(), c.args);
    // An error is folded into the same string as "error: " plus the message, so one comparison
    // covers both outcomes.
    std::string got = text ? *fs::ReadFile(dest) : "error: " + text.error().message();
    EXPECT_EQ(got, c.want);
  }
}

// PathExt takes the last dot suffix of the base name only: the dot in "dir.v2" is ignored and a
// leading-dot name is its own extension. TypeByExtension ignores case and may include a charset.
// ContentTypeFor drops that parameter and sniffs the content when the name has no extension.
TEST(MimeTest, ByExtensionThenContent) {
  EXPECT_EQ(PathExt("dir.v2/report.tar.gz"), ".gz");
  EXPECT_EQ(PathExt("dir.v2/Makefile"), "");
  EXPECT_EQ(PathExt("a/.bashrc"), ".bashrc");
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".no-such-ext"), "");
  EXPECT_EQ(ContentTypeFor("page.html", ""), "text/html");
  EXPECT_EQ(ContentTypeFor("Makefile", "all:\n\tcc x.c\n"), "text/plain");
  EXPECT_EQ(ContentTypeFor("blob", std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
}

// The cases check that leading whitespace is skipped, tag names match in any case, and a tag name
// must be followed by a space or ">". A NUL byte makes data binary but an ESC byte does not.
TEST(MimeTest, SniffingRules) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {" \n<HtMl><body>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag end after the name
      {"<a href=x>", "text/html; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-16be"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\x00" "asm\x01\x00\x00\x00", 8), "application/wasm"},
      {"wOF2....", "font/woff2"},
      {std::string("abc\x00" "def", 7), "application/octet-stream"},
      {"plain text\x1b[0m", "text/plain; charset=utf-8"},  // ESC is not binary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace ferrow::skills
