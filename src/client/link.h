#pragma once
// Pieces both connection modes share: the close status, the jitter source
// and the form encoding of the query.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/gotext.h"
#include "client/conn.h"

namespace ferrow::client {

inline constexpr int kCloseNormal = 1000;

// The process's pseudo-random source, in [0, 1).
inline double ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// A reconnect wait: the back-off plus r * b * 0.1 (r in [0, 1)), truncated to
// whole nanoseconds.
inline std::chrono::nanoseconds JitteredWait(std::chrono::nanoseconds backoff, double r) {
  return backoff + std::chrono::nanoseconds(static_cast<int64_t>(r * static_cast<double>(backoff.count()) * 0.1));
}

// The next back-off: multiplied by `factor`, at most `max`.
inline std::chrono::nanoseconds GrowBackoff(std::chrono::nanoseconds backoff, double factor,
                                            std::chrono::nanoseconds max) {
  return std::min(max, std::chrono::nanoseconds(static_cast<int64_t>(factor * static_cast<double>(backoff.count()))));
}

// The query's parameters by key (sorted), values in their order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

inline QueryValues ReadQuery(const boost::urls::url_view& u) {
  QueryValues q;
  for (auto p : u.params()) q[std::string(p.key)].push_back(p.has_value ? std::string(p.value) : "");
  return q;
}

// The whole query in form encoding: keys in sorted order, one key=value pair
// per value, joined by "&".
inline std::string EncodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      gotext::AppendQueryEscaped(out, k);
      out.push_back('=');
      gotext::AppendQueryEscaped(out, v);
    }
  }
  return out;
}

inline void SetQuery(boost::urls::url& u, const QueryValues& q) {
  std::string enc = EncodeQuery(q);
  if (enc.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(enc);
  }
}

}  // namespace ferrow::client
