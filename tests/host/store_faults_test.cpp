// Faults of the App stores met by the running programs: a store file
// replaced under the agent, the process's shared PostgreSQL connections all
// taken, and a database that stops answering. Every request still gets its
// fixed answer in time, and nothing is written where it would be lost.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "central_fixture.h"
#include "program.h"
#include "served_host.h"
#include "storage/postgres.h"
#include "support/busy_connections.h"
#include "support/eventually.h"
#include "support/fake_miniapp.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {
namespace {

using namespace std::chrono_literals;
using velkin::testing::ChildProcess;
using velkin::testing::eventually;
using velkin::testing::free_port;
using velkin::testing::http_request;
using velkin::testing::HttpResult;
using velkin::testing::RawConnection;
using velkin::testing::TempDir;

const std::string kStorageUnavailable = "{\"code\":\"STORAGE_UNAVAILABLE\"}\n";
const std::string kAppStorageUnavailable = "{\"code\":\"APP_STORAGE_UNAVAILABLE\"}\n";
const std::string kRegistryRefused = "{\"code\":\"APP_DISABLED_OR_CONFIGURATION_CHANGED\"}\n";
const std::string kNotReady = "{\"code\":\"NOT_READY\"}\n";

// A session token of the right shape that no session has.
const std::string kUnknownSession = std::string(64, 'f');

std::string json_post(const std::string& target, const std::string& token,
                      const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string plain_get(const std::string& target, const std::string& token = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + "\r\n";
}

// A store read of App `app` whose token is secret(`token`).
std::string validate(const std::string& app, char token) {
  return json_post("/v1/apps/" + app + "/sessions/validate", secret(token),
                   R"({"sessionToken":")" + kUnknownSession + "\"}");
}

// The answer on `c`, or status 0 with the failure when none came: long
// enough for any request the server still owes an answer.
HttpResult answer_on(RawConnection& c) {
  try {
    return c.read_response(30s);
  } catch (const std::exception& e) {
    return {0, {}, e.what()};
  }
}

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

// A central host in this process whose server cuts work short early, so
// that a request waiting for a connection gives up within seconds.
class SharedConnectionsTaken : public CentralDatabase {
 protected:
  void TearDown() override {
    served.stop();
    CentralDatabase::TearDown();
  }

  ServedHost served;
};

// Four other Apps' long statements hold every connection the process
// shares among its Apps: a request waiting for one is answered, with the
// store's 503, before its write deadline; and served again once they end.
TEST_F(SharedConnectionsTaken, ARequestWaitingForAConnectionIsAnsweredInTime) {
  constexpr int kConnections = 16;  // the process's shared set
  served.options.write_timeout = 8s;
  served.options.answer_reserve = 4s;
  config::Config cfg;
  cfg.mode = "central";
  cfg.listen = "127.0.0.1:0";
  cfg.database_url = url();
  cfg.apps = {make_app("alpha", "al", 'a'), make_app("beta", "be", 'b')};
  served.start(cfg, ctx);
  const auto answer = [&](const std::string& request) {
    RawConnection c("127.0.0.1", served.port());
    c.send(request);
    return answer_on(c);
  };
  ASSERT_EQ(answer(validate("alpha", 'a')).status, 401);  // alpha's store is open

  // Four other Apps of the process, each with its four connections busy.
  std::vector<std::unique_ptr<storage::Db>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(storage::OpenPostgres(ctx, url(), "other-" + std::to_string(i)));
  }
  velkin::testing::BusyConnections holders(
      {others[0].get(), others[1].get(), others[2].get(), others[3].get()}, kConnections,
      "SELECT pg_sleep(60) /* holder */");
  ASSERT_TRUE(eventually(
      [&] {
        return scalar(
                   "SELECT count(*)::text FROM pg_stat_activity WHERE "
                   "datname=current_database() AND state='active' AND "
                   "position('holder' in query)>0 AND pid<>pg_backend_pid()") ==
               std::to_string(kConnections);
      },
      20s));

  struct Case {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"an opened App's statement", validate("alpha", 'a'), kStorageUnavailable},
      {"a new App's first request", validate("beta", 'b'), kAppStorageUnavailable},
  };
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawConnection>("127.0.0.1", served.port()));
    clients.back()->send(c.request);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = answer_on(*clients[i]);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, cases[i].body);
  }

  holders.release();
  for (const auto& [app, token] : {std::pair{"alpha", 'a'}, std::pair{"beta", 'b'}}) {
    EXPECT_TRUE(eventually([&] { return answer(validate(app, token)).status == 401; })) << app;
  }
  for (auto& db : others) db->close();
}

