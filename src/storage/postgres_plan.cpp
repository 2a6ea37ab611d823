/*
 * Sends the statements of one leased connection in single round trips. Plan turns each statement
 * into steps: a Prepare step before the first Execute of a name new to the connection, otherwise
 * one Run or Execute step. Plan::send pipelines the steps, records on the connection the names
 * whose Prepare succeeded, and picks one answer per statement. batch_on, run_all and run_one put
 * the unnamed `before` statements ahead of the caller's. run_leased adds the pool's prelude when
 * the connection needs it.
 */
#include "storage/postgres_plan.h"

#include <exception>
#include <utility>

#include "storage/postgres.h"

namespace velkin::storage::pg {

namespace {

// Named statements kept on one connection at most.
constexpr std::size_t kMaxPrepared = 256;

}  // namespace

void Plan::add(const Statement& s, bool named) {
  std::string text = postgresSQL(s.sql);
  // The pool key leads the slot, so the same text under another session's settings gets its own
  // name.
  std::string slot = pool_.key + '\n' + text;
  std::string name;
  std::optional<std::size_t> preparing;
  if (named && pool_.prepare) name = name_of(slot);
  // A slot named earlier in this plan reuses that name without a second Prepare, so each new name
  // is prepared once per round trip.
  if (!name.empty() && !c_.prepared.contains(slot) && !naming_.contains(slot)) {
    preparing = steps_.size();
    steps_.emplace_back(text, Params{}, Prepared::Step::Prepare, name);
  }
  try {
    steps_.emplace_back(std::move(text), s.params,
                        name.empty() ? Prepared::Step::Run : Prepared::Step::Execute, name);
  } catch (...) {
    // Undoes the Prepare step so that a failed add leaves neither step behind; naming_ is written
    // only after both steps exist.
    if (preparing) steps_.pop_back();
    throw;
  }
  if (preparing) naming_.emplace(slot, name);
  statements_.push_back({preparing, steps_.size() - 1, name.empty() ? "" : std::move(slot)});
}

std::vector<Result> Plan::send(const Context& ctx) {
  std::vector<Result> answers = pipeline(c_, ctx, steps_);
  std::vector<Result> out;
  out.reserve(statements_.size());
  for (Entry& e : statements_) {
    Result* answer = &answers[e.run];
    if (e.prepare) {
      const PGresult* prepared = answers[*e.prepare].get();
      if (prepared != nullptr && PQresultStatus(prepared) == PGRES_COMMAND_OK) {
        c_.prepared.emplace(e.slot, naming_.at(e.slot));
      } else if (failed(prepared)) {
        answer = &answers[*e.prepare];
      }
    }
    // A statement whose plan no longer fits its tables (their columns
    // changed under it) is prepared afresh next time.
    if (!e.slot.empty() && failed(answer->get())) c_.prepared.erase(e.slot);
    out.push_back(std::move(*answer));
  }
  return out;
}

std::string Plan::name_of(const std::string& slot) {
  if (auto known = c_.prepared.find(slot); known != c_.prepared.end()) return known->second;
  if (auto given = naming_.find(slot); given != naming_.end()) return given->second;
  // Names already on the connection and those this plan is preparing share the limit of 256; past
  // it, statements run unnamed. The counter only grows, so no name is given twice.
  if (c_.prepared.size() + naming_.size() >= kMaxPrepared) return "";
  return "velkin_" + std::to_string(c_.names++);
}

void add_all(Plan& plan, const std::vector<Statement>& before) {
  for (const Statement& s : before) plan.add(s, false);
}

void throw_failure(const std::vector<Result>& answers, std::size_t count, PGconn* conn) {
  for (std::size_t i = 0; i < count && i < answers.size(); ++i) {
    if (failed(answers[i].get())) fail_result(answers[i].get(), conn);
  }
}

std::vector<BatchResult> batch_on(Connection& c, const Pool& pool, const Context& ctx,
                                  std::vector<Statement>& before,
                                  const std::vector<Statement>& batch) {
  ctx.check();
  Plan plan(c, pool);
  add_all(plan, before);
  // A statement that cannot be sent fails in its place and ends the batch
  // there, as it would when run on its own.
  std::exception_ptr refused;
  for (const Statement& s : batch) {
    try {
      plan.add(s, true);
    } catch (...) {
      refused = std::current_exception();
      break;
    }
  }
  // Answers before index `first` belong to `before`; throw_failure throws the first of their
  // failures.
  const std::size_t first = before.size();
  before.clear();
  std::vector<Result> answers;
  if (plan.size() > 0) answers = plan.send(ctx);
  throw_failure(answers, first, c.conn.get());

  std::vector<BatchResult> results(batch.size());
  const auto not_run =
      std::make_exception_ptr(base::Error("storage: statement not run after an earlier failure"));
  // Counts the batch statements that made it into the plan. For a batch of 3 whose second add
  // throws, ready is 1: statement 0 takes its answer, statement 1 gets the refusal with ran set,
  // and statement 2 gets not_run.
  const std::size_t ready = plan.size() - first;
  bool stopped = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchResult& r = results[i];
    const PGresult* a = i < ready ? answers[first + i].get() : nullptr;
    // After the first failure, every later statement is reported as not run.
    if (stopped || (a != nullptr && PQresultStatus(a) == PGRES_PIPELINE_ABORTED)) {
      r.error = not_run;
      stopped = true;
      continue;
    }
    r.ran = true;
    if (i == ready) {
      r.error = refused;
      stopped = true;
    } else if (a == nullptr) {
      r.error = std::make_exception_ptr(base::Error("postgres: statement gave no result"));
      stopped = true;
    } else if (failed(a)) {
      r.error = failure_of(a, c.conn.get());
      stopped = true;
    } else if (batch[i].query) {
      r.rows = rows_of(a);
    } else {
      r.affected = affected(a);
    }
  }
  return results;
}

