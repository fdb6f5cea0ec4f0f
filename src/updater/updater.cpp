/*
 * Self-update: doUpdate checks the download base, fetches the small manifest, reads its "sha256"
 * string and hashes the executable on disk (the running one, found through /proc/self/exe, unless
 * the settings name one). When the hashes differ, it streams the published build into "<exe>.new",
 * hashing while it writes, then syncs it, compares hashes, renames it over the executable and
 * re-execs with the recorded invocation. SaveInvocation must run before anything edits argv or
 * environ, since the restart replays what Saved() holds. CheckAndUpdate turns every error into one
 * warning and a return.
 */
#include "updater/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <memory>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"
#include "updater/build_base.h"
#include "updater/http.h"

namespace ferrow::updater {
namespace {

// Incremental SHA-256 over OpenSSL's EVP interface, with the context freed along with the object.
// Hex finalizes the digest, so it is called once, after the last Add.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view b) { EVP_DigestUpdate(ctx.get(), b.data(), b.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }
};

// The first 12 characters of a hash (all of a shorter one) and "…".
std::string Short(std::string_view h) { return std::string(h.substr(0, 12)) + "…"; }
// Like Short but without the ellipsis, for error text.
std::string Head(std::string_view h) { return std::string(h.substr(0, 12)); }

// Case is ignored, so a manifest written in uppercase hex still matches the hash of the file on
// disk.
bool SameHash(std::string_view a, std::string_view b) { return text::ToLower(a) == text::ToLower(b); }

// Whether the address after "http://" names a loopback host the way the
// HTTP library will read it: a literal IPv4 address in 127.0.0.0/8, the
// literal IPv6 address ::1, or the name "localhost", then an optional
// numeric port and the end of the authority. Anything else is not taken
// for loopback, also when a looser URL parser would read a loopback host
// into it ("127.0.0.1.evil", "127.0.0.1@evil", percent-encoded dots).
bool IsLoopbackAuthority(std::string_view rest) {
  std::string_view host;
  size_t end;
  // Bracketed IPv6: the host is what lies between the brackets, and end moves past ']'. For
  // "[::1]:8080/x" the host is "::1" and end is 5 before the port is read.
  if (!rest.empty() && rest.front() == '[') {
    end = rest.find(']');
    if (end == std::string_view::npos) return false;
    host = rest.substr(1, end - 1);
    ++end;
  } else {
    end = std::min(rest.find_first_of(":/?#"), rest.size());
    host = rest.substr(0, end);
  }
  // The port is skipped over as digits only; "localhost:80@evil" stops at '@' and is refused by
  // the next check.
  if (end < rest.size() && rest[end] == ':') {
    size_t digits = end + 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    end = digits;
  }
  if (end < rest.size() && std::string_view("/?#").find(rest[end]) == std::string_view::npos) return false;
  if (host.empty()) return false;
  std::string h(host);
  // Safe to read front(): a non-empty host implies a non-empty rest.
  if (rest.front() == '[') {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return text::ToLower(h) == "localhost";
}

bool IsLoopbackBase(std::string_view base) {
  constexpr std::string_view kPrefix = "http://";
  if (base.size() < kPrefix.size() || text::ToLower(base.substr(0, kPrefix.size())) != kPrefix) return false;
  return IsLoopbackAuthority(base.substr(kPrefix.size()));
}

bool IsPlainHTTP(std::string_view base) { return text::ToLower(base.substr(0, 5)) == "http:"; }


// "<executable>.new", created anew: a leftover of a killed download (or
// anything planted there, a symbolic link included) is removed, never
// followed or written through.
Result<int> CreateTemp(const std::string& path) {
  // O_EXCL together with O_NOFOLLOW fails on any existing entry, links included. The entry is
  // unlinked once and the open retried once; an EEXIST on the retry, or any other error, fails.
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0 || ::unlink(path.c_str()) != 0) return Fail(SysError("open", path, errno));
  }
}

