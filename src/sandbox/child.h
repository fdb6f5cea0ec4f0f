#pragma once
// What the two isolated shell children (overlay and worktree) share: the
// reading of their command line, the pinning and binding of the mission's
// view, the covering of the managers' roots, their Landlock rule set (ABI 3
// rights, for the one thread that then becomes the command), and the final
// exec.
//
// Command line after the marker:
//   <dir A> <dir B> <identity of B> [ignored...] -- <command...>
// A is the project directory (or repository root), B the view the manager
// made (merged directory or worktree), its identity "<dev>:<ino>" as the
// manager recorded it (see pinned_dir.h).
//
// Every mount and every grant of the view goes through one descriptor of B
// opened and checked at the start: what B's path names later does not count.
// The managers' roots are covered in the child's namespace, so no command
// can swap a view or reach another mission's layers.
//
// These run in a freshly exec'ed, single-threaded process before anything
// else: failures print one line on standard error and exit with status 1.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/pinned_dir.h"

namespace ferrow::sandbox {

struct InitArgs {
  std::string a, b;
  std::vector<std::string> extra;  // between B and "--"
  std::vector<std::string> command;
};

// `prefix` is "overlay init" or "worktree init". Exits on a bad command line.
InitArgs ParseInitArgs(const char* prefix, int argc, char** argv);

// Prints "<prefix>: <text>\n" on standard error and exits with status 1.
[[noreturn]] void Die(const char* prefix, const std::string& text);

struct ChildRule {
  std::string path;
  uint64_t access;
  int fd = -1;  // when set, the rule is for this descriptor's file; `path` names it
};
// Handles all fifteen rights of ABI 3 and grants what `rules` say, for the
// calling thread. Signals are scoped by the mission's domain this one is
// nested in (domain.h), not here. No Landlock in the kernel: nothing, no
// error.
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

// B of the command line, opened once: the very directory the manager made
// (identity from the argument after B), owned by this user, reached without
// a final link. Exits otherwise.
PinnedDir PinView(const char* prefix, const InitArgs& a);
// A directory opened once for a mount; exits with "<what> <from> -> <path>"
// when it cannot be.
PinnedDir OpenTarget(const char* prefix, const char* what, const std::string& from, const std::string& path,
                     bool follow);

// Bind-mounts `from` onto `to`, both by descriptor; `what` names the step in
// the failure ("bind mount" or "bind").
void Bind(const char* prefix, const char* what, const PinnedDir& from, const PinnedDir& to);

// After the view's identity, this argument asks for the view to stay visible
// at its own path below the covered roots. A language server
// started for the mission is given the mission's files by the paths the
// runner names them by, which lie there; a shell command is not.
inline constexpr const char* kShowViewArg = "show-view";
bool ShowsView(const InitArgs& a);

// After the view's identity, "hide=<path>" names a directory of the
// runner's own (its key file's, its state directory) to cover, one
// argument each.
inline constexpr std::string_view kHideArg = "hide=";
// Covers each directory the arguments name, as the child's namespace shows
// it once the view is bound (in the view, or on the machine), with an empty
// read-only file system of the child's own. A path that names no directory
// (a link, nothing) is passed over: there is nothing of the runner's there.
void CoverOwnDirs(const char* prefix, const InitArgs& a);

// Covers the overlay and worktree managers' roots with an empty read-only
// file system of the child's own. With `show`, that one directory stays
// visible at its own path below the cover (see kShowViewArg), with the rights
// the mission has on it at the project's path.
// Call after the view is bound.
void CoverManagerRoots(const char* prefix, const PinnedDir* show = nullptr);

// Mounts a small file system of the child's own on `dir` (made when
// missing; refused when it is a link or not ours) and returns it opened.
PinnedDir MountPrivateTmpfs(const char* prefix, const std::string& dir);

// The last steps of both children: change into `dir`, check that it shows
// `view`, apply `confine` (a failure ends the child with "<prefix>:
// landlock: <error>"), look the command's first word up on $PATH and become it.
[[noreturn]] void EnterConfineExec(const char* prefix, const std::string& dir, const PinnedDir& view,
                                   const std::function<Status()>& confine, const std::vector<std::string>& command);

}  // namespace ferrow::sandbox
