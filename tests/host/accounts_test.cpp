#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/json_value.h"
#include "central_fixture.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {
namespace {

using velkin::testing::ChildProcess;
using velkin::testing::free_port;
using velkin::testing::http_request;
using velkin::testing::HttpResult;

const std::string kLibfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The text member `name` of a JSON object.
std::string member(const std::string& body, const std::string& name) {
  for (const auto& m : base::json::parse_first(body).value.members) {
    if (m.key == name) return m.value.text;
  }
  return "";
}

std::string token_body(const std::string& token, const std::string& more = "") {
  return R"({"sessionToken":")" + token + "\"" + more + "}";
}

// One of the two server programs on a free loopback port, with App "demo"
// (player token secret('a'), management token secret('m')) and a client for
// it.
class Program {
 public:
  Program(const std::string& program, const std::string& store_json, velkin::testing::TempDir& dir,
          std::map<std::string, std::string> env)
      : port_(free_port()) {
    const std::string config = dir.write(
        "config.json",
        R"({"mode":")" + std::string(program == "velkin-app-agent" ? "local" : "central") +
            R"(","listen":"127.0.0.1:)" + std::to_string(port_) + "\"," + store_json +
            R"(,"apps":[{"id":"demo","prefix":"dm","tokenEnv":"DEMO_TOKEN",)"
            R"("managementTokenEnv":"DEMO_MGMT","sessionHours":1,)"
            R"("requestsPerMinute":100000}]})");
    env["DEMO_TOKEN"] = secret('a');
    env["DEMO_MGMT"] = secret('m');
    child_ = std::make_unique<ChildProcess>(velkin::testing::bin_dir() + "/" + program,
                                            std::vector<std::string>{"-config", config}, env);
    for (int i = 0; i < 500; ++i) {
      try {
        if (http_request("127.0.0.1", port_, "GET", "/healthz").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "not ready: " << child_->err();
  }

  ~Program() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(), 0) << child_->err();
    EXPECT_EQ(child_->err(), "");
  }

  HttpResult post(const std::string& path, const std::string& body, char token = 'a') {
    return http_request(
        "127.0.0.1", port_, "POST", "/v1/apps/demo" + path,
        {{"Authorization", "Bearer " + secret(token)}, {"Content-Type", "application/json"}}, body);
  }
  HttpResult get(const std::string& path, char token = 'a') {
    return http_request("127.0.0.1", port_, "GET", "/v1/apps/demo" + path,
                        {{"Authorization", "Bearer " + secret(token)}});
  }

  // Registers `name` with `password` and returns the session token.
  std::string registered(const std::string& name, const std::string& password = "password1") {
    auto r = post("/auth/register",
                  R"({"loginName":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r.body, "sessionToken");
  }
  std::string login(const std::string& name, const std::string& password, int status) {
    auto r =
        post("/auth/login", R"({"loginName":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, status) << name << " " << r.body;
    return member(r.body, "sessionToken");
  }
  // The user ID of a valid session.
  std::string user_of(const std::string& token) {
    auto r = post("/sessions/validate", token_body(token));
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& m : base::json::parse_first(r.body).value.members) {
      if (m.key != "user") continue;
      for (const auto& u : m.value.members) {
        if (u.key == "appUserId") return u.value.text;
      }
    }
    return "";
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> child_;
};

class AgentAccounts : public ::testing::Test {
 protected:
  velkin::testing::TempDir dir;
  std::string store = R"("databasePath":"data/app.db")";
};

TEST_F(AgentAccounts, EveryAccountRouteThroughTheAgent) {
  Program agent("velkin-app-agent", store, dir, {});
  const std::string first = agent.registered("Player_01");
  ASSERT_EQ(first.size(), 64u);
  const std::string second = agent.login("player_01", "password1", 200);
  const std::string user = agent.user_of(first);
  ASSERT_FALSE(user.empty());

  auto changed =
      agent.post("/auth/change-password",
                 token_body(second, R"(,"oldPassword":"password1","newPassword":"password2")"));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "{\"changed\":true,\"reauthenticate\":true}\n");
  EXPECT_EQ(agent.post("/sessions/validate", token_body(first)).status, 401);
  agent.login("player_01", "password1", 401);
  const std::string third = agent.login("player_01", "password2", 200);

  auto out = agent.post("/sessions/logout", token_body(third));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"loggedOut\":true}\n");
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
  EXPECT_EQ(unknown.status, 404);

