/*
 * Builds pprof profiles. ProfileBuilder interns strings, mappings, functions and locations into
 * tables as samples are added, looking each pc up in its symbolizer once, and Encode writes the
 * perftools.profiles.Profile message with a small protocol-buffer Writer. The mapping, function
 * and location ids are 1-based, so 0 stands for none. FromCPUProfile reads a CPU profile made of
 * machine words, turns each record into a sample of count and CPU time, and encodes it through the
 * same builder.
 */
#include "profiling/pprof.h"

#include <fmt/format.h>

#include <cstring>


namespace ferrow::profiling {
namespace {

// The few protocol-buffer encodings a profile needs.
class Writer {
 public:
  // Seven bits at a time, low first, with the high bit set on every byte but the last: 300 becomes
  // 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Field 2 with wire type 2 (length-delimited) gives the key 2 << 3 | 2 = 0x12.
  void tag(int field, int wire) { varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void uint(int field, uint64_t v) {
    // Zero is left out, as protobuf readers take an absent scalar to be 0; so are the id 0
    // references that mean none.
    if (v == 0) return;
    tag(field, 0);
    varint(v);
  }
  // A plain cast, so a negative value is written as a 10-byte two's-complement varint, as protobuf
  // int64 fields are.
  void sint(int field, int64_t v) { uint(field, static_cast<uint64_t>(v)); }
  void boolean(int field, bool v) { uint(field, v ? 1 : 0); }
  void bytes(int field, std::string_view b) {
    tag(field, 2);
    varint(b.size());
    out_.append(b);
  }
  template <class T>
  void packed(int field, const std::vector<T>& vs) {
    // An empty list writes no field; otherwise the values are varints in a nested buffer written
    // as one length-delimited field.
    if (vs.empty()) return;
    Writer w;
    for (T v : vs) w.varint(static_cast<uint64_t>(v));
    bytes(field, w.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

std::string EncodeValueType(int64_t type, int64_t unit) {
  Writer w;
  w.sint(1, type);
  w.sint(2, unit);
  return w.str();
}

}  // namespace

// Interning the sample and period type strings here is what lets Encode look their ids up without
// a missing-key check.
ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period)
    : types_(std::move(sample_types)), period_type_(std::move(period_type)), period_(period) {
  for (const auto& t : types_) {
    str(t.type);
    str(t.unit);
  }
  str(period_type_.type);
  str(period_type_.unit);
}

// A repeated string returns its first id; a new one gets its position in strings_, which Encode
// writes in order.
int64_t ProfileBuilder::str(std::string_view s) {
  if (auto it = string_ids_.find(s); it != string_ids_.end()) return it->second;
  auto id = static_cast<int64_t>(strings_.size());
  strings_.emplace_back(s);
  string_ids_.emplace(std::string(s), id);
  return id;
}

// Returns 0 when the symbol has no object; otherwise the 1-based position in mappings_, matching
// the i + 1 ids that Encode writes.
uint64_t ProfileBuilder::mapping(const Symbol& s) {
  if (s.object.empty()) return 0;
  if (auto it = mapping_ids_.find(s.object); it != mapping_ids_.end()) return it->second;
  mappings_.push_back(Mapping{s.object_start, s.object_end, str(s.object)});
  return mapping_ids_[s.object] = mappings_.size();
}

// Functions are keyed by name and file together, so one name in two files gets two entries.
uint64_t ProfileBuilder::function(const Symbol& s) {
  if (s.function.empty()) return 0;
  auto key = std::make_pair(s.function, s.file);
  if (auto it = function_ids_.find(key); it != function_ids_.end()) return it->second;
  functions_.push_back(Function{str(s.function), str(s.file)});
  return function_ids_[key] = functions_.size();
}

// The cache key includes return_address, so one pc can give two locations with different
// addresses.
uint64_t ProfileBuilder::location(uintptr_t pc, bool return_address) {
  auto key = std::make_pair(pc, return_address);
  if (auto it = location_ids_.find(key); it != location_ids_.end()) return it->second;
  Symbol s = sym_.Lookup(pc, return_address);
  // An address no symbol covers (a linker stub, stripped code) still gets a
  // name pprof can show and the reader can look up: object and offset.
  if (s.function.empty() && !s.object.empty()) {
    std::string_view base = s.object;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    // With object "/usr/lib/libc.so.6" starting at 0x7f0000000000 and return address
    // 0x7f0000001235, the name becomes "libc.so.6+0x1234".
    s.function = fmt::format("{}+{:#x}", base, (return_address ? pc - 1 : pc) - s.object_start);
  }
  Location l;
  l.mapping = mapping(s);
  // A return address points after the call, so subtracting 1 puts it inside the call instruction
  // and resolves it to the calling line.
  l.address = return_address ? pc - 1 : pc;
  l.function = function(s);
  l.line = s.line;
  locations_.push_back(l);
  return location_ids_[key] = locations_.size();
}

void ProfileBuilder::Add(const std::vector<uintptr_t>& stack, const std::vector<int64_t>& values, bool leaf_is_pc) {
  Sample smp;
  smp.values = values;
  for (size_t i = 0; i < stack.size(); ++i) {
    // Zero pcs are skipped; only the first frame is taken as an exact pc, and only when leaf_is_pc
    // is set.
    if (stack[i] == 0) continue;
    smp.locations.push_back(location(stack[i], i > 0 || !leaf_is_pc));
  }
  samples_.push_back(std::move(smp));
}

void ProfileBuilder::SetTimes(int64_t time_nanos, int64_t duration_nanos) {
  time_nanos_ = time_nanos;
  duration_nanos_ = duration_nanos;
}

std::string ProfileBuilder::Encode() const {
  // Field numbers of perftools.profiles.Profile and its messages.
  Writer w;
  for (const auto& t : types_) {
    // The constructor has interned every type and unit, so these lookups always find an entry.
    w.bytes(1, EncodeValueType(string_ids_.find(t.type)->second, string_ids_.find(t.unit)->second));
  }
  for (const auto& s : samples_) {
    Writer sw;
    sw.packed(1, s.locations);
    sw.packed(2, s.values);
    w.bytes(2, sw.str());
  }
  for (size_t i = 0; i < mappings_.size(); ++i) {
    const auto& m = mappings_[i];
    Writer mw;
    mw.uint(1, i + 1);
    mw.uint(2, m.start);
    mw.uint(3, m.limit);
    mw.sint(5, m.file);
    // Fields 7 to 9 are has_functions, has_filenames and has_line_numbers.
    mw.boolean(7, true);  // has_functions: nothing left to symbolize
    mw.boolean(8, true);
    mw.boolean(9, true);
    w.bytes(3, mw.str());
  }
  for (size_t i = 0; i < locations_.size(); ++i) {
    const auto& l = locations_[i];
    Writer lw;
    lw.uint(1, i + 1);
    lw.uint(2, l.mapping);
    lw.uint(3, l.address);
    // A location without a function carries no line record.
    if (l.function != 0) {
      Writer line;
      line.uint(1, l.function);
      line.sint(2, l.line);
      lw.bytes(4, line.str());
    }
    w.bytes(4, lw.str());
  }
  for (size_t i = 0; i < functions_.size(); ++i) {
    const auto& f = functions_[i];
    Writer fw;
    fw.uint(1, i + 1);
    fw.sint(2, f.name);
    // The name also fills system_name.
    fw.sint(3, f.name);
    fw.sint(4, f.file);
    w.bytes(5, fw.str());
  }
  // Strings are written in id order, so an index in the table equals the id given by str.
  for (const auto& s : strings_) w.bytes(6, s);
  w.sint(7, drop_frames_);
  w.sint(9, time_nanos_);
  w.sint(10, duration_nanos_);
  w.bytes(11, EncodeValueType(string_ids_.find(period_type_.type)->second,
                              string_ids_.find(period_type_.unit)->second));
  w.sint(12, period_);
  return w.str();
}

Result<std::string> FromCPUProfile(std::string_view data, int64_t duration_nanos) {
  // Machine words: a header [0, 3, 0, period in microseconds, 0], then
  // records [count, depth, pc...] up to the trailer [0, 1, 0]; the text of
  // the process's maps follows.
  constexpr size_t kWord = sizeof(uintptr_t);
  // Bytes after the last whole word are ignored.
  size_t n = data.size() / kWord, at = 0;
  auto word = [&](size_t i) {
    uintptr_t v;
    std::memcpy(&v, data.data() + i * kWord, kWord);
    return v;
  };
  // A profile must begin with the words 0 and 3.
  if (n < 5 || word(0) != 0 || word(1) != 3) return Failf("not a CPU profile");
  int64_t period_us = static_cast<int64_t>(word(3));
  // A period of zero or less falls back to 10000 microseconds.
  if (period_us <= 0) period_us = 10000;
  // word(1) is 3, so records start at word 5, just after the five header words.
  at = 2 + word(1);
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, period_us * 1000);
  b.SetTimes(0, duration_nanos);
  // The loop stops at the trailer, or when fewer than two words remain.
  while (at + 2 <= n) {
    uintptr_t count = word(at), depth = word(at + 1);
    if (count == 0 && depth == 1) break;  // the trailer
    // The bound is written as n - at - 2 so that at + 2 + depth cannot overflow; the loop
    // condition keeps this subtraction from wrapping.
    if (depth > n - at - 2) return Failf("CPU profile truncated");
    std::vector<uintptr_t> stack(depth);
    for (size_t i = 0; i < depth; ++i) stack[i] = word(at + 2 + i);
    at += 2 + depth;
    // The second value is CPU time: count 4 at 10000 microseconds gives {4, 40000000} nanoseconds.
    b.Add(stack, {static_cast<int64_t>(count), static_cast<int64_t>(count) * period_us * 1000}, true);
  }
  return b.Encode();
}

}  // namespace ferrow::profiling
