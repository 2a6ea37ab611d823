/*
 * Tests the migration scripts in three ways: their text layout, their rewrite for Postgres by
 * postgres_migration, and the SQLite schema they produce. The layout test uses split_statements to
 * check that each script starts with a newline, puts one statement on each line and ends with
 * ";\n". It also checks a fixed statement count for each script. MigratedSchema runs every script
 * in order on a fresh SQLite file before each fixture test, and that test then compares table
 * names, column order and named indexes.
 */
#include "storage/migrations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/sqlite_store.h"
#include "support/temp_dir.h"

namespace velkin::storage {
namespace {

using Columns = std::vector<std::string>;

// Returns the text before each ';' and drops whatever follows the last one. For example,
// "\nA;\nB;\n" gives {"\nA", "\nB"}, and text with no ';' gives an empty vector.
std::vector<std::string> split_statements(const std::string& script) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = script.find(';'); at != std::string::npos;
       start = at + 1, at = script.find(';', start)) {
    out.push_back(script.substr(start, at - start));
  }
  return out;
}

TEST(Migrations, ScriptsAreLineBrokenStatementLists) {
  // One entry per script, in order. Adding a script, or a statement to one, means changing this
  // list.
  const std::vector<std::size_t> statements = {11, 4, 10, 13};
  ASSERT_EQ(migrations().size(), statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE("migration " + std::to_string(i + 1));
    const std::string& script = migrations()[i];
    // The shortest text that starts with '\n' and ends with ";\n" is "\n;\n", and substr(size - 2)
    // needs at least two characters.
    ASSERT_GE(script.size(), 3u);
    EXPECT_EQ(script.front(), '\n');
    EXPECT_EQ(script.substr(script.size() - 2), ";\n");
    auto pieces = split_statements(script);
    EXPECT_EQ(pieces.size(), statements[i]);
    for (const auto& piece : pieces) {
      // Every statement starts on its own line right after the previous ";".
      ASSERT_FALSE(piece.empty());
      EXPECT_EQ(piece.front(), '\n');
      // A newline anywhere after the first character means the statement spans lines. The final
      // "\n" of the script is dropped by the split, so the last piece passes too.
      EXPECT_EQ(piece.find('\n', 1), std::string::npos) << piece;
    }
  }
  EXPECT_EQ(split_statements(migrations()[0]).front(),
            "\nCREATE TABLE instance_binding(id INTEGER PRIMARY KEY CHECK(id=1),app_id TEXT NOT "
            "NULL UNIQUE)");
  EXPECT_EQ(split_statements(migrations()[3]).back(),
            "\nCREATE INDEX ads_verification_due ON ad_contexts(verification,completed_at)");
}

// The cases require that a NOT NULL enabled column becomes BOOLEAN while other INTEGER columns, a
// nullable enabled included, become BIGINT. An AUTOINCREMENT primary key becomes BIGSERIAL, and
// text without INTEGER passes unchanged.
TEST(Migrations, PostgresReplacementsApplyInOrder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"id INTEGER PRIMARY KEY AUTOINCREMENT,n INTEGER", "id BIGSERIAL PRIMARY KEY,n BIGINT"},
      {"enabled INTEGER NOT NULL,x INTEGER NOT NULL", "enabled BOOLEAN NOT NULL,x BIGINT NOT NULL"},
      {"id INTEGER PRIMARY KEY CHECK(id=1)", "id BIGINT PRIMARY KEY CHECK(id=1)"},
      {"enabled INTEGER", "enabled BIGINT"},  // nullable flags are not ours to convert
      {"state TEXT NOT NULL DEFAULT 'pending'", "state TEXT NOT NULL DEFAULT 'pending'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres_migration(c.in), c.out) << c.in;

  std::string all;
  for (const auto& script : migrations()) all += postgres_migration(script);
  // No INTEGER survives the rewrite of all scripts, so any INTEGER column added to a script must
  // be matched by some rule.
  EXPECT_EQ(all.find("INTEGER"), std::string::npos);
  EXPECT_NE(all.find("CREATE TABLE code_commands(id BIGSERIAL PRIMARY KEY,app_id TEXT NOT "
                     "NULL,code TEXT NOT NULL,enabled BOOLEAN NOT NULL,"),
            std::string::npos);
  EXPECT_NE(all.find("CREATE TABLE promotion_codes(code TEXT PRIMARY KEY,enabled BOOLEAN NOT "
                     "NULL,updated_at BIGINT NOT NULL)"),
            std::string::npos);
}

