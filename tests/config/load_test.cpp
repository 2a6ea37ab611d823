/*
 * Tests Load on whole configuration files: the defaults, paths joined to the configuration's
 * directory, the paths enrollment derives, and the ordered rules that reject a file. Rules applies
 * each Case's change to a fresh fixture and compares failure() with the message, so each case pins
 * which rule fires first. The helpers central, platform, second_app, management and rewarded add
 * members and variables that cases build on. A case overrides their values only after calling
 * them. Last come the App count limit and the errors for files that cannot be opened or read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "config_fixture.h"

namespace velkin::config::testing {
namespace {

using LoadTest = ConfigFixture;

TEST_F(LoadTest, MinimalLocalConfigurationGetsDefaultsAndJoinedPaths) {
  // The relative databasePath data/app.db is joined to the directory holding config.json. Sessions
  // of 24 hours, 6000 requests per minute and password login are defaults, and an unset enabled
  // counts as enabled.
  Config cfg = load();
  EXPECT_EQ(cfg.mode, "local");
  EXPECT_EQ(cfg.database_path, dir.path() + "/data/app.db");
  ASSERT_EQ(cfg.apps.size(), 1u);
  const App& a = cfg.apps[0];
  EXPECT_EQ(a.token, secret('t'));
  EXPECT_EQ(a.session_hours, 24);
  EXPECT_EQ(a.requests_per_minute, 6000);
  EXPECT_EQ(a.login_methods, std::vector<std::string>{"password"});
  EXPECT_TRUE(a.is_enabled());
  EXPECT_FALSE(a.enabled.has_value());
}

TEST_F(LoadTest, AbsolutePathsStayAndRelativeTlsFilesAreJoined) {
  // In central mode the database URL is read from the variable named by databaseUrlEnv. A relative
  // TLS path is joined to the directory and an absolute one is kept.
  object["mode"] = "central";
  object["databaseUrlEnv"] = "DB_URL";
  object["tlsCertFile"] = "tls/cert.pem";
  object["tlsKeyFile"] = "/etc/key.pem";
  Config cfg = load();
  EXPECT_EQ(cfg.tls_cert_file, dir.path() + "/tls/cert.pem");
  EXPECT_EQ(cfg.tls_key_file, "/etc/key.pem");
  EXPECT_EQ(cfg.database_url, "postgres://localhost/velkin");
}

TEST_F(LoadTest, ConfigurationPathWithoutDirectoryKeepsRelativePaths) {
  std::string cwd = std::filesystem::current_path();
  // With a bare file name there is no directory to join, so relative paths stay as written. The
  // test changes into the temporary directory to load it and restores the old directory before
  // asserting.
  std::filesystem::current_path(dir.path());
  dir.write("config.local.json", bj::serialize(object));
  Config cfg = Load("config.local.json", lookup());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(cfg.database_path, "data/app.db");
}

TEST_F(LoadTest, EnrollmentUrlIsTrimmedAndPathsAreSet) {
  // Every trailing slash of the URL is trimmed and the profile is joined to the configuration
  // directory. The state file lands under data with the App id demo in its name.
  app()["enrollment"] = {{"category", "game"},
                         {"url", "https://platform.example/api///"},
                         {"profilePath", "profile.json"}};
  Config cfg = load();
  const Enrollment& e = cfg.apps[0].enrollment;
  EXPECT_EQ(e.url, "https://platform.example/api");
  EXPECT_EQ(e.profile_path, dir.path() + "/profile.json");
  EXPECT_EQ(e.state_path, dir.path() + "/data/velkin-app-enrollment-demo.json");
}

struct Case {
  const char* name;
  std::function<void(ConfigFixture&)> change;
  const char* message;  // "" when the configuration must load
};

class Rules : public ConfigFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Rules, FirstFailingRuleGivesItsMessage) {
  GetParam().change(*this);
  EXPECT_EQ(failure(), GetParam().message);
}

// Central mode plus the database URL variable, which the fixture already sets.
void central(ConfigFixture& f) {
  f.object["mode"] = "central";
  f.object["databaseUrlEnv"] = "DB_URL";
}

// Gives App i a complete platform setup with values unique to i: machine-i, application id 100+i
// and, in PLATFORM_i, a 40-letter secret of letter 'p'+i. Two Apps clash only when a case makes
// them.
void platform(ConfigFixture& f, std::size_t i = 0) {
  auto& a = f.object["apps"].as_array()[i].as_object();
  a["platformUrl"] = "https://platform.example:8443/base";
  a["platformMachineId"] = "machine-" + std::to_string(i);
  a["platformApplicationId"] = 100 + static_cast<int>(i);
  a["platformSecretEnv"] = "PLATFORM_" + std::to_string(i);
  f.env["PLATFORM_" + std::to_string(i)] = secret(static_cast<char>('p' + i));
}

// Switches to central mode, since local mode allows only one App, and adds App other with its own
// token.
void second_app(ConfigFixture& f) {
  central(f);
  f.object["apps"].as_array().push_back(
      bj::object{{"id", "other"}, {"prefix", "ot"}, {"tokenEnv", "OTHER_TOKEN"}});
  f.env["OTHER_TOKEN"] = secret('o');
}

// Sets variable MGMTi to a 40-letter secret of upper-case letter 'A'+i, unlike the lower-case
// letters of the other secrets.
void management(ConfigFixture& f, std::size_t i = 0) {
  std::string name = "MGMT" + std::to_string(i);
  f.app(i)["managementTokenEnv"] = name;
  f.env[name] = secret(static_cast<char>('A' + i));
}

// Makes App i ready for a rewarded placement. Every App calling this shares the one variable
// AD_KEY.
void rewarded(ConfigFixture& f, std::size_t i = 0) {
  management(f, i);
  f.app(i)["entitlementFields"] = {{"coins", {{"unit", "coin"}, {"maxBalance", 1000}}}};
  f.app(i)["rewardScenes"] = {{"bonus", {{"field", "coins"}, {"amount", 10}}}};
  f.app(i)["adPlacements"] = {{"video",
                               {{"provider", "csj"},
                                {"type", "rewarded"},
                                {"rewardScene", "bonus"},
                                {"keyEnv", "AD_KEY"}}}};
  f.env["AD_KEY"] = secret('k', 16);
}

// Listener rules come first: an IP literal with a port of 1 to 65535 and no zone. Leading zeros
// pass while the value is nonzero, so 018085 reads as 18085 and 00 fails. Local mode then needs
// one App, a loopback listener and a plain SQLite file path, so :memory:, file: URIs and a missing
// path fail.
const Case kCases[] = {
    {"Valid", [](ConfigFixture&) {}, ""},
    {"ListenName", [](ConfigFixture& f) { f.object["listen"] = "localhost:8080"; },
     "explicit listener IP and port required"},
    {"ListenPortZero", [](ConfigFixture& f) { f.object["listen"] = "127.0.0.1:0"; },
     "explicit listener IP and port required"},
    {"ListenPortHigh", [](ConfigFixture& f) { f.object["listen"] = "127.0.0.1:65536"; },
     "explicit listener IP and port required"},
    {"ListenNoPort", [](ConfigFixture& f) { f.object["listen"] = "127.0.0.1"; },
     "explicit listener IP and port required"},
    {"ListenZone", [](ConfigFixture& f) { f.object["listen"] = "[fe80::1%lo]:80"; },
     "explicit listener IP and port required"},
    {"ListenIPv6Loopback", [](ConfigFixture& f) { f.object["listen"] = "[::1]:8080"; }, ""},
    {"ListenPortLeadingZeros", [](ConfigFixture& f) { f.object["listen"] = "127.0.0.1:018085"; },
     ""},
    {"ListenPortZeros", [](ConfigFixture& f) { f.object["listen"] = "127.0.0.1:00"; },
     "explicit listener IP and port required"},
    {"LocalPublicListener", [](ConfigFixture& f) { f.object["listen"] = "10.0.0.1:8080"; },
     "local mode requires one App, loopback and SQLite file"},
    {"LocalMemory", [](ConfigFixture& f) { f.object["databasePath"] = ":memory:"; },
     "local mode requires one App, loopback and SQLite file"},
    {"LocalFileUri", [](ConfigFixture& f) { f.object["databasePath"] = "file:app.db"; },
     "local mode requires one App, loopback and SQLite file"},
    {"LocalNoPath", [](ConfigFixture& f) { f.object.erase("databasePath"); },
     "local mode requires one App, loopback and SQLite file"},
    {"LocalTwoApps",
     [](ConfigFixture& f) {
       // The second App's variable X is unset, but the local-mode rule fires first.
       f.object["apps"].as_array().push_back(
           bj::object{{"id", "b"}, {"prefix", "bb"}, {"tokenEnv", "X"}});
     },
     "local mode requires one App, loopback and SQLite file"},
    {"LocalNoApps", [](ConfigFixture& f) { f.object["apps"] = bj::array{}; },
     "local mode requires one App, loopback and SQLite file"},
    {"CentralPublic",
     [](ConfigFixture& f) {
       central(f);
       f.object["listen"] = "0.0.0.0:8080";
     },
     "central requires private or loopback listener"},
    {"CentralPrivateWithoutTls",
     [](ConfigFixture& f) {
       central(f);
       // A private address is allowed in central mode only with both TLS files, as the next case
       // shows.
       f.object["listen"] = "10.1.2.3:8080";
     },
     "private listener requires TLS"},
    {"CentralPrivateWithTls",
     [](ConfigFixture& f) {
       central(f);
       // fd00::5 is an IPv6 unique local address, which counts as private.
       f.object["listen"] = "[fd00::5]:8080";
       f.object["tlsCertFile"] = "c.pem";
       f.object["tlsKeyFile"] = "k.pem";
     },
     ""},
    {"CentralLoopbackNeedsNoTls", central, ""},
    {"CentralNoUrlVariable",
     [](ConfigFixture& f) {
       central(f);
       // A missing variable name and an empty value, in the next case, give the same message.
       f.object.erase("databaseUrlEnv");
     },
     "App PostgreSQL URL environment required"},
    {"CentralEmptyUrl",
     [](ConfigFixture& f) {
       central(f);
       f.env["DB_URL"] = "";
     },
     "App PostgreSQL URL environment required"},
    {"CentralNoApps",
     [](ConfigFixture& f) {
       central(f);
       // In central mode zero Apps fails the count rule, not the local one-App rule.
       f.object["apps"] = bj::array{};
     },
     "apps count must be 1..20000"},
    {"OtherMode", [](ConfigFixture& f) { f.object["mode"] = "Local"; },
     "mode must be local or central"},
    {"OneTlsFile", [](ConfigFixture& f) { f.object["tlsCertFile"] = "c.pem"; },
     "both TLS files required"},
    {"EnrollmentCategory",
     [](ConfigFixture& f) {
       // Enrollment errors appear with the same messages as in the ValidateEnrollment tests.
       f.app()["enrollment"] = {{"category", "Game"}, {"url", ""}, {"profilePath", ""}};
     },
     "invalid enrollment category"},
    {"EnrollmentProfileWithoutUrl",
     [](ConfigFixture& f) {
       // Missing category and url members count as empty.
       f.app()["enrollment"] = {{"profilePath", "p.json"}};
     },
     "App enrollment URL required"},
    {"ShortToken", [](ConfigFixture& f) { f.env["APP_TOKEN"] = secret('t', 31); },
     "invalid or duplicate App identity/credential"},
    {"TokenWithSpace", [](ConfigFixture& f) { f.env["APP_TOKEN"] = secret('t', 32) + " "; },
     "invalid or duplicate App identity/credential"},
    {"Token32", [](ConfigFixture& f) { f.env["APP_TOKEN"] = secret('t', 32); }, ""},
    {"BadPrefix", [](ConfigFixture& f) { f.app()["prefix"] = "d1"; },
     "invalid or duplicate App identity/credential"},
    {"LongPrefix", [](ConfigFixture& f) { f.app()["prefix"] = "abcd"; },
     "invalid or duplicate App identity/credential"},
    {"BadId", [](ConfigFixture& f) { f.app()["id"] = "-demo"; },
     "invalid or duplicate App identity/credential"},
    {"UpperId", [](ConfigFixture& f) { f.app()["id"] = "Demo"; },
     "invalid or duplicate App identity/credential"},
    {"SameTokenTwice",
     [](ConfigFixture& f) {
       second_app(f);
       // OTHER_TOKEN takes APP_TOKEN's value. A shared prefix or id in the next cases gives the
       // same identity message.
       f.env["OTHER_TOKEN"] = secret('t');
     },
     "invalid or duplicate App identity/credential"},
    {"SamePrefixTwice",
     [](ConfigFixture& f) {
       second_app(f);
       f.app(1)["prefix"] = "dm";
     },
     "invalid or duplicate App identity/credential"},
    {"SameIdTwice",
     [](ConfigFixture& f) {
       second_app(f);
       f.app(1)["id"] = "demo";
     },
     "invalid or duplicate App identity/credential"},
    {"PreviousTokenReused", [](ConfigFixture& f) { f.app()["previousTokenEnv"] = "APP_TOKEN"; },
     "invalid previous App credential"},
    {"PreviousTokenUnset", [](ConfigFixture& f) { f.app()["previousTokenEnv"] = "NOPE"; },
     "invalid previous App credential"},
    {"ManagementTokenShort",
     [](ConfigFixture& f) {
       management(f);
       // "short" is far below the length the App token needs, so the management token fails.
       f.env["MGMT0"] = "short";
     },
     "invalid independent management credential"},
    {"ManagementEqualsPrevious",
     [](ConfigFixture& f) {
       management(f);
       // Pointing previousTokenEnv at the management variable makes the two credentials equal.
       f.app()["previousTokenEnv"] = "MGMT0";
     },
     "invalid independent management credential"},
    {"LoginRuleRunsBeforeFeatures",
     [](ConfigFixture& f) {
       // Two rules are broken at once, and the duplicate login method is reported, so login rules
       // run before field rules.
       f.app()["loginMethods"] = {"password", "password"};
       f.app()["entitlementFields"] = {{"Bad", {{"unit", "x"}, {"maxBalance", 1}}}};
     },
     "only password, wechat and taptap login methods are supported"},
    {"AdKeyEqualsOtherAppsToken",
     [](ConfigFixture& f) {
       second_app(f);
       rewarded(f, 1);
       // App other's ad key becomes secret('t'), App demo's token, so secrets are compared across
       // Apps.
       f.env["AD_KEY"] = secret('t');
     },
     "ad secret reused across applications or credentials"},
    {"AdKeyEqualsPreviousToken",
     [](ConfigFixture& f) {
       rewarded(f);
       f.app()["previousTokenEnv"] = "PREV";
       // PREV and AD_KEY get the same 40-letter value, so the ad key matches the previous token.
       f.env["PREV"] = secret('k', 40);
       f.env["AD_KEY"] = secret('k', 40);
     },
     "ad secret reused across applications or credentials"},
    {"SessionHoursZeroIsDefault", [](ConfigFixture& f) { f.app()["sessionHours"] = 0; }, ""},
    {"SessionHoursMax", [](ConfigFixture& f) { f.app()["sessionHours"] = 720; }, ""},
    {"SessionHoursTooLong", [](ConfigFixture& f) { f.app()["sessionHours"] = 721; },
     "invalid session lifetime"},
    {"SessionHoursNegative", [](ConfigFixture& f) { f.app()["sessionHours"] = -1; },
     "invalid session lifetime"},
    {"SessionHoursHuge", [](ConfigFixture& f) { f.app()["sessionHours"] = 1LL << 40; },
     "invalid session lifetime"},
    {"RateMax", [](ConfigFixture& f) { f.app()["requestsPerMinute"] = 1000000; }, ""},
    {"RateTooHigh", [](ConfigFixture& f) { f.app()["requestsPerMinute"] = 1000001; },
     "invalid App rate limit"},
    {"PlatformFieldsWithoutUrl", [](ConfigFixture& f) { f.app()["platformMachineId"] = "m"; },
     "complete App platform configuration required"},
    {"PlatformIdWithoutUrl", [](ConfigFixture& f) { f.app()["platformApplicationId"] = 3; },
     "complete App platform configuration required"},
    {"PlatformComplete", [](ConfigFixture& f) { platform(f); }, ""},
    {"PlatformHttp",
     [](ConfigFixture& f) {
       platform(f);
       // The platform URL must be https; plain http fails even on loopback, unlike enrollment.
       f.app()["platformUrl"] = "http://127.0.0.1:9000";
     },
     "invalid independent App platform credentials"},
    {"PlatformUrlWithQuery",
     [](ConfigFixture& f) {
       platform(f);
       f.app()["platformUrl"] = "https://platform.example/?a=1";
     },
     "invalid independent App platform credentials"},
    {"PlatformNoMachine",
     [](ConfigFixture& f) {
       platform(f);
       f.app()["platformMachineId"] = "";
     },
     "invalid independent App platform credentials"},
    {"PlatformApplicationIdZero",
     [](ConfigFixture& f) {
       platform(f);
       f.app()["platformApplicationId"] = 0;
     },
     "invalid independent App platform credentials"},
    {"PlatformNoSecretVariable",
     [](ConfigFixture& f) {
       platform(f);
       f.app()["platformSecretEnv"] = "";
     },
     "invalid independent App platform credentials"},
    {"PlatformSecretWithSpaceAndLineFeed",
     [](ConfigFixture& f) {
       platform(f);
       // Unlike miniapp secrets, a platform secret of 35 bytes may hold a space and end in a
       // newline.
       f.env["PLATFORM_0"] = secret('p', 32) + " x\n";
     },
     ""},
    {"PlatformSecretShort",
     [](ConfigFixture& f) {
       platform(f);
       // 31 bytes is one under the 32 that Token32 and the platform rule accept.
       f.env["PLATFORM_0"] = secret('p', 31);
     },
     "invalid independent App platform credentials"},
    {"PlatformSecretEqualsManagementToken",
     [](ConfigFixture& f) {
       management(f);
       platform(f);
       // Copies MGMT0's value, so the management and platform secrets match.
       f.env["PLATFORM_0"] = f.env["MGMT0"];
     },
     "invalid independent App platform credentials"},
    {"PlatformSecretEqualsToken",
     [](ConfigFixture& f) {
       platform(f);
       f.env["PLATFORM_0"] = secret('t');
     },
     "invalid independent App platform credentials"},
    {"PlatformSecretEqualsOtherAppsAdKey",
     [](ConfigFixture& f) {
       second_app(f);
       rewarded(f);
       platform(f, 1);
       // App demo's ad key and App other's platform secret get the same value, so independence is
       // checked across Apps.
       f.env["AD_KEY"] = secret('z', 40);
       f.env["PLATFORM_1"] = secret('z', 40);
     },
     "invalid independent App platform credentials"},
    {"PlatformMachineShared",
     [](ConfigFixture& f) {
       second_app(f);
       platform(f, 0);
       platform(f, 1);
       // Both Apps now use machine-0.
       f.app(1)["platformMachineId"] = "machine-0";
     },
     "invalid independent App platform credentials"},
    {"PlatformApplicationIdShared",
     [](ConfigFixture& f) {
       second_app(f);
       platform(f, 0);
       platform(f, 1);
       // 100 is App 0's platformApplicationId.
       f.app(1)["platformApplicationId"] = 100;
     },
     "invalid independent App platform credentials"},
};

// Among the later cases, sessionHours 0 gives the default, 720 hours and 1000000 requests per
// minute pass, and values above them or below zero fail.
INSTANTIATE_TEST_SUITE_P(Config, Rules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadTest, AppsCountUpperBound) {
  central(*this);
  bj::array apps;
  // 20001 Apps exceed the limit. These Apps have only an id, and the count message still wins, so
  // the count is checked before each App's own members.
  for (int i = 0; i < 20001; ++i) apps.push_back(bj::object{{"id", "a" + std::to_string(i)}});
  object["apps"] = apps;
  EXPECT_EQ(failure(), "apps count must be 1..20000");
}

TEST_F(LoadTest, MissingFileReportsTheOpenError) {
  std::string path = dir.file("missing.json");
  try {
    Load(path, lookup());
    FAIL() << "loaded a missing file";
  } catch (const base::Error& e) {
    // The open error names the path and then the system message in lower case.
    EXPECT_EQ(std::string(e.what()), "open " + path + ": no such file or directory");
  }
}

TEST_F(LoadTest, UnreadableFileIsInvalid) {
  // A path that opens but cannot be read gives the generic decode message, not an open error.
  try {
    Load(dir.path(), lookup());  // a directory opens but cannot be read
    FAIL() << "loaded a directory";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "invalid App service configuration");
  }
}

}  // namespace
}  // namespace velkin::config::testing
