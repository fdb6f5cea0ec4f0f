// The capture handlers: console and network events of a tab into its buffers.
#include <cmath>

#include "base/gotext.h"
#include "base/text.h"
#include "browser/manager.h"

namespace ferrow::browser {

namespace {

// A missing or non-numeric field reads as 0, the same as an explicit zero.
double Num(const json& obj, std::string_view key) {
  const json* v = jsonx::Find(obj, key);
  return (v != nullptr && v->is_number()) ? v->get<double>() : 0;
}
// A missing or non-object member yields a shared empty object, so lookups can chain without null
// checks; the reference stays valid for the whole program.
const json& Obj(const json& obj, std::string_view key) {
  static const json kEmpty = json::object();
  const json* v = jsonx::Find(obj, key);
  return (v != nullptr && v->is_object()) ? *v : kEmpty;
}
// NaN, infinities and magnitudes above 9.2e18, just below the int64 limit, give 0 instead of an
// out-of-range conversion; others truncate toward zero, e.g. -1.7 gives -1.
int64_t Trunc(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return 0;
  return static_cast<int64_t>(v);
}
// Non-string header values are kept as their JSON text, e.g. 5 becomes "5".
std::map<std::string, std::string> Headers(const json& h) {
  std::map<std::string, std::string> out;
  if (!h.is_object()) return out;
  for (auto it = h.begin(); it != h.end(); ++it) {
    out[it.key()] = it.value().is_string() ? it.value().get<std::string>() : jsonx::Marshal(it.value());
  }
  return out;
}
// A console argument's value in plain text form.
std::string PlainValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers print through dump so large ones keep every digit; other numbers go through
  // FormatFloat, and null, arrays and objects are marshalled.
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return gotext::FormatFloat(v.get<double>());
  return jsonx::Marshal(v);
}

}  // namespace

// Only the six listed methods are handled. An event without a sessionId, or whose session the
// tracker maps to no target, is dropped before its params are read.
void Manager::routeEventToBuffers(const json& ev, const std::string& method, const TargetTracker& tracker) {
  enum { kNone, kLog, kConsole, kReq, kResp, kFin, kFail } kind = kNone;
  if (method == "Log.entryAdded") kind = kLog;
  else if (method == "Runtime.consoleAPICalled") kind = kConsole;
  else if (method == "Network.requestWillBeSent") kind = kReq;
  else if (method == "Network.responseReceived") kind = kResp;
  else if (method == "Network.loadingFinished") kind = kFin;
  else if (method == "Network.loadingFailed") kind = kFail;
  if (kind == kNone) return;
  std::string sid = StringField(ev, "sessionId");
  if (sid.empty()) return;
  std::string target = tracker.TargetForSession(sid);
  if (target.empty()) return;
  const json& params = Obj(ev, "params");
  switch (kind) {
    case kLog: handleLogEntry(params, target); break;
    case kConsole: handleConsoleAPI(params, target); break;
    case kReq: handleRequestWillBeSent(params, target); break;
    case kResp: handleResponseReceived(params, target); break;
    // Only the finished case needs the session, since the body is requested on that same session.
    case kFin: handleLoadingFinished(params, target, sid); break;
    case kFail: handleLoadingFailed(params, target); break;
    case kNone: break;
  }
}

void Manager::handleConsoleAPI(const json& params, const std::string& target) {
  ConsoleEntry e;
  std::vector<std::string> parts;
  // A description wins over a value; arguments with neither, or with a null value, add nothing,
  // and the rest are joined with single spaces.
  if (const json* args = jsonx::Find(params, "args"); args != nullptr && args->is_array()) {
    for (const auto& a : *args) {
      if (!a.is_object()) continue;
      std::string desc = StringField(a, "description");
      if (!desc.empty()) {
        parts.push_back(std::move(desc));
        continue;
      }
      const json* v = jsonx::Find(a, "value");
      if (v != nullptr && !v->is_null()) parts.push_back(PlainValue(*v));
    }
  }
  e.Text = text::Join(parts, " ");
  e.Level = StringField(params, "type");
  e.Source = "console-api";
  const json* frames = jsonx::Find(Obj(params, "stackTrace"), "callFrames");
  // Only the first call frame supplies the address, line and column.
  if (frames != nullptr && frames->is_array() && !frames->empty() && (*frames)[0].is_object()) {
    const json& f = (*frames)[0];
    e.URL = StringField(f, "url");
    e.Line = Trunc(Num(f, "lineNumber"));
    e.Column = Trunc(Num(f, "columnNumber"));
  }
  // The timestamp is stored without scaling, unlike the network handlers, which multiply theirs by
  // 1000.
  e.Timestamp = {true, Trunc(Num(params, "timestamp"))};
  consoleBufs_->Get(target)->Add(std::move(e));
}

void Manager::handleLogEntry(const json& params, const std::string& target) {
  const json& entry = Obj(params, "entry");
  ConsoleEntry e;
  // Log entries carry a line but no column, so Column stays 0 and is left out of the JSON.
  e.Source = StringField(entry, "source");
  e.Level = StringField(entry, "level");
  e.Text = StringField(entry, "text");
  e.URL = StringField(entry, "url");
  e.Line = Trunc(Num(entry, "lineNumber"));
  e.Timestamp = {true, Trunc(Num(entry, "timestamp"))};
  consoleBufs_->Get(target)->Add(std::move(e));
}

