// WeChat and TapTap logins and the identity routes through the real agent
// process, with the code-to-session endpoints faked on loopback and chosen
// through VELKIN_WECHAT_ENDPOINT and VELKIN_TAPTAP_ENDPOINT.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/fake_miniapp.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::testing {
namespace {

// Passed to the agent as VELKIN_TEST_TOKEN, and sent as the Bearer credential on every post.
const std::string kToken(40, 't');
const char* kWechatApp = "wx0123456789";
const char* kTapTapApp = "tap-app";

class ExternalLogin : public ::testing::Test {
 protected:
  // One fake, one directory and one agent serve the whole suite. Codes, accounts and sessions
  // therefore carry over between tests, so each test uses codes of its own.
  static void SetUpTestSuite() {
    fake_ = new FakeMiniapp();
    dir_ = new TempDir();
    port_ = free_port();
    dir_->write("config.json",
                R"({"mode":"local","listen":"127.0.0.1:)" + std::to_string(port_) +
                    R"(","databasePath":"data/app.db","apps":[{"id":"demo","prefix":"dm",)"
                    R"("tokenEnv":"VELKIN_TEST_TOKEN","requestsPerMinute":6000,)"
                    R"("loginMethods":["password","wechat","taptap"],"miniappLogin":{)"
                    R"("wechat":{"appId":")" +
                    kWechatApp +
                    R"(","secretEnv":"VELKIN_TEST_WX_SECRET","scene":"miniapp"},)"
                    R"("taptap":{"appId":")" +
                    kTapTapApp +
                    R"(","secretEnv":"VELKIN_TEST_TAP_SECRET","scene":"miniapp"}}}]})");
    // The two endpoint variables send both providers' code exchanges to the fake. SSL_CERT_FILE
    // makes the agent trust the test certificates' CA.
    agent_ =
        new ChildProcess(bin_dir() + "/velkin-app-agent", {"-config", dir_->file("config.json")},
                         {{"VELKIN_TEST_TOKEN", kToken},
                          {"VELKIN_TEST_WX_SECRET", "wechat secret"},
                          {"VELKIN_TEST_TAP_SECRET", "taptap secret"},
                          {"VELKIN_WECHAT_ENDPOINT", fake_->url("/sns/jscode2session")},
                          {"VELKIN_TAPTAP_ENDPOINT", fake_->url("/auth/v1/jscode2session")},
                          {"SSL_CERT_FILE", trusted_test_certificates().ca_file}});
    // If the agent never becomes ready, its stderr is shown.
    ASSERT_TRUE(wait_ready(port_)) << agent_->err();
  }
  // Deletes in the reverse order of creation, so the agent goes first.
  static void TearDownTestSuite() {
    delete agent_;
    delete dir_;
    delete fake_;
  }

  // Every call goes to App "demo" with the Bearer token and a JSON content type.
  static HttpResult post(const std::string& path, const std::string& body) {
    return http_request(
        "127.0.0.1", port_, "POST", "/v1/apps/demo" + path,
        {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}}, body);
  }
  static HttpResult login(const std::string& method, const std::string& code) {
    return post("/auth/login", R"({"loginMethod":")" + method + R"(","code":")" + code + R"("})");
  }
  // The 200 check is a non-fatal EXPECT, so the calling test continues even when login fails.
  static std::string token_of(const HttpResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json_member(r.body, "sessionToken");
  }

  static FakeMiniapp* fake_;
  static TempDir* dir_;
  static ChildProcess* agent_;
  static int port_;
};

// Definitions of the suite-wide statics, set in SetUpTestSuite.
FakeMiniapp* ExternalLogin::fake_ = nullptr;
TempDir* ExternalLogin::dir_ = nullptr;
ChildProcess* ExternalLogin::agent_ = nullptr;
int ExternalLogin::port_ = 0;

