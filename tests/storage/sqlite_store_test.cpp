/*
 * Tests SqliteStore directly on a single file: its connection settings, value binding and reading,
 * statement and script rules, transactions and batches. It also covers interruption by a Context,
 * waiting on another connection's lock, statement reuse and sharing one connection between
 * threads. Other tests check detection of the file being replaced under an open store and refusal
 * after close. Each test starts from a fresh file holding table t, whose integer key k is assigned
 * by SQLite when omitted.
 */
#include "storage/sqlite_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace velkin::storage {
namespace {

using namespace std::chrono_literals;
using base::ContextError;
using Clock = std::chrono::steady_clock;

// A query that never ends on its own.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

using velkin::testing::error_of;

// Returns the kind of the ContextError that fn throws. Any other exception passes through to the
// test, and no exception at all records a failure.
template <class F>
ContextError::Kind context_error_of(F&& fn) {
  try {
    fn();
  } catch (const ContextError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no context error";
  return ContextError::Kind::Canceled;
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = SqliteStore::connect(bg_, path_);
    db_->exec(bg_, "CREATE TABLE t(k INTEGER PRIMARY KEY,i INTEGER,s TEXT,b INTEGER)");
  }

  std::int64_t count() { return db_->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(); }

  velkin::testing::TempDir tmp_;
  Context bg_ = Context::background();
  // tmp_ is declared first, so the directory exists before its file path is taken.
  std::string path_ = tmp_.file("app.db");
  std::unique_ptr<SqliteStore> db_;
};

TEST_F(SqliteStoreTest, ConnectionSettings) {
  struct Case {
    const char* pragma;
    Value expected;
  } cases[] = {
      {"PRAGMA foreign_keys", 1},
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", 2},  // FULL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_->query_row(bg_, c.pragma).value()[0].raw(), c.expected.raw()) << c.pragma;
  }
}

TEST_F(SqliteStoreTest, BindsAndReadsEveryType) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  // The length is given, so the embedded NUL is part of the string rather than its end.
  const std::string odd("x\0y'?;", 6);  // NUL, quote, placeholder and separator stay text
  std::optional<std::int64_t> none;
  // Nine values fill three rows in order. The third row gets null three ways: an empty optional,
  // nullptr and a default Value.
  db_->exec(bg_, "INSERT INTO t(k,i,s,b) VALUES(1,?,?,?),(2,?,?,?),(3,?,?,?)",
            {big, odd, true, small, "", false, none, nullptr, Value()});

  auto rows = db_->query(bg_, "SELECT i,s,b,typeof(b) FROM t ORDER BY k");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].as_int(), big);
  EXPECT_EQ(rows[0][1].as_text(), odd);
  EXPECT_TRUE(rows[0][2].as_bool());
  EXPECT_EQ(rows[0][3].as_text(), "integer");  // booleans are stored as 0/1
  EXPECT_EQ(rows[1][0].as_int(), small);
  EXPECT_EQ(rows[1][1].as_text(), "");
  EXPECT_FALSE(rows[1][1].is_null());
  EXPECT_FALSE(rows[1][2].as_bool());
  // A null integer reads as an empty optional rather than 0.
  EXPECT_FALSE(rows[2][0].as_optional_int().has_value());
  EXPECT_TRUE(rows[2][1].is_null());
  EXPECT_TRUE(rows[2][2].is_null());

  // The bound text matches by value, so it was never spliced into the SQL.
  EXPECT_EQ(db_->query(bg_, "SELECT k FROM t WHERE s=?", {odd}).size(), 1u);
}

TEST_F(SqliteStoreTest, ReadsOtherStorageClasses) {
  auto row = db_->query_row(bg_, "SELECT 2.0, x'6869'").value();
  // 2.0 reads as the integer 2 because it has no fraction. The blob x'6869' reads as the text of
  // its bytes; 2.5 is refused.
  EXPECT_EQ(row[0].as_int(), 2);
  EXPECT_EQ(row[1].as_text(), "hi");
  EXPECT_EQ(error_of([&] { db_->query(bg_, "SELECT 2.5"); }),
            "sqlite: column holds a number that is not an integer");
  // No row gives an empty optional rather than an error.
  EXPECT_FALSE(db_->query_row(bg_, "SELECT 1 WHERE 0").has_value());
}

