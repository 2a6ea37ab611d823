/*
 * Builds the store on a pool: connect picks a hub (shared per connection string, or private),
 * counts one more pool on it and wraps the pool. Each statement borrows a connection through
 * acquire and gives it back when its lease leaves scope; transactions go to begin_tx. close runs
 * once, wakes waiters on hub and pool, and retires kept connections when it was the hub's last
 * pool.
 */
#include "storage/postgres_store.h"

#include <deque>
#include <memory>
#include <utility>

#include "storage/postgres_connection.h"
#include "storage/postgres_hub.h"
#include "storage/postgres_plan.h"
#include "storage/postgres_pool.h"
#include "storage/postgres_tx.h"
#include "storage/postgres_wire.h"

namespace velkin::storage {

std::unique_ptr<Db> ConnectPostgres(const PgSettings& settings) {
  return PostgresStore::connect(settings);
}

std::unique_ptr<PostgresStore> PostgresStore::connect(const PgSettings& settings) {
  std::shared_ptr<pg::Hub> hub;
  if (settings.share_connections) {
    if (!valid_conninfo(settings.conninfo)) throw base::Error("invalid PostgreSQL configuration");
    hub = pg::shared_hub(settings.conninfo);
  } else {
    hub = std::make_shared<pg::Hub>(pg::connection_params(settings.conninfo, settings.session),
                                    settings.max_idle, 0);
  }
  {
    base::MutexLock lock(hub->mu);
    // Counted so that close can tell when the hub's last pool leaves.
    ++hub->pools;
  }
  auto pool = std::make_shared<pg::Pool>(std::move(hub), settings);
  return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(pool)));
}

PostgresStore::PostgresStore(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

PostgresStore::~PostgresStore() {
  close();
}

std::int64_t PostgresStore::exec(const Context& ctx, std::string_view sql, const Params& params) {
  pg::Lease lease = pg::acquire(pool_, ctx);
  return pg::affected(pg::run_leased(lease, ctx, sql, params, false).get());
}

Rows PostgresStore::query(const Context& ctx, std::string_view sql, const Params& params) {
  pg::Lease lease = pg::acquire(pool_, ctx);
  return pg::rows_of(pg::run_leased(lease, ctx, sql, params, true).get());
}

std::unique_ptr<Tx> PostgresStore::begin(const Context& ctx, TxOptions options) {
  return pg::begin_tx(pool_, ctx, options);
}

void PostgresStore::ping(const Context& ctx) {
  query(ctx, "SELECT 1");
}

void PostgresStore::close() noexcept {
  std::deque<std::unique_ptr<pg::Connection>> idle;
  {
    base::MutexLock lock(pool_->hub->mu);
    // A second close, such as the destructor's, stops here, so the hub's pool count drops only
    // once.
    if (pool_->closed) return;
    pool_->closed = true;
    // The last pool of a hub takes the kept connections with it.
    if (--pool_->hub->pools == 0) idle.swap(pool_->hub->idle);
    pool_->hub->cv.notify_all();
    pool_->cv.notify_all();
  }
  // Runs after the lock is released; idle stays empty unless this was the hub's last pool.
  pg::retire_all(pool_->hub, std::move(idle));
}

}  // namespace velkin::storage
