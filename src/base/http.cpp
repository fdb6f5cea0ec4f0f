/*
 * Performs HTTP requests through a libcurl that is loaded with dlopen at first use. Curl()
 * resolves the needed functions into a CurlAPI table once per process. Each Client owns a Shared
 * curl share for connections and DNS lookups. Client::Do builds one easy handle per request and
 * drives it with a multi handle, so a cancelled Context can wake the loop, and it collects
 * headers, status and body through callbacks writing into a Transfer on its stack. Call wraps a
 * process-wide Client, prefixes errors with the method and a URL stripped of query and
 * credentials, and sends the body either to memory or, for one chosen status, to a caller's sink,
 * each with its own limit.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::http {
namespace {

// libcurl is opened on the first request rather than linked: loading it maps
// and relocates a chain of TLS, LDAP, SSH and IDN libraries that a runner
// making no HTTP request would otherwise keep resident (about 4 MiB) for its
// whole life. Only the functions below are used, through this table.
#define FERROW_CURL_FUNCTIONS(X)                                                                             \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(multi_init) \
  X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup)   \
  X(multi_info_read) X(share_init) X(share_setopt) X(share_cleanup) X(slist_append) X(slist_free_all)

// One pointer per listed function, typed from curl's own declaration, so the table and the loader
// below always cover the same list.
struct CurlAPI {
#define FERROW_CURL_POINTER(name) decltype(&curl_##name) name = nullptr;
  FERROW_CURL_FUNCTIONS(FERROW_CURL_POINTER)
#undef FERROW_CURL_POINTER
};

// The table, loaded and initialised once; the error says why it is missing.
const Result<CurlAPI>& Curl() {
  // Initialised once, even with concurrent callers. A failure is cached too, so later calls return
  // the same error without loading again.
  static const Result<CurlAPI> api = []() -> Result<CurlAPI> {
    // RTLD_NOW resolves every symbol at load; RTLD_LOCAL keeps curl's symbols out of the process's
    // global lookup.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return Fail(Error(ErrorKind::kClosed, std::string("http: cannot load libcurl: ") + (why ? why : "unknown error")));
    }
    CurlAPI a;
// The first missing symbol ends the load with an error naming it.
#define FERROW_CURL_LOAD(name)                                                                   \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(lib, "curl_" #name));                      \
  if (a.name == nullptr) return Fail(Error(ErrorKind::kClosed, "http: libcurl lacks curl_" #name));
    FERROW_CURL_FUNCTIONS(FERROW_CURL_LOAD)
#undef FERROW_CURL_LOAD
    // The library stays loaded to the end of the process.
    if (CURLcode c = a.global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
      return Fail(Error(ErrorKind::kClosed, std::string("http: libcurl initialisation failed: ") + a.easy_strerror(c)));
    }
    return a;
  }();
  return api;
}

// ASCII case-insensitive comparison. The bytes are cast to unsigned char so tolower receives valid
// values.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// What one transfer collects, reached from curl's callbacks.
struct Transfer {
  // These point at Do's arguments and locals; a Transfer lives on Do's stack and is valid only
  // during that call.
  const CurlAPI* api = nullptr;
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const BodyFn* on_body = nullptr;
  const Context* ctx = nullptr;
  Response resp;
  // The status is read once, at the first body chunk, so a body callback already sees it.
  bool status_seen = false;
  bool stopped = false;   // the body callback asked to stop
  bool too_large = false;
};

// Called once per header line. Returning anything other than size * n would abort the transfer.
// Names are lower-cased and values trimmed. Lines with no colon or an empty name, such as the
// blank line ending the headers, are skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  line = text::TrimRightSpace(line);
  // Only the headers of the final response remain.
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): start over.
    t->resp.headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string name = text::ToLower(line.substr(0, colon));
  std::string value(text::TrimSpace(line.substr(colon + 1)));
  t->resp.headers.push_back(Header{std::move(name), std::move(value)});
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->status_seen) {
    long code = 0;
    t->api->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->resp.status = static_cast<int>(code);
    t->status_seen = true;
  }
  // With a body callback, nothing is stored here and max_body is not applied.
  if (t->on_body != nullptr && *t->on_body) {
    if (!(*t->on_body)(t->resp, std::string_view(data, len))) {
      t->stopped = true;
      return 0;  // ends the transfer
    }
    return len;
  }
  // Returning 0 makes curl end the transfer with a write error; `too_large` lets Do report the
  // real reason. Example: with max_body 10, 8 bytes held and a 4-byte chunk, the chunk is refused.
  if (t->resp.body.size() + len > t->req->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer, so cancellation is noticed even between wakeups.
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  // Returns the first match, compared case-insensitively, or null when the header is absent.
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The connection and name caches shared by a Client's requests, with the
// locks curl asks for when several threads use one share.
struct Client::Shared {
  const CurlAPI* api = nullptr;  // null when libcurl is missing
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    const auto& loaded = Curl();
    // A missing libcurl leaves `api` null, and Do then returns Curl()'s error. A null share means
    // requests run without shared caches.
    if (!loaded) return;
    api = &*loaded;
    share = api->share_init();
    if (share == nullptr) return;
    // The captureless lambdas are turned into plain function pointers with '+', as the C interface
    // needs. USERDATA gives them `this`, which stays fixed because Client holds Shared through a
    // unique_ptr.
    api->share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Shared*>(u)->locks[d].lock();
    });
    api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Shared*>(u)->locks[d].unlock();
    });
    api->share_setopt(share, CURLSHOPT_USERDATA, this);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    if (share != nullptr) api->share_cleanup(share);
  }
};

Client::Client() : shared_(std::make_unique<Shared>()) {}

Client::~Client() = default;

// With no body callback, the body is kept in memory up to req.max_body.
Result<Response> Client::Do(const Context& ctx, const Request& req) const { return Do(ctx, req, BodyFn{}); }

Result<Response> Client::Do(const Context& ctx, const Request& req, const BodyFn& on_body) const {
  if (ctx.done()) return Fail(ctx.err());
  // CR and LF are rejected in the method, URL and headers, and ':' in header names, so each value
  // stays on exactly one line. This check runs before any handle is made.
  auto has_break = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  if (has_break(req.method) || has_break(req.url)) return Fail(Error("invalid request line"));
  for (const auto& h : req.headers) {
    if (h.name.empty() || has_break(h.name) || h.name.find(':') != std::string::npos || has_break(h.value)) {
      return Fail(Error("invalid header field " + gotext::Quote(h.name)));
    }
  }
  if (shared_->api == nullptr) return Fail(Curl().error());
  const CurlAPI& api = *shared_->api;
  CURL* easy = api.easy_init();
  if (easy == nullptr) return Fail(Error(ErrorKind::kClosed, "http: cannot create a transfer"));
  CURLM* multi = api.multi_init();
  // The easy handle is released here because the cleanup at the end is not reached on this path.
  if (multi == nullptr) {
    api.easy_cleanup(easy);
    return Fail(Error(ErrorKind::kClosed, "http: cannot create a transfer"));
  }
  Transfer t;
  t.api = &api;
  t.easy = easy;
  t.req = &req;
  t.on_body = &on_body;
  t.ctx = &ctx;

  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) {
    std::string line = h.name + ": " + h.value;
    headers = api.slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = api.slist_append(headers, "Expect:");

  // Zeroed so that an empty first byte means curl wrote no detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Both the first request and any redirect are limited to http and https; `redirect_https_only`
  // narrows redirects to https.
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_https_only ? "https" : "http,https");
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which matters in threaded programs.
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_USERAGENT, "ferrow-runner");
  // Credentials of our own headers stay with the first host.
  api.easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  api.easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The empty text asks for every encoding curl supports and has curl decode the body.
  api.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    api.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Keep the method across redirects rather than turning it into GET.
    api.easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // A POST always gets a body, even an empty one; other methods only when non-empty. curl does
    // not copy POSTFIELDS, so req.body must outlive the transfer, which it does.
    if (req.method == "POST" || !req.body.empty()) {
      api.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  api.easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // Zero or negative leaves curl's default.
  if (req.connect_timeout.count() > 0) {
    api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.timeout.count() > 0) api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.insecure_skip_verify) {
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  api.multi_add_handle(multi, easy);
  // Cancellation wakes the transfer loop at once; the registration ends
  // (waiting for a running callback) before the multi handle goes.
  CancelRegistration reg = ctx.on_cancel([&api, multi] { api.multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each round runs the transfers, drains finished messages, checks the Context, then waits at
  // most 1000 ms for activity or a wakeup.
  while (!finished) {
    int running = 0;
    CURLMcode mc = api.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // A multi-level error is recorded as CURLE_FAILED_INIT and ends the loop.
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = api.multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    api.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.reset();
  // Covers responses that produced no body chunk, such as HEAD, an empty body or a failure.
  if (!t.status_seen) {
    long code = 0;
    api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
  }
  // The header list is freed after the easy handle, since curl uses it until then.
  api.multi_remove_handle(multi, easy);
  api.multi_cleanup(multi);
  api.easy_cleanup(easy);
  api.slist_free_all(headers);

  // Outcomes are tried in order: a stop asked by the body callback counts as success with what was
  // gathered, then a finished transfer, then cancellation, then the body limit. Anything else is
  // reported with curl's text, as a timeout kind for CURLE_OPERATION_TIMEDOUT.
  if (t.stopped) return std::move(t.resp);
  if (result == CURLE_OK) return std::move(t.resp);
  if (ctx.done()) return Fail(ctx.err());
  if (t.too_large) {
    return Fail(Error(ErrorKind::kClosed, "response body larger than " + std::to_string(req.max_body) + " bytes"));
  }
  std::string what = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.easy_strerror(result));
  what = std::string(text::TrimRightSpace(what));
  return Fail(Error(result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kClosed, what));
}

std::string ShownURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string out(url);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    size_t host = scheme + 3;
    size_t end = url.find('/', host);
    std::string_view authority = url.substr(host, end == std::string_view::npos ? end : end - host);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) out.erase(host, at + 1);
  }
  return out;
}

tl::expected<Response, CallFailure> Call(const Context& ctx, const Request& req, const CallOptions& opts) {
  // "POST" -> "Post", as the error texts name methods.
  std::string word = req.method;
  // The first letter is kept as given: "POST" gives "Post".
  for (size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  const std::string prefix = word + " " + gotext::Quote(ShownURL(req.url)) + ": ";
  auto fail = [&](const Error& e, bool in_sink = false) {
    return tl::unexpected<CallFailure>(CallFailure{e.rewrap(prefix + e.message()), in_sink});
  };
  if (ctx.done()) return fail(ctx.err());
  size_t sep = req.url.find("://");
  std::string_view scheme = std::string_view(req.url).substr(0, sep);
  // The scheme is checked before the request goes to curl, so the error names the scheme the
  // caller gave.
  if (sep == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail(Error("unsupported protocol scheme " + gotext::Quote(scheme)));
  }

  // One Client for the whole process, made on the first Call, so connection and DNS caches are
  // shared across calls.
  static const Client shared;
  std::optional<Error> body_err;
  bool in_sink = false;
  uint64_t streamed = 0;
  std::string collected;
  // The route is chosen from the status known at each chunk. The test is written as limit - have
  // because `have` never exceeds `limit`, and have + size could overflow. Example: limit 10, 8
  // bytes held and a 3-byte chunk is refused.
  auto on_body = [&](const Response& head, std::string_view chunk) {
    const bool to_sink = opts.sink && head.status == opts.sink_status;
    const uint64_t have = to_sink ? streamed : collected.size();
    const uint64_t limit = to_sink ? opts.max_sink : opts.max_body;
    if (chunk.size() > limit - have) {
      body_err = Error("body larger than " + std::to_string(limit) + " bytes");
      return false;
    }
    if (!to_sink) {
      collected.append(chunk);
      return true;
    }
    if (auto s = opts.sink(chunk); !s) {
      body_err = s.error();
      in_sink = true;
      return false;
    }
    streamed += chunk.size();
    return true;
  };
  auto r = shared.Do(ctx, req, on_body);
  // Checked before `r` because a stop by the body callback makes Do report success.
  if (body_err) return fail(*body_err, in_sink);
  if (!r) return fail(r.error());
  // Do's own body stays empty when a callback is given, so the collected text takes its place.
  r->body = std::move(collected);
  r->streamed = streamed;
  return std::move(*r);
}

}  // namespace ferrow::http
