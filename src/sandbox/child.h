#pragma once
// What the two isolated shell children (overlay and worktree) share: the
// reading of their command line, their Landlock rule set (ABI 3 rights, for
// the one thread that then becomes the command), and the final exec.
//
// Command line after the marker: <dir A> <dir B> [ignored...] -- <command...>
//
// These run in a freshly exec'ed, single-threaded process before anything
// else: failures print one line on standard error and exit with status 1.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrow::sandbox {

struct InitArgs {
  std::string a, b;
  std::vector<std::string> command;
};

// `prefix` is "overlay init" or "worktree init". Exits on a bad command line.
InitArgs ParseInitArgs(const char* prefix, int argc, char** argv);

// Prints "<prefix>: <text>\n" on standard error and exits with status 1.
[[noreturn]] void Die(const char* prefix, const std::string& text);

struct ChildRule {
  std::string path;
  uint64_t access;
};
// Handles all fifteen rights of ABI 3 and grants what `rules` say, for the
// calling thread. No Landlock in the kernel: nothing, no error.
Status ApplyChildRules(const std::vector<ChildRule>& rules);

// The rows of the system part of both children's tables, in order (the
// program rows below included).
std::vector<ChildRule> SystemRows();

// A program the runner starts confined for a mission (a language server) may
// need to read its own installation outside the system directories (a
// node_modules tree, a Go bin directory). The runner names those paths in
// this variable, separated by ':'; the child grants them read and execute
// only. A mission gains nothing by setting it for a child of its own: that
// child is already inside the mission's rule set, which no later rule widens.
inline constexpr const char* kProgramReadEnv = "FERROW_CHILD_PROGRAM_READ";
std::vector<ChildRule> ProgramReadRows();
// The device rows of the overlay child (the worktree child has no
// /dev/fuse), then the user's git settings, read-only.
std::vector<ChildRule> DeviceRows(bool with_fuse);

// Makes every mount of the child's namespace private, recursively.
void MakeMountsPrivate(const char* prefix);
// Bind-mounts `from` onto `to`; `what` names the step in the failure
// ("bind mount" or "bind").
void Bind(const char* prefix, const char* what, const std::string& from, const std::string& to);

// The last steps of both children: change into `dir`, apply `confine` (a
// failure is printed and the command runs unconfined), look the command's
// first word up on $PATH and become it.
[[noreturn]] void EnterConfineExec(const char* prefix, const std::string& dir, Status (*confine)(const std::string&),
                                   const std::vector<std::string>& command);

}  // namespace ferrow::sandbox