void Manager::handleRequestWillBeSent(const json& params, const std::string& target) {
  std::string id = StringField(params, "requestId");
  const json& req = Obj(params, "request");
  // Seconds scaled to milliseconds and truncated, computed before the write lock is taken.
  int64_t started = Trunc(Num(params, "timestamp") * 1000);
  // Update makes the entry if it is missing; RequestSize counts only the bytes of the post data.
  networkBufs_->Get(target)->Update(id, [&](NetworkEntry& e) {
    e.Method = StringField(req, "method");
    e.URL = StringField(req, "url");
    e.RequestHeaders = Headers(Obj(req, "headers"));
    e.RequestBody = StringField(req, "postData");
    e.RequestSize = static_cast<int64_t>(e.RequestBody.size());
    e.StartedAt = {true, started};
  });
}

void Manager::handleResponseReceived(const json& params, const std::string& target) {
  std::string id = StringField(params, "requestId");
  const json& resp = Obj(params, "response");
  double ts = Num(params, "timestamp");
  networkBufs_->Get(target)->Update(id, [&](NetworkEntry& e) {
    e.Status = Trunc(Num(resp, "status"));
    e.MimeType = StringField(resp, "mimeType");
    e.RemoteAddr = StringField(resp, "remoteIPAddress");
    e.ResponseHeaders = Headers(Obj(resp, "headers"));
    // Example: a start of 1000.5 s is stored as 1000500 ms, and a response at 1001.25 s gives
    // 1001250 - 1000500 = 750 ms. Without a recorded start the duration stays 0 and is left out of
    // the JSON.
    if (e.StartedAt.set) e.DurationMs = ts * 1000 - static_cast<double>(e.StartedAt.ms);
  });
}

void Manager::handleLoadingFinished(const json& params, const std::string& target, const std::string& session) {
  std::string id = StringField(params, "requestId");
  networkBufs_->Get(target)->Update(id, [&](NetworkEntry& e) {
    e.ResponseSize = Trunc(Num(params, "encodedDataLength"));
    e.Finished = true;
  });
  // After a stop no fetch is queued; the entry keeps its size without a body.
  if (stopped_.load()) return;
  queueBodyFetch(target, id, session);
}

void Manager::queueBodyFetch(const std::string& target, const std::string& request_id, const std::string& session) {
  bool start = false;
  {
    std::lock_guard lk(fetchMu_);
    // The queue holds at most kMaxQueuedBodyFetches by dropping its oldest request, whose body is
    // then never fetched; at most kMaxBodyFetches workers run, decided here under fetchMu_ while
    // the spawn happens outside it.
    if (fetchQueue_.size() >= kMaxQueuedBodyFetches) {
      logger_.debug("Response body not fetched (queue full)", {log::F("request_id", fetchQueue_.front().request)});
      fetchQueue_.pop_front();
    }
    fetchQueue_.push_back({target, request_id, session});
    if (fetchWorkers_ < kMaxBodyFetches) {
      ++fetchWorkers_;
      start = true;
    }
  }
  if (!start) return;
  // The task holds only a weak pointer, so a queued worker does not keep the Manager alive.
  std::weak_ptr<Manager> weak = weak_from_this();
  auto st = tasks_.spawn([weak] {
    if (auto m = weak.lock()) m->runBodyFetches();
  });
  if (!st) {
    // The queue waits for the next worker that starts.
    std::lock_guard lk(fetchMu_);
    // Giving back the worker slot lets the next queueBodyFetch start a worker for the waiting
    // items.
    --fetchWorkers_;
    logger_.debug("Response body fetch not started", {log::F("request_id", request_id), log::F("error", st.error())});
  }
}

// One worker: fetches the queued bodies, oldest first, until none waits.
void Manager::runBodyFetches() {
  for (;;) {
    BodyFetch f;
    {
      std::lock_guard lk(fetchMu_);
      // Checking the queue and giving back the slot under one lock means a push after this return
      // sees the lower count and starts a new worker.
      if (fetchQueue_.empty() || stopped_.load()) {
        --fetchWorkers_;
        return;
      }
      f = std::move(fetchQueue_.front());
      fetchQueue_.pop_front();
    }
    // A request its tab's buffer evicted while it waited has nowhere to go.
    auto buf = networkBufs_->Find(f.target);
    // The fetch runs without fetchMu_, so queueing and the other workers go on meanwhile.
    if (buf && buf->Contains(f.request)) fetchBody(f.target, f.request, f.session);
  }
}

void Manager::handleLoadingFailed(const json& params, const std::string& target) {
  std::string id = StringField(params, "requestId");
  networkBufs_->Get(target)->Update(id, [&](NetworkEntry& e) {
    // A failed load is marked finished, but no body fetch is queued for it.
    e.Failed = true;
    e.ErrorReason = StringField(params, "errorText");
    e.Finished = true;
  });
}

void Manager::fetchBody(const std::string& target, const std::string& request_id, const std::string& session_id) {
  auto c = getCDP();
  if (!c) return;
  Context ctx = run_.with_timeout(t_.bodyFetch);
  auto r = c->Send(ctx, "Network.getResponseBody", json{{"requestId", request_id}}, session_id);
  ctx.cancel();
  // Any failure, whether no connection, a bad reply or a non-string body, leaves the entry without
  // a body and is not logged.
  if (!r) return;
  auto parsed = ParseMessage(*r);
  if (!parsed || !parsed->is_object()) return;
  const json* b = jsonx::Find(*parsed, "body");
  if (b != nullptr && !b->is_string() && !b->is_null()) return;
  // An absent or null body stores an empty string; the text is truncated before any buffer lock is
  // taken.
  std::string body = (b != nullptr && b->is_string()) ? TruncateBody(b->get_ref<const std::string&>()) : std::string();
  auto buf = networkBufs_->Find(target);
  if (!buf) return;
  // UpdateExisting keeps a request evicted during the fetch from being made again with only a
  // body.
  buf->UpdateExisting(request_id, [&](NetworkEntry& e) { e.ResponseBody = std::move(body); });
}

}  // namespace ferrow::browser
