#include <string>

#include "base/errors.h"
#include "storage/migrations.h"
#include "storage/postgres.h"

namespace velkin::storage {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Runs a migration script one statement at a time: the scripts hold no ";"
// inside a literal, so the pieces between separators are whole statements.
void run_script(const Context& ctx, Tx& tx, const std::string& script, std::int64_t number) {
  std::string_view rest = script;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view piece = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    try {
      tx.exec(ctx, piece);
    } catch (...) {
      base::rethrow_wrapped("migrate app schema " + std::to_string(number));
    }
  }
}

}  // namespace

void migratePostgres(const base::Context& ctx, Db& db, const std::string& schema_name,
                     const std::string& app_id) {
  // One write transaction: it holds the App's advisory lock from the start,
  // so processes opening the same App migrate one after the other.
  with_transaction(db, ctx, TxOptions{}, [&](Tx& tx) {
    try {
      tx.exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + schema_name);
    } catch (...) {
      base::rethrow_wrapped("create app schema");
    }
    tx.exec(ctx,
            "CREATE TABLE IF NOT EXISTS schema_version(id BIGINT PRIMARY KEY "
            "CHECK(id=1),version BIGINT NOT NULL)");
    const auto& list = migrations();
    const auto latest = static_cast<std::int64_t>(list.size());
    auto row = tx.query_row(ctx, "SELECT version FROM schema_version WHERE id=1");
    const std::int64_t version = row ? (*row)[0].as_int() : 0;
    if (version > latest) throw base::Error("database schema is newer than this service");
    if (version < 0) {
      throw base::Error("postgres: invalid schema version " + std::to_string(version));
    }
    for (std::int64_t n = version + 1; n <= latest; ++n) {
      run_script(ctx, tx, postgres_migration(list[static_cast<std::size_t>(n - 1)]), n);
      tx.exec(ctx,
              "INSERT INTO schema_version(id,version) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
              "version=excluded.version",
              {n});
    }
    for (const auto& index : additive_indexes()) tx.exec(ctx, index);
    tx.exec(ctx, "INSERT INTO instance_binding(id,app_id) VALUES(1,?) ON CONFLICT DO NOTHING",
            {app_id});
    auto bound = tx.query_row(ctx, "SELECT app_id FROM instance_binding WHERE id=1");
    if (!bound || (*bound)[0].as_text() != app_id) {
      throw base::Error("database belongs to another app");
    }
  });
}

std::unique_ptr<Db> OpenPostgres(const base::Context& ctx, const std::string& conninfo,
                                 const std::string& app_id) {
  if (!valid_conninfo(conninfo)) throw base::Error("invalid PostgreSQL configuration");
  const std::string schema = SchemaName(app_id);
  PgSettings settings;
  settings.conninfo = conninfo;
  settings.session = {
      {"search_path", schema},
      {"statement_timeout", "12000"},
      {"lock_timeout", "5000"},
  };
  settings.max_open = 4;
  settings.max_lifetime = std::chrono::seconds(600);
  // Idle connections are kept for every App together, not per App; a pool
  // sets its App's session on each connection it takes.
  settings.share_connections = true;
  settings.prepare = true;
  settings.write_lock_key = lock_key(schema);
  auto db = ConnectPostgres(settings);

  try {
    db->ping(ctx);
  } catch (...) {
    db->close();
    // A caller that gave up learns that, not that the server is down.
    ctx.check();
    throw base::Error("PostgreSQL unavailable");
  }
  try {
    migratePostgres(ctx, *db, schema, app_id);
  } catch (...) {
    db->close();
    throw;
  }
  return db;
}

}  // namespace velkin::storage
