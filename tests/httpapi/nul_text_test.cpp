// Text holding U+0000 gets one answer on both stores and writes nothing: in
// a body field it is an invalid request; as a path ID or cursor it names
// nothing that can exist. PostgreSQL text cannot hold it, so without these
// answers the service failed such requests as store failures while the agent
// stored the text.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/ads.h"
#include "app/claim.h"
#include "app/entitlements.h"
#include "app_routes.h"
#include "base/crypto.h"
#include "httpapi/callback.h"
#include "storage/postgres.h"
#include "storage/transfer.h"
#include "support/ledger_app.h"
#include "support/postgres.h"
#include "transport/signature.h"

namespace velkin::httpapi {
namespace {

const std::string kPlatformSecret(32, 's');

// The ledger App "demo" with a WeChat login and a platform, on the store the
// parameter names ("sqlite" or "postgres"), holding one player "ab1" with a
// balance, an ad context, a registered code and a confirmed claim.
class NulText : public AppRoutesTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      if (testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
      pg_ = std::make_unique<testing::TestDatabase>();
      db_ = storage::OpenPostgres(ctx_, pg_->url(), "demo");
    }
    config::App a = testing::ledger_app(make_app());
    a.login_methods = {"password", "wechat"};
    a.miniapp_login["wechat"] = {"wx0123456789", "WECHAT_SECRET", "miniapp", std::string(16, 'w')};
    a.platform_url = "https://platform.test";
    a.platform_machine_id = "machine-7";
    a.platform_application_id = 42;
    a.platform_secret = kPlatformSecret;
    service_ = std::make_shared<app::Service>(db_, a, clock_);
    service_->ledger.BindFields(ctx_);
    router_ = New(service_, "0.6.6", "local");

    db_->exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('ab1','demo',0)");
    service_->ledger.Grant(ctx_, "ab1", "daily", "manual:g0");
    ad_ = service_->ads.CreateAd(ctx_, "ab1", "level_end", "k0").context_id;
    service_->promotions.RegisterCode(ctx_, "CODE-1", true);
    const std::string claim = service_->promotions.Reserve(ctx_, "ab1", "CODE-1", "c0").id;
    service_->promotions.Confirm(ctx_, claim);
  }

  void TearDown() override {
    if (pg_) db_->close();
  }

  // The platform's code push of `body`, signed as the platform signs it.
  net::Response push(const std::string& body) {
    net::Request r;
    r.method = "POST";
    r.body = body;
    transport::Signed(r.headers, kPlatformSecret, "machine-7", "self_app", "", body, *clock_);
    net::Response response;
    Callback(r, response, *service_);
    return response;
  }

  // Rows per App table.
  std::map<std::string, std::int64_t> rows() {
    std::map<std::string, std::int64_t> out;
    for (const std::string& table : storage::transfer_tables()) {
      out[table] = count("SELECT COUNT(*) FROM " + table);
    }
    return out;
  }

  std::unique_ptr<testing::TestDatabase> pg_;
  std::string ad_;
};

TEST_P(NulText, IsRefusedOrFindsNothingAndWritesNothing) {
  const auto before = rows();
  const std::string invalid = "{\"code\":\"INVALID_REQUEST\"}\n";
  const std::string not_found = "{\"code\":\"NOT_FOUND\"}\n";
  const std::string sign = base::sha256_hex(testing::kCsjKey + ":t1");
  const std::string progress =
      R"({"schemaVersion":1,"eventId":"p1","occurredAt":"2026-03-01T08:00:00Z",)"
      R"("data":{"level":3},"fieldLabels":{"level":"Level"},)";
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      // Path IDs and the history cursor: the answer for an ID that cannot exist.
      {"GET", "/management/users/ab1%00", "", 404, not_found},
      {"POST", "/management/users/ab1%00/disable", R"({"operationId":"o1","reason":"r"})", 404,
       not_found},
      {"GET", "/users/ab1%00/entitlements", "", 200, "{\"balances\":[]}\n"},
      {"GET", "/users/ab1%00/entitlements/operations", "", 200, "[]\n"},
      {"GET", "/users/ab1/entitlements/operations?after=manual%00", "", 400, invalid},
      {"GET", "/entitlements/operations/manual:g0%00", "", 404, not_found},
      {"POST", "/entitlements/operations/manual:g0%00/confirm", "{}", 404, not_found},
      {"GET", "/ads/contexts/" + ad_ + "%00", "", 404, not_found},
      {"GET", "/ads/contexts/" + ad_ + "%00/report-status", "", 404, not_found},
      {"POST", "/ads/contexts/" + ad_ + "%00/display", "{}", 404, not_found},
      {"POST", "/ads/contexts/" + ad_ + "%00/complete", R"({"appUserId":"ab1"})", 404, not_found},
      {"GET", "/promotion-claims/c%00", "", 404, not_found},
      {"POST", "/promotion-claims/c%00/confirm", "", 404, not_found},
      {"GET", "/events/claim%00", "", 404, not_found},
      // An unknown event cannot be retried: the conflict of any unknown ID.
      {"POST", "/events/claim%00/retry", "", 409, "{\"code\":\"CONFLICT\"}\n"},
      // Body fields: the invalid-request answer of the field.
      {"POST", "/management/users/ab1/revoke", R"({"operationId":"o2","reason":"a\u0000b"})", 400,
       invalid},
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab1\u0000","scene":"daily","operationId":"g1"})", 400, invalid},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1\u0000","field":"coins","amount":1,"operationId":"r1"})", 400, invalid},
      {"POST", "/ads/contexts",
       R"({"appUserId":"ab1\u0000","placement":"level_end","idempotencyKey":"k1"})", 400, invalid},
      {"POST", "/ads/contexts/" + ad_ + "/complete", R"({"appUserId":"ab1\u0000"})", 400, invalid},
      {"POST", "/ads/contexts/" + ad_ + "/complete",
       R"({"appUserId":"ab1","transactionId":"t\u0000"})", 400, invalid},
      {"POST", "/ads/callbacks/level_end",
       R"({"rawQuery":"trans_id=t%00&user_id=ab1&extra=)" + ad_ + "&sign=" + sign + "\"}", 400,
       invalid},
      {"POST", "/ads/callbacks/level_end",
       R"({"rawQuery":"trans_id=t1&user_id=ab1&extra=)" + ad_.substr(1) + "%00&sign=" + sign +
           "\"}",
       400, invalid},
      {"POST", "/promotion-claims",
       R"({"appUserId":"ab1\u0000","code":"CODE-1","idempotencyKey":"c1"})", 400, invalid},
      {"POST", "/promotion-claims",
       R"({"appUserId":"ab2","code":"CODE\u0000","idempotencyKey":"c1"})", 400, invalid},
      {"POST", "/events", progress + R"("appUserId":"ab1\u0000"})", 400, invalid},
      {"POST", "/events", progress + R"("appUserId":"ab1","cdkey":"CODE\u0000"})", 400, invalid},
      {"POST", "/auth/login", R"({"loginMethod":"wechat","code":"a\u0000b"})", 400, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const net::Response got = call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
  const net::Response pushed =
      push(R"({"action":"register_cdkey","cdkey":"CODE\u0000","game_id":"42"})");
  EXPECT_EQ(pushed.status, 400);
  EXPECT_EQ(pushed.body, invalid);
  EXPECT_EQ(rows(), before);
}

INSTANTIATE_TEST_SUITE_P(Stores, NulText, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velkin::httpapi
