#include "plugins/kernel.h"

#include <cstring>
#include <iterator>

namespace ferrow::plugins {
namespace {

constexpr uint64_t kAlign = 8;
// Handle 0 is null, so the first block starts one alignment unit in.
constexpr uint64_t kFirstBlock = kAlign;

uint64_t roundUp(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

Kernel::Kernel(KernelLimits limits, LogFn log) : limits_(limits), log_(std::move(log)) { top_ = kFirstBlock; }

void Kernel::BeginCall(std::string input) {
  Reset();
  input_ = std::move(input);
  output_.clear();
  error_.reset();
  trap_.reset();
  log_lines_ = 0;
  stdio_bytes_ = 0;
  stdio_line_[0].clear();
  stdio_line_[1].clear();
}

void Kernel::EndCall() {
  for (auto& line : stdio_line_) {
    if (!line.empty()) {
      emitLog(LogLevel::kDebug, line);
      line.clear();
    }
  }
}

void Kernel::SetTrap(Trap t) {
  if (!trap_) trap_ = std::move(t);
}

void Kernel::Fault(std::string message) { SetTrap(Trap{Trap::Kind::kFault, std::move(message), 0}); }

// --- memory ---

void Kernel::Reset() {
  live_.clear();
  free_.clear();
  reserved_.clear();
  last_ = {};
  top_ = kFirstBlock;
  input_offs_ = 0;
  // Keep the allocation for the next call, but give back a large one.
  if (arena_.size() > (uint64_t{8} << 20)) {
    std::string().swap(arena_);
  }
}

uint64_t Kernel::Alloc(uint64_t n) {
  if (n > limits_.arena_bytes) {
    Fault("plugin memory limit exceeded: allocation of " + std::to_string(n) + " bytes");
    return 0;
  }
  const uint64_t size = roundUp(n == 0 ? 1 : n);
  // First fit among the freed blocks.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < size) continue;
    const uint64_t start = it->first;
    const uint64_t rest = it->second - size;
    free_.erase(it);
    if (rest > 0) free_.emplace(start + size, rest);
    live_[start] = n;
    reserved_[start] = size;
    std::memset(arena_.data() + start, 0, size);
    return start;
  }
  if (size > limits_.arena_bytes - top_) {
    Fault("plugin memory limit exceeded: allocation of " + std::to_string(n) + " bytes");
    return 0;
  }
  const uint64_t start = top_;
  top_ += size;
  if (arena_.size() < top_) {
    // Grow geometrically, never past the cap.
    uint64_t want = arena_.size() < 4096 ? 4096 : arena_.size();
    while (want < top_) want *= 2;
    if (want > limits_.arena_bytes) want = limits_.arena_bytes;
    arena_.resize(want, '\0');
  }
  std::memset(arena_.data() + start, 0, size);
  live_[start] = n;
  reserved_[start] = size;
  return start;
}

void Kernel::Free(uint64_t offs) {
  auto it = live_.find(offs);
  if (it == live_.end()) return;  // freeing null or a stale handle is harmless
  live_.erase(it);
  auto r = reserved_.find(offs);
  uint64_t start = offs;
  uint64_t size = r->second;
  reserved_.erase(r);
  if (last_.start == offs) last_ = {};
  if (input_offs_ == offs) input_offs_ = 0;
  // Coalesce with the free neighbours.
  auto next = free_.lower_bound(start);
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      free_.erase(prev);
    }
  }
  next = free_.lower_bound(start);
  if (next != free_.end() && start + size == next->first) {
    size += next->second;
    free_.erase(next);
  }
  if (start + size == top_) {
    top_ = start;
  } else {
    free_.emplace(start, size);
  }
}

uint64_t Kernel::Length(uint64_t offs) {
  auto it = live_.find(offs);
  return it == live_.end() ? 0 : it->second;
}

uint64_t Kernel::LengthUnsafe(uint64_t offs) { return Length(offs); }

std::optional<Kernel::Span> Kernel::blockFor(uint64_t offs, uint64_t n) {
  auto fits = [&](const Span& s) {
    return offs >= s.start && offs - s.start <= s.len && n <= s.len - (offs - s.start);
  };
  if (last_.start != 0 && fits(last_)) return last_;
  auto it = live_.upper_bound(offs);
  if (it == live_.begin()) return std::nullopt;
  --it;
  Span s{it->first, it->second};
  if (!fits(s)) return std::nullopt;
  last_ = s;
  return s;
}

std::optional<std::string_view> Kernel::blockAt(uint64_t offs) {
  auto it = live_.find(offs);
  if (it == live_.end()) return std::nullopt;
  return std::string_view(arena_.data() + it->first, it->second);
}

bool Kernel::checkRange(uint64_t offs, uint64_t n, const char* what) {
  if (blockFor(offs, n)) return true;
  Fault(std::string(what) + ": offset " + std::to_string(offs) + " length " + std::to_string(n) +
        " is outside allocated memory");
  return false;
}

uint32_t Kernel::LoadU8(uint64_t offs) {
  if (!checkRange(offs, 1, "load_u8")) return 0;
  return static_cast<uint8_t>(arena_[offs]);
}

uint64_t Kernel::LoadU64(uint64_t offs) {
  if (!checkRange(offs, 8, "load_u64")) return 0;
  uint64_t v;
  std::memcpy(&v, arena_.data() + offs, 8);
  return v;
}

void Kernel::StoreU8(uint64_t offs, uint32_t v) {
  if (!checkRange(offs, 1, "store_u8")) return;
  arena_[offs] = static_cast<char>(v & 0xff);
}

