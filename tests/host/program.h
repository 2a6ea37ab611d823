/*
 * Starts one of the server binaries as a child process with a generated config.json, waits until
 * it answers, and gives tests HTTP helpers bound to App "demo". The constructor takes a free port,
 * writes the config, puts both token variables into the child's environment and launches the
 * process. The destructor sends SIGTERM and expects a zero exit with nothing on stderr. post and
 * get send the bearer token for a chosen secret letter. registered and login return a session
 * token, and user_of turns a session token back into a user ID through session validation.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "central_fixture.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {

using velkin::testing::ChildProcess;
using velkin::testing::free_port;
using velkin::testing::http_request;
using velkin::testing::HttpResult;
using velkin::testing::json_member;
using velkin::testing::wait_ready;

// libfaketime, for moving a program's wall clock while it runs.
inline const std::string kLibfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// `more` is pasted raw after the token's closing quote, so it must start with a comma: token "t"
// with more `,"x":1` gives {"sessionToken":"t","x":1}. Neither argument is escaped.
inline std::string token_body(const std::string& token, const std::string& more = "") {
  return R"({"sessionToken":")" + token + "\"" + more + "}";
}

// One of the two server programs on a free loopback port, with App "demo"
// (player token secret('a'), management token secret('m'), and
// `app_members`, a JSON text of more members, when given) and a client for
// it. `in_child` runs in the program's process just before it starts.
class Program {
 public:
  // port_ is set in the initializer, so the listen address in the config and every later request
  // use the same port.
  Program(const std::string& program, const std::string& store_json, velkin::testing::TempDir& dir,
          std::map<std::string, std::string> env, const std::string& app_members = "",
          const velkin::testing::InChild& in_child = {})
      : port_(free_port()) {
    // The mode follows the binary: "velkin-app-agent" runs as "local" and any other program as
    // "central". store_json is spliced between listen and apps, so it must be complete JSON
    // members with no trailing comma. app_members goes after a comma inside the demo App object.
    const std::string config = dir.write(
        "config.json",
        R"({"mode":")" + std::string(program == "velkin-app-agent" ? "local" : "central") +
            R"(","listen":"127.0.0.1:)" + std::to_string(port_) + "\"," + store_json +
            R"(,"apps":[{"id":"demo","prefix":"dm","tokenEnv":"DEMO_TOKEN",)"
            R"("managementTokenEnv":"DEMO_MGMT","sessionHours":1,)"
            R"("requestsPerMinute":100000)" +
            (app_members.empty() ? "" : "," + app_members) + "}]}");
    // The config names DEMO_TOKEN and DEMO_MGMT as the token variables, so the child reads its
    // tokens from these two entries. env is a by-value copy, so the caller's map is untouched.
    env["DEMO_TOKEN"] = secret('a');
    env["DEMO_MGMT"] = secret('m');
    child_ = std::make_unique<ChildProcess>(velkin::testing::bin_dir() + "/" + program,
                                            std::vector<std::string>{"-config", config}, env, "",
                                            in_child);
    // A failed wait records a failure with the child's stderr but does not stop construction, so
    // the destructor still terminates the process.
    if (!wait_ready(port_)) ADD_FAILURE() << "not ready: " << child_->err();
  }

  // Shutdown is checked in every test that uses Program: after SIGTERM the child must exit 0 and
  // must have written nothing to stderr.
  ~Program() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(), 0) << child_->err();
    EXPECT_EQ(child_->err(), "");
  }

  int port() const { return port_; }

  // token picks the secret letter sent as the bearer token. 'a' matches DEMO_TOKEN and 'm' matches
  // DEMO_MGMT; any other letter is unknown to the program.
  HttpResult post(const std::string& path, const std::string& body, char token = 'a') {
    return http_request(
        "127.0.0.1", port_, "POST", "/v1/apps/demo" + path,
        {{"Authorization", "Bearer " + secret(token)}, {"Content-Type", "application/json"}}, body);
  }
  HttpResult get(const std::string& path, char token = 'a') {
    return http_request("127.0.0.1", port_, "GET", "/v1/apps/demo" + path,
                        {{"Authorization", "Bearer " + secret(token)}});
  }

  // Registers `name` with `password` and returns the session token.
  std::string registered(const std::string& name, const std::string& password = "password1") {
    auto r = post("/auth/register",
                  R"({"loginName":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_member(r.body, "sessionToken");
  }
  // status is the HTTP status the caller expects. Whatever sessionToken member the response body
  // carries is returned, whether or not the login succeeded.
  std::string login(const std::string& name, const std::string& password, int status) {
    auto r =
        post("/auth/login", R"({"loginName":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, status) << name << " " << r.body;
    return json_member(r.body, "sessionToken");
  }
  // The user ID of a valid session.
  std::string user_of(const std::string& token) {
    // Looks for the top-level "user" object and its "appUserId" member. If the status is not 200
    // it records a failure, and it returns "" when either member is missing.
    auto r = post("/sessions/validate", token_body(token));
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& m : base::json::parse_first(r.body).value.members) {
      if (m.key != "user") continue;
      for (const auto& u : m.value.members) {
        if (u.key == "appUserId") return u.value.text;
      }
    }
    return "";
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace velkin::host::testing
