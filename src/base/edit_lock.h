#pragma once
// Edit locks, one per file. patch holds the locks of every file of a diff
// for the whole application, search_replace and the language servers'
// formatting the lock of their file around their read-modify-write: edits
// of concurrent requests never interleave on a file, while edits of other
// files (another mission's above all) never wait for them.
//
// --- Interface ---
//   EditLockKeys(path, st)   the keys of the file reached by `path`: the
//                            path (cleaned) and, when the file exists (`st`
//                            holds its stat), its device and inode, so that
//                            two names of one file (a link and its target,
//                            a project path and the overlay path it maps
//                            to) share its lock
//   FileEditLock lock(keys)  waits until none of `keys` is held, then holds
//                            them all until it is destroyed
//
// A lock takes all its keys at once or none, so two locks never wait for
// each other whatever keys they share. Not re-entrant: a thread that holds a
// key and asks for it again waits for ever.
//
// Thread-safety: any number of threads at once.

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace ferrow {

inline std::vector<std::string> EditLockKeys(std::string_view path, const Result<struct stat>& st) {
  std::vector<std::string> keys = {"path:" + path::Clean(path)};
  if (st) keys.push_back("file:" + std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino));
  return keys;
}

class FileEditLock {
 public:
  explicit FileEditLock(const std::vector<std::string>& keys) : keys_(keys.begin(), keys.end()) {
    Table& t = table();
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&] {
      for (const auto& k : keys_) {
        if (t.held.contains(k)) return false;
      }
      return true;
    });
    t.held.insert(keys_.begin(), keys_.end());
  }
  ~FileEditLock() {
    Table& t = table();
    {
      std::lock_guard lock(t.mu);
      for (const auto& k : keys_) t.held.erase(k);
    }
    t.cv.notify_all();
  }
  FileEditLock(const FileEditLock&) = delete;
  FileEditLock& operator=(const FileEditLock&) = delete;

  // Whether any of `keys` is held now.
  static bool Held(const std::vector<std::string>& keys) {
    Table& t = table();
    std::lock_guard lock(t.mu);
    for (const auto& k : keys) {
      if (t.held.contains(k)) return true;
    }
    return false;
  }

 private:
  // The keys held by every lock of the process; it holds no more entries
  // than there are locks alive.
  struct Table {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> held;
  };
  static Table& table() {
    static Table t;
    return t;
  }

  std::set<std::string> keys_;
};

}  // namespace ferrow
