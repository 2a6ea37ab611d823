/*
 * Tests Open, Backup and two file helpers against real SQLite files in a temporary directory. Each
 * fixture test gets a fresh directory and a path inside it. make_file builds a file at a chosen
 * schema version by running migrations on a raw SqliteStore connection, without binding it to an
 * App. Open is then checked for what it creates, migrates, refuses and leaves untouched. The
 * Backup tests wrap the store in RacedStore to inject a fault just before the copy is written,
 * then check which files remain.
 */
#include "storage/sqlite_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/paths.h"
#include "storage/files.h"
#include "storage/migrations.h"
#include "storage/sqlite_store.h"
#include "support/errors.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace velkin::storage {
namespace {

namespace fs = std::filesystem;

using velkin::testing::error_of;
using velkin::testing::names_in;

// Reads the whole file as raw bytes, so two snapshots compare byte for byte; a file that cannot be
// opened reads as empty.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
// bits, so a regular file created 0600 compares equal to 0600. A failed stat records a test
// failure and yields 0 from the zeroed struct.
int mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// How many of this process's descriptors refer to `path`.
int open_descriptors(const std::string& path) {
  // Each entry under /proc/self/fd is a symlink to what the descriptor refers to. The comparison
  // is exact text, so `path` must be spelled as the kernel reports it.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // The error_code form keeps a descriptor that closes during the walk from throwing; its empty
    // result simply never matches.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) ++n;
  }
  return n;
}


// A real store whose VACUUM first lets `before_copy` act, as another process
// or the caller could while a backup runs.
class RacedStore final : public Db {
 public:
  // Everything but VACUUM INTO is forwarded untouched. before_copy therefore runs after whatever
  // Backup does first and just before the copy statement reaches the real store.
  RacedStore(Db& inner, std::function<void()> before_copy)
      : inner_(inner), before_copy_(std::move(before_copy)) {}

  std::int64_t exec(const Context& ctx, std::string_view sql, const Params& params) override {
    if (sql.starts_with("VACUUM INTO")) before_copy_();
    return inner_.exec(ctx, sql, params);
  }
  Rows query(const Context& ctx, std::string_view sql, const Params& params) override {
    return inner_.query(ctx, sql, params);
  }
  std::unique_ptr<Tx> begin(const Context& ctx, TxOptions options) override {
    return inner_.begin(ctx, options);
  }
  void ping(const Context& ctx) override { inner_.ping(ctx); }
  // Deliberately empty: the wrapped store belongs to the test and must stay usable across cases.
  void close() noexcept override {}

 private:
  // A reference, so the wrapped store must outlive this wrapper.
  Db& inner_;
  std::function<void()> before_copy_;
};

// tmp_ is declared before dir_ and path_, so the directory exists before their initialisers read
// its path.
class SqliteOpenTest : public ::testing::Test {
 protected:
  // A file at schema `version`, not yet bound, with `rows` inserted.
  void make_file(int version, const std::vector<std::string>& rows = {}) {
    // Runs the first `version` migrations, capped at four. For example, make_file(5) runs
    // migrations 1 to 4 and then stamps 5, giving a file that claims a newer schema than any
    // migration here.
    auto db = SqliteStore::connect(bg_, path_);
    for (int n = 1; n <= version && n <= 4; ++n) db->exec(bg_, migrations()[n - 1]);
    // The version is stamped separately from the migrations, so make_file(0) gives an empty file
    // at user_version 0. No instance_binding row is ever written.
    db->exec(bg_, "PRAGMA user_version=" + std::to_string(version));
    // Rows run after the schema so they can use its tables.
    for (const auto& sql : rows) db->exec(bg_, sql);
  }

  // What a raw connection sees, without migrating anything.
  std::int64_t version_of(const std::string& path) {
    return SqliteStore::connect(bg_, path)
        ->query_row(bg_, "PRAGMA user_version")
        .value()[0]
        .as_int();
  }

  velkin::testing::TempDir tmp_;
  Context bg_ = Context::background();
  std::string dir_ = tmp_.path();
  std::string path_ = dir_ + "/app.db";
};

