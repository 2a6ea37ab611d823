#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

  void post(std::function<void()> task);

 private:
  void run();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// A counting semaphore that is only ever tried, never waited for.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  bool try_take();
  void give_back();
  int available() const;

 private:
  mutable std::mutex mu_;
  int free_;
};

}  // namespace velkin::base
