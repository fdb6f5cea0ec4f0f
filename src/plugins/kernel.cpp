#include "plugins/kernel.h"

#include <algorithm>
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
//
// A block is [header | payload]. The header's first word is the block's size
// in bytes (a multiple of 8, header included) with kUsed and kPrevFree in its
// low bits; the second word is the length the guest asked for. A free block
// keeps its list links in the second and third words and its size again in
// its last word, so that the block after it can find its start when the two
// merge. Free blocks never touch: a freed block merges with free neighbours,
// and one that reaches top_ lowers it.

namespace {

constexpr uint64_t kUsed = 1;
constexpr uint64_t kPrevFree = 2;
constexpr uint64_t kFlags = kUsed | kPrevFree;
constexpr uint64_t kHeader = 16;
// A freed block must hold its header word, two links and its trailing size.
constexpr uint64_t kMinBlock = 32;
// How many blocks of the request's own step are looked at when no step above
// it has one: a block there may fit, and looking stays bounded.
constexpr int kStepProbe = 8;

int floorLog2(uint64_t v) { return 63 - __builtin_clzll(v); }

// The class and step a block of `size` bytes (>= kMinBlock) is kept under.
void classOf(uint64_t size, int& cls, int& step) {
  cls = floorLog2(size);
  step = static_cast<int>((size >> (cls - 3)) & 7);
}

}  // namespace

void Kernel::Reset() {
  last_ = {};
  input_offs_ = 0;
  std::fill(std::begin(free_head_), std::end(free_head_), 0);
  free_classes_ = 0;
  std::fill(std::begin(free_steps_), std::end(free_steps_), 0);
  // Keep the allocation for the next call, but give back a large one.
  if (arena_.size() > (uint64_t{8} << 20)) {
    std::string().swap(arena_);
    live_bits_.clear();
  } else {
    // Only the words below the old top can hold a bit.
    for (size_t level = 0; level < live_bits_.size(); ++level) {
      auto& bits = live_bits_[level];
      const uint64_t used = std::min<uint64_t>(bits.size(), (top_ / 8 >> (6 * level)) / 64 + 1);
      std::fill(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used), 0);
    }
  }
  top_ = kFirstBlock;
}

uint64_t Kernel::bookkeeping_bytes() const {
  uint64_t n = sizeof free_head_ + sizeof free_classes_ + sizeof free_steps_;
  for (const auto& bits : live_bits_) n += bits.capacity() * sizeof(uint64_t);
  return n;
}

uint64_t Kernel::word(uint64_t pos) const {
  uint64_t v;
  std::memcpy(&v, arena_.data() + pos, 8);
  return v;
}

void Kernel::setWord(uint64_t pos, uint64_t v) { std::memcpy(arena_.data() + pos, &v, 8); }

bool Kernel::isLive(uint64_t handle) const {
  if (handle < kFirstBlock + kHeader || handle % kAlign != 0 || handle > top_) return false;
  const uint64_t g = (handle - kHeader) / 8;
  return (live_bits_[0][g / 64] >> (g % 64)) & 1;
}

void Kernel::markLive(uint64_t header, bool live) {
  uint64_t g = header / 8;
  for (auto& bits : live_bits_) {
    uint64_t& w = bits[g / 64];
    const uint64_t bit = uint64_t{1} << (g % 64);
    const bool was_empty = w == 0;
    if (live) {
      w |= bit;
      if (!was_empty) return;  // the levels above already say so
    } else {
      w &= ~bit;
      if (w != 0) return;  // others below keep the levels above set
    }
    g /= 64;
  }
}

