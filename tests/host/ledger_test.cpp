#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "config/config.h"
#include "served_host.h"
#include "support/errors.h"
#include "support/http_client.h"
#include "support/ledger_app.h"
#include "support/temp_dir.h"

namespace velkin::host {
namespace {

using velkin::testing::http_request;
using velkin::testing::HttpResult;

const std::string kToken(40, 't');
const std::string kManagement(40, 'm');

// The agent's host for testing::ledger_app() on a loopback socket.
class LedgerHost : public ::testing::Test {
 protected:
  config::Config local(const config::App& a) {
    config::Config cfg;
    cfg.mode = "local";
    cfg.listen = "127.0.0.1:0";
    cfg.database_path = dir.file("data/app.db");
    cfg.apps = {a};
    return cfg;
  }

  static config::App app() {
    config::App a;
    a.id = "demo";
    a.prefix = "dm";
    a.token = kToken;
    a.management_token = kManagement;
    a.session_hours = 24;
    a.requests_per_minute = 6000;
    return velkin::testing::ledger_app(a);
  }

  HttpResult post(const std::string& path, const std::string& token, const std::string& body) {
    return http_request(
        "127.0.0.1", served.port(), "POST", "/v1/apps/demo" + path,
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body);
  }

  velkin::testing::TempDir dir;
  ServedHost served;
};

TEST_F(LedgerHost, FieldDefinitionsAreBoundBeforeTheAppServes) {
  served.start(local(app()));
  served.host->tenant("demo")->service->db->exec(
      base::Context::background(),
      "INSERT INTO users(app_user_id,app_id,created_at) VALUES('dm1','demo',0)");
  const std::string grant = R"({"appUserId":"dm1","scene":"daily","operationId":"g1"})";
  EXPECT_EQ(post("/management/entitlements/grant", kToken, grant).status, 401);
  const HttpResult r = post("/management/entitlements/grant", kManagement, grant);
  EXPECT_EQ(r.status, 200) << r.body;
  served.stop();

  config::App changed = app();
  changed.entitlement_fields["coins"].max_balance = 101;
  EXPECT_EQ(velkin::testing::error_of(
                [&] { Host::New(base::Context::background(), "0.6.6", local(changed)); }),
            "entitlement field definition cannot change without migration");
}

}  // namespace
}  // namespace velkin::host
