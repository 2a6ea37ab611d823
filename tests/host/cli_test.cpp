#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::testing {
namespace {

const std::string kToken(40, 't');

std::string agent() { return bin_dir() + "/velkin-app-agent"; }
std::string service() { return bin_dir() + "/velkin-app-service"; }

std::string local_config(const std::string& db = "data/app.db") {
  return R"({"mode":"local","listen":"127.0.0.1:18080","databasePath":")" + db +
         R"(","apps":[{"id":"demo","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})";
}

std::string central_config() {
  return R"({"mode":"central","listen":"127.0.0.1:18080","databaseUrlEnv":"VELKIN_TEST_DB",)"
         R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})";
}

const std::map<std::string, std::string> kEnv = {{"VELKIN_TEST_TOKEN", kToken},
                                                   {"VELKIN_TEST_DB", "postgres://127.0.0.1:1/none"}};

class CommandLine : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(CommandLine, VersionNeedsNoConfiguration) {
  for (const auto& program : {agent(), service(), bin_dir() + "/velkin-app-transfer"}) {
    for (const char* flag : {"-version", "--version", "-version=true"}) {
      auto r = run_process(program, {flag}, {}, dir.path());
      EXPECT_EQ(r.status, 0) << program << " " << flag;
      EXPECT_EQ(r.out, "0.6.6\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(CommandLine, HelpPrintsTheUsageAndSucceeds) {
  auto r = run_process(agent(), {"-h"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage of " + agent() +
                       ":\n"
                       "  -backup string\n"
                       "    \tlocal SDK consistent SQLite snapshot to new absolute path\n"
                       "  -config string\n"
                       "    \tApp configuration (default \"config.local.json\")\n"
                       "  -version\n"
                       "    \tprint version\n");
  auto s = run_process(service(), {"--help"}, {}, dir.path());
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.err.find("(default \"config.central.json\")"), std::string::npos);
}

TEST_F(CommandLine, BadFlagsExitTwoWithTheComplaintAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config=x"}, "bad flag syntax: ---config=x"},
  };
  for (const auto& c : cases) {
    auto r = run_process(agent(), c.args, {}, dir.path());
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("Usage of "), std::string::npos);
  }
}

TEST_F(CommandLine, PositionalArgumentsAfterFlagsAreIgnored) {
  auto r = run_process(agent(), {"-version", "extra", "-nope"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.6.6\n");
}

TEST_F(CommandLine, ConfigurationErrorsExitOneWithTheirText) {
  auto missing = run_process(agent(), {}, kEnv, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open config.local.json: no such file or directory\n");

  dir.write("bad.json", "{\"mode\":");
  auto bad = run_process(agent(), {"-config", dir.file("bad.json")}, kEnv);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "invalid App service configuration\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(CommandLine, ModesMustMatchBeforeAnythingIsOpened) {
  dir.write("central.json", central_config());
  dir.write("local.json", local_config());
  auto a = run_process(agent(), {"-config=" + dir.file("central.json")}, kEnv);
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.err, "program and configuration modes differ\n");
  auto s = run_process(service(), {"--config", dir.file("local.json"), "-backup", dir.file("x.db")}, kEnv);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "program and configuration modes differ\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("data"))) << "no store may be opened";
}

TEST_F(CommandLine, CentralBackupIsRefused) {
  dir.write("central.json", central_config());
  auto r = run_process(service(), {"-config", dir.file("central.json"), "-backup", dir.file("b.db")}, kEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "central backups use PostgreSQL backup tools\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));
}

TEST_F(CommandLine, AgentBackupOpensMigratesAndSnapshots) {
  dir.write("local.json", local_config());
  const std::string snapshot = dir.file("snapshots/one.db");
  auto r = run_process(agent(), {"-config", dir.file("local.json"), "-backup", snapshot}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data/app.db").c_str(), &st), 0) << "the store is created on the way";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = run_process(agent(), {"-config", dir.file("local.json"), "-backup", snapshot}, kEnv);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "backup destination must be new\n");

  auto relative = run_process(agent(), {"-config", dir.file("local.json"), "-backup", "rel.db"}, kEnv);
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.err, "absolute backup path required\n");
}

TEST_F(CommandLine, BackupOfAStoreBoundToAnotherApp) {
  dir.write("local.json", local_config());
  ASSERT_EQ(run_process(agent(), {"-config", dir.file("local.json"), "-backup", dir.file("1.db")}, kEnv).status, 0);
  std::string other = local_config();
  other.replace(other.find("\"demo\""), 6, "\"other\"");
  dir.write("other.json", other);
  auto r = run_process(agent(), {"-config", dir.file("other.json"), "-backup", dir.file("2.db")}, kEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "database belongs to another App\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("2.db")));
}

}  // namespace
}  // namespace velkin::testing
