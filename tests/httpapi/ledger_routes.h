#pragma once

#include <string>

#include "app_routes.h"
#include "support/ledger_app.h"

namespace velkin::httpapi {

// The App routes of testing::ledger_app() with its fields bound.
class LedgerRoutesTest : public AppRoutesTest {
 protected:
  void SetUp() override {
    service_ = std::make_shared<app::Service>(db_, testing::ledger_app(make_app()), clock_);
    service_->ledger.BindFields(ctx_);
    router_ = New(service_, "0.6.6", "local");
  }

  // A new active player, written straight into the store.
  std::string player(const std::string& id) {
    db_->exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES(?,'demo',0)", {id});
    return id;
  }
};

}  // namespace velkin::httpapi