TEST_F(ExternalLogin, AnAcceptedCodeSignsInWithTheConfiguredMiniProgram) {
  // The fake answers code "wx-accepted" with this openid.
  fake_->accept("wx-accepted", "openid-accepted");
  const HttpResult r = login("wechat", "wx-accepted");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_member(r.body, "loginMethod"), "wechat");
  // A session token is 64 characters long.
  EXPECT_EQ(token_of(r).size(), 64u);

  // The last request the fake recorded shows which parameters the agent sent to the WeChat
  // endpoint.
  const auto seen = fake_->requests().back();
  EXPECT_EQ(seen.path, "/sns/jscode2session");
  EXPECT_EQ(seen.query.at("appid"), kWechatApp);
  EXPECT_EQ(seen.query.at("secret"), "wechat secret");
  EXPECT_EQ(seen.query.at("js_code"), "wx-accepted");
  EXPECT_EQ(seen.query.at("grant_type"), "authorization_code");

  // Same openid, but a different provider, so the request goes to the TapTap path with the TapTap
  // app ID.
  fake_->accept("tap-accepted", "openid-accepted");
  const HttpResult tap = login("taptap", "tap-accepted");
  ASSERT_EQ(tap.status, 200) << tap.body;
  EXPECT_EQ(json_member(tap.body, "loginMethod"), "taptap");
  EXPECT_EQ(fake_->requests().back().path, "/auth/v1/jscode2session");
  EXPECT_EQ(fake_->requests().back().query.at("appid"), kTapTapApp);
}

TEST_F(ExternalLogin, FailuresOfTheProviderNeverSignIn) {
  // The padding alone is 65537 bytes, so the reply is over 65536 bytes even though its JSON is
  // valid.
  const std::string huge = R"({"openid":"o","session_key":"k"})" + std::string(65537, ' ');
  // The provider refuses this code with error 40029, which the agent maps to 401.
  fake_->refuse("refused", 40029);
  fake_->on("broken", FakeMiniapp::Reply(500, R"({"openid":"o","session_key":"k"})"));
  fake_->on("huge", FakeMiniapp::Reply(200, huge));
  fake_->accept("target", "openid-redirected");
  // The 302 points at an accepted code, "target"; the check after the loop shows the redirect was
  // never followed.
  fake_->on("moved", FakeMiniapp::Reply(302, "", fake_->url("/sns/jscode2session?js_code=target")));
  fake_->on("silent", FakeMiniapp::Reply::silent());
  struct Case {
    const char* code;
    int status;
    const char* body;
  };
  // Refusal maps to 401; a 500, an oversized reply and a redirect all map to 502. Every body is
  // followed by a newline.
  const Case cases[] = {
      {"refused", 401, R"({"code":"INVALID_CREDENTIALS"})"},
      {"broken", 502, R"({"code":"LOGIN_PROVIDER_UNAVAILABLE"})"},
      {"huge", 502, R"({"code":"LOGIN_PROVIDER_UNAVAILABLE"})"},
      {"moved", 502, R"({"code":"LOGIN_PROVIDER_UNAVAILABLE"})"},
  };
  // Every case is run for both providers.
  for (const std::string method : {"wechat", "taptap"}) {
    for (const Case& c : cases) {
      const HttpResult r = login(method, c.code);
      EXPECT_EQ(r.status, c.status) << method << " " << c.code;
      EXPECT_EQ(r.body, std::string(c.body) + "\n") << method << " " << c.code;
    }
  }
  // No request the fake saw carried js_code "target", so no redirect was followed.
  for (const auto& seen : fake_->requests()) EXPECT_NE(seen.query.at("js_code"), "target");

  const auto start = std::chrono::steady_clock::now();
  // The fake never answers this code; the agent gives up with 502, and the check below allows no
  // earlier than 4.9 s.
  const HttpResult slow = login("taptap", "silent");
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.body, "{\"code\":\"LOGIN_PROVIDER_UNAVAILABLE\"}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST_F(ExternalLogin, IdentityRoutes) {
  // id-login and id-relogin share one openid; id-bind and id-proof share a second, used through
  // TapTap.
  fake_->accept("id-login", "openid-routes");
  fake_->accept("id-bind", "openid-routes-tap");
  fake_->accept("id-proof", "openid-routes-tap");
  fake_->accept("id-relogin", "openid-routes");
  std::string token = token_of(login("wechat", "id-login"));

  // Binds TapTap to the WeChat account. The answer asks for reauthentication, and the old session
  // no longer works.
  const HttpResult bound = post("/identities/bind", R"({"sessionToken":")" + token +
                                                        R"(","credential":{"loginMethod":"taptap",)"
                                                        R"("code":"id-bind"}})");
  EXPECT_EQ(bound.status, 200);
  EXPECT_EQ(bound.body, "{\"bound\":true,\"reauthenticate\":true}\n");
  EXPECT_EQ(post("/identities/list", R"({"sessionToken":")" + token + R"("})").status, 401)
      << "binding ends the session";

  // The same WeChat openid signs back into the same account, which now lists both methods.
  token = token_of(login("wechat", "id-relogin"));
  const HttpResult listed = post("/identities/list", R"({"sessionToken":")" + token + R"("})");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"loginMethods\":[\"taptap\",\"wechat\"]}\n");

  // Unbinding WeChat needs a proof through the other method, TapTap.
  const HttpResult unbound =
      post("/identities/unbind", R"({"sessionToken":")" + token +
                                     R"(","loginMethod":"wechat","proof":{"loginMethod":"taptap",)"
                                     R"("code":"id-proof"}})");
  EXPECT_EQ(unbound.status, 200);
  EXPECT_EQ(unbound.body, "{\"reauthenticate\":true,\"unbound\":true}\n");

  fake_->accept("id-tap-login", "openid-routes-tap");
  fake_->accept("id-tap-proof", "openid-routes-tap");
  // TapTap now signs into the same account, through the identity bound above.
  token = token_of(login("taptap", "id-tap-login"));
  const std::string deactivate = R"({"sessionToken":")" + token +
                                 R"(","operationId":"op-1","credential":{"loginMethod":"taptap",)"
                                 R"("code":"id-tap-proof"}})";
  const HttpResult deleted = post("/auth/deactivate-with-proof", deactivate);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"completed\":true,\"reauthenticate\":true}\n");
  // Repeating the same operationId also gets 200.
  EXPECT_EQ(post("/auth/deactivate-with-proof", deactivate).status, 200) << "repeat";
  // The deactivated account can no longer sign in.
  const HttpResult inactive = login("taptap", "id-tap-login");
  EXPECT_EQ(inactive.body, "{\"code\":\"ACCOUNT_INACTIVE\"}\n");
}

