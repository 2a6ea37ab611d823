#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "storage/migrations.h"
#include "storage/postgres.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_open.h"
#include "support/errors.h"
#include "support/postgres.h"
#include "support/tcp_options.h"
#include "support/temp_dir.h"

namespace velkin::storage {
namespace {

using Columns = std::map<std::string, std::vector<std::string>>;

using velkin::testing::error_of;

class PostgresOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    database_ = std::make_unique<testing::TestDatabase>();
  }

  // A pool on the App's schema that migrates nothing.
  std::unique_ptr<Db> raw(const std::string& app_id) {
    PgSettings s;
    s.conninfo = database_->url();
    s.session = {{"search_path", SchemaName(app_id)}};
    return ConnectPostgres(s);
  }

  std::int64_t version(const std::string& app_id) {
    auto row = raw(app_id)->query_row(bg_, "SELECT version FROM schema_version WHERE id=1");
    return row ? (*row)[0].as_int() : 0;
  }

  std::vector<std::string> bindings(const std::string& app_id) {
    std::vector<std::string> ids;
    for (const auto& row : raw(app_id)->query(bg_, "SELECT app_id FROM instance_binding")) {
      ids.push_back(row[0].as_text());
    }
    return ids;
  }

  // A schema left at `version` by an earlier release.
  void make_schema(const std::string& app_id, int version) {
    auto db = raw(app_id);
    db->exec(bg_, "CREATE SCHEMA " + SchemaName(app_id));
    db->exec(bg_,
             "CREATE TABLE schema_version(id BIGINT PRIMARY KEY CHECK(id=1),version BIGINT NOT "
             "NULL)");
    db->exec(bg_, "INSERT INTO schema_version VALUES(1,?)", {version});
    for (int n = 1; n <= version && n <= 4; ++n)
      db->exec(bg_, postgres_migration(migrations()[n - 1]));
  }

  Context bg_ = Context::background();
  std::unique_ptr<testing::TestDatabase> database_;
};

