#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/store.h"

namespace velkin::storage {

// Begins the write transaction that a copy inserts in. On PostgreSQL it
// holds the App's advisory lock and lifts the App's statement time limit,
// which a long copy would otherwise run into.
std::unique_ptr<Tx> begin_write(const base::Context& ctx, Db& db, bool postgres);

// Inserts rows into one table, each by its own execution of one INSERT
// statement. On SQLite each row runs at once (the store keeps the statement
// prepared); on PostgreSQL rows are sent in batches, each in one round trip.
// A failed insert throws "transfer <table>: <the store's error>", at the
// latest from finish(). A text that PostgreSQL cannot hold (one with a NUL)
// is refused before it is sent, as "transfer <table>: column <column> holds
// a NUL byte", so that the operator knows what to clean up.
class TableWriter {
 public:
  TableWriter(const base::Context& ctx, Tx& tx, bool postgres, std::string table,
              const std::vector<std::string>& columns);

  void insert(std::vector<Value> values);
  // Sends what is still queued.
  void finish();

 private:
  void flush();
  [[noreturn]] void fail(std::exception_ptr error) const;

  const base::Context& ctx_;
  Tx& tx_;
  const bool postgres_;
  const std::string table_;
  const std::vector<std::string> columns_;
  std::string sql_;
  std::vector<Statement> batch_;
  std::size_t batch_bytes_ = 0;
};

}  // namespace velkin::storage
