#include "storage/postgres_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "support/errors.h"
#include "support/postgres.h"
#include "support/tcp_relay.h"

namespace velkin::storage {
namespace {

using namespace std::chrono_literals;
using base::ContextError;
using Clock = std::chrono::steady_clock;

using velkin::testing::error_of;

// The text of a batch statement's failure; "no error" when it has none.
std::string batch_error(const BatchResult& r) {
  return error_of([&] {
    if (r.error) std::rethrow_exception(r.error);
  });
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Runs `call` on a thread of its own and returns how long it took. A call
// still running after `limit` is let go by `release`, which must end its
// wait, so that the test fails instead of hanging.
std::chrono::milliseconds timed(const std::function<void()>& call, std::chrono::milliseconds limit,
                                const std::function<void()>& release) {
  std::promise<std::chrono::milliseconds> took;
  auto future = took.get_future();
  std::thread runner([&] {
    const auto start = Clock::now();
    call();
    took.set_value(since(start));
  });
  if (future.wait_for(limit) != std::future_status::ready) release();
  runner.join();
  return future.get();
}

PgSettings keeping(int max_idle, std::chrono::seconds lifetime = std::chrono::seconds(600)) {
  PgSettings s;
  s.max_idle = max_idle;
  s.max_lifetime = lifetime;
  return s;
}

PgSettings limited(int max_open) {
  PgSettings s;
  s.max_open = max_open;
  return s;
}

// What the pools of two processes serving the App with lock `key` share.
PgSettings locking(std::int64_t key) {
  PgSettings s;
  s.session = {{"lock_timeout", "5000"}};
  s.write_lock_key = key;
  return s;
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    database_ = std::make_unique<testing::TestDatabase>();
  }

  std::unique_ptr<PostgresStore> pool(PgSettings settings = {}) {
    settings.conninfo = database_->url();
    return PostgresStore::connect(settings);
  }

  static std::int64_t backend(Executor& db) {
    return db.query_row(Context::background(), "SELECT pg_backend_pid()").value()[0].as_int();
  }

  // Statements of this database's other sessions still running `marker`.
  std::int64_t running(Executor& db, const std::string& marker) {
    return db
        .query_row(bg_,
                   "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                   "state='active' AND pid<>pg_backend_pid() AND position(? in query)>0",
                   {marker})
        .value()[0]
        .as_int();
  }

  Context bg_ = Context::background();
  std::unique_ptr<testing::TestDatabase> database_;
};

TEST_F(PostgresStoreTest, TypesInAndOut) {
  auto db = pool();
  db->exec(bg_,
           "CREATE TABLE t(k BIGINT PRIMARY KEY,i BIGINT,s TEXT,b BOOLEAN,n INTEGER,m SMALLINT)");
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  const std::string odd = "x'?;\\ \"$1\" \xc3\xbc";  // stays text, never spliced into the SQL
  std::optional<std::int64_t> none;
  db->exec(bg_, "INSERT INTO t(k,i,s,b,n,m) VALUES(1,?,?,?,?,?),(2,?,?,?,?,?),(3,?,?,?,?,?)",
           {big, odd, true, 2147483647, -32768, small, "", false, -1, 0, none, nullptr, Value(),
            Value(), Value()});

  auto rows = db->query(bg_, "SELECT i,s,b,n,m FROM t ORDER BY k");
  ASSERT_EQ(rows.size(), 3u);
  const Value expected[3][5] = {
      {big, odd, true, 2147483647, -32768},
      {small, "", false, -1, 0},
      {Value(), Value(), Value(), Value(), Value()},
  };
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 5; ++c) {
      EXPECT_EQ(rows[r][c].raw(), expected[r][c].raw()) << "row " << r << " column " << c;
    }
  }
  EXPECT_EQ(db->query(bg_, "SELECT k FROM t WHERE s=?", {odd}).size(), 1u);

  // Other types read as the server's text; untyped parameters take the
  // type their place asks for.
  auto row = db->query_row(bg_,
                           "SELECT 2.5::float8,12.30::numeric,'{1,2}'::int[],NULL::int,?::bigint+1,"
                           "? AND TRUE,?",
                           {41, true, "plain"})
                 .value();
  const Value others[] = {"2.5", "12.30", "{1,2}", Value(), 42, true, "plain"};
  ASSERT_EQ(row.size(), std::size(others));
  for (std::size_t c = 0; c < row.size(); ++c) EXPECT_EQ(row[c].raw(), others[c].raw()) << c;

