#pragma once
// What /proc says of a process: its state and parent, whether it still
// runs, and the children of a process.
//
//   StateOf(pid, &ppid)     state letter ('S', 'Z', ...), 0 once it is gone
//   Alive(pid)              running: there and not a zombie
//   ChildrenOf(parent)      its children, ended or not; with `marker`, only
//                           those whose second argument it is

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/text.h"

namespace ferrow::testing {

inline char StateOf(pid_t pid, long* ppid = nullptr) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // pid (comm) state ppid ...: the name may hold anything but ends at the
  // last ')'.
  size_t close = stat->rfind(')');
  char state = 0;
  long parent = 0;
  if (close == std::string::npos || std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
  if (ppid != nullptr) *ppid = parent;
  return state;
}

inline bool Alive(pid_t pid) {
  char s = StateOf(pid);
  return s != 0 && s != 'Z';
}

inline std::set<pid_t> ChildrenOf(pid_t parent, const char* marker = nullptr) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    long ppid = 0;
    if (pid <= 0 || StateOf(pid, &ppid) == 0 || ppid != parent) continue;
    if (marker != nullptr) {
      auto cmdline = fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      auto args = text::Split(cmdline, '\0');
      if (args.size() < 2 || args[1] != marker) continue;
    }
    out.insert(pid);
  }
  return out;
}

}  // namespace ferrow::testing
