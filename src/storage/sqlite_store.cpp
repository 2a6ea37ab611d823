#include "storage/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "base/mutex.h"

namespace velkin::storage {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lock waits keep SQLite's usual budget; the wait is ours only so that it can
// end early when the caller gives up.
constexpr milliseconds kBusyTimeout{5000};
// Virtual machine steps between two looks at the Context: frequent enough to
// stop a long query within microseconds, rare enough to cost nothing.
constexpr int kProgressSteps = 1000;
// Prepared statements kept per connection. The services issue a few dozen
// fixed texts; parsing and planning one again costs more than running it.
constexpr std::size_t kCachedStatements = 256;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

}  // namespace

struct SqliteStore::Connection {
  base::Mutex mu;
  base::CondVar cv;  // `held` was cleared, or a waiter gave up
  bool held GUARDED_BY(mu) = false;
  DbHandle db;  // null once closed

  // The database file as opened: its full path, device and inode; the path
  // is empty for a database without a file. Fixed once connected.
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
  // Set once the log of a file found replaced has been emptied into it;
  // used by the holder only.
  bool log_emptied = false;

  // Used only by the current holder, on its thread (the SQLite callbacks run
  // there too).
  const Context* ctx = nullptr;
  Clock::time_point busy_since;
  // Single statements by text, reset and unbound between uses; declared
  // after `db` so that they are finalized before it closes.
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>> statements;
};

namespace {

using Connection = SqliteStore::Connection;

// Exclusive use of the connection, from construction to destruction.
class Lease {
 public:
  Lease(Connection& c, const Context& ctx) EXCLUDES(c.mu) {
    ctx.check();
    bool acquired = false;
    {
      std::atomic<bool> gave_up{false};
      // Never touch the Context while holding c.mu: a passed deadline runs the
      // Context's callbacks on the calling thread, and this one takes c.mu.
      auto wake = ctx.on_done([&] {
        gave_up = true;
        { base::MutexLock lock(c.mu); }
        c.cv.notify_all();
      });
      base::MutexLock lock(c.mu);
      c.cv.wait(c.mu, [&]() REQUIRES(c.mu) { return !c.held || gave_up.load(); });
      if (!c.held) c.held = acquired = true;
      // The subscription ends after the lock (declared first, destroyed last),
      // so that its destructor never waits for a callback blocked on c.mu.
      lock.unlock();
    }
    if (!acquired) {
      ctx.check();
      throw base::ContextError(base::ContextError::Kind::Canceled);
    }
    c_ = &c;
  }
  Lease(Lease&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() { release(); }

  void release() noexcept EXCLUDES(c_->mu) {
    if (!c_) return;
    {
      base::MutexLock lock(c_->mu);
      c_->held = false;
    }
    c_->cv.notify_one();
    c_ = nullptr;
  }
  bool held() const { return c_ != nullptr; }

  // The open connection; throws once the store is closed.
  sqlite3* db() const {
    if (!c_->db) throw base::Error("sqlite: database is closed");
    return c_->db.get();
  }

 private:
  Connection* c_ = nullptr;
};

// Makes `ctx` the Context that the SQLite callbacks consult for one call.
class UseContext {
 public:
  UseContext(Connection& c, const Context* ctx) : c_(c), previous_(c.ctx) { c.ctx = ctx; }
  ~UseContext() { c_.ctx = previous_; }
  UseContext(const UseContext&) = delete;
  UseContext& operator=(const UseContext&) = delete;

