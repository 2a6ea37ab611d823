/*
 * Exercises the ad service on a ledger-backed fixture: creating ad contexts by idempotency key,
 * marking them displayed, and completing them for a configured coin reward. Each test calls
 * `svc_->ads` and then reads `ad_contexts`, `ad_reports`, `entitlement_balances` and
 * `ad_completion_transactions` with SQL, so effects are checked where they are stored. Time moves
 * only through `advance` on the fixture clock, which is how the thirty-minute expiry edge is
 * probed. Failures are compared as error-code strings from `outcome`, which yields "ok" when the
 * call succeeds.
 */
#include "app/ads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/entitlements.h"
#include "base/business_errors.h"
#include "ledger_fixture.h"

namespace velkin::app {
namespace {

using namespace std::chrono_literals;

// SetUp must run before any helper, because every helper goes through `svc_`; player ab1 is the
// owner in every test's balances and completions.
class AdsTest : public LedgerTest {
 protected:
  void SetUp() override {
    svc_ = ledger();
    player("ab1");
  }

  AdContext create(std::string_view user, std::string_view placement, std::string_view key) {
    return svc_->ads.CreateAd(ctx_, user, placement, key);
  }
  // Returns the outcome string rather than the context, for calls expected to fail; successful
  // completions call CompleteAd directly to keep the returned AdContext.
  std::string complete(std::string_view id, std::string_view user, std::string_view transaction) {
    return outcome([&] { svc_->ads.CompleteAd(ctx_, id, user, transaction); });
  }
  // Creation writes one report and each later change of state (display, reward, review mark)
  // writes one more, so this count shows whether a call wrote anything.
  std::int64_t reports(std::string_view id) {
    return count("SELECT COUNT(*) FROM ad_reports WHERE context_id=?", {id});
  }
  // Yields an empty result while ab1 has no balance row, which RefusedCompletions relies on to
  // show that nothing was granted.
  std::string coins() {
    return scalar("SELECT balance FROM entitlement_balances WHERE app_user_id='ab1'");
  }

  std::unique_ptr<Service> svc_;
};

TEST_F(AdsTest, CreationIsIdempotentByKey) {
  const AdContext ad = create("ab1", "level_end", "k1");
  // Context IDs are 32 characters, and the expiry is creation time plus 1,800,000 ms, which is
  // thirty minutes.
  EXPECT_EQ(ad.context_id.size(), 32u);
  EXPECT_EQ(ad, (AdContext{ad.context_id, "ab1", "level_end", "created",
                           clock_->now_millis() + 1'800'000, "pending", false}));
  // The definition snapshots the placement and reward as they were configured at creation;
  // RefusedCompletions relies on this snapshot to detect a reward that changed afterwards.
  EXPECT_EQ(scalar("SELECT definition FROM ad_contexts"),
            R"({"placement":{"provider":"csj","type":"rewarded","rewardScene":"video",)"
            R"("keyEnv":"CSJ_KEY"},"reward":{"field":"coins","amount":30}})");
  advance(1min);
  // A minute later the same key returns the identical context, including its original expiry, and
  // writes no second report.
  EXPECT_EQ(create("ab1", "level_end", "k1"), ad);
  EXPECT_EQ(reports(ad.context_id), 1);

  player("ab2");
  db_->exec(ctx_, "UPDATE users SET state='deleted' WHERE app_user_id='ab2'");
  struct Case {
    const char* user;
    const char* placement;
    std::string key;
    std::string expected;
  };
  // Reusing a key with another placement or user conflicts even for the deleted ab2, so the key
  // check precedes the account-state check. An empty user is refused for level_end, while the
  // opening placement below accepts it.
  const Case cases[] = {
      {"ab1", "big_prize", "k1", code(base::ErrConflict)},
      {"ab2", "level_end", "k1", code(base::ErrConflict)},
      {"ab1", "nope", "k2", code(base::ErrInvalidRequest)},
      {"ab1", "level_end", "k 2", code(base::ErrInvalidRequest)},
      {"ab1", "level_end", std::string(129, 'k'), code(base::ErrInvalidRequest)},
      {"", "level_end", "k2", code(base::ErrInvalidRequest)},
      {"ab9", "level_end", "k2", code(base::ErrNotFound)},
      {"ab2", "level_end", "k2", code(base::ErrAccountInactive)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { create(c.user, c.placement, c.key); }), c.expected)
        << c.user << " " << c.placement;
  }
  // None of the refused calls inserted a context.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_contexts"), 1);

