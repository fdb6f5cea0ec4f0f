#pragma once
// Resident memory of this benchmark process, from /proc/self: the figures a
// benchmark reports as what one operation keeps or briefly needs.

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

namespace ferrow::bench {

// The KiB figure of one /proc/self/status line, e.g. "VmRSS:" (resident
// now) or "VmHWM:" (the peak since the last ResetPeak); 0 when absent.
inline size_t StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  }
  return 0;
}

// Sets the resident peak (VmHWM) back to the current size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ferrow::bench
