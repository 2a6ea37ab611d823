#include "storage/postgres_wire.h"

#include <poll.h>

#include <charconv>
#include <optional>
#include <utility>

#include "storage/postgres.h"
#include "storage/postgres_cancel.h"

namespace velkin::storage::pg {

namespace {

// How long a cancelled statement may take to report back, counted from the
// moment its Context ended, before its connection is given up without an
// answer (a server that cannot be reached or does not answer).
constexpr std::chrono::milliseconds kCancelGrace{2000};

// Type OIDs from the server's pg_type.h, which libpq does not ship.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;

// Writes out what libpq holds for the server. The connection is nonblocking,
// so a statement (or a batch) too large for the socket goes piece by piece,
// reading the server meanwhile so that neither side stalls; a Context that
// ends before the server has it all abandons the connection.
void flush(Connection& c, const Context& ctx) {
  PGconn* conn = c.conn.get();
  int pending;
  while ((pending = PQflush(conn)) == 1) {
    if (wait_socket(c, POLLIN | POLLOUT, true, std::nullopt) == Ready::Woken) {
      c.reusable = false;
      throw_context_error(ctx);
    }
    if (PQconsumeInput(conn) == 0) pending = -1;
  }
  if (pending < 0) {
    c.reusable = false;
    fail_connection(conn);
  }
}

// How a statement goes to the server.
enum class Protocol {
  Simple,    // without parameters: the simple protocol, which takes several statements
  Extended,  // one statement, parsed anew (unnamed)
};

// Hands the statement to the server.
void send(Connection& c, const Context& ctx, const std::string& text, const TextParams& values,
          Protocol protocol) {
  PGconn* conn = c.conn.get();
  const int sent = protocol == Protocol::Simple && values.size() == 0
                       ? PQsendQuery(conn, text.c_str())
                       : PQsendQueryParams(conn, text.c_str(), values.size(), nullptr,
                                           values.values(), nullptr, nullptr, 0);
  if (sent == 0) {
    c.reusable = false;
    fail_connection(conn);
  }
  flush(c, ctx);
}

// Waits for the server's answers during one call. A Context that ends
// meanwhile (the wakeup fires) cancels the running statement on the server,
// which then reports back within kCancelGrace or is given up. The grace
// counts from the end of the Context, not from the cancel request's
// delivery, so the caller is free within its deadline plus the grace.
class Waiter {
 public:
  Waiter(Connection& c, OnDone on_done) : c_(c), on_done_(on_done) {}

  // Waits until the next result can be taken without blocking; false once
  // the server has been given up.
  bool ready() {
    PGconn* conn = c_.conn.get();
    while (!lost_ && PQisBusy(conn) != 0) {
      switch (wait_socket(c_, POLLIN, !cancelled_, give_up_)) {
        case Ready::Woken:
          cancelled_ = true;
          c_.reusable = false;
          give_up_ = Clock::now();
          if (on_done_ == OnDone::Cancel) {
            *give_up_ += kCancelGrace;
            request_cancel(conn);
          }
          break;
        case Ready::Expired:
          return false;
        case Ready::Socket:
          // On failure the connection is gone; libpq then hands out what it
          // has without waiting, the server's last words included.
          if (PQconsumeInput(conn) == 0) {
            c_.reusable = false;
            lost_ = true;
          }
          break;
      }
    }
    return true;
  }

  bool cancelled() const { return cancelled_; }

 private:
  Connection& c_;
  const OnDone on_done_;
  bool cancelled_ = false;
  bool lost_ = false;
  std::optional<Clock::time_point> give_up_;
};

struct Outcome {
  Result last;
  Result error;  // the first failure
  bool cancelled = false;
  bool complete = false;  // every result read
};

// Reads one statement's results, up to libpq's end marker.
Outcome await_results(Connection& c, Waiter& waiter) {
  PGconn* conn = c.conn.get();
  Outcome out;
  for (;;) {
    if (!waiter.ready()) {
      out.cancelled = waiter.cancelled();
      return out;
    }
    Result r(PQgetResult(conn));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!out.error) out.error = std::move(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The connection would stay in the copy state.
        c.reusable = false;
        throw base::Error("postgres: COPY is not supported");
      default:
        out.last = std::move(r);
    }
  }
  out.cancelled = waiter.cancelled();
  out.complete = true;
  return out;
}

// Sends one request (what `send_it` hands over) and returns its last
// result. A Context that ends meanwhile cancels it on the server.
template <class Send>
Result exchange(Connection& c, const Context& ctx, OnDone on_done, Send&& send_it) {
  c.wake.drain();
  Outcome out;
  {
    // The callback only wakes this thread, which requests the cancel: the
    // thread that runs the Context's callbacks must not stall on it.
    auto sub = ctx.on_done([w = &c.wake] { w->signal(); });
    send_it();
    Waiter waiter(c, on_done);
    out = await_results(c, waiter);
  }
  c.wake.drain();
  if (PQstatus(c.conn.get()) != CONNECTION_OK) c.reusable = false;
  // A statement that finished before the cancel took effect stands.
  if (out.cancelled && (out.error || !out.complete)) throw_context_error(ctx);
  if (out.error) fail_result(out.error.get(), c.conn.get());
  if (!out.last) throw base::Error("postgres: statement gave no result");
  return std::move(out.last);
}

// Runs `text` (already rewritten) and returns its last result.
Result run_text(Connection& c, const Context& ctx, const std::string& text, const Params& params,
                Protocol protocol, OnDone on_done = OnDone::Cancel) {
  ctx.check();
  if (params.size() > static_cast<std::size_t>(INT_MAX)) {
    throw base::Error("postgres: too many parameters");
  }
  TextParams values(params);
  return exchange(c, ctx, on_done, [&] { send(c, ctx, text, values, protocol); });
}

Value column(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col) != 0) return Value();
  const char* text = PQgetvalue(r, row, col);
  const auto size = static_cast<std::size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text, text + size, v);
      if (ec != std::errc() || end != text + size) {
        throw base::Error("postgres: column holds an invalid integer");
      }
      return Value(v);
    }
    case kBoolOid:
      return Value(size > 0 && text[0] == 't');
    default:
      return Value(std::string(text, size));
  }
}