  // Values larger than the socket's buffers go out and come back whole.
  const std::string large(8 << 20, 'L');
  db->exec(bg_, "INSERT INTO t(k,s) VALUES(4,?)", {large});
  EXPECT_EQ(db->query_row(bg_, "SELECT s FROM t WHERE k=4").value()[0].as_text(), large);

  // Text parameters end at a NUL byte; refusing beats storing a cut value.
  EXPECT_EQ(
      error_of([&] { db->exec(bg_, "INSERT INTO t(k,s) VALUES(9,?)", {std::string("a\0b", 3)}); }),
      "postgres: text parameter holds a NUL byte");
}

TEST_F(PostgresStoreTest, StatementsAreRewritten) {
  auto db = pool();
  auto row = db->query_row(bg_, "SELECT '?',?,'it''s?',? WHERE 1=1 AND 0 IS NOT NULL", {"a", "b"});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[0].as_text(), "?");
  EXPECT_EQ((*row)[1].as_text(), "a");
  EXPECT_EQ((*row)[2].as_text(), "it's?");
  EXPECT_EQ((*row)[3].as_text(), "b");
  // The write-lock idiom: a condition that is never true.
  db->exec(bg_, "CREATE TABLE e(app_id TEXT,state TEXT)");
  db->exec(bg_, "INSERT INTO e VALUES('a','x')");
  EXPECT_EQ(db->exec(bg_, "UPDATE e SET state=state WHERE app_id=? AND 0", {"a"}), 0);
}

TEST_F(PostgresStoreTest, ExecCountsChangedRows) {
  auto db = pool();
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY,s TEXT)");
  struct Case {
    const char* sql;
    Params params;
    std::int64_t changed;
  } cases[] = {
      {"INSERT INTO t(k) VALUES(1),(2),(3)", {}, 3},
      {"UPDATE t SET s='x' WHERE k>=?", {2}, 2},
      {"DELETE FROM t WHERE k=?", {9}, 0},
      {"SELECT k FROM t", {}, 3},
      {"CREATE INDEX t_s ON t(s)", {}, 0},
      // Without parameters several statements run; the last one counts.
      {"UPDATE t SET s='y' WHERE k=1;DELETE FROM t WHERE k>1", {}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(db->exec(bg_, c.sql, c.params), c.changed) << c.sql;
  EXPECT_EQ(db->query_row(bg_, "SELECT s FROM t").value()[0].as_text(), "y");
}

TEST_F(PostgresStoreTest, ServerErrorsCarryTheServersMessage) {
  auto db = pool();
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY)");
  db->exec(bg_, "INSERT INTO t VALUES(1)");
  struct Case {
    const char* sql;
    Params params;
    const char* message;
    const char* sqlstate;
  } cases[] = {
      {"INSERT INTO t VALUES(?)",
       {1},
       "duplicate key value violates unique constraint \"t_pkey\"",
       "23505"},
      {"SELECT * FROM missing", {}, "relation \"missing\" does not exist", "42P01"},
      {"SELECT 1;SELECT 2",
       {},
       "cannot insert multiple commands into a prepared statement",
       "42601"},
  };
  for (const auto& c : cases) {
    try {
      db->query(bg_, c.sql, c.params);
      ADD_FAILURE() << c.sql;
    } catch (const PgError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.sqlstate(), c.sqlstate);
    }
  }
}

