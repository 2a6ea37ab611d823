// The transfer program's command line: the order of its checks, each fixed
// message, and what a refused run leaves behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/postgres.h"
#include "storage/sqlite_open.h"
#include "support/paths.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::testing {
namespace {

// Put in VELKIN_TEST_TOKEN, the variable named by tokenEnv in every configuration these tests
// write.
const std::string kToken(40, 't');
// Every run that lacks a usable direction or confirmation ends with this one message.
const std::string kExplicit = "explicit direction and --offline-confirm are required";

std::string transfer() {
  return bin_dir() + "/velkin-app-transfer";
}

// A one-App local configuration whose store path data/app.db is relative, so it lands in the
// test's folder.
std::string local_config(const std::string& app = "demo") {
  return R"({"mode":"local","listen":"127.0.0.1:18080","databasePath":"data/app.db",)"
         R"("apps":[{"id":")" +
         app + R"(","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})";
}

class TransferCommand : public ::testing::Test {
 protected:
  // Runs the tool in the test's folder with the App's token set and the
  // PostgreSQL URL variable set to `url`.
  ProcessResult run(std::vector<std::string> args, const std::string& url = "") {
    // The token is always set. The URL variable is set only for a non-empty `url`, so "" tests the
    // case where it is unset.
    std::map<std::string, std::string> env{{"VELKIN_TEST_TOKEN", kToken}};
    if (!url.empty()) env["VELKIN_APP_DATABASE_URL"] = url;
    // Running in the temporary folder makes the default config.local.json and the relative
    // data/app.db resolve there.
    return run_process(transfer(), args, env, dir.path());
  }

  // The arguments of a confirmed run in `direction` with local.json.
  std::vector<std::string> confirmed(const std::string& direction) {
    // local.json is written on the first call and reused by later ones.
    if (!std::filesystem::exists(dir.file("local.json"))) dir.write("local.json", local_config());
    return {"-offline-confirm", "-direction", direction, "-config", dir.file("local.json")};
  }

  // Creates the App's SQLite store, bound to `app`.
  void make_store(const std::string& app = "demo") {
    // The handle is dropped at once so that the tool can open the file.
    storage::Open(ctx, dir.file("data/app.db"), app).reset();
  }

  base::Context ctx = base::Context::background();
  TempDir dir;
};

// A refusal exits with status 1, writes only the exact message and a newline to stderr, and writes
// nothing to stdout.
void expect_failure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << message;
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(TransferCommand, DirectionAndConfirmationAreCheckedBeforeTheConfiguration) {
  // Refused cases: no flags, a direction without confirmation, confirmation explicitly false,
  // confirmation without a direction, a direction with a trailing space, an upper-case direction
  // given with double-dash flags, and a repeated -direction.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-direction", "sqlite-to-postgres"},
      {"-direction=postgres-to-sqlite", "-offline-confirm=false"},
      {"-offline-confirm"},
      {"-offline-confirm", "-direction", "sqlite-to-postgres "},
      {"--offline-confirm", "--direction", "SQLITE-TO-POSTGRES"},
      {"-offline-confirm", "-direction", "postgres-to-sqlite", "-direction", "both"},
  };
  for (const auto& args : cases) {
    // No configuration file exists: it is never read.
    expect_failure(run(args), kExplicit);
  }
}

