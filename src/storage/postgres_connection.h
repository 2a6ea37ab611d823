#pragma once

// One libpq connection of the PostgreSQL store: its handles, how it is
// opened with a pool's parameters, how its socket is waited on and how its
// failures are thrown. Internal to the store.
//
// Thread safety: a Connection belongs to one caller at a time (the holder of
// its lease, or the hub while it is idle); the functions are safe to call
// from any thread on distinct connections.

#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "storage/store.h"

namespace velkin::storage::pg {

using Clock = std::chrono::steady_clock;

struct FinishConn {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, FinishConn>;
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
                  std::optional<Clock::time_point> until);

// Throws the Context's error, or a cancellation when it has none yet.
[[noreturn]] void throw_context_error(const Context& ctx);

// Throw PgError with what libpq reports of the connection, or of a failed
// result (the server's primary message and SQLSTATE when it sent them).
[[noreturn]] void fail_connection(PGconn* conn);
[[noreturn]] void fail_result(const PGresult* r, PGconn* conn);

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

// Opens a connection with `params`; the Context ends the wait for it.
std::unique_ptr<Connection> open_connection(const Context& ctx, const ConnParams& params);

// `text` between two `quote` characters, each one inside doubled: an SQL
// identifier with '"', a literal with '\''.
std::string quoted(std::string_view text, char quote);
std::string quote_identifier(std::string_view name);

// libpq's parameters for `conninfo`, with `session` set at connection start.
std::unique_ptr<ConnParams> connection_params(const std::string& conninfo,
                                              const std::map<std::string, std::string>& session);

// Whether a kept connection may be handed out again. An idle connection has
// nothing to say, so anything readable is most likely the server hanging up
// (a rare notice costs only a new connection).
bool still_open(Connection& c);

}  // namespace velkin::storage::pg
