// The transfer program's progress display: on a terminal, one line redrawn
// at most ten times a second and each phase's totals; elsewhere nothing.
// Standard output is the one report line either way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/sqlite_open.h"
#include "support/paths.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velkin::testing {
namespace {

constexpr int kUsers = 20000;

struct TerminalRun {
  int status = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what standard error, a terminal, showed
  std::chrono::milliseconds elapsed{};
};

// Runs the program with standard error on a new pseudo-terminal and
// standard output on a pipe, the current environment plus `env`.
TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd) {
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  const std::size_t argc = strings.size();
  for (char** e = environ; *e != nullptr; ++e) strings.emplace_back(*e);
  for (const auto& [name, value] : env) strings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    (i < argc ? argv : envp).push_back(strings[i].data());
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int master = -1, slave = -1, out[2];
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe(out) != 0) {
    throw std::runtime_error("openpty/pipe failed");
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(slave, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);
  TerminalRun run;
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.out};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 120000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A terminal whose last writer has gone reads EIO, a pipe 0.
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TransferProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    database = std::make_unique<TestDatabase>();
    dir.write("local.json",
              R"({"mode":"local","listen":"127.0.0.1:18080","databasePath":"data/app.db",)"
              R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})");
    env = {{"VELKIN_TEST_TOKEN", std::string(40, 't')},
           {"VELKIN_APP_DATABASE_URL", database->url()}};
  }

  std::vector<std::string> args(const std::string& direction) {
    return {"-offline-confirm", "-direction", direction, "-config", dir.file("local.json")};
  }

  base::Context ctx = base::Context::background();
  TempDir dir;
  std::unique_ptr<TestDatabase> database;
  std::map<std::string, std::string> env;
};

TEST_F(TransferProgress, ShownOnATerminalOnly) {
  {
    auto db = storage::Open(ctx, dir.file("data/app.db"), "demo");
    db->exec(ctx,
             "INSERT INTO users(app_user_id,app_id,created_at) "
             "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM g WHERE n<" +
                 std::to_string(kUsers) + ") SELECT 'dm'||n,'demo',n FROM g");
  }
  const std::string program = bin_dir() + "/velkin-app-transfer";
  const auto there = run_on_terminal(program, args("sqlite-to-postgres"), env, dir.path());
  ASSERT_EQ(there.status, 0) << there.terminal;
  // The report alone, on one line.
  EXPECT_EQ(there.out.find('\n'), there.out.size() - 1) << there.out;
  EXPECT_EQ(there.out.rfind(R"({"appId":"demo","direction":"sqlite-to-postgres",)", 0), 0u);
  EXPECT_NE(there.out.find(R"("users":{"rows":20000,)"), std::string::npos) << there.out;

  // Live lines name the table, its rows, their rate and the time spent on it.
  const std::regex live(
      "\r\033\\[K(copy|verify) [a-z_]+: [0-9]+ rows, [0-9]+ rows/s, [0-9]+\\.[0-9] s");
  EXPECT_TRUE(std::regex_search(there.terminal, live)) << there.terminal;
  // Each phase ends with its totals on a line of its own (the terminal may
  // turn the line feed into CR LF).
  for (const std::string phase : {"copy", "verify"}) {
    const std::regex done("\r\033\\[K" + phase + " done: 20 tables, " + std::to_string(kUsers) +
                          " rows, [0-9]+ rows/s, [0-9]+\\.[0-9] s\r?\n");
    EXPECT_TRUE(std::regex_search(there.terminal, done)) << phase << ": " << there.terminal;
  }
  // Drawings are at least 100 ms apart.
  const auto drawings = count(there.terminal, "\r\033[K");
  EXPECT_LE(drawings, static_cast<std::size_t>(there.elapsed.count() / 100 + 1))
      << drawings << " in " << there.elapsed.count() << " ms";
  EXPECT_EQ(there.terminal.find("{"), std::string::npos) << "the report is not on the terminal";

  // Not a terminal: nothing on standard error, the same report.
  std::filesystem::rename(dir.file("data"), dir.file("before"));
  const auto back = run_process(program, args("postgres-to-sqlite"), env, dir.path());
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "");
  const auto tables = [](const std::string& out) { return out.substr(out.find("\"tables\"")); };
  EXPECT_EQ(tables(back.out), tables(there.out));
}

}  // namespace
}  // namespace velkin::testing