 private:
  Connection& c_;
  const Context* previous_;
};

// Whether the store's path still names the file this connection has open.
bool same_file(const Connection& c) {
  if (c.file.empty()) return true;
  struct stat st {};
  return ::stat(c.file.c_str(), &st) == 0 && st.st_dev == c.device && st.st_ino == c.inode;
}

[[noreturn]] void refuse_replaced() {
  throw base::Error("sqlite: database file was replaced or removed");
}

// Refuses to go on inside a transaction once the path no longer names the
// open file: another file renamed over it, or the file removed or moved
// away. Writes would go on into the old file, which nothing opens again.
void check_file(const Connection& c) {
  if (!same_file(c)) refuse_replaced();
}

// Notes which file the new connection has open. The path is looked up right
// after SQLite opened it, and SQLite then confirms that the path still leads
// to its own open file, so no file swapped in meanwhile is taken for it.
void record_file(Connection& c) {
  sqlite3* db = c.db.get();
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return;
  struct stat st {};
  int moved = 0;
  if (::stat(name, &st) != 0 ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    refuse_replaced();
  }
  c.file = name;
  c.device = st.st_dev;
  c.inode = st.st_ino;
}

int on_progress(void* arg) {
  auto* c = static_cast<Connection*>(arg);
  return c->ctx != nullptr && c->ctx->done() ? 1 : 0;
}

int on_busy(void* arg, int count) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kLast = static_cast<int>(std::size(kDelaysMs)) - 1;
  auto* c = static_cast<Connection*>(arg);
  auto now = Clock::now();
  if (count == 0) c->busy_since = now;
  auto left = kBusyTimeout - (now - c->busy_since);
  if (left <= Clock::duration::zero()) return 0;
  Clock::duration delay =
      std::min<Clock::duration>(milliseconds(kDelaysMs[std::min(count, kLast)]), left);
  if (c->ctx == nullptr) {
    std::this_thread::sleep_for(delay);
    return 1;
  }
  return c->ctx->sleep_for(delay) ? 1 : 0;
}

[[noreturn]] void fail(sqlite3* db, const Context& ctx, int rc) {
  int primary = rc & 0xff;
  // An interrupt or an abandoned lock wait is the caller giving up.
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx.done()) ctx.check();
  throw base::Error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

[[noreturn]] void wrong_arguments(std::size_t expected, std::size_t given) {
  throw base::Error("sqlite: expected " + std::to_string(expected) + " arguments, got " +
                    std::to_string(given));
}

bool only_separators(std::string_view sql) {
  return sql.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

// Prepares the first statement of `sql` and drops it from `sql`. Null when
// only white space or comments are left.
Statement prepare(sqlite3* db, const Context& ctx, std::string_view& sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    throw base::Error("sqlite: statement too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) fail(db, ctx, rc);
  sql.remove_prefix(tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size());
  return stmt;
}

// The cached prepared form of `sql` when it holds exactly one statement;
// null otherwise (the caller then prepares it the plain way).
sqlite3_stmt* cached(Connection& c, sqlite3* db, const Context& ctx, std::string_view sql) {
  auto it = c.statements.find(std::string(sql));
  if (it != c.statements.end()) return it->second.get();
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) fail(db, ctx, rc);
  if (!stmt || tail == nullptr ||
      !only_separators(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
    return nullptr;
  }
  if (c.statements.size() >= kCachedStatements) c.statements.clear();
  return c.statements.emplace(std::string(sql), std::move(stmt)).first->second.get();
}

// Hands a cached statement back ready for its next use, whatever happened:
// reset, so that it holds no lock, and unbound, so that it keeps no pointer
// into parameters that are gone.
class Rewind {
 public:
  explicit Rewind(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Rewind() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// Binds the statement's placeholders to params[next...].
void bind(sqlite3* db, const Context& ctx, sqlite3_stmt* stmt, const Params& params,
          std::size_t& next) {
  int count = sqlite3_bind_parameter_count(stmt);
  if (next + count > params.size()) wrong_arguments(next + count, params.size());
  for (int i = 1; i <= count; ++i) {
    const auto& raw = params[next++].raw();
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, i, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int64(stmt, i, v ? 1 : 0);
          } else {
            // The parameters outlive the statement, so SQLite need not copy.
            return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        raw);
    if (rc != SQLITE_OK) fail(db, ctx, rc);
  }
}

Value column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return Value();
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, i);
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) {
        throw base::Error("sqlite: column holds a number that is not an integer");
      }
      return Value(static_cast<std::int64_t>(d));
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      int size = sqlite3_column_bytes(stmt, i);
      return Value(std::string(text != nullptr ? text : "", static_cast<std::size_t>(size)));
    }
  }
}