TEST_F(SqliteStoreTest, ExecReturnsChangedRows) {
  EXPECT_EQ(db_->exec(bg_, "INSERT INTO t(i) VALUES(1),(2),(3)"), 3);
  EXPECT_EQ(db_->exec(bg_, "UPDATE t SET s='x' WHERE i>=?", {2}), 2);
  EXPECT_EQ(db_->exec(bg_, "DELETE FROM t WHERE i>9"), 0);
  // A script runs statement by statement, parameters taken in turn.
  EXPECT_EQ(
      db_->exec(bg_, "\nINSERT INTO t(i) VALUES(?);\nDELETE FROM t WHERE i IN (?,?);\n", {7, 1, 2}),
      2);
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteStoreTest, BadStatementsFailAndChangeNothing) {
  // The single row k=1, i=1 lets the final checks prove no case changed anything.
  db_->exec(bg_, "INSERT INTO t(k,i) VALUES(1,1)");
  struct Case {
    std::function<void()> run;
    std::string error;
  } cases[] = {
      {[&] { db_->exec(bg_, "INSERT INTO t(i,s) VALUES(?,?)", {1}); },
       "sqlite: expected 2 arguments, got 1"},
      {[&] {
         db_->exec(bg_, "INSERT INTO t(i) VALUES(?)", {1, 2});
       },
       "sqlite: expected 1 arguments, got 2"},
      {[&] { db_->query(bg_, "SELECT k FROM t WHERE i=?"); },
       "sqlite: expected 1 arguments, got 0"},
      {[&] { db_->exec(bg_, "INSERT INTO t(k,i) VALUES(1,2)"); },
       "sqlite: UNIQUE constraint failed: t.k"},
      {[&] { db_->exec(bg_, "INSERT INTO nope VALUES(1)"); }, "sqlite: no such table: nope"},
      {[&] { db_->query(bg_, "SELECT 1; SELECT 2"); },
       "sqlite: query holds more than one statement"},
      {[&] { db_->query(bg_, " -- nothing"); }, "sqlite: query holds no statement"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.error);
  auto row = db_->query_row(bg_, "SELECT count(*),sum(i) FROM t").value();
  EXPECT_EQ(row[0].as_int(), 1);
  EXPECT_EQ(row[1].as_int(), 1);
}

TEST_F(SqliteStoreTest, TransactionsCommitOrRollBack) {
  struct Boom {
    int code;
  };
  // Returning normally from the body commits.
  with_transaction(*db_, bg_, {}, [&](Tx& tx) { tx.exec(bg_, "INSERT INTO t(i) VALUES(1)"); });
  EXPECT_EQ(count(), 1);

  // The exception leaves unchanged, whatever its type, and the write is undone.
  try {
    with_transaction(*db_, bg_, {}, [&](Tx& tx) {
      tx.exec(bg_, "INSERT INTO t(i) VALUES(2)");
      throw Boom{42};
    });
    ADD_FAILURE() << "no exception";
  } catch (const Boom& boom) {
    // The caught object is the body's own exception, not a wrapper.
    EXPECT_EQ(boom.code, 42);
  }
  EXPECT_EQ(count(), 1);

  // A failing statement rolls back the earlier statements of its transaction.
  EXPECT_EQ(error_of([&] {
              with_transaction(*db_, bg_, {}, [&](Tx& tx) {
                tx.exec(bg_, "INSERT INTO t(i) VALUES(3)");
                // Key 1 is already taken, so this fails and the insert of 3 before it is undone.
                tx.exec(bg_, "INSERT INTO t(k) VALUES(1)");
              });
            }),
            "sqlite: UNIQUE constraint failed: t.k");
  EXPECT_EQ(count(), 1);

  {
    // Destroying a transaction that was never committed rolls it back.
    auto tx = db_->begin(bg_);
    tx->exec(bg_, "INSERT INTO t(i) VALUES(4)");
  }  // dropped without commit
  EXPECT_EQ(count(), 1);

  // read_only is set by name; a committed or rolled-back transaction refuses every further call.
  auto tx = db_->begin(bg_, {.read_only = true});
  EXPECT_EQ(tx->query(bg_, "SELECT i FROM t").size(), 1u);
  tx->commit();
  EXPECT_EQ(error_of([&] { tx->query(bg_, "SELECT 1"); }),
            "sqlite: transaction has already been committed or rolled back");
  EXPECT_EQ(error_of([&] { tx->commit(); }),
            "sqlite: transaction has already been committed or rolled back");
}

TEST_F(SqliteStoreTest, BatchRunsInTurnAndStopsAtTheFirstFailure) {
  auto tx = db_->begin(bg_);
  // An empty batch runs nothing and returns no results.
  EXPECT_TRUE(tx->exec_batch(bg_, {}).empty());
  // The third field marks statements whose rows are returned. The fourth statement fails because
  // k=2 exists, so the last two never run.
  const std::vector<Statement> batch = {
      {"INSERT INTO t(k,i) VALUES(1,10),(2,20),(3,30)", {}},
      {"UPDATE t SET s='x' WHERE i>=?", {20}},
      {"SELECT k,s FROM t WHERE i>=? ORDER BY k", {20}, true},
      {"INSERT INTO t(k) VALUES(?)", {2}},  // taken
      {"INSERT INTO t(k) VALUES(9)", {}},
      {"SELECT 1", {}, true},
  };
  auto results = tx->exec_batch(bg_, batch);
  ASSERT_EQ(results.size(), batch.size());
  EXPECT_TRUE(results[0].ran);
  EXPECT_EQ(results[0].affected, 3);
  EXPECT_EQ(results[1].affected, 2);
  ASSERT_EQ(results[2].rows.size(), 2u);
  EXPECT_EQ(results[2].rows[0][0].as_int(), 2);
  EXPECT_EQ(results[2].rows[1][1].as_text(), "x");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(results[i].error) << i;
  // The failing statement counts as run and carries its own error, while later ones carry a
  // not-run error.
  EXPECT_TRUE(results[3].ran);
  EXPECT_EQ(error_of([&] { std::rethrow_exception(results[3].error); }),
            "sqlite: UNIQUE constraint failed: t.k");
  for (std::size_t i = 4; i < results.size(); ++i) {
    EXPECT_FALSE(results[i].ran) << i;
    EXPECT_EQ(error_of([&] { std::rethrow_exception(results[i].error); }),
              "storage: statement not run after an earlier failure");
  }
  // As after the statement failing on its own, SQLite keeps the transaction.
  tx->commit();
  // Committing keeps the work of the first three statements: rows 1, 2 and 3.
  EXPECT_EQ(count(), 3);
  EXPECT_FALSE(db_->query_row(bg_, "SELECT k FROM t WHERE k=9").has_value());
}

TEST_F(SqliteStoreTest, BatchThrowsWhenItsContextEnds) {
  auto [ctx, cancel] = bg_.with_timeout(100ms);
  // The transaction uses bg_, so only the batch's own context ends.
  auto tx = db_->begin(bg_);
  EXPECT_EQ(context_error_of([&] {
              // An ended context is thrown from exec_batch rather than stored in a result.
              tx->exec_batch(ctx, {{"INSERT INTO t(i) VALUES(1)", {}}, {kEndless, {}, true}});
            }),
            ContextError::Kind::DeadlineExceeded);
  tx.reset();
  // Dropping the transaction undid the insert that ran before the interrupted query.
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteStoreTest, LongQueryStopsWhenContextEnds) {
  {
    auto [ctx, cancel] = bg_.with_timeout(100ms);
    auto start = Clock::now();
    EXPECT_EQ(context_error_of([&] { db_->query(ctx, kEndless); }),
              ContextError::Kind::DeadlineExceeded);
    // Interruption takes effect well within two seconds of a 100 ms deadline.
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    auto [ctx, cancel] = bg_.with_cancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    EXPECT_EQ(context_error_of([&] { db_->query(ctx, kEndless); }), ContextError::Kind::Canceled);
    canceller.join();
    // A context already done runs nothing.
    EXPECT_EQ(context_error_of([&] { db_->exec(ctx, "INSERT INTO t(i) VALUES(1)"); }),
              ContextError::Kind::Canceled);
  }
  // Inside a transaction the interrupted work is undone.
  {
    auto [ctx, cancel] = bg_.with_timeout(100ms);
    EXPECT_EQ(context_error_of([&] {
                // The insert uses bg_ and only the query uses ctx. The deadline still rolls back
                // the whole transaction.
                with_transaction(*db_, bg_, {}, [&](Tx& tx) {
                  tx.exec(bg_, "INSERT INTO t(i) VALUES(1)");
                  tx.query(ctx, kEndless);
                });
              }),
              ContextError::Kind::DeadlineExceeded);
  }
  EXPECT_EQ(count(), 0);
  // After the interruptions the store still accepts work.
  db_->exec(bg_, "INSERT INTO t(i) VALUES(1)");
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteStoreTest, WriterWaitsForAnotherConnection) {
  auto other = SqliteStore::connect(bg_, path_);
  // The insert makes held a writer on db_'s connection.
  auto held = db_->begin(bg_);
  held->exec(bg_, "INSERT INTO t(i) VALUES(1)");

  // Readers are not blocked by a writer under the write-ahead log.
  EXPECT_EQ(other->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), 0);

  // The wait ends with the caller's context, long before the lock budget.
  {
    auto [ctx, cancel] = bg_.with_timeout(200ms);
    auto start = Clock::now();
    // begin on the second connection waits for the write lock. The 150 ms lower bound shows it
    // waited rather than failing at once.
    EXPECT_EQ(context_error_of([&] { other->begin(ctx); }), ContextError::Kind::DeadlineExceeded);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);
  }

  // A writer that gets the lock within the budget goes ahead.
  std::thread committer([&] {
    std::this_thread::sleep_for(150ms);
    held->commit();
  });
  // The committer frees the lock after about 150 ms, within the lock budget, so this transaction
  // proceeds.
  with_transaction(*other, bg_, {}, [&](Tx& tx) { tx.exec(bg_, "INSERT INTO t(i) VALUES(2)"); });
  committer.join();
  EXPECT_EQ(count(), 2);

  // Without a deadline the wait lasts the 5000 ms budget, then fails.
  held = db_->begin(bg_);
  auto start = Clock::now();
  // With no deadline, the wait runs out the 5000 ms budget and then fails with SQLite's locked
  // error.
  EXPECT_EQ(error_of([&] { other->begin(bg_); }), "sqlite: database is locked");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
}

