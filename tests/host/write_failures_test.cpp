// Writes that fail because their reader went away or because a file may
// grow no further: the programs go on, or fail with a message, instead of
// being ended by SIGPIPE or SIGXFSZ.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "program.h"
#include "storage/sqlite_open.h"
#include "support/eventually.h"
#include "support/fake_enrollment.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {
namespace {

using namespace std::chrono_literals;
using velkin::testing::broken_pipe_on;
using velkin::testing::eventually;
using velkin::testing::FakeEnrollment;
using velkin::testing::FakeReply;
using velkin::testing::file_size_limit;
using velkin::testing::TempDir;

class WriteFailures : public CentralDatabase {};

// What `request` got, or status 0 when the connection failed: the program
// is gone.
template <class F>
HttpResult answer(F request) {
  try {
    return request();
  } catch (const std::exception& e) {
    HttpResult failed;
    failed.body = e.what();
    return failed;
  }
}

// The only lines the servers log are their enrollment loops': an App whose
// enrollment fails at once writes one to standard error, whose reader (a
// log pipe restarted, `2>&1 | head`) is gone.
TEST_F(WriteFailures, AServerOutlivesItsClosedStandardError) {
  struct Case {
    std::string program, store;
  } cases[] = {
      {"velkin-app-agent", R"("databasePath":"data/app.db")"},
      {"velkin-app-service", R"("databaseUrlEnv":"VELKIN_DB")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeEnrollment fake(dir.file("data/velkin-app-enrollment-demo.json"));
    fake.on([](const FakeEnrollment::Seen&) { return FakeReply(500); });
    dir.write("profile.json", R"({"subject":"s","applicationChannelCode":"c","submission":{}})");
    const int port = velkin::testing::free_port();
    const std::string config = dir.write(
        "config.json", R"({"mode":")" +
                           std::string(c.program == "velkin-app-agent" ? "local" : "central") +
                           R"(","listen":"127.0.0.1:)" + std::to_string(port) + "\"," + c.store +
                           R"(,"apps":[{"id":"demo","prefix":"dm","tokenEnv":"DEMO_TOKEN",)"
                           R"("enrollment":{"category":"games","url":")" +
                           fake.url() + R"(/enroll","profilePath":"profile.json"}}]})");
    ChildProcess server(velkin::testing::bin_dir() + "/" + c.program, {"-config", config},
                        {{"DEMO_TOKEN", secret('a')}, {"VELKIN_DB", url()}}, "", broken_pipe_on(2));
    ASSERT_TRUE(wait_ready(port)) << c.program;
    ASSERT_TRUE(eventually([&] { return !fake.requests().empty(); })) << c.program;
    // The warning goes out as soon as the answer is in; the server keeps
    // serving well past that.
    int healthy = 0;
    for (; healthy < 20; ++healthy) {
      if (answer([&] { return http_request("127.0.0.1", port, "GET", "/healthz"); }).status !=
          200) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(healthy, 20) << c.program;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << c.program;
  }
}

// The copy is done and verified, but its report cannot be written: the run
// says so instead of passing for a success or dying of the signal.
TEST_F(WriteFailures, TheTransferToolFailsOnAReportItCannotWrite) {
  TempDir dir;
  const auto ctx = base::Context::background();
  storage::Open(ctx, dir.file("data/app.db"), "demo")
      ->exec(ctx, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('dm1','demo',1)");
  dir.write("local.json", R"({"mode":"local","listen":"127.0.0.1:18080",)"
                          R"("databasePath":"data/app.db","apps":[{"id":"demo","prefix":"dm",)"
                          R"("tokenEnv":"DEMO_TOKEN"}]})");
  const auto r = velkin::testing::run_process(
      velkin::testing::bin_dir() + "/velkin-app-transfer",
      {"-offline-confirm", "-direction", "sqlite-to-postgres", "-config", dir.file("local.json")},
      {{"DEMO_TOKEN", secret('a')}, {"VELKIN_APP_DATABASE_URL", url()}}, "", broken_pipe_on(1));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write /dev/stdout: broken pipe\n");
  EXPECT_EQ(scalar("SELECT count(*)::text FROM " + storage::SchemaName("demo") + ".users"), "1");
}

// Entitlements and a rewarded placement, so that grants and ad contexts
// each write a few rows.
const std::string kWriterMembers =
    R"("entitlementFields":{"coins":{"unit":"coin","maxBalance":1000000000}},)"
    R"("rewardScenes":{"video":{"field":"coins","amount":1}},)"
    R"("adPlacements":{"level_end":{"provider":"csj","type":"rewarded","rewardScene":"video",)"
    R"("keyEnv":"CSJ_KEY"}})";

// A file-size limit is a full disk to the agent: a write transaction that
// would grow its files past it fails and its request gets the store's 503,
// and the agent stays up for the requests that need no room.
TEST(WriteLimits, AWritePastTheFileSizeLimitIsAStorageFailure) {
  using Write = std::function<HttpResult(Program&, const std::string& user, int n)>;
  struct Case {
    const char* what;
    Write write;
  } cases[] = {
      {"grant",
       [](Program& p, const std::string& user, int n) {
         return p.post("/management/entitlements/grant",
                       R"({"appUserId":")" + user + R"(","scene":"video","operationId":"g)" +
                           std::to_string(n) + "\"}",
                       'm');
       }},
      {"ad context",
       [](Program& p, const std::string& user, int n) {
         return p.post("/ads/contexts", R"({"appUserId":")" + user +
                                            R"(","placement":"level_end","idempotencyKey":"a)" +
                                            std::to_string(n) + "\"}");
       }},
  };
  const std::map<std::string, std::string> env{{"CSJ_KEY", std::string(24, 'k')}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string user;
    {
      Program agent("velkin-app-agent", R"("databasePath":"data/app.db")", dir, env,
                    kWriterMembers);
      user = agent.user_of(agent.registered("player_01"));
    }
    // Room for the store as it is and a little more for its log.
    const auto room = std::filesystem::file_size(dir.file("data/app.db")) + 64 * 1024;
    Program agent("velkin-app-agent", R"("databasePath":"data/app.db")", dir, env, kWriterMembers,
                  file_size_limit(room));
    HttpResult last;
    int written = 0;
    for (; written < 2000; ++written) {
      last = answer([&] { return c.write(agent, user, written); });
      if (last.status != 200) break;
    }
    EXPECT_GT(written, 0) << c.what;
    EXPECT_EQ(last.status, 503) << c.what << " after " << written << ": " << last.body;
    EXPECT_EQ(last.body, "{\"code\":\"STORAGE_UNAVAILABLE\"}\n") << c.what;
    EXPECT_EQ(answer([&] { return agent.get("/users/" + user + "/entitlements"); }).status, 200)
        << c.what;
  }
}

}  // namespace
}  // namespace velkin::host::testing
