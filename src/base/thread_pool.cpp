#include "base/thread_pool.h"

namespace velkin::base {

ThreadPool::ThreadPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  // An idle thread counts as idle until it wakes, so a burst of posts can
  // outrun the wake-ups: start a thread whenever queued tasks outnumber the
  // idle threads that will take them.
  if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

void ThreadPool::run() {
  MutexLock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
    --idle_;
  }
}

bool Slots::try_take() {
  MutexLock lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

int Slots::available() const {
  MutexLock lock(mu_);
  return free_;
}

void Slots::give_back() {
  MutexLock lock(mu_);
  ++free_;
}

}  // namespace velkin::base
