/*
 * Tests how Load decodes configuration text before its rules run. Member names match without
 * regard to case, a repeated member overwrites or, for maps, adds members, and null keeps a
 * default. Anything other than one strict JSON object fails. BadFiles feeds each BadInput through
 * failure_text and compares the message: most decode errors share one message and text after the
 * object gets another. Some inputs decode and then fail a later rule. Input past sixteen mebibytes
 * is never read.
 */
#include <gtest/gtest.h>

#include "config_fixture.h"

namespace velkin::config::testing {
namespace {

using Decoding = ConfigFixture;

const char* kValid =
    R"({"mode":"local","listen":"127.0.0.1:8080","databasePath":"app.db",)"
    R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"APP_TOKEN"}]})";

TEST_F(Decoding, KeysMatchIgnoringCaseAndTheLastRepeatWins) {
  // Three spellings of sessionHours appear, and the last, starting with U+017F, wins with 7.
  // ENABLED:null after enabled:false leaves the flag unset.
  Config cfg = load_text(
      R"({"MODE":"central","Mode":"local","LISTEN":"127.0.0.1:1","databasepath":"x.db",)"
      R"("apps":[{"ID":"demo","prefix":"dm","tokenenv":"APP_TOKEN","sessionHours":5,"SessionHours":6,)"
      R"("\u017fessionHours":7,"enabled":false,"ENABLED":null}]})");
  EXPECT_EQ(cfg.mode, "local");
  EXPECT_EQ(cfg.listen, "127.0.0.1:1");
  EXPECT_EQ(cfg.apps[0].id, "demo");
  EXPECT_EQ(cfg.apps[0].session_hours, 7) << "U+017F folds to s";
  EXPECT_FALSE(cfg.apps[0].enabled.has_value()) << "null clears an optional flag";
}

// The two entitlementFields members add up to two fields instead of the second replacing the
// first.
TEST_F(Decoding, NullLeavesDefaultsAndRepeatedMapsAddMembers) {
  env["MGMT"] = secret('m');
  Config cfg = load_text(
      R"({"mode":"local","listen":"127.0.0.1:8080","databasePath":"app.db","tlsCertFile":null,)"
      R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"APP_TOKEN","sessionHours":null,)"
      R"("entitlementFields":{"a":{"unit":"u","maxBalance":1}},)"
      R"("entitlementFields":{"b":{"unit":"v","maxBalance":2}}}]})");
  // null for tlsCertFile and sessionHours leaves the empty path and the 24-hour default in place.
  EXPECT_EQ(cfg.tls_cert_file, "");
  EXPECT_EQ(cfg.apps[0].session_hours, 24);
  EXPECT_EQ(cfg.apps[0].entitlement_fields.size(), 2u);
}

TEST_F(Decoding, TrailingWhiteSpaceIsAllowed) {
  EXPECT_EQ(failure_text(std::string(kValid) + " \n\t\r\n"), "");
}

// name labels the generated test, text is the whole file, and message is the exact error expected.
struct BadInput {
  const char* name;
  std::string text;
  const char* message;
};

class BadFiles : public ConfigFixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadFiles, GiveTheFixedMessage) { EXPECT_EQ(failure_text(GetParam().text), GetParam().message); }

// Builds a valid file with member appended to the single App's members, so one bad member is
// tested on its own.
std::string with_app_member(const std::string& member) {
  return R"({"mode":"local","listen":"127.0.0.1:8080","databasePath":"app.db",)"
         R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"APP_TOKEN",)" +
         member + "}]}";
}

// Text that is not JSON or not an object fails with the generic message. So do comments, trailing
// commas, bytes that are not UTF-8, unknown keys at any depth, wrong types, floats or exponents
// for integers, values past int64, and deep nesting. A value after the object gets the second
// message. A null document and a broken byte inside a variable name decode, then fail later rules.
const BadInput kBad[] = {
    {"Empty", "", "invalid App service configuration"},
    {"OnlySpaces", "   \n", "invalid App service configuration"},
    {"CutOff", std::string(kValid).substr(0, 60), "invalid App service configuration"},
    {"Array", "[]", "invalid App service configuration"},
    {"Number", "5", "invalid App service configuration"},
    {"UnknownTopKey", R"({"colour":"red"})", "invalid App service configuration"},
    {"UnknownAppKey", with_app_member(R"("colour":"red")"), "invalid App service configuration"},
    {"UnknownNestedKey",
     with_app_member(R"("entitlementFields":{"a":{"unit":"u","maxBalance":1,"colour":1}})"),
     "invalid App service configuration"},
    {"WrongType", with_app_member(R"("sessionHours":"24")"), "invalid App service configuration"},
    {"FloatForInteger", with_app_member(R"("sessionHours":24.0)"), "invalid App service configuration"},
    {"ExponentForInteger", with_app_member(R"("sessionHours":2e1)"), "invalid App service configuration"},
    {"IntegerOverflow", with_app_member(R"("platformApplicationId":9223372036854775808)"),
     "invalid App service configuration"},
    {"StringForBoolean", with_app_member(R"("enabled":"false")"), "invalid App service configuration"},
    {"Comment", std::string("// x\n") + kValid, "invalid App service configuration"},
    {"TrailingComma", with_app_member(R"("enabled":true,)"), "invalid App service configuration"},
    {"NonUtf8OutsideString", std::string(kValid) .insert(1, "\xff"), "invalid App service configuration"},
    {"DeepNesting", std::string(100000, '[') , "invalid App service configuration"},
    {"DeepNestingClosed", std::string(20000, '[') + std::string(20000, ']'),
     "invalid App service configuration"},
    {"SecondObject", std::string(kValid) + "{}", "one configuration object required"},
    {"TrailingText", std::string(kValid) + " x", "one configuration object required"},
    {"TrailingGarbageBrace", std::string(kValid) + "}", "one configuration object required"},
    // A variable name with a broken byte reads as U+FFFD and names nothing.
    {"NonUtf8InsideString",
     R"({"mode":"local","listen":"127.0.0.1:8080","databasePath":"app.db",)"
     R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"APP_)" "\xff" R"(TOKEN"}]})",
     "invalid or duplicate App identity/credential"},
    {"NullDocument", "null", "explicit listener IP and port required"},
};

// Each case's name field becomes its test name suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Config, BadFiles, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Decoding, OnlyTheFirstSixteenMebibytesAreRead) {
  // kValid plus 16 MiB of spaces already passes the limit, so the garbage after it is never read
  // and the file loads.
  std::string padded = std::string(kValid) + std::string(16 * 1024 * 1024, ' ') + "garbage";
  EXPECT_EQ(failure_text(padded), "") << "text past the limit is never read";

  // A 16 MiB string value makes the limit cut the text inside the string, so the truncated text
  // fails to decode.
  std::string cut = with_app_member(R"("giftRewardScene":")" + std::string(16 * 1024 * 1024, 'x') + "\"");
  EXPECT_EQ(failure_text(cut), "invalid App service configuration");
}

}  // namespace
}  // namespace velkin::config::testing