TEST_F(PostgresOpenTest, NewSchemaIsMigratedAndBound) {
  const std::string app = "app-one";
  const std::string schema = SchemaName(app);
  auto db = OpenPostgres(bg_, database_->url(), app);
  EXPECT_EQ(version(app), 4);
  EXPECT_EQ(bindings(app), std::vector<std::string>{app});
  // Sessions are found by user through an index added beside the schema.
  EXPECT_EQ(raw(app)
                ->query_row(bg_,
                            "SELECT indexdef FROM pg_indexes WHERE schemaname=? AND "
                            "indexname='sessions_user'",
                            {schema})
                .value()[0]
                .as_text(),
            "CREATE INDEX sessions_user ON " + schema + ".sessions USING btree (app_user_id)");
  // So are the ledger history and unreported contexts.
  std::vector<std::string> added;
  for (const auto& row : raw(app)->query(bg_,
                                         "SELECT indexdef FROM pg_indexes WHERE schemaname=? AND "
                                         "indexname IN ('entitlement_operations_user',"
                                         "'ads_unreported') ORDER BY indexname",
                                         {schema})) {
    added.push_back(row[0].as_text());
  }
  EXPECT_EQ(added, (std::vector<std::string>{
                       "CREATE INDEX ads_unreported ON " + schema +
                           ".ad_contexts USING btree (created_at) WHERE (report_version = 0)",
                       "CREATE INDEX entitlement_operations_user ON " + schema +
                           ".entitlement_operations USING btree (app_user_id, operation_id)"}));

  // The same tables and columns, in the same order, as a new SQLite store.
  Columns pg;
  for (const auto& row : raw(app)->query(bg_,
                                         "SELECT table_name,column_name FROM "
                                         "information_schema.columns WHERE table_schema=? ORDER "
                                         "BY table_name,ordinal_position",
                                         {schema})) {
    pg[row[0].as_text()].push_back(row[1].as_text());
  }
  EXPECT_EQ(pg["schema_version"], (std::vector<std::string>{"id", "version"}));
  pg.erase("schema_version");
  testing::TempDir dir;
  auto lite = Open(bg_, dir.file("app.db"), app);
  Columns sqlite;
  for (const auto& table : lite->query(bg_,
                                       "SELECT name FROM sqlite_master WHERE type='table' AND "
                                       "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
    const std::string name = table[0].as_text();
    for (const auto& column :
         lite->query(bg_, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {name})) {
      sqlite[name].push_back(column[0].as_text());
    }
  }
  EXPECT_EQ(pg.size(), 21u);
  EXPECT_EQ(pg, sqlite);

  struct Type {
    const char* table;
    const char* column;
    const char* type;
  } types[] = {
      {"promotion_codes", "enabled", "boolean"}, {"code_commands", "enabled", "boolean"},
      {"code_commands", "id", "bigint"},         {"users", "created_at", "bigint"},
      {"instance_binding", "id", "bigint"},      {"ad_contexts", "report_version", "bigint"},
  };
  for (const auto& t : types) {
    auto row = raw(app)->query_row(bg_,
                                   "SELECT data_type FROM information_schema.columns WHERE "
                                   "table_schema=? AND table_name=? AND column_name=?",
                                   {schema, t.table, t.column});
    ASSERT_TRUE(row.has_value()) << t.table << "." << t.column;
    EXPECT_EQ((*row)[0].as_text(), t.type) << t.table << "." << t.column;
  }

  // The services' statements run as written.
  db->exec(bg_, "INSERT INTO promotion_codes(code,enabled,updated_at) VALUES(?,?,?)",
           {"c1", true, 5});
  db->exec(bg_, "INSERT INTO code_commands(app_id,code,enabled,digest) VALUES(?,?,?,?),(?,?,?,?)",
           {app, "c1", true, "d1", app, "c1", false, "d2"});
  auto rows = db->query(bg_, "SELECT id,enabled FROM code_commands ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].as_int(), 1);
  EXPECT_TRUE(rows[0][1].as_bool());
  EXPECT_EQ(rows[1][0].as_int(), 2);
  EXPECT_FALSE(rows[1][1].as_bool());

  // Write transactions hold the App's advisory lock; read-only ones do not.
  const char* held =
      "SELECT (classid::bigint<<32)|objid::bigint FROM pg_locks WHERE locktype='advisory' AND "
      "pid=pg_backend_pid()";
  with_transaction(*db, bg_, {}, [&](Tx& tx) {
    auto row = tx.query_row(bg_, held);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)[0].as_int(), lock_key(schema));
  });
  with_transaction(*db, bg_, {.read_only = true},
                   [&](Tx& tx) { EXPECT_FALSE(tx.query_row(bg_, held).has_value()); });

  // Opening again finds it current.
  db.reset();
  OpenPostgres(bg_, database_->url(), app);
  EXPECT_EQ(version(app), 4);
  EXPECT_EQ(raw(app)->query_row(bg_, "SELECT count(*) FROM code_commands").value()[0].as_int(), 2);
}

TEST_F(PostgresOpenTest, SchemaOfAnotherAppIsRefusedAndLeftAlone) {
  OpenPostgres(bg_, database_->url(), "app-a");
  auto db = raw("app-a");
  EXPECT_EQ(error_of([&] { migratePostgres(bg_, *db, SchemaName("app-a"), "app-b"); }),
            "database belongs to another app");
  EXPECT_EQ(bindings("app-a"), std::vector<std::string>{"app-a"});

  // The same through OpenPostgres, for a schema whose row names another App.
  db->exec(bg_, "UPDATE instance_binding SET app_id='app-b'");
  EXPECT_EQ(error_of([&] { OpenPostgres(bg_, database_->url(), "app-a"); }),
            "database belongs to another app");
  EXPECT_EQ(bindings("app-a"), std::vector<std::string>{"app-b"});
  EXPECT_EQ(version("app-a"), 4);
}

TEST_F(PostgresOpenTest, NewerSchemaIsRefused) {
  make_schema("app-new", 5);
  EXPECT_EQ(error_of([&] { OpenPostgres(bg_, database_->url(), "app-new"); }),
            "database schema is newer than this service");
  EXPECT_EQ(version("app-new"), 5);
  EXPECT_TRUE(bindings("app-new").empty());
}

