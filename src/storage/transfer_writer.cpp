#include "storage/transfer_writer.h"

#include <exception>
#include <utility>

#include "base/errors.h"
#include "base/nul.h"

namespace velkin::storage {

namespace {

// A PostgreSQL batch ends at this many rows or bytes of values, whichever
// comes first: enough to make the round trip cheap per row, little enough
// to keep memory small with large rows.
constexpr std::size_t kBatchRows = 1000;
constexpr std::size_t kBatchBytes = 4 << 20;
// Page cache of a SQLite destination, in KiB.
constexpr int kSqliteCacheKiB = 64 << 10;

std::size_t size_of(const std::vector<Value>& values) {
  std::size_t n = 0;
  for (const Value& v : values) {
    const auto* text = std::get_if<std::string>(&v.raw());
    n += text != nullptr ? text->size() : 8;
  }
  return n;
}

}  // namespace

std::unique_ptr<Tx> begin_write(const base::Context& ctx, Db& db, bool postgres) {
  auto tx = db.begin(ctx, TxOptions{});
  if (postgres) {
    tx->exec(ctx, "SET LOCAL statement_timeout=0");
  } else {
    // The whole copy is one transaction: with the usual 2 MB page cache its
    // indexes would spill to the log again and again.
    tx->exec(ctx, "PRAGMA cache_size=-" + std::to_string(kSqliteCacheKiB));
  }
  return tx;
}

TableWriter::TableWriter(const base::Context& ctx, Tx& tx, bool postgres, std::string table,
                         const std::vector<std::string>& columns)
    : ctx_(ctx), tx_(tx), postgres_(postgres), table_(std::move(table)), columns_(columns) {
  std::string names, marks;
  for (const auto& column : columns) {
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += column;
    marks += '?';
  }
  sql_ = "INSERT INTO " + table_ + "(" + names + ") VALUES(" + marks + ")";
}

void TableWriter::fail(std::exception_ptr error) const {
  try {
    std::rethrow_exception(std::move(error));
  } catch (...) {
    base::rethrow_wrapped("transfer " + table_);
  }
}

void TableWriter::insert(std::vector<Value> values) {
  if (!postgres_) {
    try {
      tx_.exec(ctx_, sql_, values);
    } catch (...) {
      fail(std::current_exception());
    }
    return;
  }
  for (std::size_t i = 0; i < values.size() && i < columns_.size(); ++i) {
    const auto* text = std::get_if<std::string>(&values[i].raw());
    if (text != nullptr && base::has_nul(*text)) {
      fail(std::make_exception_ptr(base::Error("column " + columns_[i] + " holds a NUL byte")));
    }
  }
  batch_bytes_ += size_of(values);
  batch_.push_back(Statement{sql_, std::move(values)});
  if (batch_.size() >= kBatchRows || batch_bytes_ >= kBatchBytes) flush();
}

void TableWriter::finish() {
  if (!batch_.empty()) flush();
}

void TableWriter::flush() {
  std::vector<BatchResult> results;
  try {
    results = tx_.exec_batch(ctx_, batch_);
  } catch (...) {
    fail(std::current_exception());
  }
  for (const BatchResult& r : results) {
    if (r.error) fail(r.error);
  }
  batch_.clear();
  batch_bytes_ = 0;
}

}  // namespace velkin::storage