std::int64_t run_exec(Connection& c, sqlite3* db, const Context& ctx, std::string_view sql,
                      const Params& params) {
  ctx.check();
  UseContext use(c, &ctx);
  if (sqlite3_stmt* stmt = cached(c, db, ctx, sql)) {
    Rewind rewind(stmt);
    std::size_t next = 0;
    bind(db, ctx, stmt, params, next);
    if (next != params.size()) wrong_arguments(next, params.size());
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(db, ctx, rc);
    return sqlite3_changes64(db);
  }
  std::size_t next = 0;
  std::int64_t changes = 0;
  while (!sql.empty()) {
    Statement stmt = prepare(db, ctx, sql);
    if (!stmt) break;
    bind(db, ctx, stmt.get(), params, next);
    // Surplus arguments are refused before the last statement changes anything.
    if (only_separators(sql) && next != params.size()) wrong_arguments(next, params.size());
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(db, ctx, rc);
    changes = sqlite3_changes64(db);
  }
  if (next != params.size()) wrong_arguments(next, params.size());
  return changes;
}

Rows run_query(Connection& c, sqlite3* db, const Context& ctx, std::string_view sql,
               const Params& params) {
  ctx.check();
  UseContext use(c, &ctx);
  Statement owned;
  sqlite3_stmt* stmt = cached(c, db, ctx, sql);
  if (stmt == nullptr) {
    owned = prepare(db, ctx, sql);
    if (!owned) throw base::Error("sqlite: query holds no statement");
    if (!only_separators(sql)) {
      throw base::Error("sqlite: query holds more than one statement");
    }
    stmt = owned.get();
  }
  Rewind rewind(stmt);
  std::size_t next = 0;
  bind(db, ctx, stmt, params, next);
  if (next != params.size()) wrong_arguments(next, params.size());
  Rows rows;
  int columns = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) values.push_back(column(stmt, i));
    rows.emplace_back(std::move(values));
  }
  if (rc != SQLITE_DONE) fail(db, ctx, rc);
  return rows;
}

// As check_file, for callers outside a transaction, which also empty the
// old file's log into it once. The log stays under the path's name: left
// there, it would be applied to whatever file is opened there next (the
// replacement, corrupting it), and lost to a file moved elsewhere.
void check_file_outside(Connection& c, sqlite3* db, const Context& ctx) {
  if (same_file(c)) return;
  if (!c.log_emptied) {
    try {
      // One row: whether the checkpoint was blocked, then page counts.
      const Rows done = run_query(c, db, ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {});
      c.log_emptied = !done.empty() && done.front()[0].as_int() == 0;
    } catch (const base::Error&) {
      // Busy or cut short: the next call tries again.
    }
  }
  refuse_replaced();
}

class SqliteTx final : public Tx {
 public:
  SqliteTx(Connection& c, Lease lease, const Context& ctx, bool read_only)
      : c_(c), lease_(std::move(lease)), ctx_(ctx), read_only_(read_only) {}
  ~SqliteTx() override { rollback(); }

  void start() {
    sqlite3* db = lease_.db();
    if (!read_only_) check_file_outside(c_, db, ctx_);
    run_exec(c_, db, ctx_, read_only_ ? "BEGIN" : "BEGIN IMMEDIATE", {});
  }

  std::int64_t exec(const Context& ctx, std::string_view sql, const Params& params) override {
    return guarded([&](sqlite3* db) { return run_exec(c_, db, ctx, sql, params); });
  }

  Rows query(const Context& ctx, std::string_view sql, const Params& params) override {
    return guarded([&](sqlite3* db) { return run_query(c_, db, ctx, sql, params); });
  }

