// Faults of the App stores met by the running programs: a store file
// replaced under the agent. Nothing is written where it would be lost.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "central_fixture.h"
#include "program.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {
namespace {

using velkin::testing::http_request;
using velkin::testing::TempDir;

const std::string kStorageUnavailable = "{\"code\":\"STORAGE_UNAVAILABLE\"}\n";
const std::string kNotReady = "{\"code\":\"NOT_READY\"}\n";

// The agent's store file replaced while it runs: writes are refused with the
// store-unavailable answer instead of going into the old file (lost at the
// next start), and readiness fails, until the operator restarts it; the file
// then at the path opens as it was put there.
TEST(AgentStore, AFileReplacedUnderTheAgentIsNeverWrittenInto) {
  namespace fs = std::filesystem;
  const std::string store_json = R"("databasePath":"data/app.db")";
  struct Case {
    const char* name;
    // Replaces the store at `store`; what an earlier backup made is at `backup`.
    std::function<void(const std::string& store, const std::string& backup)> replace;
    bool restart;
  } cases[] = {
      {"a backup renamed over it",
       [](const std::string& store, const std::string& backup) { fs::rename(backup, store); },
       true},
      {"removed", [](const std::string& store, const std::string&) { fs::remove(store); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string backup = dir.file("backup.db");
    {
      Program agent("velkin-app-agent", store_json, dir, {});
      agent.registered("before_1");
      const auto made =
          velkin::testing::run_process(velkin::testing::bin_dir() + "/velkin-app-agent",
                                       {"-config", dir.file("config.json"), "-backup", backup},
                                       {{"DEMO_TOKEN", secret('a')}, {"DEMO_MGMT", secret('m')}});
      ASSERT_EQ(made.status, 0) << made.err;
      agent.registered("before_2");
      ASSERT_EQ(http_request("127.0.0.1", agent.port(), "GET", "/readyz").status, 200);

      c.replace(dir.file("data/app.db"), backup);

      const auto refused =
          agent.post("/auth/register", R"({"loginName":"after_1","password":"password1"})");
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.body, kStorageUnavailable);
      const auto ready = http_request("127.0.0.1", agent.port(), "GET", "/readyz");
      EXPECT_EQ(ready.status, 503);
      EXPECT_EQ(ready.body, kNotReady);
      EXPECT_EQ(http_request("127.0.0.1", agent.port(), "GET", "/healthz").status, 200);
    }
    if (!c.restart) continue;
    // Restarted on the file put in place: exactly what the backup held.
    Program again("velkin-app-agent", store_json, dir, {});
    again.login("before_1", "password1", 200);
    again.login("before_2", "password1", 401);
    again.login("after_1", "password1", 401);
    again.registered("after_2");
  }
}

}  // namespace
}  // namespace velkin::host::testing