// Members are destroyed in reverse order, so db_ closes its connection before tmp_ removes the
// directory holding the file.
class MigratedSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = SqliteStore::connect(ctx_, tmp_.file("app.db"));
    for (const auto& script : migrations()) db_->exec(ctx_, script);
  }
  velkin::testing::TempDir tmp_;
  Context ctx_ = Context::background();
  std::unique_ptr<SqliteStore> db_;
};

TEST_F(MigratedSchema, HasTheExpectedTablesColumnsAndIndexes) {
  // std::map iterates keys in sorted order, so expected_names lines up with the query's ORDER BY
  // name. Each column list must follow cid order.
  const std::map<std::string, Columns> tables = {
      {"instance_binding", {"id", "app_id"}},
      {"users", {"app_user_id", "app_id", "created_at", "platform", "state", "session_epoch"}},
      {"authentication_bindings", {"login_method", "issuer"}},
      {"login_identities",
       {"app_id", "platform", "login_method", "issuer", "subject_hash", "app_user_id",
        "created_at"}},
      {"sessions",
       {"token_hash", "app_user_id", "login_method", "expires_at", "revoked_at", "created_at",
        "credential_version", "session_epoch"}},
      {"password_accounts", {"login_name", "app_user_id", "password_hash", "credential_version"}},
      {"auth_buckets", {"bucket", "window_at", "attempts"}},
      {"id_formula_binding", {"id", "prefix"}},
      {"account_operations",
       {"operation_id", "app_user_id", "digest", "action", "reason", "created_at"}},
      {"login_tombstones", {"login_hash", "app_user_id"}},
      {"entitlement_fields", {"field", "definition"}},
      {"entitlement_balances", {"app_user_id", "field", "balance", "held"}},
      {"entitlement_operations",
       {"operation_id", "app_user_id", "field", "amount", "kind", "state", "digest", "created_at"}},
      {"ad_contexts",
       {"context_id", "app_user_id", "placement", "definition", "idempotency_key", "digest",
        "state", "created_at", "expires_at", "completed_at", "rewarded_at", "verification",
        "verification_reason", "verified_at", "client_transaction", "report_version"}},
      {"ad_transactions", {"provider", "transaction_id", "context_id", "digest", "created_at"}},
      {"ad_completion_transactions", {"provider", "transaction_id", "context_id"}},
      {"ad_reports",
       {"context_id", "version", "payload", "state", "attempts", "next_at", "lease_until",
        "last_error"}},
      {"promotion_codes", {"code", "enabled", "updated_at"}},
      {"promotion_claims",
       {"id", "app_user_id", "code", "idempotency_key", "status", "filled_at", "confirmed_at"}},
      {"code_commands", {"id", "app_id", "code", "enabled", "digest"}},
      {"events",
       {"app_id", "event_id", "payload", "digest", "state", "attempts", "next_at", "lease_until",
        "result", "last_error", "created_at"}},
  };
  Columns names;
  // Leaves out SQLite's own tables, such as sqlite_sequence, which AUTOINCREMENT creates.
  for (const auto& row : db_->query(ctx_,
                                    "SELECT name FROM sqlite_schema WHERE type='table' AND name "
                                    "NOT LIKE 'sqlite_%' ORDER BY name")) {
    names.push_back(row[0].as_text());
  }
  Columns expected_names;
  for (const auto& [name, columns] : tables) expected_names.push_back(name);
  EXPECT_EQ(names, expected_names);

  for (const auto& [name, columns] : tables) {
    Columns got;
    for (const auto& row :
         db_->query(ctx_, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {name})) {
      got.push_back(row[0].as_text());
    }
    EXPECT_EQ(got, columns) << name;
  }

  std::map<std::string, std::string> indexes;
  for (const auto& row : db_->query(
           ctx_,
           "SELECT name,tbl_name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL")) {
    indexes[row[0].as_text()] = row[1].as_text();
  }
  EXPECT_EQ(indexes, (std::map<std::string, std::string>{{"ad_reports_pending", "ad_reports"},
                                                         {"ads_verification_due", "ad_contexts"},
                                                         {"events_pending", "events"},
                                                         {"sessions_expiry", "sessions"}}));
}

}  // namespace
}  // namespace velkin::storage
