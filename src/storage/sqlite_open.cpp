#include "storage/sqlite_open.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/errors.h"
#include "base/paths.h"
#include "storage/files.h"
#include "storage/migrations.h"
#include "storage/sqlite_store.h"

namespace velkin::storage {

namespace {

bool is_absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// Brings the schema up to date and checks the binding in one write
// transaction, so that a failure leaves tables, version and binding as they
// were.
void migrate_and_bind(const Context& ctx, Db& db, const std::string& app_id) {
  with_transaction(db, ctx, TxOptions{}, [&](Tx& tx) {
    const auto& list = migrations();
    const auto latest = static_cast<std::int64_t>(list.size());
    std::int64_t version = tx.query_row(ctx, "PRAGMA user_version").value()[0].as_int();
    if (version > latest) throw base::Error("App database schema is newer than this program");
    if (version < 0) {
      throw base::Error("sqlite: invalid schema version " + std::to_string(version));
    }
    for (std::int64_t n = version + 1; n <= latest; ++n) {
      tx.exec(ctx, list[static_cast<std::size_t>(n - 1)]);
      tx.exec(ctx, "PRAGMA user_version=" + std::to_string(n));
    }
    for (const auto& index : additive_indexes()) tx.exec(ctx, index);
    tx.exec(ctx, "INSERT INTO instance_binding(id,app_id) VALUES(1,?) ON CONFLICT DO NOTHING",
            {app_id});
    auto bound = tx.query_row(ctx, "SELECT app_id FROM instance_binding WHERE id=1");
    if (!bound || (*bound)[0].as_text() != app_id) {
      throw base::Error("database belongs to another App");
    }
  });
}

}  // namespace

std::unique_ptr<Db> Open(const base::Context& ctx, const std::string& path,
                         const std::string& app_id) {
  if (!is_absolute(path)) throw base::Error("absolute SQLite path required");
  make_dirs(base::dir_path(path), 0700);
  // Created here rather than by SQLite so that it is owner-only from the start.
  create_file(path, 0600);
  auto store = SqliteStore::connect(ctx, path);
  migrate_and_bind(ctx, *store, app_id);
  return store;
}

void Backup(const base::Context& ctx, Db& db, const std::string& destination) {
  if (!is_absolute(destination)) throw base::Error("absolute backup path required");
  // lstat: a dangling link counts as existing, so the copy never lands
  // wherever it points.
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0 || errno != ENOENT) {
    throw base::Error("backup destination must be new");
  }
  const std::string dir = base::dir_path(destination);
  make_dirs(dir, 0700);
  // The copy is made under a name of its own and then linked into place
  // with an operation that refuses an existing name, so that a file put at
  // the destination meanwhile (an overlapping backup) is never replaced,
  // and a failure removes only this run's copy.
  StagedFile copy(dir, destination.substr(destination.rfind('/') + 1));
  db.exec(ctx, "VACUUM INTO ?", {copy.path()});
  if (!copy.publish(destination, 0600)) throw base::Error("backup destination must be new");
}

}  // namespace velkin::storage
