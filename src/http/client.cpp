/*
 * Sends one HTTP request through a libcurl easy handle and returns status, Content-Type and body,
 * or a Failure whose message starts with the method word and the redacted URL. Do refuses a done
 * context, a scheme other than http or https, and line breaks in the request line or headers
 * before any handle exists. During curl_easy_perform, OnData bounds and routes each body chunk and
 * OnProgress aborts once the context is done; either records its error in the shared Transfer,
 * which Do reports ahead of curl's own text.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/gotext.h"

namespace ferrow::http {
namespace {

// State shared by Do and both callbacks through curl's user pointers; every pointer refers to a
// local of Do and is used only during curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const Options* opts = nullptr;
  Response* resp = nullptr;
  std::optional<Error> err;  // set by a callback that ended the transfer
  bool in_sink = false;
};

// The status is looked up for each chunk because only a response whose status equals sink_status
// goes to the sink; with sink_status 200, a 404 body lands in Response::body under max_body.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const Options& o = *t->opts;
  bool to_sink = o.sink && status == o.sink_status;
  uint64_t have = to_sink ? t->resp->sunk : t->resp->body.size();
  uint64_t limit = to_sink ? o.max_sink : o.max_body;
  // Written as len > limit - have so no sum can overflow; have never exceeds limit, as each
  // accepted chunk stays within it. With 10 bytes left below the limit, a 20-byte chunk is refused
  // and curl_easy_perform fails.
  if (len > limit - have) {
    t->err = Errorf("body larger than {} bytes", limit);
    return CURL_WRITEFUNC_ERROR;
  }
  if (!to_sink) {
    t->resp->body.append(data, len);
    return len;
  }
  if (auto s = o.sink(std::string_view(data, len)); !s) {
    t->err = s.error();
    t->in_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp->sunk += len;
  return len;
}

// Called by curl while the transfer runs (NOPROGRESS is 0 below); Do sets no time-out, so this is
// what ends a transfer when the context ends.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->done()) {
    t->err = t->ctx->err();
    return 1;
  }
  return 0;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "POST" -> "Post", as the error texts name methods.
std::string MethodWord(std::string_view m) {
  std::string w(m);
  for (size_t i = 1; i < w.size(); ++i)
    if (w[i] >= 'A' && w[i] <= 'Z') w[i] = static_cast<char>(w[i] - 'A' + 'a');
  return w;
}

}  // namespace

std::string RedactURL(std::string_view url) {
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

tl::expected<Response, Failure> Do(const Context& ctx, const Request& req, const Options& opts) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string prefix = MethodWord(req.method) + " " + gotext::Quote(RedactURL(req.url)) + ": ";
  auto fail = [&](Error e, bool in_sink = false) {
    return tl::unexpected<Failure>(Failure{e.rewrap(prefix + e.message()), in_sink});
  };
  if (ctx.done()) return fail(ctx.err());
  std::string_view scheme = std::string_view(req.url).substr(0, req.url.find("://"));
  if (req.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
    return fail(Errorf("unsupported protocol scheme {}", gotext::Quote(scheme)));
  if (HasLineBreak(req.method) || HasLineBreak(req.url)) return fail(Error("invalid request line"));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(Error("cannot create an HTTP handle"));
  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
  } hl;
  curl_slist*& raw_headers = hl.list;
  // curl reads "Name:" as removing a header of its own, so an empty value goes as "Name;", which
  // curl sends with no value.
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos || HasLineBreak(value))
      return fail(Errorf("invalid header field {}", gotext::Quote(name)));
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* next = curl_slist_append(raw_headers, line.c_str())) raw_headers = next;
  }
  // Bodies go in one piece; no waiting for a "100 Continue".
  if (curl_slist* next = curl_slist_append(raw_headers, "Expect:")) raw_headers = next;

  Response resp;
  Transfer t;
  t.curl = curl.get();
  t.ctx = &ctx;
  t.opts = &opts;
  t.resp = &resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Credentials of our own headers stay with the first host.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "ferrow-runner");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw_headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // POSTFIELDS with an explicit size sends a body holding NUL bytes whole, and CUSTOMREQUEST sets
  // the method word; req.body must stay valid until curl_easy_perform returns.
  if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // Keep the method across redirects rather than turning it into GET.
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (char* ct = nullptr; curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr)
    resp.content_type = ct;
  // A callback's error comes first: a body limit, a sink refusal or the context's end would
  // otherwise show only as curl's generic write or abort text.
  if (rc == CURLE_OK) return resp;
  if (t.err) return fail(*t.err, t.in_sink);
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return fail(Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric, why));
}

}  // namespace ferrow::http
