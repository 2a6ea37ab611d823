#include "storage/postgres_pool.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <utility>

namespace velkin::storage::pg {

namespace {

// Takes an idle connection for `pool`: one that already has its settings
// when there is one, else the longest unused. Connections found too old or
// closed by the server go to `dead`. The caller holds hub.mu.
std::unique_ptr<Connection> take_idle(Pool& pool, Hub& hub,
                                      std::deque<std::unique_ptr<Connection>>& dead)
    REQUIRES(hub.mu) {
  while (!hub.idle.empty()) {
    auto it = std::find_if(hub.idle.rbegin(), hub.idle.rend(),
                           [&](const auto& c) { return c->applied == pool.key; });
    auto pos = it == hub.idle.rend() ? hub.idle.begin() : std::next(it).base();
    auto c = std::move(*pos);
    hub.idle.erase(pos);
    if (!pool.too_old(*c) && still_open(*c)) return c;
    dead.push_back(std::move(c));
  }
  return nullptr;
}

}  // namespace

void Lease::release() noexcept {
  if (!c_) return;
  // Settings set by a transaction that did not commit are not trusted.
  if (c_->pending) {
    c_->pending.reset();
    c_->applied = kUnknownSettings;
  }
  const bool sound = c_->reusable && PQstatus(c_->conn.get()) == CONNECTION_OK &&
                     PQtransactionStatus(c_->conn.get()) == PQTRANS_IDLE && !pool_->too_old(*c_);
  {
    base::MutexLock lock(pool_->hub->mu);
    // A connection goes straight to a caller waiting for one; only the
    // rest is subject to the idle limit, and not while callers needed
    // more lately. Closing it while others wait would make every busy
    // moment pay for new connections.
    const int kept = static_cast<int>(pool_->hub->idle.size());
    if (sound && !pool_->closed && pool_->hub->pools > 0 &&
        (kept < pool_->hub->max_idle || kept < pool_->hub->waiting + pool_->waiting ||
         crowded_lately(*pool_->hub))) {
      pool_->hub->idle.push_back(std::move(c_));
      --pool_->open;
      freed(*pool_->hub, pool_.get());
      if (kept >= pool_->hub->max_idle && pool_->hub->surplus_grace.count() > 0)
        schedule_trim(pool_->hub);
      return;
    }
  }
  retire(pool_->hub, pool_, std::move(c_));
}

Lease acquire(const std::shared_ptr<Pool>& pool, const Context& ctx) {
  ctx.check();
  std::unique_ptr<Connection> kept;
  std::deque<std::unique_ptr<Connection>> dead;
  bool make = false;
  bool closed = false;
  {
    std::atomic<bool> gave_up{false};
    // Never touch the Context while holding pool->hub->mu: a passed deadline runs
    // the Context's callbacks on the calling thread, and this one takes mu.
    auto wake = ctx.on_done([&] {
      gave_up = true;
      { base::MutexLock lock(pool->hub->mu); }
      pool->hub->cv.notify_all();
      pool->cv.notify_all();
    });
    base::MutexLock lock(pool->hub->mu);
    for (;;) {
      if (pool->closed) {
        closed = true;
        break;
      }
      const bool room = pool->max_open <= 0 || pool->open < pool->max_open;
      if (room) {
        if (pool->hub->total - static_cast<int>(pool->hub->idle.size()) >= pool->hub->max_idle) {
          pool->hub->crowded = Clock::now();
        }
        kept = take_idle(*pool, *pool->hub, dead);
        if (kept) {
          ++pool->open;
          break;
        }
        if (pool->hub->max_total <= 0 || pool->hub->total < pool->hub->max_total) {
          ++pool->hub->total;
          ++pool->open;
          make = true;
          break;
        }
      }
      if (gave_up || !dead.empty()) {
        // Dead ones free their places once let go; look again then.
        if (gave_up) break;
        lock.unlock();
        retire_all(pool->hub, std::move(dead));
        dead.clear();
        lock.lock();
        continue;
      }
      if (room) {
        ++pool->hub->waiting;
        pool->hub->cv.wait(pool->hub->mu);
        --pool->hub->waiting;
      } else {
        // A wakeup for a connection this caller cannot take yet goes on to
        // another caller.
        if (pool->hub->waiting > 0 &&
            (!pool->hub->idle.empty() || pool->hub->total < pool->hub->max_total)) {
          pool->hub->cv.notify_one();
        }
        ++pool->waiting;
        pool->cv.wait(pool->hub->mu);
        --pool->waiting;
      }
    }
    // The subscription ends after the lock (declared first, destroyed last),
    // so that its destructor never waits for a callback blocked on mu.
    lock.unlock();
  }
  retire_all(pool->hub, std::move(dead));
  if (closed) throw base::Error("postgres: database is closed");
  if (kept) return Lease(pool, std::move(kept));
  if (!make) throw_context_error(ctx);
  try {
    return Lease(pool, open_connection(ctx, *pool->hub->params));
  } catch (...) {
    {
      base::MutexLock lock(pool->hub->mu);
      --pool->hub->total;
      --pool->open;
      freed(*pool->hub, pool.get());
    }
    throw;
  }
}

}  // namespace velkin::storage::pg