TEST_F(PostgresOpenTest, OlderSchemaIsCompletedOrLeftAsItWas) {
  // A failing statement names its migration, and the whole attempt is undone.
  make_schema("app-old", 1);
  raw("app-old")->exec(bg_, "CREATE TABLE password_accounts(x BIGINT)");
  try {
    OpenPostgres(bg_, database_->url(), "app-old");
    ADD_FAILURE() << "opened";
  } catch (const base::WrappedError& e) {
    EXPECT_STREQ(e.what(), "migrate app schema 2: relation \"password_accounts\" already exists");
    EXPECT_THROW(std::rethrow_exception(e.inner()), PgError);
  }
  EXPECT_EQ(version("app-old"), 1);
  EXPECT_TRUE(raw("app-old")
                  ->query(bg_,
                          "SELECT 1 FROM information_schema.columns WHERE table_schema=? AND "
                          "table_name='sessions' AND column_name='credential_version'",
                          {SchemaName("app-old")})
                  .empty());

  raw("app-old")->exec(bg_, "DROP TABLE password_accounts");
  raw("app-old")->exec(bg_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','x',1)");
  OpenPostgres(bg_, database_->url(), "app-old");
  EXPECT_EQ(version("app-old"), 4);
  EXPECT_EQ(raw("app-old")->query_row(bg_, "SELECT state FROM users").value()[0].as_text(),
            "active");
}

TEST_F(PostgresOpenTest, SchemaThatCannotBeCreated) {
  raw("app-ro")->exec(
      bg_, "ALTER DATABASE " + database_->name() + " SET default_transaction_read_only=on");
  EXPECT_EQ(error_of([&] { OpenPostgres(bg_, database_->url(), "app-ro"); }),
            "create app schema: cannot execute CREATE SCHEMA in a read-only transaction");
}

TEST_F(PostgresOpenTest, SimultaneousOpensMigrateOnce) {
  constexpr int kOpeners = 4;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::string>> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return error_of([&] { OpenPostgres(bg_, database_->url(), "app-race"); });
    }));
  }
  go.set_value();
  // A second migration of the same schema would fail on existing tables.
  for (auto& opener : openers) EXPECT_EQ(opener.get(), "no error");
  EXPECT_EQ(version("app-race"), 4);
  EXPECT_EQ(bindings("app-race"), std::vector<std::string>{"app-race"});
}

// A database host that goes away without a word is noticed in seconds, not
// after the system's hours of keepalive silence.
TEST_F(PostgresOpenTest, ConnectionsNoticeADeadServer) {
  auto db = OpenPostgres(bg_, database_->url(), "app-one");
  auto tx = db->begin(bg_);  // holds a connection open
  EXPECT_TRUE(testing::notice_a_dead_peer_within(
      testing::connections_to(testing::pg_port(database_->url())), std::chrono::seconds(60)));
}

TEST_F(PostgresOpenTest, UnreachableDatabase) {
  std::string url = database_->url();
  const std::string missing =
      url.find("://") == std::string::npos
          ? url + " dbname=velkin_no_such_database"
          : url.replace(url.find(database_->name()), database_->name().size(),
                        "velkin_no_such_database");
  EXPECT_EQ(error_of([&] { OpenPostgres(bg_, missing, "app"); }), "PostgreSQL unavailable");

  // A caller that already gave up hears that, not that the server is down.
  auto [ctx, cancel] = bg_.with_cancel();
  cancel();
  EXPECT_THROW(OpenPostgres(ctx, database_->url(), "app"), base::ContextError);
}

TEST(PostgresOpen, ConfigurationAndReachability) {
  struct Case {
    const char* conninfo;
    const char* error;
  } cases[] = {
      {"postgres://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=5",
       "PostgreSQL unavailable"},
      {"host=127.0.0.1 port=1 dbname=postgres sslmode=disable", "PostgreSQL unavailable"},
      {"host=127.0.0.1 port", "invalid PostgreSQL configuration"},
      {"postgres://127.0.0.1/app?nosuchoption=1", "invalid PostgreSQL configuration"},
      {"postgres://user:secret@[::1/app", "invalid PostgreSQL configuration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { OpenPostgres(Context::background(), c.conninfo, "app"); }), c.error)
        << c.conninfo;
  }
}

}  // namespace
}  // namespace velkin::storage
