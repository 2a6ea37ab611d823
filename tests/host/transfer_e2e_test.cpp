// An App moved by the transfer tool between the running programs: written
// through the agent's routes, copied to PostgreSQL, served by the service
// with every account, balance, ad, claim and event as the agent left them,
// and copied back to a new SQLite file that the agent serves again.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "program.h"
#include "support/fake_miniapp.h"
#include "support/fake_platform.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transport/signature.h"

namespace velkin::host::testing {
namespace {

using namespace std::chrono_literals;
using velkin::testing::FakePlatform;
using velkin::testing::ProcessResult;
using velkin::testing::read_file;
using velkin::testing::TempDir;

// The fake platform and push_code use the same secret and machine id, so signed pushes verify.
const std::string kPlatformSecret(32, 's');
const std::string kAdKey(24, 'k');
const std::string kMachine = "machine-9";

// An App on the platform at `url` with coins, a rewarded placement paying
// 30 of them and a gift of 5 for a confirmed claim.
std::string members(const std::string& url) {
  // Returns configuration members, not a whole object. The video reward (30) plus the gift (5)
  // gives the balance of 35 checked later, under the 100 cap.
  return R"("platformUrl":")" + url + R"(","platformMachineId":")" + kMachine +
         R"(","platformApplicationId":42,"platformSecretEnv":"DEMO_PLATFORM",)"
         R"("entitlementFields":{"coins":{"unit":"coin","maxBalance":100}},)"
         R"("rewardScenes":{"video":{"field":"coins","amount":30},)"
         R"("gift":{"field":"coins","amount":5}},"giftRewardScene":"gift",)"
         R"("adPlacements":{"level_end":{"provider":"csj","type":"rewarded",)"
         R"("rewardScene":"video","keyEnv":"DEMO_AD_KEY"}})";
}

HttpResult push_code(int port, const std::string& code) {
  const std::string body =
      R"({"action":"register_cdkey","cdkey":")" + code + R"(","game_id":"42"})";
  net::Headers h;
  // Signs the body with the platform secret, the machine id and an identifier unique to each code,
  // at the current time.
  transport::Signed(h, kPlatformSecret, kMachine, "self_app", "push-" + code, body,
                    *base::system_clock());
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  // Copies the signature headers into the request alongside the content type.
  for (const auto& [name, value] : h.all()) headers[name] = value;
  return http_request("127.0.0.1", port, "POST", "/v1/apps/demo/platform/promotion-codes", headers,
                      body);
}

