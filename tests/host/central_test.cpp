#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "central_fixture.h"
#include "host/host.h"
#include "host/registry.h"
#include "net/http_server.h"
#include "served_host.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"

namespace velkin::host::testing {
namespace {

using velkin::testing::ChildProcess;
using velkin::testing::free_port;
using velkin::testing::http_request;
using velkin::testing::HttpResult;
using velkin::testing::pg_at_port;
using velkin::testing::pg_port;
using velkin::testing::TcpRelay;
using velkin::testing::wait_ready;

const std::string kDisabled = R"({"code":"APP_DISABLED_OR_CONFIGURATION_CHANGED"})"
                              "\n";

// A central-mode host in this process, served over a loopback socket.
class Central : public CentralDatabase {
 protected:
  void start(const std::string& database_url, std::vector<config::App> apps) {
    cfg.mode = "central";
    cfg.listen = "127.0.0.1:0";
    cfg.database_url = database_url;
    cfg.apps = std::move(apps);
    served.start(cfg, ctx);
    host = served.host.get();
  }

  void TearDown() override {
    served.stop();
    CentralDatabase::TearDown();
  }

  HttpResult get(const std::string& target, const std::string& token = secret('a')) {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return http_request("127.0.0.1", served.port(), "GET", target, headers);
  }

  HttpResult capabilities() { return get("/v1/apps/alpha/capabilities"); }

  // Repeats `request` for up to five seconds until it answers `status`.
  template <class F>
  HttpResult eventually(int status, F request) {
    HttpResult r;
    for (int i = 0; i < 100; ++i) {
      r = request();
      if (r.status == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }

  config::Config cfg;
  ServedHost served;
  Host* host = nullptr;
};

TEST_F(Central, AnAppsSchemaIsCreatedByItsFirstRequestOnly) {
  start(url(), {make_app("alpha", "al", 'a'), make_app("beta", "be", 'b')});
  EXPECT_EQ(scalar("SELECT count(*)::text FROM velkin_app_control.apps"), "2");
  EXPECT_FALSE(schema_exists("alpha"));
  EXPECT_EQ(get("/readyz", "").status, 200);

  auto caps = capabilities();
  EXPECT_EQ(caps.status, 200) << caps.body;
  EXPECT_NE(caps.body.find(R"("mode":"central")"), std::string::npos) << caps.body;
  EXPECT_TRUE(schema_exists("alpha"));
  EXPECT_FALSE(schema_exists("beta"));
  EXPECT_EQ(scalar("SELECT app_id FROM " + storage::SchemaName("alpha") + ".instance_binding"),
            "alpha");
}

TEST_F(Central, TheRegistryRowDecidesEveryRequest) {
  config::App alpha = make_app("alpha", "al", 'a');
  start(url(), {alpha, make_app("beta", "be", 'b')});
  ASSERT_EQ(capabilities().status, 200);
  const std::string restore = "UPDATE velkin_app_control.apps SET enabled=true,config_digest='" +
                              digest(alpha) + "' WHERE app_id='alpha'";
  struct Step {
    std::string change;
    int status;
  };
  const Step steps[] = {
      {"UPDATE velkin_app_control.apps SET enabled=false WHERE app_id='alpha'", 403},
      {restore, 200},
      {"UPDATE velkin_app_control.apps SET config_digest='x' WHERE app_id='alpha'", 503},
      {restore, 200},
      {"DELETE FROM velkin_app_control.credentials WHERE app_id='alpha';"
       "DELETE FROM velkin_app_control.apps WHERE app_id='alpha'",
       503},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    sql(step.change);
    auto r = capabilities();
    EXPECT_EQ(r.status, step.status);
    if (step.status != 200) {
      EXPECT_EQ(r.body, kDisabled);
    }
  }
  EXPECT_EQ(get("/v1/apps/beta/capabilities", secret('b')).status, 200) << "other Apps go on";
}

// Other Apps' requests keep registry reads going and shared: a row changed
// by SQL still decides the very next request of its App.
TEST_F(Central, ARowChangedUnderLoadDecidesTheNextRequest) {
  start(url(), {make_app("alpha", "al", 'a'), make_app("beta", "be", 'b')});
  ASSERT_EQ(capabilities().status, 200);
  std::atomic<bool> busy{true};
  std::atomic<int> beta_failures{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      while (busy) {
        if (get("/v1/apps/beta/capabilities", secret('b')).status != 200) ++beta_failures;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    sql("UPDATE velkin_app_control.apps SET enabled=false WHERE app_id='alpha'");
    EXPECT_EQ(capabilities().status, 403) << round;
    sql("UPDATE velkin_app_control.apps SET enabled=true WHERE app_id='alpha'");
    EXPECT_EQ(capabilities().status, 200) << round;
  }
  busy = false;
  for (auto& t : load) t.join();
  EXPECT_EQ(beta_failures, 0);
}

TEST_F(Central, DatabaseOutageRefusesAppsAndReadinessUntilItReturns) {
  TcpRelay proxy(pg_port(url()));
  start(pg_at_port(url(), proxy.port()), {make_app("alpha", "al", 'a')});
  ASSERT_EQ(capabilities().status, 200);

  proxy.stop();
  auto refused = capabilities();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kDisabled);
  auto ready = get("/readyz", "");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"code":"NOT_READY"})"
                        "\n");
  EXPECT_EQ(get("/healthz", "").status, 200);

