#include "base/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// What one transfer collects, reached from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const BodyFn* on_body = nullptr;
  const Context* ctx = nullptr;
  Response resp;
  bool status_seen = false;
  bool stopped = false;   // the body callback asked to stop
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  line = text::TrimRightSpace(line);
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
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->resp.status = static_cast<int>(code);
    t->status_seen = true;
  }
  if (t->on_body != nullptr && *t->on_body) {
    if (!(*t->on_body)(t->resp, std::string_view(data, len))) {
      t->stopped = true;
      return 0;  // ends the transfer
    }
    return len;
  }
  if (t->resp.body.size() + len > t->req->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The connection and name caches shared by a Client's requests, with the
// locks curl asks for when several threads use one share.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Shared*>(u)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Shared*>(u)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() { curl_share_cleanup(share); }
};

Client::Client() {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) const { return Do(ctx, req, BodyFn{}); }

Result<Response> Client::Do(const Context& ctx, const Request& req, const BodyFn& on_body) const {
  if (ctx.done()) return Fail(ctx.err());
  auto has_break = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  if (has_break(req.method) || has_break(req.url)) return Fail(Error("invalid request line"));
  for (const auto& h : req.headers) {
    if (h.name.empty() || has_break(h.name) || h.name.find(':') != std::string::npos || has_break(h.value)) {
      return Fail(Error("invalid header field " + gotext::Quote(h.name)));
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Fail(Error(ErrorKind::kClosed, "http: cannot create a transfer"));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    return Fail(Error(ErrorKind::kClosed, "http: cannot create a transfer"));
  }
  Transfer t;
  t.easy = easy;
  t.req = &req;
  t.on_body = &on_body;
  t.ctx = &ctx;

  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) {
    std::string line = h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "ferrow-runner");
  // Credentials of our own headers stay with the first host.
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Keep the method across redirects rather than turning it into GET.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  curl_multi_add_handle(multi, easy);
  // Cancellation wakes the transfer loop at once; the registration ends
  // (waiting for a running callback) before the multi handle goes.
  CancelRegistration reg = ctx.on_cancel([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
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
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.reset();
  if (!t.status_seen) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  if (t.stopped) return std::move(t.resp);
  if (result == CURLE_OK) return std::move(t.resp);
  if (ctx.done()) return Fail(ctx.err());
  if (t.too_large) {
    return Fail(Error(ErrorKind::kClosed, "response body larger than " + std::to_string(req.max_body) + " bytes"));
  }
  std::string what = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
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
  for (size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  const std::string prefix = word + " " + gotext::Quote(ShownURL(req.url)) + ": ";
  auto fail = [&](const Error& e, bool in_sink = false) {
    return tl::unexpected<CallFailure>(CallFailure{e.rewrap(prefix + e.message()), in_sink});
  };
  if (ctx.done()) return fail(ctx.err());
  size_t sep = req.url.find("://");
  std::string_view scheme = std::string_view(req.url).substr(0, sep);
  if (sep == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail(Error("unsupported protocol scheme " + gotext::Quote(scheme)));
  }

  static const Client shared;
  std::optional<Error> body_err;
  bool in_sink = false;
  uint64_t streamed = 0;
  std::string collected;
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
  if (body_err) return fail(*body_err, in_sink);
  if (!r) return fail(r.error());
  r->body = std::move(collected);
  r->streamed = streamed;
  return std::move(*r);
}

}  // namespace ferrow::http