TEST_F(PostgresStoreTest, TransactionsCommitOrRollBack) {
  auto db = pool(keeping(1));
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY)");
  auto count = [&] { return db->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(); };

  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  EXPECT_THROW(with_transaction(*db, bg_, {},
                                [&](Tx& tx) {
                                  tx.exec(bg_, "INSERT INTO t VALUES(?)", {1});
                                  throw Boom();
                                }),
               Boom);
  EXPECT_EQ(count(), 0);

  db->begin(bg_)->exec(bg_, "INSERT INTO t VALUES(2)");  // dropped without commit
  EXPECT_EQ(count(), 0);

  EXPECT_EQ(with_transaction(*db, bg_, {},
                             [&](Tx& tx) {
                               return tx.exec(bg_, "INSERT INTO t VALUES(?),(?)", {3, 4});
                             }),
            2);
  EXPECT_EQ(count(), 2);

  // The server ends a transaction at its first failure; committing it anyway
  // must not look like success.
  auto tx = db->begin(bg_);
  tx->exec(bg_, "INSERT INTO t VALUES(5)");
  EXPECT_THROW(tx->exec(bg_, "INSERT INTO t VALUES(3)"), PgError);
  EXPECT_EQ(error_of([&] { tx->commit(); }), "postgres: transaction failed and was rolled back");
  EXPECT_EQ(error_of([&] { tx->exec(bg_, "SELECT 1"); }),
            "postgres: transaction has already been committed or rolled back");
  EXPECT_EQ(count(), 2);

  // A COMMIT that fails ends the transaction too.
  db->exec(bg_, "CREATE TABLE c(r BIGINT REFERENCES t(k) DEFERRABLE INITIALLY DEFERRED)");
  auto deferred = db->begin(bg_);
  deferred->exec(bg_, "INSERT INTO c VALUES(99)");
  EXPECT_THROW(deferred->commit(), PgError);
  EXPECT_EQ(error_of([&] { deferred->exec(bg_, "INSERT INTO c VALUES(98)"); }),
            "postgres: transaction has already been committed or rolled back");
  EXPECT_EQ(db->query_row(bg_, "SELECT count(*) FROM c").value()[0].as_int(), 0);

  auto ro = db->begin(bg_, {.read_only = true});
  EXPECT_EQ(error_of([&] { ro->exec(bg_, "INSERT INTO t VALUES(6)"); }),
            "cannot execute INSERT in a read-only transaction");
}

TEST_F(PostgresStoreTest, WriteTransactionTimesOutBehindAnotherOfTheSameApp) {
  // Two pools stand for two processes serving the same App.
  const PgSettings settings = locking(42);
  auto first = pool(settings);
  auto second = pool(settings);
  auto holder = first->begin(bg_);

  auto start = Clock::now();
  try {
    second->begin(bg_);
    ADD_FAILURE() << "the second writer got the lock";
  } catch (const PgError& e) {
    EXPECT_STREQ(e.what(), "canceling statement due to lock timeout");
    EXPECT_EQ(e.sqlstate(), "55P03");
  }
  EXPECT_GE(since(start), 4900ms);
  EXPECT_LT(since(start), 9000ms);

  // Another App's key is not in the way.
  auto other = pool(locking(43));
  other->begin(bg_)->commit();
  holder->commit();
}

TEST_F(PostgresStoreTest, WriteTransactionWaitsForTheHolderReadersDoNot) {
  const PgSettings settings = locking(42);
  auto first = pool(settings);
  auto second = pool(settings);
  auto holder = first->begin(bg_);

  auto start = Clock::now();
  auto reader = second->begin(bg_, {.read_only = true});
  EXPECT_EQ(reader->query_row(bg_, "SELECT 1").value()[0].as_int(), 1);
  reader->commit();
  EXPECT_EQ(second->exec(bg_, "SELECT 1"), 1);
  EXPECT_LT(since(start), 1000ms);

  auto writer = std::async(std::launch::async, [&] {
    auto started = Clock::now();
    second->begin(bg_)->commit();
    return since(started);
  });
  std::this_thread::sleep_for(300ms);
  holder->commit();  // releases the lock
  auto waited = writer.get();
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3000ms);
}

