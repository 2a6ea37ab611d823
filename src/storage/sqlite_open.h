#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "storage/store.h"

namespace velkin::storage {

// Opens the App's SQLite store at the absolute `path`: creates missing
// directories (0700) and the file (0600), migrates the schema to the current
// version and binds the file to `app_id`, all or nothing. On failure nothing
// stays open and the file keeps its schema version and binding.
std::unique_ptr<Db> Open(const base::Context& ctx, const std::string& path,
                         const std::string& app_id);

// Writes a transaction-consistent, compacted copy of the open store `db` to
// `destination`, which must be absolute and must not exist; missing
// directories are created (0700) and the copy is made owner-only (0600).
// The copy appears at `destination` complete or not at all; a file that
// another process puts there meanwhile is left alone ("backup destination
// must be new"), and a failed or cancelled run leaves only the directories
// it made. The staged copies of the same destination that an unfinished
// run left behind are removed first.
void Backup(const base::Context& ctx, Db& db, const std::string& destination);

}  // namespace velkin::storage
