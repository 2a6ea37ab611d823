#include <gtest/gtest.h>

#include "config_fixture.h"

namespace velkin::config::testing {
namespace {

TEST_F(ConfigFixture, MinimalAppJsonForm) {
  Config cfg = load();
  // With nothing optional set, enrollment is still written with an empty url and profilePath,
  // loginMethods defaults to password, and sessionHours 24 and requestsPerMinute 6000 appear,
  // while enabled is left out.
  EXPECT_EQ(app_json(cfg.apps[0]),
            R"({"enrollment":{"url":"","profilePath":""},"loginMethods":["password"],)"
            R"("id":"demo","prefix":"dm","tokenEnv":"APP_TOKEN","sessionHours":24,)"
            R"("requestsPerMinute":6000})");
}

TEST_F(ConfigFixture, RichAppJsonFormIsPinnedByteForByte) {
  env["MGMT"] = secret('m');
  env["PREV"] = secret('v');
  env["WX"] = "wx-secret";
  env["TT"] = "tt-secret";
  env["KEY_A"] = secret('a', 16);
  env["KEY_B"] = secret('b', 16);
  env["PLATFORM"] = secret('p');
  object["mode"] = "central";
  object["databaseUrlEnv"] = "DB_URL";
  bj::object& a = app();
  // In the output the url loses its trailing slash and the relative profilePath is joined to the
  // configuration directory.
  a["enrollment"] = {{"category", "casual"}, {"url", "https://p.example/enroll/"}, {"profilePath", "prof.json"}};
  a["loginMethods"] = {"taptap", "password", "wechat"};
  a["miniappLogin"] = {{"wechat", {{"appId", "wx0123456789"}, {"secretEnv", "WX"}, {"scene", "miniapp"}}},
                       {"taptap", {{"appId", "tap_1"}, {"secretEnv", "TT"}, {"scene", "miniapp"}}}};
  a["managementTokenEnv"] = "MGMT";
  a["entitlementFields"] = {{"gems", {{"unit", "gem <b>"}, {"maxBalance", 1000000000000}}},
                            {"coins", {{"unit", "coin\u2028"}, {"maxBalance", 500}}}};
  a["rewardScenes"] = {{"daily", {{"field", "coins"}, {"amount", 5}}},
                       {"ad_bonus", {{"field", "gems"}, {"amount", 1}}}};
  a["adPlacements"] = {
      {"video", {{"provider", "gdt"}, {"type", "rewarded"}, {"networkAppId", "11"}, {"adUnitId", "22"},
                 {"rewardScene", "ad_bonus"}, {"keyEnv", "KEY_A"}}},
      {"clip", {{"provider", "csj"}, {"type", "rewarded"}, {"rewardScene", "daily"}, {"keyEnv", "KEY_B"}}},
      {"open", {{"provider", "csj"}, {"type", "splash"}}}};
  a["giftRewardScene"] = "daily";
  a["previousTokenEnv"] = "PREV";
  a["enabled"] = false;
  a["sessionHours"] = 48;
  a["requestsPerMinute"] = 1000000;
  a["platformUrl"] = "https://platform.example/api";
  a["platformMachineId"] = "machine&1";
  // 2^53 + 1 cannot be held exactly in a double, so the output matches only if the value stays a
  // 64-bit integer from file to text.
  a["platformApplicationId"] = 9007199254740993LL;
  a["platformSecretEnv"] = "PLATFORM";
  Config cfg = load();
  EXPECT_EQ(app_json(cfg.apps[0]),
            std::string(R"({"enrollment":{"category":"casual","url":"https://p.example/enroll",)") +
                R"("profilePath":")" + dir.path() + R"(/prof.json"},)"
                R"("loginMethods":["taptap","password","wechat"],)"
                R"("miniappLogin":{"taptap":{"appId":"tap_1","secretEnv":"TT","scene":"miniapp"},)"
                R"("wechat":{"appId":"wx0123456789","secretEnv":"WX","scene":"miniapp"}},)"
                R"("managementTokenEnv":"MGMT",)"
                R"("entitlementFields":{"coins":{"unit":"coin\u2028","maxBalance":500},)"
                R"("gems":{"unit":"gem \u003cb\u003e","maxBalance":1000000000000}},)"
                R"("rewardScenes":{"ad_bonus":{"field":"gems","amount":1},"daily":{"field":"coins","amount":5}},)"
                R"("adPlacements":{"clip":{"provider":"csj","type":"rewarded","rewardScene":"daily","keyEnv":"KEY_B"},)"
                R"("open":{"provider":"csj","type":"splash"},)"
                R"("video":{"provider":"gdt","type":"rewarded","networkAppId":"11","adUnitId":"22",)"
                R"("rewardScene":"ad_bonus","keyEnv":"KEY_A"}},)"
                R"("giftRewardScene":"daily","id":"demo","prefix":"dm","tokenEnv":"APP_TOKEN",)"
                R"("previousTokenEnv":"PREV","enabled":false,"sessionHours":48,"requestsPerMinute":1000000,)"
                R"("platformUrl":"https://platform.example/api","platformMachineId":"machine\u00261",)"
                R"("platformApplicationId":9007199254740993,"platformSecretEnv":"PLATFORM"})");
  // Each secret is searched by a run of its repeated letter, and a four-letter run such as pppp is
  // found anywhere inside a 40-letter value made by secret().
  std::string json = app_json(cfg.apps[0]);
  for (const char* s : {"wx-secret", "tt-secret", "aaaaaaaaaaaaaaaa", "pppp", "mmmm", "vvvv"}) {
    EXPECT_EQ(json.find(s), std::string::npos) << "secret " << s << " leaked";
  }
}

}  // namespace
}  // namespace velkin::config::testing
