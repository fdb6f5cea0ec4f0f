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
// ChildCall and ServeChildCall do this for one skill call: the parent
// writes its arguments to a file, the child makes the skill, measures the
// call and writes its answer ("ERROR: ..." for an error) back.
//
// The probe reads the peak of the process's own memory (VmHWM), which it
// first resets to the present size: getrusage's maxrss would not do, as it
// keeps the parent's size from before the exec.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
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

class ChildCall {
 public:
  explicit ChildCall(std::string dir) : dir_(std::move(dir)) {}
  // Runs `childTest` (a DISABLED_ test that calls ServeChildCall) for the
  // skill named `skill`, in `dir` as its working directory.
  ChildMemory Run(const std::string& childTest, const std::string& skill, const json& args) {
    std::ofstream(dir_ + "/args.json") << args.dump();
    return RunChildForMemory(childTest, {"FERROW_CALL_SKILL=" + skill, "FERROW_CALL_ARGS=" + dir_ + "/args.json",
                                         "FERROW_CALL_ANSWER=" + dir_ + "/answer.txt", "FERROW_CALL_DIR=" + dir_});
  }
  std::string answer() const {
    std::ifstream in(dir_ + "/answer.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
};

// `make(name)` gives the skill to call.
template <class Make>
void ServeChildCall(Make make) {
  const char* skill = std::getenv("FERROW_CALL_SKILL");
  const char* dir = std::getenv("FERROW_CALL_DIR");
  if (skill == nullptr || dir == nullptr || ::chdir(dir) != 0) return;
  std::ifstream in(std::getenv("FERROW_CALL_ARGS"));
  const json args = json::parse(in);
  auto s = make(std::string(skill));
  MemoryProbe probe;
  auto r = s->Execute(Context(), args);
  probe.Report();
  std::ofstream(std::getenv("FERROW_CALL_ANSWER")) << (r ? (*r)[0].Text : "ERROR: " + r.error().message());
}

}  // namespace ferrow::testing
