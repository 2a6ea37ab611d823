/*
 * Turns hands a fixed count of turns to queued Waits in order of arrival, and BlockingWait lets a
 * thread block on such a Wait. give_back pops the oldest Wait under the lock but resumes it
 * outside, so the resume callback never runs under mu_. A BlockingWait's callback records the turn
 * under its own mutex and wakes the blocked thread.
 */
#include "host/turns.h"

#include <stop_token>

namespace velkin::host {

bool Turns::take_or_queue(std::shared_ptr<Wait> wait) {
  base::MutexLock lock(mu_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  queue_.push_back(std::move(wait));
  return false;
}

void Turns::give_back() {
  for (;;) {
    std::shared_ptr<Wait> next;
    {
      base::MutexLock lock(mu_);
      if (queue_.empty()) {
        ++free_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A wait given up meanwhile passes the turn on.
    if (next->resume(true)) return;
  }
}

struct BlockingWait::State {
  base::Mutex mu;
  base::CondVarAny cv;  // `resumed` went true
  bool resumed GUARDED_BY(mu) = false;
  bool turn GUARDED_BY(mu) = false;
};

BlockingWait::BlockingWait() : state_(std::make_shared<State>()) {
  wait_ = std::make_shared<Wait>([state = state_](bool turn) {
    {
      base::MutexLock lock(state->mu);
      state->resumed = true;
      state->turn = turn;
    }
    state->cv.notify_all();
  });
}

bool BlockingWait::until_resumed(const base::Context& ctx) {
  State& state = *state_;
  const auto resumed = [&]() REQUIRES(state.mu) { return state.resumed; };
  std::stop_source ended;
  {
    const auto subscription = ctx.on_done([&ended] { ended.request_stop(); });
    base::MutexLock lock(state.mu);
    state.cv.wait(state.mu, ended.get_token(), resumed);
    if (state.resumed) return state.turn;
  }
  // If give_up wins, the turn never reaches this caller and ctx.check raises the Context's error;
  // if it loses, resume has run or is running, so the caller waits briefly for the flag and keeps
  // the turn.
  if (wait_->give_up()) ctx.check();
  // Resumed at the same moment: what it handed over is this caller's.
  base::MutexLock lock(state.mu);
  state.cv.wait(state.mu, resumed);
  return state.turn;
}

}  // namespace velkin::host
