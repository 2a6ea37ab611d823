#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "storage/migrations.h"
#include "storage/postgres.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_open.h"
#include "support/busy_connections.h"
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
  // So are the ledger history (in byte order of the IDs), unreported contexts and undelivered
  // events.
  std::vector<std::string> added;
  for (const auto& row : raw(app)->query(bg_,
                                         "SELECT indexdef FROM pg_indexes WHERE schemaname=? AND "
                                         "indexname IN ('entitlement_operations_user',"
                                         "'ads_unreported','events_undelivered') ORDER BY "
                                         "indexname",
                                         {schema})) {
    added.push_back(row[0].as_text());
  }
  EXPECT_EQ(added,
            (std::vector<std::string>{
                "CREATE INDEX ads_unreported ON " + schema +
                    ".ad_contexts USING btree (created_at) WHERE (report_version = 0)",
                "CREATE INDEX entitlement_operations_user ON " + schema +
                    ".entitlement_operations USING btree (app_user_id, operation_id COLLATE \"C\")",
                "CREATE INDEX events_undelivered ON " + schema +
                    ".events USING btree (app_id) WHERE (state <> 'delivered'::text)"}));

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

// App stores that draw on the process-wide set of connections, for tests
// of reuse across Apps.
class SharedConnectionsTest : public PostgresOpenTest {
 protected:
  void SetUp() override {
    PostgresOpenTest::SetUp();
    if (IsSkipped()) return;
    PgSettings s;
    s.conninfo = database_->url();
    s.max_idle = 1;
    watcher_ = ConnectPostgres(s);
  }

  void TearDown() override {
    if (limited_) set_shared_connection_limits(16, 16);
  }

  // Bounds for the Apps opened after the call; the defaults come back after
  // the test.
  void shared_limits(int idle, int total, std::chrono::milliseconds grace) {
    set_shared_connection_limits(idle, total, grace);
    limited_ = true;
  }

  void open_apps(int count) {
    for (int i = 0; i < count; ++i) {
      ids_.push_back("app-" + std::to_string(i));
      apps_.push_back(OpenPostgres(bg_, database_->url(), ids_.back()));
    }
  }

  // Sessions of this database other than the watcher's own, optionally only
  // those running a statement that contains `marker`.
  std::int64_t sessions(const std::string& marker = "") {
    return watcher_
        ->query_row(bg_,
                    "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                    "pid<>pg_backend_pid() AND backend_type='client backend' AND "
                    "(?='' OR (state='active' AND position(? in query)>0))",
                    {marker, marker})
        .value()[0]
        .as_int();
  }

  std::int64_t backend(Db& db) {
    return db.query_row(bg_, "SELECT pg_backend_pid()").value()[0].as_int();
  }

  // Runs `work(thread)` on `threads` threads while sampling sessions(marker)
  // every few milliseconds; returns the highest count seen.
  std::int64_t peak_while(int threads, const std::function<void(int)>& work,
                          const std::string& marker = "") {
    std::atomic<bool> done{false};
    std::int64_t peak = 0;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, sessions(marker));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(work, t);
    for (auto& w : workers) w.join();
    done = true;
    sampler.join();
    return peak;
  }

  bool limited_ = false;
  std::unique_ptr<Db> watcher_;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<Db>> apps_;
};

// Many Apps' reads, writes, failed and cancelled statements interleaved on
// the shared connections: every row lands in, and every read sees, only the
// schema of the App that ran it.
TEST_F(SharedConnectionsTest, EachAppRunsOnlyInItsOwnSchema) {
  constexpr int kApps = 10;
  constexpr int kThreads = 6;
  constexpr int kRounds = 120;
  open_apps(kApps);
  for (auto& db : apps_) db->exec(bg_, "CREATE TABLE probe(app TEXT NOT NULL)");
  std::vector<std::atomic<int>> written(kApps);
  // Counted per kind of round, so that a failure names what went wrong.
  std::array<std::atomic<int>, 6> wrong{};
  auto round = [&](int thread, int r) {
    const int i = (thread * 7 + r * 3) % kApps;
    Db& db = *apps_[i];
    const std::string& id = ids_[i];
    const std::string schema = SchemaName(id);
    const int kind = (thread + r) % 6;
    auto expect = [&](bool ok) {
      if (!ok) ++wrong[kind];
    };
    switch (kind) {
      case 0:
        with_transaction(db, bg_, {}, [&](Tx& tx) {
          tx.exec(bg_, "INSERT INTO probe(app) VALUES(?)", {id});
          expect(tx.query_row(bg_, "SELECT current_schema()").value()[0].as_text() == schema);
        });
        ++written[i];
        break;
      case 1:
        expect(db.query_row(bg_, "SELECT count(*) FROM probe WHERE app<>?", {id})
                   .value()[0]
                   .as_int() == 0);
        break;
      case 2:
        with_transaction(db, bg_, {.read_only = true}, [&](Tx& tx) {
          expect(tx.query_row(bg_, "SELECT current_schema()").value()[0].as_text() == schema);
        });
        break;
      case 3:
        // A transaction that fails takes its session settings with it.
        expect(error_of([&] {
                 with_transaction(db, bg_, {}, [&](Tx& tx) {
                   tx.exec(bg_, "INSERT INTO probe(app) VALUES(?)", {id});
                   tx.exec(bg_, "SELECT * FROM no_such_table");
                 });
               }) != "no error");
        break;
      case 4:
        db.exec(bg_, "INSERT INTO probe(app) VALUES(?)", {id});
        ++written[i];
        break;
      case 5:
        if (r % 4 == 0) {
          auto [ctx, cancel] = bg_.with_timeout(std::chrono::milliseconds(20));
          // Long enough that only a cancel can end it, even on a starved machine.
          expect(error_of([&] { db.query(ctx, "SELECT pg_sleep(10)"); }) != "no error");
        } else {
          expect(db.query_row(bg_, "SELECT current_schema()").value()[0].as_text() == schema);
        }
        break;
    }
  };
  peak_while(kThreads, [&](int t) {
    for (int r = 0; r < kRounds; ++r) round(t, r);
  });
  for (int kind = 0; kind < 6; ++kind) EXPECT_EQ(wrong[kind], 0) << "round kind " << kind;
  for (int i = 0; i < kApps; ++i) {
    const std::string table = SchemaName(ids_[i]) + ".probe";
    EXPECT_EQ(watcher_->query_row(bg_, "SELECT count(*) FROM " + table + " WHERE app=?", {ids_[i]})
                  .value()[0]
                  .as_int(),
              written[i].load())
        << ids_[i];
    EXPECT_EQ(watcher_->query_row(bg_, "SELECT count(*) FROM " + table + " WHERE app<>?", {ids_[i]})
                  .value()[0]
                  .as_int(),
              0)
        << ids_[i];
  }
}

