#include "updater/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/gotext.h"

namespace ferrow::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  uint64_t max_body = 0;
  const std::function<Status(std::string_view)>* on_body = nullptr;
  uint64_t received = 0;
  bool refused_status = false;  // a status other than 200: body not read
  std::optional<Error> sink_err;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->refused_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (len > t->max_body - t->received) {
    t->sink_err = Errorf("body larger than {} bytes", t->max_body);
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += len;
  if (auto s = (*t->on_body)(std::string_view(data, len)); !s) {
    t->sink_err = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

GetOutcome Get(const std::string& url, const GetLimits& limits,
               const std::function<Status(std::string_view)>& on_body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  GetOutcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.err = Error("Get " + gotext::Quote(url) + ": cannot create an HTTP handle");
    return out;
  }
  Transfer t;
  t.curl = curl.get();
  t.max_body = limits.max_body;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, limits.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "ferrow-runner");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);

  if (rc == CURLE_OK || t.refused_status) return out;
  if (t.sink_err) {
    out.err = *t.sink_err;
    out.in_body = true;
    return out;
  }
  // An answer other than 200 whose body failed to arrive still counts as
  // that answer; a failure after a 200's headers is a failure of its body.
  if (out.status != 0 && out.status != 200) return out;
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_FILESIZE_EXCEEDED) why = "body larger than " + std::to_string(limits.max_body) + " bytes";
  out.in_body = out.status == 200;
  if (!out.in_body) why = "Get " + gotext::Quote(url) + ": " + why;
  out.err = Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric, why);
  return out;
}

}  // namespace ferrow::updater
