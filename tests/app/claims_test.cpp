/*
 * Exercises promotion claims: registering codes, reserving one claim per player and code,
 * confirming it, and accepting progress events once it is confirmed. Reserve writes a
 * `promotion_claims` row and a pending outbox event with the ID "claim:<id>:first-valid", so tests
 * check the service result and the events table together. SetUp registers two players and enables
 * CODE-1 and CODE-2; tests that need a gift build a second service from a ledger configuration.
 * Errors are compared as code strings from `outcome`.
 */
#include "accounts_fixture.h"
#include "app/account_status.h"
#include "app/claim.h"
#include "app/entitlements.h"
#include "app/session.h"
#include "events/outbox.h"
#include "support/ledger_app.h"
#include "support/sample_event.h"

namespace velkin::app {
namespace {

using namespace std::chrono_literals;

class ClaimsTest : public AccountsTest {
 protected:
  void SetUp() override {
    player_ = svc_->accounts.Register(ctx_, "player_01", "password1").user.app_user_id;
    other_ = svc_->accounts.Register(ctx_, "player_02", "password1").user.app_user_id;
    svc_->promotions.RegisterCode(ctx_, "CODE-1", true);
    svc_->promotions.RegisterCode(ctx_, "CODE-2", true);
  }

  std::unique_ptr<Service> svc_ = service();
  std::string player_, other_;
};

TEST_F(ClaimsTest, ReserveWritesTheClaimAndItsRedemptionEvent) {
  const Claim c = svc_->promotions.Reserve(ctx_, player_, "CODE-1", "key-1");
  EXPECT_EQ(c.status, "reserved");
  // Claim IDs are 32 characters long.
  EXPECT_EQ(c.id.size(), 32u);
  base::json::Writer w;
  write_json(w, c);
  EXPECT_EQ(w.str(),
            R"({"claimId":")" + c.id + R"(","appUserId":")" + player_ +
                R"(","code":"CODE-1","status":"reserved","firstValidAt":"2026-03-01T09:00:00Z"})");
  const auto r = events::Get(ctx_, *db_, "demo", "claim:" + c.id + ":first-valid");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.event.code, "CODE-1");
  EXPECT_EQ(r.event.app_user_id, player_);
  ASSERT_TRUE(r.event.redeemed_at);
  EXPECT_EQ(r.event.redeemed_at->format(), "2026-03-01T09:00:00Z");
  // The redemption event carries the code, the player and the redemption time, with no extra data.
  EXPECT_TRUE(r.event.data.empty());
  EXPECT_EQ(svc_->promotions.Claim(ctx_, c.id).code, "CODE-1");
}

