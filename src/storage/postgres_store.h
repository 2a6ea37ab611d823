#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "storage/postgres.h"
#include "storage/store.h"

namespace velkin::storage {

namespace pg {
struct Pool;
}  // namespace pg

// A failure reported by PostgreSQL or libpq. The text is the server's message
// (or libpq's, first line only) as it stands; the SQLSTATE is empty when no
// server answered.
class PgError : public base::Error {
 public:
  PgError(const std::string& message, std::string sqlstate)
      : base::Error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// A pool of libpq connections behind the App store interface.
//
// Thread safety: every member may be called from any thread. A statement on
// the store borrows a connection for its run; a transaction holds one from
// begin() until it commits, rolls back or is destroyed. At most
// `max_open` connections exist at once; further callers wait, and the wait
// ends with the caller's Context error once that Context is done. A thread
// that holds `max_open` transactions and asks for another waits for itself.
// Transactions that may write wait for each other in the process first, so
// only one at a time waits for the write lock on the server. A closed
// connection keeps its place until the server has hung up (at most 15 s).
// A Tx is used by one thread at a time. It may outlive its store: it keeps
// its connection until it ends, and the closed pool then closes it.
//
// Every statement text goes through postgresSQL. Parameters are sent as text
// with no declared type (integers in decimal, booleans as "true"/"false", NULL);
// text holding a NUL byte is refused. Columns of type int2, int4 and int8 read
// as integers, bool as booleans, NULL as null and everything else as text.
// A transaction's exec_batch sends all its statements, each a single
// statement run with parameters as query() runs it, before reading any
// answer (libpq's pipeline mode): one round trip for the whole batch.
// Statements given to exec_deferred, and a deferred opening, go in the same
// round trip as the next statement, batch or COMMIT.
// A done Context cancels a running statement on the server and throws
// base::ContextError; the connection is then closed, not reused. The caller
// is free within 2 seconds of its Context's end whether or not the server
// answers, and destroying a transaction whose rollback gets no answer takes
// no longer. Every connection probes an idle server after 10 seconds and
// gives up on unacknowledged data after 20 (unless the connection string
// says otherwise), so a server that vanished is noticed in seconds. Server and
// connection failures throw PgError; a connection that broke is closed. The
// store's own refusals throw base::Error with a "postgres: " text.
class PostgresStore final : public Db {
 public:
  // Checks the connection string and makes the pool; no connection yet.
  // Throws base::Error("invalid PostgreSQL configuration").
  static std::unique_ptr<PostgresStore> connect(const PgSettings& settings);

  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;
  ~PostgresStore() override;

  // Runs one statement and returns the rows it changed (PQcmdTuples). Without
  // parameters the text may hold several statements, run as one implicit
  // transaction; the count is then the last one's.
  std::int64_t exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Runs one statement and returns its rows.
  Rows query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // "BEGIN", with "ISOLATION LEVEL REPEATABLE READ" and "READ ONLY" as the
  // options ask; then the pool's session settings when the
  // connection lacks them; then, unless read-only and when the settings name
  // a key, "SELECT pg_advisory_xact_lock(?)" with it; all in one round trip,
  // sent at once or (options.defer_open) with the first statement. COMMIT
  // runs under the Context given here; committing a transaction that the
  // server has already failed throws base::Error("postgres: transaction failed
  // and was rolled back").
  std::unique_ptr<Tx> begin(const Context& ctx, TxOptions options = {}) override;
  // Runs "SELECT 1" on a pooled connection.
  void ping(const Context& ctx) override;
  // Closes the kept connections and every borrowed one when it comes back;
  // later calls and waiting callers fail with "postgres: database is closed".
  void close() noexcept override;

 private:
  explicit PostgresStore(std::shared_ptr<pg::Pool> pool);
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace velkin::storage
