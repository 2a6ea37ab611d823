/*
 * Runs the agent and service programs end to end, each with a JSON config fragment naming its
 * store, and drives their HTTP routes. The player routes cover register, login, change password,
 * logout, revoke, deactivate and session validation. Management routes take the management token,
 * chosen by passing 'm'. The agent keeps accounts in a SQLite file. The service reads a Postgres
 * URL from an environment variable. One test moves the agent's wall clock with libfaketime to
 * expire sessions and login windows.
 */
#include <gtest/gtest.h>

#include <string>

#include "central_fixture.h"
#include "program.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {
namespace {

class AgentAccounts : public ::testing::Test {
 protected:
  velkin::testing::TempDir dir;
  std::string store = R"("databasePath":"data/app.db")";
};

TEST_F(AgentAccounts, EveryAccountRouteThroughTheAgent) {
  Program agent("velkin-app-agent", store, dir, {});
  // A session token is 64 characters.
  const std::string first = agent.registered("Player_01");
  ASSERT_EQ(first.size(), 64u);
  // The name was registered as "Player_01", so login names match regardless of case.
  const std::string second = agent.login("player_01", "password1", 200);
  const std::string user = agent.user_of(first);
  ASSERT_FALSE(user.empty());

  auto changed =
      agent.post("/auth/change-password",
                 token_body(second, R"(,"oldPassword":"password1","newPassword":"password2")"));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "{\"changed\":true,\"reauthenticate\":true}\n");
  // Changing the password ended the earlier session as well.
  EXPECT_EQ(agent.post("/sessions/validate", token_body(first)).status, 401);
  // The old password no longer works.
  agent.login("player_01", "password1", 401);
  const std::string third = agent.login("player_01", "password2", 200);

  auto out = agent.post("/sessions/logout", token_body(third));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"loggedOut\":true}\n");
  // Logout ends only the session it was called with.
  EXPECT_EQ(agent.post("/sessions/validate", token_body(third)).status, 401);

  const std::string fourth = agent.login("player_01", "password2", 200);
  auto revoked =
      agent.post("/auth/revoke-all-sessions", token_body(fourth, R"(,"operationId":"r1")"));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"completed\":true,\"reauthenticate\":true}\n");

  // The operator's routes take the management token alone.
  EXPECT_EQ(agent.get("/management/users/" + user).status, 401);
  auto status = agent.get("/management/users/" + user, 'm');
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"appUserId":")" + user +
                             R"(","state":"active","sessionEpoch":1})"
                             "\n");
  struct Step {
    const char* action;
    const char* state;
  };
  // Each action below raises sessionEpoch by one, giving 2, 3 and 4; revoke leaves the state
  // active.
  int epoch = 1;
  for (const Step& s :
       {Step{"disable", "disabled"}, Step{"enable", "active"}, Step{"revoke", "active"}}) {
    auto r = agent.post(
        "/management/users/" + user + "/" + s.action,
        std::string(R"({"operationId":"m-)") + s.action + R"(","reason":"support"})", 'm');
    EXPECT_EQ(r.status, 200) << s.action;
    EXPECT_EQ(r.body, R"({"appUserId":")" + user + R"(","state":")" + s.state +
                          R"(","sessionEpoch":)" + std::to_string(++epoch) + "}\n");
  }
  auto unknown = agent.post("/management/users/dm0000000000/delete",
                            R"({"operationId":"m-x","reason":"support"})", 'm');
  // A user ID that does not exist gives 404.
  EXPECT_EQ(unknown.status, 404);

  const std::string other = agent.registered("player_02");
  auto deactivated = agent.post(
      "/auth/deactivate", token_body(other, R"(,"password":"password1","operationId":"bye")"));
  EXPECT_EQ(deactivated.status, 200);
  EXPECT_EQ(deactivated.body, "{\"completed\":true,\"reauthenticate\":true}\n");
  // A deactivated name stays taken, in any letter case.
  EXPECT_EQ(
      agent.post("/auth/register", R"({"loginName":"PLAYER_02","password":"password1"})").status,
      409);

  auto deleted = agent.post("/management/users/" + user + "/delete",
                            R"({"operationId":"m-delete","reason":"support"})", 'm');
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(json_member(deleted.body, "state"), "deleted");
  // After deletion the name can no longer log in.
  agent.login("player_01", "password2", 401);
}

