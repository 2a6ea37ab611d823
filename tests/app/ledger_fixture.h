#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "accounts_fixture.h"
#include "storage/postgres.h"
#include "support/ledger_app.h"
#include "support/postgres.h"

namespace velkin::app {

// The App "demo" with the fields, scenes and placements of
// testing::ledger_app(), served by a Service on SQLite or, after
// `on_postgres()`, on a private PostgreSQL database of the test server.
class LedgerTest : public AccountsTest {
 protected:
  static config::App ledger_app() { return testing::ledger_app(make_app()); }

  // Moves the test to a fresh PostgreSQL database, made with `options`;
  // skips without a server.
  void on_postgres(const std::string& options = "") {
    if (testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    pg_ = std::make_unique<testing::TestDatabase>(options);
    db_ = storage::OpenPostgres(ctx_, pg_->url(), "demo");
  }

  // The service on the current store, fields bound.
  std::unique_ptr<Service> ledger(config::App a = ledger_app()) {
    auto s = service(std::move(a));
    s->ledger.BindFields(ctx_);
    return s;
  }

  // A new active player, written straight into the store.
  std::string player(const std::string& id) {
    db_->exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES(?,'demo',0)", {id});
    return id;
  }

  std::string scalar(std::string_view sql, const storage::Params& params = {}) {
    auto row = db_->query_row(ctx_, sql, params);
    if (!row) return "";
    const auto& v = (*row)[0];
    if (v.is_null()) return "NULL";
    if (std::holds_alternative<std::string>(v.raw())) return v.as_text();
    return std::to_string(v.as_int());
  }

  void TearDown() override {
    // The database goes before the base's store handle would close.
    if (pg_) db_->close();
  }

  std::unique_ptr<testing::TestDatabase> pg_;
};

}  // namespace velkin::app