TEST_F(ClaimsTest, ReserveOutcomes) {
  const Claim first = svc_->promotions.Reserve(ctx_, player_, "CODE-1", "key-1");
  // Same key, or same player and code under a new key: the same claim.
  EXPECT_EQ(svc_->promotions.Reserve(ctx_, player_, "CODE-1", "key-1").id, first.id);
  EXPECT_EQ(svc_->promotions.Reserve(ctx_, player_, "CODE-1", "key-2").id, first.id);
  svc_->promotions.RegisterCode(ctx_, "OFF", false);
  struct Case {
    std::string user, code, key, want;
  } cases[] = {
      {player_, "CODE-2", "key-3", "conflict"},  // one code per player
      {other_, "CODE-1", "key-1", "conflict"},   // the key belongs to another claim
      {other_, "OFF", "key-4", "conflict"},      // disabled code
      {other_, "NOPE", "key-5", "not_found"},    // unknown code
      {"ab_nobody", "CODE-1", "key-6", "not_found"},
      {other_, "CODE-1", "bad key", "invalid_request"},
      {other_, " CODE-1", "key-7", "invalid_request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { svc_->promotions.Reserve(ctx_, c.user, c.code, c.key); }), c.want)
        << c.key;
  }
  // None of the refused reservations wrote a claim or an event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM promotion_claims"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(outcome([&] { svc_->promotions.Claim(ctx_, "unknown"); }), "not_found");
}

TEST_F(ClaimsTest, ConfirmOnceAndProgressAfterIt) {
  const Claim c = svc_->promotions.Reserve(ctx_, player_, "CODE-1", "key-1");
  // The progress event has its code cleared; before confirmation, Progress finds no confirmed
  // claim to take the code from.
  events::Event e = testing::sample_event("progress-1", clock_->now_millis(), false);
  e.app_user_id = player_;
  e.code.clear();
  EXPECT_EQ(outcome([&] { svc_->promotions.Progress(ctx_, e); }),
            "not_found");  // not confirmed yet

  advance(5s);
  const Claim confirmed = svc_->promotions.Confirm(ctx_, c.id);
  EXPECT_EQ(confirmed.status, "confirmed");
  EXPECT_EQ(confirmed.confirmed_at, clock_->now_millis());
  advance(5s);
  // A second confirmation keeps the first timestamp.
  EXPECT_EQ(svc_->promotions.Confirm(ctx_, c.id).confirmed_at, confirmed.confirmed_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entitlement_operations"), 0);  // no gift configured
  EXPECT_EQ(outcome([&] { svc_->promotions.Confirm(ctx_, "unknown"); }), "not_found");

  const auto stored = svc_->promotions.Progress(ctx_, e);
  // Progress fills the code in from the player's confirmed claim.
  EXPECT_EQ(stored.event.code, "CODE-1");
  EXPECT_EQ(stored.state, "pending");
  EXPECT_EQ(svc_->promotions.Progress(ctx_, e).event.id, "progress-1");  // a repeat
  e.code = "CODE-2";
  // A code other than the claim's conflicts, and an event for another app is invalid.
  EXPECT_EQ(outcome([&] { svc_->promotions.Progress(ctx_, e); }), "conflict");
  e.code = "";
  e.app_id = "other";
  EXPECT_EQ(outcome([&] { svc_->promotions.Progress(ctx_, e); }), "invalid_request");
}

TEST_F(ClaimsTest, ConfirmGrantsTheGiftOnce) {
  config::App a = testing::ledger_app(make_app());
  a.gift_reward_scene = "daily";
  auto gifted = service(a);
  gifted->ledger.BindFields(ctx_);
  const Claim c = gifted->promotions.Reserve(ctx_, player_, "CODE-1", "key-1");
  gifted->promotions.Confirm(ctx_, c.id);
  gifted->promotions.Confirm(ctx_, c.id);
  // Two confirmations leave a balance of 10, so the gift is granted once.
  EXPECT_EQ(gifted->ledger.Balances(ctx_, player_).at(0).balance, 10);
  // An inactive player's confirmation fails whole.
  const Claim d = gifted->promotions.Reserve(ctx_, other_, "CODE-1", "key-2");
  gifted->accounts.ManageAccount(ctx_, other_, "disable", "op-1", "test");
  EXPECT_EQ(outcome([&] { gifted->promotions.Confirm(ctx_, d.id); }), "account_inactive");
  // The refused confirmation leaves the claim reserved, so no status change happens without the
  // grant.
  EXPECT_EQ(gifted->promotions.Claim(ctx_, d.id).status, "reserved");
}

TEST_F(ClaimsTest, DisabledCodeStaysDisabled) {
  svc_->promotions.RegisterCode(ctx_, "CODE-3", false);
  svc_->promotions.RegisterCode(ctx_, "CODE-3", false);
  svc_->promotions.RegisterCode(ctx_, "CODE-3", true);
  // Disabling twice writes one command, and the later enable leaves enabled at 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM code_commands WHERE code='CODE-3'"), 1);
  EXPECT_EQ(count("SELECT enabled FROM promotion_codes WHERE code='CODE-3'"), 0);
  // Enabling an enabled code again writes no second command.
  svc_->promotions.RegisterCode(ctx_, "CODE-1", true);
  // Enabling an already enabled code writes no second command.
  EXPECT_EQ(count("SELECT COUNT(*) FROM code_commands WHERE code='CODE-1'"), 1);
  EXPECT_EQ(outcome([&] { svc_->promotions.RegisterCode(ctx_, "bad\tcode", true); }),
            "invalid_request");
  EXPECT_EQ(outcome([&] { svc_->promotions.RegisterCode(ctx_, std::string(129, 'c'), true); }),
            "invalid_request");
}

TEST_F(ClaimsTest, RegistrationFindsTheDisableCommandThroughAnIndex) {
  // The plan of the lookup RegisterCode makes must use the table's unique key.
  const auto plan = db_->query(ctx_,
                               "EXPLAIN QUERY PLAN SELECT 1 FROM code_commands WHERE app_id=? AND "
                               "digest=?",
                               {"demo", "x"});
  ASSERT_FALSE(plan.empty());
  // The last column of the first plan row holds the detail text; rfind at position 0 checks that
  // it begins with a search on the table.
  const std::string detail = plan.front()[plan.front().size() - 1].as_text();
  EXPECT_EQ(detail.rfind("SEARCH code_commands USING", 0), 0u) << detail;
  EXPECT_NE(detail.find("(app_id=? AND digest=?)"), std::string::npos) << detail;
}

}  // namespace
}  // namespace velkin::app
