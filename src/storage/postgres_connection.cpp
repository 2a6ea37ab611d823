#include "storage/postgres_connection.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <utility>

#include "storage/postgres.h"
#include "storage/postgres_store.h"

namespace velkin::storage::pg {

namespace {

// Connection settings that make a peer that went away without a word (a
// host that crashed or left the network) noticed in seconds rather than
// after the system's two hours of keepalive silence: probes after 10 idle
// seconds, every 5 seconds, 3 unanswered ones end it; data unacknowledged
// for 20 seconds ends it too. A connection string that sets one keeps it.
constexpr std::pair<const char*, const char*> kLiveness[] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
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

}  // namespace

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

bool still_open(Connection& c) {
  PGconn* conn = c.conn.get();
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(conn), POLLIN, 0};
  return fd.fd >= 0 && ::poll(&fd, 1, 0) == 0;
}

}  // namespace velkin::storage::pg

namespace velkin::storage {

bool valid_conninfo(const std::string& conninfo) {
  return pg::parse_conninfo(conninfo) != nullptr;
}

}  // namespace velkin::storage