// Makes a rename in `dir` durable (best effort).
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// readlink does not NUL-terminate its result and truncates silently, so a result that fills the
// whole buffer is treated as too long.
Result<std::string> RunningExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Replaces the process image; returns only on failure.
Error reexec(const std::string& path, const Invocation& inv) {
  // The pointers point into inv's strings, which must live until execve; inv is the caller's
  // Settings.
  if (inv.argv.empty()) return Error("the start-up arguments were not recorded");
  std::vector<char*> argv, envp;
  for (const auto& a : inv.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : inv.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), envp.data());
  return SysError("fork/exec", path, errno);
}

Invocation& Saved() {
  static Invocation inv;
  return inv;
}

}  // namespace

const char* BuildDownloadBase() { return kBuildDownloadBase; }

std::string BuildName() { return std::string("ferrow-runner-linux-") + gotext::kGoArch; }

// The strings are copied, so later edits to environ or argv do not reach a restart.
void SaveInvocation(int argc, char** argv) {
  Invocation& inv = Saved();
  inv.argv.assign(argv, argv + argc);
  inv.env.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inv.env.emplace_back(*e);
}

const Invocation& SavedInvocation() { return Saved(); }

Settings DefaultSettings(std::string base) {
  Settings s;
  s.base = std::move(base);
  s.restart = SavedInvocation();
  return s;
}

