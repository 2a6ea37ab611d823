/*
 * Runs the entitlement routes of the ledger fixture as one scripted exchange for player ab1 and
 * checks each status and body exactly. A grant and a reservation are made, the reservation is
 * confirmed, and balances and the operation list are read between steps. Refusals for bad bodies,
 * unknown ids and wrong states are mixed in.
 */
#include <gtest/gtest.h>

#include <string>

#include "ledger_routes.h"

namespace velkin::httpapi {
namespace {

// One request and its expected answer; run adds the trailing line feed the router writes.
struct Exchange {
  const char* method;
  std::string path;
  std::string body;
  int status;
  std::string answer;
};

class EntitlementRoutesTest : public LedgerRoutesTest {
 protected:
  // Each failure is labelled with method, path and body so the failing step can be found.
  void run(const std::vector<Exchange>& steps) {
    for (const Exchange& s : steps) {
      auto r = call(s.method, s.path, s.body);
      EXPECT_EQ(r.status, s.status) << s.method << " " << s.path << " " << s.body;
      EXPECT_EQ(r.body, s.answer + "\n") << s.method << " " << s.path << " " << s.body;
    }
  }
};

// Balance trace: a grant of 30, then a hold of 25, leaves 5 available, so a reservation of 6
// conflicts; confirming turns the hold into spend, giving balance 5, held 0, available 5.
TEST_F(EntitlementRoutesTest, GrantReserveSettleAndRead) {
  player("ab1");
  // Stored ids carry a prefix: grant a1 becomes manual:a1 and reservation r1 becomes consume:r1,
  // and lookups by the bare id are NOT_FOUND.
  const std::string grant1 =
      R"({"operationId":"manual:a1","appUserId":"ab1","field":"coins","amount":30,"kind":"grant","state":"confirmed"})";
  const std::string r1 =
      R"({"operationId":"consume:r1","appUserId":"ab1","field":"coins","amount":25,"kind":"consume","state":")";
  // A repeated grant returns the first result; a missing or null operationId or unknown scene is
  // INVALID_REQUEST, jackpot is a CONFLICT, and an unknown user is NOT_FOUND. Amount must be a
  // JSON integer within int64 under its exact name. Confirm repeats, but cancel after confirm, or
  // of a grant, conflicts; an after value of 129 characters is refused.
  run({
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab1","scene":"video","operationId":"a1"})", 200, grant1},
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab1","scene":"video","operationId":"a1"})", 200, grant1},
      {"POST", "/management/entitlements/grant", R"({"appUserId":"ab1","scene":"video"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab1","scene":"video","operationId":null})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab1","scene":"nope","operationId":"a2"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab1","scene":"jackpot","operationId":"a3"})", 409,
       R"({"code":"CONFLICT"})"},
      {"POST", "/management/entitlements/grant",
       R"({"appUserId":"ab9","scene":"video","operationId":"a4"})", 404, R"({"code":"NOT_FOUND"})"},
      {"GET", "/entitlements/operations/manual:a1", "", 200, grant1},
      {"GET", "/entitlements/operations/a1", "", 404, R"({"code":"NOT_FOUND"})"},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1","field":"coins","amount":25,"operationId":"r1"})", 200,
       r1 + R"(reserved"})"},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1","field":"coins","amount":6,"operationId":"r2"})", 409,
       R"({"code":"CONFLICT"})"},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1","field":"coins","amount":"5","operationId":"r2"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1","field":"coins","Amount":5,"operationId":"r2"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1","field":"coins","amount":1.5,"operationId":"r2"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/entitlements/reservations",
       R"({"appUserId":"ab1","field":"coins","amount":9223372036854775808,"operationId":"r2"})",
       400, R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/entitlements/reservations", R"({"appUserId":"ab1","field":"coins","amount":5})",
       400, R"({"code":"INVALID_REQUEST"})"},
      {"GET", "/users/ab1/entitlements", "", 200,
       R"({"balances":[{"field":"coins","balance":30,"held":25,"available":5}]})"},
      {"POST", "/entitlements/operations/consume:r1/confirm", "{}", 200, r1 + R"(confirmed"})"},
      {"POST", "/entitlements/operations/consume:r1/confirm", "{}", 200, r1 + R"(confirmed"})"},
      {"POST", "/entitlements/operations/consume:r1/cancel", "{}", 409, R"({"code":"CONFLICT"})"},
      {"POST", "/entitlements/operations/consume:r1/cancel", R"({"appUserId":"ab1"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"POST", "/entitlements/operations/consume:r1/cancel", "", 400, R"({"code":"INVALID_JSON"})"},
      {"POST", "/entitlements/operations/consume:zz/confirm", "{}", 404, R"({"code":"NOT_FOUND"})"},
      {"POST", "/entitlements/operations/manual:a1/cancel", "{}", 409, R"({"code":"CONFLICT"})"},
      {"GET", "/users/ab1/entitlements", "", 200,
       R"({"balances":[{"field":"coins","balance":5,"held":0,"available":5}]})"},
      {"GET", "/users/ab9/entitlements", "", 200, R"({"balances":[]})"},
      {"GET", "/users/ab9/entitlements/operations", "", 200, "[]"},
      {"GET", "/users/ab1/entitlements/operations?after=consume:r1&after=y", "", 200,
       "[" + grant1 + "]"},
      {"GET", "/users/ab1/entitlements/operations?after=" + std::string(129, 'x'), "", 400,
       R"({"code":"INVALID_REQUEST"})"},
  });
  // No Content-Type is 415; a top-level null is INVALID_REQUEST, not INVALID_JSON.
  EXPECT_EQ(call("POST", "/entitlements/reservations", "{}", "").status, 415);
  EXPECT_EQ(call("POST", "/entitlements/reservations", "null").body,
            "{\"code\":\"INVALID_REQUEST\"}\n");
  // Only the grant and the reservation wrote rows; repeats and refusals added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entitlement_operations"), 2);
}

}  // namespace
}  // namespace velkin::httpapi