// Statements are prepared once per text and reused; each use starts clean.
TEST_F(SqliteStoreTest, ReusedStatementsStartCleanEveryTime) {
  const char* insert = "INSERT INTO t(k,s) VALUES(?,?)";
  const char* read = "SELECT s FROM t WHERE k=?";
  db_->exec(bg_, insert, {1, "one"});
  EXPECT_EQ(error_of([&] {
              // The reused insert must still run after this failed use, as the next insert shows.
              db_->exec(bg_, insert, {1, "again"});
            }),
            "sqlite: UNIQUE constraint failed: t.k");
  db_->exec(bg_, insert, {2, "two"});
  EXPECT_EQ(db_->query_row(bg_, read, {1}).value()[0].as_text(), "one");
  EXPECT_EQ(db_->query_row(bg_, read, {2}).value()[0].as_text(), "two");
  EXPECT_FALSE(db_->query_row(bg_, read, {3}).has_value());
  // The missing argument is detected on the reused statement too.
  EXPECT_EQ(error_of([&] { db_->query(bg_, read, {}); }), "sqlite: expected 1 arguments, got 0");

  // A reused statement follows schema changes made elsewhere.
  auto other = SqliteStore::connect(bg_, path_);
  other->exec(bg_, "DROP TABLE t");
  // The drop was made on another connection, yet the reused statement reports the table gone.
  EXPECT_EQ(error_of([&] { db_->query(bg_, read, {1}); }), "sqlite: no such table: t");
}

