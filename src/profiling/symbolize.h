#pragma once
// Program addresses to function names, and to source file and line where the
// object carries debug information. Reads the symbol tables of the loaded
// objects (file-local functions included) and their line tables.
//
// Thread-safety: one Symbolizer per thread; building one is not signal-safe
// (it reads files and allocates), so signal handlers only collect addresses
// and the reporting thread resolves them afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ferrow::profiling {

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

}  // namespace ferrow::profiling
