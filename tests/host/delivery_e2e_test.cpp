// The running agent, pointed at a fake promotion platform over HTTPS, sends
// what its players did there on its own: a confirmed promotion claim's
// business event and every report version of a rewarded ad, each once.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json_value.h"
#include "program.h"
#include "support/fake_miniapp.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "transport/signature.h"

namespace velkin::host::testing {
namespace {

using namespace std::chrono_literals;
using velkin::testing::FakePlatform;

const std::string kPlatformSecret(32, 's');
const std::string kAdKey(24, 'k');
const std::string kMachine = "machine-9";
constexpr const char* kReportPath = "/api/bounty/app/report";

// The members of an App that reaches the platform at `url` and has the
// rewarded placement "level_end" paying 30 coins.
std::string platform_members(const std::string& url) {
  return R"("platformUrl":")" + url + R"(","platformMachineId":")" + kMachine +
         R"(","platformApplicationId":42,"platformSecretEnv":"DEMO_PLATFORM",)"
         R"("entitlementFields":{"coins":{"unit":"coin","maxBalance":100}},)"
         R"("rewardScenes":{"video":{"field":"coins","amount":30}},)"
         R"("adPlacements":{"level_end":{"provider":"csj","type":"rewarded",)"
         R"("rewardScene":"video","keyEnv":"DEMO_AD_KEY"}})";
}

// The platform's signed push of `body` to the agent on `port`.
HttpResult push(int port, const std::string& body) {
  net::Headers h;
  transport::Signed(h, kPlatformSecret, kMachine, "self_app", "push-1", body,
                    *base::system_clock());
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : h.all()) headers[name] = value;
  return http_request("127.0.0.1", port, "POST", "/v1/apps/demo/platform/promotion-codes", headers,
                      body);
}

// The text of member `name` of the JSON object `body`, numbers included.
std::string member_text(const std::string& body, const std::string& name) {
  for (const auto& m : base::json::parse_first(body).value.members) {
    if (m.key == name) return m.value.text;
  }
  return "";
}

TEST(AgentDelivery, ClaimEventAndAdReportsReachThePlatformOnceWithoutFurtherRequests) {
  velkin::testing::TempDir dir;
  FakePlatform fake(kPlatformSecret, kMachine, /*tls=*/true);
  fake.on(kReportPath,
          FakePlatform::Reply(
              200, R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0})"));
  fake.on("/api/bounty/app/promotion-codes",
          FakePlatform::Reply(200, R"({"items":[],"nextAfterId":0,"hasMore":false})"));
  Program agent("velkin-app-agent", R"("databasePath":"data/app.db")", dir,
                {{"DEMO_PLATFORM", kPlatformSecret},
                 {"DEMO_AD_KEY", kAdKey},
                 {"SSL_CERT_FILE", velkin::testing::trusted_test_certificates().ca_file}},
                platform_members(fake.url()));
  const int port = agent.port();

  auto pushed = push(port, R"({"action":"register_cdkey","cdkey":"CODE-1","game_id":"42"})");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  const std::string user = agent.user_of(agent.registered("player_01"));

  auto claim = agent.post("/promotion-claims", R"({"appUserId":")" + user +
                                                   R"(","code":"CODE-1","idempotencyKey":"k1"})");
  ASSERT_EQ(claim.status, 200) << claim.body;
  const std::string claim_id = json_member(claim.body, "claimId");
  auto confirmed = agent.post("/promotion-claims/" + claim_id + "/confirm", "");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(json_member(confirmed.body, "status"), "confirmed");

  auto ad = agent.post("/ads/contexts", R"({"appUserId":")" + user +
                                            R"(","placement":"level_end","idempotencyKey":"a1"})");
  ASSERT_EQ(ad.status, 200) << ad.body;
  const std::string context = json_member(ad.body, "contextId");
  ASSERT_EQ(agent.post("/ads/contexts/" + context + "/display", "{}").status, 200);
  auto done = agent.post("/ads/contexts/" + context + "/complete",
                         R"({"appUserId":")" + user + R"(","transactionId":"t1"})");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string status_path = "/ads/contexts/" + context + "/report-status";
  const int last = std::stoi(member_text(agent.get(status_path).body, "version"));
  ASSERT_GE(last, 3) << "created, displayed and completed each make a version";

  // Nothing more is asked of the agent: its workers deliver on their own.
  std::map<int, int> versions_sent;
  auto delivered = [&] {
    versions_sent.clear();
    for (const auto& body : fake.bodies(FakePlatform::kAdvertisementsPath)) {
      EXPECT_EQ(member_text(body, "contextId"), context);
      ++versions_sent[std::stoi(member_text(body, "version"))];
    }
    return fake.bodies(kReportPath).size() >= 1 && static_cast<int>(versions_sent.size()) >= last;
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!delivered() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(delivered()) << "reports " << fake.bodies(kReportPath).size() << ", ad versions "
                           << versions_sent.size() << " of " << last;
  std::this_thread::sleep_for(1500ms);  // time for any duplicate to show

  delivered();
  for (int v = 1; v <= last; ++v) EXPECT_EQ(versions_sent[v], 1) << "version " << v;
  EXPECT_EQ(versions_sent.size(), static_cast<std::size_t>(last));
  int claim_events = 0;
  for (const auto& seen : fake.requests()) {
    EXPECT_TRUE(seen.signature_ok) << seen.path;
    if (seen.path == kReportPath) {
      ++claim_events;
      EXPECT_EQ(seen.headers.get("X-Event-Id").value_or(""), "claim:" + claim_id + ":first-valid");
    }
  }
  EXPECT_EQ(claim_events, 1);
  EXPECT_EQ(json_member(agent.get(status_path).body, "state"), "delivered");
}

}  // namespace
}  // namespace velkin::host::testing