TEST_F(SqliteStoreTest, ThreadsShareTheConnection) {
  db_->exec(bg_, "INSERT INTO t(k,i) VALUES(1,0)");
  // Four threads each make 25 increments, so the counter must end at 100. The table holds that row
  // plus 100 inserted rows, 101 in all.
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Read, then write: only correct if no one else uses the connection in between.
        with_transaction(*db_, bg_, {}, [&](Tx& tx) {
          // If another thread ran between this read and the update, an increment would be lost and
          // the total would fall short.
          auto i = tx.query_row(bg_, "SELECT i FROM t WHERE k=1").value()[0].as_int();
          tx.exec(bg_, "UPDATE t SET i=? WHERE k=1", {i + 1});
        });
        db_->exec(bg_, "INSERT INTO t(i) VALUES(-1)");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db_->query_row(bg_, "SELECT i FROM t WHERE k=1").value()[0].as_int(),
            kThreads * kRounds);
  EXPECT_EQ(count(), 1 + kThreads * kRounds);
}

TEST_F(SqliteStoreTest, WaitForTheConnectionHonoursContext) {
  // The open transaction holds db_'s connection, so the other thread's calls must wait for it.
  auto tx = db_->begin(bg_);
  std::thread waiter([&] {
    auto [ctx, cancel] = bg_.with_timeout(100ms);
    // Both the query and the ping end when the 100 ms deadline passes while waiting.
    EXPECT_EQ(context_error_of([&] { db_->query(ctx, "SELECT 1"); }),
              ContextError::Kind::DeadlineExceeded);
    EXPECT_EQ(context_error_of([&] { db_->ping(ctx); }), ContextError::Kind::DeadlineExceeded);
  });
  waiter.join();
  tx->exec(bg_, "INSERT INTO t(i) VALUES(1)");
  tx->commit();  // frees the connection for everybody
  db_->ping(bg_);
  EXPECT_EQ(count(), 1);
}