TEST_F(ExternalLogin, IdentityRouteBodies) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  // Unknown members such as "credential" in an unbind or "extra" in a proof give INVALID_JSON. An
  // unknown method gives INVALID_REQUEST. An empty or missing session gives INVALID_SESSION, as
  // does the bind case, since session "x" does not exist. A deactivation without a credential
  // gives INVALID_REQUEST, and an array body gives INVALID_JSON.
  const Case cases[] = {
      {"/identities/unbind", R"({"sessionToken":"x","loginMethod":"wechat","credential":{}})", 400,
       R"({"code":"INVALID_JSON"})"},
      {"/identities/unbind", R"({"sessionToken":"x","proof":{"loginMethod":"wechat","extra":1}})",
       400, R"({"code":"INVALID_JSON"})"},
      {"/identities/unbind", R"({"sessionToken":"x","loginMethod":"facebook"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"/identities/list", R"({"sessionToken":""})", 401, R"({"code":"INVALID_SESSION"})"},
      {"/identities/list", R"({})", 401, R"({"code":"INVALID_SESSION"})"},
      {"/identities/bind",
       R"({"sessionToken":"x","credential":{"loginMethod":"wechat",)"
       R"("code":"c","loginName":"n"}})",
       401, R"({"code":"INVALID_SESSION"})"},
      {"/auth/deactivate-with-proof", R"({"sessionToken":"x","operationId":"op"})", 400,
       R"({"code":"INVALID_REQUEST"})"},
      {"/auth/deactivate-with-proof", R"([])", 400, R"({"code":"INVALID_JSON"})"},
  };
  for (const Case& c : cases) {
    const HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.path << " " << c.body;
  }

  // A bind without a credential reaches the operation with four empty texts.
  fake_->accept("body-login", "openid-body");
  const std::string token = token_of(login("wechat", "body-login"));
  const HttpResult bare = post("/identities/bind", R"({"sessionToken":")" + token + R"("})");
  // With an empty login method, the operation answers 503 LOGIN_METHOD_DISABLED.
  EXPECT_EQ(bare.status, 503);
  EXPECT_EQ(bare.body, "{\"code\":\"LOGIN_METHOD_DISABLED\"}\n");
}

}  // namespace
}  // namespace velkin::testing
