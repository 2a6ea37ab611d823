#pragma once

// The connections that the PostgreSQL store's pools draw from, and how they
// are let go: retired until the server has hung up, trimmed when idle beyond
// the limit. Internal to the store.
//
// Thread safety: a hub is shared by every pool on it and their callers; its
// mutable fields are guarded by its mutex, and each function says whether
// its caller holds it.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "storage/postgres_connection.h"

namespace velkin::storage::pg {

struct Pool;

// The connections that pools draw from: those kept idle and a count of all
// that exist. A pool of its own has one to itself; pools that share
// connections across Apps share one per connection string.
struct Hub {
  Hub(std::unique_ptr<ConnParams> p, int idle_limit, int total_limit,
      std::chrono::milliseconds grace = {})
      : params(std::move(p)), max_idle(idle_limit), max_total(total_limit), surplus_grace(grace) {}

  const std::unique_ptr<const ConnParams> params;
  const int max_idle;
  const int max_total;  // 0: no limit
  // How long connections beyond max_idle stay open once no caller has
  // needed that many; zero: they close as they come back.
  const std::chrono::milliseconds surplus_grace;

  base::Mutex mu;
  // Wakes callers waiting for a connection (their pool has room): one when
  // a connection comes back or goes, all when a pool closes.
  base::CondVar cv;
  // Connections made or being made and not yet let go by the server:
  // borrowed, idle or closing. Guarded by mu, as is everything below and
  // the counters of every pool on this hub.
  int total GUARDED_BY(mu) = 0;
  int waiting GUARDED_BY(mu) = 0;                               // callers blocked in acquire
  std::deque<std::unique_ptr<Connection>> idle GUARDED_BY(mu);  // most recently returned last
  int pools GUARDED_BY(mu) = 0;                                 // open pools using this hub
  // When a caller last took a connection while max_idle or more were in use.
  Clock::time_point crowded GUARDED_BY(mu){};
  bool trim_due GUARDED_BY(mu) = false;  // a trim of the surplus is scheduled
};

// The hub of every pool that shares connections to `conninfo`: made with the
// limits set at the time, and kept while a pool uses it.
std::shared_ptr<Hub> shared_hub(const std::string& conninfo);

// Wakes one caller waiting for a slot of `pool` (when given) and one
// waiting for a connection of the hub. The caller holds hub.mu.
void freed(Hub& hub, Pool* pool) REQUIRES(hub.mu);

// Closes `c`; its place in the hub (and in `pool`, when given) stays counted
// until the server has let the session go, so that what the pools count is
// what the server counts. The caller does not hold hub->mu.
void retire(const std::shared_ptr<Hub>& hub, std::shared_ptr<Pool> pool,
            std::unique_ptr<Connection> c) EXCLUDES(hub->mu);

// Retires each of `list`, counted in the hub alone.
void retire_all(const std::shared_ptr<Hub>& hub, std::deque<std::unique_ptr<Connection>> list)
    EXCLUDES(hub->mu);

// Whether callers needed more than max_idle connections within the grace.
// The caller holds hub.mu.
bool crowded_lately(const Hub& hub) REQUIRES(hub.mu);

// Closes the surplus once the grace after the last crowding has passed,
// so that a process that fell quiet does not keep it. The caller holds
// hub->mu.
void schedule_trim(const std::shared_ptr<Hub>& hub) REQUIRES(hub->mu);

}  // namespace velkin::storage::pg
