#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace ferrow {
namespace detail {

struct CancelNode;

// The timer's key for one scheduled deadline: the time, then a sequence
// number that keeps two equal times apart.
using TimerKey = std::pair<SteadyClock::time_point, uint64_t>;

// Fires deadlines. Started on first use, so a program that never sets a
// deadline never has this thread. A scope that ends before its deadline
// takes its entry out at once, so finished scopes are freed right away, not
// when their deadline would have come.
class DeadlineTimer {
 public:
  // Never destroyed: scopes may end (and unschedule) during static
  // destruction, and the thread only ever waits on the timer's own state.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // Fails only when the timer's thread cannot be started.
  bool schedule(SteadyClock::time_point when, std::weak_ptr<CancelNode> node, TimerKey* key);
  void unschedule(const TimerKey& key) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.erase(key);
  }
  size_t pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
  }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelNode>> entries_;
  uint64_t next_seq_ = 1;
  bool started_ = false;
};

struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;  // done, and the end of a running callback
  bool done = false;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by `cancel`, and on which thread.
  uint64_t running = 0;
  std::thread::id running_on;
  std::shared_ptr<CancelNode> parent;
  uint64_t parent_reg = 0;
  std::optional<SteadyClock::time_point> deadline;
  std::optional<TimerKey> timer;  // while a deadline of this node's own is scheduled

  ~CancelNode() {
    if (parent) parent->remove(parent_reg);
    if (timer) DeadlineTimer::Get().unschedule(*timer);
  }

  // After `remove` the callback is gone and not running (unless `remove` is
  // called from inside it).
  void remove(uint64_t id) {
    if (id == 0) return;
    std::unique_lock<std::mutex> lk(mu);
    if (callbacks.erase(id) != 0) return;
    if (running == id && running_on != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return running != id; });
    }
  }

  // Returns 0 when already done (the caller runs the callback itself).
  uint64_t add(std::function<void()> cb) {
    std::lock_guard<std::mutex> lk(mu);
    if (done) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(cb));
    return id;
  }

  void cancel(const Error& e) {
    std::optional<TimerKey> key;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = e;
      key = timer;
      timer.reset();
      cv.notify_all();
    }
    if (key) DeadlineTimer::Get().unschedule(*key);
    // One callback at a time, each taken out of the table just before it
    // runs, so a registration that ends meanwhile either removes its
    // callback before it starts or waits for it to finish.
    std::unique_lock<std::mutex> lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> cb = std::move(it->second);
      callbacks.erase(it);
      running = id;
      running_on = std::this_thread::get_id();
      lk.unlock();
      cb();
      cb = nullptr;  // what it captured goes before its registration may end
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }

  bool is_done() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return true;
      if (!deadline || SteadyClock::now() < *deadline) return false;
    }
    cancel(Context::DeadlineExceeded());
    return true;
  }
};

bool DeadlineTimer::schedule(SteadyClock::time_point when, std::weak_ptr<CancelNode> node, TimerKey* key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!started_) {
    auto t = StartThread([this] { run(); });
    if (!t) return false;
    t->detach();
    started_ = true;
  }
  *key = TimerKey{when, next_seq_++};
  bool first = entries_.empty() || *key < entries_.begin()->first;
  entries_.emplace(*key, std::move(node));
  if (first) cv_.notify_one();
  return true;
}

void DeadlineTimer::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto when = entries_.begin()->first.first;
    if (SteadyClock::now() < when) {
      cv_.wait_until(lk, when);
      continue;
    }
    auto node = entries_.begin()->second.lock();
    entries_.erase(entries_.begin());
    if (node) {
      lk.unlock();
      node->cancel(Context::DeadlineExceeded());
      node.reset();
      lk.lock();
    }
  }
}

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  ValueKey key;
  std::string key_name;  // owns the name's bytes
  std::any value;
};

}  // namespace detail

size_t PendingDeadlinesForTest() { return detail::DeadlineTimer::Get().pending(); }

using detail::CancelNode;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (id_ != 0) {
    if (auto n = node_.lock()) n->remove(id_);
  }
  node_.reset();
  id_ = 0;
}

