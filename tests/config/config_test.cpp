/*
 * Tests the runner configuration: parsing connection strings (a ferrowhub URL carrying api_key or
 * token, or a bare JWT whose claims are read without checking the signature), form-decoding of
 * query strings, and the runner key file (generated, loaded, located and persisted). It also
 * covers how Validate chooses between the stored key and the token, and concurrent use of the
 * token holder. B64URL and MakeJWT build unsigned tokens from JSON claims. TempDir and ScopedEnv
 * give a test its own directory and environment and undo both in their destructors.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "config/connstr.h"

namespace ferrow::config {
namespace {

// Unpadded base64url: each byte is shifted into acc and every full six-bit group is emitted. For
// "ab", 0x61 gives group 24 ('Y') with 2 bits left. 0x62 then gives 22 ('W') with 4 bits left, and
// the tail shifts those 4 bits (0010) up by 2 to 8 ('I'), so the result is "YWI". acc is never
// masked, because at most 13 low bits are read at any time.
std::string B64URL(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlpha[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

// The third segment is a fixed text, not a signature, so only a parser that skips verification
// accepts these tokens. The header parameter lets cases drop or change the alg field.
std::string MakeJWT(const json& claims, const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return B64URL(header) + "." + B64URL(claims.dump()) + "." + B64URL("not-a-real-signature");
}

// mkdtemp fills the XXXXXX of the template in place, hence tmpl.data(). The directory sits under
// $TMPDIR, or /tmp when that is unset, and is removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = path::Join(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp", "cfgtest-XXXXXX");
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { (void)fs::RemoveAll(dir_); }
  const std::string& path() const { return dir_; }
  std::string file(std::string_view name) const { return path::Join(dir_, name); }

 private:
  std::string dir_;
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is kept only when the variable was set, so the destructor can tell restoring
  // from unsetting. A null value unsets the variable for the scope. name_ keeps the pointer, so
  // the name must outlive the object, as the string literals here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// --- Connection string and token claims ---

struct ConnCase {
  std::string name;
  std::string input;
  std::string error = {};  // empty: success
  std::string auth_type = {};
  std::string server = {};
  std::string mission = {};
  std::string runner_id = {};
  bool runner_create = false;
};

TEST(ParseConnectionString, Table) {
  // From these tokens the tests derive the server URL. For runner_create, trailing slashes are cut
  // and /ws/runner is appended, so one or two slashes give the same URL. mission_connect keeps a
  // URL already ending in /ws/runner and takes the mission and runner ids. Any other subject means
  // token auth, with server_url kept as it stands.
  std::string create_slash = MakeJWT({{"sub", "runner_create"}, {"server_url", "wss://hub.example.com/"}});
  std::string create_slashes = MakeJWT({{"sub", "runner_create"}, {"server_url", "wss://hub.example.com//"}});
  std::string connect_runner =
      MakeJWT({{"sub", "mission_connect"}, {"server_url", "wss://hub.example.com/ws/runner"},
               {"mission_id", "m1"}, {"runner_id", "r1"}});
  std::string connect_no_server = MakeJWT({{"sub", "mission_connect"}, {"mission_id", "m1"}});
  std::string other = MakeJWT({{"sub", "user"}, {"mission_id", "m2"}, {"server_url", "ws://h:8000/"}});
  // With api_key the server parameter is required and non-empty, and an unescaped server is taken
  // as given. The host must be exactly "connect", with no port; user info before '@' is not part
  // of it. Errors are compared word for word, including the parser's wording for bad tokens and
  // URLs.
  std::vector<ConnCase> cases = {
      {"api key and server", "ferrowhub://connect?api_key=k&server=wss%3A%2F%2Fhub.example.com", "", "runner",
       "wss://hub.example.com"},
      {"api key unescaped", "ferrowhub://connect?server=wss://h.example/x&api_key=a%2Bb+c", "", "runner",
       "wss://h.example/x"},
      {"api key without server", "ferrowhub://connect?api_key=k",
       "connection string with api_key requires 'server' parameter"},
      {"api key with empty server", "ferrowhub://connect?api_key=k&server=",
       "connection string with api_key requires 'server' parameter"},
      {"wrong host", "ferrowhub://join?api_key=k&server=x",
       "invalid connection string host: expected 'connect', got 'join'"},
      {"host with port", "ferrowhub://connect:80?api_key=k&server=x",
       "invalid connection string host: expected 'connect', got 'connect:80'"},
      {"user info is not the host", "ferrowhub://u@connect?api_key=k&server=x", "", "runner", "x"},
      {"no credential", "ferrowhub://connect?foo=bar", "connection string missing 'token' or 'api_key' parameter"},
      {"empty", "", "connection string is empty"},
      {"token param, create, trailing slash", "ferrowhub://connect?token=" + create_slash, "", "runner",
       "wss://hub.example.com/ws/runner", "", "", true},
      {"trailing slashes cut", "ferrowhub://connect?token=" + create_slashes, "", "runner",
       "wss://hub.example.com/ws/runner", "", "", true},
      {"connect keeps /ws/runner", connect_runner, "", "runner", "wss://hub.example.com/ws/runner", "m1", "r1"},
      {"connect without server_url", connect_no_server, "JWT missing server_url claim"},
      {"other subject is token mode", other, "", "token", "ws://h:8000/", "m2"},
      {"not a JWT", "abc", "failed to parse connection token: token is malformed: token contains an invalid number of segments"},
      {"bad header base64", "a=b.c.d", "failed to parse connection token: token is malformed: could not base64 decode header: illegal base64 data at input byte 1"},
      {"no algorithm", MakeJWT({{"sub", "x"}}, R"({"typ":"JWT"})"),
       "failed to parse connection token: token is unverifiable: signing method (alg) is unspecified"},
      {"unknown algorithm", MakeJWT({{"sub", "x"}}, R"({"alg":"XX1"})"),
       "failed to parse connection token: token is unverifiable: signing method (alg) is unavailable"},
      {"claims not JSON", B64URL(R"({"alg":"HS256"})") + "." + B64URL("{nope") + ".sig",
       "failed to parse connection token: token is malformed: could not JSON decode claim"},
      {"control character", "ferrowhub://connect?token=a\nb",
       "invalid connection string URL: net/url: invalid control character in URL"},
      {"bad port", "ferrowhub://connect:x?token=t", "invalid connection string URL: invalid port \":x\" after host"},
  };
  // A success case checks all five fields, so any field a case leaves out is asserted to stay
  // empty or false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ConnectionString = c.input;
    auto s = cfg.ParseConnectionString();
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(cfg.AuthType, c.auth_type);
    EXPECT_EQ(cfg.ServerURL, c.server);
    EXPECT_EQ(cfg.MissionID, c.mission);
    EXPECT_EQ(cfg.RunnerID, c.runner_id);
    EXPECT_EQ(cfg.RunnerCreate, c.runner_create);
  }
}

// The api_key is form-decoded ("%2B" to '+', '+' to a space). A token becomes the whole
// credential, and the "#frag" fragment is not part of it.
TEST(ParseConnectionString, CredentialsStayIntact) {
  Config cfg;
  cfg.ConnectionString = "ferrowhub://connect?api_key=a%2Bb+c&server=wss://h";
  ASSERT_TRUE(cfg.ParseConnectionString());
  EXPECT_EQ(cfg.AuthString, "a+b c");

  std::string token = MakeJWT({{"sub", "user"}, {"mission_id", "m"}, {"server_url", "ws://h"}});
  cfg = Config();
  cfg.ConnectionString = "ferrowhub://connect?token=" + token + "#frag";
  ASSERT_TRUE(cfg.ParseConnectionString());
  EXPECT_EQ(cfg.AuthString, token);  // the token itself is the credential
}

// These inputs fail at different stages: a bad port, a space in the host, a trailing DEL
// character, and a string that is not a JWT. No resulting message may contain the token text.
TEST(ParseConnectionString, ErrorsNeverRepeatTheCredential) {
  for (std::string input : {"ferrowhub://connect:x?token=SECRET123", "ferrowhub://co nnect?token=SECRET123",
                            "ferrowhub://connect?token=SECRET123\x7f", "SECRET123"}) {
    Config cfg;
    cfg.ConnectionString = input;
    auto s = cfg.ParseConnectionString();
    ASSERT_FALSE(s) << input;
    EXPECT_EQ(s.error().message().find("SECRET123"), std::string::npos) << s.error().message();
  }
}

// Known claims must have the right JSON type; aud may be a string or an array of strings, and null
// and unknown claims are accepted. A wrong type, or claims that are not an object, makes decoding
// fail. The second part checks that aud, user_id, client_type and runner_id are copied into the
// result.
TEST(DecodeClaimsUnverified, ClaimTypes) {
  struct Case {
    json claims;
    bool ok;
  };
  std::vector<Case> cases = {
      {{{"sub", "s"}, {"aud", "one"}, {"exp", 1700000000}, {"iat", 1.5}, {"org_id", nullptr}}, true},
      {{{"sub", "s"}, {"aud", json::array({"a", "b"})}, {"extra", {{"x", 1}}}}, true},
      {{{"sub", 5}}, false},
      {{{"mission_id", json::array()}}, false},
      {{{"exp", "tomorrow"}}, false},
      {{{"aud", json::array({1})}}, false},
      {json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims.dump());
    auto r = DecodeClaimsUnverified(MakeJWT(c.claims));
    EXPECT_EQ(r.has_value(), c.ok);
  }
  auto r = DecodeClaimsUnverified(MakeJWT({{"sub", "s"}, {"aud", json::array({"a", "b"})}, {"user_id", "u"},
                                           {"client_type", "runner"}, {"runner_id", "r"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->UserID, "u");
  EXPECT_EQ(r->ClientType, "runner");
  EXPECT_EQ(r->RunnerID, "r");
}

// An empty signature segment is accepted and newlines inside a segment are skipped. '=' padding
// and the standard alphabet's '+' are refused.
TEST(DecodeClaimsUnverified, Base64URLEdges) {
  std::string h = B64URL(R"({"alg":"none"})");
  std::string c = B64URL(R"({"sub":"a?>b"})");  // needs '-' or '_' characters
  EXPECT_TRUE(DecodeClaimsUnverified(h + "." + c + "."));
  EXPECT_TRUE(DecodeClaimsUnverified(h + "\n." + c + ".x"));  // line ends are skipped
  EXPECT_FALSE(DecodeClaimsUnverified(h + "=." + c + ".x"));  // padding is refused
  std::string lone = c;
  while (lone.size() % 4 != 1) lone += 'A';
  EXPECT_FALSE(DecodeClaimsUnverified(h + "." + lone + ".x"));  // a lone sixth-bit group
  EXPECT_FALSE(DecodeClaimsUnverified(h + "+." + c + ".x"));  // standard alphabet is refused
}

// The first value of the key among the pairs that decode wins. A pair with a bad escape or a ';'
// is skipped, not fatal. '+' is a space, empty pairs are ignored, a key without '=' gives "", and
// the key itself is decoded before comparison.
TEST(QueryGet, FormDecoding) {
  EXPECT_EQ(QueryGet("a=1&a=2", "a"), "1");
  EXPECT_EQ(QueryGet("a=%zz&a=2", "a"), "2");     // a pair that does not decode is skipped
  EXPECT_EQ(QueryGet("a=1;b&a=3", "a"), "3");     // so is a pair with ';'
  EXPECT_EQ(QueryGet("&&a&b=x+y%21", "b"), "x y!");
  EXPECT_EQ(QueryGet("a", "a"), "");
  EXPECT_EQ(QueryGet("k%20y=v", "k y"), "v");
}

// --- Key file ---

TEST(RunnerKey, Format) {
  // Eight keys must each be 70 characters, start with kRunnerKeyPrefix, end in lowercase hex, and
  // all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string k = generateRunnerKey();
    ASSERT_EQ(k.size(), 70u);
    EXPECT_EQ(k.substr(0, kRunnerKeyPrefix.size()), kRunnerKeyPrefix);
    for (char c : k.substr(kRunnerKeyPrefix.size())) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// The content is trimmed, and text before the first colon becomes StoredRunnerID, even when the
// rest is too short. A leading colon stays part of the key. A key under 16 characters, an empty
// file or a missing file is no error: a key is generated and RunnerKeyExisted stays false.
TEST(LoadRunnerKey, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string stored_id;
    std::string key;  // empty: a generated key is expected
    bool existed;
  };
  std::vector<Case> cases = {
      {"id and key with blanks", " abc:0123456789abcdef \n", "abc", "0123456789abcdef", true},
      {"short key keeps the id", "abc:short", "abc", "", false},
      {"leading colon is part of the key", ":0123456789abcdef", "", ":0123456789abcdef", true},
      {"bare key", "fhrun_0123456789abcdef0123", "", "fhrun_0123456789abcdef0123", true},
      {"fifteen characters are too short", "0123456789abcde", "", "", false},
      {"key with colons", "r1:abc:0123456789abcdef", "r1", "abc:0123456789abcdef", true},
      {"empty file", "", "", "", false},
      {"missing file", std::nullopt, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg;
    cfg.KeyFile = dir.file("key");
    if (c.content) {
      ASSERT_TRUE(fs::WriteFile(cfg.KeyFile, *c.content, 0600));
    }
    ASSERT_TRUE(cfg.loadRunnerKey());
    EXPECT_EQ(cfg.StoredRunnerID, c.stored_id);
    EXPECT_EQ(cfg.RunnerKeyExisted, c.existed);
    if (c.key.empty()) {
      EXPECT_EQ(cfg.RunnerKey.size(), 70u);
      EXPECT_EQ(cfg.RunnerKey.substr(0, kRunnerKeyPrefix.size()), kRunnerKeyPrefix);
    } else {
      EXPECT_EQ(cfg.RunnerKey, c.key);
    }
  }
}

// A directory at KeyFile is treated as no file: no error, and a generated key.
TEST(LoadRunnerKey, NonRegularFileIsIgnored) {
  TempDir dir;
  Config cfg;
  cfg.KeyFile = dir.path();  // a directory
  ASSERT_TRUE(cfg.loadRunnerKey());
  EXPECT_FALSE(cfg.RunnerKeyExisted);
  EXPECT_EQ(cfg.RunnerKey.size(), 70u);
}

// An explicit KeyFile wins over the kKeyFileEnv variable. An empty variable counts as unset and
// falls back to $HOME/.ferrow-runner/key. With neither the variable nor HOME the call fails.
TEST(ResolveKeyFile, Precedence) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv env(kKeyFileEnv, "/env/key");
    Config cfg;
    EXPECT_EQ(*cfg.ResolveKeyFile(), "/env/key");
    cfg.KeyFile = "/flag/key";
    EXPECT_EQ(*cfg.ResolveKeyFile(), "/flag/key");
  }
  {
    ScopedEnv env(kKeyFileEnv, "");
    Config cfg;
    EXPECT_EQ(*cfg.ResolveKeyFile(), "/home/someone/.ferrow-runner/key");
  }
  ScopedEnv env(kKeyFileEnv, nullptr);
  ScopedEnv nohome("HOME", nullptr);
  Config cfg;
  auto r = cfg.ResolveKeyFile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "$HOME is not defined");
}

// Expects "id:key" at mode 0600, missing parent directories created at 0700, and StoredRunnerID
// and RunnerKeyExisted updated in memory to match.
TEST(PersistRunnerKey, WritesPrivateFileAtomically) {
  TempDir dir;
  Config cfg;
  cfg.KeyFile = path::Join(dir.path(), "a/b/key");
  cfg.RunnerKey = "fhrun_00112233445566778899";
  ASSERT_TRUE(cfg.PersistRunnerKey("r-1"));
  EXPECT_EQ(*fs::ReadFile(cfg.KeyFile), "r-1:fhrun_00112233445566778899");  // no line end
  EXPECT_EQ(fs::Stat(cfg.KeyFile)->st_mode & 0777, 0600u);
  EXPECT_EQ(fs::Stat(path::Join(dir.path(), "a/b"))->st_mode & 0777, 0700u);
  EXPECT_EQ(fs::Stat(path::Join(dir.path(), "a"))->st_mode & 0777, 0700u);
  EXPECT_EQ(cfg.StoredRunnerID, "r-1");
  EXPECT_TRUE(cfg.RunnerKeyExisted);

  // Replacing it leaves no temporary file behind, and the next load reads it back.
  cfg.RunnerKey = "fhrun_ffeeddccbbaa99887766";
  ASSERT_TRUE(cfg.PersistRunnerKey("r-2"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path::Join(dir.path(), "a/b"))) ++entries;
  EXPECT_EQ(entries, 1);
  Config again;
  again.KeyFile = cfg.KeyFile;
  ASSERT_TRUE(again.loadRunnerKey());
  EXPECT_EQ(again.StoredRunnerID, "r-2");
  EXPECT_EQ(again.RunnerKey, "fhrun_ffeeddccbbaa99887766");
}

// A key file kept elsewhere through a symbolic link (a dotfiles or secrets
// directory) is read through the link, and written through it: the file it
// names gets the key and keeps its mode, the link stays a link. Relative
// links, a chain of links and a link to a file not made yet all lead there;
// a loop of links is an error.
TEST(PersistRunnerKey, WritesThroughASymbolicLinkAndKeepsIt) {
  TempDir dir;
  ASSERT_TRUE(fs::MkdirAll(dir.file("home/.ferrow-runner"), 0700));
  ASSERT_TRUE(fs::MkdirAll(dir.file("secrets"), 0700));
  ASSERT_TRUE(fs::WriteFile(dir.file("secrets/key"), "r-0:fhrun_00000000000000000000", 0640));
  ASSERT_EQ(::chmod(dir.file("secrets/key").c_str(), 0640), 0);
  struct Case {
    std::string what, link, points_to, target;  // target: the file that gets the key
  } cases[] = {
      {"absolute", "home/.ferrow-runner/key", dir.file("secrets/key"), "secrets/key"},
      {"relative", "home/.ferrow-runner/rel", "../../secrets/key", "secrets/key"},
      {"chain", "home/.ferrow-runner/chain", "rel", "secrets/key"},
      {"dangling", "home/.ferrow-runner/new", "../../secrets/new", "secrets/new"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::symlink(c.points_to.c_str(), dir.file(c.link).c_str()), 0);
    Config cfg;
    cfg.KeyFile = dir.file(c.link);
    // Each case writes a different key, so reading the target shows this case wrote it, not an
    // earlier case that shared secrets/key.
    cfg.RunnerKey = "fhrun_" + std::to_string(++n) + "1122334455667788";
    ASSERT_TRUE(cfg.PersistRunnerKey("r-1"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(*fs::ReadFile(dir.file(c.target)), "r-1:" + cfg.RunnerKey);
    // An existing target keeps its 0640 mode. Only the dangling case, where the file is created,
    // gets 0600.
    EXPECT_EQ(fs::Stat(dir.file(c.target))->st_mode & 0777, c.what == "dangling" ? 0600u : 0640u);
    Config again;
    again.KeyFile = cfg.KeyFile;
    ASSERT_TRUE(again.loadRunnerKey());
    EXPECT_EQ(again.RunnerKey, cfg.RunnerKey);
  }
  // loop-a and loop-b name each other, so resolving either never ends, and the error must carry
  // the kernel's text for that.
  ASSERT_EQ(::symlink("loop-b", dir.file("home/.ferrow-runner/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.file("home/.ferrow-runner/loop-b").c_str()), 0);
  Config cfg;
  cfg.KeyFile = dir.file("home/.ferrow-runner/loop-a");
  cfg.RunnerKey = "k";
  auto s = cfg.PersistRunnerKey("r");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("too many levels of symbolic links"), std::string::npos) << s.error().message();
}

// A regular file where a parent directory should be fails at directory creation, naming that path.
// A directory at KeyFile fails at the write. Neither failure changes RunnerKeyExisted or
// StoredRunnerID.
TEST(PersistRunnerKey, Failures) {
  TempDir dir;
  ASSERT_TRUE(fs::WriteFile(dir.file("file"), "x", 0600));
  Config cfg;
  cfg.RunnerKey = "k";
  cfg.KeyFile = dir.file("file/sub/key");
  auto s = cfg.PersistRunnerKey("r");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("persist runner key: create dir " + dir.file("file/sub") + ": ", 0), 0u)
      << s.error().message();
  EXPECT_FALSE(cfg.RunnerKeyExisted);

  cfg.KeyFile = dir.path();  // a directory cannot be replaced by the key
  s = cfg.PersistRunnerKey("r");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("persist runner key: write file: ", 0), 0u) << s.error().message();
  EXPECT_EQ(cfg.StoredRunnerID, "");
}

// --- Validate ---

TEST(Validate, StoredKeyOfTheNamedRunnerReplacesTheToken) {
  TempDir dir;
  std::string token = MakeJWT({{"sub", "runner_create"}, {"runner_id", "abc"}, {"server_url", "wss://h"}});
  ASSERT_TRUE(fs::WriteFile(dir.file("key"), "abc:0123456789abcdef\n", 0600));
  Config cfg;
  cfg.KeyFile = dir.file("key");
  cfg.ConnectionString = token;
  ASSERT_TRUE(cfg.Validate());
  EXPECT_TRUE(cfg.IsRunnerMode());
  EXPECT_EQ(cfg.AuthString, "0123456789abcdef");
  EXPECT_FALSE(cfg.RunnerCreate);
  ASSERT_NE(cfg.RESTAuthTokenHolder, nullptr);
  EXPECT_EQ(cfg.RESTAuthTokenHolder->Get(), token);
  EXPECT_EQ(cfg.ServerURL, "wss://h/ws/runner");
}

// With another runner's key or an unnamed one, runner_create keeps its creation flow: a new key
// replaces the stored one and the token stays the credential.
TEST(Validate, CreateWithAnotherRunnersKeyGetsANewKey) {
  for (std::string content : {"other:0123456789abcdef", "0123456789abcdef"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    ASSERT_TRUE(fs::WriteFile(dir.file("key"), content, 0600));
    Config cfg;
    cfg.KeyFile = dir.file("key");
    std::string token = MakeJWT({{"sub", "runner_create"}, {"runner_id", "abc"}, {"server_url", "wss://h"}});
    cfg.ConnectionString = token;
    ASSERT_TRUE(cfg.Validate());
    EXPECT_NE(cfg.RunnerKey, "0123456789abcdef");
    EXPECT_EQ(cfg.RunnerKey.size(), 70u);
    EXPECT_TRUE(cfg.RunnerCreate);
    EXPECT_EQ(cfg.AuthString, token);
  }
}

// mission_connect makes no swap: the stored key is loaded as is and the connection string stays
// AuthString.
TEST(Validate, MissionConnectWithOtherKeyKeepsIt) {
  TempDir dir;
  ASSERT_TRUE(fs::WriteFile(dir.file("key"), "other:0123456789abcdef", 0600));
  Config cfg;
  cfg.KeyFile = dir.file("key");
  cfg.ConnectionString = MakeJWT({{"sub", "mission_connect"}, {"runner_id", "abc"}, {"server_url", "wss://h"}});
  ASSERT_TRUE(cfg.Validate());
  EXPECT_EQ(cfg.RunnerKey, "0123456789abcdef");
  EXPECT_EQ(cfg.AuthString, cfg.ConnectionString);
}

// Each case starts from a default Config, whose ServerURL is enough unless a case clears it.
// KeyFile names a file that never exists, so no real key is read. Auth types match in any letter
// case, and connection string errors come back with an "invalid connection string: " prefix.
TEST(Validate, Table) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"mission mode ok", [](Config& c) { c.MissionID = "m"; c.AuthString = "a"; }, ""},
      {"auth type in upper case", [](Config& c) { c.MissionID = "m"; c.AuthString = "a"; c.AuthType = "CLERK"; }, ""},
      {"token auth type", [](Config& c) { c.MissionID = "m"; c.AuthString = "a"; c.AuthType = "Token"; }, ""},
      {"unknown auth type", [](Config& c) { c.MissionID = "m"; c.AuthString = "a"; c.AuthType = "oauth"; },
       "auth-type must be 'api', 'clerk', or 'token'"},
      {"no mission", [](Config& c) { c.AuthString = "a"; },
       "mission-id is required (provide via --connect or --mission-id)"},
      {"no auth", [](Config& c) { c.MissionID = "m"; }, "auth is required (provide via --connect or --auth)"},
      {"no server", [](Config& c) { c.MissionID = "m"; c.AuthString = "a"; c.ServerURL = ""; },
       "server is required (provide via --connect or --server)"},
      {"runner mode without key or auth",
       [](Config& c) { c.AuthType = "runner"; },
       "api_key is required for runner mode"},
      {"runner mode without server",
       [](Config& c) { c.AuthType = "runner"; c.AuthString = "k"; c.ServerURL = ""; },
       "server is required for runner mode"},
      {"bad connection string", [](Config& c) { c.ConnectionString = "ferrowhub://join?token=x"; },
       "invalid connection string: invalid connection string host: expected 'connect', got 'join'"},
      {"token mode from a token", [](Config& c) {
         c.ConnectionString = MakeJWT({{"sub", "u"}, {"mission_id", "m"}, {"server_url", "wss://h"}}); }, ""},
      {"token mode without mission", [](Config& c) {
         c.ConnectionString = MakeJWT({{"sub", "u"}, {"server_url", "wss://h"}}); },
       "mission-id is required (provide via --connect or --mission-id)"},
      {"token mode without server", [](Config& c) {
         c.ConnectionString = MakeJWT({{"sub", "u"}, {"mission_id", "m"}}); },
       "server is required (provide via --connect or --server)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.KeyFile = dir.file("none");
    c.setup(cfg);
    auto s = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// The writer flips between two 16-character tokens 2000 times while this thread reads. Every read
// must be one whole token, never a mix.
TEST(TokenHolder, ConcurrentReadersSeeWholeTokens) {
  auto h = NewTokenHolder("aaaaaaaaaaaaaaaa");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) h->Set(i % 2 ? "bbbbbbbbbbbbbbbb" : "aaaaaaaaaaaaaaaa");
    stop = true;
  });
  while (!stop) {
    std::string t = h->Get();
    ASSERT_TRUE(t == "aaaaaaaaaaaaaaaa" || t == "bbbbbbbbbbbbbbbb");
  }
  writer.join();
}

}  // namespace
}  // namespace ferrow::config