// Ledger history and unreported contexts are read through indexes added
// beside the schema, in files that were already current too; undelivered
// reports through the schema's own. None of these reads walks its table.
TEST_F(SqliteOpenTest, LedgerAndReportReadsUseTheAddedIndexes) {
  // A version-4 file needs no migration, so this checks that Open still adds the extra indexes to
  // a file that is already current.
  make_file(4);
  auto db = Open(bg_, path_, "app-1");
  EXPECT_EQ(db->query_row(bg_, "PRAGMA user_version").value()[0].as_int(), 4);
  struct Case {
    std::string query;
    std::string index;
  };
  const Case cases[] = {
      {"SELECT operation_id FROM entitlement_operations WHERE app_user_id='u1' AND "
       "operation_id>'' "
       "ORDER BY operation_id LIMIT 100",
       "entitlement_operations_user"},
      {"SELECT created_at,context_id FROM ad_contexts WHERE report_version=0 ORDER BY created_at "
       "LIMIT 100",
       "ads_unreported"},
      {"SELECT 1 FROM ad_reports WHERE state IN ('pending','sending') LIMIT 100000",
       "ad_reports_pending (state=?)"},
      // The backlog count of every new event skips the delivered history.
      {"SELECT COUNT(*) FROM events WHERE state!='delivered' AND app_id='app-1'",
       "events_undelivered (app_id=?)"},
      {"SELECT context_id,version,payload,attempts FROM ad_reports WHERE state IN "
       "('pending','sending') AND next_at<=5 AND lease_until<=5 ORDER BY "
       "next_at,context_id,version "
       "LIMIT 1",
       "ad_reports_pending (state=? AND next_at<?)"},
  };
  for (const Case& c : cases) {
    std::string plan;
    // Column 3 of an EXPLAIN QUERY PLAN row is its detail text, such as "SEARCH ad_reports USING
    // INDEX ad_reports_pending (state=? AND next_at<?)". All rows are joined so the index may
    // appear at any step.
    for (const auto& row : db->query(bg_, "EXPLAIN QUERY PLAN " + c.query)) {
      plan += row[3].as_text() + "\n";
    }
    // Matching the parenthesised column list as well pins how the index is used. In the last case,
    // "(state=?" alone would also match a plan that skips the range on next_at.
    EXPECT_NE(plan.find("INDEX " + c.index), std::string::npos) << c.query << "\n" << plan;
  }
}

TEST_F(SqliteOpenTest, CreatesDirectoriesFileSchemaAndBinding) {
  const std::string path = dir_ + "/a/b/app.db";
  // Neither a nor a/b exists yet; Open creates both.
  auto db = Open(bg_, path, "app-1");
  EXPECT_EQ(mode_of(dir_ + "/a"), 0700);
  EXPECT_EQ(mode_of(dir_ + "/a/b"), 0700);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(db->query_row(bg_, "PRAGMA user_version").value()[0].as_int(), 4);
  auto rows = db->query(bg_, "SELECT id,app_id FROM instance_binding");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_int(), 1);
  EXPECT_EQ(rows[0][1].as_text(), "app-1");
  // Foreign keys are on for the store's connection.
  EXPECT_EQ(error_of([&] {
              db->exec(bg_,
                       "INSERT INTO sessions(token_hash,app_user_id,expires_at,created_at) "
                       "VALUES('h','nobody',1,1)");
            }),
            "sqlite: FOREIGN KEY constraint failed");
}

// The relative and empty paths are refused before anything touches the file system. A regular file
// in the parent chain fails at mkdir, and a directory at the path itself fails at open.
TEST_F(SqliteOpenTest, RefusesUnusablePaths) {
  std::ofstream(dir_ + "/file") << "x";
  fs::create_directory(dir_ + "/folder");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"app.db", "absolute SQLite path required"},
      {"", "absolute SQLite path required"},
      {dir_ + "/file/sub/app.db", "mkdir " + dir_ + "/file: not a directory"},
      {dir_ + "/folder", "open " + dir_ + "/folder: is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { Open(bg_, c.path, "app-1"); }), c.error);
  // The relative case would have resolved against the working directory; nothing was created
  // there.
  EXPECT_FALSE(fs::exists("app.db"));
}

TEST_F(SqliteOpenTest, AnotherAppIsRefusedAndTheFileKeptAsItWas) {
  // reset() closes the first store, so the snapshot holds a bound, fully written file.
  Open(bg_, path_, "app-1").reset();
  const std::string before = contents(path_);
  EXPECT_EQ(error_of([&] { Open(bg_, path_, "app-2"); }), "database belongs to another App");
  // The refused Open left no connection behind: no descriptor of this process still points at the
  // file.
  EXPECT_EQ(open_descriptors(path_), 0);
  EXPECT_EQ(contents(path_), before);
  // Reopening for its own App changes nothing either.
  Open(bg_, path_, "app-1").reset();
  EXPECT_EQ(contents(path_), before);
}

