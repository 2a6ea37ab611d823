#pragma once

// The exchanges on one connection of the PostgreSQL store: a statement sent
// and its answers awaited under the caller's Context (cancelled on the
// server when that ends), a batch sent in pipeline mode, and answers read
// back as rows. Internal to the store.
//
// Thread safety: each call uses the one connection its caller holds; calls
// on distinct connections run concurrently.

#include <libpq-fe.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "storage/postgres_connection.h"
#include "storage/store.h"

namespace velkin::storage::pg {

// The statement's parameters in libpq's text form.
class TextParams {
 public:
  explicit TextParams(const Params& params) : texts_(params.size()), ptrs_(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              texts_[i] = std::to_string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              texts_[i] = v ? "true" : "false";
            } else {
              // Text parameters end at the first NUL; the rest would be lost
              // silently (and PostgreSQL text cannot hold one anyway).
              if (v.find('\0') != std::string::npos) {
                throw base::Error("postgres: text parameter holds a NUL byte");
              }
              texts_[i] = v;
            }
            ptrs_[i] = texts_[i].c_str();
          },
          params[i].raw());
    }
  }
  int size() const { return static_cast<int>(ptrs_.size()); }
  const char* const* values() const { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> ptrs_;  // null for NULL
};

// What a wait does when the caller's Context ends.
enum class OnDone {
  Cancel,   // ask the server to stop, and wait up to kCancelGrace for its answer
  Abandon,  // stop waiting at once; the connection is then closed
};

// Runs `sql` (after rewriting) and returns its last result. With `simple`
// and no parameters the simple protocol runs it, so that it may hold several
// statements; otherwise one statement runs with its parameters.
Result run(Connection& c, const Context& ctx, std::string_view sql, const Params& params,
           bool simple, OnDone on_done = OnDone::Cancel);

// The rows a statement changed (PQcmdTuples).
std::int64_t affected(const PGresult* r);
// The rows of a result: int2, int4 and int8 columns as integers, bool as
// booleans, NULL as null, everything else as text.
Rows rows_of(const PGresult* r);

// A batch statement ready to go: its rewritten text and its parameters.
struct Prepared {
  // What the pipeline sends for it.
  enum class Step {
    Run,      // parse and run unnamed
    Prepare,  // parse under `name` (no parameters sent)
    Execute,  // run the statement prepared as `name`
  };

  Prepared(std::string rewritten, const Params& params, Step kind, std::string statement_name)
      : text(std::move(rewritten)),
        values(checked(params)),
        step(kind),
        name(std::move(statement_name)) {}

  static const Params& checked(const Params& params) {
    if (params.size() > static_cast<std::size_t>(INT_MAX)) {
      throw base::Error("postgres: too many parameters");
    }
    return params;
  }

  std::string text;
  TextParams values;
  Step step = Step::Run;
  std::string name;
};

// The failure a server result reports, as fail_result would throw it.
std::exception_ptr failure_of(const PGresult* r, PGconn* conn);

// Whether `r` is a failure (null is not).
bool failed(const PGresult* r);

// Sends every statement, then a sync point, before waiting for any answer,
// so that the batch costs one round trip instead of one per statement; then
// reads each statement's answer (its failure or its last result) in order.
// After a failure the server skips the rest up to the sync point and answers
// each skipped statement with PGRES_PIPELINE_ABORTED. A Context that ends
// meanwhile and a broken connection throw, as for a single statement.
std::vector<Result> pipeline(Connection& c, const Context& ctx,
                             const std::deque<Prepared>& statements);

}  // namespace velkin::storage::pg
