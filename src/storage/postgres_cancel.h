#pragma once

// Cancel requests of the PostgreSQL store. Internal to the store.
// Thread-safe.

#include <libpq-fe.h>

namespace velkin::storage::pg {

// Asks the server to stop the statement running on `conn`, from a thread
// of its own that owns its cancel handle: libpq's PQcancel connects and
// waits for the server with no time limit, which against a host that drops
// packets or never answers is minutes or for ever. The connection may close
// meanwhile; the handle holds all the request needs.
void request_cancel(PGconn* conn) noexcept;

}  // namespace velkin::storage::pg
