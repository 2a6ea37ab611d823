#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "storage/postgres.h"
#include "support/postgres.h"

namespace velkin::host::testing {

// A 40-character secret made of one letter.
inline std::string secret(char c) {
  return std::string(40, c);
}

// An App as Load completes it: defaults applied, the token in place.
inline config::App make_app(const std::string& id, const std::string& prefix, char token) {
  config::App a;
  a.id = id;
  a.prefix = prefix;
  a.token_env = "TOKEN_" + id;
  a.token = secret(token);
  a.session_hours = 24;
  a.requests_per_minute = 6000;
  return a;
}

inline void bind_platform(config::App& a, const std::string& machine, std::int64_t application) {
  a.platform_url = "https://platform.example";
  a.platform_machine_id = machine;
  a.platform_application_id = application;
}

// A private PostgreSQL database per test and a plain pool on it for looking
// at and changing what the code under test wrote. Skips without a server.
class CentralDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (velkin::testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    database = std::make_unique<velkin::testing::TestDatabase>();
    storage::PgSettings settings;
    settings.conninfo = url();
    admin = storage::ConnectPostgres(settings);
  }

  void TearDown() override {
    if (admin) admin->close();
  }

  std::string url() const { return database->url(); }

  void sql(const std::string& statement, const storage::Params& params = {}) {
    admin->exec(ctx, statement, params);
  }

  // The first column of the first row as text; "NULL" for NULL, "" when no row.
  std::string scalar(const std::string& query, const storage::Params& params = {}) {
    auto row = admin->query_row(ctx, query, params);
    if (!row) return "";
    return (*row)[0].is_null() ? "NULL" : (*row)[0].as_text();
  }

  // Every registry row and credential as text, to tell whether anything changed.
  std::string snapshot() {
    std::string out;
    for (const auto& row :
         admin->query(ctx,
                      "SELECT concat_ws('|',app_id,COALESCE(machine_id,'NULL'),"
                      "COALESCE(platform_id::text,'NULL'),config_digest,enabled::text,"
                      "COALESCE(prefix,'NULL')) FROM velkin_app_control.apps ORDER BY app_id")) {
      out += row[0].as_text() + "\n";
    }
    for (const auto& row : admin->query(ctx,
                                        "SELECT token_hash||'|'||app_id FROM "
                                        "velkin_app_control.credentials ORDER BY token_hash")) {
      out += row[0].as_text() + "\n";
    }
    return out;
  }

  bool schema_exists(const std::string& app_id) {
    return scalar("SELECT count(*)::text FROM information_schema.schemata WHERE schema_name=?",
                  {storage::SchemaName(app_id)}) == "1";
  }

  base::Context ctx = base::Context::background();
  std::unique_ptr<velkin::testing::TestDatabase> database;
  std::unique_ptr<storage::Db> admin;
};

}  // namespace velkin::host::testing