  proxy.start();
  EXPECT_EQ(eventually(200, [&] { return capabilities(); }).status, 200);
  EXPECT_EQ(eventually(200, [&] { return get("/readyz", ""); }).status, 200);
}

TEST_F(Central, AnAppWhoseStoreCannotOpenIsRetriedOnTheNextRequest) {
  // The App's schema already exists but is bound to another App.
  const std::string schema = storage::SchemaName("alpha");
  {
    storage::PgSettings settings;
    settings.conninfo = url();
    settings.session = {{"search_path", schema}};
    auto other = storage::ConnectPostgres(settings);
    storage::migratePostgres(ctx, *other, schema, "intruder");
    other->close();
  }
  start(url(), {make_app("alpha", "al", 'a')});
  for (int i = 0; i < 2; ++i) {
    auto r = capabilities();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"code":"APP_STORAGE_UNAVAILABLE"})"
                      "\n");
  }
  sql("UPDATE " + schema + ".instance_binding SET app_id='alpha'");
  EXPECT_EQ(capabilities().status, 200);
}

TEST_F(Central, NewFailsOnARegistryRefusalAndLeavesNothingOpen) {
  config::App alpha = make_app("alpha", "al", 'a');
  {
    Registry first(url());
    first.register_apps(ctx, {alpha});
  }
  alpha.prefix = "ax";
  cfg.mode = "central";
  cfg.database_url = url();
  cfg.apps = {alpha};
  try {
    Host::New(ctx, "0.6.6", cfg);
    FAIL() << "started";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "App prefix cannot be rebound");
  }
  // A closed connection's server process ends a moment after the client leaves.
  std::string others;
  for (int i = 0; i < 100 && others != "0"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    others = scalar(
        "SELECT count(*)::text FROM pg_stat_activity WHERE datname=current_database() AND "
        "pid<>pg_backend_pid()");
  }
  EXPECT_EQ(others, "0") << "the registry's connections are closed";
}

