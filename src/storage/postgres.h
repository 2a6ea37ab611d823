#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "storage/store.h"

namespace velkin::storage {

// How to reach PostgreSQL and what every connection of a pool looks like.
struct PgSettings {
  std::string conninfo;  // a postgres:// URL or key=value pairs
  // Run-time parameters set on every connection (search_path, statement_timeout, ...).
  // A search_path value names one schema; it is quoted as an identifier.
  std::map<std::string, std::string> session;
  int max_open = 4;  // connections in use or kept at once; 0 or less: no limit
  int max_idle = 0;  // connections kept open between uses
  // Connections older than this are not reused; zero: no limit.
  std::chrono::seconds max_lifetime{600};
  // When set, every transaction that is not read-only first takes
  // pg_advisory_xact_lock(key) on its own connection; such transactions of
  // one pool wait for each other in the process before taking a connection.
  std::optional<std::int64_t> write_lock_key;
  // Draw connections from the process-wide set shared by every pool with the
  // same connection string (max_idle is then that set's, and
  // max_lifetime applies when this pool takes or returns one). `session` is
  // set on a connection before this pool's first statement on it, in the
  // same round trip.
  bool share_connections = false;
  // Run statements with parameters under names, each prepared once per
  // connection and session settings (in the same round trip as its first
  // run), at most 256 names a connection; the rest run unnamed.
  bool prepare = false;
};

// Bounds of the connections of pools that share them, per connection
// string: `idle` kept between uses and `total` in existence, borrowed, idle
// or closing (both 16 by default; callers wait beyond `total`). Those
// beyond `idle` stay open while callers keep needing more than `idle` at
// once, and close `surplus_grace` after they last did (a minute by
// default). For sets made after the call.
void set_shared_connection_limits(
    int idle, int total, std::chrono::milliseconds surplus_grace = std::chrono::minutes(1));

// Whether libpq can parse `conninfo` (URL or key/value form).
bool valid_conninfo(const std::string& conninfo);

// A pool over `settings`; connections are made on demand. Statements go
// through postgresSQL first, so the services' SQLite-dialect statements run
// unchanged. Throws base::Error("invalid PostgreSQL configuration") when the
// connection string cannot be parsed. See PostgresStore for the details.
std::unique_ptr<Db> ConnectPostgres(const PgSettings& settings);

// "AND 0" -> "AND FALSE" and "COLLATE BINARY" -> 'COLLATE "C"', then each
// "?" outside single-quoted literals -> "$1", "$2", ... in order.
std::string postgresSQL(std::string_view sql);

// "vkn_" + the first 16 bytes of SHA-256(app id) in lower-case hex.
std::string SchemaName(std::string_view app_id);
// The first 8 bytes of SHA-256(schema name), big-endian, signed.
std::int64_t lock_key(std::string_view schema_name);

// Opens the App's pool on its own schema, pings, migrates and binds it.
// Throws base::Error "invalid PostgreSQL configuration" or "PostgreSQL
// unavailable" (the Context's error instead when the Context ended the
// ping), or what migratePostgres throws; nothing stays open on failure.
std::unique_ptr<Db> OpenPostgres(const base::Context& ctx, const std::string& conninfo,
                                 const std::string& app_id);
// Creates, migrates and binds the App schema `schema_name` in one write
// transaction on `db`, whose connections must use that schema as their
// search path. All or nothing.
void migratePostgres(const base::Context& ctx, Db& db, const std::string& schema_name,
                     const std::string& app_id);

}  // namespace velkin::storage
