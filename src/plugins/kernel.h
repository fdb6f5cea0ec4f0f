#pragma once
// The host side of the plug-in memory interface ("extism:host/env"), free of
// any WebAssembly engine: one Kernel holds the state of one plug-in instance.
//
// --- Interface ---
//   Kernel(limits, log)           a fresh instance state
//   BeginCall(input)              before every call of an export: empties the
//                                 arena, the output, the error and any trap,
//                                 sets the call's input; vars are kept
//   Alloc .. Reset                the host functions, one method each, taking
//                                 and returning the plain integers of the
//                                 guest's signatures
//   trap()                        the first fault of this call, or null
//   output() / error()            what the guest set
//
// Handles ("offsets") are 64-bit positions in a native arena owned by the
// kernel, never addresses: 0 is the null handle. Each block carries a 16-byte
// header in the arena before its handle, which no guest access can reach;
// allocation and free take constant time, a range check logarithmic time. Every access is checked
// against the live block it falls in. A bad handle, an overrun, a refused
// request or a limit reached records a Trap (the first one of the call wins)
// and the method returns 0; it never throws and never touches memory outside
// the arena. Each engine binding checks trap() after a host call and turns
// it into its own trap, which ends the call.
//
// This header compiles as C++17 too: the interpreter binding includes it.
//
// Thread-safety: none. One instance serves one call at a time; the caller
// serialises calls.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow::plugins {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// Where the guest's log calls and its standard output go.
using LogFn = std::function<void(LogLevel level, std::string_view text)>;

struct KernelLimits {
  uint64_t arena_bytes = uint64_t{64} << 20;
  uint64_t output_bytes = uint64_t{32} << 20;
  uint64_t error_bytes = uint64_t{64} << 10;
  uint64_t var_bytes = uint64_t{1} << 20;  // keys and values together
  uint32_t log_lines_per_call = 1000;
  uint64_t log_line_bytes = 4096;
  uint64_t stdio_bytes_per_call = uint64_t{64} << 10;
};

struct Trap {
  enum class Kind {
    kFault,  // a bad handle, an overrun, a refused call, a limit
    kExit,   // the guest called proc_exit
  };
  Kind kind = Kind::kFault;
  std::string message;
  uint32_t exit_code = 0;
};

class Kernel {
 public:
  explicit Kernel(KernelLimits limits = {}, LogFn log = nullptr);

  void BeginCall(std::string input);
  // Flushes the guest's unfinished standard-output line to the log.
  void EndCall();

  // --- memory ---
  uint64_t Alloc(uint64_t n);
  void Free(uint64_t offs);
  // The length of the live block starting at `offs`; 0 for anything else.
  uint64_t Length(uint64_t offs);
  // Like Length; also 0 for an offset inside a block (never traps).
  uint64_t LengthUnsafe(uint64_t offs);
  uint32_t LoadU8(uint64_t offs);
  uint64_t LoadU64(uint64_t offs);
  void StoreU8(uint64_t offs, uint32_t v);
  void StoreU64(uint64_t offs, uint64_t v);
  void Reset();

  // --- input, output, error ---
  uint64_t InputOffset();
  uint64_t InputLength() const { return input_.size(); }
  uint32_t InputLoadU8(uint64_t offs);
  uint64_t InputLoadU64(uint64_t offs);
  void OutputSet(uint64_t offs, uint64_t len);
  void ErrorSet(uint64_t offs);
  uint64_t ErrorGet();

  // --- config, vars ---
  uint64_t ConfigGet(uint64_t key_offs);
  uint64_t VarGet(uint64_t key_offs);
  void VarSet(uint64_t key_offs, uint64_t value_offs);

  // --- refused network ---
  uint64_t HttpRequest(uint64_t req_offs, uint64_t body_offs);
  int32_t HttpStatusCode() const { return 0; }
  uint64_t HttpHeaders() const { return 0; }

