#pragma once
// How much memory some work takes, measured in a child process of its own,
// so that what other tests of the program allocated before does not count.
// The peak resident size is the kernel's count of the pages the process
// touched, which a loaded machine does not change: a bound on it is a
// check of what the code allocates, never of its speed.
//
//   In the parent: auto m = RunChildForMemory("Suite.DISABLED_Child", {"NAME=value"});
//                  EXPECT_LT(m.grownKiB(), bound);
//   In the child:  MemoryProbe probe;  ...the work...;  probe.Report();
//
// The probe reads the peak of the process's own memory (VmHWM), which it
// first resets to the present size: getrusage's maxrss would not do, as it
// keeps the parent's size from before the exec.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/child_test.h"

namespace ferrow::testing {

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB.
inline long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      long kib = -1;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

inline constexpr const char* kMemoryReportVar = "FERROW_TEST_MEMORY_REPORT";

class MemoryProbe {
 public:
  MemoryProbe() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present size
    start_ = StatusKiB("VmRSS:");
  }
  // Writes the size before and the peak after the work for the parent.
  void Report() const {
    const char* path = std::getenv(kMemoryReportVar);
    if (path == nullptr) return;
    std::ofstream(path) << start_ << " " << StatusKiB("VmHWM:") << "\n";
  }

 private:
  long start_ = -1;
};

struct ChildMemory {
  bool exitedOK = false;
  long startKiB = -1, peakKiB = -1;
  long grownKiB() const { return peakKiB - startKiB; }
};

inline ChildMemory RunChildForMemory(const std::string& test, std::vector<std::string> env) {
  char tmpl[] = "/tmp/ferrow-memory-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  const std::string report = tmpl;
  ProcessOptions o;
  o.argv = ChildTestArgs(test);
  env.push_back(std::string(kMemoryReportVar) + "=" + report);
  o.env_add = std::move(env);
  o.err = Stdio::kInherit;
  o.out = Stdio::kInherit;
  ChildMemory m;
  if (auto p = Process::Start(o)) {
    const int st = (*p)->Wait();
    m.exitedOK = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  std::ifstream(report) >> m.startKiB >> m.peakKiB;
  std::remove(report.c_str());
  return m;
}

}  // namespace ferrow::testing
