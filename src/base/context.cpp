#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrel::base {

const Error Canceled = New("context canceled");
const Error DeadlineExceeded = New("context deadline exceeded");

namespace detail {

// One node of the context tree.
//
// Value nodes and WithoutCancel nodes carry no cancellation state of their
// own: `done` points at the nearest ancestor that does (or is null when the
// context can never end). Cancelable nodes point `done` at themselves. A raw
// pointer is enough because `parent` keeps every ancestor alive.
struct CtxNode : std::enable_shared_from_this<CtxNode> {
  std::shared_ptr<CtxNode> parent;  // for value lookup; keeps ancestors alive
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  CtxNode* done = nullptr;
  std::optional<TimePoint> deadline;  // earliest of this node and its ancestors

  // Cancellation state; used only when done == this.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;
  Error deadline_cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;  // id of the callback running now, 0 when none
  std::thread::id running_thread;
  std::map<uint64_t, std::weak_ptr<CtxNode>> children;
  CtxNode* parent_done = nullptr;  // where this node is registered as a child
  uint64_t child_id = 0;
  bool timer_armed = false;
  TimePoint timer_at{};
  uint64_t timer_id = 0;

  ~CtxNode();
};

namespace {

// The process-wide deadline timer: one thread, started lazily by the first
// deadline, never stopped (the process ends with _exit).
class Timer {
 public:
  uint64_t Add(TimePoint at, std::weak_ptr<CtxNode> n) {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      started_ = true;
      std::thread t([this] { Run(); });
      pthread_setname_np(t.native_handle(), "ctx-timer");
      t.detach();
    }
    uint64_t id = next_++;
    q_.emplace(std::make_pair(at, id), std::move(n));
    // The thread needs waking only for a deadline before the time it wakes
    // by itself; a removed earlier deadline leaves that time as it was, so a
    // job's deadlines rarely wake it.
    if (at < wakeAt_) cv_.notify_one();
    return id;
  }

  void Remove(TimePoint at, uint64_t id) {
    std::weak_ptr<CtxNode> drop;  // released outside the lock
    std::lock_guard<std::mutex> l(mu_);
    auto it = q_.find({at, id});
    if (it != q_.end()) {
      drop = std::move(it->second);
      q_.erase(it);
    }
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<CtxNode>> q_;
  uint64_t next_ = 1;
  bool started_ = false;
  // When the thread wakes by itself: max while it waits without a limit,
  // min while it is awake (it looks at the queue before it sleeps again).
  TimePoint wakeAt_ = TimePoint::min();
};

Timer& timer() {
  static Timer* t = new Timer;  // never destroyed: its thread outlives static destruction
  return *t;
}

void cancelNode(CtxNode* n, const Error& err, const Error& cause);

void Timer::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (q_.empty()) {
      wakeAt_ = TimePoint::max();
      cv_.wait(l);
      wakeAt_ = TimePoint::min();
      continue;
    }
    auto now = Clock::now();
    if (TimePoint next = q_.begin()->first.first; next > now) {
      wakeAt_ = next;
      cv_.wait_until(l, next);  // a copy: the entry may go while we wait
      wakeAt_ = TimePoint::min();
      continue;
    }
    std::vector<std::weak_ptr<CtxNode>> due;
    while (!q_.empty() && q_.begin()->first.first <= now) {
      due.push_back(std::move(q_.begin()->second));
      q_.erase(q_.begin());
    }
    l.unlock();
    for (auto& w : due) {
      if (auto n = w.lock()) {
        {
          std::lock_guard<std::mutex> nl(n->mu);
          n->timer_armed = false;  // already out of the queue
        }
        cancelNode(n.get(), DeadlineExceeded, n->deadline_cause);
      }
    }
    due.clear();  // may destroy nodes, which may take mu_: do it unlocked
    l.lock();
  }
}

void cancelNode(CtxNode* n, const Error& err, const Error& cause) {
  std::map<uint64_t, std::weak_ptr<CtxNode>> children;
  bool disarm = false;
  TimePoint at{};
  uint64_t tid = 0;
  {
    std::lock_guard<std::mutex> l(n->mu);
    if (n->err) return;
    n->err = err;
    n->cause = cause ? cause : err;
    children.swap(n->children);
    if (n->timer_armed) {
      n->timer_armed = false;
      disarm = true;
      at = n->timer_at;
      tid = n->timer_id;
    }
    n->cv.notify_all();
  }
  if (disarm) timer().Remove(at, tid);

  // Run the callbacks one at a time; Stop() on another thread waits for the
  // one running now.
  std::unique_lock<std::mutex> l(n->mu);
  while (!n->callbacks.empty()) {
    auto it = n->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    n->running = it->first;
    n->running_thread = std::this_thread::get_id();
    n->callbacks.erase(it);
    l.unlock();
    struct Reset {
      CtxNode* n;
      std::unique_lock<std::mutex>& l;
      ~Reset() {
        if (!l.owns_lock()) l.lock();
        n->running = 0;
        n->cv.notify_all();
      }
    } reset{n, l};
    fn();
  }
  l.unlock();

  for (auto& [id, w] : children)
    if (auto c = w.lock()) cancelNode(c.get(), err, n->cause);
}

