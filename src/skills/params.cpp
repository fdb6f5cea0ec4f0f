#include "skills/params.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace ferrow::skills {

int64_t getIntParam(const Args& args, std::string_view key, int64_t def) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr) return def;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    case json::value_t::number_float: {
      double d = std::trunc(v->get<double>());
      if (std::isnan(d)) return def;
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case json::value_t::string: {
      long long out;
      if (text::ParseInt64(v->get_ref<const std::string&>(), &out)) return out;
      return def;
    }
    default:
      return def;
  }
}

}  // namespace ferrow::skills
