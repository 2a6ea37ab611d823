#pragma once

// The PostgreSQL store's transaction. Internal to the store. A transaction
// is used by one thread at a time; begin_tx may be called from any thread.

#include <memory>

#include "storage/postgres_pool.h"
#include "storage/store.h"

namespace velkin::storage::pg {

// Begins a transaction on a connection of `pool`, waiting first for the
// pool's other writers when it may write and the pool takes the App's write
// lock. See PostgresStore::begin.
std::unique_ptr<Tx> begin_tx(const std::shared_ptr<Pool>& pool, const Context& ctx,
                             TxOptions options);

}  // namespace velkin::storage::pg
