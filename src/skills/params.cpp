#include "skills/params.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace ferrow::skills {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// 2^63: the first double beyond the signed 64-bit range.
constexpr double kBeyond = 9.2233720368547758e18;
// Where findNumberParam stops taking a number in fractional or exponent form.
constexpr double kFindNumberBound = 9.2e18;

// An unsigned integer held at the top of the signed range.
int64_t HeldUnsigned(const json& v) {
  uint64_t u = v.get<uint64_t>();
  return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
}

// A double with its fraction cut toward zero, held at the 64-bit ends; NaN
// (which no JSON text decodes to) has no value.
std::optional<int64_t> HeldWhole(double d) {
  d = std::trunc(d);
  if (std::isnan(d)) return std::nullopt;
  if (d >= kBeyond) return kMax;
  if (d <= -kBeyond) return kMin;
  return static_cast<int64_t>(d);
}

// A JSON number of any kind as a whole number, held at the 64-bit ends.
std::optional<int64_t> HeldNumber(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return v.get<int64_t>();
    case json::value_t::number_unsigned: return HeldUnsigned(v);
    case json::value_t::number_float: return HeldWhole(v.get<double>());
    default: return std::nullopt;
  }
}

// The name Go's %T gives a decoded JSON value.
std::string GoTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::object: return "map[string]interface {}";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::string: return "string";
    default: return "float64";
  }
}

}  // namespace

int64_t getIntParam(const Args& args, std::string_view key, int64_t def) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr) return def;
  if (v->is_string()) {
    long long out;
    return text::ParseInt64(v->get_ref<const std::string&>(), &out) ? out : def;
  }
  return HeldNumber(*v).value_or(def);
}

int64_t getNumberParam(const Args& args, std::string_view key, int64_t def) {
  const json* v = jsonx::Find(args, key);
  return v == nullptr ? def : HeldNumber(*v).value_or(def);
}

std::optional<int64_t> findNumberParam(const Args& args, std::string_view key) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!(d > -kFindNumberBound && d < kFindNumberBound)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return HeldNumber(*v);
}

std::optional<double> findNumberAsGiven(const Args& args, std::string_view key) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

Result<int64_t> getRequiredIntParam(const Args& args, std::string_view key) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr) return Failf("missing '{}' parameter", key);
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  // NaN, which only a map built in code can hold, reads as the low end.
  if (v->is_number()) return HeldNumber(*v).value_or(kMin);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    std::string_view rest = text::TrimLeftSpace(s);
    size_t n = 0;
    if (n < rest.size() && (rest[n] == '+' || rest[n] == '-')) ++n;
    size_t digits = n;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    long long out = 0;
    if (n == digits || !text::ParseInt64(rest.substr(0, n), &out)) {
      return Failf("invalid integer value for '{}': {}", key, s);
    }
    return static_cast<int64_t>(out);
  }
  return Failf("invalid type for '{}': expected integer, got {}", key, GoTypeName(*v));
}

bool getBoolParam(const Args& args, std::string_view key, bool def) {
  const json* v = jsonx::Find(args, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
}

bool getBoolOrTrueText(const Args& args, std::string_view key) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr) return false;
  return (v->is_boolean() && v->get<bool>()) || (v->is_string() && v->get_ref<const std::string&>() == "true");
}

std::string getStringParam(const Args& args, std::string_view key) {
  const std::string* s = jsonx::FindString(args, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace ferrow::skills
