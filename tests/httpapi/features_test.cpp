/*
 * Tests the account routes through the demo App router: how the strict reader refuses bodies, a
 * player revoking all sessions and deactivating, and an operator reading and changing an account.
 * user_of turns a session token into its app user id through the accounts service. count reads
 * account_operations to show refused requests wrote nothing.
 */
#include "httpapi/features.h"

#include <gtest/gtest.h>

#include <string>

#include "app_routes.h"

namespace velkin::httpapi {
namespace {

class AccountRoutesTest : public AppRoutesTest {
 protected:
  // Reads the user id back from the session the token names.
  std::string user_of(const std::string& token) {
    return service_->accounts.ValidateSession(ctx_, token).user.app_user_id;
  }
};

TEST_F(AccountRoutesTest, StrictReaderRefusesWhatTheRouteDoesNotAllow) {
  const std::string token = registered();
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  // Unlike read's own tests, a top-level null, unknown or miscased members and wrong types here
  // are INVALID_REQUEST, while non-objects, an empty body and a trailing value stay INVALID_JSON.
  const Case cases[] = {
      {"null", 400, "INVALID_REQUEST"},
      {"[]", 400, "INVALID_JSON"},
      {R"("text")", 400, "INVALID_JSON"},
      {"", 400, "INVALID_JSON"},
      {R"({"sessionToken":")" + token + R"(","operationId":"o1","reason":"x"})", 400,
       "INVALID_REQUEST"},
      {R"({"SessionToken":")" + token + R"(","operationId":"o1"})", 400, "INVALID_REQUEST"},
      {R"({"sessionToken":7,"operationId":"o1"})", 400, "INVALID_REQUEST"},
      {R"({"sessionToken":")" + token + R"(","operationId":["o1"]})", 400, "INVALID_REQUEST"},
      {R"({"sessionToken":")" + token + R"(","operationId":"o1"} {})", 400, "INVALID_JSON"},
      // The last of a repeated member counts, null included.
      {R"({"sessionToken":")" + token + R"(","operationId":"o1","operationId":null})", 400,
       "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/auth/revoke-all-sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, std::string("{\"code\":\"") + c.code + "\"}\n") << c.body;
  }
  EXPECT_EQ(call("POST", "/auth/revoke-all-sessions", "{}", "").status, 415);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations"), 0);
}

TEST_F(AccountRoutesTest, PlayerRevokesAllSessionsAndDeletesTheAccount) {
  const std::string token = registered();
  const std::string body = R"({"sessionToken":")" + token + R"(","operationId":"self-1"})";
  // The same operationId sent twice gives the same answer, and afterwards the old token fails
  // validation with 401.
  for (int i = 0; i < 2; ++i) {
    auto r = call("POST", "/auth/revoke-all-sessions", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"completed\":true,\"reauthenticate\":true}\n");
  }
  EXPECT_EQ(call("POST", "/sessions/validate", R"({"sessionToken":")" + token + R"("})").status,
            401);

  const std::string second = registered("player_02");
  // A wrong password is INVALID_CREDENTIALS; after deactivation the login name stays taken, so
  // registering it again is 409.
  auto wrong =
      call("POST", "/auth/deactivate",
           R"({"sessionToken":")" + second + R"(","password":"password9","operationId":"bye-1"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"code\":\"INVALID_CREDENTIALS\"}\n");
  auto done =
      call("POST", "/auth/deactivate",
           R"({"sessionToken":")" + second + R"(","password":"password1","operationId":"bye-1"})");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"completed\":true,\"reauthenticate\":true}\n");
  EXPECT_EQ(
      call("POST", "/auth/register", R"({"loginName":"player_02","password":"password1"})").status,
      409);
}

TEST_F(AccountRoutesTest, OperatorReadsAndManagesAccounts) {
  const std::string user = user_of(registered());
  auto read = call("GET", "/management/users/" + user);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"appUserId":")" + user +
                           R"(","state":"active","sessionEpoch":0})"
                           "\n");
  // The plain tail neither reads nor checks a body.
  EXPECT_EQ(call("GET", "/management/users/" + user, "not json", "text/plain").status, 200);

  struct Step {
    const char* action;
    const char* body;
    int status;
    std::string answer;
  };
  // Each change that succeeds raises sessionEpoch by one, from 0 to 4. Repeating m1 for disable
  // returns the stored result, while reusing m1 for enable is a CONFLICT. A deleted account cannot
  // be enabled (403), reason is required, and an extra member is refused.
  const Step steps[] = {
      {"disable", R"({"operationId":"m1","reason":"cheating"})", 200,
       R"({"appUserId":")" + user + R"(","state":"disabled","sessionEpoch":1})"},
      {"disable", R"({"operationId":"m1","reason":"cheating"})", 200,
       R"({"appUserId":")" + user + R"(","state":"disabled","sessionEpoch":1})"},
      {"enable", R"({"operationId":"m1","reason":"cheating"})", 409, R"({"code":"CONFLICT"})"},
      {"enable", R"({"operationId":"m2","reason":"appeal"})", 200,
       R"({"appUserId":")" + user + R"(","state":"active","sessionEpoch":2})"},
      {"revoke", R"({"operationId":"m3","reason":"lost phone"})", 200,
       R"({"appUserId":")" + user + R"(","state":"active","sessionEpoch":3})"},
      {"delete", R"({"operationId":"m4","reason":"request"})", 200,
       R"({"appUserId":")" + user + R"(","state":"deleted","sessionEpoch":4})"},
      {"enable", R"({"operationId":"m5","reason":"oops"})", 403, R"({"code":"ACCOUNT_INACTIVE"})"},
      {"revoke", R"({"operationId":"m6"})", 400, R"({"code":"INVALID_REQUEST"})"},
      {"revoke", R"({"operationId":"m6","reason":"x","appUserId":"y"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
  };
  for (const Step& s : steps) {
    auto r = call("POST", "/management/users/" + user + "/" + s.action, s.body);
    EXPECT_EQ(r.status, s.status) << s.action << " " << s.body;
    EXPECT_EQ(r.body, s.answer + "\n") << s.action << " " << s.body;
  }

  // An unknown user is NOT_FOUND for both write and read, and the refused write leaves no
  // operation row.
  auto unknown = call("POST", "/management/users/ab0000000000/disable",
                      R"({"operationId":"m9","reason":"x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"code\":\"NOT_FOUND\"}\n");
  EXPECT_EQ(call("GET", "/management/users/ab0000000000").status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations WHERE operation_id='m9'"), 0);
  // An unknown action falls through to a plain-text not-found page, not a JSON error body.
  auto ban = call("POST", "/management/users/" + user + "/ban", "{}");
  EXPECT_EQ(ban.status, 404);
  EXPECT_EQ(ban.body, "404 page not found\n");
}

}  // namespace
}  // namespace velkin::httpapi
