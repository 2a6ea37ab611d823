#include "base/context.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkin::base {

namespace {
void forget_deadline(Context::State* state);
}  // namespace

struct Context::State : std::enable_shared_from_this<State> {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A context dropped before its deadline leaves the watcher at once, so
  // that short-lived contexts with far deadlines (one per request) take no
  // memory beyond their own life.
  ~State() { forget_deadline(this); }

  // Set before the state is shared, then only read.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: includes the parent's
  // Contexts whose deadline is still to come, by deadline (DeadlineWatcher),
  // and this one's place there while queued, guarded by the watcher's mutex
  // (which the annotations cannot name from here).
  using Queue = std::multimap<Clock::time_point, State*>;
  std::optional<Queue::iterator> queued;

  Mutex mu;
  CondVar cv;  // `error` was set
  std::optional<ContextError::Kind> error GUARDED_BY(mu);
  std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  std::uint64_t running_id GUARDED_BY(mu) = 0;  // callback being run, if any
  std::thread::id running_thread GUARDED_BY(mu);
  CondVar callback_done;
  Subscription parent_link;  // ends this context when the parent ends

  std::optional<ContextError::Kind> current_error() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (error) return error;
    }
    if (deadline && Clock::now() >= *deadline) return finish(ContextError::Kind::DeadlineExceeded);
    return std::nullopt;
  }

  // Marks the context done and runs the callbacks once. Returns the reason
  // that stands, which is an earlier one when another thread got there first.
  ContextError::Kind finish(ContextError::Kind kind) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (error) return *error;
    error = kind;
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running_id = it->first;
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
    return kind;
  }
};

namespace {
// Deadlines are enforced by a single watcher thread so that on_done callbacks
// (which abort network and database calls) fire on time even when nobody
// polls the context.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    static DeadlineWatcher* watcher = new DeadlineWatcher();  // lives for the process
    return *watcher;
  }
  void watch(Context::State& state, Context::Clock::time_point when) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The watcher sleeps until the earliest deadline: only a new earliest one
    // needs to wake it (many requests set deadlines a second apart).
    const bool earliest = queue_.empty() || when < queue_.begin()->first;
    state.queued = queue_.emplace(when, &state);
    if (earliest) cv_.notify_one();
  }

  // Called by a context's destructor: it is never looked at again.
  void forget(Context::State& state) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (state.queued) queue_.erase(*std::exchange(state.queued, std::nullopt));
  }

 private:
  DeadlineWatcher() { std::thread([this] { loop(); }).detach(); }
  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      // A copy: forget() may remove the entry while this waits.
      const auto when = it->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(mu_, when);
        continue;
      }
      Context::State* raw = it->second;
      queue_.erase(it);
      raw->queued.reset();
      // While queued, a context being destroyed waits in forget() for mu_,
      // so `raw` is still there; lock() fails once its last owner is gone.
      std::shared_ptr<Context::State> state = raw->weak_from_this().lock();
      lock.unlock();
      if (state) state->current_error();
      state.reset();  // may destroy it, which takes mu_
      lock.lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  Context::State::Queue queue_ GUARDED_BY(mu_);
};

void forget_deadline(Context::State* state) {
  if (state->deadline) DeadlineWatcher::instance().forget(*state);
}

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent,
                                           std::optional<Context::Clock::time_point> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent;
  state->deadline = parent->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  return state;
}
}  // namespace

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::Canceller> Context::with_cancel() const {
  return with_deadline(Clock::time_point::max());
}

std::pair<Context, Context::Canceller> Context::with_deadline(Clock::time_point deadline) const {
  std::optional<Clock::time_point> d;
  if (deadline != Clock::time_point::max()) d = deadline;
  auto state = make_child(state_, d);
  Context child(state);
  std::weak_ptr<State> weak = state;
  state->parent_link = Context(state_).on_done([weak] {
    if (auto s = weak.lock()) {
      auto kind = s->parent->current_error();
      s->finish(kind.value_or(ContextError::Kind::Canceled));
    }
  });
  if (state->deadline) DeadlineWatcher::instance().watch(*state, *state->deadline);
  return {child, Canceller(state)};
}

std::pair<Context, Context::Canceller> Context::with_timeout(Clock::duration timeout) const {
  const auto now = Clock::now();
  // A timeout too long to represent means no deadline at all.
  if (timeout >= Clock::time_point::max() - now) return with_cancel();
  return with_deadline(now + timeout);
}

bool Context::done() const { return state_->current_error().has_value(); }

void Context::check() const {
  if (auto kind = state_->current_error()) throw ContextError(*kind);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::sleep_for(Clock::duration d) const {
  auto until = Clock::now() + d;
  State& state = *state_;
  const auto ended = [&]() REQUIRES(state.mu) { return state.error.has_value(); };
  if (state.deadline && *state.deadline < until) {
    MutexLock lock(state.mu);
    state.cv.wait_until(state.mu, *state.deadline, ended);
    lock.unlock();
    return !done();
  }
  MutexLock lock(state.mu);
  state.cv.wait_until(state.mu, until, ended);
  return !state.error.has_value();
}

Context::Subscription Context::on_done(std::function<void()> fn) const {
  Subscription sub;
  {
    MutexLock lock(state_->mu);
    if (!state_->error) {
      sub.state_ = state_;
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      lock.unlock();
      // A deadline that has already passed ends the context now.
      state_->current_error();
      return sub;
    }
  }
  fn();
  return sub;
}

void Context::Canceller::operator()() const {
  if (state_) state_->finish(ContextError::Kind::Canceled);
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!state_) return;
  State& state = *state_;
  MutexLock lock(state.mu);
  state.callbacks.erase(id_);
  // Wait for the callback if another thread is running it right now.
  if (state.running_id == id_ && state.running_thread != std::this_thread::get_id()) {
    state.callback_done.wait(state.mu,
                             [&]() REQUIRES(state.mu) { return state.running_id != id_; });
  }
}

}  // namespace velkin::base
