#pragma once

// A pool of the PostgreSQL store: the connections one store may hold at
// once, drawn from its hub, and the lease through which a caller holds one.
// Internal to the store.
//
// Thread safety: a pool is shared by its store's callers; its counters are
// guarded by its hub's mutex and acquire may be called from any thread. A
// Lease belongs to one caller at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/postgres.h"
#include "storage/postgres_connection.h"
#include "storage/postgres_hub.h"
#include "storage/postgres_writer_gate.h"

namespace velkin::storage::pg {

// One store's share of its hub: its limits, session settings and writers.
struct Pool {
  Pool(std::shared_ptr<Hub> h, const PgSettings& s)
      : hub(std::move(h)),
        max_open(s.max_open),
        max_lifetime(s.max_lifetime),
        write_lock_key(s.write_lock_key),
        prepare(s.prepare) {
    if (!s.share_connections) return;
    // Shared connections carry whichever App's settings they last served:
    // this pool sets its own before its first statement on each.
    for (const auto& [name, value] : s.session) {
      key += name + "=" + value + '\n';
      prelude.sql += prelude.sql.empty() ? "SELECT " : ",";
      prelude.sql += "pg_catalog.set_config(" + quoted(name, '\'') + ",?,false)";
      prelude.params.emplace_back(name == "search_path" ? quote_identifier(value) : value);
    }
  }

  bool too_old(const Connection& c) const {
    return max_lifetime.count() > 0 && Clock::now() - c.created >= max_lifetime;
  }
  // Whether `c` must have this pool's session settings set first.
  bool needs_prelude(const Connection& c) const { return c.applied != key; }

  const std::shared_ptr<Hub> hub;
  const int max_open;
  const std::chrono::seconds max_lifetime;
  const std::optional<std::int64_t> write_lock_key;
  const bool prepare;
  std::string key;    // the session settings as set by `prelude`; empty for a pool of its own
  Statement prelude;  // sets them
  WriterGate writers;

  // Guarded by hub->mu: connections borrowed, being made or closing; callers
  // waiting for one of those to end, and their signal. Code takes the lock
  // by that same name (never through a Hub& alias) so that the analysis can
  // tie these to the hub's fields.
  int open GUARDED_BY(hub->mu) = 0;
  int waiting GUARDED_BY(hub->mu) = 0;
  base::CondVar cv;
  bool closed GUARDED_BY(hub->mu) = false;
};

// What a connection's settings are once the server may or may not have
// kept those last set: matches no pool, so the next use sets its own.
inline const std::string kUnknownSettings = "\x01unknown";

// A borrowed connection, handed back on destruction: kept when the hub has
// room and the connection is sound, idle and young enough, closed otherwise.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c)
      : pool_(std::move(pool)), c_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() { release(); }

  bool held() const { return c_ != nullptr; }
  Connection& conn() const { return *c_; }
  Pool& pool() const { return *pool_; }

  void release() noexcept;

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> c_;
};

// Borrows a connection for `pool`: a kept one, or a new one while the pool
// and its hub have room; otherwise waits for one until `ctx` ends. Throws
// base::Error("postgres: database is closed") once the pool is closed.
Lease acquire(const std::shared_ptr<Pool>& pool, const Context& ctx);

}  // namespace velkin::storage::pg