// Version and help both exit 0: the version goes to stdout and the usage text to stderr.
TEST_F(TransferCommand, FlagsAndUsage) {
  // --version wins even over an invalid direction, which would otherwise be refused.
  auto version = run({"--version", "-direction=nowhere"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.6.6\n");

  auto help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "Usage of " + transfer() +
                          ":\n"
                          "  -config string\n"
                          "    \tsingle app configuration (default \"config.local.json\")\n"
                          "  -database-url-env string\n"
                          "    \tPostgreSQL URL environment variable (default "
                          "\"VELKIN_APP_DATABASE_URL\")\n"
                          "  -direction string\n"
                          "    \tsqlite-to-postgres or postgres-to-sqlite\n"
                          "  -offline-confirm\n"
                          "    \tconfirm app, SDK, public routes, callbacks and workers are "
                          "stopped for this app\n"
                          "  -version\n"
                          "    \tprint version\n");

  // An unknown flag exits with 2, not the 1 used for refusals. Only the first line of stderr is
  // compared.
  auto bad = run({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -nope");
}

TEST_F(TransferCommand, RefusalsBeforeAnyStoreIsOpened) {
  dir.write(
      "central.json",
      R"({"mode":"central","listen":"127.0.0.1:18080","databaseUrlEnv":"VELKIN_APP_DATABASE_URL",)"
      R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})");
  // A file cut off mid-object fails to parse.
  dir.write("bad.json", "{\"mode\":");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case fails at a later check than the previous one: missing default config, unparsable
  // config, central mode, then a local SQLite source that is absent.
  const Case cases[] = {
      {{"-offline-confirm", "-direction", "sqlite-to-postgres"},
       "open config.local.json: no such file or directory"},
      {{"-offline-confirm", "-direction", "sqlite-to-postgres", "-config", dir.file("bad.json")},
       "invalid App service configuration"},
      {{"-offline-confirm", "-direction", "postgres-to-sqlite", "-config",
        dir.file("central.json")},
       "one-App local configuration required"},
      {confirmed("sqlite-to-postgres"), "SQLite source must exist"},
  };
  // Port 1 has no listener, so any of these runs that tried to connect would fail with a different
  // message.
  for (const auto& c : cases) expect_failure(run(c.args, "postgres://127.0.0.1:1/none"), c.message);
  // None of the refused runs created the data folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));

  // With data/app.db now present, copying into SQLite is refused because the destination must not
  // already exist.
  make_store();
  expect_failure(run(confirmed("postgres-to-sqlite"), "postgres://127.0.0.1:1/none"),
                 "SQLite destination must be a new file");
}

TEST_F(TransferCommand, StoreErrors) {
  // The store is bound to App "other" while local.json names "demo".
  make_store("other");
  expect_failure(run(confirmed("sqlite-to-postgres"), "postgres://127.0.0.1:1/none"),
                 "database belongs to another App");
  std::filesystem::remove_all(dir.file("data"));
  make_store();
  // The URL is unset (run skips ""), unreachable, or has an invalid percent escape; all three give
  // the same message.
  for (const std::string url : {"", "postgres://127.0.0.1:1/none", "postgres://%zz"}) {
    expect_failure(run(confirmed("sqlite-to-postgres"), url),
                   "cannot initialize PostgreSQL app storage");
  }
  // The -database-url-env flag points at a variable that is unset, so the URL given in
  // VELKIN_APP_DATABASE_URL is not used.
  auto other_env = confirmed("sqlite-to-postgres");
  other_env.insert(other_env.end(), {"-database-url-env", "NOT_SET_ANYWHERE"});
  expect_failure(run(other_env, "postgres://127.0.0.1:1/none"),
                 "cannot initialize PostgreSQL app storage");
}

class TransferCommandPostgres : public TransferCommand {
 protected:
  void SetUp() override {
    // These tests need a live PostgreSQL and are skipped without one.
    if (test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    database = std::make_unique<TestDatabase>();
  }

  // Counts the schemas named vkn_…; the backslash makes the underscore literal instead of a LIKE
  // wildcard.
  std::int64_t app_schemas() {
    storage::PgSettings settings;
    settings.conninfo = database->url();
    auto db = storage::ConnectPostgres(settings);
    return db->query_row(ctx, "SELECT COUNT(*) FROM pg_namespace WHERE nspname LIKE 'vkn\\_%'")
        .value()[0]
        .as_int();
  }

  std::unique_ptr<TestDatabase> database;
};

// A wrong App id or URL must not pass as a copy of nothing: the source
// schema must be there, and looking for it creates neither it nor the
// SQLite file.
TEST_F(TransferCommandPostgres, PostgresSourceMustExist) {
  expect_failure(run(confirmed("postgres-to-sqlite"), database->url()),
                 "PostgreSQL source must exist");
  EXPECT_EQ(app_schemas(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));

  // A schema for another App now exists, yet a run for "demo" is still refused. The count stays at
  // 1, so the lookup created nothing.
  storage::OpenPostgres(ctx, database->url(), "other")->close();
  expect_failure(run(confirmed("postgres-to-sqlite"), database->url()),
                 "PostgreSQL source must exist");
  EXPECT_EQ(app_schemas(), 1);
}

TEST_F(TransferCommandPostgres, CopiesBothWaysAndRefusesAFilledDestination) {
  make_store();
  {
    auto db = storage::Open(ctx, dir.file("data/app.db"), "demo");
    db->exec(ctx, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('dm1','demo',1)");
  }
  auto there = run(confirmed("sqlite-to-postgres"), database->url());
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_EQ(there.err, "");
  ASSERT_EQ(there.out.back(), '\n');
  EXPECT_EQ(there.out.find('\n'), there.out.size() - 1) << "one line";
  // rfind with position 0 only matches at the start, so this checks the report's opening keys in
  // order and the first table's empty count and hash prefix.
  EXPECT_EQ(there.out.rfind(R"({"appId":"demo","direction":"sqlite-to-postgres","tables":{)"
                            R"("account_operations":{"rows":0,"sha256":"e3b0c442)",
                            0),
            0u)
      << there.out;
  EXPECT_NE(there.out.find(R"("users":{"rows":1,"sha256":")"), std::string::npos);
  // The report's last 19 characters close the tables object and state that verification passed.
  EXPECT_EQ(there.out.substr(there.out.size() - 19), "},\"verified\":true}\n");

  // A second copy is refused because the users table already holds the row copied before.
  expect_failure(run(confirmed("sqlite-to-postgres"), database->url()),
                 "destination table users must be empty");

  // Moving the SQLite folder aside makes the destination a new file.
  std::filesystem::rename(dir.file("data"), dir.file("before"));
  auto back = run(confirmed("postgres-to-sqlite"), database->url());
  ASSERT_EQ(back.status, 0) << back.err;
  // Only the part from "tables" on is compared, since the header names a different direction.
  const auto tables = [](const std::string& out) { return out.substr(out.find("\"tables\"")); };
  EXPECT_EQ(tables(back.out), tables(there.out));
  EXPECT_NE(back.out.find(R"("direction":"postgres-to-sqlite")"), std::string::npos);
}

// A copy into a new SQLite file that does not finish (interrupted,
// terminated, out of room, killed outright) leaves no store at the path: an
// agent started on one would serve an empty App. What a killed run left
// goes with the next run, which completes.
TEST_F(TransferCommandPostgres, AnUnfinishedCopyLeavesNoStoreAtTheDestination) {
  {
    // Creates the demo schema so that the bulk insert below has a users table to fill.
    storage::OpenPostgres(ctx, database->url(), "demo")->close();
    storage::PgSettings settings;
    settings.conninfo = database->url();
    // Enough rows that the copy takes a good while.
    storage::ConnectPostgres(settings)->exec(
        ctx, "INSERT INTO " + storage::SchemaName("demo") +
                 ".users(app_user_id,app_id,created_at) "
                 "SELECT 'dm'||g,'demo',g FROM generate_series(1,60000) g");
  }
  const std::string data = dir.file("data");
  const std::map<std::string, std::string> env{{"VELKIN_TEST_TOKEN", kToken},
                                               {"VELKIN_APP_DATABASE_URL", database->url()}};
  auto cases = cut_short_runs();
  // A kill leaves leftovers that are never cleaned up. Putting it last means they are what the
  // final run finds.
  cases.push_back({"kill", SIGKILL, {}, -1});  // last: its files stay for the next run
  for (const auto& c : cases) {
    const auto r = run_signalled(transfer(), confirmed("postgres-to-sqlite"), env, dir.path(), data,
                                 c.signal, c.in_child);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    // No case leaves app.db behind, so an agent would not start on a partial store.
    EXPECT_FALSE(std::filesystem::exists(data + "/app.db")) << c.what;
    // Runs that were only signalled must also clean up every temporary file. A killed run cannot,
    // so its folder is not checked.
    if (c.signal != SIGKILL) {
      EXPECT_EQ(names_in(data), std::set<std::string>{}) << c.what;
    }
  }
  // The full copy succeeds despite the killed run's leftovers, and afterwards only app.db remains.
  auto done = run(confirmed("postgres-to-sqlite"), database->url());
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find(R"("users":{"rows":60000,)"), std::string::npos) << done.out;
  EXPECT_EQ(names_in(data), std::set<std::string>{"app.db"});
}

// A destination that stores other values than it was given is found out by
// the re-read, after the commit: the copied rows stay for the operator.
TEST_F(TransferCommandPostgres, DestinationThatDiffersFailsVerification) {
  make_store();
  {
    auto db = storage::Open(ctx, dir.file("data/app.db"), "demo");
    db->exec(ctx, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('dm1','demo',1)");
  }
  const std::string schema = storage::SchemaName("demo");
  auto central = storage::OpenPostgres(ctx, database->url(), "demo");
  // The trigger adds 1 to created_at on every insert, so the source value 1 is stored as 2 and the
  // re-read after the copy finds a mismatch.
  central->exec(ctx, "CREATE FUNCTION " + schema +
                         ".shift() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN NEW.created_at := NEW.created_at + 1; RETURN NEW; END$$");
  central->exec(ctx, "CREATE TRIGGER shift BEFORE INSERT ON " + schema +
                         ".users FOR EACH ROW EXECUTE FUNCTION " + schema + ".shift()");
  expect_failure(run(confirmed("sqlite-to-postgres"), database->url()),
                 "destination verification failed; keep routes stopped");
  // The failed verification does not undo the commit: the shifted row is still there.
  EXPECT_EQ(central->query_row(ctx, "SELECT created_at FROM users").value()[0].as_int(), 2);
}

}  // namespace
}  // namespace velkin::testing
