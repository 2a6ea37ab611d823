#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/store.h"

namespace velkin::storage {

// What one copied table holds: its row count and the digest of its rows
// (see TableDigest), the same whichever store they are read from.
struct TableSnapshot {
  std::int64_t rows = 0;
  std::string sha256;

  friend bool operator==(const TableSnapshot&, const TableSnapshot&) = default;
};

// Table name -> snapshot, for every copied table.
using TransferReport = std::map<std::string, TableSnapshot>;

// Told, on the reading thread, the rows read so far of the table being read:
// 0 as each table starts, then after every row. For a progress display.
using RowProgress = std::function<void(const std::string& table, std::int64_t rows)>;

// The App tables an offline move copies, parents before children so that
// every foreign key holds at each insert. The binding row stays with each
// store.
const std::vector<std::string>& transfer_tables();

// Fails with "app binding mismatch" unless `db` is bound to `app_id` (a read
// error is thrown unchanged).
void binding(const base::Context& ctx, Db& db, const std::string& app_id);

// Copies every App table of `source` into the empty tables of `destination`
// in one destination transaction, all or nothing, and returns the report of
// the rows read. The source is read in one read-only snapshot. A table that
// already holds rows fails with "destination table <name> must be empty"; a
// failed insert with "transfer <name>: <the store's error>". On PostgreSQL
// the next generated code command ID follows the largest copied one.
TransferReport Transfer(const base::Context& ctx, Db& source, Db& destination,
                        const std::string& app_id, bool destination_postgres,
                        const RowProgress& progress = {});

// The report of what `db` holds now, read in one read-only snapshot.
TransferReport Inspect(const base::Context& ctx, Db& db, const RowProgress& progress = {});

// Whether the App's PostgreSQL schema exists on the server `conninfo` names;
// creates nothing. Throws when the server cannot be asked.
bool postgres_schema_exists(const base::Context& ctx, const std::string& conninfo,
                            const std::string& app_id);

}  // namespace velkin::storage
