#include "storage/postgres_store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/postgres_retire.h"

namespace velkin::storage {

namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to report back, counted from the
// moment its Context ended, before its connection is given up without an
// answer (a server that cannot be reached or does not answer).
constexpr std::chrono::milliseconds kCancelGrace{2000};
// The rollback of an abandoned transaction runs without a caller; a server
// answers it at once or not at all. Closing the connection ends the
// transaction on the server anyway.
constexpr std::chrono::milliseconds kRollbackLimit{2000};

// Connection settings that make a peer that went away without a word (a
// host that crashed or left the network) noticed in seconds rather than
// after the system's two hours of keepalive silence: probes after 10 idle
// seconds, every 5 seconds, 3 unanswered ones end it; data unacknowledged
// for 20 seconds ends it too. A connection string that sets one keeps it.
constexpr std::pair<const char*, const char*> kLiveness[] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
};

// Cancel requests in flight at most. Each may hold a thread for as long as
// an unresponsive server keeps it (for ever, for one that accepts and never
// answers); past this many a cancel is skipped, and the statement still
// ends with its closed connection or its statement timeout.
constexpr int kMaxCancelsInFlight = 16;
std::atomic<int> cancels_in_flight{0};

// Type OIDs from the server's pg_type.h, which libpq does not ship.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;

struct FinishConn {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct FreeCancel {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, FinishConn>;
using CancelHandle = std::unique_ptr<PGcancel, FreeCancel>;
using Result = std::unique_ptr<PGresult, ClearResult>;

// Wakes a thread blocked in poll() from a Context callback.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw base::Error("postgres: cannot create an event descriptor");
  }
  ~Wakeup() { ::close(fd_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void signal() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// libpq's messages run over several lines of hints; the first says it all.
// Messages that libpq assembles itself carry the server's severity label.
std::string first_line(const char* text) {
  std::string s = text != nullptr ? text : "";
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  for (std::string_view label : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (s.starts_with(label)) return s.substr(label.size());
  }
  return s;
}

[[noreturn]] void fail_connection(PGconn* conn) {
  std::string message = first_line(PQerrorMessage(conn));
  throw PgError(message.empty() ? "postgres: connection failed" : message, "");
}

[[noreturn]] void fail_result(const PGresult* r, PGconn* conn) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Failures that libpq makes itself (a lost connection) carry no fields.
  std::string message = primary != nullptr ? std::string(primary) : "";
  if (message.empty()) message = first_line(PQresultErrorMessage(r));
  if (message.empty()) fail_connection(conn);
  throw PgError(message, state != nullptr ? state : "");
}

// Asks the server to stop the statement running on `conn`, from a thread
// of its own that owns its cancel handle: libpq's PQcancel connects and
// waits for the server with no time limit, which against a host that drops
// packets or never answers is minutes or for ever. The connection may close
// meanwhile; the handle holds all the request needs.
void request_cancel(PGconn* conn) noexcept {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  CancelHandle handle(PQgetCancel(conn));
  if (handle) {
    try {
      std::thread([handle = std::move(handle)] {
        char reason[256];
        PQcancel(handle.get(), reason, sizeof reason);
        cancels_in_flight.fetch_sub(1);
      }).detach();
      return;
    } catch (...) {
      // No thread, no cancel: the connection is closed all the same.
    }
  }
  cancels_in_flight.fetch_sub(1);
}

// One libpq connection and the wakeup that interrupts its waits.
struct Connection {
  ConnHandle conn;
  Wakeup wake;
  Clock::time_point created = Clock::now();
  // False once the connection broke or a statement on it was cancelled: the
  // cancel request may still be in flight and hit a later statement.
  bool reusable = true;
  // The session settings the server has committed for this connection (a
  // pool's session key; empty: those it was opened with), and those set by
  // the open transaction, which count once it commits.
  std::string applied;
  std::optional<std::string> pending;
  // Names of the statements prepared on this connection, by session
  // settings and text; and how many names were ever given.
  std::map<std::string, std::string, std::less<>> prepared;
  std::size_t names = 0;
};

enum class Ready { Socket, Woken, Expired };

// Waits until the socket is ready for `events`, the wakeup fires (when
// watched) or `until` passes.
Ready wait_socket(Connection& c, short events, bool watch_wake,
                  std::optional<Clock::time_point> until) {
  for (;;) {
    const int sock = PQsocket(c.conn.get());
    // Without a socket libpq itself reports the failure on the next call.
    if (sock < 0) return Ready::Socket;
    pollfd fds[2] = {{sock, events, 0}, {c.wake.fd(), POLLIN, 0}};
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Ready::Expired;
      timeout = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    }
    int rc = ::poll(fds, watch_wake ? 2 : 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw base::Error("postgres: cannot wait for the server");
    }
    if (rc == 0) continue;  // the deadline is checked above
    if (watch_wake && fds[1].revents != 0) return Ready::Woken;
    if (fds[0].revents != 0) return Ready::Socket;
  }
}

[[noreturn]] void throw_context_error(const Context& ctx) {
  ctx.check();
  throw base::ContextError(base::ContextError::Kind::Canceled);
}

// Connection parameters as libpq's parallel, null-terminated arrays.
struct ConnParams {
  ConnParams() = default;
  ConnParams(const ConnParams&) = delete;
  ConnParams& operator=(const ConnParams&) = delete;

