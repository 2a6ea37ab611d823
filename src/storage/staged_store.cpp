#include "storage/staged_store.h"

#include "base/errors.h"
#include "base/paths.h"
#include "storage/sqlite_open.h"

namespace velkin::storage {

namespace {

// The final path's directory, made before the staged file goes in; a
// relative path is refused first, as Open refuses it, with nothing made.
std::string made_dir(const std::string& path) {
  if (!base::is_abs_path(path)) throw base::Error("absolute SQLite path required");
  std::string dir = base::dir_path(path);
  make_dirs(dir, 0700);
  return dir;
}

}  // namespace

StagedStore::StagedStore(const base::Context& ctx, const std::string& path,
                         const std::string& app_id)
    : path_(path),
      file_(made_dir(path), path.substr(path.rfind('/') + 1)),
      db_(Open(ctx, file_.path(), app_id)) {}

bool StagedStore::publish(const base::Context& ctx) {
  // The write-ahead log is the staged name's: once the file takes another
  // name it would be lost, so everything moves into the file first.
  const auto done = db_->query_row(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!done || done->size() < 1 || (*done)[0].as_int() != 0) {
    throw base::Error("sqlite: database is locked");
  }
  db_->close();
  return file_.publish(path_, 0600);
}

}  // namespace velkin::storage
