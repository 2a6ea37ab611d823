/*
 * Tests MiniappExchange, which trades a mini-program login code for the user's subject id by
 * calling a platform endpoint. The tests run it against a local FakeMiniapp server that records
 * each request and sends configured replies. The Exchanges fixture builds a WeChat or TapTap
 * exchange pointed at the fake, and result() reduces each Exchange call to "subject:" plus the id,
 * or to the error code. Cases cover query encoding, how each provider reads status, body size,
 * JSON shape and errcode, redirects, unusable endpoints, timeouts and the caller's deadline.
 * Further cases cover endpoint choice from environment variables and platform lookup by method
 * name.
 */
#include "app/miniapp_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "accounts_fixture.h"
#include "base/business_errors.h"
#include "base/errors.h"
#include "support/fake_miniapp.h"
#include "support/process.h"

namespace velkin::app {
namespace {

using testing::FakeMiniapp;

// The secret includes '/', '+', '&' and '=', so the test can check that each is percent-encoded in
// the query.
const std::string kSecret = "s3cret/+&=";

class Exchanges : public ::testing::Test {
 protected:
  MiniappExchange wechat() const {
    return MiniappExchange(kWechat, "wx-app", kSecret, fake.url("/sns/jscode2session"));
  }
  MiniappExchange taptap() const {
    return MiniappExchange(kTapTap, "tap-app", kSecret, fake.url("/auth/v1/jscode2session"));
  }

  // The subject, prefixed "subject:", or the outcome's error code.
  static std::string result(const IdentityProvider& provider, const std::string& code) {
    std::string subject;
    const std::string out = outcome([&] { subject = provider.Exchange(ctx(), code); });
    return out == "ok" ? "subject:" + subject : out;
  }
  static const base::Context& ctx() {
    // A function-local static gives every call the same background context, with no deadline.
    static const base::Context background = base::Context::background();
    return background;
  }

