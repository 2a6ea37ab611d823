/*
 * Tests Sync, one enrollment cycle against the fake service of the Enrolling fixture. It creates
 * or loads the identity and looks it up with GET. It POSTs the profile when the platform does not
 * know the App or rejected it, then writes a status file equal to to_json of the Result. Every
 * request must be authorized. Settings and identity faults fail before any request, profile faults
 * before the POST, and a failed cycle leaves the status file unchanged.
 */
#include "enrollment/sync.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "enrolling.h"
#include "enrollment/identity.h"
#include "enrollment/temp_file.h"
#include "support/errors.h"

namespace velkin::enrollment {
namespace {

using velkin::testing::error_of;
using velkin::testing::FakeReply;
using velkin::testing::read_file;
using Seen = velkin::testing::FakeEnrollment::Seen;

const base::Context kCtx = base::Context::background();
constexpr char kIntegrated[] = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
// The SDK path an accepted answer carries; on success Sync reports it appended to the service's
// origin as sdk_url.
const std::string kSdkPath = std::string("/api/sdk/applications/games/") + kIntegrated;

// Turns recorded requests into "METHOD path" strings and fails the test for any request sent
// without authorization.
std::vector<std::string> methods(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) {
    out.push_back(s.method + " " + s.path);
    EXPECT_TRUE(s.authorized) << s.method << " " << s.path;
  }
  return out;
}

TEST_F(Enrolling, FirstCycleCreatesTheIdentityAndSubmitsTheProfile) {
  // The trailing slashes are dropped: the identity records the URL ending in /enroll, and the
  // lookup goes to /enroll/games/<id>.
  const Result r = Sync(kCtx, config("/enroll//"));

  // Identity: owner-only file in an owner-only folder, members in order.
  EXPECT_EQ(mode_of(dir.path() + "/data"), 0700);
  EXPECT_EQ(mode_of(state), 0600);
  const std::string id = fake.id(), token = fake.token();
  // The ID has the form of a version 4 UUID, and the token is 64 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(read_file(state), R"({"category":"games","externalApplicationId":")" + id +
                                  R"(","token":")" + token + R"(","platformUrl":")" + fake.url() +
                                  R"(/enroll"})");

  // Unknown to the platform (404): the profile goes out with the two members
  // set and every key in order.
  const auto seen = fake.requests();
  EXPECT_EQ(methods(seen), (std::vector<std::string>{"GET /enroll/games/" + id, "POST /enroll"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  // The POSTed body is profile.json with category and ID added and top-level keys sorted; the
  // submission object is untouched.
  EXPECT_EQ(seen[1].body, R"({"applicationCategoryCode":"games","applicationChannelCode":"c",)"
                          R"("externalApplicationId":")" +
                              id + R"(","subject":"s","submission":{"a":1}})");

  EXPECT_EQ(r.enrollment_status, "pending");
  // Like the identity file, the status file is owner-only.
  EXPECT_EQ(mode_of(state + ".status.json"), 0600);
  EXPECT_EQ(status_file(), R"({"applicationCategoryCode":"games","externalApplicationId":")" + id +
                               R"(","enrollmentStatus":"pending","enrollmentRevision":1,)"
                               R"("feedback":"looks fine"})");
  EXPECT_EQ(status_file(), to_json(r));

  // The next cycle keeps the identity.
  const std::string before = read_file(state);
  Sync(kCtx, config());
  EXPECT_EQ(read_file(state), before);
}

// A start killed while writing leaves its temporary, which may hold the
// token. Each cycle removes this App's, of both its files, unless a writer
// (in this process or another) still holds one; nothing else is touched.
TEST_F(Enrolling, ACycleRemovesOnlyThisAppsStaleTemporaries) {
  const std::string uuid = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string own = "velkin-app-enrollment-demo.json";
  const std::string data = dir.path() + "/data";
  // Stands for a writer still holding its temporary, which the cycle must leave in place with its
  // 0600 mode.
  TempFile running(state, "{}");  // also makes the folder
  // Removable names are this App's state or status file name, a dot, a lowercase hyphenated UUID
  // and ".tmp". Each other case misses that pattern by one change: upper case, a short UUID, an
  // underscore for a hyphen, no UUID, an extra suffix, a prefix or another App's name.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {own + "." + uuid + ".tmp", true},
      {own + ".status.json." + uuid + ".tmp", true},
      {own + "." + std::string(uuid).replace(0, 8, "0F8E4A1C") + ".tmp", false},
      {own + "." + uuid.substr(1) + ".tmp", false},
      {own + "." + std::string(uuid).replace(8, 1, "_") + ".tmp", false},
      {own + ".tmp", false},
      {own + "." + uuid + ".tmp.keep", false},
      {"x" + own + "." + uuid + ".tmp", false},
      {"velkin-app-enrollment-other.json." + uuid + ".tmp", false},  // another App's
  };
  for (const auto& c : cases) dir.write("data/" + c.name, "token");
  Sync(kCtx, config());
  // mode_of gives -1 once a path is gone, so this checks removal name by name.
  for (const auto& c : cases) EXPECT_EQ(mode_of(data + "/" + c.name) == -1, c.removed) << c.name;
  EXPECT_EQ(mode_of(running.name()), 0600);
  EXPECT_NE(mode_of(state), -1);
}

