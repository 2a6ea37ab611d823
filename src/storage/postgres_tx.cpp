#include "storage/postgres_tx.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/postgres_plan.h"
#include "storage/postgres_wire.h"

namespace velkin::storage::pg {

namespace {

// The rollback of an abandoned transaction runs without a caller; a server
// answers it at once or not at all. Closing the connection ends the
// transaction on the server anyway.
constexpr std::chrono::milliseconds kRollbackLimit{2000};

class PgTx final : public Tx {
 public:
  PgTx(Lease lease, const Context& ctx, bool gated)
      : lease_(std::move(lease)), pool_(&lease_.pool()), ctx_(ctx), gated_(gated) {}
  ~PgTx() override { rollback(); }

  // BEGIN, the pool's session settings when the connection lacks them, and
  // the App's advisory lock when the transaction may write: one round trip,
  // or none yet when deferred (they then go with the first statement).
  void open(const Context& ctx, TxOptions options) {
    guarded([&](Connection& c) {
      std::string begin = "BEGIN";
      if (options.repeatable_read) begin += " ISOLATION LEVEL REPEATABLE READ";
      if (options.read_only) begin += " READ ONLY";
      std::vector<Statement> opening{{std::move(begin), {}}};
      const bool prelude = pool_->needs_prelude(c);
      if (prelude) opening.push_back(pool_->prelude);
      if (!options.read_only && pool_->write_lock_key) {
        opening.push_back({"SELECT pg_advisory_xact_lock(?)", {*pool_->write_lock_key}});
      }
      if (prelude) c.pending = pool_->key;
      if (options.defer_open) {
        before_ = std::move(opening);
      } else {
        run_all(c, *pool_, ctx, opening);
      }
    });
  }

  std::int64_t exec(const Context& ctx, std::string_view sql, const Params& params) override {
    return guarded([&](Connection& c) {
      return affected(run_one(c, *pool_, ctx, {std::string(sql), params}, before_).get());
    });
  }

  Rows query(const Context& ctx, std::string_view sql, const Params& params) override {
    return guarded([&](Connection& c) {
      return rows_of(run_one(c, *pool_, ctx, {std::string(sql), params, true}, before_).get());
    });
  }

  std::vector<BatchResult> exec_batch(const Context& ctx,
                                      const std::vector<Statement>& batch) override {
    return guarded([&](Connection& c) { return batch_on(c, *pool_, ctx, before_, batch); });
  }

  void exec_deferred(const Context& ctx, Statement statement) override {
    guarded([&](Connection&) {
      ctx.check();
      before_.push_back(std::move(statement));
    });
  }

  // Runs under the Context the transaction began with: once that is done,
  // the work is abandoned rather than committed.
  void commit() override {
    Result r = guarded([&](Connection& c) {
      if (before_.empty()) return run(c, ctx_, "COMMIT", {}, true);
      // A transaction whose statements all waited goes in one round trip.
      ctx_.check();
      Plan plan(c, *pool_);
      add_all(plan, before_);
      plan.add({"COMMIT", {}}, false);
      const std::size_t first = std::exchange(before_, {}).size();
      std::vector<Result> answers = plan.send(ctx_);
      throw_failure(answers, first, c.conn.get());
      if (failed(answers.back().get())) fail_result(answers.back().get(), c.conn.get());
      if (!answers.back()) throw base::Error("postgres: statement gave no result");
      return std::move(answers.back());
    });
    // PostgreSQL answers COMMIT of a failed transaction with a rollback.
    const bool rolled_back = std::string_view(PQcmdStatus(r.get())) == "ROLLBACK";
    Connection& c = lease_.conn();
    if (!rolled_back && c.pending) {
      c.applied = *c.pending;
      c.pending.reset();
    }
    end();
    if (rolled_back) throw base::Error("postgres: transaction failed and was rolled back");
  }

  void rollback() noexcept override {
    if (!lease_.held()) return end();
    Connection& c = lease_.conn();
    if (c.reusable && PQtransactionStatus(c.conn.get()) != PQTRANS_IDLE) {
      try {
        auto [ctx, cancel] = Context::background().with_timeout(kRollbackLimit);
        run(c, ctx, "ROLLBACK", {}, true, OnDone::Abandon);
      } catch (...) {
        c.reusable = false;
      }
    }
    end();
  }

 private:
  // Hands the connection back, then lets the App's next writer in.
  void end() noexcept {
    lease_.release();
    if (gated_) {
      gated_ = false;
      pool_->writers.leave();
    }
  }

  // Runs `fn` on the transaction's connection. A failure that leaves the
  // connection untrusted ends the transaction (closing the connection makes
  // the server roll back), and so does a failed COMMIT, which the server has
  // already ended; later statements must not run outside the transaction.
  template <class F>
  auto guarded(F&& fn) -> std::invoke_result_t<F, Connection&> {
    if (!lease_.held()) {
      throw base::Error("postgres: transaction has already been committed or rolled back");
    }
    try {
      return fn(lease_.conn());
    } catch (...) {
      Connection& c = lease_.conn();
      // A transaction whose opening has not gone yet is still to begin.
      if (!c.reusable || (before_.empty() && PQtransactionStatus(c.conn.get()) == PQTRANS_IDLE)) {
        end();
      }
      throw;
    }
  }

  Lease lease_;
  Pool* const pool_;  // the lease keeps it alive, also once released
  Context ctx_;
  bool gated_;
  std::vector<Statement> before_;  // sent ahead of the next statement
};

}  // namespace

std::unique_ptr<Tx> begin_tx(const std::shared_ptr<Pool>& pool, const Context& ctx,
                             TxOptions options) {
  const bool writes = !options.read_only && pool->write_lock_key;
  if (writes) pool->writers.enter(ctx);
  std::unique_ptr<PgTx> tx;
  try {
    tx = std::make_unique<PgTx>(acquire(pool, ctx), ctx, writes);
  } catch (...) {
    if (writes) pool->writers.leave();
    throw;
  }
  // A failure here destroys the transaction, which rolls it back.
  tx->open(ctx, options);
  return tx;
}

}  // namespace velkin::storage::pg
