/*
 * PostgreSQL helpers for tests, driven by VELKIN_TEST_PG_URL: each TestDatabase creates and drops
 * a database of its own through short admin connections to the server's own database. Other
 * helpers rewrite connection strings to reach another local port or to name another database.
 * Strings are read with libpq's own parser, so both the URL form and the key/value form work.
 */
#include "support/postgres.h"

// The support library does not carry libpq's include path; Debian keeps the
// header in a folder of its own.
#if __has_include(<libpq-fe.h>)
#include <libpq-fe.h>
#else
#include <libpq-fe.h>
#endif

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/crypto.h"

namespace velkin::testing {

namespace {

struct FinishConn {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct FreeOptions {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Returns libpq's option array, which ends at an entry with a null keyword. Any error text libpq
// allocated is freed, and an unparsable string throws.
std::unique_ptr<PQconninfoOption, FreeOptions> parse(const std::string& conninfo) {
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> options(
      PQconninfoParse(conninfo.c_str(), &message));
  if (message != nullptr) PQfreemem(message);
  if (!options) throw std::runtime_error("unparsable connection string");
  return options;
}

// Wraps a conninfo value in single quotes and puts a backslash before each backslash and quote, so
// a'b becomes 'a\'b'.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Runs one command on the test server's own database.
void admin(const std::string& sql) {
  std::unique_ptr<PGconn, FinishConn> conn(PQconnectdb(test_pg_url().c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test database server: ") + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, ClearResult> r(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
  }
}

// `url` naming database `name`: the path of a URL is replaced, key/value
// pairs get a later dbname, which wins.
std::string with_database(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url + " dbname=" + name;
  const auto path = url.find_first_of("/?#", scheme + 3);
  if (path == std::string::npos) return url + "/" + name;
  const auto rest = url[path] == '/' ? url.find_first_of("?#", path) : path;
  return url.substr(0, path) + "/" + name + (rest == std::string::npos ? "" : url.substr(rest));
}

}  // namespace

std::string test_pg_url() {
  const char* url = std::getenv("VELKIN_TEST_PG_URL");
  return url != nullptr ? url : "";
}

int pg_port(const std::string& conninfo) {
  auto options = parse(conninfo);
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "port" && o->val != nullptr && *o->val != '\0') {
      return std::stoi(o->val);
    }
  }
  return 5432;
}

std::string pg_at_port(const std::string& conninfo, int port) {
  auto options = parse(conninfo);
  std::string out = "host=127.0.0.1 port=" + std::to_string(port);
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    const std::string key = o->keyword;
    if (o->val == nullptr || key == "host" || key == "hostaddr" || key == "port") continue;
    out += " " + key + "=" + quoted(o->val);
  }
  return out;
}

TestDatabase::TestDatabase(const std::string& options) {
  if (test_pg_url().empty()) throw std::runtime_error("VELKIN_TEST_PG_URL is not set");
  name_ = "velkin_test_" + base::random_hex(8);
  admin("CREATE DATABASE " + name_ + (options.empty() ? "" : " " + options));
  url_ = with_database(test_pg_url(), name_);
}

TestDatabase::~TestDatabase() {
  try {
    // WITH (FORCE) ends sessions still open on the database, which would otherwise make the drop
    // fail. Errors are swallowed because a destructor must not throw.
    admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
    // A cluster that is already gone leaves nothing to drop.
  }
}

}  // namespace velkin::testing
