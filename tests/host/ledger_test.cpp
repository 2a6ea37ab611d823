/*
 * Tests the ledger settings of an App: entitlement fields, reward scenes and ad placements.
 * LedgerHost runs a Host in-process on a loopback socket, with an App from testing::ledger_app
 * and, where needed, a ManualClock that the test moves. AgentAds starts the agent program as a
 * child process whose wall clock libfaketime shifts through an offset file that the test rewrites
 * between steps. ServiceLedger runs the service program against the database that
 * CentralDatabase::url() gives. Together they check that stored field definitions cannot change,
 * that ad contexts and verifications expire, and the grant, ad-reward, reservation and history
 * paths.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/ads.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "config/config.h"
#include "program.h"
#include "served_host.h"
#include "storage/sqlite_open.h"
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
  // Builds a fresh local-mode config on a system-chosen loopback port, with the store in the
  // fixture's temp dir, so a changed App can be started against the same store.
  config::Config local(const config::App& a) {
    config::Config cfg;
    cfg.mode = "local";
    cfg.listen = "127.0.0.1:0";
    cfg.database_path = dir.file("data/app.db");
    cfg.apps = {a};
    return cfg;
  }

  // Adds the ledger settings to the base App through ledger_app. Unlike the Gate fixture, no
  // previous token is set.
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

  // The path is appended to the demo App's prefix, and the body is sent as JSON.
  HttpResult post(const std::string& path, const std::string& token, const std::string& body) {
    return http_request(
        "127.0.0.1", served.port(), "POST", "/v1/apps/demo" + path,
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body);
  }

  velkin::testing::TempDir dir;
  ServedHost served;
};

// The user row is inserted straight into the store. The grant is refused with the App token and
// succeeds with the management token. After a stop, raising the coins field's max_balance makes
// Host::New over the same database file fail with the migration error, so the stored definitions
// are compared at startup.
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

// The sweep, as the delivery worker runs it through the tenant's service,
// times out a verification still pending 24 hours after completion, and the
// report-status route shows the version it wrote.
TEST_F(LedgerHost, VerificationsTimeOutADayAfterCompletion) {
  // The ManualClock starts at a fixed time and moves only when advanced, and SweepAds is called
  // directly instead of through the worker. One millisecond short of a day the sweep leaves
  // version 2. Two milliseconds later it writes version 3 and marks the verification "timeout".
  auto clock =
      std::make_shared<base::ManualClock>(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  served.clock = clock;
  served.start(local(app()));
  app::Service& service = *served.host->tenant("demo")->service;
  const base::Context ctx = base::Context::background();
  service.db->exec(ctx, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('dm1','demo',0)");
  const std::string id = service.ads.CreateAd(ctx, "dm1", "level_end", "k1").context_id;
  service.ads.CompleteAd(ctx, id, "dm1", "");
  const auto status = [&] {
    return http_request("127.0.0.1", served.port(), "GET",
                        "/v1/apps/demo/ads/contexts/" + id + "/report-status",
                        {{"Authorization", "Bearer " + kToken}})
        .body;
  };
  clock->advance(std::chrono::hours(24) - std::chrono::milliseconds(1));
  service.ads.SweepAds(ctx);
  EXPECT_NE(status().find(R"("version":2})"), std::string::npos);
  clock->advance(std::chrono::milliseconds(2));
  service.ads.SweepAds(ctx);
  EXPECT_NE(status().find(R"("version":3})"), std::string::npos);
  EXPECT_EQ(app::readAd(ctx, *service.db, id).verification, "timeout");
}

}  // namespace
}  // namespace velkin::host

namespace velkin::host::testing {
namespace {

using namespace std::chrono_literals;

// The provider key. The agent gets it as CSJ_KEY, the environment variable the placement names in
// keyEnv, and callback_body signs with it.
const std::string kCsjKey(24, 'k');

// Entitlements and one rewarded csj placement, as the configuration file
// gives them.
const std::string kLedgerMembers =
    R"("entitlementFields":{"coins":{"unit":"coin","maxBalance":100}},)"
    R"("rewardScenes":{"video":{"field":"coins","amount":30}},)"
    R"("adPlacements":{"level_end":{"provider":"csj","type":"rewarded","rewardScene":"video",)"
    R"("keyEnv":"CSJ_KEY"}})";

// The idempotency key tells contexts apart, so k1, k2 and k3 create three separate contexts.
std::string create_body(const std::string& user, const std::string& key) {
  return R"({"appUserId":")" + user + R"(","placement":"level_end","idempotencyKey":")" + key +
         "\"}";
}

std::string callback_body(const std::string& context, const std::string& user,
                          const std::string& transaction) {
  // The callback's raw query carries the context id in extra and, in sign, the SHA-256 hex of key,
  // ":" and transaction id. Values are pasted in unescaped, so they must not hold quotes or "&".
  return R"({"rawQuery":"trans_id=)" + transaction + "&user_id=" + user + "&extra=" + context +
         "&sign=" + base::sha256_hex(kCsjKey + ":" + transaction) + "\"}";
}

// The agent's environment with its wall clock (not its monotonic one) read
// through libfaketime from the offset file `offset`.
std::map<std::string, std::string> shifted_env(const std::string& offset) {
  // FAKETIME_NO_CACHE makes libfaketime reread the offset file on each time read, so a dir.write
  // between steps takes effect at once.
  return {{"LD_PRELOAD", kLibfaketime},
          {"FAKETIME_TIMESTAMP_FILE", offset},
          {"FAKETIME_NO_CACHE", "1"},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"CSJ_KEY", kCsjKey},
          {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"}};
}

// The agent's wall clock is moved by libfaketime: a context takes display
// and completion for 30 minutes, and a completed one takes late callbacks.
TEST(AgentAds, ThirtyMinutesToShowAndComplete) {
  // All three contexts are created at +0. At +29m, context 0 is displayed and completed. At +31m,
  // context 1 can no longer be displayed or completed, and a callback for the never-completed
  // context 2 gets 409. The late callback for completed context 0 with transaction t1 is still
  // accepted, and it credits 30 coins.
  velkin::testing::TempDir dir;
  const std::string offset = dir.write("faketime.rc", "+0\n");
  Program agent("velkin-app-agent", R"("databasePath":"data/app.db")", dir, shifted_env(offset),
                kLedgerMembers);
  const std::string user = agent.user_of(agent.registered("player_01"));
  std::vector<std::string> ids;
  for (const char* key : {"k1", "k2", "k3"}) {
    auto r = agent.post("/ads/contexts", create_body(user, key));
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(json_member(r.body, "contextId"));
  }

  // Rewriting the offset file moves the agent's wall clock forward.
  dir.write("faketime.rc", "+29m\n");
  EXPECT_EQ(agent.post("/ads/contexts/" + ids[0] + "/display", "{}").status, 200);
  auto done = agent.post("/ads/contexts/" + ids[0] + "/complete",
                         R"({"appUserId":")" + user + R"(","transactionId":"t1"})");
  EXPECT_EQ(done.status, 200) << done.body;

  dir.write("faketime.rc", "+31m\n");
  for (const auto& [step, body] : {std::pair<std::string, std::string>{"/display", "{}"},
                                   {"/complete", R"({"appUserId":")" + user + "\"}"}}) {
    auto late = agent.post("/ads/contexts/" + ids[1] + step, body);
    EXPECT_EQ(late.status, 409) << step;
    EXPECT_EQ(late.body, "{\"code\":\"CONFLICT\"}\n");
  }
  EXPECT_EQ(agent.post("/ads/callbacks/level_end", callback_body(ids[2], user, "t3"), 'm').status,
            409);
  auto late_proof = agent.post("/ads/callbacks/level_end", callback_body(ids[0], user, "t1"), 'm');
  EXPECT_EQ(late_proof.status, 200) << late_proof.body;
  EXPECT_EQ(agent.get("/users/" + user + "/entitlements").body,
            R"({"balances":[{"field":"coins","balance":30,"held":0,"available":30}]})"
            "\n");
}

// A completed context whose proof never arrives: once the agent's wall clock
// is past a day after completion, its background workers close the
// verification on their own and queue a report saying why.
TEST(AgentAds, VerificationTimesOutADayAfterCompletion) {
  // The agent is held in std::optional so it can be stopped with reset before this test opens its
  // database directly. At +1441m, one minute past a day, the agent's own workers must time the
  // verification out within 15 s of real steady time, and the report stays pending at version 3.
  velkin::testing::TempDir dir;
  const std::string offset = dir.write("faketime.rc", "+0\n");
  std::optional<Program> agent;
  agent.emplace("velkin-app-agent", R"("databasePath":"data/app.db")", dir, shifted_env(offset),
                kLedgerMembers);
  const std::string user = agent->user_of(agent->registered("player_01"));
  auto created = agent->post("/ads/contexts", create_body(user, "k1"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json_member(created.body, "contextId");
  auto done = agent->post("/ads/contexts/" + id + "/complete",
                          R"({"appUserId":")" + user + R"(","transactionId":"t1"})");
  ASSERT_EQ(done.status, 200) << done.body;
  const auto verification = [&] {
    return json_member(agent->get("/ads/contexts/" + id).body, "verification");
  };
  EXPECT_EQ(verification(), "pending");

  dir.write("faketime.rc", "+1441m\n");
  // The scheduler ticks every second; a few turns are plenty.
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (verification() == "pending" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(verification(), "timeout");
  EXPECT_EQ(agent->get("/ads/contexts/" + id + "/report-status").body,
            R"({"attempts":0,"contextId":")" + id +
                R"(","lastError":"","state":"pending","version":3})"
                "\n");
  agent.reset();

  const base::Context ctx = base::Context::background();
  // Joins the context with its version-3 report and checks the reason in both the context's column
  // and the report's payload.
  auto db = storage::Open(ctx, dir.file("data/app.db"), "demo");
  auto row = db->query_row(
      ctx,
      "SELECT c.verification_reason,r.payload FROM ad_contexts c JOIN ad_reports r ON "
      "r.context_id=c.context_id AND r.version=3 WHERE c.context_id=?",
      {id});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as_text(), "CALLBACK_TIMEOUT");
  EXPECT_NE((*row)[1].as_text().find(R"("reason":"CALLBACK_TIMEOUT")"), std::string::npos)
      << (*row)[1].as_text();
}

// Adds a temp dir for the program's files to what CentralDatabase provides.
class ServiceLedger : public CentralDatabase {
 protected:
  velkin::testing::TempDir dir;
};

// The manual grant credits 30 coins, the ad reward another 30, and a 50-coin reservation confirmed
// as consume:r1 leaves 60 - 50 = 10. Operation ids sort by bytes, so listing after consume:r1
// returns only the grant. Its body minus the trailing newline matches that entry, and the full
// history starts with the ad operation.
TEST_F(ServiceLedger, MainPathsOnPostgres) {
  Program service("velkin-app-service", R"("databaseUrlEnv":"VELKIN_DB")", dir,
                  {{"VELKIN_DB", url()}, {"CSJ_KEY", kCsjKey}}, kLedgerMembers);
  const std::string user = service.user_of(service.registered("player_01"));
  auto grant =
      service.post("/management/entitlements/grant",
                   R"({"appUserId":")" + user + R"(","scene":"video","operationId":"g1"})", 'm');
  EXPECT_EQ(grant.status, 200) << grant.body;
  auto created = service.post("/ads/contexts", create_body(user, "k1"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json_member(created.body, "contextId");
  EXPECT_EQ(service
                .post("/ads/contexts/" + id + "/complete",
                      R"({"appUserId":")" + user + R"(","transactionId":"t1"})")
                .status,
            200);
  EXPECT_EQ(service.post("/ads/callbacks/level_end", callback_body(id, user, "t1"), 'm').status,
            200);
  EXPECT_EQ(service.get("/ads/contexts/" + id + "/report-status").body,
            R"({"attempts":0,"contextId":")" + id +
                R"(","lastError":"","state":"pending","version":3})"
                "\n");
  auto reserved = service.post(
      "/entitlements/reservations",
      R"({"appUserId":")" + user + R"(","field":"coins","amount":50,"operationId":"r1"})");
  EXPECT_EQ(reserved.status, 200) << reserved.body;
  // The confirm path names the operation as "consume:" followed by the reservation's operationId.
  EXPECT_EQ(service.post("/entitlements/operations/consume:r1/confirm", "{}").status, 200);
  EXPECT_EQ(service.get("/users/" + user + "/entitlements").body,
            R"({"balances":[{"field":"coins","balance":10,"held":0,"available":10}]})"
            "\n");
  // Byte order of the IDs: "ad:..." < "consume:r1" < "manual:g1".
  EXPECT_EQ(service.get("/users/" + user + "/entitlements/operations?after=consume:r1").body,
            "[" + grant.body.substr(0, grant.body.size() - 1) + "]\n");
  auto history = service.get("/users/" + user + "/entitlements/operations");
  EXPECT_EQ(history.body.find(R"([{"operationId":"ad:)" + id), 0u) << history.body;
}

}  // namespace
}  // namespace velkin::host::testing