TEST_F(PostgresStoreTest, DeferredOpeningAndStatementsGoWithTheNextCall) {
  const PgSettings settings = locking(42);
  auto first = pool(settings);
  auto second = pool(settings);
  first->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY)");
  const auto count = [&] {
    return first->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int();
  };

  // Nothing reaches the server before the first statement: beginning does
  // not wait for the lock, the statement does, and the deferred insert runs
  // inside the transaction before it.
  auto holder = first->begin(bg_);
  auto start = Clock::now();
  auto waiting = second->begin(bg_, {.defer_open = true});
  waiting->exec_deferred(bg_, {"INSERT INTO t VALUES(?)", {1}});
  EXPECT_LT(since(start), 1000ms);
  auto reader = std::async(std::launch::async, [&] {
    return waiting->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int();
  });
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
  holder->commit();
  EXPECT_EQ(reader.get(), 1);
  EXPECT_EQ(count(), 0);
  waiting->commit();
  EXPECT_EQ(count(), 1);

  // A deferred statement's failure is thrown by the next call, and the
  // transaction is then failed.
  auto failing = second->begin(bg_, {.defer_open = true});
  failing->exec_deferred(bg_, {"INSERT INTO t VALUES(?)", {1}});
  EXPECT_THROW(failing->exec_batch(bg_, {{"INSERT INTO t VALUES(?)", {2}}}), PgError);
  EXPECT_EQ(error_of([&] { failing->commit(); }),
            "postgres: transaction failed and was rolled back");

  // A statement refused before anything was sent leaves the opening for the
  // next one: the insert after it is still undone by the rollback.
  auto refused = second->begin(bg_, {.defer_open = true});
  EXPECT_EQ(
      error_of([&] { refused->exec(bg_, "INSERT INTO t VALUES(?)", {std::string("a\0b", 3)}); }),
      "postgres: text parameter holds a NUL byte");
  refused->exec(bg_, "INSERT INTO t VALUES(?)", {3});
  refused->rollback();

  // Only deferred work: it goes with COMMIT.
  auto only = second->begin(bg_, {.defer_open = true});
  only->exec_deferred(bg_, {"INSERT INTO t VALUES(?)", {4}});
  only->commit();
  EXPECT_EQ(first->query(bg_, "SELECT k FROM t ORDER BY k").size(), 2u);
  EXPECT_EQ(first->query_row(bg_, "SELECT max(k) FROM t").value()[0].as_int(), 4);
}

