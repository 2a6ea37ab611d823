#include "host/turns.h"

#include <condition_variable>
#include <stop_token>

namespace velkin::host {

bool Turns::take_or_queue(std::shared_ptr<Wait> wait) {
  std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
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
  std::mutex mu;
  std::condition_variable_any cv;
  bool resumed = false;
  bool turn = false;
};

BlockingWait::BlockingWait() : state_(std::make_shared<State>()) {
  wait_ = std::make_shared<Wait>([state = state_](bool turn) {
    {
      std::lock_guard lock(state->mu);
      state->resumed = true;
      state->turn = turn;
    }
    state->cv.notify_all();
  });
}

bool BlockingWait::until_resumed(const base::Context& ctx) {
  std::stop_source ended;
  {
    const auto subscription = ctx.on_done([&ended] { ended.request_stop(); });
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, ended.get_token(), [&] { return state_->resumed; });
    if (state_->resumed) return state_->turn;
  }
  if (wait_->give_up()) ctx.check();
  // Resumed at the same moment: what it handed over is this caller's.
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->resumed; });
  return state_->turn;
}

}  // namespace velkin::host
