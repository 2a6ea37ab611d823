#pragma once

// The writer gate of a PostgreSQL store's pool. Internal to the store.
// Thread-safe.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "storage/postgres_connection.h"

namespace velkin::storage::pg {

// Runs a connection's writes one at a time: a transaction that may write
// waits here, with its Context, before it takes a connection, so that at
// most one connection of the pool waits for the App's advisory lock on the
// server and readers always find one.
class WriterGate {
 public:
  void enter(const Context& ctx) {
    ctx.check();
    std::atomic<bool> gave_up{false};
    auto wake = ctx.on_done([&] {
      gave_up = true;
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (held_ && !gave_up) cv_.wait(lock);
    if (!held_) {
      held_ = true;
      return;
    }
    lock.unlock();
    throw_context_error(ctx);
  }
  void leave() noexcept {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace velkin::storage::pg