TEST_F(PostgresStoreTest, ContextCancelsARunningStatement) {
  auto db = pool(keeping(1));
  auto watcher = pool();
  struct Case {
    const char* name;
    bool deadline;
    ContextError::Kind kind;
  } cases[] = {
      {"cancel", false, ContextError::Kind::Canceled},
      {"deadline", true, ContextError::Kind::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::string("sleeper-") + c.name;
    auto [ctx, cancel] = c.deadline ? bg_.with_timeout(300ms) : bg_.with_cancel();
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    auto start = Clock::now();
    try {
      db->query(ctx, "SELECT pg_sleep(30) /* " + marker + " */");
      ADD_FAILURE() << "the statement ran to its end";
    } catch (const ContextError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(since(start), 3000ms);
    // The server stopped too: closing the connection alone would leave the
    // statement running (and holding its locks) for its full 30 s.
    auto until = Clock::now() + 3s;
    while (running(*watcher, marker) > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running(*watcher, marker), 0);
    EXPECT_EQ(db->query_row(bg_, "SELECT 7").value()[0].as_int(), 7);
  }

  // Inside a transaction the cancelled statement ends the transaction.
  auto [ctx, cancel] = bg_.with_timeout(200ms);
  auto tx = db->begin(bg_);
  EXPECT_THROW(tx->query(ctx, "SELECT pg_sleep(30)"), ContextError);
  EXPECT_EQ(error_of([&] { tx->exec(bg_, "SELECT 1"); }),
            "postgres: transaction has already been committed or rolled back");

  // A Context that is already done stops the call before it reaches the server.
  auto [done, end] = bg_.with_cancel();
  end();
  EXPECT_THROW(db->query(done, "SELECT 1"), ContextError);
  EXPECT_THROW(db->begin(done), ContextError);
}

// A server that stops answering must not hold its callers: a call whose
// Context ends returns within the cancel grace even when the cancel request
// itself goes unanswered, and dropping a transaction takes no longer.
TEST_F(PostgresStoreTest, AServerThatStopsAnsweringReleasesItsCallers) {
  constexpr auto kDeadline = 300ms;
  constexpr auto kGrace = 2000ms;
  constexpr auto kMargin = 700ms;
  using Call = std::function<void(Db&, std::unique_ptr<Tx>&, const Context&)>;
  const Call statement = [](Db& db, std::unique_ptr<Tx>&, const Context& ctx) {
    EXPECT_THROW(db.query(ctx, "SELECT 1"), ContextError);
  };
  struct Case {
    const char* name;
    void (testing::TcpRelay::*stop)();
    bool in_transaction;
    Call call;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"statement, server silent", &testing::TcpRelay::go_silent, false, statement,
       kDeadline + kGrace},
      {"statement, packets dropped", &testing::TcpRelay::drop_new, false, statement,
       kDeadline + kGrace},
      {"commit", &testing::TcpRelay::go_silent, true,
       [](Db&, std::unique_ptr<Tx>& tx, const Context&) {
         EXPECT_THROW(tx->commit(), ContextError);
       },
       kDeadline + kGrace},
      {"rollback of a dropped transaction", &testing::TcpRelay::drop_new, true,
       [](Db&, std::unique_ptr<Tx>& tx, const Context&) { tx.reset(); }, kGrace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_unique<testing::TcpRelay>(testing::pg_port(database_->url()));
    PgSettings settings = keeping(1);
    settings.conninfo = testing::pg_at_port(database_->url(), relay->port());
    auto db = PostgresStore::connect(settings);
    auto [ctx, cancel] = bg_.with_timeout(kDeadline);
    std::unique_ptr<Tx> tx;
    if (c.in_transaction) {
      tx = db->begin(ctx);
    } else {
      db->ping(ctx);  // a connection made and kept
    }
    ((*relay).*c.stop)();
    auto took = timed([&] { c.call(*db, tx, ctx); }, c.limit + kMargin, [&] { relay.reset(); });
    EXPECT_LT(took, c.limit + kMargin);
  }
}

// A connection given up while its server may still run the statement keeps
// its slot until the server side has hung up: the pool never has more
// sessions on the server than its limit.
TEST_F(PostgresStoreTest, AGivenUpConnectionCountsUntilTheServerLetsGo) {
  testing::TcpRelay relay(testing::pg_port(database_->url()));
  PgSettings settings = limited(1);
  settings.conninfo = testing::pg_at_port(database_->url(), relay.port());
  auto db = PostgresStore::connect(settings);
  auto admin = pool();
  {
    auto [ctx, cancel] = bg_.with_timeout(1s);
    auto sleeping = std::async(std::launch::async, [&] {
      EXPECT_THROW(db->query(ctx, "SELECT pg_sleep(30)"), ContextError);
    });
    // Once the statement runs on the server, its cancel must never get there.
    for (int i = 0; i < 400 && running(*admin, "pg_sleep(30)") == 0; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    relay.go_silent();
    sleeping.get();
  }
  // The server still runs the statement in that session: no second one is
  // opened beside it.
  EXPECT_EQ(running(*admin, "pg_sleep(30)"), 1);
  const int connections = relay.accepted();
  {
    auto [ctx, cancel] = bg_.with_timeout(500ms);
    EXPECT_THROW(db->query(ctx, "SELECT 1"), ContextError);
  }
  EXPECT_EQ(relay.accepted(), connections);
  // Once the server side has hung up, the slot is free at once.
  relay.stop();
  relay.start();
  auto [ctx, cancel] = bg_.with_timeout(3s);
  EXPECT_EQ(db->query_row(ctx, "SELECT 1").value()[0].as_int(), 1);
}

TEST_F(PostgresStoreTest, BatchAnswersEachStatementInOrder) {
  auto db = pool(keeping(1));
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY,s TEXT,b BOOLEAN)");
  const auto pid = backend(*db);
  auto tx = db->begin(bg_);
  EXPECT_TRUE(tx->exec_batch(bg_, {}).empty());
  const std::vector<Statement> batch = {
      {"INSERT INTO t(k) VALUES(1),(2),(3)", {}},
      {"UPDATE t SET s=?,b=? WHERE k>=?", {"x'?", true, 2}},
      {"SELECT k,s,b FROM t WHERE k>=? ORDER BY k", {2}, true},
      {"DELETE FROM t WHERE k=?", {9}},
      {"SELECT '?',? WHERE 1=1 AND 0 IS NOT NULL", {"a"}, true},  // rewritten as on its own
      {"SELECT k FROM t WHERE k<0", {}, true},
      {"CREATE INDEX t_s ON t(s)", {}},
  };
  auto results = tx->exec_batch(bg_, batch);
  ASSERT_EQ(results.size(), batch.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].ran) << i;
    EXPECT_EQ(batch_error(results[i]), "no error") << i;
  }
  EXPECT_EQ(results[0].affected, 3);
  EXPECT_EQ(results[1].affected, 2);
  ASSERT_EQ(results[2].rows.size(), 2u);
  EXPECT_EQ(results[2].rows[0][0].as_int(), 2);
  EXPECT_EQ(results[2].rows[1][1].as_text(), "x'?");
  EXPECT_TRUE(results[2].rows[1][2].as_bool());
  EXPECT_EQ(results[3].affected, 0);
  ASSERT_EQ(results[4].rows.size(), 1u);
  EXPECT_EQ(results[4].rows[0][0].as_text(), "?");
  EXPECT_EQ(results[4].rows[0][1].as_text(), "a");
  EXPECT_TRUE(results[5].rows.empty());
  // The transaction and its connection carry on as after single statements.
  EXPECT_EQ(tx->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), 3);
  tx->commit();
  EXPECT_EQ(db->query_row(bg_, "SELECT count(*) FROM t WHERE s IS NOT NULL").value()[0].as_int(),
            2);
  EXPECT_EQ(backend(*db), pid) << "the connection went back to the pool";
}

