/*
 * Copies the App tables from one store into another and reports each table's row count and digest.
 * Transfer checks that both stores are bound to the App, opens one read snapshot on the source and
 * one write transaction on the destination, then walks transfer_tables in order: for each table it
 * checks that the destination is empty and streams rows from a TableReader into a TableWriter
 * while read_table digests them. Inspect runs the same read_table path with no writer, so its
 * report can be compared with Transfer's. Nothing commits until every table is done.
 */
#include "storage/transfer.h"

#include "base/errors.h"
#include "storage/postgres.h"
#include "storage/postgres_store.h"
#include "storage/transfer_digest.h"
#include "storage/transfer_reader.h"
#include "storage/transfer_writer.h"

namespace velkin::storage {

namespace {

bool is_postgres(Db& db) {
  // Decided by dynamic type: any store not derived from PostgresStore is read as SQLite.
  return dynamic_cast<PostgresStore*>(&db) != nullptr;
}

// Digests every row that `reader` gives, hands each on to `each`, tells
// `progress` of it, and returns the table's snapshot.
template <class Each>
TableSnapshot read_table(const base::Context& ctx, TableReader& reader, const std::string& table,
                         const RowProgress& progress, Each&& each) {
  RowDigester digester;
  std::vector<RowDigest> digests;
  std::vector<Value> values;
  // Zero is reported before the first row, so an empty table still shows up.
  if (progress) progress(table, 0);
  while (reader.next(values)) {
    // The digest is taken before `each` receives the values, since `each` takes them over.
    digests.push_back(digester.rowDigest(values));
    each(std::move(values));
    if (progress) progress(table, static_cast<std::int64_t>(digests.size()));
  }
  ctx.check();
  // summarize sorts the digests, so the snapshot does not depend on the order the rows arrived in.
  return summarize(digests);
}

}  // namespace

const std::vector<std::string>& transfer_tables() {
  // A function-local static, built once on first use; a table listed here is both copied and
  // inspected.
  static const std::vector<std::string> tables = {
      "authentication_bindings",
      "users",
      "login_identities",
      "id_formula_binding",
      "password_accounts",
      "auth_buckets",
      "sessions",
      "promotion_codes",
      "promotion_claims",
      "events",
      "code_commands",
      "account_operations",
      "login_tombstones",
      "entitlement_fields",
      "entitlement_balances",
      "entitlement_operations",
      "ad_contexts",
      "ad_transactions",
      "ad_reports",
      "ad_completion_transactions",
  };
  return tables;
}

void binding(const base::Context& ctx, Db& db, const std::string& app_id) {
  // A missing binding row and a row naming another App both give the same mismatch error.
  auto row = db.query_row(ctx, "SELECT app_id FROM instance_binding WHERE id=1");
  if (!row || (*row)[0].as_text() != app_id) throw base::Error("app binding mismatch");
}

TransferReport Transfer(const base::Context& ctx, Db& source, Db& destination,
                        const std::string& app_id, bool destination_postgres,
                        const RowProgress& progress) {
  binding(ctx, source, app_id);
  binding(ctx, destination, app_id);
  // Exactly one side is PostgreSQL; the source is always taken to be the other kind.
  const bool source_postgres = !destination_postgres;
  auto from = begin_read(ctx, source, source_postgres);
  auto to = begin_write(ctx, destination, destination_postgres);
  TransferReport report;
  for (const std::string& table : transfer_tables()) {
    // A table holding rows throws here; `to` is then destroyed without commit, which rolls back
    // every table already copied.
    auto count = to->query_row(ctx, "SELECT COUNT(*) FROM " + table);
    if (!count || (*count)[0].as_int() != 0) {
      throw base::Error("destination table " + table + " must be empty");
    }
    TableReader reader(ctx, *from, source_postgres, table);
    // The writer takes the reader's column list, so each row's values line up with the columns it
    // inserts.
    TableWriter writer(ctx, *to, destination_postgres, table, reader.columns());
    report[table] = read_table(ctx, reader, table, progress, [&](std::vector<Value> values) {
      writer.insert(std::move(values));
    });
    writer.finish();
    // setval's third argument is whether the value counts as used: with ids up to 42 it sets 42 as
    // used, so the next is 43; on an empty table it sets 1 unused, so the next is 1. GREATEST
    // keeps the value at least 1.
    if (destination_postgres && table == "code_commands") {
      // The copied IDs came with their rows; the sequence must continue
      // after them.
      to->exec(ctx,
               "SELECT setval(pg_get_serial_sequence(?, 'id'), "
               "GREATEST(COALESCE(MAX(id),0),1),COUNT(*)>0) FROM " +
                   table,
               {table});
    }
  }
  // Only reached after every table; the read snapshot `from` is never committed and simply ends
  // when destroyed.
  to->commit();
  return report;
}

TransferReport Inspect(const base::Context& ctx, Db& db, const RowProgress& progress) {
  // The store's kind comes from its dynamic type here, not from the caller.
  const bool postgres = is_postgres(db);
  auto tx = begin_read(ctx, db, postgres);
  TransferReport report;
  for (const std::string& table : transfer_tables()) {
    TableReader reader(ctx, *tx, postgres, table);
    // The rows are only digested and counted, then dropped.
    report[table] = read_table(ctx, reader, table, progress, [](std::vector<Value>) {});
  }
  return report;
}

bool postgres_schema_exists(const base::Context& ctx, const std::string& conninfo,
                            const std::string& app_id) {
  PgSettings settings;
  settings.conninfo = conninfo;
  // A single connection serves the one catalogue query.
  settings.max_open = 1;
  auto db = ConnectPostgres(settings);
  // query_row yields a row only when a namespace with the App's schema name exists.
  const bool found = db->query_row(ctx, "SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname=?",
                                   {SchemaName(app_id)})
                         .has_value();
  db->close();
  return found;
}

}  // namespace velkin::storage