  // --- logging ---
  void Log(LogLevel level, uint64_t offs);
  // The lowest level that reaches the log, as the guest numbers it
  // (trace 0, debug 1, info 2, warn 3, error 4).
  int32_t GetLogLevel() const { return static_cast<int32_t>(min_log_level_); }
  void set_min_log_level(LogLevel l) { min_log_level_ = l; }

  // The guest's standard output (fd 1 and 2), line by line to the log at
  // debug level, up to the per-call budget; the rest is dropped.
  void WriteStdio(int fd, std::string_view bytes);

  // --- results ---
  const Trap* trap() const { return trap_ ? &*trap_ : nullptr; }
  // Records a trap unless one is already recorded.
  void SetTrap(Trap t);
  void Fault(std::string message);
  const std::string& output() const { return output_; }
  const std::optional<std::string>& error() const { return error_; }

  void SetConfig(std::map<std::string, std::string> config) { config_ = std::move(config); }
  const KernelLimits& limits() const { return limits_; }
  uint64_t arena_used() const { return top_; }
  // The host memory the allocator keeps beside the arena: the map of live
  // blocks (one bit per 8 arena bytes, and its summaries) and the free lists'
  // heads. Block headers and free-list links live in the arena itself, so the
  // whole stays within arena_bytes / 32 whatever the guest allocates.
  uint64_t bookkeeping_bytes() const;

 private:
  struct Span {
    uint64_t start = 0;
    uint64_t len = 0;
  };
  // The free lists: blocks by size class, two levels (a power of two, then
  // eight steps within it), so finding, taking and returning a block costs
  // the same however many there are.
  static constexpr int kSizeSteps = 8;
  static constexpr int kSizeClasses = 64;

  // The live block that holds [offs, offs + n), or nullopt.
  std::optional<Span> blockFor(uint64_t offs, uint64_t n);
  // The bytes of the live block that starts exactly at `offs`.
  std::optional<std::string_view> blockAt(uint64_t offs);
  uint64_t allocCopy(std::string_view bytes);
  // A copy of the value under the key at `key_offs`, 0 when there is none.
  uint64_t lookup(const std::map<std::string, std::string>& table, uint64_t key_offs, const char* what);
  bool checkRange(uint64_t offs, uint64_t n, const char* what);
  void emitLog(LogLevel level, std::string_view text);

  // --- allocator internals; positions are of block headers ---
  uint64_t word(uint64_t pos) const;
  void setWord(uint64_t pos, uint64_t v);
  bool isLive(uint64_t handle) const;
  void markLive(uint64_t header, bool live);
  // The header of the last live block at or before `pos`, or 0.
  uint64_t liveAtOrBefore(uint64_t pos) const;
  void freeInsert(uint64_t header, uint64_t size);
  void freeRemove(uint64_t header, uint64_t size);
  // A free block of at least `size` bytes, taken off its list, or 0.
  uint64_t freeTake(uint64_t size);
  void growArena(uint64_t top);

  KernelLimits limits_;
  LogFn log_;
  LogLevel min_log_level_ = LogLevel::kInfo;

  std::string arena_;  // grows up to limits_.arena_bytes
  uint64_t top_ = 0;   // first byte never handed out
  // live_bits_[0] has one bit per 8-byte granule, set where a live block's
  // header starts; each further level has one bit per word of the one below,
  // up to a level of one word.
  std::vector<std::vector<uint64_t>> live_bits_;
  uint64_t free_head_[kSizeClasses * kSizeSteps] = {};
  uint64_t free_classes_ = 0;  // bit c: some step of class c is not empty
  uint8_t free_steps_[kSizeClasses] = {};  // bit s: step s of the class is not empty
  Span last_{};  // cache of the last block an access fell in

  std::string input_;
  uint64_t input_offs_ = 0;
  std::string output_;
  std::optional<std::string> error_;
  std::optional<Trap> trap_;

  std::map<std::string, std::string> config_;
  std::map<std::string, std::string> vars_;
  uint64_t var_bytes_ = 0;

  uint32_t log_lines_ = 0;
  uint64_t stdio_bytes_ = 0;
  std::string stdio_line_[2];
};

}  // namespace ferrow::plugins
