#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace ferrow {
namespace detail {

struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::shared_ptr<CancelNode> parent;
  uint64_t parent_reg = 0;
  std::optional<SteadyClock::time_point> deadline;

  ~CancelNode() {
    if (parent) parent->remove(parent_reg);
  }

  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu);
    callbacks.erase(id);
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
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = e;
      cbs.swap(callbacks);
      cv.notify_all();
    }
    for (auto& [id, cb] : cbs) cb();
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

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  ContextKey key;
  std::string key_name;  // owns the name's bytes
  std::any value;
};

namespace {

// Fires deadlines. Started on first use, so a program that never sets a
// deadline never has this thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void schedule(SteadyClock::time_point when, std::weak_ptr<CancelNode> node) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push(Entry{when, std::move(node)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    SteadyClock::time_point when;
    std::weak_ptr<CancelNode> node;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.top().when;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto node = queue_.top().node.lock();
      queue_.pop();
      if (node) {
        lk.unlock();
        node->cancel(Context::DeadlineExceeded());
        node.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace
}  // namespace detail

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
  } else {
    detail::DeadlineTimer::Get().schedule(deadline, c.node_);
  }
  return c;
}

Context Context::with_timeout(SteadyClock::duration d) const { return with_deadline(SteadyClock::now() + d); }

Context Context::with_value(ContextKey key, std::any value) const {
  Context c = *this;
  auto v = std::make_shared<detail::ValueNode>();
  v->parent = values_;
  v->key_name = std::string(key.name);
  v->key = ContextKey{key.tag, v->key_name};
  v->value = std::move(value);
  c.values_ = std::move(v);
  return c;
}

const std::any* Context::value(ContextKey key) const {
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
  auto until = SteadyClock::now() + d;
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
