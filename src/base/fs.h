#pragma once
// File-system calls returning errors in the original system's wording
// ("open /x: no such file or directory").

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrow::fs {

// Reads a whole regular file. Anything else (a FIFO, a device, a directory)
// is refused without reading, so it can neither block nor exhaust memory.
Result<std::string> ReadFile(std::string_view path);
// ReadFile's checks on an open descriptor: refuses a directory and anything
// that is not a regular file, then clears O_NONBLOCK; returns the size.
Result<off_t> RequireRegular(int fd, std::string_view name);
// ReadFile of an open descriptor (RequireRegular first).
Result<std::string> ReadFd(int fd, std::string_view name);
// ReadFile and ReadFd of at most `max` bytes: a larger file is refused
// before anything is read, and one that grows past `max` meanwhile when the
// read gets there, so the call never holds more than `max` + 1 bytes
// (ErrorKind::kResourceExhausted, "read PATH: file too large: more than MAX
// bytes").
Result<std::string> ReadFile(std::string_view path, size_t max);
Result<std::string> ReadFd(int fd, std::string_view name, size_t max);
// Writes all of `data` to the descriptor `fd` (retrying short writes);
// errors name `name`.
Status WriteAll(int fd, std::string_view data, std::string_view name);
// Writes `data` to `path`, creating it with `mode` (before the umask) or
// truncating it in place: an existing file keeps its permissions.
Status WriteFile(std::string_view path, std::string_view data, mode_t mode);
// WriteFile of the concatenation of `parts`, without building it in memory.
Status WriteFileParts(std::string_view path, const std::vector<std::string_view>& parts, mode_t mode);
// Replaces the content of `path` by the concatenation of `parts` in place,
// so the file keeps its inode, owner, mode and links; a missing file is
// created with `mode` (before the umask). The old content is first copied to
// a temporary file next to it (or in the temporary directory when that
// directory takes no new files) and synced; when the rewrite fails part-way
// (disk full, I/O error) the old bytes are put back from that copy. A failed
// call therefore leaves the old bytes, and a failed creation leaves no file.
// Should even the restore fail, the error names the copy that holds them.
Status RewriteFile(std::string_view path, const std::vector<std::string_view>& parts, mode_t mode);
// RewriteFile of `name` in the directory `dir_fd` (AT_FDCWD: a path), with
// `open_flags` added to its opens (O_NOFOLLOW: a link there is refused);
// errors name `shown`.
Status RewriteFileAt(int dir_fd, const std::string& name, std::string_view shown,
                     const std::vector<std::string_view>& parts, mode_t mode, int open_flags);
// Writes through a temporary file in the same directory and renames it over
// `path`, so a reader never sees half a file. Keeps an existing file's mode;
// a new file gets `mode` less the umask. A symbolic link at `path` is
// replaced, not written through (callers that keep links resolve first).
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);
Result<struct stat> Stat(std::string_view path);
Result<struct stat> Lstat(std::string_view path);
Status MkdirAll(std::string_view path, mode_t mode);
// `path` as the kernel finds it, links resolved, when it exists; else its
// absolute, clean form.
std::string Canonical(std::string_view path);
// Removes a file or an empty directory.
Status Remove(std::string_view path);
// Removes a tree; a missing path is no error. The walk goes by descriptor
// and is safe on a tree that others can write while it runs (a mission's
// view or worktree record): a link is removed itself, never followed; a
// directory is entered only through a no-follow open whose device and inode
// are those just examined, so one swapped for a link or renamed in
// meanwhile is never entered; a directory on another file system or at a
// mount point is left in place (and named in the error); a tree deeper than
// a path can name is removed whole with a bounded number of descriptors.
// It goes on past an error and returns the first one.
Status RemoveAll(std::string_view path);
// RemoveAll of `name` in the directory `dir_fd` (AT_FDCWD: a path); errors
// name `shown`.
Status RemoveAllAt(int dir_fd, const std::string& name, std::string_view shown);
// Empties the directory open at `dir_fd` (RemoveAll of each entry), which
// itself stays: for a caller that has checked the directory's identity on
// that descriptor. Errors name `shown`.
Status RemoveContents(int dir_fd, std::string_view shown);
bool Exists(std::string_view path);

}  // namespace ferrow::fs
