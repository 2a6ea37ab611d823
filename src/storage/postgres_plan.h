#pragma once

// How the PostgreSQL store's statements go to a connection: in one round
// trip with what must precede them, under names prepared once per
// connection when the pool asks for it. Internal to the store.
//
// Thread safety: a Plan and the functions here work on the one connection
// their caller holds; they read the pool's fixed settings only.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres_connection.h"
#include "storage/postgres_pool.h"
#include "storage/postgres_wire.h"
#include "storage/store.h"

namespace velkin::storage::pg {

// The statements of one round trip, in order. Those of a pool that prepares
// its statements run under names kept per connection, session settings and
// text (at most kMaxPrepared a connection, the rest unnamed), each prepared
// in the same round trip as its first run: a prepared statement's plan is
// bound to the tables its search path named, and the server plans it again
// whenever it runs under another search path.
class Plan {
 public:
  Plan(Connection& c, const Pool& pool) : c_(c), pool_(pool) {}

  // Adds `s` (one statement), under a name when `named` and the pool
  // prepares. Throws, adding nothing of it, when it cannot be sent.
  void add(const Statement& s, bool named);

  std::size_t size() const { return statements_.size(); }

  // Sends everything in one round trip and returns each statement's answer
  // in order: its failure, its last result, PGRES_PIPELINE_ABORTED when an
  // earlier failure kept it from running, or null.
  std::vector<Result> send(const Context& ctx);

 private:
  struct Entry {
    std::optional<std::size_t> prepare;  // the step preparing its name, if this plan does
    std::size_t run;                     // the step running it
    std::string slot;                    // its name's key; empty when unnamed
  };

  // The name for `slot`: known on the connection, given earlier in this
  // plan, or new while the connection has room; empty otherwise.
  std::string name_of(const std::string& slot);

  Connection& c_;
  const Pool& pool_;
  std::deque<Prepared> steps_;  // never moved: TextParams points into itself
  std::vector<Entry> statements_;
  std::map<std::string, std::string> naming_;  // names this plan prepares, by slot
};

// Adds `before` to `plan` unnamed: session settings and transaction
// openings differ by App and run once per use.
void add_all(Plan& plan, const std::vector<Statement>& before);

// Throws the first failure among the first `count` answers.
void throw_failure(const std::vector<Result>& answers, std::size_t count, PGconn* conn);

// Runs `batch` after `before` in one round trip; `before` is emptied once
// it is on its way. A failure of `before` is thrown; the batch's own are
// reported per statement.
std::vector<BatchResult> batch_on(Connection& c, const Pool& pool, const Context& ctx,
                                  std::vector<Statement>& before,
                                  const std::vector<Statement>& batch);

// Runs `statements` unnamed in one round trip; throws the first failure.
void run_all(Connection& c, const Pool& pool, const Context& ctx,
             const std::vector<Statement>& statements);

// Runs one statement on `c` after `before` and returns its result, all in
// one round trip (a text of several statements takes one more); under a
// name when the pool prepares its statements (see Plan). `before` is
// emptied once it is on its way.
Result run_one(Connection& c, const Pool& pool, const Context& ctx, const Statement& s,
               std::vector<Statement>& before);

// Runs one statement outside a transaction on a borrowed connection. A
// connection that last served other settings gets this pool's first, and
// keeps them only once the server has committed them.
Result run_leased(const Lease& lease, const Context& ctx, std::string_view sql,
                  const Params& params, bool query);

}  // namespace velkin::storage::pg
