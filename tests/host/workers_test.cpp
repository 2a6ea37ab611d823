#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/clock.h"
#include "central_fixture.h"
#include "events/outbox.h"
#include "host/host.h"
#include "storage/postgres.h"
#include "storage/sqlite_open.h"
#include "support/fake_platform.h"
#include "support/ledger_app.h"
#include "support/sample_event.h"
#include "support/temp_dir.h"

namespace velkin::host {
namespace {

using namespace std::chrono_literals;
using Reply = velkin::testing::FakePlatform::Reply;

const std::string kSecret(32, 's');
const std::string kReceipt = R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0})";
constexpr const char* kReportPath = "/api/bounty/app/report";

events::Event redemption(const std::string& id, std::int64_t at_ms) {
  return velkin::testing::sample_event(id, at_ms, true);
}

// Waits up to `limit` for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 8000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

config::App platform_app(const std::string& id, const std::string& url) {
  config::App a = testing::make_app(id, "ab", 'a');
  a.platform_url = url;
  a.platform_machine_id = "machine-7";
  a.platform_application_id = 42;
  a.platform_secret = kSecret;
  return a;
}

class Workers : public ::testing::Test {
 protected:
  // A local host for "demo" whose store already holds `events` due events.
  void start(int events, bool enabled = true) {
    {
      auto db = storage::Open(ctx, dir.file("app.db"), "demo");
      for (int i = 0; i < events; ++i) {
        events::Put(ctx, *db, redemption("e-" + std::to_string(i), clock->now_millis()), *clock);
      }
      db->close();
    }
    cfg.mode = "local";
    cfg.database_path = dir.file("app.db");
    cfg.apps = {platform_app("demo", fake.url())};
    cfg.apps[0].enabled = enabled;
    host = Host::New(ctx, "0.6.6", cfg, clock);
  }

  std::size_t reports() { return fake.bodies(kReportPath).size(); }

  base::Context ctx = base::Context::background();
  velkin::testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9));
  velkin::testing::FakePlatform fake{kSecret, "machine-7", false, clock};
  config::Config cfg;
  std::unique_ptr<Host> host;
};

TEST_F(Workers, TurnsDeliverAtMostTenAndRestThreeSeconds) {
  fake.on(kReportPath, Reply(200, kReceipt));
  start(15);
  ASSERT_TRUE(eventually([&] { return reports() >= 10; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reports(), 10u) << "one turn, then a rest";
  clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return reports() >= 15; }));
  std::set<std::string> ids;
  for (const auto& seen : fake.requests()) {
    if (seen.path == kReportPath) ids.insert(seen.headers.get("X-Event-Id").value_or(""));
  }
  EXPECT_EQ(ids.size(), 15u) << "no event is sent twice";
  // A pull that failed waits its 30 seconds: one attempt so far.
  std::size_t pulls = 0;
  for (const auto& seen : fake.requests()) pulls += seen.path != kReportPath;
  EXPECT_EQ(pulls, 1u);
}