  // The fixture is built anew for each test, so recorded requests and configured replies don't
  // carry over between tests.
  FakeMiniapp fake;
};

// The error values are initialised dynamically, so their codes are read on use.
const std::string kInvalidCredentials = "invalid_credentials";
const std::string kWechatUnavailable = "wechat_unavailable";
const std::string kTapTapUnavailable = "taptap_unavailable";

// These checks tie the literal codes used below to the business errors they stand for.
TEST(ExchangeErrors, CodesAreThoseOfTheBusinessErrors) {
  EXPECT_EQ(base::ErrInvalidCredentials.code(), kInvalidCredentials);
  EXPECT_EQ(base::ErrWechatUnavailable.code(), kWechatUnavailable);
  EXPECT_EQ(base::ErrTapTapUnavailable.code(), kTapTapUnavailable);
}

TEST_F(Exchanges, SendsTheCodeAndCredentialsAsASortedFormQuery) {
  fake.accept("a b&c=d/é", "openid-1");
  EXPECT_EQ(result(wechat(), "a b&c=d/é"), "subject:openid-1");
  EXPECT_EQ(result(taptap(), "a b&c=d/é"), "subject:openid-1");

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/sns/jscode2session");
  EXPECT_EQ(seen[1].path, "/auth/v1/jscode2session");
  // Parameters are sent sorted by name. A space becomes '+', reserved characters are
  // percent-encoded, and é is sent as its UTF-8 bytes %C3%A9.
  EXPECT_EQ(seen[0].raw_query,
            "appid=wx-app&grant_type=authorization_code&js_code=a+b%26c%3Dd%2F%C3%A9"
            "&secret=s3cret%2F%2B%26%3D");
  // Decoded, the TapTap query gives back the exact code and secret.
  EXPECT_EQ(seen[1].query.at("appid"), "tap-app");
  EXPECT_EQ(seen[1].query.at("secret"), kSecret);
  EXPECT_EQ(seen[1].query.at("js_code"), "a b&c=d/é");
  EXPECT_EQ(seen[1].query.at("grant_type"), "authorization_code");
}

// What each provider makes of one answer of the platform.
struct AnswerCase {
  const char* name;
  FakeMiniapp::Reply reply;
  std::string wechat;  // expected result() of the WeChat provider
  std::string taptap;
};

TEST_F(Exchanges, AnswersOfThePlatform) {
  const std::string openid256(256, 'o');
  const std::string ok = R"({"openid":"u-1","session_key":"k"})";
  // JSON allows trailing whitespace, so this body is still one valid object, padded to exactly
  // 65536 bytes.
  const std::string padded_ok = ok + std::string(65536 - ok.size(), ' ');
  // Both providers accept status 200 only, with a body up to 65536 bytes holding one JSON object.
  // The openid must be 1 to 256 bytes and the session key must be non-empty. Any nonzero errcode
  // refuses the answer. The providers differ only in which errcode means a bad code: 40029 for
  // both, 40163 only for WeChat, 1040029 only for TapTap.
  const AnswerCase cases[] = {
      {"accepted", {200, ok}, "subject:u-1", "subject:u-1"},
      {"other members ignored, names fold case",
       {200, R"({"OpenID":"u-2","Session_Key":"k","unionid":"x","errmsg":{"a":[1]}})"},
       "subject:u-2",
       "subject:u-2"},
      {"errcode 0 written out",
       {200, R"({"errcode":0,"openid":"u-3","session_key":"k"})"},
       "subject:u-3",
       "subject:u-3"},
      {"openid of 256 bytes",
       {200, R"({"openid":")" + openid256 + R"(","session_key":"k"})"},
       "subject:" + openid256,
       "subject:" + openid256},
      {"body of exactly 65536 bytes", {200, padded_ok}, "subject:u-1", "subject:u-1"},
      {"openid of 257 bytes",
       {200, R"({"openid":")" + openid256 + R"(o","session_key":"k"})"},
       kWechatUnavailable,
       kTapTapUnavailable},
      {"empty openid",
       {200, R"({"openid":"","session_key":"k"})"},
       kWechatUnavailable,
       kTapTapUnavailable},
      {"empty session key",
       {200, R"({"openid":"u-1","session_key":""})"},
       kWechatUnavailable,
       kTapTapUnavailable},
      {"body of 65537 bytes", {200, padded_ok + " "}, kWechatUnavailable, kTapTapUnavailable},
      {"errcode 40029", {200, R"({"errcode":40029})"}, kInvalidCredentials, kInvalidCredentials},
      {"errcode 40163", {200, R"({"errcode":40163})"}, kInvalidCredentials, kTapTapUnavailable},
      {"errcode 1040029", {200, R"({"errcode":1040029})"}, kWechatUnavailable, kInvalidCredentials},
      {"busy errcode -1",
       {200, R"({"errcode":-1,"openid":"u-1","session_key":"k"})"},
       kWechatUnavailable,
       kTapTapUnavailable},
      {"errcode as text", {200, R"({"errcode":"40029"})"}, kWechatUnavailable, kTapTapUnavailable},
      {"not JSON", {200, "<html>busy</html>"}, kWechatUnavailable, kTapTapUnavailable},
      {"two JSON values", {200, ok + ok}, kWechatUnavailable, kTapTapUnavailable},
      {"an array", {200, "[]"}, kWechatUnavailable, kTapTapUnavailable},
      {"status 500 with a good body", {500, ok}, kWechatUnavailable, kTapTapUnavailable},
      {"status 201", {201, ok}, kWechatUnavailable, kTapTapUnavailable},
  };
  for (const auto& c : cases) {
    // Each case replaces the fake's answer for the code "code".
    fake.on("code", c.reply);
    EXPECT_EQ(result(wechat(), "code"), c.wechat) << c.name;
    EXPECT_EQ(result(taptap(), "code"), c.taptap) << c.name;
  }
}

TEST_F(Exchanges, ARedirectIsAnAnswerNotFollowed) {
  fake.accept("elsewhere", "u-9");
  fake.on("code", {302, "", fake.url("/sns/jscode2session?js_code=elsewhere")});
  EXPECT_EQ(result(wechat(), "code"), kWechatUnavailable);
  EXPECT_EQ(result(taptap(), "code"), kTapTapUnavailable);
  // One request per provider shows that the redirect target was never fetched.
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A port with nothing listening, an endpoint that carries a query or fragment, and an empty
// endpoint are all reported as the platform being unavailable.
TEST_F(Exchanges, UnusableEndpointsAreRefusedWithoutAConnection) {
  const int closed = testing::free_port();
  for (const std::string& endpoint :
       {"http://127.0.0.1:" + std::to_string(closed) + "/sns/jscode2session",
        fake.url("/sns/jscode2session?x=1"), fake.url("/sns/jscode2session#f"), std::string("")}) {
    EXPECT_EQ(result(MiniappExchange(kWechat, "wx-app", kSecret, endpoint), "code"),
              kWechatUnavailable)
        << endpoint;
  }
  // None of these attempts reached the fake.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(result(MiniappExchange(
                       kTapTap, "tap-app", kSecret,
                       "https://127.0.0.1:" + std::to_string(closed) + "/auth/v1/jscode2session"),
                   "code"),
            kTapTapUnavailable);
}

