/*
 * Turns the port list into rules, decides where each incoming stream is proxied, and paces local
 * dials and their failure logs. ParsePorts builds the list that RouteStream checks together with
 * the port map. DialGate keeps a count and a queue per target: Acquire runs the start callback at
 * once while fewer than kMaxDialsPerTarget dials are busy, and Release hands the slot to the next
 * waiter. DialFailureLog keeps a count per target and logs at most once per kDialFailureLogEvery.
 */
#include "tunnel/ports.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::tunnel {
namespace {

// A decimal number read the lenient way: leading spaces and a sign allowed,
// reading stops at the first non-digit. Out of the int range reads as 0.
int64_t LenientInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Returning 0 makes ParsePorts drop the entry, since 0 is outside 1..65535; "99999999:x" is
    // dropped this way.
    if (v > 1'000'000) return 0;  // far past any port
  }
  return neg ? -v : v;
}

// The whole text as a decimal number, or nothing.
std::optional<int> StrictInt(std::string_view s) {
  // At most six characters keeps `v` well inside int, so "+65535" still fits.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

}  // namespace

Result<PortRules> ParsePorts(const std::vector<std::string>& specs) {
  PortRules r;
  for (const auto& raw : specs) {
    std::string_view e = text::TrimSpace(raw);
    if (e.empty()) continue;
    // Parsing stops at a wildcard and later entries are never read, but map entries made before it
    // stay.
    if (e == "*") {
      r.ports = {"*"};
      return r;
    }
    size_t colon = e.find(':');
    // "3000:localhost:8000" splits at the first colon, so 3000 maps to "localhost:8000" and "3000"
    // is listed. A leading colon, as in ":80", is kept as a plain entry.
    if (colon != std::string_view::npos && colon > 0) {
      int64_t port = LenientInt(e.substr(0, colon));
      if (port >= 1 && port <= 65535) {
        r.map[static_cast<int>(port)] = std::string(e.substr(colon + 1));
        r.ports.emplace_back(e.substr(0, colon));
      } else {
        r.dropped.emplace_back(e);
      }
      continue;
    }
    r.ports.emplace_back(e);
  }
  // This fails only when every non-blank entry was dropped. An all-blank list becomes "*".
  if (r.ports.empty() && !r.dropped.empty()) {
    std::string named;
    for (const auto& d : r.dropped) named += (named.empty() ? "" : ", ") + gotext::Quote(d);
    return Failf("--tunnel-ports offers no port: {} {} name a port from 1 to 65535", named,
                 r.dropped.size() == 1 ? "does not" : "do not");
  }
  if (r.ports.empty()) r.ports.push_back("*");
  return r;
}

std::optional<std::string> RouteStream(const std::vector<std::string>& ports, const PortMap& map, int port) {
  bool any = false, listed = false;
  for (const auto& p : ports) {
    if (p == "*") any = true;
    else if (StrictInt(p) == port) listed = true;
  }
  auto it = map.find(port);
  if (!any && !listed && it == map.end()) return std::nullopt;
  // A mapped target beats a plain listing. An allowed port with no mapping goes to localhost.
  if (it != map.end()) return it->second;
  return fmt::format("localhost:{}", port);
}

void DialGate::Acquire(const std::string& target, std::function<void()> start) {
  Slot& s = slots_[target];
  if (s.busy < kMaxDialsPerTarget) {
    ++s.busy;
    start();
    return;
  }
  s.waiting.push_back(std::move(start));
}

void DialGate::Release(const std::string& target) {
  auto it = slots_.find(target);
  // A Release with no matching Acquire is ignored.
  if (it == slots_.end() || it->second.busy == 0) return;
  Slot& s = it->second;
  if (!s.waiting.empty()) {
    auto next = std::move(s.waiting.front());
    s.waiting.pop_front();
    next();  // the slot passes on: `busy` stays
    return;
  }
  --s.busy;
}

size_t DialGate::InProgress(const std::string& target) const {
  auto it = slots_.find(target);
  return it == slots_.end() ? 0 : it->second.busy;
}

size_t DialGate::Waiting(const std::string& target) const {
  auto it = slots_.find(target);
  return it == slots_.end() ? 0 : it->second.waiting.size();
}

void DialFailureLog::Record(const std::string& target, int port, const Error& err, Clock::time_point now) {
  State& s = states_[target];
  s.count++;
  // The first failure is always logged. Further failures inside the window are only counted. Four
  // failures, three of them within the window, give one log with suppressed 3.
  if (s.last_log && now - *s.last_log <= kDialFailureLogEvery) return;
  int64_t count = s.count;
  s.last_log = now;
  s.count = 0;
  if (count == 1) {
    logger_.warn("tunnel stream: dial failed", {log::F("target", target), log::F("port", port), log::F("error", err)});
  } else {
    logger_.warn("tunnel stream: dial failed (repeated)", {log::F("target", target), log::F("port", port),
                                                            log::F("suppressed", count - 1), log::F("error", err)});
  }
}

}  // namespace ferrow::tunnel
