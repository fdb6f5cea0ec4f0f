#include "skills/find_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gotext.h"
#include "base/path.h"
#include "base/task.h"
#include "skills/ignore.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr size_t kMaxResults = 100;
constexpr size_t kQueueCapacity = 100;
constexpr unsigned kMaxMatchers = 8;

struct candidate {
  std::string path;
  int64_t size = 0;
};

// Raised once, by the collector; wakes every blocked producer.
class StopSignal {
 public:
  bool up() const { return up_.load(std::memory_order_acquire); }
  void raise(const std::vector<std::function<void()>>& wake) {
    if (up_.exchange(true)) return;
    for (const auto& w : wake) w();
  }

 private:
  std::atomic<bool> up_{false};
};

// A bounded queue closed by its one producer side; `push` gives up when
// the stop signal rises.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(size_t cap, const StopSignal& stop) : cap_(cap), stop_(stop) {}
  bool push(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < cap_ || stop_.up(); });
    if (stop_.up()) return false;
    q_.push_back(std::move(v));
    // Only a consumer that found the queue empty can be waiting.
    if (q_.size() == 1 || closed_) not_empty_.notify_all();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    const bool was_full = q_.size() == cap_;
    q_.pop_front();
    if (was_full) not_full_.notify_all();
    return v;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu_);
    not_full_.notify_all();
  }

 private:
  const size_t cap_;
  const StopSignal& stop_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

std::string JoinChild(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::string humanSize(int64_t size) {
  if (size < 1024) return fmt::format("{} B", size);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t div = 1024;
  int unit = 0;
  while (size / div >= 1024 && unit < 5) {
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(size) / static_cast<double>(div), kUnits[unit]);
}

std::shared_ptr<Skill> NewFindFilesSkill(log::Logger logger) {
  return std::make_shared<FindFilesSkill>(std::move(logger));
}

json FindFilesSkill::Schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern", Property("string", "Filename pattern to search for (glob). Examples: '*.py', '*migration*', "
                                       "'Dockerfile*', 'package.json'")},
        {"path", Property("string", "Directory to search in (default: current working directory). Example: "
                                    "'/work/server'")},
        {"include_ignored", Property("boolean", "Include files normally excluded by .gitignore (default: false). "
                                                "Hard excludes like node_modules and .git always apply.")}}},
      {"required", {"pattern"}}};
}

Result<Blocks> FindFilesSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* pattern_p = jsonx::FindString(args, "pattern");
  if (pattern_p == nullptr || pattern_p->empty()) return Failf("missing or invalid 'pattern' parameter");
  const std::string pattern = *pattern_p;
  const std::string* path_p = jsonx::FindString(args, "path");
  bool include_ignored = false;
  if (args.is_object()) {
    auto it = args.find("include_ignored");
    if (it != args.end() && it->is_boolean()) include_ignored = it->get<bool>();
  }

  std::string root;
  if (path_p != nullptr && !path_p->empty()) {
    root = *path_p;
  } else if (auto ov = OverlayFromContext(ctx)) {
    root = ov->BaseDir;
  } else {
    auto wd = path::Getwd();
    if (!wd) return Fail(Wrap(wd.error(), "failed to get working directory"));
    root = *wd;
  }
  auto abs = path::Abs(root);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve path " + gotext::Quote(root)));
  root = *abs;
  logger_.info("Executing find_files", {log::F("pattern", pattern), log::F("path", root)});

  // The walk sees the mission's view (files the mission made or removed
  // included); names are shown relative to the root as given.
  const std::string shown_root = root;
  root = ResolvePath(ctx, root);
  auto checker = NewGitignoreChecker(root);
  const NamePattern matcher(pattern);

  StopSignal stop;
  BoundedQueue<std::string> candidates(kQueueCapacity, stop);
  BoundedQueue<candidate> results(kQueueCapacity, stop);
  const std::vector<std::function<void()>> wake = {[&] { candidates.wake(); }, [&] { results.wake(); }};
  std::vector<candidate> kept;
  bool truncated = false;

  {
    TaskGroup walker, matchers, collector;
    walker.spawn([&] {
      std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        auto entries = ReadDirSorted(dir);
        if (!entries) return;
        for (const auto& e : *entries) {
          if (stop.up()) return;
          std::string p = JoinChild(dir, e.name);
          if (e.is_dir) {
            if (checker->ShouldSkip(p, include_ignored)) continue;
            walk(p);
            if (stop.up()) return;
          } else if (!checker->ShouldSkip(p, include_ignored)) {
            if (!candidates.push(std::move(p))) return;
          }
        }
      };
      struct stat st;
      if (lstat(root.c_str(), &st) == 0 && !checker->ShouldSkip(root, include_ignored)) {
        if (S_ISDIR(st.st_mode)) {
          walk(root);
        } else {
          candidates.push(root);
        }
      }
      candidates.close();
    });
    const unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), kMaxMatchers));
    for (unsigned i = 0; i < n; ++i) {
      matchers.spawn([&] {
        while (auto c = candidates.pop()) {
          if (stop.up()) continue;  // drain: the walker is ending
          std::string_view name = *c;
          name = name.substr(name.rfind('/') + 1);
          if (!matcher.Match(name)) continue;
          // The size is read only for files that match, off the walker's path.
          struct stat st;
          int64_t size = lstat(c->c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
          if (!results.push(candidate{std::move(*c), size})) return;
        }
      });
    }
    collector.spawn([&] {
      while (auto r = results.pop()) {
        if (kept.size() < kMaxResults) {
          kept.push_back(std::move(*r));
        } else {
          truncated = true;
          stop.raise(wake);
        }
      }
    });
    matchers.wait();
    results.close();
    collector.wait();
    walker.wait();
  }

  std::sort(kept.begin(), kept.end(), [](const candidate& a, const candidate& b) { return a.path < b.path; });
  if (kept.empty()) {
    return TextResult(fmt::format("No files found matching {} in {}", gotext::Quote(pattern), shown_root));
  }
  std::string out =
      fmt::format("Found {} files matching {} in {}:\n\n", kept.size(), gotext::Quote(pattern), shown_root);
  for (const auto& c : kept) {
    std::string rel;
    if (c.path.size() > root.size() && c.path.compare(0, root.size(), root) == 0) {
      rel = c.path.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      auto r = path::Rel(root, c.path);
      rel = r ? *r : c.path;
    }
    out += rel;
    if (c.size > 0) out += " (" + humanSize(c.size) + ")";
    out += '\n';
  }
  if (truncated) out += fmt::format("\n... results truncated at {} files\n", kMaxResults);
  return TextResult(std::move(out));
}

}  // namespace ferrow::skills