void run_all(Connection& c, const Pool& pool, const Context& ctx,
             const std::vector<Statement>& statements) {
  ctx.check();
  Plan plan(c, pool);
  add_all(plan, statements);
  const std::vector<Result> answers = plan.send(ctx);
  throw_failure(answers, answers.size(), c.conn.get());
}

Result run_one(Connection& c, const Pool& pool, const Context& ctx, const Statement& s,
               std::vector<Statement>& before) {
  // A non-query without parameters goes through run, which can take a text of several statements.
  // Any `before` is sent ahead of it in its own round trip.
  if (!s.query && s.params.empty()) {
    if (!before.empty()) {
      ctx.check();
      run_all(c, pool, ctx, std::exchange(before, {}));
    }
    return run(c, ctx, s.sql, s.params, true);
  }
  ctx.check();
  Plan plan(c, pool);
  add_all(plan, before);
  plan.add(s, true);
  before.clear();
  std::vector<Result> answers = plan.send(ctx);
  throw_failure(answers, answers.size(), c.conn.get());
  if (!answers.back()) throw base::Error("postgres: statement gave no result");
  return std::move(answers.back());
}

Result run_leased(const Lease& lease, const Context& ctx, std::string_view sql,
                  const Params& params, bool query) {
  Pool& pool = lease.pool();
  Connection& c = lease.conn();
  const Statement s{std::string(sql), params, query};
  std::vector<Statement> before;
  if (!pool.needs_prelude(c)) return run_one(c, pool, ctx, s, before);
  // Marks the settings unknown while the prelude is in flight, so a throw leaves them untrusted.
  // Only after the statement succeeds does the connection count as holding this pool's key.
  c.applied = kUnknownSettings;
  before.push_back(pool.prelude);
  Result r = run_one(c, pool, ctx, s, before);
  c.applied = pool.key;
  return r;
}

}  // namespace velkin::storage::pg