std::shared_ptr<CtxNode> background() {
  static auto* bg = new std::shared_ptr<CtxNode>(std::make_shared<CtxNode>());
  return *bg;
}

// A new cancelable child of `parent`, registered so that the parent's end
// reaches it (or already ended when the parent has).
std::shared_ptr<CtxNode> newCancelNode(const Context& parent) {
  auto n = std::make_shared<CtxNode>();
  n->parent = parent.node();
  n->done = n.get();
  n->deadline = parent.node()->deadline;
  CtxNode* pd = parent.node()->done;
  if (pd) {
    Error perr, pcause;
    {
      std::lock_guard<std::mutex> l(pd->mu);
      if (pd->err) {
        perr = pd->err;
        pcause = pd->cause;
      } else {
        n->parent_done = pd;
        n->child_id = pd->next_id++;
        pd->children.emplace(n->child_id, n);
      }
    }
    if (perr) cancelNode(n.get(), perr, pcause);
  }
  return n;
}

}  // namespace

CtxNode::~CtxNode() {
  if (parent_done) {
    std::lock_guard<std::mutex> l(parent_done->mu);
    parent_done->children.erase(child_id);
  }
  if (timer_armed) timer().Remove(timer_at, timer_id);
}

Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto n = std::make_shared<CtxNode>();
  n->parent = parent.node();
  n->key = key;
  n->value = std::move(v);
  n->done = parent.node()->done;
  n->deadline = parent.node()->deadline;
  return Context(std::move(n));
}

}  // namespace detail

using detail::CtxNode;

// ---- DoneRegistration ----

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(o.id_) {
  o.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

bool DoneRegistration::Stop() {
  if (!node_) return false;
  CtxNode* d = node_->done;
  bool removed = false;
  {
    std::unique_lock<std::mutex> l(d->mu);
    removed = d->callbacks.erase(id_) > 0;
    if (!removed && d->running == id_ && d->running_thread != std::this_thread::get_id())
      d->cv.wait(l, [&] { return d->running != id_; });
  }
  node_.reset();
  id_ = 0;
  return removed;
}

// ---- Context ----

Context Context::Background() { return Context(detail::background()); }

Error Context::Err() const {
  CtxNode* d = node_->done;
  if (!d) return {};
  std::lock_guard<std::mutex> l(d->mu);
  return d->err;
}

Error Context::Cause() const {
  CtxNode* d = node_->done;
  if (!d) return {};
  std::lock_guard<std::mutex> l(d->mu);
  return d->cause;
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

bool Context::WaitFor(Duration d) const { return WaitUntil(NowPlus(d)); }

bool Context::WaitUntil(TimePoint t) const {
  // The end of the clock (a saturated deadline) never comes.
  if (t == TimePoint::max()) {
    Wait();
    return true;
  }
  CtxNode* d = node_->done;
  if (!d) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> l(d->mu);
  return d->cv.wait_until(l, t, [&] { return static_cast<bool>(d->err); });
}

void Context::Wait() const {
  CtxNode* d = node_->done;
  if (!d) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> l(d->mu);
  d->cv.wait(l, [&] { return static_cast<bool>(d->err); });
}

DoneRegistration Context::OnDone(std::function<void()> cb) const {
  CtxNode* d = node_->done;
  DoneRegistration r;
  if (!d) return r;
  {
    std::lock_guard<std::mutex> l(d->mu);
    if (!d->err) {
      r.id_ = d->next_id++;
      d->callbacks.emplace(r.id_, std::move(cb));
      r.node_ = node_;
      return r;
    }
  }
  cb();
  return r;
}

const void* Context::lookup(const void* key) const {
  for (CtxNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

// ---- constructors ----

void CancelFunc::operator()() const { (*this)(Error()); }

void CancelFunc::operator()(const Error& cause) const {
  if (node_) detail::cancelNode(node_.get(), Canceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = detail::newCancelNode(parent);
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline, Error cause) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto n = detail::newCancelNode(parent);
  n->deadline = deadline;
  n->deadline_cause = cause;
  if (deadline <= Clock::now()) {
    detail::cancelNode(n.get(), DeadlineExceeded, cause);
  } else {
    // Arm under the node's lock so a concurrent cancel sees timer_armed.
    std::lock_guard<std::mutex> l(n->mu);
    if (!n->err) {
      n->timer_at = deadline;
      n->timer_id = detail::timer().Add(deadline, n);
      n->timer_armed = true;
    }
  }
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Error cause) {
  return WithDeadline(parent, NowPlus(timeout), std::move(cause));
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<CtxNode>();
  n->parent = parent.node();
  return Context(std::move(n));
}

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace wendrel::base