TEST_F(PostgresStoreTest, BatchStopsAtTheFirstFailure) {
  auto db = pool(keeping(1));
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY)");
  db->exec(bg_, "INSERT INTO t VALUES(1)");
  const std::string not_run = "storage: statement not run after an earlier failure";

  // The server skips everything after a failure, and the transaction fails
  // as it does when the statement runs on its own.
  auto tx = db->begin(bg_);
  auto results = tx->exec_batch(bg_, {{"INSERT INTO t VALUES(?)", {2}},
                                      {"INSERT INTO t VALUES(?)", {1}},
                                      {"INSERT INTO t VALUES(3)", {}},
                                      {"SELECT 1", {}, true}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].ran);
  EXPECT_EQ(results[0].affected, 1);
  EXPECT_TRUE(results[1].ran);
  try {
    std::rethrow_exception(results[1].error);
  } catch (const PgError& e) {
    EXPECT_STREQ(e.what(), "duplicate key value violates unique constraint \"t_pkey\"");
    EXPECT_EQ(e.sqlstate(), "23505");
  }
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_FALSE(results[i].ran) << i;
    EXPECT_EQ(batch_error(results[i]), not_run) << i;
  }
  EXPECT_EQ(error_of([&] { tx->query(bg_, "SELECT 1"); }),
            "current transaction is aborted, commands ignored until end of transaction block");
  EXPECT_EQ(error_of([&] { tx->commit(); }), "postgres: transaction failed and was rolled back");

  // Each entry is one statement, even without parameters.
  tx = db->begin(bg_);
  results = tx->exec_batch(bg_, {{"SELECT 1;SELECT 2", {}}, {"SELECT 3", {}, true}});
  EXPECT_EQ(batch_error(results[0]), "cannot insert multiple commands into a prepared statement");
  EXPECT_FALSE(results[1].ran);
  tx->rollback();

  // A statement refused before it is sent fails in its place; what came
  // before it ran and the transaction carries on.
  tx = db->begin(bg_);
  results = tx->exec_batch(bg_, {{"INSERT INTO t VALUES(4)", {}},
                                 {"SELECT ?", {std::string("a\0b", 3)}, true},
                                 {"INSERT INTO t VALUES(5)", {}}});
  EXPECT_EQ(results[0].affected, 1);
  EXPECT_TRUE(results[1].ran);
  EXPECT_EQ(batch_error(results[1]), "postgres: text parameter holds a NUL byte");
  EXPECT_FALSE(results[2].ran);
  EXPECT_EQ(batch_error(results[2]), not_run);
  tx->commit();
  EXPECT_EQ(
      db->query_row(bg_, "SELECT string_agg(k::text,',' ORDER BY k) FROM t").value()[0].as_text(),
      "1,4");
}

TEST_F(PostgresStoreTest, LargeBatchStallsNeitherSide) {
  // Far more than the socket buffers hold in both directions: the answers
  // must be read while the statements are still going out.
  auto db = pool();
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY,s TEXT)");
  const std::string text(4000, 'v');
  constexpr int kRows = 3000;
  std::vector<Statement> batch;
  for (int k = 0; k < kRows; ++k) {
    batch.push_back({"INSERT INTO t(k,s) VALUES(?,?)", {k, text}});
    batch.push_back({"SELECT s||k FROM t WHERE k=?", {k}, true});
  }
  auto tx = db->begin(bg_);
  auto start = Clock::now();
  auto results = tx->exec_batch(bg_, batch);
  EXPECT_LT(since(start), 20s);
  ASSERT_EQ(results.size(), batch.size());
  for (int k = 0; k < kRows; ++k) {
    const auto& insert = results[2 * static_cast<std::size_t>(k)];
    const auto& select = results[2 * static_cast<std::size_t>(k) + 1];
    ASSERT_EQ(insert.affected, 1) << k;
    ASSERT_EQ(select.rows.size(), 1u) << k;
    ASSERT_EQ(select.rows[0][0].as_text(), text + std::to_string(k));
  }
  tx->commit();
  EXPECT_EQ(db->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), kRows);
}