Error Context::Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }
Error Context::DeadlineExceeded() { return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded"); }

Context Context::child() const {
  Context c;
  c.values_ = values_;
  auto node = std::make_shared<CancelNode>();
  if (node_) {
    node->deadline = node_->deadline;
    node->parent = node_;
    std::weak_ptr<CancelNode> weak = node;
    std::weak_ptr<CancelNode> weak_parent = node_;
    uint64_t id = node_->add([weak, weak_parent] {
      auto n = weak.lock();
      auto p = weak_parent.lock();
      if (n && p) {
        Error e;
        {
          std::lock_guard<std::mutex> lk(p->mu);
          e = p->err;
        }
        n->cancel(e);
      }
    });
    if (id == 0) {
      node->cancel(node_->err);
    } else {
      node->parent_reg = id;
    }
  }
  c.node_ = std::move(node);
  return c;
}

Context Context::with_deadline(SteadyClock::time_point deadline) const {
  Context c = child();
  auto& n = *c.node_;
  {
    std::lock_guard<std::mutex> lk(n.mu);
    if (n.deadline && *n.deadline <= deadline) return c;  // the parent ends first anyway
    n.deadline = deadline;
  }
  if (SteadyClock::now() >= deadline) {
    n.cancel(DeadlineExceeded());
    return c;
  }
  // The entry is made under the node's lock, so a cancel that runs at the
  // same time either finds it (and takes it out) or comes after the
  // scheduling saw the node done.
  std::lock_guard<std::mutex> lk(n.mu);
  if (n.done) return c;
  detail::TimerKey key;
  if (detail::DeadlineTimer::Get().schedule(deadline, c.node_, &key)) {
    n.timer = key;
  }
  // Without the timer's thread the deadline still holds for every caller
  // that asks (done, err, wait_for test it), only callbacks fire late.
  return c;
}

namespace {
// `d` from now, saturating: a duration near the clock's range gives the
// farthest (or the nearest) time rather than one that wrapped around.
SteadyClock::time_point FromNow(SteadyClock::duration d) {
  const auto now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep at;
  if (__builtin_add_overflow(now, d.count(), &at)) {
    return d.count() > 0 ? SteadyClock::time_point::max() : SteadyClock::time_point::min();
  }
  return SteadyClock::time_point(SteadyClock::duration(at));
}
}  // namespace

Context Context::with_timeout(SteadyClock::duration d) const { return with_deadline(FromNow(d)); }

Context Context::with_value(ValueKey key, std::any value) const {
  Context c = *this;
  auto v = std::make_shared<detail::ValueNode>();
  v->parent = values_;
  v->key_name = std::string(key.name);
  v->key = ValueKey{key.tag, v->key_name};
  v->value = std::move(value);
  c.values_ = std::move(v);
  return c;
}

const std::any* Context::value(ValueKey key) const {
  for (const detail::ValueNode* v = values_.get(); v != nullptr; v = v->parent.get()) {
    if (v->key == key) return &v->value;
  }
  return nullptr;
}

void Context::cancel() const {
  if (node_) node_->cancel(Canceled());
}

bool Context::done() const { return node_ && node_->is_done(); }

Error Context::err() const {
  if (!node_ || !node_->is_done()) return Error();
  std::lock_guard<std::mutex> lk(node_->mu);
  return node_->err;
}

bool Context::wait_for(SteadyClock::duration d) const {
  auto until = FromNow(d);
  if (!node_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock<std::mutex> lk(node_->mu);
    auto limit = until;
    if (node_->deadline && *node_->deadline < limit) limit = *node_->deadline;
    node_->cv.wait_until(lk, limit, [&] { return node_->done; });
    if (node_->done) return true;
  }
  return node_->is_done();
}

void Context::wait() const {
  if (!node_) {
    // Never cancelled: block for good, as a receive on a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  while (!wait_for(std::chrono::hours(24))) {
  }
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  if (!node_) return std::nullopt;
  std::lock_guard<std::mutex> lk(node_->mu);
  return node_->deadline;
}

CancelRegistration Context::on_cancel(std::function<void()> cb) const {
  if (!node_) return {};
  if (node_->is_done()) {
    cb();
    return {};
  }
  uint64_t id = node_->add(cb);
  if (id == 0) {
    cb();
    return {};
  }
  return CancelRegistration(node_, id);
}

}  // namespace ferrow
