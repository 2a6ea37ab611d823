/*
 * Drives one rewarded ad through the ad routes of the ledger fixture and checks every JSON answer
 * byte for byte. A context is created for ab1, displayed, completed with a transaction, then
 * confirmed by a signed callback, and report-status is read before and after. Each stage is also
 * sent bad bodies, content types or ids to pin the refusal codes.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "ledger_routes.h"

namespace velkin::httpapi {
namespace {

class AdRoutesTest : public LedgerRoutesTest {
 protected:
  // Rebuilds a context body in the router's member order; expiresAt is the fixture clock plus
  // 1,800,000 ms (30 minutes), so it matches only while the clock has not moved since creation.
  std::string context_json(const std::string& id, const std::string& state,
                           const std::string& verification, bool rewarded) {
    return R"({"contextId":")" + id + R"(","appUserId":"ab1","placement":"level_end","state":")" +
           state + R"(","expiresAt":)" + std::to_string(clock_->now_millis() + 1'800'000) +
           R"(,"verification":")" + verification + R"(","rewarded":)" +
           (rewarded ? "true" : "false") + "}";
  }
};

TEST_F(AdRoutesTest, RewardedAdEndToEnd) {
  player("ab1");
  const std::string create = R"({"appUserId":"ab1","placement":"level_end","idempotencyKey":"k1"})";
  auto created = call("POST", "/ads/contexts", create);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = member(created.body, "contextId");
  EXPECT_EQ(created.body, context_json(id, "created", "pending", false) + "\n");
  // The same idempotencyKey must return the identical body.
  EXPECT_EQ(call("POST", "/ads/contexts", create).body, created.body);
  EXPECT_EQ(call("GET", "/ads/contexts/" + id).body, created.body);
  // version is 1 here and reads 4 once display, completion and the valid callback have run.
  EXPECT_EQ(call("GET", "/ads/contexts/" + id + "/report-status").body,
            R"({"attempts":0,"contextId":")" + id +
                R"(","lastError":"","state":"pending","version":1})"
                "\n");

  const std::string display = "/ads/contexts/" + id + "/display";
  // Display takes an empty object only: no body is INVALID_JSON, any member is INVALID_REQUEST, no
  // Content-Type is 415.
  EXPECT_EQ(call("POST", display, "").body, "{\"code\":\"INVALID_JSON\"}\n");
  EXPECT_EQ(call("POST", display, R"({"appUserId":"ab1"})").body,
            "{\"code\":\"INVALID_REQUEST\"}\n");
  EXPECT_EQ(call("POST", display, "{}", "").status, 415);
  EXPECT_EQ(call("POST", display, "{}").body,
            context_json(id, "displayed", "pending", false) + "\n");

  const std::string complete = "/ads/contexts/" + id + "/complete";
  EXPECT_EQ(call("POST", complete, R"({"appUserId":"ab1","transactionId":"t1","x":1})").status,
            400);
  // Completion credits 30 coins, and another transactionId afterwards is a CONFLICT.
  auto done = call("POST", complete, R"({"appUserId":"ab1","transactionId":"t1"})");
  EXPECT_EQ(done.body, context_json(id, "rewarded", "pending", true) + "\n");
  EXPECT_EQ(call("POST", complete, R"({"appUserId":"ab1","transactionId":"t2"})").body,
            "{\"code\":\"CONFLICT\"}\n");
  EXPECT_EQ(call("GET", "/users/ab1/entitlements").body,
            R"({"balances":[{"field":"coins","balance":30,"held":0,"available":30}]})"
            "\n");

  // sign is the sha256 hex of the test key, a colon and trans_id; extra carries the context id.
  const std::string sign = base::sha256_hex(testing::kCsjKey + ":t1");
  const std::string query = "trans_id=t1&user_id=ab1&extra=" + id + "&sign=";
  auto verified =
      call("POST", "/ads/callbacks/level_end", R"({"rawQuery":")" + query + sign + "\"}");
  EXPECT_EQ(verified.body, R"({"context":)" + context_json(id, "rewarded", "valid", true) +
                               R"(,"isValid":true})"
                               "\n");
  // A sign of 64 zeros is 401 INVALID_CREDENTIALS, and a non-string rawQuery is INVALID_REQUEST.
  auto refused = call("POST", "/ads/callbacks/level_end",
                      R"({"rawQuery":")" + query + std::string(64, '0') + "\"}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"code\":\"INVALID_CREDENTIALS\"}\n");
  EXPECT_EQ(call("POST", "/ads/callbacks/level_end", R"({"rawQuery":7})").body,
            "{\"code\":\"INVALID_REQUEST\"}\n");
  EXPECT_EQ(call("GET", "/ads/contexts/" + id + "/report-status").body,
            R"({"attempts":0,"contextId":")" + id +
                R"(","lastError":"","state":"pending","version":4})"
                "\n");

  for (const char* path : {"/ads/contexts/nope", "/ads/contexts/nope/report-status"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"code\":\"NOT_FOUND\"}\n");
  }
  // Only the opening placement may omit appUserId, and its body then leaves the member out.
  auto splash = call("POST", "/ads/contexts", R"({"placement":"opening","idempotencyKey":"s1"})");
  EXPECT_EQ(splash.status, 200);
  EXPECT_EQ(splash.body.find("appUserId"), std::string::npos);
  EXPECT_EQ(
      call("POST", "/ads/contexts", R"({"placement":"level_end","idempotencyKey":"s2"})").body,
      "{\"code\":\"INVALID_REQUEST\"}\n");
}

}  // namespace
}  // namespace velkin::httpapi
