#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/store.h"

namespace velkin::storage {

// Begins the read-only transaction that a copy or a check reads its store
// in: one snapshot for every table. On PostgreSQL the App's statement time
// limit is lifted for it, since one table of a large store takes longer to
// stream.
std::unique_ptr<Tx> begin_read(const base::Context& ctx, Db& db, bool postgres);

// Streams the rows of one table out of a transaction of begin_read, a page
// at a time, so that a table of any size passes through a bounded amount of
// memory. Values come normalised (see normalize). The transaction runs only
// this reader's statements until the reader has reached the end.
class TableReader {
 public:
  TableReader(const base::Context& ctx, Tx& tx, bool postgres, std::string table);

  // The table's columns, in the order of its rows' values.
  const std::vector<std::string>& columns() const { return columns_; }

  // Puts the next row's values into `values`; false after the last row.
  bool next(std::vector<Value>& values);

 private:
  void fetch();

  const base::Context& ctx_;
  Tx& tx_;
  const bool postgres_;
  const std::string table_;
  std::vector<std::string> columns_;
  Rows page_;
  std::size_t at_ = 0;
  bool last_page_ = false;
  bool started_ = false;
  std::int64_t last_rowid_ = 0;  // SQLite: where the next page starts
};

}  // namespace velkin::storage