Result<std::string> baseURL(std::string_view base) {
  std::string b(text::TrimSpace(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return Fail(Error("download base URL not configured (build with PUBLIC_DOWNLOADS_URL)"));
  auto u = boost::urls::parse_absolute_uri(b);
  if (!u) return Fail(Errorf("invalid download base URL {}: {}", gotext::Quote(b), u.error().message()));
  std::string scheme = text::ToLower(u->scheme());
  if (scheme != "https" && scheme != "http") {
    return Fail(Errorf("download base URL {} is not an http(s) address", gotext::Quote(b)));
  }
  // The manifest is what vouches for the executable: it must come over TLS.
  if (scheme == "http" && !IsLoopbackBase(b)) {
    return Fail(Errorf("download base URL {} must use https (plain http only on loopback)", gotext::Quote(b)));
  }
  return b + "/";
}

// Reads in 1 MiB chunks, retrying reads interrupted by signals; the descriptor is closed on every
// path.
Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    h.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Hex();
}

Status doUpdate(const Settings& st, const log::Logger& logger) {
  auto base = baseURL(st.base);
  if (!base) return Fail(base.error());
  std::string manifest_url = *base + BuildName() + ".json";
  logger.info("Checking for updates", {log::F("url", manifest_url)});
  GetLimits limits{st.timeout, kMaxManifestSize, IsPlainHTTP(*base)};

  std::string body;
  auto got = Get(manifest_url, limits, [&](std::string_view b) -> Status {
    body.append(b);
    return {};
  });
  // An error before the body means the request itself failed. An error during the body is checked
  // only after the status, so a non-200 answer reports its status even when its body was cut off.
  if (got.err && !got.in_body) return Fail(Wrap(*got.err, "fetch manifest"));
  if (got.status != 200) return Failf("manifest returned {}", got.status);
  if (got.err) return Fail(Wrap(*got.err, "parse manifest"));
  auto manifest = jsonx::Parse(body);
  if (!manifest) return Fail(Wrap(manifest.error(), "parse manifest"));
  if (!manifest->is_object()) return Failf("parse manifest: the manifest is not a JSON object");
  std::string want;
  // A null or missing "sha256" leaves want empty, which the next check refuses.
  if (auto it = manifest->find("sha256"); it != manifest->end() && !it->is_null()) {
    if (!it->is_string()) return Failf("parse manifest: \"sha256\" is not a string");
    want = it->get<std::string>();
  }
  if (want.empty()) return Failf("manifest has empty sha256");

  std::string exe = st.executable;
  if (exe.empty()) {
    auto e = RunningExecutable();
    if (!e) return Fail(Wrap(e.error(), "resolve executable path"));
    exe = *e;
  }
  auto current = hashFile(exe);
  if (!current) return Fail(Wrap(current.error(), "hash current binary"));
  if (SameHash(*current, want)) {
    logger.info("Runner is up to date", {log::F("sha256", Short(*current))});
    return {};
  }

  logger.info("Update available", {log::F("current", Short(*current)), log::F("published", Short(want))});
  std::string binary_url = *base + BuildName();
  logger.info("Downloading update", {log::F("url", binary_url)});

  // The temporary file sits beside the executable, so the rename stays within one directory and
  // file system.
  std::string tmp = exe + ".new";
  int fd = -1;
  std::optional<Error> create_err;
  Sha256 hash;
  limits.max_body = st.max_binary_size;
  // The file is created once the store has answered 200, as the first
  // bytes arrive (or after an empty body).
  auto open_tmp = [&]() -> bool {
    if (fd >= 0) return true;
    auto f = CreateTemp(tmp);
    if (!f) {
      create_err = f.error();
      return false;
    }
    fd = *f;
    return true;
  };
  // A failed create or write returns an error from the callback, which ends the download.
  got = Get(binary_url, limits, [&](std::string_view b) -> Status {
    if (!open_tmp()) return Fail(*create_err);
    hash.Add(b);
    return fs::WriteAll(fd, b, tmp);
  });
  auto drop_tmp = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  };
  // No file was created here, so there is nothing to remove.
  if (create_err) return Fail(Wrap(*create_err, "create temp file"));
  if (got.err && !got.in_body) return Fail(Wrap(*got.err, "download binary"));
  if (got.status != 200) {
    // The file exists only if body bytes arrived before the non-200 status was seen.
    if (fd >= 0) drop_tmp();
    return Failf("download returned {}", got.status);
  }
  if (got.err) {
    drop_tmp();
    return Fail(Wrap(*got.err, "write temp file"));
  }
  // A 200 answer with an empty body never ran the callback; the empty file is made here and then
  // judged by its hash.
  if (!open_tmp()) return Fail(Wrap(*create_err, "create temp file"));
  // On disk before the rename makes it the executable.
  if (::fsync(fd) != 0) {
    Error e = SysError("sync", tmp, errno);
    drop_tmp();
    return Fail(Wrap(e, "write temp file"));
  }
  if (::close(fd) != 0) {
    // Cleared before drop_tmp, so the descriptor whose close failed is not closed a second time.
    fd = -1;
    Error e = SysError("close", tmp, errno);
    drop_tmp();
    return Fail(Wrap(e, "write temp file"));
  }
  fd = -1;

  // The hash covers the bytes as they were received, computed while writing; the file is not read
  // back.
  std::string got_hash = hash.Hex();
  if (!SameHash(got_hash, want)) {
    drop_tmp();
    return Failf("hash mismatch: got {}, want {}", Head(got_hash), Head(want));
  }
  logger.info("Download verified", {log::F("sha256", Short(got_hash))});
  // rename replaces the executable in a single step; on failure the old file stays and the
  // temporary file is removed.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    Error e = Error(ErrorKind::kGeneric, "rename " + tmp + " " + exe + ": " + gotext::ErrnoText(errno), errno);
    drop_tmp();
    return Fail(Wrap(e, "replace binary"));
  }
  SyncDir(path::Dir(exe));

  logger.info("Updated successfully, restarting…");
  // reexec returns only when execve failed, so this error means the executable was already
  // replaced but the restart did not happen.
  return Fail(Wrap(reexec(exe, st.restart), "re-exec"));
}

void CheckAndUpdate(const Settings& settings, const log::Logger& logger) {
  if (auto s = doUpdate(settings, logger); !s) logger.warn("Auto-update skipped", {log::F("error", s.error())});
}

// Uses the base fixed at build time; an empty base fails in baseURL and becomes the warning.
void CheckAndUpdate(const std::string& /*server*/, const log::Logger& logger) {
  CheckAndUpdate(DefaultSettings(BuildDownloadBase()), logger);
}

}  // namespace ferrow::updater