uint64_t Kernel::liveAtOrBefore(uint64_t pos) const {
  if (live_bits_.empty()) return 0;
  uint64_t g = std::min<uint64_t>(pos / 8, live_bits_[0].size() * 64 - 1);
  // Climb while the word holding g has no set bit at or below it, then come
  // down taking the highest set bit of each word.
  size_t level = 0;
  for (;;) {
    const uint64_t w = live_bits_[level][g / 64];
    const int b = static_cast<int>(g % 64);
    const uint64_t below = b == 63 ? w : w & ((uint64_t{2} << b) - 1);
    if (below != 0) {
      g = (g / 64) * 64 + static_cast<uint64_t>(floorLog2(below));
      break;
    }
    if (g < 64 || level + 1 == live_bits_.size()) return 0;
    g = g / 64 - 1;
    ++level;
  }
  while (level > 0) {
    --level;
    g = g * 64 + static_cast<uint64_t>(floorLog2(live_bits_[level][g]));
  }
  return g * 8;
}

void Kernel::freeInsert(uint64_t header, uint64_t size) {
  int cls, step;
  classOf(size, cls, step);
  uint64_t& head = free_head_[cls * kSizeSteps + step];
  setWord(header, size);
  setWord(header + 8, head);  // next
  setWord(header + 16, 0);    // prev
  setWord(header + size - 8, size);
  if (head != 0) setWord(head + 16, header);
  head = header;
  free_classes_ |= uint64_t{1} << cls;
  free_steps_[cls] = static_cast<uint8_t>(free_steps_[cls] | (1u << step));
  // The block after knows that this one is free.
  if (header + size < top_) setWord(header + size, word(header + size) | kPrevFree);
}

void Kernel::freeRemove(uint64_t header, uint64_t size) {
  int cls, step;
  classOf(size, cls, step);
  uint64_t& head = free_head_[cls * kSizeSteps + step];
  const uint64_t next = word(header + 8), prev = word(header + 16);
  if (prev != 0) {
    setWord(prev + 8, next);
  } else {
    head = next;
  }
  if (next != 0) setWord(next + 16, prev);
  if (head == 0) {
    free_steps_[cls] = static_cast<uint8_t>(free_steps_[cls] & ~(1u << step));
    if (free_steps_[cls] == 0) free_classes_ &= ~(uint64_t{1} << cls);
  }
  if (header + size < top_) setWord(header + size, word(header + size) & ~kPrevFree);
}

uint64_t Kernel::freeTake(uint64_t size) {
  int cls, step;
  classOf(size, cls, step);
  // Every block of a higher step than the request's fits.
  uint64_t steps = free_steps_[cls] & ~((2u << step) - 1);
  int found_cls = cls;
  if (steps == 0) {
    const uint64_t classes = cls + 1 < kSizeClasses ? free_classes_ & ~((uint64_t{2} << cls) - 1) : 0;
    if (classes != 0) {
      found_cls = __builtin_ctzll(classes);
      steps = free_steps_[found_cls];
    }
  }
  if (steps != 0) {
    const uint64_t header = free_head_[found_cls * kSizeSteps + __builtin_ctzll(steps)];
    freeRemove(header, word(header) & ~kFlags);
    return header;
  }
  // The request's own step holds sizes on both sides of it.
  uint64_t header = free_head_[cls * kSizeSteps + step];
  for (int i = 0; header != 0 && i < kStepProbe; ++i, header = word(header + 8)) {
    const uint64_t have = word(header) & ~kFlags;
    if (have >= size) {
      freeRemove(header, have);
      return header;
    }
  }
  return 0;
}

void Kernel::growArena(uint64_t top) {
  if (arena_.size() < top) {
    // Grow geometrically, never past the cap.
    uint64_t want = arena_.size() < 4096 ? 4096 : arena_.size();
    while (want < top) want *= 2;
    if (want > limits_.arena_bytes) want = limits_.arena_bytes;
    arena_.resize(want, '\0');
  }
  // One bit per granule of the arena, and the summaries above it.
  uint64_t words = (arena_.size() / 8 + 63) / 64;
  for (size_t level = 0;; ++level) {
    if (live_bits_.size() <= level) {
      // A new summary level starts from what the level below holds.
      live_bits_.emplace_back(words, 0);
      if (level > 0) {
        const auto& below = live_bits_[level - 1];
        for (size_t i = 0; i < below.size(); ++i) {
          if (below[i] != 0) live_bits_[level][i / 64] |= uint64_t{1} << (i % 64);
        }
      }
    } else if (live_bits_[level].size() < words) {
      live_bits_[level].resize(words, 0);
    }
    if (words <= 1) break;
    words = (words + 63) / 64;
  }
}

