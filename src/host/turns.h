#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"

namespace velkin::host {

// A wait for what another thread hands over. It ends exactly once: resumed
// by the giver, or given up by the waiter. Nothing blocks in it, so a waiting
// request holds no thread. Thread-safe.
class Wait {
 public:
  // `resume` runs on the giver's thread and must return quickly; `turn`
  // tells whether one of a Turns was handed over with it.
  explicit Wait(std::function<void(bool turn)> resume) : resume_(std::move(resume)) {}

  // Ends the wait without resuming it; true for the call that ended it.
  bool give_up() { return !ended_.exchange(true); }
  // Ends the wait and resumes it; false, with nothing run, when it had ended.
  bool resume(bool turn) {
    if (ended_.exchange(true)) return false;
    resume_(turn);
    return true;
  }

 private:
  std::function<void(bool)> resume_;
  std::atomic<bool> ended_{false};
};

// A fixed number of turns, handed to waits in order of arrival as they come
// back. Thread-safe.
class Turns {
 public:
  explicit Turns(int count) : free_(count) {}

  // Takes a turn when one is free (true); otherwise queues `wait` to be
  // resumed holding one, and returns false.
  bool take_or_queue(std::shared_ptr<Wait> wait) EXCLUDES(mu_);
  // Gives a turn back: to the first queued wait that is still waiting,
  // resumed on this thread, or to the free ones.
  void give_back() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  int free_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Wait>> queue_ GUARDED_BY(mu_);
};

// A wait that the calling thread blocks on: for callers that hold a thread
// of their own anyway (the workers, start-up).
class BlockingWait {
 public:
  BlockingWait();
  const std::shared_ptr<Wait>& wait() const { return wait_; }
  // Blocks until the wait is resumed and returns whether a turn came with
  // it; throws the Context's error when `ctx` ends first.
  bool until_resumed(const base::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Wait> wait_;
};

}  // namespace velkin::host
