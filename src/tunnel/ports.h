#pragma once
// The tunnel's port list, stream routing and the bookkeeping around local
// dials: the per-target dial limit and the thinning of dial-failure logs.
//
// --- Interface ---
//   ParsePorts(specs)          the `--tunnel-ports` entries (already split at
//                              commas) -> the ports to announce, port ->
//                              target, and the mappings dropped; an error
//                              when entries were given and all were dropped
//   RouteStream(ports, map, p) the dial target of a stream for port `p`, or
//                              nothing when the port is not offered
//   ReadStreamPort(bytes)      the port of a stream's first two bytes
//   DialGate                   at most `kMaxDialsPerTarget` dials in progress
//                              per target; later ones wait their turn
//   DialFailureLog             at most one log line per target per
//                              `kDialFailureLogEvery`, counting the rest
//
// Threading contract: DialGate and DialFailureLog are owned by one thread
// (the network loop); the functions are pure.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace ferrow::tunnel {

using PortMap = std::map<int, std::string>;

inline constexpr size_t kMaxDialsPerTarget = 32;
inline constexpr std::chrono::seconds kDialFailureLogEvery{10};

// What `--tunnel-ports` offers. A mapping whose port is not from 1 to 65535
// is dropped (and listed in `dropped`), which offers less than asked; when
// every entry given was dropped the list fails instead, since falling back
// to "*" would offer every port of the machine for a typo. No entry at all
// (or only blank ones) offers every port.
struct PortRules {
  std::vector<std::string> ports;  // announced; "*" alone: every port
  PortMap map;
  std::vector<std::string> dropped;  // the entries as given, trimmed
};
Result<PortRules> ParsePorts(const std::vector<std::string>& specs);

std::optional<std::string> RouteStream(const std::vector<std::string>& ports, const PortMap& map, int port);

inline int ReadStreamPort(std::string_view two) {
  return static_cast<uint8_t>(two[0]) << 8 | static_cast<uint8_t>(two[1]);
}

class DialGate {
 public:
  // Runs `start` now when fewer than the limit of dials to `target` are in
  // progress, else once one of them calls `Release(target)`.
  void Acquire(const std::string& target, std::function<void()> start);
  void Release(const std::string& target);
  size_t InProgress(const std::string& target) const;
  size_t Waiting(const std::string& target) const;

 private:
  struct Slot {
    size_t busy = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::map<std::string, Slot> slots_;
};

class DialFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DialFailureLog(log::Logger logger) : logger_(std::move(logger)) {}
  void Record(const std::string& target, int port, const Error& err, Clock::time_point now = Clock::now());

 private:
  struct State {
    int64_t count = 0;
    std::optional<Clock::time_point> last_log;
  };
  log::Logger logger_;
  std::map<std::string, State> states_;
};

}  // namespace ferrow::tunnel
