#pragma once
// Program addresses to function names, and to source file and line where the
// object carries debug information. Reads the symbol tables of the loaded
// objects (file-local functions included) and their line tables.
//
// The log's stack traces and the profiler's stacks and profiles all resolve
// through it.
//
// Thread-safety: one Symbolizer per thread (or behind a lock); building one is
// not signal-safe (it reads files and allocates), so signal handlers only
// collect addresses and the reporting thread resolves them afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow {

struct Symbol {
  std::string function;  // demangled; empty when no symbol covers the address
  uintptr_t offset = 0;  // from the function's start
  std::string file;      // empty without line information
  int line = 0;
  std::string object;    // path of the loaded object
  uintptr_t object_start = 0, object_end = 0;
};

class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // `pc` as captured. A return address (every frame but the innermost one of
  // a stack) is looked up one byte back, inside the call instruction.
  Symbol Lookup(uintptr_t pc, bool return_address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens the program's own file for later lookups. Call early in main: the
// sandbox may later deny reading the file by its path.
void KeepExecutableOpen();

// One frame as "function+0xoffset file:line (object)", with the parts that
// are known.
std::string FormatFrame(const Symbol& s, uintptr_t pc);

// The stack of the calling thread, innermost first: one FormatFrame line
// each, joined by "\n". The innermost frames whose function's name begins
// with `skip_prefix` (the caller's own, such as "ferrow::log::") are left out.
// Resolved by one symbolizer the process keeps behind a lock, built on the
// first call.
std::string CurrentStack(std::string_view skip_prefix);

}  // namespace ferrow