// The agent's wall clock is moved forward by libfaketime while it runs:
// sessions expire after sessionHours and a login name's attempt window runs
// out, while deadlines (monotonic) are untouched.
TEST_F(AgentAccounts, ShiftedWallClockEndsSessionsAndAttemptWindows) {
  // libfaketime reads the offset from this file on each call when caching is off, so rewriting the
  // file moves the running agent's clock. Monotonic time is left alone.
  const std::string offset = dir.write("faketime.rc", "+0\n");
  Program agent("velkin-app-agent", store, dir,
                {{"LD_PRELOAD", kLibfaketime},
                 {"FAKETIME_TIMESTAMP_FILE", offset},
                 {"FAKETIME_NO_CACHE", "1"},
                 {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                 {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"}});
  const std::string token = agent.registered("player_01");
  // Five wrong passwords in a row make the next login, even with the right password, answer 429
  // with a 60-second retry-after.
  for (int i = 0; i < 5; ++i) agent.login("player_01", "password9", 401);
  auto limited = agent.post("/auth/login", R"({"loginName":"player_01","password":"password1"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["retry-after"], "60");
  // The limit on login attempts does not touch an existing session.
  EXPECT_EQ(agent.post("/sessions/validate", token_body(token)).status, 200);

  // 59 minutes on: the session (one hour) still lives, the name may try again.
  dir.write("faketime.rc", "+59m\n");
  EXPECT_EQ(agent.post("/sessions/validate", token_body(token)).status, 200);
  // A login now succeeds, so the attempt window ended before 59 minutes.
  const std::string fresh = agent.login("player_01", "password1", 200);

  dir.write("faketime.rc", "+61m\n");
  auto expired = agent.post("/sessions/validate", token_body(token));
  // At 61 minutes the first session is past its hour. The session made at 59 minutes is only two
  // minutes old, so it still validates.
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "{\"code\":\"INVALID_SESSION\"}\n");
  EXPECT_EQ(agent.post("/sessions/validate", token_body(fresh)).status, 200);
}

// The CentralDatabase fixture supplies url() for a Postgres database.
class ServiceAccounts : public CentralDatabase {
 protected:
  velkin::testing::TempDir dir;
};

TEST_F(ServiceAccounts, MainPathOnPostgres) {
  // The config only names the variable, and the URL itself reaches the service through the
  // environment.
  Program service("velkin-app-service", R"("databaseUrlEnv":"VELKIN_DB")", dir,
                  {{"VELKIN_DB", url()}});
  const std::string token = service.registered("Player_01");
  service.login("player_01", "password9", 401);
  const std::string second = service.login("PLAYER_01", "password1", 200);
  const std::string user = service.user_of(second);
  ASSERT_FALSE(user.empty());
  // Both tokens resolve to the same user.
  EXPECT_EQ(service.user_of(token), user);

  auto disabled = service.post("/management/users/" + user + "/disable",
                               R"({"operationId":"d1","reason":"support"})", 'm');
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body, R"({"appUserId":")" + user +
                               R"(","state":"disabled","sessionEpoch":1})"
                               "\n");
  // Disabling ends the user's existing sessions.
  EXPECT_EQ(service.post("/sessions/validate", token_body(second)).status, 401);
  // A disabled user gets 403 on login, not the 401 given for a wrong password.
  service.login("player_01", "password1", 403);
  EXPECT_EQ(service.get("/management/users/" + user, 'm').body,
            R"({"appUserId":")" + user +
                R"(","state":"disabled","sessionEpoch":1})"
                "\n");
}

}  // namespace
}  // namespace velkin::host::testing
