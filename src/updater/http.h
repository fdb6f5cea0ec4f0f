#pragma once
// One HTTP GET for the self-update, on the HTTP client of base: http and
// https only (redirects to https only unless `allow_http`), a total
// time-out, a body bound, and the body handed over as it arrives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::updater {

struct GetLimits {
  std::chrono::milliseconds timeout;  // connecting, headers and whole body
  uint64_t max_body = 0;              // bytes of a 200 answer's body
  bool allow_http = false;            // redirects may use plain http too
};

struct GetOutcome {
  long status = 0;  // the answer's status; 0 when none arrived
  // Set when the request failed. `in_body` tells that it failed while the
  // body of a 200 answer was being read.
  std::optional<Error> err;
  bool in_body = false;
};

// GETs `url`. Only a 200 answer's body reaches `on_body`, chunk by chunk; an
// error from it ends the transfer and is returned as `err` with `in_body`.
// Any other status ends the transfer without reading its body.
GetOutcome Get(const std::string& url, const GetLimits& limits,
               const std::function<Status(std::string_view)>& on_body);

}  // namespace ferrow::updater
