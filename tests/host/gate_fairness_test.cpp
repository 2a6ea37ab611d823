// One App's clients, however many or slow, take only what is that App's:
// password slots, request slots and store openings of the process stay
// available to every other App.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "central_fixture.h"
#include "config/config.h"
#include "served_host.h"
#include "storage/postgres.h"
#include "support/http_client.h"

namespace velkin::host {
namespace {

using namespace std::chrono_literals;
using velkin::testing::http_request;
using velkin::testing::HttpResult;
using velkin::testing::RawConnection;
using Clock = std::chrono::steady_clock;

// App number `n`: ID "app-n", a prefix and a token of its own.
config::App numbered_app(int n) {
  const std::string id = "app-" + std::to_string(n);
  config::App a = testing::make_app(
      id, {static_cast<char>('a' + n / 26), static_cast<char>('a' + n % 26)}, 'x');
  a.token = "token-" + id + std::string(40 - 6 - id.size(), 'x');
  return a;
}

class GateFairness : public testing::CentralDatabase {
 protected:
  void start(int apps) {
    cfg.mode = "central";
    cfg.listen = "127.0.0.1:0";
    cfg.database_url = url();
    for (int n = 0; n < apps; ++n) cfg.apps.push_back(numbered_app(n));
    served.start(cfg, ctx);
  }

  void TearDown() override {
    served.stop();
    CentralDatabase::TearDown();
  }

  const config::App& app(int n) const { return cfg.apps.at(n); }

  HttpResult call(int n, const std::string& method, const std::string& route,
                  const std::string& body = "") {
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + app(n).token}};
    if (!body.empty()) headers["Content-Type"] = "application/json";
    try {
      return http_request("127.0.0.1", served.port(), method, "/v1/apps/" + app(n).id + route,
                          headers, body);
    } catch (const std::exception& e) {
      return {0, {}, e.what()};
    }
  }

  // The error code of an answer; "" for one without.
  static std::string code_of(const HttpResult& r) {
    return velkin::testing::json_member(r.body, "code");
  }

  config::Config cfg;
  ServedHost served;
};

std::string credentials(const std::string& name) {
  return R"({"loginName":")" + name + R"(","password":"password1"})";
}

TEST_F(GateFairness, OneAppsPasswordFloodLeavesAnotherAppItsLogins) {
  // App 0 logs in steadily; each case floods from another App that starts
  // with most of its App-wide attempts used, so its flood meets both its
  // slot and its attempt limit.
  struct Case {
    const char* name;
    const char* route;
    const char* bucket;
    int used;  // attempts of the flooding App's App-wide bucket already used
  };
  const Case cases[] = {
      {"logins with ever new names", "/auth/login", "login", 110},
      {"registrations", "/auth/register", "register", 14},
  };
  start(1 + std::size(cases));
  ASSERT_EQ(call(0, "POST", "/auth/register", credentials("steady_player")).status, 200);
  int flooding = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++flooding;
    ASSERT_EQ(call(flooding, "GET", "/capabilities").status, 200);  // its schema exists
    sql("INSERT INTO " + storage::SchemaName(app(flooding).id) +
            ".auth_buckets(bucket,window_at,attempts) VALUES($1,"
            "(extract(epoch from clock_timestamp())*1000)::bigint,$2)",
        {c.bucket, c.used});

    std::atomic<bool> steady_done{false};
    std::vector<std::future<std::map<std::string, int>>> flood;
    for (int t = 0; t < 6; ++t) {
      flood.push_back(std::async(std::launch::async, [&, t] {
        std::map<std::string, int> answers;
        for (int i = 0; !steady_done; ++i) {
          const auto r = call(flooding, "POST", c.route,
                              credentials("flood_" + std::to_string(t) + "_" + std::to_string(i)));
          ++answers[std::to_string(r.status) + " " + code_of(r)];
        }
        return answers;
      }));
    }
    std::map<std::string, int> steady;
    for (int i = 0; i < 30; ++i) {
      const auto r = call(0, "POST", "/auth/login", credentials("steady_player"));
      ++steady[std::to_string(r.status) + " " + code_of(r)];
      std::this_thread::sleep_for(50ms);
    }
    steady_done = true;
    std::map<std::string, int> flooded;
    for (auto& f : flood) {
      for (const auto& [answer, n] : f.get()) flooded[answer] += n;
    }
    for (const auto& [answer, n] : flooded) {
      SCOPED_TRACE("flooding App: " + answer + " x" + std::to_string(n));
      EXPECT_TRUE(answer == "503 AUTH_BUSY" || answer == "429 AUTH_RATE_LIMIT" ||
                  answer == "401 INVALID_CREDENTIALS" || answer == "200 ");
    }
    EXPECT_GT(flooded["503 AUTH_BUSY"], 0) << "its second computation at once is refused";
    EXPECT_GT(flooded["429 AUTH_RATE_LIMIT"], 0);
    // Under 5% of the steady App's logins refused for a busy gate.
    EXPECT_LE(steady["503 AUTH_BUSY"], 1);
    EXPECT_EQ(steady["200 "] + steady["503 AUTH_BUSY"], 30);
  }
}