  void add(std::string key, std::string value) {
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
    key_ptrs.clear();
    value_ptrs.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      key_ptrs.push_back(keys[i].c_str());
      value_ptrs.push_back(values[i].c_str());
    }
    key_ptrs.push_back(nullptr);
    value_ptrs.push_back(nullptr);
  }

  std::vector<std::string> keys, values;
  std::vector<const char*> key_ptrs, value_ptrs;
};

std::unique_ptr<Connection> open_connection(const Context& ctx, const ConnParams& params) {
  ctx.check();
  auto c = std::make_unique<Connection>();
  c->conn.reset(PQconnectStartParams(params.key_ptrs.data(), params.value_ptrs.data(), 0));
  if (!c->conn) throw base::Error("postgres: out of memory");
  if (PQstatus(c->conn.get()) == CONNECTION_BAD) fail_connection(c->conn.get());
  // Notices ("already exists, skipping") are the server thinking aloud;
  // libpq would print them to standard error.
  PQsetNoticeProcessor(
      c->conn.get(), [](void*, const char*) {}, nullptr);
  {
    auto sub = ctx.on_done([w = &c->wake] { w->signal(); });
    // The first step is always a write: libpq has sent nothing yet.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) fail_connection(c->conn.get());
      if (status == PGRES_POLLING_READING || status == PGRES_POLLING_WRITING) {
        short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (wait_socket(*c, events, true, std::nullopt) == Ready::Woken) throw_context_error(ctx);
      }
      status = PQconnectPoll(c->conn.get());
    }
  }
  c->wake.drain();
  if (PQsetnonblocking(c->conn.get(), 1) != 0) fail_connection(c->conn.get());
  return c;
}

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

// What a wait does when the caller's Context ends.
enum class OnDone {
  Cancel,   // ask the server to stop, and wait up to kCancelGrace for its answer
  Abandon,  // stop waiting at once; the connection is then closed
};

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

// Runs `sql` (after rewriting) and returns its last result. With `simple`
// and no parameters the simple protocol runs it, so that it may hold several
// statements; otherwise one statement runs with its parameters.
Result run(Connection& c, const Context& ctx, std::string_view sql, const Params& params,
           bool simple, OnDone on_done = OnDone::Cancel) {
  return run_text(c, ctx, postgresSQL(sql), params, simple ? Protocol::Simple : Protocol::Extended,
                  on_done);
}