TEST_F(Workers, CloseWaitsForTheWorkersAndLeavesNothingHalfRecorded) {
  fake.on(kReportPath, Reply::silent());
  start(1);
  ASSERT_TRUE(eventually([&] { return reports() == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  host->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  auto db = storage::Open(ctx, dir.file("app.db"), "demo");
  const auto r = events::Get(ctx, *db, "demo", "e-0");
  EXPECT_EQ(r.state, "sending");  // its lease runs out; it is sent again later
  EXPECT_EQ(r.attempts, 1);
  db->close();
}

TEST_F(Workers, ADisabledAppsTurnDoesNothing) {
  fake.on(kReportPath, Reply(200, kReceipt));
  start(1, /*enabled=*/false);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fake.requests().empty());
  Tenant* t = host->tenant("demo");
  std::lock_guard lock(t->mu);
  EXPECT_GT(t->next, 0) << "it had its turn";
}

TEST_F(Workers, AnAppWithNothingToSendIsNotScheduled) {
  cfg.mode = "local";
  cfg.database_path = dir.file("app.db");
  config::App quiet = testing::make_app("demo", "ab", 'a');  // no platform, no placements
  cfg.apps = {quiet};
  host = Host::New(ctx, "0.6.6", cfg, clock);
  std::this_thread::sleep_for(1500ms);
  Tenant* t = host->tenant("demo");
  std::lock_guard lock(t->mu);
  EXPECT_EQ(t->next, 0) << "never had a turn";
}

// A request made the App worth asking, and then its due-work check failed:
// the App is asked again after its rest, not at its idle recheck minutes
// later.
TEST_F(Workers, AFailedDueCheckIsAskedAgainAfterTheRest) {
  fake.on(kReportPath, Reply(200, kReceipt));
  start(0);
  Tenant* t = host->tenant("demo");
  const auto turn_after = [&](std::int64_t next) {
    return eventually([&] {
      std::lock_guard lock(t->mu);
      return !t->working && t->next > next;
    });
  };
  ASSERT_TRUE(turn_after(0)) << "a first turn found nothing due";

  // An event arrives, as with a request, while the check cannot be answered.
  auto db = storage::Open(ctx, dir.file("app.db"), "demo");
  events::Put(ctx, *db, redemption("e-1", clock->now_millis()), *clock);
  db->exec(ctx, "ALTER TABLE events RENAME TO events_away");
  std::int64_t next = 0;
  {
    std::lock_guard lock(t->mu);
    next = t->next;
  }
  t->touched = true;
  clock->advance(3s);
  ASSERT_TRUE(turn_after(next)) << "a turn whose check failed";
  EXPECT_EQ(reports(), 0u);
  // The failure the worker swallowed is counted and kept.
  const auto counts = host->incidents().counts();
  const auto failed_turns = counts.find("worker.turn");
  ASSERT_NE(failed_turns, counts.end());
  EXPECT_GE(failed_turns->second, 1u);
  EXPECT_FALSE(host->incidents().latest().empty());

  db->exec(ctx, "ALTER TABLE events_away RENAME TO events");
  db->close();
  clock->advance(3s);
  EXPECT_TRUE(eventually([&] { return reports() == 1; }));
}

TEST_F(Workers, AnAppAtRestPullsEveryMinuteOverOneConnection) {
  constexpr const char* kCodesPath = "/api/bounty/app/promotion-codes";
  fake.on(kCodesPath, Reply(200, R"({"items":[],"nextAfterId":0,"hasMore":false})"));
  start(0);
  const auto pulls = [&] {
    std::size_t n = 0;
    for (const auto& seen : fake.requests()) n += seen.path == kCodesPath;
    return n;
  };
  // The platform sees a pull before its schedule is set: the clock moves
  // only once the turn is over.
  Tenant* t = host->tenant("demo");
  const auto turn_over = [&] {
    std::lock_guard lock(t->mu);
    return !t->working;
  };
  ASSERT_TRUE(eventually([&] { return pulls() == 1; }));
  ASSERT_TRUE(eventually(turn_over));
  for (std::size_t want = 2; want <= 3; ++want) {
    clock->advance(59s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pulls(), want - 1) << "not due before a minute";
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pulls() == want; }));
    ASSERT_TRUE(eventually(turn_over));
  }
  std::set<std::string> connections;
  for (const auto& seen : fake.requests()) connections.insert(seen.remote_address);
  EXPECT_EQ(connections.size(), 1u);
}

class CentralWorkers : public testing::CentralDatabase {
 protected:
  void TearDown() override {
    if (host) host->Close();
    testing::CentralDatabase::TearDown();
  }

  std::unique_ptr<Host> host;
  velkin::testing::FakePlatform fake{kSecret, "machine-8"};
};

