#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "storage/files.h"
#include "storage/store.h"

namespace velkin::storage {

// A new SQLite App store filled under a staged name beside its final path
// and given that path only once complete, so that the path holds a whole
// store or nothing, however the run ends. Until then everything it made is
// removed when it goes away (a run killed outright leaves the staged files
// to the next one, which removes them).
class StagedStore {
 public:
  // Creates `path`'s directory (0700) and opens a new store bound to
  // `app_id` under a staged name there, as Open does (and with its errors).
  StagedStore(const base::Context& ctx, const std::string& path, const std::string& app_id);
  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;

  Db& db() { return *db_; }

  // Moves everything committed into the database file, closes the store and
  // gives the file (0600) the name `path` unless that name exists: false
  // then, and the existing file is left alone.
  bool publish(const base::Context& ctx);

 private:
  const std::string path_;
  StagedFile file_;
  // Declared after the file, so that it closes before the file's names go.
  std::unique_ptr<Db> db_;
};

}  // namespace velkin::storage