std::int64_t affected(const PGresult* r) {
  std::string_view count = PQcmdTuples(const_cast<PGresult*>(r));
  std::int64_t n = 0;
  std::from_chars(count.data(), count.data() + count.size(), n);
  return n;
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

// "-c name=value" words for libpq's options: white space and backslashes
// escaped so that the server splits nothing inside a value.
std::string option_word(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || std::isspace(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// `text` between two `quote` characters, each one inside doubled: an SQL
// identifier with '"', a literal with '\''.
std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

std::string quote_identifier(std::string_view name) {
  return quoted(name, '"');
}

struct FreeOptions {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using OptionsHandle = std::unique_ptr<PQconninfoOption, FreeOptions>;

OptionsHandle parse_conninfo(const std::string& conninfo) {
  char* message = nullptr;
  OptionsHandle options(PQconninfoParse(conninfo.c_str(), &message));
  // The message may quote the string, and with it a password.
  if (message != nullptr) PQfreemem(message);
  return options;
}

// libpq's parameters for `conninfo`, with `session` set at connection start.
std::unique_ptr<ConnParams> connection_params(const std::string& conninfo,
                                              const std::map<std::string, std::string>& session) {
  auto parsed = parse_conninfo(conninfo);
  if (!parsed) throw base::Error("invalid PostgreSQL configuration");
  auto p = std::make_unique<ConnParams>();
  std::string options;
  std::vector<std::string_view> given;
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    given.push_back(key);
    if (key == "options") {
      options = o->val;
    } else if (key != "client_encoding") {
      p->add(std::string(key), o->val);
    }
  }
  for (const auto& [key, value] : kLiveness) {
    if (std::find(given.begin(), given.end(), key) == given.end()) p->add(key, value);
  }
  for (const auto& [name, value] : session) {
    const std::string v = name == "search_path" ? quote_identifier(value) : value;
    if (!options.empty()) options += ' ';
    options += "-c " + option_word(name + "=" + v);
  }
  if (!options.empty()) p->add("options", options);
  // Every text the program sends and reads is UTF-8.
  p->add("client_encoding", "UTF8");
  return p;
}

// Whether a kept connection may be handed out again. An idle connection has
// nothing to say, so anything readable is most likely the server hanging up
// (a rare notice costs only a new connection).
bool still_open(Connection& c) {
  PGconn* conn = c.conn.get();
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(conn), POLLIN, 0};
  return fd.fd >= 0 && ::poll(&fd, 1, 0) == 0;
}

// The connections that pools draw from: those kept idle and a count of all
// that exist. A pool of its own has one to itself; pools that share
// connections across Apps share one per connection string.
struct Hub {
  Hub(std::unique_ptr<ConnParams> p, int idle_limit, int total_limit,
      std::chrono::milliseconds grace = {})
      : params(std::move(p)), max_idle(idle_limit), max_total(total_limit), surplus_grace(grace) {}

  const std::unique_ptr<const ConnParams> params;
  const int max_idle;
  const int max_total;  // 0: no limit
  // How long connections beyond max_idle stay open once no caller has
  // needed that many; zero: they close as they come back.
  const std::chrono::milliseconds surplus_grace;

  std::mutex mu;
  // Wakes callers waiting for a connection (their pool has room): one when
  // a connection comes back or goes, all when a pool closes.
  std::condition_variable cv;
  // Connections made or being made and not yet let go by the server:
  // borrowed, idle or closing. Guarded by mu, as is everything below and
  // the counters of every pool on this hub.
  int total = 0;
  int waiting = 0;                               // callers blocked in acquire
  std::deque<std::unique_ptr<Connection>> idle;  // most recently returned last
  int pools = 0;                                 // open pools using this hub
  // When a caller last took a connection while max_idle or more were in use.
  Clock::time_point crowded{};
  bool trim_due = false;  // a trim of the surplus is scheduled
};

// Named statements kept on one connection at most.
constexpr std::size_t kMaxPrepared = 256;

// What a connection's settings are once the server may or may not have
// kept those last set: matches no pool, so the next use sets its own.
const std::string kUnknownSettings = "\x01unknown";

// Limits of the connections shared across Apps.
std::atomic<int> shared_idle_limit{16};
std::atomic<int> shared_total_limit{16};
std::atomic<std::chrono::milliseconds> shared_surplus_grace{std::chrono::minutes(1)};

// How long a closed connection's slot stays counted at most while its server
// may still hold the session: the statement timeout of every App session and
// of the registry (12 s), plus a margin for the server to notice.
constexpr std::chrono::seconds kLetGoLimit{15};

std::shared_ptr<Hub> shared_hub(const std::string& conninfo) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Hub>> hubs;
  std::lock_guard lock(mu);
  auto& slot = hubs[conninfo];
  auto hub = slot.lock();
  if (!hub) {
    hub = std::make_shared<Hub>(connection_params(conninfo, {}), shared_idle_limit.load(),
                                shared_total_limit.load(), shared_surplus_grace.load());
    slot = hub;
  }
  return hub;
}

// Runs a connection's writes one at a time: a transaction that may write
// waits here, with its Context, before it takes a connection, so that at
// most one connection of the pool waits for the App's advisory lock on the
// server and readers always find one.
class WriterGate {
 public:
  void enter(const Context& ctx) {
    ctx.check();
    std::atomic<bool> gave_up{false};
    auto wake = ctx.on_done([&] {
      gave_up = true;
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (held_ && !gave_up) cv_.wait(lock);
    if (!held_) {
      held_ = true;
      return;
    }
    lock.unlock();
    throw_context_error(ctx);
  }
  void leave() noexcept {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace

struct PostgresStore::Pool {
  Pool(std::shared_ptr<Hub> h, const PgSettings& s)
      : hub(std::move(h)),
        max_open(s.max_open),
        max_lifetime(s.max_lifetime),
        write_lock_key(s.write_lock_key),
        prepare(s.prepare) {
    if (!s.share_connections) return;
    // Shared connections carry whichever App's settings they last served:
    // this pool sets its own before its first statement on each.
    for (const auto& [name, value] : s.session) {
      key += name + "=" + value + '\n';
      prelude.sql += prelude.sql.empty() ? "SELECT " : ",";
      prelude.sql += "pg_catalog.set_config(" + quoted(name, '\'') + ",?,false)";
      prelude.params.emplace_back(name == "search_path" ? quote_identifier(value) : value);
    }
  }

  bool too_old(const Connection& c) const {
    return max_lifetime.count() > 0 && Clock::now() - c.created >= max_lifetime;
  }
  // Whether `c` must have this pool's session settings set first.
  bool needs_prelude(const Connection& c) const { return c.applied != key; }

  const std::shared_ptr<Hub> hub;
  const int max_open;
  const std::chrono::seconds max_lifetime;
  const std::optional<std::int64_t> write_lock_key;
  const bool prepare;
  std::string key;    // the session settings as set by `prelude`; empty for a pool of its own
  Statement prelude;  // sets them
  WriterGate writers;

  // Guarded by hub->mu: connections borrowed, being made or closing; callers
  // waiting for one of those to end, and their signal.
  int open = 0;
  int waiting = 0;
  std::condition_variable cv;
  bool closed = false;
};

namespace {

using Pool = PostgresStore::Pool;

// Wakes one caller waiting for a slot of `pool` (when given) and one
// waiting for a connection of the hub. The caller holds hub.mu.
void freed(Hub& hub, Pool* pool) {
  if (pool != nullptr && pool->waiting > 0) pool->cv.notify_one();
  if (hub.waiting > 0) hub.cv.notify_one();
}

// Closes `c`; its place in the hub (and in `pool`, when given) stays counted
// until the server has let the session go, so that what the pools count is
// what the server counts. The caller does not hold hub->mu.
void retire(const std::shared_ptr<Hub>& hub, std::shared_ptr<Pool> pool,
            std::unique_ptr<Connection> c) {
  int fd = -1;
  if (const int sock = PQsocket(c->conn.get()); sock >= 0) {
    fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  }
  c.reset();  // sends the server its Terminate message
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
  watch_until_gone(fd, Clock::now() + kLetGoLimit, [hub, pool = std::move(pool)] {
    std::lock_guard lock(hub->mu);
    --hub->total;
    if (pool) --pool->open;
    freed(*hub, pool.get());
  });
}

void retire_all(const std::shared_ptr<Hub>& hub, std::deque<std::unique_ptr<Connection>> list) {
  for (auto& c : list) retire(hub, nullptr, std::move(c));
}

// Whether callers needed more than max_idle connections within the grace.
bool crowded_lately(const Hub& hub) {
  return hub.surplus_grace.count() > 0 && Clock::now() - hub.crowded < hub.surplus_grace;
}

// Moves the idle connections beyond max_idle (and beyond those that callers
// wait for), least recently used first, to `out` once the hub has not been
// crowded for its grace. The caller holds hub.mu.
void take_surplus(Hub& hub, std::deque<std::unique_ptr<Connection>>& out) {
  if (crowded_lately(hub)) return;
  const auto keep = static_cast<std::size_t>(std::max(hub.max_idle, hub.waiting));
  while (hub.idle.size() > keep) {
    out.push_back(std::move(hub.idle.front()));
    hub.idle.pop_front();
  }
}

// Closes the surplus once the grace after the last crowding has passed,
// so that a process that fell quiet does not keep it. The caller holds
// hub->mu.
void schedule_trim(const std::shared_ptr<Hub>& hub) {
  if (hub->trim_due) return;
  hub->trim_due = true;
  run_at(hub->crowded + hub->surplus_grace, [weak = std::weak_ptr<Hub>(hub)] {
    auto hub = weak.lock();
    if (!hub) return;
    std::deque<std::unique_ptr<Connection>> surplus;
    {
      std::lock_guard lock(hub->mu);
      hub->trim_due = false;
      take_surplus(*hub, surplus);
      // Crowded again meanwhile: look again once that grace is over.
      if (crowded_lately(*hub) && static_cast<int>(hub->idle.size()) > hub->max_idle) {
        schedule_trim(hub);
      }
    }
    retire_all(hub, std::move(surplus));
  });
}

// A borrowed connection, handed back on destruction: kept when the hub has
// room and the connection is sound, idle and young enough, closed otherwise.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c)
      : pool_(std::move(pool)), c_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() { release(); }

  bool held() const { return c_ != nullptr; }
  Connection& conn() const { return *c_; }
  Pool& pool() const { return *pool_; }

  void release() noexcept {
    if (!c_) return;
    // Settings set by a transaction that did not commit are not trusted.
    if (c_->pending) {
      c_->pending.reset();
      c_->applied = kUnknownSettings;
    }
    const bool sound = c_->reusable && PQstatus(c_->conn.get()) == CONNECTION_OK &&
                       PQtransactionStatus(c_->conn.get()) == PQTRANS_IDLE && !pool_->too_old(*c_);
    Hub& hub = *pool_->hub;
    {
      std::lock_guard lock(hub.mu);
      // A connection goes straight to a caller waiting for one; only the
      // rest is subject to the idle limit, and not while callers needed
      // more lately. Closing it while others wait would make every busy
      // moment pay for new connections.
      const int kept = static_cast<int>(hub.idle.size());
      if (sound && !pool_->closed && hub.pools > 0 &&
          (kept < hub.max_idle || kept < hub.waiting + pool_->waiting || crowded_lately(hub))) {
        hub.idle.push_back(std::move(c_));
        --pool_->open;
        freed(hub, pool_.get());
        if (kept >= hub.max_idle && hub.surplus_grace.count() > 0) schedule_trim(pool_->hub);
        return;
      }
    }
    retire(pool_->hub, pool_, std::move(c_));
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> c_;
};

// Takes an idle connection for `pool`: one that already has its settings
// when there is one, else the longest unused. Connections found too old or
// closed by the server go to `dead`. The caller holds hub.mu.
std::unique_ptr<Connection> take_idle(Pool& pool, Hub& hub,
                                      std::deque<std::unique_ptr<Connection>>& dead) {
  while (!hub.idle.empty()) {
    auto it = std::find_if(hub.idle.rbegin(), hub.idle.rend(),
                           [&](const auto& c) { return c->applied == pool.key; });
    auto pos = it == hub.idle.rend() ? hub.idle.begin() : std::next(it).base();
    auto c = std::move(*pos);
    hub.idle.erase(pos);
    if (!pool.too_old(*c) && still_open(*c)) return c;
    dead.push_back(std::move(c));
  }
  return nullptr;
}

Lease acquire(const std::shared_ptr<Pool>& pool, const Context& ctx) {
  ctx.check();
  Hub& hub = *pool->hub;
  std::unique_ptr<Connection> kept;
  std::deque<std::unique_ptr<Connection>> dead;
  bool make = false;
  bool closed = false;
  {
    std::atomic<bool> gave_up{false};
    // Never touch the Context while holding hub.mu: a passed deadline runs
    // the Context's callbacks on the calling thread, and this one takes mu.
    auto wake = ctx.on_done([&] {
      gave_up = true;
      { std::lock_guard lock(hub.mu); }
      hub.cv.notify_all();
      pool->cv.notify_all();
    });
    std::unique_lock lock(hub.mu);
    for (;;) {
      if (pool->closed) {
        closed = true;
        break;
      }
      const bool room = pool->max_open <= 0 || pool->open < pool->max_open;
      if (room) {
        if (hub.total - static_cast<int>(hub.idle.size()) >= hub.max_idle) {
          hub.crowded = Clock::now();
        }
        kept = take_idle(*pool, hub, dead);
        if (kept) {
          ++pool->open;
          break;
        }
        if (hub.max_total <= 0 || hub.total < hub.max_total) {
          ++hub.total;
          ++pool->open;
          make = true;
          break;
        }
      }
      if (gave_up || !dead.empty()) {
        // Dead ones free their places once let go; look again then.
        if (gave_up) break;
        lock.unlock();
        retire_all(pool->hub, std::move(dead));
        dead.clear();
        lock.lock();
        continue;
      }
      if (room) {
        ++hub.waiting;
        hub.cv.wait(lock);
        --hub.waiting;
      } else {
        // A wakeup for a connection this caller cannot take yet goes on to
        // another caller.
        if (hub.waiting > 0 && (!hub.idle.empty() || hub.total < hub.max_total)) {
          hub.cv.notify_one();
        }
        ++pool->waiting;
        pool->cv.wait(lock);
        --pool->waiting;
      }
    }
    // The subscription ends after the lock (declared first, destroyed last),
    // so that its destructor never waits for a callback blocked on mu.
    lock.unlock();
  }
  retire_all(pool->hub, std::move(dead));
  if (closed) throw base::Error("postgres: database is closed");
  if (kept) return Lease(pool, std::move(kept));
  if (!make) throw_context_error(ctx);
  try {
    return Lease(pool, open_connection(ctx, *hub.params));
  } catch (...) {
    {
      std::lock_guard lock(hub.mu);
      --hub.total;
      --pool->open;
      freed(hub, pool.get());
    }
    throw;
  }
}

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
std::exception_ptr failure_of(const PGresult* r, PGconn* conn) {
  try {
    fail_result(r, conn);
  } catch (...) {
    return std::current_exception();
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

bool failed(const PGresult* r) {
  if (r == nullptr) return false;
  const auto status = PQresultStatus(r);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
}

// Sends every statement, then a sync point, before waiting for any answer,
// so that the batch costs one round trip instead of one per statement; then
// reads each statement's answer (its failure or its last result) in order.
// After a failure the server skips the rest up to the sync point and answers
// each skipped statement with PGRES_PIPELINE_ABORTED. A Context that ends
// meanwhile and a broken connection throw, as for a single statement.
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
  void add(const Statement& s, bool named) {
    std::string text = postgresSQL(s.sql);
    std::string slot = pool_.key + '\n' + text;
    std::string name;
    std::optional<std::size_t> preparing;
    if (named && pool_.prepare) name = name_of(slot);
    if (!name.empty() && !c_.prepared.contains(slot) && !naming_.contains(slot)) {
      preparing = steps_.size();
      steps_.emplace_back(text, Params{}, Prepared::Step::Prepare, name);
    }
    try {
      steps_.emplace_back(std::move(text), s.params,
                          name.empty() ? Prepared::Step::Run : Prepared::Step::Execute, name);
    } catch (...) {
      if (preparing) steps_.pop_back();
      throw;
    }
    if (preparing) naming_.emplace(slot, name);
    statements_.push_back({preparing, steps_.size() - 1, name.empty() ? "" : std::move(slot)});
  }

  std::size_t size() const { return statements_.size(); }

  // Sends everything in one round trip and returns each statement's answer
  // in order: its failure, its last result, PGRES_PIPELINE_ABORTED when an
  // earlier failure kept it from running, or null.
  std::vector<Result> send(const Context& ctx) {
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

 private:
  struct Entry {
    std::optional<std::size_t> prepare;  // the step preparing its name, if this plan does
    std::size_t run;                     // the step running it
    std::string slot;                    // its name's key; empty when unnamed
  };

  // The name for `slot`: known on the connection, given earlier in this
  // plan, or new while the connection has room; empty otherwise.
  std::string name_of(const std::string& slot) {
    if (auto known = c_.prepared.find(slot); known != c_.prepared.end()) return known->second;
    if (auto given = naming_.find(slot); given != naming_.end()) return given->second;
    if (c_.prepared.size() + naming_.size() >= kMaxPrepared) return "";
    return "velkin_" + std::to_string(c_.names++);
  }

  Connection& c_;
  const Pool& pool_;
  std::deque<Prepared> steps_;  // never moved: TextParams points into itself
  std::vector<Entry> statements_;
  std::map<std::string, std::string> naming_;  // names this plan prepares, by slot
};

// Adds `before` to `plan` unnamed: session settings and transaction
// openings differ by App and run once per use.
void add_all(Plan& plan, const std::vector<Statement>& before) {
  for (const Statement& s : before) plan.add(s, false);
}

// Throws the first failure among the first `count` answers.
void throw_failure(const std::vector<Result>& answers, std::size_t count, PGconn* conn) {
  for (std::size_t i = 0; i < count && i < answers.size(); ++i) {
    if (failed(answers[i].get())) fail_result(answers[i].get(), conn);
  }
}

// Runs `batch` after `before` in one round trip; `before` is emptied once
// it is on its way. A failure of `before` is thrown; the batch's own are
// reported per statement.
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
  const std::size_t first = before.size();
  before.clear();
  std::vector<Result> answers;
  if (plan.size() > 0) answers = plan.send(ctx);
  throw_failure(answers, first, c.conn.get());

  std::vector<BatchResult> results(batch.size());
  const auto not_run =
      std::make_exception_ptr(base::Error("storage: statement not run after an earlier failure"));
  const std::size_t ready = plan.size() - first;
  bool stopped = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchResult& r = results[i];
    const PGresult* a = i < ready ? answers[first + i].get() : nullptr;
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

// Runs `statements` unnamed in one round trip; throws the first failure.
void run_all(Connection& c, const Pool& pool, const Context& ctx,
             const std::vector<Statement>& statements) {
  ctx.check();
  Plan plan(c, pool);
  add_all(plan, statements);
  const std::vector<Result> answers = plan.send(ctx);
  throw_failure(answers, answers.size(), c.conn.get());
}

// Runs one statement on `c` after `before` and returns its result, all in
// one round trip (a text of several statements takes one more); under a
// name when the pool prepares its statements (see Plan). `before` is
// emptied once it is on its way.
Result run_one(Connection& c, const Pool& pool, const Context& ctx, const Statement& s,
               std::vector<Statement>& before) {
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

// Runs one statement outside a transaction on a borrowed connection. A
// connection that last served other settings gets this pool's first, and
// keeps them only once the server has committed them.
Result run_leased(const Lease& lease, const Context& ctx, std::string_view sql,
                  const Params& params, bool query) {
  Pool& pool = lease.pool();
  Connection& c = lease.conn();
  const Statement s{std::string(sql), params, query};
  std::vector<Statement> before;
  if (!pool.needs_prelude(c)) return run_one(c, pool, ctx, s, before);
  c.applied = kUnknownSettings;
  before.push_back(pool.prelude);
  Result r = run_one(c, pool, ctx, s, before);
  c.applied = pool.key;
  return r;
}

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

bool valid_conninfo(const std::string& conninfo) {
  return parse_conninfo(conninfo) != nullptr;
}

std::unique_ptr<Db> ConnectPostgres(const PgSettings& settings) {
  return PostgresStore::connect(settings);
}

std::unique_ptr<PostgresStore> PostgresStore::connect(const PgSettings& settings) {
  std::shared_ptr<Hub> hub;
  if (settings.share_connections) {
    if (!valid_conninfo(settings.conninfo)) throw base::Error("invalid PostgreSQL configuration");
    hub = shared_hub(settings.conninfo);
  } else {
    hub = std::make_shared<Hub>(connection_params(settings.conninfo, settings.session),
                                settings.max_idle, 0);
  }
  {
    std::lock_guard lock(hub->mu);
    ++hub->pools;
  }
  auto pool = std::make_shared<Pool>(std::move(hub), settings);
  return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(pool)));
}

PostgresStore::PostgresStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

PostgresStore::~PostgresStore() {
  close();
}

std::int64_t PostgresStore::exec(const Context& ctx, std::string_view sql, const Params& params) {
  Lease lease = acquire(pool_, ctx);
  return affected(run_leased(lease, ctx, sql, params, false).get());
}

Rows PostgresStore::query(const Context& ctx, std::string_view sql, const Params& params) {
  Lease lease = acquire(pool_, ctx);
  return rows_of(run_leased(lease, ctx, sql, params, true).get());
}

std::unique_ptr<Tx> PostgresStore::begin(const Context& ctx, TxOptions options) {
  const bool writes = !options.read_only && pool_->write_lock_key;
  if (writes) pool_->writers.enter(ctx);
  std::unique_ptr<PgTx> tx;
  try {
    tx = std::make_unique<PgTx>(acquire(pool_, ctx), ctx, writes);
  } catch (...) {
    if (writes) pool_->writers.leave();
    throw;
  }
  // A failure here destroys the transaction, which rolls it back.
  tx->open(ctx, options);
  return tx;
}

void PostgresStore::ping(const Context& ctx) {
  query(ctx, "SELECT 1");
}

void PostgresStore::close() noexcept {
  Hub& hub = *pool_->hub;
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(hub.mu);
    if (pool_->closed) return;
    pool_->closed = true;
    // The last pool of a hub takes the kept connections with it.
    if (--hub.pools == 0) idle.swap(hub.idle);
    hub.cv.notify_all();
    pool_->cv.notify_all();
  }
  retire_all(pool_->hub, std::move(idle));
}

void set_shared_connection_limits(int idle, int total, std::chrono::milliseconds surplus_grace) {
  shared_idle_limit = idle;
  shared_total_limit = total;
  shared_surplus_grace = surplus_grace;
}

}  // namespace velkin::storage
