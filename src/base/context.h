#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velkin::base {

// Deadline and cancellation of one operation, shared by everything it calls.
// A Context is a cheap handle; copies refer to the same state. A child is done
// when it is cancelled, when its deadline passes, or when its parent is done.
// All members are thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never done.
  static Context background();

  // A child that can be cancelled through the returned canceller. Dropping
  // the canceller does not cancel.
  class Canceller;
  std::pair<Context, Canceller> with_cancel() const;
  // A child whose deadline is the earlier of `deadline` and the parent's.
  std::pair<Context, Canceller> with_deadline(Clock::time_point deadline) const;
  std::pair<Context, Canceller> with_timeout(Clock::duration timeout) const;

  bool done() const;
  // Throws ContextError when done.
  void check() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Sleeps for `d` or until done; returns false when it ended because the
  // context is done.
  bool sleep_for(Clock::duration d) const;
  // Time left before the deadline; nullopt when there is none.
  std::optional<Clock::duration> remaining() const;

  // Calls `fn` once when the context becomes done (at once, on the calling
  // thread, when it already is). The registration ends with the returned
  // handle; `fn` never runs after the handle is destroyed.
  class Subscription;
  Subscription on_done(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Canceller {
 public:
  Canceller() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit Canceller(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  friend class Context;
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace velkin::base
