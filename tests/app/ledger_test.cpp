/*
 * Tests the entitlement ledger through the service: binding field definitions, granting scene
 * rewards, reserving and settling amounts, and paging history. EntitlementsTest builds a service
 * with its fields bound in SetUp and wraps calls in outcome, so each check compares "ok" or an
 * error code text. Operation IDs act as idempotency keys: a repeat with the same content returns
 * the stored operation, and the same ID with other content is a conflict. Two tests run on a
 * PostgreSQL database and skip when no server is set.
 */
#include "app/entitlements.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/business_errors.h"
#include "ledger_fixture.h"
#include "support/errors.h"

namespace velkin::app {
namespace {

using Op = EntitlementOperation;

class EntitlementsTest : public LedgerTest {
 protected:
  // A fresh service for each test, with the fields of ledger_app() already bound by ledger().
  void SetUp() override { svc_ = ledger(); }

  // grant, reserve and settle turn a call into "ok" or the text outcome gives for its error, for
  // table-style checks.
  std::string grant(std::string_view user, std::string_view scene, std::string_view op) {
    return outcome([&] { svc_->ledger.Grant(ctx_, user, scene, op); });
  }
  std::string reserve(std::string_view user, std::string_view field, std::int64_t amount,
                      std::string_view op) {
    return outcome([&] { svc_->ledger.ReserveEntitlement(ctx_, user, field, amount, op); });
  }
  std::string settle(std::string_view op, std::string_view target) {
    return outcome([&] { svc_->ledger.SettleEntitlement(ctx_, op, target); });
  }
  // Returns the coins row, or a default Balance when the player has none.
  Balance coins(std::string_view user) {
    for (const Balance& b : svc_->ledger.Balances(ctx_, user)) {
      if (b.field == "coins") return b;
    }
    return {};
  }
  // Counts every operation row, to show that refused calls wrote nothing.
  std::int64_t operations() { return count("SELECT COUNT(*) FROM entitlement_operations"); }

  std::unique_ptr<Service> svc_;
};

TEST_F(EntitlementsTest, BindFieldsKeepsStoredDefinitions) {
  // The definition is stored as compact JSON with unit and maxBalance.
  EXPECT_EQ(scalar("SELECT definition FROM entitlement_fields WHERE field='coins'"),
            R"({"unit":"coin","maxBalance":100})");
  // An unchanged configuration binds on every start.
  EXPECT_EQ(outcome([&] { ledger(); }), "ok");

  auto changed = ledger_app();
  // A changed unit and a new field are refused together: the stars field is not written either.
  changed.entitlement_fields["coins"].unit = "<gold & co>";
  changed.entitlement_fields["stars"] = {"star", 5};
  EXPECT_EQ(outcome([&] { ledger(changed); }),
            "text: entitlement field definition cannot change without migration");
  EXPECT_EQ(scalar("SELECT definition FROM entitlement_fields WHERE field='coins'"),
            R"({"unit":"coin","maxBalance":100})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entitlement_fields WHERE field='stars'"), 0);

