#pragma once

// The writer gate of a PostgreSQL store's pool. Internal to the store.
// Thread-safe.

#include <atomic>

#include "base/mutex.h"
#include "storage/postgres_connection.h"

namespace velkin::storage::pg {

// Runs a connection's writes one at a time: a transaction that may write
// waits here, with its Context, before it takes a connection, so that at
// most one connection of the pool waits for the App's advisory lock on the
// server and readers always find one.
class WriterGate {
 public:
  void enter(const Context& ctx) EXCLUDES(mu_) {
    ctx.check();
    std::atomic<bool> gave_up{false};
    auto wake = ctx.on_done([&] {
      gave_up = true;
      { base::MutexLock lock(mu_); }
      cv_.notify_all();
    });
    base::MutexLock lock(mu_);
    while (held_ && !gave_up) cv_.wait(mu_);
    if (!held_) {
      held_ = true;
      return;
    }
    lock.unlock();
    throw_context_error(ctx);
  }
  void leave() noexcept EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;  // `held_` was cleared, or a waiter gave up
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace velkin::storage::pg