  const AdContext splash = create("", "opening", "s1");
  EXPECT_EQ(splash.app_user_id, "");
  base::json::Writer w;
  write_json(w, splash);
  // The JSON form carries no user field.
  EXPECT_EQ(w.str(), R"({"contextId":")" + splash.context_id +
                         R"(","placement":"opening","state":"created","expiresAt":)" +
                         std::to_string(splash.expires_at) +
                         R"(,"verification":"pending","rewarded":false})");
  EXPECT_EQ(readAd(ctx_, *db_, splash.context_id), splash);
  EXPECT_EQ(outcome([&] { readAd(ctx_, *db_, "0123"); }), code(base::ErrNotFound));
}

TEST_F(AdsTest, DisplayWithinThirtyMinutes) {
  const AdContext a = create("ab1", "level_end", "k1");
  const AdContext b = create("ab1", "level_end", "k2");
  // At exactly thirty minutes, display still succeeds, so the window includes its end instant; b,
  // one millisecond later, is refused.
  advance(30min);
  const AdContext shown = svc_->ads.DisplayAd(ctx_, a.context_id);
  EXPECT_EQ(shown.state, "displayed");
  EXPECT_EQ(reports(a.context_id), 2);
  advance(1ms);
  // Shown already: unchanged, no report, even after expiry.
  EXPECT_EQ(svc_->ads.DisplayAd(ctx_, a.context_id), shown);
  EXPECT_EQ(reports(a.context_id), 2);
  EXPECT_EQ(outcome([&] { svc_->ads.DisplayAd(ctx_, b.context_id); }), code(base::ErrConflict));
  // The refused display leaves b in the created state and writes no report.
  EXPECT_EQ(readAd(ctx_, *db_, b.context_id).state, "created");
  EXPECT_EQ(reports(b.context_id), 1);
  EXPECT_EQ(outcome([&] { svc_->ads.DisplayAd(ctx_, "nope"); }), code(base::ErrNotFound));

  const AdContext c = create("ab1", "level_end", "k3");
  // The account state is checked again at display time, not only at creation.
  db_->exec(ctx_, "UPDATE users SET state='disabled' WHERE app_user_id='ab1'");
  EXPECT_EQ(outcome([&] { svc_->ads.DisplayAd(ctx_, c.context_id); }),
            code(base::ErrAccountInactive));
}

TEST_F(AdsTest, CompletionRewardsOnce) {
  const AdContext ad = create("ab1", "level_end", "k1");
  // A context that was never displayed can be completed directly into the rewarded state.
  const AdContext done = svc_->ads.CompleteAd(ctx_, ad.context_id, "ab1", "tx-1");
  EXPECT_EQ(done.state, "rewarded");
  EXPECT_TRUE(done.rewarded);
  EXPECT_EQ(coins(), "30");
  // The grant is recorded under operation ID "ad:" plus the context ID, which ties one ledger
  // entry to each context.
  EXPECT_EQ(
      readEntitlementOp(ctx_, *db_, "ad:" + ad.context_id),
      (EntitlementOperation{"ad:" + ad.context_id, "ab1", "coins", 30, "grant", "confirmed"}));
  EXPECT_EQ(reports(ad.context_id), 2);

  // Repeats, with or without the transaction and after expiry, change nothing.
  advance(31min);
  EXPECT_EQ(svc_->ads.CompleteAd(ctx_, ad.context_id, "ab1", ""), done);
  EXPECT_EQ(svc_->ads.CompleteAd(ctx_, ad.context_id, "ab1", "tx-1"), done);
  // A different transaction on a rewarded context conflicts but leaves its verification pending,
  // so this conflict marks nothing.
  EXPECT_EQ(complete(ad.context_id, "ab1", "tx-2"), code(base::ErrConflict));
  EXPECT_EQ(coins(), "30");
  EXPECT_EQ(reports(ad.context_id), 2);
  EXPECT_EQ(scalar("SELECT verification FROM ad_contexts WHERE context_id=?", {ad.context_id}),
            "pending");

  // The transaction ID is bound to the first context.
  const AdContext other = create("ab1", "level_end", "k2");
  // Reusing tx-1 on a second context conflicts, and that second context is marked for review.
  EXPECT_EQ(complete(other.context_id, "ab1", "tx-1"), code(base::ErrConflict));
  EXPECT_EQ(
      scalar("SELECT verification_reason FROM ad_contexts WHERE context_id=?", {other.context_id}),
      "COMPLETION_CONFLICT_REQUIRES_REVIEW");
  // Transaction IDs with leading or trailing whitespace, or longer than 128 characters, are
  // refused as invalid before any conflict check.
  for (const std::string& bad : {std::string(" tx"), std::string("tx\t"), std::string(129, 't')}) {
    EXPECT_EQ(complete(other.context_id, "ab1", bad), code(base::ErrInvalidRequest));
  }
}