  // A field no longer configured stays; a new one is added.
  auto fewer = ledger_app();
  // Only stars is configured and the scenes are cleared, so binding succeeds while coins is no
  // longer configured.
  fewer.entitlement_fields = {{"stars", {"<star>", 5}}};
  fewer.reward_scenes.clear();
  EXPECT_EQ(outcome([&] { ledger(fewer); }), "ok");
  EXPECT_EQ(scalar("SELECT definition FROM entitlement_fields WHERE field='stars'"),
            R"({"unit":"\u003cstar\u003e","maxBalance":5})");
  // The fields bound from ledger_app() stay next to the new stars, three rows in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entitlement_fields"), 3);
}

TEST_F(EntitlementsTest, GrantsCreditOnceUpToTheMaximum) {
  const std::string p = player("ab1");
  // A grant credits the scene's amount, 10 coins for daily, and is confirmed at once.
  const Op first = svc_->ledger.Grant(ctx_, p, "daily", "manual:g1");
  EXPECT_EQ(first, (Op{"manual:g1", p, "coins", 10, "grant", "confirmed"}));
  // The same ID, scene and player returns the stored operation and credits nothing more.
  EXPECT_EQ(svc_->ledger.Grant(ctx_, p, "daily", "manual:g1"), first);
  // Balance reads as field, total, reserved and available.
  EXPECT_EQ(coins(p), (Balance{"coins", 10, 0, 10}));

  // 10 + 30 * 3 reaches the maximum exactly; one more credit is refused whole.
  for (const char* op : {"v1", "v2", "v3"}) EXPECT_EQ(grant(p, "video", op), "ok");
  EXPECT_EQ(coins(p).balance, testing::kCoinsMax);
  // daily would add 10 past the maximum, so the grant is refused whole with a conflict rather than
  // capped.
  EXPECT_EQ(grant(p, "daily", "g2"), code(base::ErrConflict));
  EXPECT_EQ(coins(p).balance, testing::kCoinsMax);
  // manual:g1 counts once, plus v1 to v3: four operations.
  EXPECT_EQ(operations(), 4);

  struct Case {
    const char* user;
    const char* scene;
    std::string op;
    std::string expected;
  };
  player("ab2");
  // ab2 exists but is disabled, for the inactive case; ab9 never exists.
  db_->exec(ctx_, "UPDATE users SET state='disabled' WHERE app_user_id='ab2'");
  // An ID already used conflicts even for a player that does not exist. Unknown scenes and IDs
  // that hold a space, are empty or are longer than 128 characters are invalid requests.
  const Case cases[] = {
      {"ab1", "video", "manual:g1", code(base::ErrConflict)},  // other scene
      {"ab9", "daily", "manual:g1", code(base::ErrConflict)},  // other player, not looked up
      {"ab1", "nope", "g9", code(base::ErrInvalidRequest)},
      {"ab1", "daily", "bad id", code(base::ErrInvalidRequest)},
      {"ab1", "daily", "", code(base::ErrInvalidRequest)},
      {"ab1", "daily", std::string(129, 'x'), code(base::ErrInvalidRequest)},
      {"ab9", "daily", "g9", code(base::ErrNotFound)},
      {"ab2", "daily", "g9", code(base::ErrAccountInactive)},
  };
  for (const Case& c : cases) EXPECT_EQ(grant(c.user, c.scene, c.op), c.expected) << c.op;
  // None of the refused calls wrote an operation.
  EXPECT_EQ(operations(), 4);

  // The scene's amount changed since: the same ID is other content.
  auto more = ledger_app();
  // With daily raised to 11, a repeat of manual:g1 asks for other content than the stored 10, so
  // it conflicts.
  more.reward_scenes["daily"].amount = 11;
  svc_ = ledger(more);
  EXPECT_EQ(grant(p, "daily", "manual:g1"), code(base::ErrConflict));
}

TEST_F(EntitlementsTest, CreditsThatCannotFitAreRefusedNeverWrapped) {
  auto a = ledger_app();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A field whose maximum is the int64 maximum, with scenes granting that maximum, 1, and the
  // int64 minimum.
  a.entitlement_fields["huge"] = {"unit", kMax};
  a.reward_scenes["all"] = {"huge", kMax};
  a.reward_scenes["one"] = {"huge", 1};
  a.reward_scenes["negative"] = {"huge", std::numeric_limits<std::int64_t>::min()};
  svc_ = ledger(a);
  const std::string p = player("ab1");
  // A negative amount is refused as a conflict, not as an invalid request.
  EXPECT_EQ(grant(p, "negative", "n1"), code(base::ErrConflict));
  EXPECT_EQ(grant(p, "all", "a1"), "ok");
  // After the full grant, one more would pass the int64 maximum; it is refused and the balance
  // stays put.
  EXPECT_EQ(grant(p, "one", "o1"), code(base::ErrConflict));
  EXPECT_EQ(grant(p, "all", "a2"), code(base::ErrConflict));
  EXPECT_EQ(scalar("SELECT balance FROM entitlement_balances WHERE field='huge'"),
            std::to_string(kMax));
}

TEST_F(EntitlementsTest, ReservationsHoldAndSettleOnce) {
  const std::string p = player("ab1");
  EXPECT_EQ(reserve(p, "coins", 1, "consume:r0"), code(base::ErrConflict));  // no balance row
  // Two video grants give 60 coins, 30 each, as 10 + 30 * 3 reaching the maximum above shows.
  for (const char* op : {"v1", "v2"}) EXPECT_EQ(grant(p, "video", op), "ok");

  struct Bad {
    const char* field;
    std::int64_t amount;
    const char* op;
  };
  // Amounts of 0, negative or above 10^12, unknown fields and IDs that are empty or hold a space
  // are invalid requests.
  for (const Bad& b :
       {Bad{"coins", 0, "r"}, Bad{"coins", -1, "r"}, Bad{"coins", 1'000'000'000'001, "r"},
        Bad{"nope", 1, "r"}, Bad{"coins", 1, "r 1"}, Bad{"coins", 1, ""}}) {
    EXPECT_EQ(reserve(p, b.field, b.amount, b.op), code(base::ErrInvalidRequest)) << b.amount;
  }
  // 10^12 passes validation and fails only for want of coins.
  EXPECT_EQ(reserve(p, "coins", 1'000'000'000'000, "r"), code(base::ErrConflict));

  // The reservation holds 45 of the 60: the total stays and the amount moves from available to
  // reserved.
  const Op held = svc_->ledger.ReserveEntitlement(ctx_, p, "coins", 45, "consume:r1");
  EXPECT_EQ(held, (Op{"consume:r1", p, "coins", 45, "consume", "reserved"}));
  EXPECT_EQ(svc_->ledger.ReserveEntitlement(ctx_, p, "coins", 45, "consume:r1"), held);
  EXPECT_EQ(reserve(p, "coins", 15, "consume:r2"), "ok");  // exactly what is available
  EXPECT_EQ(reserve(p, "coins", 1, "consume:r3"), code(base::ErrConflict));
  // Total 60, all of it reserved, none available.
  EXPECT_EQ(coins(p), (Balance{"coins", 60, 60, 0}));
  // The ID names other content, or a grant.
  EXPECT_EQ(reserve(p, "coins", 44, "consume:r1"), code(base::ErrConflict));
  // A grant's ID cannot be reused for a reservation, nor a reservation's ID for a grant.
  EXPECT_EQ(reserve(p, "coins", 1, "v1"), code(base::ErrConflict));
  EXPECT_EQ(grant(p, "video", "consume:r1"), code(base::ErrConflict));

  // Confirming twice returns the same confirmed operation, and the second call changes nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(svc_->ledger.SettleEntitlement(ctx_, "consume:r1", "confirmed"),
              (Op{"consume:r1", p, "coins", 45, "consume", "confirmed"}));
  }
  // Confirming takes 45 from both total and reserved, leaving r2's 15 reserved.
  EXPECT_EQ(coins(p), (Balance{"coins", 15, 15, 0}));
  EXPECT_EQ(settle("consume:r1", "cancelled"), code(base::ErrConflict));
  // Cancelling r2 releases its 15 to available without touching the total; a settled operation
  // cannot move to the other state.
  EXPECT_EQ(settle("consume:r2", "cancelled"), "ok");
  EXPECT_EQ(settle("consume:r2", "confirmed"), code(base::ErrConflict));
  EXPECT_EQ(coins(p), (Balance{"coins", 15, 0, 15}));
  // A repeated reservation returns the settled operation.
  EXPECT_EQ(svc_->ledger.ReserveEntitlement(ctx_, p, "coins", 45, "consume:r1").state, "confirmed");

  EXPECT_EQ(settle("consume:zz", "confirmed"), code(base::ErrNotFound));
  // Settling a grant's ID conflicts; any target other than confirmed or cancelled is an invalid
  // request.
  EXPECT_EQ(settle("v1", "confirmed"), code(base::ErrConflict));
  EXPECT_EQ(settle("consume:r1", "done"), code(base::ErrInvalidRequest));
  EXPECT_EQ(outcome([&] { readEntitlementOp(ctx_, *db_, "consume:zz"); }), code(base::ErrNotFound));

  // Settlement does not look at the account; reservation does.
  EXPECT_EQ(reserve(p, "coins", 5, "consume:r4"), "ok");
  db_->exec(ctx_, "UPDATE users SET state='disabled' WHERE app_user_id=?", {p});
  EXPECT_EQ(reserve(p, "coins", 5, "consume:r5"), code(base::ErrAccountInactive));
  EXPECT_EQ(settle("consume:r4", "confirmed"), "ok");
  EXPECT_EQ(reserve("ab9", "coins", 5, "consume:r6"), code(base::ErrNotFound));
}