TEST_F(SqliteOpenTest, RefusesNewerSchema) {
  // Stamped 5, one past the four migrations this program knows.
  make_file(5);
  const std::string before = contents(path_);
  EXPECT_EQ(error_of([&] { Open(bg_, path_, "app-1"); }),
            "App database schema is newer than this program");
  EXPECT_EQ(open_descriptors(path_), 0);
  EXPECT_EQ(contents(path_), before);
  // A raw connection confirms the stamp stayed 5 and was not rewritten downward.
  EXPECT_EQ(version_of(path_), 5);
}

TEST_F(SqliteOpenTest, MigratesOlderFilesKeepingTheirRows) {
  // Each starting version, from an empty file up to current, starts from a removed file. The users
  // row is only added from version 1, where the table exists.
  for (int version = 0; version <= 4; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    fs::remove(path_);
    std::vector<std::string> rows;
    if (version >= 1) {
      rows.push_back("INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','app-1',7)");
    }
    make_file(version, rows);
    auto db = Open(bg_, path_, "app-1");
    EXPECT_EQ(db->query_row(bg_, "PRAGMA user_version").value()[0].as_int(), 4);
    // Sessions are found by user through an index added beside the schema,
    // also in files that were already current.
    EXPECT_EQ(db->query_row(bg_,
                            "SELECT tbl_name FROM sqlite_master WHERE type='index' AND "
                            "name='sessions_user'")
                  .value()[0]
                  .as_text(),
              "sessions");
    auto plan = db->query(bg_,
                          "EXPLAIN QUERY PLAN UPDATE sessions SET revoked_at=1 WHERE "
                          "app_user_id='u1' AND revoked_at IS NULL");
    ASSERT_FALSE(plan.empty());
    // The first plan step of the UPDATE must name the index, so revoking a user's sessions does
    // not scan the whole table.
    EXPECT_NE(plan[0][3].as_text().find("sessions_user"), std::string::npos);
    auto users = db->query(bg_, "SELECT app_user_id,created_at,state FROM users");
    ASSERT_EQ(users.size(), rows.size());
    if (!users.empty()) {
      EXPECT_EQ(users[0][0].as_text(), "u1");
      EXPECT_EQ(users[0][1].as_int(), 7);
      // A row written before the state column existed reads back 'active' after migration.
      EXPECT_EQ(users[0][2].as_text(), "active");
    }
  }
}

TEST_F(SqliteOpenTest, MigrationFourCompletesRewardedAds) {
  const std::string ad =
      "INSERT INTO ad_contexts(context_id,app_user_id,placement,definition,idempotency_key,"
      "digest,state,created_at,expires_at) VALUES";
  // At version 3, c1 is rewarded and has a provider transaction tx1; c2 is only created. Migration
  // four must fill the new columns differently for each.
  make_file(3, {
                   "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','app-1',1)",
                   ad + "('c1','u1','p','{}','k1','d1','rewarded',1000,9000)",
                   ad + "('c2','u1','p','{}','k2','d2','created',2000,9000)",
                   "INSERT INTO ad_transactions(provider,transaction_id,context_id,digest,"
                   "created_at) VALUES('net','tx1','c1','dt',1500)",
               });
  auto db = Open(bg_, path_, "app-1");
  auto rows = db->query(bg_,
                        "SELECT context_id,state,completed_at,rewarded_at,verification,verified_at,"
                        "verification_reason,client_transaction,report_version FROM ad_contexts "
                        "ORDER BY context_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].as_text(), "rewarded");
  // For the rewarded context, completed_at, rewarded_at and verified_at all take c1's created_at
  // of 1000, and verification becomes 'valid'.
  EXPECT_EQ(rows[0][2].as_int(), 1000);
  EXPECT_EQ(rows[0][3].as_int(), 1000);
  EXPECT_EQ(rows[0][4].as_text(), "valid");
  EXPECT_EQ(rows[0][5].as_int(), 1000);
  EXPECT_EQ(rows[1][1].as_text(), "created");
  // A context never rewarded keeps null timestamps and a 'pending' verification.
  EXPECT_TRUE(rows[1][2].is_null());
  EXPECT_TRUE(rows[1][3].is_null());
  EXPECT_EQ(rows[1][4].as_text(), "pending");
  EXPECT_TRUE(rows[1][5].is_null());
  for (const auto& row : rows) {
    // Empty text rather than null, and report version 0, for every migrated row.
    EXPECT_EQ(row[6].as_text(), "");
    EXPECT_EQ(row[7].as_text(), "");
    EXPECT_EQ(row[8].as_int(), 0);
  }
  auto completions =
      db->query(bg_, "SELECT provider,transaction_id,context_id FROM ad_completion_transactions");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0][0].as_text(), "net");
  EXPECT_EQ(completions[0][1].as_text(), "tx1");
  EXPECT_EQ(completions[0][2].as_text(), "c1");
  // The provider transaction is copied into the completion table; the original row stays.
  EXPECT_EQ(db->query(bg_, "SELECT 1 FROM ad_transactions").size(), 1u);
}

