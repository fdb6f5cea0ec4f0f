#pragma once
// Profiles in pprof's protocol-buffer format, with every location resolved
// to its function (and file:line where known) here in the process, so that
// `go tool pprof` names our functions without being given the binary.
//
// --- Interface ---
//   ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, period)
//   b.Add(stack, values)   one sample; `stack` innermost first, as captured
//   b.Encode()             the serialized (uncompressed) profile
// gperftools' CPU profiler output converts with FromCPUProfile.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/symbolize.h"

namespace ferrow::profiling {

struct ValueType {
  std::string type, unit;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period);

  // `leaf_is_pc`: the innermost address is where the thread was (a signal's
  // pc), not a return address.
  void Add(const std::vector<uintptr_t>& stack, const std::vector<int64_t>& values, bool leaf_is_pc);
  void SetTimes(int64_t time_nanos, int64_t duration_nanos);
  // A regular expression over function names: pprof cuts each stack from its
  // innermost frame up to the outermost match (the sampler's own frames).
  void SetDropFrames(std::string_view re) { drop_frames_ = str(re); }
  std::string Encode() const;

 private:
  uint64_t location(uintptr_t pc, bool return_address);
  uint64_t function(const Symbol& s);
  uint64_t mapping(const Symbol& s);
  int64_t str(std::string_view s);

  struct Location {
    uint64_t mapping = 0;
    uintptr_t address = 0;
    uint64_t function = 0;
    int64_t line = 0;
  };
  struct Mapping {
    uintptr_t start, limit;
    int64_t file;
  };
  struct Function {
    int64_t name, file;
  };
  struct Sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
  };

  Symbolizer sym_;
  std::vector<ValueType> types_;
  ValueType period_type_;
  int64_t period_;
  int64_t time_nanos_ = 0, duration_nanos_ = 0;
  int64_t drop_frames_ = 0;
  std::vector<std::string> strings_{""};
  std::map<std::string, int64_t, std::less<>> string_ids_{{"", 0}};
  std::vector<Location> locations_;
  std::map<std::pair<uintptr_t, bool>, uint64_t> location_ids_;
  std::vector<Function> functions_;
  std::map<std::pair<std::string, std::string>, uint64_t> function_ids_;
  std::vector<Mapping> mappings_;
  std::map<std::string, uint64_t> mapping_ids_;
  std::vector<Sample> samples_;
};

// gperftools' CPU profile file (ProfilerStart's output).
Result<std::string> FromCPUProfile(std::string_view data, int64_t duration_nanos);

}  // namespace ferrow::profiling