TEST_F(GateFairness, SlowBodiesHoldTheirOwnAppsSlotsOnly) {
  // Apps 0 to 3 each get 16 requests whose bodies stop after one byte; App 4
  // is served meanwhile.
  start(5);
  for (int n = 0; n < 5; ++n) ASSERT_EQ(call(n, "GET", "/capabilities").status, 200);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int n = 0; n < 4; ++n) {
    for (int i = 0; i < 16; ++i) {
      slow.push_back(std::make_unique<RawConnection>("127.0.0.1", served.port()));
      slow.back()->send("POST /v1/apps/" + app(n).id +
                        "/sessions/logout HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                        app(n).token +
                        "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{");
    }
  }
  for (int n = 0; n < 4; ++n) {
    Tenant& waiting = *served.host->tenant(app(n).id);
    for (int i = 0; i < 1000 && waiting.active.available() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(waiting.active.available(), 0) << app(n).id << " holds its 16 slots";
  }

  const std::string logout = R"({"sessionToken":")" + std::string(64, 'a') + R"("})";
  struct Probe {
    const char* name;
    int app;
    const char* method;
    const char* route;
    std::string body;
    int status;
  };
  const Probe probes[] = {
      {"another App, no body", 4, "GET", "/capabilities", "", 200},
      {"another App, with a body", 4, "POST", "/sessions/logout", logout, 200},
      {"a slow App's 17th request", 0, "GET", "/capabilities", "", 429},
  };
  // For about two seconds, well inside the 15-second read timeout.
  for (int round = 0; round < 10; ++round) {
    for (const Probe& p : probes) {
      SCOPED_TRACE(std::string(p.name) + ", round " + std::to_string(round));
      const auto sent = Clock::now();
      const HttpResult r = call(p.app, p.method, p.route, p.body);
      EXPECT_EQ(r.status, p.status) << r.body;
      EXPECT_LT(Clock::now() - sent, 1s);
    }
    std::this_thread::sleep_for(200ms);
  }

  // A body that arrives in the end is served.
  const std::string rest = std::string(59999 - logout.size() + 1, ' ');
  for (int n = 0; n < 4; ++n) {
    RawConnection& c = *slow[n * 16];
    c.send(logout.substr(1) + rest);
    EXPECT_EQ(c.read_response(10s).status, 200) << app(n).id;
  }
}

TEST_F(GateFairness, StoreOpeningsLeaveUsedAppsServed) {
  // App 0 is in use; each case sends first requests to Apps never used
  // before, all at once, while App 0 is asked again and again. The new
  // Apps' schemas are locked for the first two seconds, so that every first
  // request is still waiting for its store then, as on a slow database.
  struct Case {
    const char* name;
    int apps;
    int requests_each;
  };
  const Case cases[] = {
      // Six times the openings' bound: enough to queue, few enough that the
      // last schema is made within the client's 10 s on a loaded machine
      // under the sanitizers (64 took up to 14 s there).
      {"24 new Apps, one request each", 24, 1},
      {"8 new Apps, eight requests each", 8, 8},
  };
  int apps = 1;
  for (const Case& c : cases) apps += c.apps;
  start(apps);
  ASSERT_EQ(call(0, "GET", "/capabilities").status, 200);
  int next_new = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int first = next_new;
    next_new += c.apps;
    auto locking = admin->begin(ctx);
    for (int n = first; n < first + c.apps; ++n) {
      locking->query(ctx, "SELECT pg_advisory_xact_lock($1)",
                     {storage::lock_key(storage::SchemaName(app(n).id))});
    }
    const auto locked_at = Clock::now();
    std::vector<std::future<HttpResult>> storm;
    for (int n = first; n < first + c.apps; ++n) {
      for (int i = 0; i < c.requests_each; ++i) {
        storm.push_back(
            std::async(std::launch::async, [this, n] { return call(n, "GET", "/capabilities"); }));
      }
    }
    std::vector<double> probe_ms;
    std::map<int, int> probe_statuses;
    const auto storm_over = [&] {
      return std::all_of(storm.begin(), storm.end(),
                         [](auto& f) { return f.wait_for(0ms) == std::future_status::ready; });
    };
    do {
      if (locking && Clock::now() - locked_at > 2s) {
        locking->commit();
        locking.reset();
      }
      const auto sent = Clock::now();
      const HttpResult r = call(0, "GET", "/capabilities");
      probe_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      ++probe_statuses[r.status];
      std::this_thread::sleep_for(20ms);
    } while (locking || !storm_over());
    for (auto& f : storm) EXPECT_EQ(f.get().status, 200);
    EXPECT_EQ(probe_statuses[200], static_cast<int>(probe_ms.size()))
        << "503: " << probe_statuses[503];
    std::sort(probe_ms.begin(), probe_ms.end());
    const double p99 = probe_ms[probe_ms.size() * 99 / 100];
    std::printf("%s: %zu probes of the used App, p99 %.1f ms\n", c.name, probe_ms.size(), p99);
    for (int n = first; n < first + c.apps; ++n) EXPECT_TRUE(schema_exists(app(n).id));
  }
}

}  // namespace
}  // namespace velkin::host