TEST_F(SqliteOpenTest, FailedMigrationLeavesTablesAndVersion) {
  // A pre-existing ad_reports table makes migration four fail on its CREATE TABLE.
  make_file(3, {"CREATE TABLE ad_reports(x INTEGER)"});
  EXPECT_EQ(error_of([&] { Open(bg_, path_, "app-1"); }),
            "sqlite: table ad_reports already exists");
  EXPECT_EQ(open_descriptors(path_), 0);
  auto raw = SqliteStore::connect(bg_, path_);
  // All three checks show nothing survived the failure: the version stays 3, migration four's
  // added ad_contexts column is absent, and no binding row exists.
  EXPECT_EQ(raw->query_row(bg_, "PRAGMA user_version").value()[0].as_int(), 3);
  EXPECT_EQ(raw->query(bg_,
                       "SELECT 1 FROM pragma_table_info('ad_contexts') WHERE "
                       "name='completed_at'")
                .size(),
            0u);
  EXPECT_EQ(raw->query(bg_, "SELECT 1 FROM instance_binding").size(), 0u);
}

TEST_F(SqliteOpenTest, SingleRowTablesAndBalancesAreChecked) {
  // The seeded balance is 5 with 2 held, so held may range over 0 to 5.
  auto db = Open(bg_, path_, "app-1");
  db->exec(bg_,
           "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','app-1',1);"
           "INSERT INTO entitlement_fields(field,definition) VALUES('gems','{}');"
           "INSERT INTO entitlement_balances(app_user_id,field,balance,held) "
           "VALUES('u1','gems',5,2);"
           "INSERT INTO id_formula_binding(id,prefix) VALUES(1,'p')");
  struct Case {
    std::string sql, error;
  } cases[] = {
      {"INSERT INTO instance_binding(id,app_id) VALUES(2,'app-2')",
       "sqlite: CHECK constraint failed: id=1"},
      {"INSERT INTO instance_binding(id,app_id) VALUES(1,'app-2')",
       "sqlite: UNIQUE constraint failed: instance_binding.id"},
      {"INSERT INTO id_formula_binding(id,prefix) VALUES(2,'q')",
       "sqlite: CHECK constraint failed: id=1"},
      {"INSERT INTO id_formula_binding(id,prefix) VALUES(1,'q')",
       "sqlite: UNIQUE constraint failed: id_formula_binding.id"},
      {"UPDATE entitlement_balances SET held=6",
       "sqlite: CHECK constraint failed: held>=0 AND held<=balance"},
      {"UPDATE entitlement_balances SET held=-1",
       "sqlite: CHECK constraint failed: held>=0 AND held<=balance"},
      {"UPDATE entitlement_balances SET balance=1",
       "sqlite: CHECK constraint failed: held>=0 AND held<=balance"},
      {"UPDATE entitlement_balances SET balance=-1,held=0",
       "sqlite: CHECK constraint failed: balance>=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { db->exec(bg_, c.sql); }), c.error) << c.sql;
  // Every refused statement left the seeded values as they were.
  auto row = db->query_row(bg_, "SELECT balance,held FROM entitlement_balances").value();
  EXPECT_EQ(row[0].as_int(), 5);
  EXPECT_EQ(row[1].as_int(), 2);
  EXPECT_EQ(db->query_row(bg_, "SELECT app_id FROM instance_binding").value()[0].as_text(),
            "app-1");
}

TEST_F(SqliteOpenTest, BackupRefusesUnusableDestinations) {
  auto db = Open(bg_, path_, "app-1");
  std::ofstream(dir_ + "/taken.db") << "x";
  // A link whose target is missing: lstat sees it, stat does not.
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling.db");
  struct Case {
    std::string destination, error;
  } cases[] = {
      {"copy.db", "absolute backup path required"},
      {path_, "backup destination must be new"},
      {dir_ + "/taken.db", "backup destination must be new"},
      {dir_ + "/dangling.db", "backup destination must be new"},
      {dir_ + "/taken.db/copy.db", "backup destination must be new"},  // lookup fails otherwise
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { Backup(bg_, *db, c.destination); }), c.error) << c.destination;
  }
  EXPECT_EQ(contents(dir_ + "/taken.db"), "x");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  // The refused backups left the source store open and usable.
  EXPECT_EQ(db->query_row(bg_, "PRAGMA user_version").value()[0].as_int(), 4);
}

