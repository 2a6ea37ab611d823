/*
 * Implements the Value readers, Row's checked indexing and the default Executor and Tx helpers,
 * all on top of the virtual exec() and query() that each store supplies. The readers accept both
 * the integer and the boolean alternative, so SQLite's 0/1 and PostgreSQL's true/false read alike,
 * and throw base::Error for anything else. exec_batch records a statement's failure in its result
 * and stops there; only a ContextError escapes.
 */
#include "storage/store.h"

#include "base/errors.h"

namespace velkin::storage {

std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // A boolean reads as 1 or 0, the same number SQLite would have stored.
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  throw base::Error("storage: column is not an integer");
}

const std::string& Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throw base::Error("storage: column is not text");
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  // Any nonzero integer reads as true: 2 gives true, 0 gives false.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i != 0;
  throw base::Error("storage: column is not a boolean");
}

std::optional<std::int64_t> Value::as_optional_int() const {
  // Null is tested first; text still reaches as_int and throws there.
  if (is_null()) return std::nullopt;
  return as_int();
}

const Value& Row::operator[](std::size_t i) const {
  if (i >= values_.size()) throw base::Error("storage: column index out of range");
  return values_[i];
}

std::optional<Row> Executor::query_row(const Context& ctx, std::string_view sql,
                                       const Params& params) {
  // The whole result is fetched; every row after the first is dropped.
  Rows rows = query(ctx, sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Tx::exec_deferred(const Context& ctx, Statement statement) {
  exec(ctx, statement.sql, statement.params);
}

std::vector<BatchResult> Tx::exec_batch(const Context& ctx, const std::vector<Statement>& batch) {
  std::vector<BatchResult> results(batch.size());
  std::size_t i = 0;
  for (; i < batch.size(); ++i) {
    const Statement& s = batch[i];
    BatchResult& r = results[i];
    // Set before running, so the failing statement itself keeps ran true beside its error.
    r.ran = true;
    try {
      if (s.query) {
        r.rows = query(ctx, s.sql, s.params);
      } else {
        r.affected = exec(ctx, s.sql, s.params);
      }
    } catch (const base::ContextError&) {
      // A done Context ends the whole batch at once rather than being recorded as one statement's
      // failure.
      throw;
    } catch (...) {
      r.error = std::current_exception();
      break;
    }
  }
  if (i < batch.size()) {
    const auto skipped =
        std::make_exception_ptr(base::Error("storage: statement not run after an earlier failure"));
    // The increment skips the failed statement, which keeps its own error. With four statements
    // failing at index 1, results 2 and 3 share the skip error and keep ran false.
    for (++i; i < batch.size(); ++i) results[i].error = skipped;
  }
  return results;
}

}  // namespace velkin::storage