void Kernel::StoreU64(uint64_t offs, uint64_t v) {
  if (!checkRange(offs, 8, "store_u64")) return;
  std::memcpy(arena_.data() + offs, &v, 8);
}

uint64_t Kernel::allocCopy(std::string_view bytes) {
  const uint64_t offs = Alloc(bytes.size());
  if (offs != 0 && !bytes.empty()) std::memcpy(arena_.data() + offs, bytes.data(), bytes.size());
  return offs;
}

// --- input, output, error ---

uint64_t Kernel::InputOffset() {
  if (input_offs_ == 0) input_offs_ = allocCopy(input_);
  return input_offs_;
}

uint32_t Kernel::InputLoadU8(uint64_t offs) {
  if (offs >= input_.size()) {
    Fault("input_load_u8: offset " + std::to_string(offs) + " is past the input's " +
          std::to_string(input_.size()) + " bytes");
    return 0;
  }
  return static_cast<uint8_t>(input_[offs]);
}

uint64_t Kernel::InputLoadU64(uint64_t offs) {
  if (offs > input_.size() || input_.size() - offs < 8) {
    Fault("input_load_u64: offset " + std::to_string(offs) + " is past the input's " +
          std::to_string(input_.size()) + " bytes");
    return 0;
  }
  uint64_t v;
  std::memcpy(&v, input_.data() + offs, 8);
  return v;
}

void Kernel::OutputSet(uint64_t offs, uint64_t len) {
  if (len > limits_.output_bytes) {
    Fault("output_set: output of " + std::to_string(len) + " bytes exceeds the limit of " +
          std::to_string(limits_.output_bytes));
    return;
  }
  if (len == 0) {
    output_.clear();
    return;
  }
  if (!checkRange(offs, len, "output_set")) return;
  output_.assign(arena_.data() + offs, len);
}

void Kernel::ErrorSet(uint64_t offs) {
  if (offs == 0) {
    error_.reset();
    return;
  }
  auto b = blockAt(offs);
  if (!b) {
    Fault("error_set: offset " + std::to_string(offs) + " is not an allocated block");
    return;
  }
  error_ = std::string(b->substr(0, limits_.error_bytes));
}

uint64_t Kernel::ErrorGet() { return error_ ? allocCopy(*error_) : 0; }

// --- config, vars ---

uint64_t Kernel::lookup(const std::map<std::string, std::string>& table, uint64_t key_offs, const char* what) {
  auto key = blockAt(key_offs);
  if (!key) {
    Fault(std::string(what) + ": offset " + std::to_string(key_offs) + " is not an allocated block");
    return 0;
  }
  auto it = table.find(std::string(*key));
  return it == table.end() ? 0 : allocCopy(it->second);
}

uint64_t Kernel::ConfigGet(uint64_t key_offs) { return lookup(config_, key_offs, "config_get"); }

uint64_t Kernel::VarGet(uint64_t key_offs) { return lookup(vars_, key_offs, "var_get"); }

void Kernel::VarSet(uint64_t key_offs, uint64_t value_offs) {
  auto key = blockAt(key_offs);
  if (!key) {
    Fault("var_set: offset " + std::to_string(key_offs) + " is not an allocated block");
    return;
  }
  std::string k(*key);
  auto it = vars_.find(k);
  uint64_t base = var_bytes_;
  if (it != vars_.end()) base -= it->first.size() + it->second.size();
  if (value_offs == 0) {  // a null value removes the var
    if (it != vars_.end()) {
      vars_.erase(it);
      var_bytes_ = base;
    }
    return;
  }
  auto value = blockAt(value_offs);
  if (!value) {
    Fault("var_set: offset " + std::to_string(value_offs) + " is not an allocated block");
    return;
  }
  const uint64_t need = k.size() + value->size();
  if (need > limits_.var_bytes || base > limits_.var_bytes - need) {
    Fault("var_set: plugin vars exceed the limit of " + std::to_string(limits_.var_bytes) + " bytes");
    return;
  }
  vars_[std::move(k)] = std::string(*value);
  var_bytes_ = base + need;
}

uint64_t Kernel::HttpRequest(uint64_t, uint64_t) {
  Fault("http_request: plugins have no network access");
  return 0;
}

// --- logging ---

void Kernel::emitLog(LogLevel level, std::string_view text) {
  if (!log_ || level < min_log_level_) return;
  if (log_lines_ >= limits_.log_lines_per_call) return;
  ++log_lines_;
  log_(level, text.substr(0, limits_.log_line_bytes));
}

void Kernel::Log(LogLevel level, uint64_t offs) {
  auto b = blockAt(offs);
  if (!b) {
    Fault("log: offset " + std::to_string(offs) + " is not an allocated block");
    return;
  }
  emitLog(level, *b);
}

void Kernel::WriteStdio(int fd, std::string_view bytes) {
  std::string& line = stdio_line_[fd == 2 ? 1 : 0];
  if (stdio_bytes_ >= limits_.stdio_bytes_per_call) return;
  if (bytes.size() > limits_.stdio_bytes_per_call - stdio_bytes_) {
    bytes = bytes.substr(0, limits_.stdio_bytes_per_call - stdio_bytes_);
  }
  stdio_bytes_ += bytes.size();
  for (char c : bytes) {
    if (c == '\n') {
      emitLog(LogLevel::kDebug, line);
      line.clear();
    } else if (line.size() < limits_.log_line_bytes) {
      line.push_back(c);
    }
  }
}

}  // namespace ferrow::plugins
