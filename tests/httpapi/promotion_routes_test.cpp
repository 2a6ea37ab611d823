/*
 * Checks the promotion routes: a claim for CODE-1 is reserved, read back and confirmed; progress
 * events are accepted only once the player holds a confirmed claim, are stored as pending, and can
 * be retried only after failing; sync-status counts events by state. SetUp registers player_01 and
 * player_02, keeps player_02's app user ID for the request bodies and registers the code.
 */
#include "app_routes.h"

namespace velkin::httpapi {
namespace {

class PromotionRoutesTest : public AppRoutesTest {
 protected:
  void SetUp() override {
    registered();
    // registered() returns a session token, validated here only to learn the user's app user ID.
    player_ = service_->accounts.ValidateSession(ctx_, registered("player_02")).user.app_user_id;
    service_->promotions.RegisterCode(ctx_, "CODE-1", true);
  }

  net::Response reserve(const std::string& key = "key-1") {
    return call(
        "POST", "/promotion-claims",
        R"({"appUserId":")" + player_ + R"(","code":"CODE-1","idempotencyKey":")" + key + R"("})");
  }

  // The cdkey is sent empty; extra is spliced in before the closing brace, so it can add a member
  // or repeat one already present.
  std::string progress(const std::string& id, const std::string& extra = "") {
    return R"({"schemaVersion":1,"eventId":")" + id + R"(","appUserId":")" + player_ +
           R"(","cdkey":"","occurredAt":"2026-03-01T08:00:00Z","data":{"level":3},)"
           R"("fieldLabels":{"level":"Level"})" +
           extra + "}";
  }

  std::string player_;
};

TEST_F(PromotionRoutesTest, ClaimReadConfirm) {
  auto r = reserve();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = member(r.body, "claimId");
  EXPECT_EQ(member(r.body, "status"), "reserved");
  // Reading a claim returns exactly the body that reserving it returned.
  EXPECT_EQ(call("GET", "/promotion-claims/" + id).body, r.body);
  // No body and no Content-Type are needed to confirm.
  auto confirmed = call("POST", "/promotion-claims/" + id + "/confirm", "", "");
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(member(confirmed.body, "status"), "confirmed");
  EXPECT_EQ(member(confirmed.body, "confirmedAt"), "2026-03-01T09:00:00Z");

  // A body naming userId instead of appUserId is INVALID_JSON, and a second code for the same
  // player conflicts.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/promotion-claims/unknown", "", 404, "NOT_FOUND"},
      {"POST", "/promotion-claims/unknown/confirm", "", 404, "NOT_FOUND"},
      {"POST", "/promotion-claims", R"({"userId":"x","code":"CODE-1","idempotencyKey":"k"})", 400,
       "INVALID_JSON"},
      {"POST", "/promotion-claims",
       R"({"appUserId":")" + player_ + R"(","code":"OTHER","idempotencyKey":"k2"})", 409,
       "CONFLICT"},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << got.body;
    EXPECT_EQ(member(got.body, "code"), c.code) << c.path;
  }
}

TEST_F(PromotionRoutesTest, EventsSubmitReadRetry) {
  EXPECT_EQ(call("POST", "/events", progress("p-1")).status, 404);  // no confirmed claim yet
  const std::string id = member(reserve().body, "claimId");
  call("POST", "/promotion-claims/" + id + "/confirm", "", "");

  auto r = call("POST", "/events", progress("p-1"));
  EXPECT_EQ(r.status, 202) << r.body;
  // The stored event gains appId and takes its cdkey from the confirmed claim, since progress()
  // sent the cdkey empty.
  EXPECT_EQ(r.body,
            R"({"event":{"schemaVersion":1,"eventId":"p-1","appId":"demo","appUserId":")" +
                player_ +
                R"(","cdkey":"CODE-1","occurredAt":"2026-03-01T08:00:00Z","data":{"level":3},)"
                R"("fieldLabels":{"level":"Level"}},"state":"pending","attempts":0})"
                "\n");
  EXPECT_EQ(call("GET", "/events/p-1").body, r.body);
  EXPECT_EQ(call("POST", "/events", progress("p-1")).status, 202);  // a repeat

  // Repeated members are accepted and the later value is checked: the changed data of p-1 answers
  // CONFLICT rather than a parse error, while a bad occurredAt or a non-text label answers
  // INVALID_JSON; a pending event cannot be retried.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/events", progress("p-1", R"(,"redeemedAt":"2026-03-01T08:00:00Z")"), 400,
       "INVALID_REQUEST"},
      {"POST", "/events", progress("p-2", R"(,"appId":"other")"), 400, "INVALID_REQUEST"},
      {"POST", "/events", progress("p-2", R"(,"occurredAt":"yesterday")"), 400, "INVALID_JSON"},
      {"POST", "/events", progress("p-2", R"(,"fieldLabels":{"level":3})"), 400, "INVALID_JSON"},
      {"POST", "/events", progress("p-1", R"(,"data":{"level":4})"), 409, "CONFLICT"},
      {"GET", "/events/unknown", "", 404, "NOT_FOUND"},
      {"POST", "/events/p-1/retry", "", 409, "CONFLICT"},
      {"POST", "/events/unknown/retry", "", 409, "CONFLICT"},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.body;
    EXPECT_EQ(member(got.body, "code"), c.code) << c.body;
  }

  // The failed state is written straight into the store; retry then puts the event back to
  // pending.
  db_->exec(ctx_, "UPDATE events SET state='failed',attempts=12 WHERE event_id='p-1'");
  auto retried = call("POST", "/events/p-1/retry", "", "");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, "{\"retrying\":true}\n");
  EXPECT_EQ(member(call("GET", "/events/p-1").body, "state"), "pending");
}

TEST_F(PromotionRoutesTest, SyncStatusCountsByState) {
  // With nothing stored, both maps are empty and backlogLimit still appears.
  EXPECT_EQ(call("GET", "/sync-status").body,
            "{\"advertisements\":{},\"backlogLimit\":100000,\"events\":{}}\n");
  const std::string id = member(reserve().body, "claimId");
  call("POST", "/promotion-claims/" + id + "/confirm", "", "");
  call("POST", "/events", progress("p-1"));
  db_->exec(ctx_, "UPDATE events SET state='delivered' WHERE event_id='p-1'");
  // Only p-1 was marked delivered, yet one event is still pending, so the earlier steps stored
  // another event besides p-1.
  EXPECT_EQ(call("GET", "/sync-status").body,
            "{\"advertisements\":{},\"backlogLimit\":100000,\"events\":{\"delivered\":1,"
            "\"pending\":1}}\n");
}

}  // namespace
}  // namespace velkin::httpapi