// Waits until the App has nothing left to deliver, so that its rows stay
// as they are.
void settle(Program& program) {
  // Polls every 100 ms for up to 20 s. The failure is not fatal, so the test goes on and its reads
  // may still be changing.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  std::string status;
  do {
    status = program.get("/sync-status").body;
    if (status.find("pending") == std::string::npos &&
        status.find("sending") == std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < limit);
  ADD_FAILURE() << "still delivering: " << status;
}

// The report's tables: everything from "tables" on, which both directions
// share.
std::string tables_of(const ProcessResult& r) {
  // If "tables" is absent the whole output is returned, so comparisons still fail and show it.
  const auto at = r.out.find("\"tables\"");
  return at == std::string::npos ? r.out : r.out.substr(at);
}

class TransferPrograms : public CentralDatabase {
 protected:
  // The fake platform serves TLS, which is why env() sets SSL_CERT_FILE to the test CA.
  TransferPrograms() : platform(kPlatformSecret, kMachine, /*tls=*/true) {
    // Success answers for the report and code-list calls let the App's pending deliveries finish,
    // so settle() can return.
    platform.on("/api/bounty/app/report",
                FakePlatform::Reply(
                    200, R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0})"));
    platform.on("/api/bounty/app/promotion-codes",
                FakePlatform::Reply(200, R"({"items":[],"nextAfterId":0,"hasMore":false})"));
  }

  // VELKIN_DB is the variable the service configuration reads its database URL from.
  std::map<std::string, std::string> env() {
    return {{"DEMO_PLATFORM", kPlatformSecret},
            {"DEMO_AD_KEY", kAdKey},
            {"VELKIN_DB", url()},
            {"SSL_CERT_FILE", velkin::testing::trusted_test_certificates().ca_file}};
  }

  // Adds both App tokens and the tool's default URL variable to the programs' environment.
  ProcessResult transfer(const std::string& direction, const std::string& config) {
    auto e = env();
    e["DEMO_TOKEN"] = secret('a');
    e["DEMO_MGMT"] = secret('m');
    e["VELKIN_APP_DATABASE_URL"] = url();
    return velkin::testing::run_process(
        velkin::testing::bin_dir() + "/velkin-app-transfer",
        {"-direction", direction, "-offline-confirm", "-config", config}, e);
  }

  // What the App's routes answer about everything written: the player's
  // account, balance and history, the ad, the claim and both events.
  std::vector<std::string> reads(Program& p) {
    // The ids come from the writes in the test, so the same paths can be asked of each program in
    // turn.
    std::vector<std::string> paths = {"/management/users/" + user,
                                      "/users/" + user + "/entitlements",
                                      "/users/" + user + "/entitlements/operations",
                                      "/management/users/" + other,
                                      "/ads/contexts/" + context,
                                      "/ads/contexts/" + context + "/report-status",
                                      "/promotion-claims/" + claim,
                                      "/events/p-1",
                                      "/events/claim:" + claim + ":first-valid",
                                      "/sync-status"};
    std::vector<std::string> bodies;
    for (const auto& path : paths) {
      // Management routes take the management token 'm'; all other routes take the App token 'a'.
      const char token = path.starts_with("/management/") ? 'm' : 'a';
      auto r = p.get(path, token);
      EXPECT_EQ(r.status, 200) << path << " " << r.body;
      // Each body is prefixed with its path, so a mismatch shows which read differs.
      bodies.push_back(path + " " + r.body);
    }
    // The session validation is added without a status check, so its answer is compared as it is.
    bodies.push_back(p.post("/sessions/validate", token_body(session)).body);
    return bodies;
  }

  FakePlatform platform;
  TempDir agent_dir, service_dir, back_dir;
  // Filled in from the agent's answers during the test and reused by reads() on every program.
  std::string user, other, session, context, claim;
};

TEST_F(TransferPrograms, AgentToServiceAndBack) {
  std::vector<std::string> written;
  {
    Program agent("velkin-app-agent", R"("databasePath":"data/app.db")", agent_dir, env(),
                  members(platform.url()));
    session = agent.registered("player_01");
    user = agent.user_of(session);
    // player_02 is disabled here, which is why its login at the end gets 403.
    other = agent.user_of(agent.registered("player_02"));
    ASSERT_EQ(agent
                  .post("/management/users/" + other + "/disable",
                        R"({"operationId":"op-1","reason":"abuse"})", 'm')
                  .status,
              200);

    // Pushes a code, then reserves and confirms a claim on it; the confirmation pays the gift of
    // 5.
    ASSERT_EQ(push_code(agent.port(), "CODE-1").status, 200);
    auto reserved =
        agent.post("/promotion-claims",
                   R"({"appUserId":")" + user + R"(","code":"CODE-1","idempotencyKey":"k1"})");
    ASSERT_EQ(reserved.status, 200) << reserved.body;
    claim = json_member(reserved.body, "claimId");
    ASSERT_EQ(agent.post("/promotion-claims/" + claim + "/confirm", "").status, 200);
    auto progress = agent.post(
        "/events", R"({"schemaVersion":1,"eventId":"p-1","appUserId":")" + user +
                       R"(","cdkey":"","occurredAt":"2026-03-01T08:00:00Z","data":{"level":3},)"
                       R"("fieldLabels":{"level":"Level"}})");
    ASSERT_EQ(progress.status, 202) << progress.body;

    // Creates, displays and completes an ad context, which pays the video reward of 30.
    auto ad =
        agent.post("/ads/contexts", R"({"appUserId":")" + user +
                                        R"(","placement":"level_end","idempotencyKey":"a1"})");
    ASSERT_EQ(ad.status, 200) << ad.body;
    context = json_member(ad.body, "contextId");
    ASSERT_EQ(agent.post("/ads/contexts/" + context + "/display", "{}").status, 200);
    ASSERT_EQ(agent
                  .post("/ads/contexts/" + context + "/complete",
                        R"({"appUserId":")" + user + R"(","transactionId":"t1"})")
                  .status,
              200);
    // Deliveries must end first, or sync-status and the rows could differ between programs.
    settle(agent);
    // The reads happen inside the block, so the agent is stopped before the transfer runs.
    written = reads(agent);
  }
  EXPECT_NE(written[1].find(R"("balance":35)"), std::string::npos) << written[1];

  const ProcessResult there = transfer("sqlite-to-postgres", agent_dir.file("config.json"));
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_EQ(there.err, "");
  // Both players were copied.
  EXPECT_NE(there.out.find(R"("users":{"rows":2,)"), std::string::npos) << there.out;

  {
    Program service("velkin-app-service", R"("databaseUrlEnv":"VELKIN_DB")", service_dir, env(),
                    members(platform.url()));
    EXPECT_EQ(reads(service), written);
    // The copied data keeps working: an ad and a code command made now
    // come after the copied ones.
    ASSERT_EQ(push_code(service.port(), "CODE-2").status, 200);
    // The code pushed now gets id 2, after the copied command's 1, so the id sequence continued
    // past the copied rows.
    EXPECT_EQ(scalar("SELECT string_agg(id::text,',' ORDER BY id) FROM " +
                     storage::SchemaName("demo") + ".code_commands"),
              "1,2");
    settle(service);
  }

  // Back to a new SQLite file, which the agent then serves.
  const std::string config =
      back_dir.write("config.json", read_file(agent_dir.file("config.json")));
  // The configuration was copied into back_dir, so data/app.db there is a new file.
  const ProcessResult back = transfer("postgres-to-sqlite", config);
  ASSERT_EQ(back.status, 0) << back.err;
  // The tables differ from the first copy because CODE-2 was added, and code_commands now holds
  // two rows.
  EXPECT_NE(tables_of(back), tables_of(there)) << "CODE-2 came since";
  EXPECT_NE(back.out.find(R"("code_commands":{"rows":2,)"), std::string::npos) << back.out;
  Program agent("velkin-app-agent", R"("databasePath":"data/app.db")", back_dir, env(),
                members(platform.url()));
  // The code commands are not among the reads, so the agent's answers still match what the first
  // agent gave.
  EXPECT_EQ(reads(agent), written);
  agent.login("player_01", "password1", 200);
  agent.login("player_02", "password1", 403);
}

}  // namespace
}  // namespace velkin::host::testing