TEST_F(EntitlementsTest, HistoryPagesInIdOrder) {
  const std::string p = player("ab1");
  player("ab2");
  // IDs are written in descending order, op249 first, so the ascending pages come from sorting,
  // not from insertion order.
  for (int i = 0; i < 250; ++i) {
    char op[16];
    std::snprintf(op, sizeof op, "op%03d", 249 - i);
    ASSERT_EQ(grant(p, "shard", op), "ok");
  }
  // Another player's operation must never show in p's history.
  ASSERT_EQ(grant("ab2", "shard", "op-other"), "ok");

  std::vector<std::size_t> pages;
  std::string cursor;
  std::string last;
  for (;;) {
    // Each page holds at most 100 IDs greater than the cursor, which is the last ID of the
    // previous page.
    const auto page = svc_->ledger.EntitlementHistory(ctx_, p, cursor);
    pages.push_back(page.size());
    for (const Op& op : page) {
      EXPECT_GT(op.operation_id, last);
      EXPECT_EQ(op.app_user_id, p);
      last = op.operation_id;
    }
    // A short page ends the walk; 250 IDs give pages of 100, 100 and 50.
    if (page.size() < 100) break;
    cursor = page.back().operation_id;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_TRUE(svc_->ledger.EntitlementHistory(ctx_, "ab9", "").empty());
  // A cursor of 128 z's is accepted and sorts after every ID; 129 characters are refused.
  EXPECT_EQ(svc_->ledger.EntitlementHistory(ctx_, p, std::string(128, 'z')).size(), 0u);
  EXPECT_EQ(outcome([&] { svc_->ledger.EntitlementHistory(ctx_, p, std::string(129, 'a')); }),
            code(base::ErrInvalidRequest));
  EXPECT_TRUE(svc_->ledger.Balances(ctx_, "ab9").empty());
}

// IDs page in byte order on a database whose default collation sorts
// otherwise: en-US puts "op_1" first and "op-a" before "op-B".
TEST_F(EntitlementsTest, HistoryIsInByteOrderUnderAnyCollation) {
  // A database made from template0 with an ICU en-US locale, so text compares by that collation by
  // default.
  on_postgres("TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
  if (IsSkipped()) return;
  svc_ = ledger();
  const std::string p = player("ab1");
  const std::vector<std::string> ids = {"op-B", "op-a", "op1", "opZ", "op_1"};
  // Inserted in the reverse of the expected order.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) ASSERT_EQ(grant(p, "shard", *id), "ok");
  const auto page = [&](std::string_view cursor) {
    std::vector<std::string> out;
    for (const Op& op : svc_->ledger.EntitlementHistory(ctx_, p, cursor))
      out.push_back(op.operation_id);
    return out;
  };
  // Byte order puts '-' before '1', 'Z' and '_', and uppercase before lowercase, so op-B precedes
  // op-a.
  EXPECT_EQ(page(""), ids);
  EXPECT_EQ(page("op-a"), (std::vector<std::string>{"op1", "opZ", "op_1"}));
  // The cursor need not be an existing ID; only op_1 is greater than op_.
  EXPECT_EQ(page("op_"), (std::vector<std::string>{"op_1"}));
}

// The main paths once more on the central store.
TEST_F(EntitlementsTest, MainPathsOnPostgres) {
  on_postgres();
  if (IsSkipped()) return;
  svc_ = ledger();
  EXPECT_EQ(scalar("SELECT definition FROM entitlement_fields WHERE field='coins'"),
            R"({"unit":"coin","maxBalance":100})");
  const std::string p = player("ab1");
  // The repeated v1 returns the stored grant, so three grants make 90 coins.
  for (const char* op : {"v1", "v2", "v3", "v1"}) EXPECT_EQ(grant(p, "video", op), "ok");
  EXPECT_EQ(grant(p, "jackpot", "j1"), code(base::ErrConflict));
  // Reserving all 90 leaves nothing for r2.
  EXPECT_EQ(reserve(p, "coins", 90, "consume:r1"), "ok");
  EXPECT_EQ(reserve(p, "coins", 1, "consume:r2"), code(base::ErrConflict));
  EXPECT_EQ(settle("consume:r1", "confirmed"), "ok");
  EXPECT_EQ(settle("consume:r1", "confirmed"), "ok");
  // Confirming the 90 empties the balance entirely.
  EXPECT_EQ(coins(p), (Balance{"coins", 0, 0, 0}));
  const auto history = svc_->ledger.EntitlementHistory(ctx_, p, "");
  ASSERT_EQ(history.size(), 4u);
  // History sorts by ID, and consume:r1 comes before v1 in byte order.
  EXPECT_EQ(history[0].operation_id, "consume:r1");
  // Only v2 and v3 come after the cursor v1.
  EXPECT_EQ(svc_->ledger.EntitlementHistory(ctx_, p, "v1").size(), 2u);
  // A changed maxBalance is refused just like a changed unit.
  EXPECT_EQ(outcome([&] {
              ledger([] {
                auto a = ledger_app();
                a.entitlement_fields["coins"].max_balance = 99;
                return a;
              }());
            }),
            "text: entitlement field definition cannot change without migration");
}

}  // namespace
}  // namespace velkin::app