uint64_t Kernel::Alloc(uint64_t n) {
  if (n > limits_.arena_bytes || n > (uint64_t{1} << 62)) {
    Fault("plugin memory limit exceeded: allocation of " + std::to_string(n) + " bytes");
    return 0;
  }
  const uint64_t size = std::max(kHeader + roundUp(n == 0 ? 1 : n), kMinBlock);
  uint64_t header = freeTake(size);
  if (header != 0) {
    const uint64_t have = word(header) & ~kFlags;
    if (have - size >= kMinBlock) {
      freeInsert(header + size, have - size);
      setWord(header, size | kUsed);
    } else {
      setWord(header, have | kUsed);
    }
  } else {
    if (size > limits_.arena_bytes - top_ || limits_.arena_bytes < top_) {
      Fault("plugin memory limit exceeded: allocation of " + std::to_string(n) + " bytes");
      return 0;
    }
    header = top_;
    top_ += size;
    growArena(top_);
    setWord(header, size | kUsed);  // what lies below top_ is never free at its end
  }
  const uint64_t handle = header + kHeader;
  setWord(header + 8, n);
  std::memset(arena_.data() + handle, 0, (word(header) & ~kFlags) - kHeader);
  markLive(header, true);
  return handle;
}

void Kernel::Free(uint64_t offs) {
  if (!isLive(offs)) return;  // freeing null or a stale handle is harmless
  uint64_t header = offs - kHeader;
  uint64_t size = word(header) & ~kFlags;
  const bool prev_free = word(header) & kPrevFree;
  markLive(header, false);
  if (last_.start == offs) last_ = {};
  if (input_offs_ == offs) input_offs_ = 0;
  // Merge with the free neighbours.
  if (header + size < top_) {
    const uint64_t next = header + size;
    const uint64_t next_word = word(next);
    if (!(next_word & kUsed)) {
      freeRemove(next, next_word & ~kFlags);
      size += next_word & ~kFlags;
    }
  }
  if (prev_free) {
    const uint64_t prev_size = word(header - 8);
    header -= prev_size;
    freeRemove(header, prev_size);
    size += prev_size;
  }
  if (header + size == top_) {
    top_ = header;
  } else {
    freeInsert(header, size);
  }
}

uint64_t Kernel::Length(uint64_t offs) { return isLive(offs) ? word(offs - kHeader + 8) : 0; }

uint64_t Kernel::LengthUnsafe(uint64_t offs) { return Length(offs); }

std::optional<Kernel::Span> Kernel::blockFor(uint64_t offs, uint64_t n) {
  auto fits = [&](const Span& s) {
    return offs >= s.start && offs - s.start <= s.len && n <= s.len - (offs - s.start);
  };
  if (last_.start != 0 && fits(last_)) return last_;
  if (offs < kFirstBlock + kHeader || top_ < kFirstBlock + kHeader) return std::nullopt;
  const uint64_t header = liveAtOrBefore(std::min(offs, top_) - kHeader);
  if (header == 0) return std::nullopt;
  Span s{header + kHeader, word(header + 8)};
  if (!fits(s)) return std::nullopt;
  last_ = s;
  return s;
}

std::optional<std::string_view> Kernel::blockAt(uint64_t offs) {
  if (!isLive(offs)) return std::nullopt;
  return std::string_view(arena_.data() + offs, word(offs - kHeader + 8));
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
