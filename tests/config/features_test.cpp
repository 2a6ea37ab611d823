/*
 * Tests the App rules for login methods, miniapp credentials, entitlement fields, reward scenes
 * and ad placements. Each Case applies change to a fresh LoginAndFeatures fixture and compares
 * failure() with its message, where an empty message means the file loads. The helpers build the
 * JSON pieces. features() sets up the field, scene and management token that rewarded placements
 * refer to. A last test checks that loading copies secret values, not variable names, into the
 * App.
 */
#include <gtest/gtest.h>

#include "config_fixture.h"

namespace velkin::config::testing {
namespace {

struct Case {
  const char* name;
  std::function<void(ConfigFixture&)> change;
  // The exact text of the first rule broken, or empty when the configuration must load.
  const char* message;
};

class LoginAndFeatures : public ConfigFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Every case starts with these variables, so it fails only through what its change does. AD_KEY
  // and AD_KEY2 are 16 bytes, the shortest key KeySixteenBytes accepts.
  LoginAndFeatures() {
    env["MGMT"] = secret('m');
    env["WX_SECRET"] = "wechat-secret";
    env["TT_SECRET"] = "taptap-secret";
    env["AD_KEY"] = secret('k', 16);
    env["AD_KEY2"] = secret('j', 16);
  }
};

TEST_P(LoginAndFeatures, Rule) {
  GetParam().change(*this);
  EXPECT_EQ(failure(), GetParam().message);
}

// A complete miniappLogin member. The default appId is wx followed by eight characters, the length
// WechatEightLetters accepts and WechatSevenLetters does not.
bj::object wechat(const char* app_id = "wx12345678") {
  return {{"appId", app_id}, {"secretEnv", "WX_SECRET"}, {"scene", "miniapp"}};
}

// Sets loginMethods and miniappLogin together, so each case states the whole login setup.
void logins(ConfigFixture& f, bj::array methods, bj::object miniapp) {
  f.app()["loginMethods"] = std::move(methods);
  f.app()["miniappLogin"] = std::move(miniapp);
}

// An App with a field, a scene and a management token, ready for placements.
void features(ConfigFixture& f, bj::object placements) {
  f.app()["managementTokenEnv"] = "MGMT";
  // coins has maxBalance 1000, so scene amounts can be tried at and just above it.
  f.app()["entitlementFields"] = {{"coins", {{"unit", "coin"}, {"maxBalance", 1000}}}};
  f.app()["rewardScenes"] = {{"bonus", {{"field", "coins"}, {"amount", 10}}}};
  f.app()["adPlacements"] = std::move(placements);
}

// A rewarded placement on the bonus scene that features() defines, with key_env naming the
// variable that holds its verification key.
bj::object rewarded(const char* provider = "csj", const char* key_env = "AD_KEY") {
  return {{"provider", provider}, {"type", "rewarded"}, {"rewardScene", "bonus"}, {"keyEnv", key_env}};
}

// Builds n fields named f0, f1 and so on, each valid, to test the limit of 64.
bj::object fields(int n) {
  bj::object o;
  for (int i = 0; i < n; ++i) o["f" + std::to_string(i)] = {{"unit", "u"}, {"maxBalance", 1}};
  return o;
}

// A repeated or unknown login method fails, and so does a listed method whose member is missing,
// has a scene other than miniapp, or lacks secretEnv. miniappLogin members not in loginMethods
// fail too. Secrets fail when they carry whitespace at either end, are unset, are shared between
// methods or equal the App token. Ad keys fail when shorter than 16 bytes, equal to the management
// token, or used twice in one App.
const Case kCases[] = {
    {"PasswordTwice", [](ConfigFixture& f) { logins(f, {"password", "password"}, {}); },
     "only password, wechat and taptap login methods are supported"},
    {"UnknownMethod", [](ConfigFixture& f) { logins(f, {"email"}, {}); },
     "only password, wechat and taptap login methods are supported"},
    {"WechatWithoutMember", [](ConfigFixture& f) { logins(f, {"wechat"}, {}); },
     "miniapp authentication credentials and explicit scene are required"},
    {"WechatWrongScene",
     [](ConfigFixture& f) {
       auto w = wechat();
       // The scene must be exactly miniapp.
       w["scene"] = "app";
       logins(f, {"wechat"}, {{"wechat", w}});
     },
     "miniapp authentication credentials and explicit scene are required"},
    {"WechatNoSecretVariable",
     [](ConfigFixture& f) {
       auto w = wechat();
       w.erase("secretEnv");
       logins(f, {"wechat"}, {{"wechat", w}});
     },
     "miniapp authentication credentials and explicit scene are required"},
    {"WechatSevenLetters", [](ConfigFixture& f) { logins(f, {"wechat"}, {{"wechat", wechat("wxabcdefg")}}); },
     "invalid WeChat miniapp identifier"},
    {"WechatEightLetters", [](ConfigFixture& f) { logins(f, {"wechat"}, {{"wechat", wechat("wxabcdefgh")}}); },
     ""},
    {"TaptapAnyIdentifier",
     [](ConfigFixture& f) {
       logins(f, {"password", "taptap"},
              {{"taptap", {{"appId", "tap_1-X"}, {"secretEnv", "TT_SECRET"}, {"scene", "miniapp"}}}});
     },
     ""},
    {"SecretTrailingNewline",
     [](ConfigFixture& f) {
       // A trailing newline is not trimmed away; it rejects the secret.
       f.env["WX_SECRET"] = "wechat-secret\n";
       logins(f, {"wechat"}, {{"wechat", wechat()}});
     },
     "invalid independent authentication secret"},
    {"SecretLeadingNoBreakSpace",
     [](ConfigFixture& f) {
       // \xc2\xa0 is U+00A0 in UTF-8, so non-ASCII space at the start also rejects the secret.
       f.env["WX_SECRET"] = "\xc2\xa0wechat-secret";
       logins(f, {"wechat"}, {{"wechat", wechat()}});
     },
     "invalid independent authentication secret"},
    {"SecretUnset",
     [](ConfigFixture& f) {
       // The fixture's lookup returns an empty string for a missing variable, which fails the same
       // rule.
       f.env.erase("WX_SECRET");
       logins(f, {"wechat"}, {{"wechat", wechat()}});
     },
     "invalid independent authentication secret"},
    {"SameSecretForBothVendors",
     [](ConfigFixture& f) {
       // TT_SECRET takes WX_SECRET's value, so the two methods share one secret.
       f.env["TT_SECRET"] = "wechat-secret";
       logins(f, {"wechat", "taptap"},
              {{"wechat", wechat()},
               {"taptap", {{"appId", "tap"}, {"secretEnv", "TT_SECRET"}, {"scene", "miniapp"}}}});
     },
     "invalid independent authentication secret"},
    {"SecretEqualsToken",
     [](ConfigFixture& f) {
       // secret('t') is the fixture's APP_TOKEN value.
       f.env["WX_SECRET"] = secret('t');
       logins(f, {"wechat"}, {{"wechat", wechat()}});
     },
     "invalid independent authentication secret"},
    {"UnusedMember", [](ConfigFixture& f) { logins(f, {"password"}, {{"wechat", wechat()}}); },
     "unused or unsupported login configuration"},
    {"PasswordMember",
     [](ConfigFixture& f) { logins(f, {"wechat"}, {{"wechat", wechat()}, {"password", wechat()}}); },
     "unused or unsupported login configuration"},
    {"SixtyFourFields", [](ConfigFixture& f) { f.app()["entitlementFields"] = fields(64); }, ""},
    {"SixtyFiveFields", [](ConfigFixture& f) { f.app()["entitlementFields"] = fields(65); },
     "too many App features"},
    {"FieldNameUpper",
     [](ConfigFixture& f) { f.app()["entitlementFields"] = {{"Coins", {{"unit", "c"}, {"maxBalance", 1}}}}; },
     "invalid entitlement field"},
    {"FieldUnitEmpty",
     [](ConfigFixture& f) { f.app()["entitlementFields"] = {{"coins", {{"unit", ""}, {"maxBalance", 1}}}}; },
     "invalid entitlement field"},
    {"FieldUnitTooLong",
     [](ConfigFixture& f) {
       // 65 characters is one past the longest unit accepted.
       f.app()["entitlementFields"] = {{"coins", {{"unit", std::string(65, 'u')}, {"maxBalance", 1}}}};
     },
     "invalid entitlement field"},
    {"FieldMaximumTooHigh",
     [](ConfigFixture& f) {
       // One above 1000000000000, the highest maxBalance accepted.
       f.app()["entitlementFields"] = {{"coins", {{"unit", "c"}, {"maxBalance", 1000000000001}}}};
     },
     "invalid entitlement field"},
    {"SceneAmountEqualsMaximum",
     [](ConfigFixture& f) {
       features(f, {});
       // An amount equal to the field's maxBalance of 1000 is accepted, while 1001 in the next
       // case is not.
       f.app()["rewardScenes"] = {{"bonus", {{"field", "coins"}, {"amount", 1000}}}};
     },
     ""},
    {"SceneAmountAboveMaximum",
     [](ConfigFixture& f) {
       features(f, {});
       f.app()["rewardScenes"] = {{"bonus", {{"field", "coins"}, {"amount", 1001}}}};
     },
     "invalid reward scene"},
    {"SceneUnknownField",
     [](ConfigFixture& f) {
       features(f, {});
       // gems is not among the fields features() defines.
       f.app()["rewardScenes"] = {{"bonus", {{"field", "gems"}, {"amount", 1}}}};
     },
     "invalid reward scene"},
    {"GiftUnknown",
     [](ConfigFixture& f) {
       features(f, {});
       // gift names no scene; only bonus exists.
       f.app()["giftRewardScene"] = "gift";
     },
     "unknown gift reward scene"},
    {"PlacementBadType", [](ConfigFixture& f) { features(f, {{"video", {{"provider", "csj"}, {"type", "banner"}}}}); },
     "invalid ad placement"},
    {"PlacementBadProvider", [](ConfigFixture& f) { features(f, {{"video", rewarded("admob")}}); },
     "invalid ad placement"},
    {"SplashWithScene",
     [](ConfigFixture& f) {
       // Splash placements may not carry a rewardScene.
       features(f, {{"open", {{"provider", "gdt"}, {"type", "splash"}, {"rewardScene", "bonus"}}}});
     },
     "splash cannot reward"},
    {"SplashNeedsNoKeyNorManagement",
     [](ConfigFixture& f) {
       // Set without features(): a splash placement needs no management token, and its keyEnv
       // names an unset variable without failing.
       f.app()["adPlacements"] = {{"open", {{"provider", "gdt"}, {"type", "splash"}, {"keyEnv", "UNSET"}}}};
     },
     ""},
    {"GdtWithoutIdentifiers", [](ConfigFixture& f) { features(f, {{"video", rewarded("gdt")}}); },
     "GDT rewarded requires bound networkAppId and adUnitId"},
    {"GdtWithIdentifiers",
     [](ConfigFixture& f) {
       // A gdt rewarded placement loads only with both networkAppId and adUnitId.
       auto p = rewarded("gdt");
       p["networkAppId"] = "123";
       p["adUnitId"] = "456";
       features(f, {{"video", p}});
     },
     ""},
    {"RewardedUnknownScene",
     [](ConfigFixture& f) {
       auto p = rewarded();
       // none is not a scene, so the placement's reward has nowhere to go.
       p["rewardScene"] = "none";
       features(f, {{"video", p}});
     },
     "unknown ad reward scene"},
    {"RewardedWithoutManagementToken",
     [](ConfigFixture& f) {
       features(f, {{"video", rewarded()}});
       // Removing managementTokenEnv after features() leaves a rewarded placement without one,
       // which fails the ad secret rule.
       f.app().erase("managementTokenEnv");
     },
     "independent ad verification secret required"},
    {"KeyFifteenBytes",
     [](ConfigFixture& f) {
       // 15 bytes is one short of the 16 that KeySixteenBytes accepts.
       f.env["AD_KEY"] = secret('k', 15);
       features(f, {{"video", rewarded()}});
     },
     "independent ad verification secret required"},
    {"KeySixteenBytes", [](ConfigFixture& f) { features(f, {{"video", rewarded()}}); }, ""},
    {"KeyEqualsManagementToken",
     [](ConfigFixture& f) { features(f, {{"video", rewarded("csj", "MGMT")}}); },
     "independent ad verification secret required"},
    {"SameKeyTwiceInOneApp",
     [](ConfigFixture& f) { features(f, {{"a", rewarded()}, {"b", rewarded()}}); },
     "independent ad verification secret required"},
    {"TwoKeys", [](ConfigFixture& f) { features(f, {{"a", rewarded()}, {"b", rewarded("csj", "AD_KEY2")}}); },
     ""},
};

// The name field becomes each case's test name.
INSTANTIATE_TEST_SUITE_P(Config, LoginAndFeatures, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A splash placement with no keyEnv loads with an empty key.
TEST_F(ConfigFixture, SecretsAreFilledFromTheEnvironment) {
  env["MGMT"] = secret('m');
  env["WX_SECRET"] = "wechat-secret";
  env["AD_KEY"] = secret('k', 16);
  app()["loginMethods"] = {"wechat"};
  app()["miniappLogin"] = {{"wechat", wechat()}};
  features(*this, {{"video", rewarded()}, {"open", {{"provider", "csj"}, {"type", "splash"}}}});
  Config cfg = load();
  const App& a = cfg.apps[0];
  EXPECT_EQ(a.management_token, secret('m'));
  EXPECT_EQ(a.miniapp_login.at("wechat").secret, "wechat-secret");
  EXPECT_EQ(a.ad_placements.at("video").key, secret('k', 16));
  EXPECT_EQ(a.ad_placements.at("open").key, "");
}

}  // namespace
}  // namespace velkin::config::testing
