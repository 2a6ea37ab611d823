// The agent's backup run that does not finish: interrupted, terminated, out
// of room or killed outright, it leaves no partial copy of the players'
// data behind, and what a killed run left goes with the next backup.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "storage/sqlite_open.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

const std::string kToken(40, 't');

class AgentBackup : public ::testing::Test {
 protected:
  // A store of about 128 MB, so that its copy takes a good while even on a
  // fast disk.
  AgentBackup() {
    dir.write("local.json",
              R"({"mode":"local","listen":"127.0.0.1:18080","databasePath":"data/app.db",)"
              R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})");
    const auto ctx = base::Context::background();
    auto db = storage::Open(ctx, dir.file("data/app.db"), "demo");
    db->exec(ctx, "CREATE TABLE ballast(b BLOB)");
    db->exec(ctx,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<32768) "
             "INSERT INTO ballast SELECT randomblob(4000) FROM n");
  }

  std::vector<std::string> backup_args() const {
    return {"-config", dir.file("local.json"), "-backup", destination};
  }
  std::string agent() const { return bin_dir() + "/velkin-app-agent"; }

  TempDir dir;
  const std::string folder = dir.file("snapshots");
  const std::string destination = folder + "/one.db";
  const std::map<std::string, std::string> env{{"VELKIN_TEST_TOKEN", kToken}};
};

TEST_F(AgentBackup, AnInterruptedOrFailedRunLeavesNothing) {
  for (const auto& c : cut_short_runs()) {
    const auto r = run_signalled(agent(), backup_args(), env, "", folder, c.signal, c.in_child);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (c.signal == 0) {
      EXPECT_EQ(r.err.rfind("sqlite: ", 0), 0u) << c.what << ": " << r.err;
    }
    EXPECT_EQ(names_in(folder), std::set<std::string>{}) << c.what;
  }
  // The store itself is untouched and still backs up.
  const auto done = run_process(agent(), backup_args(), env);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(names_in(folder), std::set<std::string>{"one.db"});
}

TEST_F(AgentBackup, TheNextRunRemovesWhatAKilledOneLeft) {
  run_signalled(agent(), backup_args(), env, "", folder, SIGKILL);
  ASSERT_FALSE(names_in(folder).empty());
  ASSERT_FALSE(fs::exists(destination)) << "the copy finished before it was killed";
  const auto done = run_process(agent(), backup_args(), env);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(names_in(folder), std::set<std::string>{"one.db"});
}

}  // namespace
}  // namespace velkin::testing
