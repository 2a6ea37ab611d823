#include "host/registry.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "storage/postgres.h"

namespace velkin::host {

namespace {

using storage::Params;
using storage::Tx;
using storage::Value;

// One key for the whole registry, so that processes register one at a time.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(698803423)";

// Runs `fn`; any failure becomes the fixed `message`.
template <class F>
void or_fail(const char* message, F&& fn) {
  try {
    fn();
  } catch (...) {
    throw base::Error(message);
  }
}

std::string token_hash(const std::string& token) {
  return base::sha256_hex(token);
}

void register_app(const base::Context& ctx, Tx& tx, const config::App& app) {
  const bool bound = !app.platform_machine_id.empty();
  if (auto row =
          tx.query_row(ctx, "SELECT machine_id,platform_id FROM apps WHERE app_id=$1", {app.id})) {
    const Value& machine = (*row)[0];
    const Value& platform = (*row)[1];
    if (!machine.is_null() || !platform.is_null()) {
      const std::string stored_machine = machine.is_null() ? "" : machine.as_text();
      const std::int64_t stored_platform = platform.is_null() ? 0 : platform.as_int();
      if (stored_machine != app.platform_machine_id ||
          stored_platform != app.platform_application_id) {
        throw base::Error("App platform binding cannot change");
      }
    }
  }

  or_fail("App registry identity conflict", [&] {
    tx.exec(ctx,
            "INSERT INTO apps(app_id,machine_id,platform_id,config_digest,enabled) "
            "VALUES($1,$2,$3,$4,$5) ON CONFLICT(app_id) DO UPDATE SET "
            "machine_id=COALESCE(apps.machine_id,excluded.machine_id),"
            "platform_id=COALESCE(apps.platform_id,excluded.platform_id),"
            "config_digest=excluded.config_digest,enabled=excluded.enabled",
            {app.id, bound ? Value(app.platform_machine_id) : Value(),
             bound ? Value(app.platform_application_id) : Value(), digest(app), app.is_enabled()});
  });

  auto prefix = tx.query_row(ctx, "SELECT prefix FROM apps WHERE app_id=$1", {app.id});
  if (prefix && !(*prefix)[0].is_null() && (*prefix)[0].as_text() != app.prefix) {
    throw base::Error("App prefix cannot be rebound");
  }
  or_fail("App prefix is assigned to another App", [&] {
    tx.exec(ctx, "UPDATE apps SET prefix=$1 WHERE app_id=$2", {app.prefix, app.id});
  });

  tx.exec(ctx, "DELETE FROM credentials WHERE app_id=$1", {app.id});
  for (const std::string* token : {&app.token, &app.previous_token, &app.management_token}) {
    if (token->empty()) continue;
    or_fail("App credential already assigned", [&] {
      tx.exec(ctx, "INSERT INTO credentials(token_hash,app_id) VALUES($1,$2)",
              {token_hash(*token), app.id});
    });
  }
}

}  // namespace

std::string digest(const config::App& app) {
  base::Sha256 h;
  h.update(config::app_json(app));
  auto field = [&](std::string_view value) {
    h.update(std::string_view("\0", 1));
    h.update(value);
  };
  field(app.token);
  field(app.previous_token);
  field(app.management_token);
  field(app.platform_secret);
  for (std::string_view method : {"wechat", "taptap"}) {
    auto it = app.miniapp_login.find(std::string(method));
    if (it == app.miniapp_login.end()) continue;
    field(method);
    field(it->second.secret);
  }
  // std::map orders names by unsigned bytes.
  for (const auto& [name, placement] : app.ad_placements) {
    field(name);
    field(placement.key);
  }
  auto sum = h.finish();
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Registry::Registry(const std::string& database_url) {
  if (!storage::valid_conninfo(database_url)) {
    throw base::Error("invalid App PostgreSQL configuration");
  }
  storage::PgSettings settings;
  settings.conninfo = database_url;
  settings.session = {{"search_path", "velkin_app_control"}, {"statement_timeout", "12000"}};
  settings.max_open = 4;
  settings.max_idle = 1;
  db_ = storage::ConnectPostgres(settings);
}

Registry::~Registry() {
  close();
}

void Registry::register_apps(const base::Context& ctx, const std::vector<config::App>& apps) {
  db_->exec(ctx, "CREATE SCHEMA IF NOT EXISTS velkin_app_control");
  db_->exec(ctx,
            "CREATE TABLE IF NOT EXISTS apps(app_id TEXT PRIMARY KEY,machine_id TEXT "
            "UNIQUE,platform_id BIGINT UNIQUE,config_digest TEXT NOT NULL,enabled BOOLEAN NOT "
            "NULL);CREATE TABLE IF NOT EXISTS credentials(token_hash TEXT PRIMARY KEY,app_id "
            "TEXT NOT NULL REFERENCES apps(app_id))");
  db_->exec(ctx, "ALTER TABLE apps ADD COLUMN IF NOT EXISTS prefix TEXT");
  db_->exec(ctx, "CREATE UNIQUE INDEX IF NOT EXISTS apps_prefix ON apps(prefix)");
  storage::with_transaction(*db_, ctx, {}, [&](Tx& tx) {
    tx.query(ctx, kLock);
    for (const config::App& app : apps) register_app(ctx, tx, app);
  });
}

int Registry::status(const base::Context& ctx, const config::App& app) {
  if (!app.is_enabled()) return 403;
  try {
    auto row =
        db_->query_row(ctx, "SELECT enabled,config_digest FROM apps WHERE app_id=$1", {app.id});
    if (!row) return 503;
    if (!(*row)[0].as_bool()) return 403;
    return (*row)[1].as_text() == digest(app) ? 0 : 503;
  } catch (...) {
    return 503;
  }
}

void Registry::ping(const base::Context& ctx) {
  db_->ping(ctx);
}

void Registry::close() noexcept {
  if (db_) db_->close();
}

}  // namespace velkin::host