TEST_F(Exchanges, ASilentPlatformIsUnavailableAfterFiveSeconds) {
  // The fake never answers. The exchange gives up after its own timeout of about five seconds,
  // checked to between 4.9 and 8 seconds.
  fake.on("code", FakeMiniapp::Reply::silent());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(result(taptap(), "code"), kTapTapUnavailable);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(Exchanges, TheCallersEndIsReportedAsSuch) {
  fake.on("code", FakeMiniapp::Reply::silent());
  // When the caller's 200 ms deadline ends the call first, Exchange throws ContextError instead of
  // reporting the platform unavailable.
  auto [ctx, cancel] = base::Context::background().with_timeout(std::chrono::milliseconds(200));
  EXPECT_THROW(wechat().Exchange(ctx, "code"), base::ContextError);
}

TEST(MiniappEndpoints, BuiltInUnlessTheVariableNamesAnother) {
  ::unsetenv("VELKIN_WECHAT_ENDPOINT");
  ::setenv("VELKIN_TAPTAP_ENDPOINT", "", 1);
  EXPECT_EQ(NewMiniappExchange(kWechat, "wx", "s")->endpoint,
            "https://api.weixin.qq.com/sns/jscode2session");
  EXPECT_EQ(NewMiniappExchange(kTapTap, "tap", "s")->endpoint, kTapTapEndpoint);
  ::setenv("VELKIN_WECHAT_ENDPOINT", "https://127.0.0.1:9/wx", 1);
  ::setenv("VELKIN_TAPTAP_ENDPOINT", "https://127.0.0.1:9/tap", 1);
  EXPECT_EQ(NewMiniappExchange(kWechat, "wx", "s")->endpoint, "https://127.0.0.1:9/wx");
  EXPECT_EQ(NewMiniappExchange(kTapTap, "tap", "s")->endpoint, "https://127.0.0.1:9/tap");
  ::unsetenv("VELKIN_WECHAT_ENDPOINT");
  ::unsetenv("VELKIN_TAPTAP_ENDPOINT");
}

TEST(MiniappPlatforms, EachExternalMethodHasOneRow) {
  // Lookup is by exact name. "password" and the miscased "WeChat" have no platform row.
  EXPECT_EQ(miniapp_platform("wechat"), &kWechat);
  EXPECT_EQ(miniapp_platform("taptap"), &kTapTap);
  EXPECT_EQ(miniapp_platform("password"), nullptr);
  EXPECT_EQ(miniapp_platform("WeChat"), nullptr);
}

}  // namespace
}  // namespace velkin::app