TEST_F(PostgresStoreTest, ContextCancelsARunningBatch) {
  auto db = pool(keeping(1));
  auto watcher = pool();
  db->exec(bg_, "CREATE TABLE t(k BIGINT PRIMARY KEY)");
  const std::string marker = "batch-sleeper";
  auto [ctx, cancel] = bg_.with_timeout(300ms);
  auto tx = db->begin(bg_);
  auto start = Clock::now();
  try {
    tx->exec_batch(ctx, {{"INSERT INTO t VALUES(1)", {}},
                         {"SELECT pg_sleep(30) /* " + marker + " */", {}, true},
                         {"INSERT INTO t VALUES(2)", {}}});
    ADD_FAILURE() << "the batch ran to its end";
  } catch (const ContextError& e) {
    EXPECT_EQ(e.kind(), ContextError::Kind::DeadlineExceeded);
  }
  EXPECT_LT(since(start), 3000ms);
  EXPECT_EQ(error_of([&] { tx->exec(bg_, "SELECT 1"); }),
            "postgres: transaction has already been committed or rolled back");
  auto until = Clock::now() + 3s;
  while (running(*watcher, marker) > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running(*watcher, marker), 0);
  EXPECT_EQ(db->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), 0);

  // A Context that is already done stops the batch before it reaches the server.
  auto [done, end] = bg_.with_cancel();
  end();
  tx = db->begin(bg_);
  EXPECT_THROW(tx->exec_batch(done, {{"INSERT INTO t VALUES(3)", {}}}), ContextError);
  tx->commit();
  EXPECT_EQ(db->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), 0);
}

TEST_F(PostgresStoreTest, BatchOnABrokenConnectionEndsTheTransaction) {
  auto db = pool(keeping(1));
  auto admin = pool();
  auto tx = db->begin(bg_);
  admin->query(bg_, "SELECT pg_terminate_backend(?::int,5000)", {backend(*tx)});
  EXPECT_THROW(tx->exec_batch(bg_, {{"SELECT 1", {}, true}, {"SELECT 2", {}, true}}), PgError);
  EXPECT_EQ(error_of([&] { tx->exec(bg_, "SELECT 1"); }),
            "postgres: transaction has already been committed or rolled back");
  tx.reset();
  EXPECT_EQ(db->query_row(bg_, "SELECT 1").value()[0].as_int(), 1);
}