TEST_F(Enrolling, AnswersDecideSubmissionAndStatusFile) {
  struct Case {
    std::string name;
    std::function<FakeReply(const Seen&)> reply;
    std::vector<std::string> sent;  // methods, in order
    std::string error;              // empty: success
    std::string sdk_url;            // expected on success
  };
  // Every case below reuses this identity, so each one's requests start with the lookup GET.
  Sync(kCtx, config());  // creates the identity
  const std::string marker = R"({"previous":true})";
  // Answers GET with on_get and any other request, the POST, with a pending result at revision 2.
  auto get = [&](FakeReply on_get) {
    return [this, on_get](const Seen& s) {
      return s.method == "GET" ? on_get : FakeReply(200, fake.result("games", "pending", 2));
    };
  };
  auto answer = [&](const std::string& status, std::int64_t revision,
                    const std::string& integrated = "", const std::string& sdk_path = "") {
    return get(FakeReply(200, fake.result("games", status, revision, integrated, sdk_path)));
  };
  const std::string other = fake.result("games", "pending", 1);
  // Rejected and unknown (404) Apps are resubmitted, while pending and accepted stop after the
  // GET. In this table, only accepted with a UUID integrated ID and an sdkPath without a trailing
  // slash yields sdk_url. Redirects are reported, not followed, and answers up to 4194304 bytes
  // load; one byte more fails.
  const std::vector<Case> cases = {
      {"pending", answer("pending", 3), {"GET"}, "", ""},
      {"accepted",
       answer("accepted", 4, kIntegrated, kSdkPath),
       {"GET"},
       "",
       fake.url() + kSdkPath},
      {"rejected is resubmitted", answer("rejected", 5), {"GET", "POST"}, "", ""},
      {"unknown", get(FakeReply(404)), {"GET", "POST"}, "", ""},
      {"submission refused",
       [](const Seen& s) { return FakeReply(s.method == "GET" ? 404 : 500); },
       {"GET", "POST"},
       "App enrollment HTTP 500",
       ""},
      {"500", get(FakeReply(500, "{}")), {"GET"}, "App enrollment HTTP 500", ""},
      {"redirect not followed",
       get(FakeReply(302, "", fake.url() + "/enroll")),
       {"GET"},
       "App enrollment HTTP 302",
       ""},
      {"oversized",
       get(FakeReply(200, std::string(4194305, ' '))),
       {"GET"},
       "App enrollment response too large or unreadable",
       ""},
      {"largest answer",
       get(FakeReply(200, other + std::string(4194304 - other.size(), ' '))),
       {"GET"},
       "",
       ""},
      {"not JSON", get(FakeReply(200, "pending")), {"GET"}, "invalid App enrollment response", ""},
      {"revision 0",
       answer("pending", 0),
       {"GET"},
       "App enrollment response identity mismatch",
       ""},
      {"other category",
       get(FakeReply(200, fake.result("other", "pending", 1))),
       {"GET"},
       "App enrollment response identity mismatch",
       ""},
      {"unknown status", answer("done", 1), {"GET"}, "invalid App enrollment status", ""},
      {"sdkPath with trailing slash",
       answer("accepted", 4, kIntegrated, kSdkPath + "/"),
       {"GET"},
       "invalid App SDK binding",
       ""},
      {"integrated ID not a UUID",
       answer("accepted", 4, "x", "/api/sdk/applications/games/x"),
       {"GET"},
       "invalid App SDK binding",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the marker each case shows which cycles wrote the status file: failures must keep
    // it, successes replace it.
    dir.write("data/velkin-app-enrollment-demo.json.status.json", marker);
    fake.clear();
    fake.on(c.reply);
    // When Sync throws, the checks inside are skipped and error_of returns the message.
    const std::string error = error_of([&] {
      const Result r = Sync(kCtx, config());
      EXPECT_EQ(status_file(), to_json(r));
      EXPECT_EQ(r.sdk_url, c.sdk_url);
    });
    std::vector<std::string> sent;
    for (const auto& s : fake.requests()) {
      sent.push_back(s.method);
      EXPECT_TRUE(s.authorized);
    }
    EXPECT_EQ(sent, c.sent);
    if (c.error.empty()) {
      EXPECT_EQ(error, "no error");
      EXPECT_NE(status_file(), marker);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(status_file(), marker);  // a failed cycle leaves it as it was
    }
  }
}

TEST_F(Enrolling, WorksOverHttps) {
  velkin::testing::FakeEnrollment secure(state, true);
  secure.on([&](const Seen&) {
    return FakeReply(200, secure.result("games", "accepted", 1, kIntegrated, kSdkPath));
  });
  // The endpoint's /v2/enroll path does not reach sdk_url, which is the origin plus the returned
  // SDK path.
  const Result r = Sync(kCtx, {"games", secure.url() + "/v2/enroll", profile_path, state});
  EXPECT_EQ(r.sdk_url, secure.url() + kSdkPath);
  // Only the GET goes out, since an accepted App needs no submission.
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_TRUE(secure.requests()[0].authorized);
}

TEST_F(Enrolling, SettingsAndIdentityFaultsFailEveryCycleWithoutTouchingTheFile) {
  Sync(kCtx, config());
  const std::string made = read_file(state);
  const Identity good{"games", fake.id(), fake.token(), fake.url() + "/enroll"};
  // Copies the good identity, applies one change and serializes it, so each case differs from a
  // valid file in one member.
  auto with = [&](auto change) {
    Identity i = good;
    change(i);
    return to_json(i);
  };
  struct Case {
    std::string name;
    std::string file;  // identity file content
    config::Enrollment settings;
    std::string error;
  };
  const std::string moved =
      "App enrollment endpoint changed; existing identity cannot be sent elsewhere";
  const std::string damaged = "invalid App enrollment identity file";
  // Changing the endpoint URL or the category while an identity exists is refused rather than
  // sending that identity to the new endpoint.
  const std::vector<Case> cases = {
      {"other URL", made, config("/enroll/v2"), moved},
      {"other category", made, {"arcade", fake.url() + "/enroll", profile_path, state}, moved},
      {"empty file", "", config(), damaged},
      {"cut short", made.substr(0, made.size() / 2), config(), damaged},
      {"text after it", made + "x", config(), damaged},
      {"wrong type", R"({"token":5})", config(), damaged},
      {"short token", with([](Identity& i) { i.token.pop_back(); }), config(),
       "invalid App enrollment token state"},
      {"token not hex", with([](Identity& i) { i.token[0] = 'g'; }), config(),
       "invalid App enrollment token state"},
      {"ID not a UUID", with([](Identity& i) { i.id = "demo"; }), config(),
       "invalid App enrollment ID state"},
      {"no category for the identity",
       made,
       {"", fake.url() + "/enroll", profile_path, state},
       "application category required"},
      {"no state path",
       made,
       {"games", fake.url() + "/enroll", profile_path, ""},
       "App enrollment is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("data/velkin-app-enrollment-demo.json", c.file);
    fake.clear();
    // Two cycles show the fault persists: each fails the same way and leaves the file exactly as
    // written.
    for (int cycle = 0; cycle < 2; ++cycle) {
      EXPECT_EQ(error_of([&] { Sync(kCtx, c.settings); }), c.error);
      EXPECT_EQ(read_file(state), c.file);
    }
    // None of these faults lets a single request out.
    EXPECT_TRUE(fake.requests().empty());
  }
}

TEST_F(Enrolling, ProfileFaultsEndTheCycleBeforeSubmitting) {
  Sync(kCtx, config());
  fake.clear();
  dir.write("profile.json", R"({"subject":"s","applicationChannelCode":"c"})");
  EXPECT_EQ(error_of([&] { Sync(kCtx, config()); }), "App backend profile is missing submission");
  // The lookup GET is still sent, but no POST follows.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].method, "GET");
}

}  // namespace
}  // namespace velkin::enrollment