// A statement prepared on a connection stays right when its table changes
// under it: the next run after a failure prepares it again.
TEST_F(SharedConnectionsTest, APreparedStatementFollowsItsTable) {
  open_apps(1);
  Db& db = *apps_[0];
  db.exec(bg_, "CREATE TABLE probe(a TEXT)");
  db.exec(bg_, "INSERT INTO probe VALUES(?)", {"x"});
  const std::string select = "SELECT * FROM probe WHERE a=?";
  EXPECT_EQ(db.query(bg_, select, {"x"}).front().size(), 1u);
  watcher_->exec(bg_, "ALTER TABLE " + SchemaName(ids_[0]) + ".probe ADD COLUMN b TEXT");
  try {
    db.query(bg_, select, {"x"});
  } catch (const PgError&) {
    // The server may refuse the old plan once.
  }
  EXPECT_EQ(db.query(bg_, select, {"x"}).front().size(), 2u);
}

// A connection that a cancel or the server broke is closed, never handed to
// the next caller of any App.
TEST_F(SharedConnectionsTest, BrokenConnectionsAreNeverHandedOut) {
  open_apps(2);
  Db& one = *apps_[0];
  Db& two = *apps_[1];
  const std::pair<const char*, std::function<void(std::int64_t)>> breaks[] = {
      {"backend killed",
       [&](std::int64_t pid) {
         watcher_->query(bg_, "SELECT pg_terminate_backend(?::int,5000)", {pid});
       }},
      {"statement cancelled",
       [&](std::int64_t) {
         auto [ctx, cancel] = bg_.with_timeout(std::chrono::milliseconds(50));
         EXPECT_THROW(one.query(ctx, "SELECT pg_sleep(5)"), base::ContextError);
       }},
      {"transaction cancelled",
       [&](std::int64_t) {
         auto [ctx, cancel] = bg_.with_timeout(std::chrono::milliseconds(50));
         auto tx = one.begin(bg_);
         EXPECT_THROW(tx->query(ctx, "SELECT pg_sleep(5)"), base::ContextError);
       }},
  };
  for (const auto& [name, brk] : breaks) {
    SCOPED_TRACE(name);
    const std::int64_t pid = backend(one);  // the only connection, idle again
    brk(pid);
    for (Db* db : {&two, &one}) {
      EXPECT_NE(backend(*db), pid);
      EXPECT_EQ(db->query_row(bg_, "SELECT 1").value()[0].as_int(), 1);
    }
  }
}