  const std::string other = agent.registered("player_02");
  auto deactivated = agent.post(
      "/auth/deactivate", token_body(other, R"(,"password":"password1","operationId":"bye")"));
  EXPECT_EQ(deactivated.status, 200);
  EXPECT_EQ(deactivated.body, "{\"completed\":true,\"reauthenticate\":true}\n");
  EXPECT_EQ(
      agent.post("/auth/register", R"({"loginName":"PLAYER_02","password":"password1"})").status,
      409);

  auto deleted = agent.post("/management/users/" + user + "/delete",
                            R"({"operationId":"m-delete","reason":"support"})", 'm');
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(member(deleted.body, "state"), "deleted");
  agent.login("player_01", "password2", 401);
}

// The agent's wall clock is moved forward by libfaketime while it runs:
// sessions expire after sessionHours and a login name's attempt window runs
// out, while deadlines (monotonic) are untouched.
TEST_F(AgentAccounts, ShiftedWallClockEndsSessionsAndAttemptWindows) {
  const std::string offset = dir.write("faketime.rc", "+0\n");
  Program agent("velkin-app-agent", store, dir,
                {{"LD_PRELOAD", kLibfaketime},
                 {"FAKETIME_TIMESTAMP_FILE", offset},
                 {"FAKETIME_NO_CACHE", "1"},
                 {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                 {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"}});
  const std::string token = agent.registered("player_01");
  for (int i = 0; i < 5; ++i) agent.login("player_01", "password9", 401);
  auto limited = agent.post("/auth/login", R"({"loginName":"player_01","password":"password1"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["retry-after"], "60");
  EXPECT_EQ(agent.post("/sessions/validate", token_body(token)).status, 200);

  // 59 minutes on: the session (one hour) still lives, the name may try again.
  dir.write("faketime.rc", "+59m\n");
  EXPECT_EQ(agent.post("/sessions/validate", token_body(token)).status, 200);
  const std::string fresh = agent.login("player_01", "password1", 200);

  dir.write("faketime.rc", "+61m\n");
  auto expired = agent.post("/sessions/validate", token_body(token));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "{\"code\":\"INVALID_SESSION\"}\n");
  EXPECT_EQ(agent.post("/sessions/validate", token_body(fresh)).status, 200);
}

class ServiceAccounts : public CentralDatabase {
 protected:
  velkin::testing::TempDir dir;
};

TEST_F(ServiceAccounts, MainPathOnPostgres) {
  Program service("velkin-app-service", R"("databaseUrlEnv":"VELKIN_DB")", dir,
                  {{"VELKIN_DB", url()}});
  const std::string token = service.registered("Player_01");
  service.login("player_01", "password9", 401);
  const std::string second = service.login("PLAYER_01", "password1", 200);
  const std::string user = service.user_of(second);
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(service.user_of(token), user);

  auto disabled = service.post("/management/users/" + user + "/disable",
                               R"({"operationId":"d1","reason":"support"})", 'm');
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body, R"({"appUserId":")" + user +
                               R"(","state":"disabled","sessionEpoch":1})"
                               "\n");
  EXPECT_EQ(service.post("/sessions/validate", token_body(second)).status, 401);
  service.login("player_01", "password1", 403);
  EXPECT_EQ(service.get("/management/users/" + user, 'm').body,
            R"({"appUserId":")" + user +
                R"(","state":"disabled","sessionEpoch":1})"
                "\n");
}

}  // namespace
}  // namespace velkin::host::testing
