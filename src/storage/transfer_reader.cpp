#include "storage/transfer_reader.h"

#include <utility>

#include "storage/transfer_digest.h"

namespace velkin::storage {

namespace {

// Rows per page: large enough that the page's round trip or lookup costs
// little per row, small enough that a page of large rows stays small.
constexpr std::int64_t kPageRows = 1000;

const std::string kCursor = "velkin_transfer_rows";

}  // namespace

std::unique_ptr<Tx> begin_read(const base::Context& ctx, Db& db, bool postgres) {
  TxOptions options;
  options.read_only = true;
  options.repeatable_read = true;
  auto tx = db.begin(ctx, options);
  if (postgres) tx->exec(ctx, "SET LOCAL statement_timeout=0");
  return tx;
}

TableReader::TableReader(const base::Context& ctx, Tx& tx, bool postgres, std::string table)
    : ctx_(ctx), tx_(tx), postgres_(postgres), table_(std::move(table)) {
  const Rows names =
      postgres_ ? tx_.query(ctx_,
                            "SELECT attname FROM pg_catalog.pg_attribute WHERE "
                            "attrelid=to_regclass(?) AND attnum>0 AND NOT attisdropped "
                            "ORDER BY attnum",
                            {table_})
                : tx_.query(ctx_, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table_});
  for (const Row& row : names) columns_.push_back(row[0].as_text());
  // PostgreSQL streams through a cursor in the transaction's snapshot.
  // SQLite pages along the row IDs, which every App table has; the read
  // transaction keeps the pages consistent.
  if (postgres_) {
    tx_.exec(ctx_, "DECLARE " + kCursor + " NO SCROLL CURSOR FOR SELECT * FROM " + table_);
  }
}

void TableReader::fetch() {
  page_.clear();
  at_ = 0;
  if (postgres_) {
    page_ = tx_.query(ctx_, "FETCH FORWARD " + std::to_string(kPageRows) + " FROM " + kCursor);
  } else if (!started_) {
    page_ =
        tx_.query(ctx_, "SELECT rowid,* FROM " + table_ + " ORDER BY rowid LIMIT ?", {kPageRows});
  } else {
    page_ =
        tx_.query(ctx_, "SELECT rowid,* FROM " + table_ + " WHERE rowid>? ORDER BY rowid LIMIT ?",
                  {last_rowid_, kPageRows});
  }
  started_ = true;
  last_page_ = static_cast<std::int64_t>(page_.size()) < kPageRows;
  if (!postgres_ && !page_.empty()) last_rowid_ = page_.back()[0].as_int();
  if (postgres_ && last_page_) tx_.exec(ctx_, "CLOSE " + kCursor);
}

bool TableReader::next(std::vector<Value>& values) {
  if (at_ == page_.size()) {
    if (last_page_) return false;
    fetch();
    if (page_.empty()) return false;
  }
  values = page_[at_++].take();
  // SQLite's pages lead with the row ID, which is not part of the row.
  if (!postgres_ && !values.empty()) values.erase(values.begin());
  normalize(columns_, values);
  return true;
}

}  // namespace velkin::storage
