/*
 * Checks the Host's enrollment loop against a fake enrollment endpoint in two ways. The in-process
 * test looks at the loop's first request and at whether Close returns while that request is
 * unanswered. The other test runs the agent binary and checks the status file it writes and the
 * single log line it prints. Both tests share the fixture's temp directory, whose state path the
 * fake is built from.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>

#include "central_fixture.h"
#include "host/host.h"
#include "support/eventually.h"
#include "support/fake_enrollment.h"
#include "support/fake_miniapp.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::host {
namespace {

using namespace std::chrono_literals;
using velkin::testing::eventually;
using velkin::testing::FakeReply;
using velkin::testing::read_file;
using Seen = velkin::testing::FakeEnrollment::Seen;

// kProfile is written as profile.json and named by path in the enrollment config. kIntegrated is
// the ID the fake returns in its result, and the test expects it back in both the status file and
// the log line.
constexpr char kProfile[] = R"({"subject":"s","applicationChannelCode":"c","submission":{}})";
constexpr char kIntegrated[] = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

class HostEnrollment : public ::testing::Test {
 protected:
  velkin::testing::TempDir dir;
  // The AgentEnrollsItsApp config names no state path, yet that test reads state + ".status.json",
  // so this path has to match the one the agent uses for App "demo".
  const std::string state = dir.path() + "/data/velkin-app-enrollment-demo.json";
  velkin::testing::FakeEnrollment fake{state};
};

TEST_F(HostEnrollment, LoopRunsForTheHostsLifeAndCloseCutsItShort) {
  // Every request is left unanswered, so the loop stays blocked on its first one.
  fake.on([](const Seen&) { return FakeReply::silent(); });
  config::Config cfg;
  cfg.mode = "local";
  cfg.database_path = dir.file("app.db");
  cfg.apps = {testing::make_app("demo", "dm", 'a')};
  // The fields are category, URL, profile path and state path; dir.write returns the path of the
  // file it wrote.
  cfg.apps[0].enrollment = {"games", fake.url() + "/enroll", dir.write("profile.json", kProfile),
                            state};
  auto host = Host::New(base::Context::background(), "0.6.6", cfg);
  ASSERT_TRUE(eventually([&] { return fake.requests().size() == 1; }));
  EXPECT_TRUE(fake.requests()[0].authorized);
  // The path is the URL path, then the category, then the fake's external ID: "/enroll" +
  // "/games/" + fake.id().
  EXPECT_EQ(fake.requests()[0].path, "/enroll/games/" + fake.id());

  // The request is still unanswered: Close ends the loop anyway.
  const auto closing = std::chrono::steady_clock::now();
  host->Close();
  // Close must return within 3 s, so it cannot be waiting for the pending reply.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
}

// The agent enrolls its App on its own and writes the accepted answer; the
// status line is all it logs, without the token.
TEST_F(HostEnrollment, AgentEnrollsItsApp) {
  const std::string sdk_path = std::string("/api/sdk/applications/games/") + kIntegrated;
  // A GET gets 404 and any other method gets the accepted result, so a lookup finds nothing and a
  // submission is accepted; that makes two requests in all, as the check below expects.
  fake.on([&](const Seen& seen) {
    return seen.method == "GET"
               ? FakeReply(404)
               : FakeReply(200, fake.result("games", "accepted", 1, kIntegrated, sdk_path));
  });
  dir.write("profile.json", kProfile);
  const int port = velkin::testing::free_port();
  const std::string config =
      dir.write("config.json",
                R"({"mode":"local","listen":"127.0.0.1:)" + std::to_string(port) +
                    R"(","databasePath":"data/app.db","apps":[{"id":"demo","prefix":"dm",)"
                    R"("tokenEnv":"DEMO_TOKEN","managementTokenEnv":"DEMO_MGMT","sessionHours":1,)"
                    R"("requestsPerMinute":100,"enrollment":{"category":"games","url":")" +
                    fake.url() + R"(/enroll/","profilePath":"profile.json"}}]})");
  velkin::testing::ChildProcess agent(
      velkin::testing::bin_dir() + "/velkin-app-agent", {"-config", config},
      {{"DEMO_TOKEN", testing::secret('a')}, {"DEMO_MGMT", testing::secret('m')}});
  // On failure, the agent's stderr is printed to help diagnose it.
  ASSERT_TRUE(velkin::testing::wait_ready(port)) << agent.err();

  ASSERT_TRUE(eventually([&] { return !read_file(state + ".status.json").empty(); }));
  // The expected sdkUrl is the fake's base URL joined with sdkPath.
  EXPECT_EQ(read_file(state + ".status.json"),
            R"({"applicationCategoryCode":"games","externalApplicationId":")" + fake.id() +
                R"(","enrollmentStatus":"accepted","enrollmentRevision":1,)"
                R"("integratedApplicationId":")" +
                kIntegrated + R"(","feedback":"looks fine","sdkPath":")" + sdk_path +
                R"(","sdkUrl":")" + fake.url() + sdk_path + R"("})");
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_TRUE(fake.requests()[1].authorized);

  // The line follows the status file; a signal before it would silence it.
  ASSERT_TRUE(eventually([&] { return !agent.err().empty(); }));
  agent.signal(SIGTERM);
  // After SIGTERM, the agent must exit with status 0.
  EXPECT_EQ(agent.wait(), 0);
  // regex_match covers the whole of stderr, so it must be exactly one timestamped line.
  EXPECT_TRUE(std::regex_match(
      agent.err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO App enrollment status )"
                              R"(status=accepted revision=1 integratedApplicationId=)" +
                              std::string(kIntegrated) + "\n")))
      << agent.err();
  // The fake's bearer token must not appear anywhere in stderr.
  EXPECT_EQ(agent.err().find(fake.token()), std::string::npos);
}

}  // namespace
}  // namespace velkin::host