// Another file renamed over the store's path, or the file removed or moved
// away, while the store is open: nothing more is written into the old file,
// where it could never be read again, and readiness says so. What was
// committed before stays with the old file, never with the one now at the
// path.
TEST_F(SqliteStoreTest, AFileReplacedUnderTheStoreIsRefused) {
  namespace fs = std::filesystem;
  // Expected from every write and readiness check once the file at the path is no longer the one
  // opened.
  const std::string replaced = "sqlite: database file was replaced or removed";
  const std::string other = tmp_.file("other.db");
  struct Case {
    const char* name;
    std::function<void()> replace;
    // Where a store is left afterwards, and the rows it holds.
    std::string reopened;
    // reopened is empty when no file is left to reopen. rows is what a fresh connection finds
    // there: 0 in the other store's empty table, or 1 committed row in the moved file.
    std::int64_t rows;
  } cases[] = {
      {"another store renamed over it",
       [&] {
         auto o = SqliteStore::connect(bg_, other);
         o->exec(bg_, "CREATE TABLE t(k INTEGER PRIMARY KEY,i INTEGER,s TEXT,b INTEGER)");
         o->close();
         fs::rename(other, path_);
       },
       path_, 0},
      {"moved away", [&] { fs::rename(path_, other); }, other, 1},
      {"removed", [&] { fs::remove(path_); }, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the previous case's store before its files are removed; closing twice is harmless.
    db_->close();
    for (const auto& f : {path_, other}) {
      // Also removes SQLite's -wal and -shm files, so each case starts from no files at all.
      for (const std::string suffix : {"", "-wal", "-shm"}) fs::remove(f + suffix);
    }
    db_ = SqliteStore::connect(bg_, path_);
    db_->exec(bg_, "CREATE TABLE t(k INTEGER PRIMARY KEY,i INTEGER,s TEXT,b INTEGER)");
    db_->exec(bg_, "INSERT INTO t(i) VALUES(1)");
    // Readiness passes before the swap, so the later failure is caused by the swap.
    db_->ping(bg_);
    auto running = db_->begin(bg_);
    running->exec(bg_, "INSERT INTO t(i) VALUES(2)");

    c.replace();

    // The pending row 2 is refused instead of landing in the old file.
    EXPECT_EQ(error_of([&] { running->commit(); }), replaced);
    running.reset();
    EXPECT_EQ(error_of([&] { db_->ping(bg_); }), replaced);
    EXPECT_EQ(error_of([&] { db_->exec(bg_, "INSERT INTO t(i) VALUES(3)"); }), replaced);
    EXPECT_EQ(error_of([&] { db_->begin(bg_); }), replaced);
    // What was committed before still reads, and nothing after it was.
    auto reading = db_->begin(bg_, {.read_only = true});
    EXPECT_EQ(reading->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), 1);
    reading.reset();
    // As at the next start, once this store has gone.
    db_->close();
    if (!c.reopened.empty()) {
      auto now = SqliteStore::connect(bg_, c.reopened);
      EXPECT_EQ(now->query_row(bg_, "SELECT count(*) FROM t").value()[0].as_int(), c.rows);
    }
  }
}

TEST_F(SqliteStoreTest, ClosedStoreRefusesWork) {
  db_->close();
  // A second close is accepted.
  db_->close();
  for (auto& run : std::vector<std::function<void()>>{
           [&] { db_->exec(bg_, "SELECT 1"); }, [&] { db_->query(bg_, "SELECT 1"); },
           [&] { db_->begin(bg_); }, [&] { db_->ping(bg_); }}) {
    // All four operations report the same closed error.
    EXPECT_EQ(error_of(run), "sqlite: database is closed");
  }
}

}  // namespace
}  // namespace velkin::storage