TEST_F(AdsTest, RefusedCompletions) {
  const AdContext late = create("ab1", "level_end", "k-late");
  // One millisecond past expiry, completion is refused and nothing is rewarded.
  advance(30min + 1ms);
  EXPECT_EQ(complete(late.context_id, "ab1", ""), code(base::ErrConflict));
  EXPECT_FALSE(readAd(ctx_, *db_, late.context_id).rewarded);

  const AdContext splash = create("ab1", "opening", "k-splash");
  // The opening placement carries no reward, so its completion is an invalid request. An anonymous
  // context conflicts with a named user and is not found for an empty one.
  EXPECT_EQ(complete(splash.context_id, "ab1", ""), code(base::ErrInvalidRequest));
  const AdContext anonymous = create("", "opening", "k-anon");
  EXPECT_EQ(complete(anonymous.context_id, "ab1", ""), code(base::ErrConflict));
  EXPECT_EQ(complete(anonymous.context_id, "", ""), code(base::ErrNotFound));
  EXPECT_EQ(complete("nope", "ab1", ""), code(base::ErrNotFound));

  // The configured reward changed since creation.
  const AdContext changed = create("ab1", "level_end", "k-changed");
  // A second service whose video reward is 31 refuses a context whose snapshot says 30, and marks
  // it invalid, as checked below.
  auto a = ledger_app();
  a.reward_scenes["video"].amount = 31;
  auto other = service(a);
  EXPECT_EQ(outcome([&] { other->ads.CompleteAd(ctx_, changed.context_id, "ab1", ""); }),
            code(base::ErrConflict));

  // Another player's completion conflicts but marks nothing.
  player("ab2");
  EXPECT_EQ(complete(changed.context_id, "ab2", ""), code(base::ErrConflict));
  EXPECT_EQ(scalar("SELECT verification FROM ad_contexts WHERE context_id=?", {changed.context_id}),
            "invalid");  // marked by the changed-reward conflict above
  const AdContext mine = create("ab1", "level_end", "k-mine");
  EXPECT_EQ(complete(mine.context_id, "ab2", ""), code(base::ErrConflict));
  EXPECT_EQ(readAd(ctx_, *db_, mine.context_id).verification, "pending");
  // No completion in this test granted coins.
  EXPECT_EQ(coins(), "");
}

TEST_F(AdsTest, CompletionOverTheMaximumIsMarkedForReview) {
  // The daily grant leaves ab1 with 10 coins, which the refused prize completion does not change.
  ASSERT_EQ(outcome([&] { svc_->ledger.Grant(ctx_, "ab1", "daily", "g1"); }), "ok");
  const AdContext prize = create("ab1", "big_prize", "k1");
  EXPECT_EQ(complete(prize.context_id, "ab1", "tx-9"), code(base::ErrConflict));
  const AdContext after = readAd(ctx_, *db_, prize.context_id);
  EXPECT_FALSE(after.rewarded);
  EXPECT_EQ(after.verification, "invalid");
  // The review mark keeps no client transaction and raises report_version to 2, and no row goes
  // into the completion-transaction table.
  EXPECT_EQ(scalar("SELECT verification_reason||'/'||client_transaction||'/'||report_version FROM "
                   "ad_contexts WHERE context_id=?",
                   {prize.context_id}),
            "COMPLETION_CONFLICT_REQUIRES_REVIEW//2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_completion_transactions"), 0);
  EXPECT_EQ(coins(), "10");
  // Marked once: a second refusal writes no report.
  EXPECT_EQ(complete(prize.context_id, "ab1", "tx-9"), code(base::ErrConflict));
  EXPECT_EQ(reports(prize.context_id), 2);
}

}  // namespace
}  // namespace velkin::app