TEST_F(PostgresStoreTest, PoolLimitsOpenConnections) {
  auto db = pool(limited(2));
  auto a = db->begin(bg_);
  auto b = db->begin(bg_);
  EXPECT_EQ(
      a->query_row(bg_, "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database()")
          .value()[0]
          .as_int(),
      2);

  // A third caller waits, and the wait ends with its Context.
  auto [ctx, cancel] = bg_.with_timeout(300ms);
  auto start = Clock::now();
  try {
    db->query(ctx, "SELECT 1");
    ADD_FAILURE() << "a third connection was opened";
  } catch (const ContextError& e) {
    EXPECT_EQ(e.kind(), ContextError::Kind::DeadlineExceeded);
  }
  EXPECT_GE(since(start), 250ms);

  auto third = std::async(std::launch::async, [&] { return db->exec(bg_, "SELECT 1"); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  b->commit();
  EXPECT_EQ(third.get(), 1);

  // Closing wakes a waiter, which then fails.
  auto c = db->begin(bg_);
  auto waiter = std::async(std::launch::async, [&] { return error_of([&] { db->begin(bg_); }); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  db->close();
  EXPECT_EQ(waiter.get(), "postgres: database is closed");
  EXPECT_EQ(error_of([&] { db->exec(bg_, "SELECT 1"); }), "postgres: database is closed");
  a->commit();
}

TEST_F(PostgresStoreTest, ReturnedConnectionGoesToAWaitingCaller) {
  // With no idle connection allowed, a returned connection still goes to a
  // caller waiting for one instead of being closed and made anew.
  auto db = pool(limited(1));
  auto tx = db->begin(bg_);
  const std::int64_t held = backend(*tx);
  auto waiter = std::async(std::launch::async, [&] { return backend(*db); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  tx->commit();
  tx.reset();
  EXPECT_EQ(waiter.get(), held);
}

TEST_F(PostgresStoreTest, KeepsAtMostMaxIdleYoungConnections) {
  struct Case {
    int max_idle;
    std::chrono::seconds lifetime;
    std::chrono::milliseconds pause;
    bool same_backend;
  } cases[] = {
      {0, 600s, 0ms, false},
      {1, 600s, 0ms, true},
      {1, 1s, 1100ms, false},
  };
  for (const auto& c : cases) {
    auto db = pool(keeping(c.max_idle, c.lifetime));
    auto pid = backend(*db);
    std::this_thread::sleep_for(c.pause);
    EXPECT_EQ(backend(*db) == pid, c.same_backend) << c.max_idle << " " << c.lifetime.count();
  }
}

TEST_F(PostgresStoreTest, BrokenConnectionsAreNotReused) {
  auto db = pool(keeping(1));
  auto admin = pool();
  auto terminate = [&](std::int64_t pid) {
    admin->query(bg_, "SELECT pg_terminate_backend(?::int,5000)", {pid});
  };

  // A kept connection that the server dropped is not handed out again.
  auto pid = backend(*db);
  terminate(pid);
  auto next = backend(*db);
  EXPECT_NE(next, pid);

  // A connection that breaks under a transaction ends it.
  auto tx = db->begin(bg_);
  terminate(backend(*tx));
  EXPECT_THROW(tx->query(bg_, "SELECT 1"), PgError);
  EXPECT_EQ(error_of([&] { tx->exec(bg_, "SELECT 1"); }),
            "postgres: transaction has already been committed or rolled back");
  tx.reset();
  EXPECT_EQ(db->query_row(bg_, "SELECT 1").value()[0].as_int(), 1);
}

TEST_F(PostgresStoreTest, SessionParametersReachEveryConnection) {
  auto admin = pool();
  const std::string schema = "Odd \"x\" \\ y";  // space, quote and backslash
  admin->exec(bg_, "CREATE SCHEMA \"Odd \"\"x\"\" \\ y\"");
  PgSettings settings;
  settings.session = {
      {"search_path", schema}, {"statement_timeout", "300"}, {"lock_timeout", "5000"}};
  auto db = pool(settings);
  auto row = db->query_row(bg_,
                           "SELECT current_schema(),current_setting('statement_timeout'),"
                           "current_setting('lock_timeout'),current_setting('client_encoding')")
                 .value();
  EXPECT_EQ(row[0].as_text(), schema);
  EXPECT_EQ(row[1].as_text(), "300ms");
  EXPECT_EQ(row[2].as_text(), "5s");
  EXPECT_EQ(row[3].as_text(), "UTF8");
  EXPECT_EQ(error_of([&] { db->query(bg_, "SELECT pg_sleep(2)"); }),
            "canceling statement due to statement timeout");

  // Options of the connection string itself are kept.
  const std::string url = database_->url();
  if (url.find("://") != std::string::npos) {
    PgSettings s = locking(1);
    s.conninfo = url + (url.find('?') == std::string::npos ? "?" : "&") +
                 "options=-c%20application_name%3Dprobe";
    auto probed = PostgresStore::connect(s);
    EXPECT_EQ(
        probed->query_row(bg_, "SELECT current_setting('application_name')").value()[0].as_text(),
        "probe");
  }
}

TEST(PostgresConninfo, Validity) {
  struct Case {
    const char* conninfo;
    bool valid;
  } cases[] = {
      {"postgres://user:secret@db.example:5432/app?sslmode=require", true},
      {"postgresql:///app?host=/run/postgresql", true},
      {"host=db.example port=5432 dbname=app user=u password='s p'", true},
      {"", true},
      {"host=db.example port", false},
      {"postgres://db.example/app?nosuchoption=1", false},
      {"nosuchkey=1", false},
      {"host='unterminated", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_conninfo(c.conninfo), c.valid) << c.conninfo;
    if (!c.valid) {
      EXPECT_EQ(error_of([&] {
                  PgSettings s;
                  s.conninfo = c.conninfo;
                  ConnectPostgres(s);
                }),
                "invalid PostgreSQL configuration");
    }
  }
}

}  // namespace
}  // namespace velkin::storage