  // Runs under the Context the transaction began with: once that is done,
  // the work is abandoned rather than committed. A writer looks at the file
  // again first: one replaced while the transaction ran gets nothing
  // acknowledged either.
  void commit() override {
    guarded([&](sqlite3* db) {
      if (!read_only_) check_file(c_);
      return run_exec(c_, db, ctx_, "COMMIT", {});
    });
    lease_.release();
  }

  void rollback() noexcept override {
    if (!lease_.held()) return;
    sqlite3* db = c_.db.get();
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
      // Never interrupted: the connection must leave the transaction.
      UseContext use(c_, nullptr);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    lease_.release();
  }

 private:
  // Runs `fn` inside the open transaction; on failure rolls back. SQLite
  // itself ends the transaction on some errors (an interrupt among them), and
  // later statements would then commit one by one, so an ended transaction is
  // refused.
  template <class F>
  auto guarded(F&& fn) -> std::invoke_result_t<F, sqlite3*> {
    if (!lease_.held() || c_.db == nullptr || sqlite3_get_autocommit(c_.db.get()) != 0) {
      rollback();
      throw base::Error("sqlite: transaction has already been committed or rolled back");
    }
    try {
      return fn(c_.db.get());
    } catch (...) {
      if (sqlite3_get_autocommit(c_.db.get()) != 0) lease_.release();
      throw;
    }
  }

  Connection& c_;
  Lease lease_;
  Context ctx_;
  const bool read_only_;
};

}  // namespace

SqliteStore::SqliteStore(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

SqliteStore::~SqliteStore() {
  close();
}

std::unique_ptr<SqliteStore> SqliteStore::connect(const Context& ctx, const std::string& path) {
  ctx.check();
  auto conn = std::make_unique<Connection>();
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  conn->db.reset(raw);
  if (rc != SQLITE_OK) {
    throw base::Error(std::string("sqlite: ") +
                      (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  record_file(*conn);
  sqlite3_progress_handler(raw, kProgressSteps, on_progress, conn.get());
  std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(conn)));
  store->exec(ctx, "PRAGMA busy_timeout(5000)");
  // The pragma installs SQLite's own waiting, which cannot be cut short;
  // replace it with the same budget in a wait that watches the Context.
  sqlite3_busy_handler(raw, on_busy, store->conn_.get());
  store->exec(ctx, "PRAGMA foreign_keys(1)");
  store->exec(ctx, "PRAGMA journal_mode(WAL)");
  store->exec(ctx, "PRAGMA synchronous(FULL)");
  return store;
}

std::int64_t SqliteStore::exec(const Context& ctx, std::string_view sql, const Params& params) {
  Lease lease(*conn_, ctx);
  sqlite3* db = lease.db();
  // A statement of its own is a write transaction of its own.
  check_file_outside(*conn_, db, ctx);
  return run_exec(*conn_, db, ctx, sql, params);
}

Rows SqliteStore::query(const Context& ctx, std::string_view sql, const Params& params) {
  Lease lease(*conn_, ctx);
  return run_query(*conn_, lease.db(), ctx, sql, params);
}

std::unique_ptr<Tx> SqliteStore::begin(const Context& ctx, TxOptions options) {
  Lease lease(*conn_, ctx);
  lease.db();
  auto tx = std::make_unique<SqliteTx>(*conn_, std::move(lease), ctx, options.read_only);
  tx->start();
  return tx;
}

void SqliteStore::ping(const Context& ctx) {
  Lease lease(*conn_, ctx);
  check_file_outside(*conn_, lease.db(), ctx);
}

void SqliteStore::close() noexcept {
  try {
    Lease lease(*conn_, Context::background());
    conn_->statements.clear();
    conn_->db.reset();
  } catch (...) {
    // Only allocation can fail here; the handle then stays until destruction.
  }
}

}  // namespace velkin::storage
