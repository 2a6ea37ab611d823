/*
 * Drives the password login routes through the AppRoutesTest fixture: registration, login, session
 * validation, logout and password change, then the refusal codes of bad requests, then the busy
 * and rate-limit answers with Retry-After. Each case sends JSON with the fixture's call and
 * compares the status and usually the whole body, so member order and the trailing newline are
 * checked too.
 */
#include "httpapi/login.h"

#include <gtest/gtest.h>

#include <string>

#include "app/password.h"
#include "app_routes.h"

namespace velkin::httpapi {
namespace {

class PasswordRoutesTest : public AppRoutesTest {};

TEST_F(PasswordRoutesTest, RegisterLoginValidateLogoutAndChangePassword) {
  auto reg = call("POST", "/auth/register", R"({"loginName":"Player_01","password":"password1"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token = member(reg.body, "sessionToken");
  // Tokens are 64 characters; the refusal cases send 63 and 65 characters to show that both
  // neighbouring lengths are refused.
  ASSERT_EQ(token.size(), 64u);
  // The new user's ID is not known in advance, so it is read back through the service to build the
  // expected JSON.
  const std::string user = service_->accounts.ValidateSession(ctx_, token).user.app_user_id;
  const std::string user_json =
      R"({"platform":"app","appUserId":")" + user + R"(","appId":"demo","loginName":"player_01"})";
  EXPECT_EQ(reg.body, R"({"loginMethod":"password","user":)" + user_json + R"(,"sessionToken":")" +
                          token + R"(","expiresAt":"2026-03-02T09:00:00Z"})" + "\n");
  EXPECT_EQ(reg.headers.get("Content-Type"), "application/json; charset=utf-8");

  // An explicit "password" loginMethod is accepted on registration too; a second name avoids the
  // taken-name conflict.
  EXPECT_EQ(call("POST", "/auth/register",
                 R"({"loginMethod":"password","loginName":"player_02","password":"password1"})")
                .status,
            200);

  // No loginMethod means a password login.
  auto login = call("POST", "/auth/login", R"({"loginName":"PLAYER_01","password":"password1"})");
  // Login succeeds with "PLAYER_01", so the name is matched without regard to case, and this opens
  // a second session beside the registration's.
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string second = member(login.body, "sessionToken");

  // The key is spelled "SessionToken" here and is still accepted; the answer is the registration
  // body without its sessionToken member.
  auto valid = call("POST", "/sessions/validate", R"({"SessionToken":")" + token + R"("})");
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(valid.body, R"({"loginMethod":"password","user":)" + user_json +
                            R"(,"expiresAt":"2026-03-02T09:00:00Z"})" + "\n");

  auto changed = call("POST", "/auth/change-password",
                      R"({"sessionToken":")" + second +
                          R"(","oldPassword":"password1","newPassword":"password2"})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "{\"changed\":true,\"reauthenticate\":true}\n");
  // Changing the password through the second session ends both sessions, the one used and the one
  // opened at registration.
  for (const std::string& t : {token, second}) {
    auto gone = call("POST", "/sessions/validate", R"({"sessionToken":")" + t + R"("})");
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body, "{\"code\":\"INVALID_SESSION\"}\n");
  }

  // Logout answers 200 for a token already ended and for a well-formed token never issued, and 401
  // only for the empty token.
  for (const std::string& t : {token, std::string(64, 'a'), std::string()}) {
    auto out = call("POST", "/sessions/logout", R"({"sessionToken":")" + t + R"("})");
    EXPECT_EQ(out.status, t.empty() ? 401 : 200) << t;
    if (!t.empty()) EXPECT_EQ(out.body, "{\"loggedOut\":true}\n");
  }
}

// registered() makes player_01 exist, which the LOGIN_NAME_TAKEN case relies on.
TEST_F(PasswordRoutesTest, RequestRefusals) {
  registered();
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* code;
  };
  // Unparsable input, such as an unknown member or an empty body, answers INVALID_JSON, while a
  // wechat registration, a code sent with the password method, an unknown method or a two-letter
  // name answer INVALID_REQUEST.
  const Case cases[] = {
      {"/auth/register",
       R"({"loginMethod":"wechat","loginName":"player_02","password":"password1"})", 400,
       "INVALID_REQUEST"},
      {"/auth/register",
       R"({"loginMethod":"password","code":"c","loginName":"player_02","password":"password1"})",
       400, "INVALID_REQUEST"},
      {"/auth/register", R"({"loginName":"player_02","password":"password1","extra":1})", 400,
       "INVALID_JSON"},
      {"/auth/register", R"({"loginName":"PLAYER_01","password":"password1"})", 409,
       "LOGIN_NAME_TAKEN"},
      {"/auth/register", R"({"loginName":"pl","password":"password1"})", 400, "INVALID_REQUEST"},
      {"/auth/login", R"({"loginName":"player_01","password":"password9"})", 401,
       "INVALID_CREDENTIALS"},
      {"/auth/login", R"({"loginMethod":"password","code":"c","loginName":"player_01"})", 400,
       "INVALID_REQUEST"},
      {"/auth/login", R"({"loginMethod":"github"})", 400, "INVALID_REQUEST"},
      {"/auth/login", R"({"loginMethod":"wechat","code":"c"})", 503, "LOGIN_METHOD_DISABLED"},
      {"/sessions/validate", R"({"sessionToken":")" + std::string(63, 'a') + R"("})", 401,
       "INVALID_SESSION"},
      {"/sessions/validate", R"({"sessionToken":")" + std::string(65, 'a') + R"("})", 401,
       "INVALID_SESSION"},
      {"/sessions/validate", "", 400, "INVALID_JSON"},
  };
  for (const Case& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, std::string("{\"code\":\"") + c.code + "\"}\n") << c.path << " " << c.body;
  }
  // Refused registrations counted nothing.
  EXPECT_EQ(count("SELECT attempts FROM auth_buckets WHERE bucket='register'"), 2);
  // The empty fourth argument sends no Content-Type, which this JSON route answers with 415.
  auto untyped = call("POST", "/auth/login", "{}", "");
  EXPECT_EQ(untyped.status, 415);
  // A path matched with the wrong method answers 405 and names the allowed method in Allow.
  auto wrong_method = call("GET", "/sessions/validate");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers.get("Allow"), "POST");
}

TEST_F(PasswordRoutesTest, LimitsAnswerWithRetryAfter) {
  registered();
  {
    // Two slots held through a separate PasswordShare are enough to make this login AUTH_BUSY; the
    // inner block ends their lifetime before the rate-limit part.
    app::PasswordShare other_app;
    app::PasswordSlot a(other_app);
    app::PasswordSlot b(other_app);
    auto busy = call("POST", "/auth/login", R"({"loginName":"player_01","password":"password1"})");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"code\":\"AUTH_BUSY\"}\n");
    EXPECT_EQ(busy.headers.get("Retry-After"), "1");
  }
  // Five failed logins are enough for the sixth, even with the right password, to be refused with
  // 429 and a 60-second Retry-After.
  for (int i = 0; i < 5; ++i) {
    call("POST", "/auth/login", R"({"loginName":"player_01","password":"password9"})");
  }
  auto limited = call("POST", "/auth/login", R"({"loginName":"player_01","password":"password1"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"code\":\"AUTH_RATE_LIMIT\"}\n");
  EXPECT_EQ(limited.headers.get("Retry-After"), "60");
}

}  // namespace
}  // namespace velkin::httpapi