TEST_F(SqliteOpenTest, BackupWritesAnOwnerOnlyCopyThatOpens) {
  auto db = Open(bg_, path_, "app-1");
  db->exec(bg_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','app-1',7)");
  const std::string copy = dir_ + "/new/deeper/copy.db";
  // Neither new nor new/deeper exists yet; Backup creates both.
  Backup(bg_, *db, copy);
  EXPECT_EQ(mode_of(dir_ + "/new"), 0700);
  EXPECT_EQ(mode_of(dir_ + "/new/deeper"), 0700);
  EXPECT_EQ(mode_of(copy), 0600);
  // Only the finished copy remains in the new directory, with no staged or journal files beside
  // it.
  EXPECT_EQ(names_in(dir_ + "/new/deeper"), std::set<std::string>{"copy.db"});
  // The source is closed, so the checks below read the copy alone.
  db.reset();

  // The copy carries the source's binding, so another App is refused just as with the original.
  EXPECT_EQ(error_of([&] { Open(bg_, copy, "app-2"); }), "database belongs to another App");
  auto restored = Open(bg_, copy, "app-1");
  EXPECT_EQ(restored->query_row(bg_, "PRAGMA user_version").value()[0].as_int(), 4);
  EXPECT_EQ(restored->query_row(bg_, "SELECT app_user_id FROM users").value()[0].as_text(), "u1");
}

// Two backups may overlap, and a copy may fail midway: a failed run removes
// what it made and nothing else.
TEST_F(SqliteOpenTest, FailedBackupRemovesOnlyWhatItMade) {
  auto db = Open(bg_, path_, "app-1");
  db->exec(bg_, "CREATE TABLE ballast(b BLOB)");
  // 64 KiB of random data keeps the copy larger than the 32 KiB size limit of the DiskFull case,
  // so writing fails partway through.
  db->exec(bg_, "INSERT INTO ballast VALUES(randomblob(65536))");
  const std::string dir = dir_ + "/backups";
  const std::string destination = dir + "/copy.db";
  enum class Fault { Intruder, GiveUp, DiskFull };
  struct Case {
    const char* what;
    Fault fault;
    // Compared as a prefix, since SQLite's wording for a full disk varies.
    std::string error;  // its start
    // The names expected in the backup directory afterwards. Only the intruder's own file is
    // expected to stay.
    std::set<std::string> left;
  } cases[] = {
      {"another writer takes the name",
       Fault::Intruder,
       "backup destination must be new",
       {"copy.db"}},
      {"the copy fails", Fault::GiveUp, "context canceled", {}},
      // With SQLite's journal of the copy.
      {"the file system fills up midway", Fault::DiskFull, "sqlite: ", {}},
  };
  for (const auto& c : cases) {
    // Each case starts without the directory, so nothing carries over from the previous case.
    fs::remove_all(dir);
    auto [ctx, cancel] = bg_.with_cancel();
    // The size limit holds only from its emplace inside the hook until the reset after Backup
    // returns. The test's own writes are never capped.
    std::optional<velkin::testing::FileSizeLimit> full;
    // cancel is captured by copy, so the hook keeps its own handle to the cancel function.
    RacedStore raced(*db, [&, cancel = cancel] {
      switch (c.fault) {
        case Fault::Intruder:
          // Creates the destination after Backup has started but before the copy, as another
          // writer could.
          std::ofstream(destination) << "theirs";
          break;
        case Fault::GiveUp:
          cancel();
          break;
        case Fault::DiskFull:
          full.emplace(32768);
          break;
      }
    });
    const std::string error = error_of([&] { Backup(ctx, raced, destination); });
    full.reset();
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
    EXPECT_EQ(names_in(dir), c.left) << c.what;
    if (c.fault == Fault::Intruder) {
      // The other writer's file keeps its own bytes; Backup removed only what it made.
      EXPECT_EQ(contents(destination), "theirs");
    }
  }
}

// A run killed outright leaves its staged copy (".<name>.XXXXXX") and
// SQLite's files beside it; the next backup to the same destination removes
// exactly those, and never the files of a backup still running.
TEST_F(SqliteOpenTest, BackupRemovesOnlyTheStaleStagedFilesOfItsDestination) {
  auto db = Open(bg_, path_, "app-1");
  const std::string dir = dir_ + "/backups";
  fs::create_directory(dir);
  // Stands for a backup still running to the same destination. Its staged file and the journal
  // beside it must survive the sweep.
  StagedFile running(dir, "copy.db");
  std::ofstream(running.path() + "-journal") << "theirs";
  // A link shaped like a staged name, pointing at the live store. It must be neither removed nor
  // followed.
  fs::create_symlink(path_, dir + "/.copy.db.LnK000");
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      // A killed run's copy, its journal, and logs whose copy is gone.
      {".copy.db.AbC123", true},
      {".copy.db.AbC123-journal", true},
      {".copy.db.x9Y8z7-wal", true},
      {".copy.db.x9Y8z7-shm", true},
      // Not of the staged form.
      {".copy.db.AbC12", false},
      {".copy.db.AbC1234", false},
      {".copy.db.AbC12-", false},
      {".copy.db.AbC123.bak", false},
      {".copy.db.QqQqQq-backup", false},
      {"copy.db.AbC123", false},
      // A link, never followed; another destination's.
      {".copy.db.LnK000", false},
      {".other.db.AbC123", false},
      {".other.db.AbC123-journal", false},
  };
  for (const auto& c : cases) {
    // symlink_status counts the link as present, so nothing is written through it into the store.
    if (!fs::exists(fs::symlink_status(dir + "/" + c.name)))
      std::ofstream(dir + "/" + c.name) << "x";
  }
  Backup(bg_, *db, dir + "/copy.db");
  for (const auto& c : cases) {
    // symlink_status checks the entry itself rather than a link's target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(contents(running.path() + "-journal"), "theirs");
  EXPECT_TRUE(fs::exists(running.path()));
  EXPECT_TRUE(fs::exists(dir + "/copy.db"));
  EXPECT_TRUE(fs::exists(path_));
}

// dir_path works on the text alone. It collapses repeated slashes, "." and ".." and then drops the
// last element. A trailing slash keeps the last element ("/a/b/" gives "/a/b"), ".." cannot climb
// above the root ("/../a" gives "/"), and a path with no slash gives ".".
TEST(Files, ParentDirIsLexical) {
  struct Case {
    std::string path, parent;
  } cases[] = {
      {"/a/b", "/a"}, {"/a", "/"},       {"/", "/"},      {"a", "."},
      {"a/b", "a"},   {"/a/b/", "/a/b"}, {"/a//b", "/a"}, {"/a/./b/../c", "/a"},
      {"", "."},      {"//a", "/"},      {"../a", ".."},  {"/../a", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dir_path(c.path), c.parent) << c.path;
}

TEST(Files, MakeDirsReportsPermissionProblems) {
  // Root ignores directory permission bits, so this test could not fail there.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  velkin::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  fs::create_directory(dir + "/locked");
  ::chmod((dir + "/locked").c_str(), 0500);
  // The directory is 0500, readable but not writable, so the first mkdir under it fails. The error
  // names that level, /locked/a, rather than the full path. Write permission is restored at the
  // end so the temporary directory can be removed.
  EXPECT_EQ(error_of([&] { make_dirs(dir + "/locked/a/b", 0700); }),
            "mkdir " + dir + "/locked/a: permission denied");
  EXPECT_EQ(error_of([&] { create_file(dir + "/locked/f", 0600); }),
            "open " + dir + "/locked/f: permission denied");
  ::chmod((dir + "/locked").c_str(), 0700);
}

}  // namespace
}  // namespace velkin::storage
