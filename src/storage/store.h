#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"

namespace velkin::storage {

using base::Context;

// One bound parameter or one column value: NULL, a signed 64-bit integer,
// text, or a boolean. Statements are written in SQLite's dialect with "?"
// placeholders; every store runs them unchanged.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  // Readers convert where the stores differ: booleans arrive as 0/1 from
  // SQLite and as true/false from PostgreSQL. They throw base::Error when the
  // value cannot be read as asked.
  std::int64_t as_int() const;
  const std::string& as_text() const;
  bool as_bool() const;
  std::optional<std::int64_t> as_optional_int() const;

  const std::variant<std::monostate, std::int64_t, std::string, bool>& raw() const { return v_; }

 private:
  std::variant<std::monostate, std::int64_t, std::string, bool> v_;
};

using Params = std::vector<Value>;

// One result row; columns by position.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  const Value& operator[](std::size_t i) const;
  std::size_t size() const { return values_.size(); }
  // Hands the values over, leaving the row empty.
  std::vector<Value> take() { return std::move(values_); }

 private:
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// Statements that can run either inside a transaction or on the store itself.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a statement; returns the number of rows it changed.
  virtual std::int64_t exec(const Context& ctx, std::string_view sql,
                            const Params& params = {}) = 0;
  // Runs a query and returns all its rows.
  virtual Rows query(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // The first row, if any.
  std::optional<Row> query_row(const Context& ctx, std::string_view sql, const Params& params = {});
};

// One statement of a batch: a single statement with its parameters, run as
// query() when `query` is set and as exec() otherwise.
struct Statement {
  std::string sql;
  Params params;
  bool query = false;
};

// What one statement of a batch gave: a query's rows or another statement's
// changed-row count, or its failure. `ran` is false, and `error` says why,
// for the statements after the first failure.
struct BatchResult {
  bool ran = false;
  Rows rows;
  std::int64_t affected = 0;
  std::exception_ptr error;
};

// A transaction. Destroying it without commit() rolls it back.
class Tx : public Executor {
 public:
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;

  // Runs `batch` in order and returns one result per statement. A statement's
  // failure is reported in its result, not thrown, and the statements after
  // it do not run; the transaction is then in the state that the statement
  // failing on its own would leave. A done Context still throws
  // base::ContextError (and a store may throw when its connection fails), and
  // which statements ran is then unknown. This default runs the statements
  // one by one; a store may send them all before reading any answer.
  virtual std::vector<BatchResult> exec_batch(const Context& ctx,
                                              const std::vector<Statement>& batch);
  // Runs `statement`, whose answer nobody reads, before this transaction's
  // next statement, batch or commit; a store that can sends it in the same
  // round trip, and its failure is then thrown by that call. This default
  // runs it at once.
  virtual void exec_deferred(const Context& ctx, Statement statement);
};

struct TxOptions {
  // Every statement sees the data as of the transaction's first statement,
  // also for long reads (PostgreSQL's REPEATABLE READ; a SQLite transaction
  // always does).
  bool repeatable_read = false;
  bool read_only = false;
  // The store may send the transaction's opening (BEGIN and, for a writer,
  // the App's lock) with its first statement instead of at once; a failure
  // to open (a lock timeout) is then thrown by that statement.
  bool defer_open = false;
};

// An open App store. Thread-safe: concurrent callers share it.
class Db : public Executor {
 public:
  virtual std::unique_ptr<Tx> begin(const Context& ctx, TxOptions options = {}) = 0;
  virtual void ping(const Context& ctx) = 0;
  virtual void close() noexcept = 0;
};

// Runs `fn(tx)` in a transaction: commits when it returns, rolls back and
// rethrows unchanged when it throws.
template <class F>
auto with_transaction(Db& db, const Context& ctx, TxOptions options, F&& fn)
    -> decltype(fn(std::declval<Tx&>())) {
  auto tx = db.begin(ctx, options);
  if constexpr (std::is_void_v<decltype(fn(*tx))>) {
    fn(*tx);
    tx->commit();
  } else {
    auto result = fn(*tx);
    tx->commit();
    return result;
  }
}

}  // namespace velkin::storage