// The service program behind a link to its database that goes silent, as
// a frozen server (stopped, or its host gone from the network) does.
class FrozenDatabase : public CentralDatabase {
 protected:
  std::unique_ptr<ChildProcess> start(const std::string& database_url) {
    const std::string config = dir.write(
        "config.json",
        R"({"mode":"central","listen":"127.0.0.1:)" + std::to_string(port) +
            R"(","databaseUrlEnv":"VELKIN_DB","apps":[{"id":"alpha","prefix":"al",)"
            R"("tokenEnv":"ALPHA","requestsPerMinute":6000,"loginMethods":["password","wechat"],)"
            R"("miniappLogin":{"wechat":{"appId":"wx0123456789","secretEnv":"WX_SECRET",)"
            R"("scene":"miniapp"}}}]})");
    return std::make_unique<ChildProcess>(
        velkin::testing::bin_dir() + "/velkin-app-service",
        std::vector<std::string>{"-config", config},
        std::map<std::string, std::string>{
            {"VELKIN_DB", database_url},
            {"ALPHA", secret('a')},
            {"WX_SECRET", "wechat secret"},
            {"VELKIN_WECHAT_ENDPOINT", miniapp.url("/sns/jscode2session")},
            {"SSL_CERT_FILE", velkin::testing::trusted_test_certificates().ca_file}});
  }

  static std::string login(const std::string& code) {
    return json_post("/v1/apps/alpha/auth/login", secret('a'),
                     R"({"loginMethod":"wechat","code":")" + code + "\"}");
  }

  HttpResult once(const std::string& request) {
    RawConnection c("127.0.0.1", port);
    c.send(request);
    return answer_on(c);
  }

  TempDir dir;
  int port = free_port();
  velkin::testing::FakeMiniapp miniapp;
};

// Requests waiting on the database when it stops answering, at each step
// that reaches it, all end within their deadline with that step's 503
// instead of being dropped unanswered; the service is served again as
// soon as the database answers.
TEST_F(FrozenDatabase, EveryWaitingRequestGetsItsAnswer) {
  velkin::testing::TcpRelay relay(velkin::testing::pg_port(url()));
  auto service = start(velkin::testing::pg_at_port(url(), relay.port()));
  ASSERT_TRUE(velkin::testing::wait_ready(port)) << service->err();
  miniapp.accept("warm", "openid-warm");
  ASSERT_EQ(once(login("warm")).status, 200);  // the App's store is open

  // A login whose exchange is under way when the database freezes: it
  // reaches its store afterwards.
  miniapp.on("frozen", velkin::testing::FakeMiniapp::Reply::held("frozen"));
  RawConnection in_handler("127.0.0.1", port);
  in_handler.send(login("frozen"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& seen : miniapp.requests()) {
      if (seen.query.count("js_code") && seen.query.at("js_code") == "frozen") return true;
    }
    return false;
  }));
  relay.go_silent();
  ASSERT_EQ(miniapp.release("frozen", "openid-frozen"), 1u);

  struct Case {
    const char* name;
    RawConnection* client;
    std::string body;
  };
  RawConnection at_registry("127.0.0.1", port);
  at_registry.send(plain_get("/v1/apps/alpha/capabilities", secret('a')));
  RawConnection readiness("127.0.0.1", port);
  readiness.send(plain_get("/readyz"));
  const Case cases[] = {
      {"the App's store, inside the handler", &in_handler, kStorageUnavailable},
      {"the registry's status read", &at_registry, kRegistryRefused},
      {"readiness", &readiness, kNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = answer_on(*c.client);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, c.body);
  }

  // The database back (its connections gone, as after a restart).
  relay.stop();
  relay.start();
  miniapp.accept("back", "openid-back");
  EXPECT_TRUE(eventually([&] { return once(login("back")).status == 200; }, 20s));
  EXPECT_TRUE(eventually([&] { return once(plain_get("/readyz")).status == 200; }, 20s));

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0) << service->err();
  EXPECT_EQ(service->err(), "");
}

}  // namespace
}  // namespace velkin::host::testing