// Pipeline mode for one batch. A batch abandoned midway leaves answers in
// flight, so its connection is not reused.
class Pipeline {
 public:
  explicit Pipeline(Connection& c) : c_(c) {
    if (PQenterPipelineMode(c.conn.get()) == 0) fail_connection(c.conn.get());
  }
  ~Pipeline() {
    if (PQpipelineStatus(c_.conn.get()) != PQ_PIPELINE_OFF) c_.reusable = false;
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void exit() {
    if (PQexitPipelineMode(c_.conn.get()) == 0) {
      c_.reusable = false;
      fail_connection(c_.conn.get());
    }
  }

 private:
  Connection& c_;
};

}  // namespace

Result run(Connection& c, const Context& ctx, std::string_view sql, const Params& params,
           bool simple, OnDone on_done) {
  return run_text(c, ctx, postgresSQL(sql), params, simple ? Protocol::Simple : Protocol::Extended,
                  on_done);
}

std::int64_t affected(const PGresult* r) {
  std::string_view count = PQcmdTuples(const_cast<PGresult*>(r));
  std::int64_t n = 0;
  std::from_chars(count.data(), count.data() + count.size(), n);
  return n;
}

Rows rows_of(const PGresult* r) {
  const int n = PQntuples(r);
  const int columns = PQnfields(r);
  Rows rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int j = 0; j < columns; ++j) values.push_back(column(r, i, j));
    rows.emplace_back(std::move(values));
  }
  return rows;
}

std::exception_ptr failure_of(const PGresult* r, PGconn* conn) {
  try {
    fail_result(r, conn);
  } catch (...) {
    return std::current_exception();
  }
}

bool failed(const PGresult* r) {
  if (r == nullptr) return false;
  const auto status = PQresultStatus(r);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
}

std::vector<Result> pipeline(Connection& c, const Context& ctx,
                             const std::deque<Prepared>& statements) {
  PGconn* conn = c.conn.get();
  std::vector<Result> answers(statements.size());
  bool synced = false;
  bool cancelled = false;
  c.wake.drain();
  {
    auto sub = ctx.on_done([w = &c.wake] { w->signal(); });
    Pipeline mode(c);
    for (const Prepared& p : statements) {
      int sent = 0;
      switch (p.step) {
        case Prepared::Step::Run:
          sent = PQsendQueryParams(conn, p.text.c_str(), p.values.size(), nullptr,
                                   p.values.values(), nullptr, nullptr, 0);
          break;
        case Prepared::Step::Prepare:
          sent = PQsendPrepare(conn, p.name.c_str(), p.text.c_str(), p.values.size(), nullptr);
          break;
        case Prepared::Step::Execute:
          sent = PQsendQueryPrepared(conn, p.name.c_str(), p.values.size(), p.values.values(),
                                     nullptr, nullptr, 0);
          break;
      }
      if (sent == 0) {
        c.reusable = false;
        fail_connection(conn);
      }
    }
    if (PQpipelineSync(conn) == 0) {
      c.reusable = false;
      fail_connection(conn);
    }
    flush(c, ctx);
    Waiter waiter(c, OnDone::Cancel);
    bool complete = true;
    for (std::size_t i = 0; i < statements.size() && complete; ++i) {
      Outcome out = await_results(c, waiter);
      complete = out.complete;
      answers[i] = out.error ? std::move(out.error) : std::move(out.last);
    }
    if (complete && waiter.ready()) {
      Result sync(PQgetResult(conn));
      synced = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    cancelled = waiter.cancelled();
    if (synced) mode.exit();
  }
  c.wake.drain();
  if (PQstatus(conn) != CONNECTION_OK) c.reusable = false;
  const PGresult* failure = nullptr;
  for (const Result& a : answers) {
    if (failed(a.get())) {
      failure = a.get();
      break;
    }
  }
  // A batch that finished before the cancel took effect stands.
  if (cancelled && (failure != nullptr || !synced)) throw_context_error(ctx);
  if (!synced) {
    // The connection broke (or the server answered out of turn): which
    // statements ran is unknown.
    c.reusable = false;
    if (failure != nullptr) fail_result(failure, conn);
    fail_connection(conn);
  }
  return answers;
}

}  // namespace velkin::storage::pg
