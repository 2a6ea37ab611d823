#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkin::base {

// Runs posted tasks on up to `max_threads` threads, started on demand and
// kept for reuse, so an idle process holds only the threads its peak needed.
// Thread-safe. The destructor runs the tasks already posted, then joins.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  const std::size_t max_threads_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// A counting semaphore that is only ever tried, never waited for.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  bool try_take() EXCLUDES(mu_);
  void give_back() EXCLUDES(mu_);
  int available() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  int free_ GUARDED_BY(mu_);
};

}  // namespace velkin::base