// Under load the server never sees more than 4 sessions of one App, nor more
// than the process-wide bound of all; at rest only the idle bound remains.
TEST_F(SharedConnectionsTest, PerAppAndProcessBoundsHoldUnderLoad) {
  shared_limits(3, 6, std::chrono::milliseconds(200));
  open_apps(8);
  std::atomic<int> failures{0};
  auto sleep_in = [&](Db& db, const char* statement, bool write) {
    try {
      with_transaction(db, bg_, {.read_only = !write}, [&](Tx& tx) { tx.query(bg_, statement); });
    } catch (...) {
      ++failures;
    }
  };
  // One App asked by 10 callers at once: 4 sessions, never more.
  const auto one_app = peak_while(
      10,
      [&](int t) {
        for (int r = 0; r < 4; ++r) sleep_in(*apps_[0], "SELECT pg_sleep(0.05)", t % 5 == 0);
      },
      "pg_sleep(0.05)");
  EXPECT_LE(one_app, 4);
  EXPECT_GE(one_app, 2);
  // Eight Apps asked by 16 callers: the process-wide bound.
  const auto all_apps = peak_while(16, [&](int t) {
    for (int r = 0; r < 6; ++r) sleep_in(*apps_[(t + r) % 8], "SELECT pg_sleep(0.02)", r % 2 == 0);
  });
  EXPECT_LE(all_apps, 6);
  EXPECT_GE(all_apps, 4);
  EXPECT_EQ(failures, 0);
  std::int64_t at_rest = 0;
  for (int i = 0; i < 100 && (at_rest = sessions()) > 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(at_rest, 3);
}

// Connections beyond the idle bound serve one busy moment after another
// without new sessions, and close once the process has been quiet for the
// grace.
TEST_F(SharedConnectionsTest, SurplusConnectionsOutlastABurstThenClose) {
  shared_limits(1, 3, std::chrono::seconds(3));
  open_apps(3);
  const auto burst = [&] {
    std::vector<std::thread> callers;
    for (auto& app : apps_) {
      callers.emplace_back([&] {
        with_transaction(*app, bg_, {}, [&](Tx& tx) { tx.query(bg_, "SELECT pg_sleep(0.2)"); });
      });
    }
    for (auto& c : callers) c.join();
  };
  const auto pids = [&] {
    std::set<std::int64_t> out;
    for (const auto& row : watcher_->query(bg_,
                                           "SELECT pid FROM pg_stat_activity WHERE "
                                           "datname=current_database() AND pid<>pg_backend_pid() "
                                           "AND backend_type='client backend'")) {
      out.insert(row[0].as_int());
    }
    return out;
  };
  burst();
  const auto first = pids();
  EXPECT_EQ(first.size(), 3u);
  burst();
  EXPECT_EQ(pids(), first);
  const auto quiet = std::chrono::steady_clock::now();
  std::int64_t left = 0;
  while ((left = sessions()) > 1 &&
         std::chrono::steady_clock::now() - quiet < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::seconds(2));
}

// An App's writers queue in the process: at most one of its connections
// waits for the advisory lock, and a reader finds a connection at once.
TEST_F(SharedConnectionsTest, WritersQueueInTheProcessAndReadersPass) {
  open_apps(1);
  Db& db = *apps_[0];
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&] {
      with_transaction(db, bg_, {}, [&](Tx& tx) { tx.query(bg_, "SELECT pg_sleep(0.1)"); });
    });
  }
  std::chrono::milliseconds worst{0};
  std::int64_t lock_waits = 0;
  std::thread reader([&] {
    while (writing) {
      const auto start = std::chrono::steady_clock::now();
      db.query(bg_, "SELECT 1");
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start));
      lock_waits = std::max(
          lock_waits,
          watcher_
              ->query_row(bg_,
                          "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() "
                          "AND wait_event_type='Lock' AND wait_event='advisory'")
              .value()[0]
              .as_int());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(lock_waits, 0);
  EXPECT_LT(worst, std::chrono::milliseconds(300));
}

// Four Apps' long statements can take every connection the process shares
// among its Apps. Another App's caller then waits for one only as long as
// its Context lasts, whatever it asked for, and is served once one is free.
TEST_F(SharedConnectionsTest, AWaitForASharedConnectionEndsWithTheCallersContext) {
  constexpr int kShared = 16;  // the default bound of the process
  constexpr auto kWait = std::chrono::milliseconds(300);
  constexpr auto kMargin = std::chrono::milliseconds(1500);
  open_apps(5);
  testing::BusyConnections holders({apps_[0].get(), apps_[1].get(), apps_[2].get(), apps_[3].get()},
                                   kShared, "SELECT pg_sleep(60) /* holder */");
  for (int i = 0; i < 2000 && sessions("holder") < kShared; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sessions("holder"), kShared);

  Db& waiting = *apps_[4];
  const std::pair<const char*, std::function<void(const Context&)>> calls[] = {
      {"statement", [&](const Context& ctx) { waiting.query(ctx, "SELECT 1"); }},
      {"write transaction", [&](const Context& ctx) { waiting.begin(ctx); }},
      {"read-only transaction",
       [&](const Context& ctx) { waiting.begin(ctx, {.read_only = true}); }},
      {"a new App's opening",
       [&](const Context& ctx) { OpenPostgres(ctx, database_->url(), "new"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = bg_.with_timeout(kWait);
    const auto start = std::chrono::steady_clock::now();
    try {
      call(ctx);
      ADD_FAILURE() << "got a connection beyond the bound";
    } catch (const base::ContextError& e) {
      EXPECT_EQ(e.kind(), base::ContextError::Kind::DeadlineExceeded);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait + kMargin);
  }
  EXPECT_EQ(sessions("holder"), kShared);

  holders.release();
  auto [ctx, cancel] = bg_.with_timeout(std::chrono::seconds(20));
  EXPECT_EQ(waiting.query_row(ctx, "SELECT 1").value()[0].as_int(), 1);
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