TEST_F(CentralWorkers, NeverUsedAppsAreNotOpenedAndUsedOnesDeliver) {
  fake.on(kReportPath, Reply(200, kReceipt));
  fake.on("/api/bounty/app/promotion-codes",
          Reply(200, R"({"items":[],"nextAfterId":0,"hasMore":false})"));
  // "used" served before: its schema exists with one due event.
  {
    auto db = storage::OpenPostgres(ctx, url(), "used");
    auto e = redemption("e-1", base::system_clock()->now_millis());
    e.app_id = "used";
    events::Put(ctx, *db, e, *base::system_clock());
    db->close();
  }
  config::App unused = velkin::testing::ledger_app(platform_app("unused", fake.url()));
  config::App used = platform_app("used", fake.url());
  used.prefix = "cd";
  used.platform_machine_id = "machine-8";
  used.platform_application_id = 43;
  used.token = testing::secret('b');
  config::Config cfg;
  cfg.mode = "central";
  cfg.database_url = url();
  cfg.apps = {unused, used};
  host = Host::New(ctx, "0.6.6", cfg);
  ASSERT_TRUE(eventually([&] { return fake.bodies(kReportPath).size() == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(scalar("SELECT to_regclass($1)::text", {storage::SchemaName("unused") + ".events"}),
            "NULL");
  EXPECT_EQ(fake.bodies(kReportPath).size(), 1u);
}

// Four workers held by the platform and 32 queued Apps fill the queue; the
// App that does not fit ends the scan, and the next scan starts after it.
// A single free worker then serves the queue in order, so the order of the
// platform's reports is the order of the scan.
TEST_F(CentralWorkers, AFullQueueEndsTheScanAndTheNextStartsAfterTheStop) {
  auto clock = std::make_shared<base::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9));
  velkin::testing::FakePlatform platform{kSecret, "m00", false, clock};
  platform.on("/api/bounty/app/promotion-codes",
              Reply(200, R"({"items":[],"nextAfterId":0,"hasMore":false})"));
  // Reports of the blockers' events ("w0" ... "w3") wait for a release.
  platform.on(kReportPath, [](const velkin::testing::FakePlatform::Seen& seen) {
    const std::string id = seen.headers.get("X-Event-Id").value_or("");
    return id[0] == 'w' ? Reply::held(id) : Reply(200, kReceipt);
  });
  // In list (App ID) order: blockers a00-a03, Z a04, 32 queued a05-a36, X
  // a37 (does not fit), Y a38.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";
  auto id = [](int i) { return std::string("a") + char('0' + i / 10) + char('0' + i % 10); };
  constexpr int kApps = 39, kZ = 4, kX = 37, kY = 38;
  config::Config cfg;
  cfg.mode = "central";
  cfg.database_url = url();
  for (int i = 0; i < kApps; ++i) {
    config::App a = platform_app(id(i), platform.url());
    a.prefix = {char('a' + i / 26), char('a' + i % 26)};
    a.token = testing::secret(letters[i]);
    a.platform_machine_id = "m" + id(i).substr(1);
    a.platform_application_id = 100 + i;
    platform.add_identity(a.platform_machine_id, kSecret);
    cfg.apps.push_back(a);
  }
  host = Host::New(ctx, "0.6.6", cfg, clock);
  // No schema exists yet, so no App is due; each waits for its own time.
  const std::int64_t t0 = clock->now_millis();
  for (int i = 0; i < kApps; ++i) {
    Tenant* t = host->tenant(id(i));
    std::lock_guard lock(t->mu);
    t->next = t0 + (i < kZ ? 5000 : i == kZ || i == kY ? 20000 : 10000);
  }
  auto put = [&](int app, const std::vector<std::string>& event_ids) {
    auto db = storage::OpenPostgres(ctx, url(), id(app));
    for (const auto& event_id : event_ids) {
      auto e = redemption(event_id, t0);
      e.app_id = id(app);
      events::Put(ctx, *db, e, *clock);
    }
    db->close();
  };
  for (int i = 0; i < kZ; ++i) put(i, {"w" + std::to_string(i)});
  put(kZ, {"z"});
  for (int i = kZ + 1; i < kX; ++i) put(i, {});  // nothing to send
  std::vector<std::string> eleven;
  for (int n = 100; n <= 110; ++n) eleven.push_back("x" + std::to_string(n));
  put(kX, eleven);
  put(kY, {"y"});

  auto reports = [&] {
    std::vector<std::string> ids;
    for (const auto& seen : platform.requests()) {
      if (seen.path == kReportPath) ids.push_back(seen.headers.get("X-Event-Id").value_or(""));
    }
    return ids;
  };
  auto working = [&](int i) {
    Tenant* t = host->tenant(id(i));
    std::lock_guard lock(t->mu);
    return t->working;
  };
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return reports().size() == 4; })) << "all four workers held";

  clock->advance(5s);
  ASSERT_TRUE(eventually([&] {
    for (int i = kZ + 1; i < kX; ++i) {
      if (!working(i)) return false;
    }
    return true;
  })) << "32 Apps queued";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(working(kX)) << "the App that did not fit stays out";

  // One worker goes free: it serves the queue, then X at a later tick.
  ASSERT_EQ(platform.release("w0", Reply(200, kReceipt)), 1u);
  ASSERT_TRUE(eventually([&] { return reports().size() == 14 && !working(kX); }))
      << "ten of X, and its turn is over";

  // Y (after the stop), Z (before it) and X (the stop) are due together:
  // the scan starts after X, so X comes last.
  clock->advance(10s);
  std::vector<std::string> last;
  ASSERT_TRUE(eventually([&] {
    last.clear();
    for (const auto& r : reports()) {
      if (r == "y" || r == "z" || r == "x110") last.push_back(r);
    }
    return last.size() == 3;
  })) << ::testing::PrintToString(reports());
  EXPECT_EQ(last, (std::vector<std::string>{"y", "z", "x110"}));
  for (const char* blocker : {"w1", "w2", "w3"}) platform.release(blocker, Reply(200, kReceipt));
  host->Close();
}

}  // namespace
}  // namespace velkin::host
