#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkin::storage {

// The App database migrations in SQLite's dialect, in order: entry i brings the
// schema from version i to i + 1, so the list's length is the current schema
// version. Each script is a line break followed by its statements, each ended
// by ";" and a line break; no literal holds ";", so the scripts can be split
// at ";" by stores that run one statement at a time.
const std::vector<std::string>& migrations();

// Indexes that stores create after migrating, with IF NOT EXISTS, on every
// open. They add lookups the schema lacks (sessions by user, ledger history,
// unreported contexts) without a new
// schema version, so stores of either version level stay interchangeable.
// Valid in both dialects as written.
const std::vector<std::string>& additive_indexes();

// A migration script rewritten for PostgreSQL: auto-increment keys become
// BIGSERIAL, every INTEGER becomes BIGINT and the `enabled` flags BOOLEAN.
std::string postgres_migration(std::string_view script);

}  // namespace velkin::storage