// The service program with one App "alpha" of the given rate.
class Service : public Central {
 protected:
  std::string write_config(int port, const std::string& apps) {
    return dir.write("config" + std::to_string(port) + ".json",
                     R"({"mode":"central","listen":"127.0.0.1:)" + std::to_string(port) +
                         R"(","databaseUrlEnv":"VELKIN_DB","apps":[)" + apps + "]}");
  }
  static std::string alpha(int rate) {
    return R"({"id":"alpha","prefix":"al","tokenEnv":"ALPHA","requestsPerMinute":)" +
           std::to_string(rate) + "}";
  }
  std::map<std::string, std::string> env(const std::string& database_url) const {
    return {{"VELKIN_DB", database_url}, {"ALPHA", secret('a')}, {"BETA", secret('b')}};
  }
  static std::string service() { return velkin::testing::bin_dir() + "/velkin-app-service"; }

  static int request(int port, const std::string& path) {
    try {
      return http_request("127.0.0.1", port, "GET", path,
                          {{"Authorization", "Bearer " + secret('a')}})
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  velkin::testing::TempDir dir;
};

TEST_F(Service, TheLastRegistrarServesAnAppAndTheOtherAnswers503) {
  int port1 = free_port();
  ChildProcess first(service(), {"-config", write_config(port1, alpha(6000))}, env(url()));
  ASSERT_TRUE(wait_ready(port1)) << first.err();
  EXPECT_EQ(request(port1, "/v1/apps/alpha/capabilities"), 200);

  int port2 = free_port();
  ChildProcess second(service(), {"-config", write_config(port2, alpha(5000))}, env(url()));
  ASSERT_TRUE(wait_ready(port2)) << second.err();
  EXPECT_EQ(request(port2, "/v1/apps/alpha/capabilities"), 200);
  EXPECT_EQ(request(port1, "/v1/apps/alpha/capabilities"), 503);
  EXPECT_EQ(request(port1, "/readyz"), 200) << "the registry itself is fine";

  for (ChildProcess* p : {&first, &second}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->err(), "");
  }
}

// A request waits on a database that has stopped answering, and its client
// gives up as the service is told to stop: the request lets go within the
// store's cancel grace, and the process ends well within its 15-second
// shutdown grace.
TEST_F(Service, ExitsPromptlyWhenItsDatabaseStopsAnswering) {
  TcpRelay relay(pg_port(url()));
  const int port = free_port();
  ChildProcess p(service(), {"-config", write_config(port, alpha(6000))},
                 env(pg_at_port(url(), relay.port())));
  ASSERT_TRUE(wait_ready(port)) << p.err();
  ASSERT_EQ(request(port, "/v1/apps/alpha/capabilities"), 200);

  relay.go_silent();
  {
    velkin::testing::RawConnection client("127.0.0.1", port);
    client.send("GET /v1/apps/alpha/capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                secret('a') + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.signal(SIGTERM);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.exited_within(std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST_F(Service, StartUpRefusalsEndTheProgramWithoutRevealingTheUrl) {
  {
    Registry registry(url());
    registry.register_apps(ctx, {make_app("alpha", "al", 'a')});
  }
  const std::string closed =
      "postgres://u:hunter2secret@127.0.0.1:" + std::to_string(free_port()) + "/db";
  struct Case {
    std::string apps;
    std::string database_url;
    std::string err;  // empty: any text without the password
  };
  const Case cases[] = {
      {R"({"id":"beta","prefix":"be","tokenEnv":"ALPHA"})", url(),
       "App credential already assigned\n"},
      {R"({"id":"alpha","prefix":"ax","tokenEnv":"ALPHA"})", url(),
       "App prefix cannot be rebound\n"},
      {alpha(6000), "postgres://u:hunter2secret@[::1/db", "invalid App PostgreSQL configuration\n"},
      {alpha(6000), closed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apps + " " + c.database_url);
    ChildProcess p(service(), {"-config", write_config(free_port(), c.apps)}, env(c.database_url));
    ASSERT_TRUE(p.exited_within(std::chrono::seconds(30)));
    EXPECT_EQ(p.wait(), 1);
    if (!c.err.empty()) {
      EXPECT_EQ(p.err(), c.err);
    }
    EXPECT_EQ(p.err().find("hunter2secret"), std::string::npos) << p.err();
    EXPECT_NE(p.err(), "");
  }
  EXPECT_EQ(scalar("SELECT string_agg(app_id||':'||prefix,',') FROM velkin_app_control.apps"),
            "alpha:al");
}

}  // namespace
}  // namespace velkin::host::testing
