/*
 * Tests how ad report versions are written and delivered: each change to a context adds a version
 * row to ad_reports with a JSON payload, a delivery step sends one due version signed to the
 * platform and keeps state, attempts, last error and next attempt time by the receipt, and
 * SweepAds times out overdue verifications and writes reports for contexts without one. The
 * fixture points the ledger App at a fake platform that shares the test's manual clock, so retry
 * delays, leases and timeouts are driven by advance. A report is read back as one slash-joined
 * text with its due time relative to now.
 */
#include "app/ad_reports.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/ads.h"
#include "base/business_errors.h"
#include "base/json_writer.h"
#include "ledger_fixture.h"
#include "support/fake_miniapp.h"
#include "support/fake_platform.h"
#include "support/raw_server.h"

namespace velkin::app {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;

// Shared by the App's configuration and every fake platform, so signatures made on one side check
// on the other.
const std::string kSecret(40, 's');
constexpr const char* kMachine = "machine-1";

// The ledger App with the fake platform as its platform.
class AdReportsTest : public LedgerTest {
 protected:
  void SetUp() override {
    // The client reads its extra CA once per process: have it in place first.
    testing::trusted_test_certificates();
    svc_ = ledger(with_platform(platform_.url()));
    player("ab1");
  }

  static config::App with_platform(const std::string& url) {
    config::App a = ledger_app();
    a.platform_url = url;
    a.platform_machine_id = kMachine;
    a.platform_application_id = 7;
    a.platform_secret = kSecret;
    return a;
  }

  // Each creation takes a new key from the counter, so no two creations in a test repeat one.
  AdContext create(std::string_view user = "ab1", std::string_view placement = "level_end") {
    return svc_->ads.CreateAd(ctx_, user, placement, "k" + std::to_string(++keys_));
  }
  // "ok" when a report was sent, "nothing due", or the failure's code.
  std::string deliver() {
    bool sent = false;
    const std::string out = outcome([&] { sent = svc_->delivery.deliverAd(ctx_); });
    // A step that ran without error but sent nothing reads as "nothing due", so tests tell a send
    // from an idle step.
    return out == "ok" && !sent ? "nothing due" : out;
  }
  std::string payload(const std::string& id, int version) {
    return scalar("SELECT payload FROM ad_reports WHERE context_id=? AND version=?",
                  {id, std::int64_t{version}});
  }
  // state/attempts/last_error/next_at minus now in ms, of one version.
  std::string report(const std::string& id, int version = 1) {
    // next_at is shown as milliseconds from now, as in "pending/1/PLATFORM_RECEIPT/2000" for a
    // retry due in two seconds.
    return scalar(
        "SELECT state||'/'||attempts||'/'||last_error||'/'||(next_at-?) FROM ad_reports WHERE "
        "context_id=? AND version=?",
        {clock_->now_millis(), id, std::int64_t{version}});
  }
  // Leaves no earlier version due, so the next step sends only what follows.
  void deliver_everything_so_far() { db_->exec(ctx_, "UPDATE ad_reports SET state='delivered'"); }
  // Adds undelivered versions to `id` until the App holds `n` of them.
  void fill_backlog(const std::string& id, std::int64_t n) {
    // Adds versions from the next free one on, as many as the App lacks to hold n undelivered, and
    // moves report_version to the last. With version 1 pending and n at 100000, versions 2 through
    // 100000 are added.
    const std::int64_t from =
        count("SELECT MAX(version)+1 FROM ad_reports WHERE context_id=?", {id});
    const std::int64_t missing =
        n - count("SELECT COUNT(*) FROM ad_reports WHERE state!='delivered'");
    db_->exec(ctx_,
              "WITH RECURSIVE seq(i) AS (SELECT ? UNION ALL SELECT i+1 FROM seq WHERE i<?) "
              "INSERT INTO ad_reports(context_id,version,payload) SELECT ?,i,'{}' FROM seq",
              {from, from + missing - 1, id});
    db_->exec(ctx_, "UPDATE ad_contexts SET report_version=? WHERE context_id=?",
              {from + missing - 1, id});
  }

  // Runs a sweep and a whole delivery step with nothing due, then with an
  // overdue verification, reading `commits` (a value that changes whenever
  // the App's store commits a write) around each.
  void idle_sweeps_write_nothing(const std::function<std::string()>& commits) {
    const AdContext ad = create();
    svc_->ads.CompleteAd(ctx_, ad.context_id, "ab1", "");
    deliver_everything_so_far();
    const auto wrote = [&](const std::function<void()>& step) {
      const std::string before = commits();
      step();
      return commits() != before;
    };
    // Completion wrote version 2 and everything is delivered, so neither a sweep nor a delivery
    // step may commit. After 24 hours and 1 ms the verification is overdue: the sweep times it out
    // as version 3, and the sweep after it again has nothing to write.
    EXPECT_FALSE(wrote([&] { svc_->ads.SweepAds(ctx_); }));
    EXPECT_FALSE(wrote([&] { EXPECT_FALSE(svc_->delivery.Deliver(ctx_)); }));
    advance(24h + 1ms);
    EXPECT_TRUE(wrote([&] { svc_->ads.SweepAds(ctx_); }));
    EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id).version, 3);
    EXPECT_FALSE(wrote([&] { svc_->ads.SweepAds(ctx_); }));
  }

  // Given the fixture's clock, so a request's timestamp stays fresh for the fake platform however
  // far a test advances.
  FakePlatform platform_{kSecret, kMachine, false, clock_};
  std::unique_ptr<Service> svc_;
  int keys_ = 0;
};

TEST_F(AdReportsTest, EveryChangeWritesTheNextVersion) {
  const AdContext ad = create();
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id),
            (ReportStatus{ad.context_id, 1, "pending", 0, ""}));
  base::json::Writer w;
  write_json(w, svc_->ads.AdReportStatus(ctx_, ad.context_id));
  EXPECT_EQ(w.str(), R"({"attempts":0,"contextId":")" + ad.context_id +
                         R"(","lastError":"","state":"pending","version":1})");
  const std::string created = base::json::format_time_millis(clock_->now_millis());
  advance(1500ms);
  // Each step moves the clock 1500 ms, so creation reads 09:00:00Z and completion 09:00:03Z;
  // display writes version 2 and completion version 3.
  svc_->ads.DisplayAd(ctx_, ad.context_id);
  advance(1500ms);
  svc_->ads.CompleteAd(ctx_, ad.context_id, "ab1", "tx-1");
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id).version, 3);
  const std::string done = base::json::format_time_millis(clock_->now_millis());
  EXPECT_EQ(payload(ad.context_id, 3),
            R"({"contextId":")" + ad.context_id +
                R"(","version":3,"appUserId":"ab1","provider":"csj","placement":"level_end",)"
                R"("adType":"rewarded","state":"rewarded","verification":"pending","reason":"",)"
                R"("transactionId":"tx-1","rewardField":"coins","rewardAmount":30,"rewarded":true,)"
                R"("createdAt":")" +
                created + R"(","completedAt":")" + done + R"(","rewardedAt":")" + done +
                R"(","verifiedAt":null,"observedAt":")" + done + R"("})");
  EXPECT_EQ(created, "2026-03-01T09:00:00Z");
  EXPECT_EQ(done, "2026-03-01T09:00:03Z");
  EXPECT_NE(payload(ad.context_id, 2).find(R"("state":"displayed")"), std::string::npos);
  EXPECT_NE(payload(ad.context_id, 2).find(R"("rewardAmount":0,"rewarded":false)"),
            std::string::npos);

  // A splash context without a user: its payload has no appUserId, transactionId or reward field.
  const AdContext splash = create("", "opening");
  EXPECT_EQ(payload(splash.context_id, 1),
            R"({"contextId":")" + splash.context_id +
                R"(","version":1,"provider":"csj","placement":"opening","adType":"splash",)"
                R"("state":"created","verification":"pending","reason":"","rewardAmount":0,)"
                R"("rewarded":false,"createdAt":"2026-03-01T09:00:03Z","completedAt":null,)"
                R"("rewardedAt":null,"verifiedAt":null,"observedAt":"2026-03-01T09:00:03Z"})");
  EXPECT_EQ(outcome([&] { svc_->ads.AdReportStatus(ctx_, "nope"); }), code(base::ErrNotFound));
}

TEST_F(AdReportsTest, ReceiptsDecideDelivery) {
  struct Case {
    const char* name;
    std::function<FakePlatform::Reply(const FakePlatform::Seen&)> rule;
    std::string outcome;  // state and last error as report() shows them
  };
  const auto receipt = [](std::int64_t shift) {
    return [shift](const FakePlatform::Seen& s) { return FakePlatform::ad_receipt(s, shift); };
  };
  const auto padded = [](std::size_t size) {
    return [size](const FakePlatform::Seen& s) {
      FakePlatform::Reply r = FakePlatform::ad_receipt(s);
      r.body.resize(size, ' ');
      return r;
    };
  };
  const auto fixed = [](FakePlatform::Reply r) {
    return [r](const FakePlatform::Seen&) { return r; };
  };
  // The receipt's version as a JSON number text; the version is compared,
  // never summed, so its bounds are those of the decoder.
  const auto version_text = [](std::string version) {
    return [version](const FakePlatform::Seen& s) {
      // An event ID reads "ad:", the 32-character context ID, then ":" and the version; this takes
      // out the ID to answer for the right context.
      const std::string id = s.headers.get("X-Event-Id").value_or("").substr(3, 32);
      return FakePlatform::Reply(
          200, R"({"accepted":true,"contextId":")" + id + R"(","version":)" + version + "}");
    };
  };
  // A receipt counts only when accepted, for the same context, with a version not older than the
  // one sent and a body of at most 65536 bytes; each other case keeps the version pending as
  // PLATFORM_RECEIPT, due again 2000 ms later.
  const Case cases[] = {
      {"same version", receipt(0), "delivered/1/"},
      {"newer version", receipt(1), "delivered/1/"},
      {"older version", receipt(-1), "pending/1/PLATFORM_RECEIPT"},
      {"largest version", version_text("9223372036854775807"), "delivered/1/"},
      {"version past 64 bits", version_text("9223372036854775808"), "pending/1/PLATFORM_RECEIPT"},
      {"65536 bytes", padded(65536), "delivered/1/"},
      {"65537 bytes", padded(65537), "pending/1/PLATFORM_RECEIPT"},
      {"not accepted", fixed({200, R"({"accepted":false,"contextId":"x","version":9})"}),
       "pending/1/PLATFORM_RECEIPT"},
      {"other context", fixed({200, R"({"accepted":true,"contextId":"x","version":9})"}),
       "pending/1/PLATFORM_RECEIPT"},
      {"status 500", fixed({500, ""}), "pending/1/PLATFORM_RECEIPT"},
      {"redirect", fixed({302, "", "/elsewhere"}), "pending/1/PLATFORM_RECEIPT"},
      {"not JSON", fixed({200, "accepted"}), "pending/1/PLATFORM_RECEIPT"},
      {"wrong type", fixed({200, R"({"accepted":"true"})"}), "pending/1/PLATFORM_RECEIPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the context created in this round is due, so each case sends exactly one request.
    deliver_everything_so_far();
    platform_.on(FakePlatform::kAdvertisementsPath, c.rule);
    const AdContext ad = create();
    EXPECT_EQ(deliver(), "ok");
    EXPECT_EQ(report(ad.context_id), c.outcome + "/2000");
    EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id).attempts, 1);
  }

  // Every request was signed and named its report.
  const auto seen = platform_.requests();
  // One request per case: a failed receipt is not retried within the same step.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) {
    EXPECT_TRUE(s.signature_ok);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.headers.get("X-Game-Type"), "self_app");
    EXPECT_EQ(s.headers.get("X-Event-Id")->substr(0, 3), "ad:");
    EXPECT_EQ(s.headers.get("X-Event-Id")->substr(35), ":1");
  }
}

TEST_F(AdReportsTest, ReportsReachAnHttpsPlatform) {
  FakePlatform secure(kSecret, kMachine, true, clock_);
  // The doubled slash after the URL still reaches the advertisements path, as the request's path
  // shows.
  svc_ = service(with_platform(secure.url() + "//"));
  const AdContext ad = create();
  EXPECT_EQ(deliver(), "ok");
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id).state, "delivered");
  const auto seen = secure.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, FakePlatform::kAdvertisementsPath);
  EXPECT_EQ(seen[0].body, payload(ad.context_id, 1));
  EXPECT_EQ(seen[0].headers.get("X-Event-Id"), "ad:" + ad.context_id + ":1");
}

TEST_F(AdReportsTest, FailedSendsAreRetriedWithGrowingDelays) {
  platform_.on(FakePlatform::kAdvertisementsPath, FakePlatform::Reply(500, ""));
  const AdContext ad = create();
  // The delay doubles from 2000 ms and stops at 1024000 ms, reached at attempt 10; attempts 11 and
  // 12 stay there.
  std::int64_t delay = 2000;
  for (int attempt = 1; attempt <= 12; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(deliver(), "ok");
    EXPECT_EQ(report(ad.context_id),
              "pending/" + std::to_string(attempt) + "/PLATFORM_RECEIPT/" + std::to_string(delay));
    // One millisecond early the version is not due; the next millisecond makes it due for the next
    // attempt.
    advance(std::chrono::milliseconds(delay - 1));
    EXPECT_EQ(deliver(), "nothing due");
    advance(1ms);
    delay = std::min<std::int64_t>(delay * 2, 1'024'000);
  }
  platform_.on(FakePlatform::kAdvertisementsPath,
               [](const FakePlatform::Seen& s) { return FakePlatform::ad_receipt(s); });
  EXPECT_EQ(deliver(), "ok");
  // The thirteenth attempt delivers and clears the last error, keeping the count of attempts.
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id),
            (ReportStatus{ad.context_id, 1, "delivered", 13, ""}));
  EXPECT_EQ(deliver(), "nothing due");
}

TEST_F(AdReportsTest, NetworkFailuresAndHangsArePlatformNetwork) {
  // A client timeout of 300 ms turns the platform's silence into a network failure instead of a
  // hang; a refused connection on port 1 is classed the same.
  svc_->client = std::make_shared<net::Client>(300ms);
  platform_.on(FakePlatform::kAdvertisementsPath, FakePlatform::Reply::silent());
  const AdContext hung = create();
  EXPECT_EQ(deliver(), "ok");
  EXPECT_EQ(report(hung.context_id), "pending/1/PLATFORM_NETWORK/2000");

  deliver_everything_so_far();
  auto a = with_platform("http://127.0.0.1:1");
  svc_ = service(a);
  const AdContext refused = create();
  EXPECT_EQ(deliver(), "ok");
  EXPECT_EQ(report(refused.context_id), "pending/1/PLATFORM_NETWORK/2000");
}

// A receipt that breaks off while it is read is no receipt; a platform that
// could not be reached, or answered nothing, is a network failure.
TEST_F(AdReportsTest, AReceiptThatBreaksOffIsNotAReceipt) {
  // A body cut short after a complete header is a bad receipt; a cut header or no answer at all is
  // a network failure.
  struct Case {
    const char* name;
    std::string answer;  // bytes the platform writes before it closes
    std::string outcome;
  } cases[] = {
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"accepted\"",
       "pending/1/PLATFORM_RECEIPT"},
      {"header section cut off", "HTTP/1.1 200 OK\r\nContent-Len", "pending/1/PLATFORM_NETWORK"},
      {"closed without an answer", "", "pending/1/PLATFORM_NETWORK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer platform(c.answer);
    svc_ = service(with_platform(platform.url()));
    const AdContext ad = create();
    EXPECT_EQ(deliver(), "ok");
    EXPECT_EQ(report(ad.context_id), c.outcome + "/2000");
    EXPECT_EQ(platform.requests(), 1);
  }
}

TEST_F(AdReportsTest, LeasesOutliveCrashesButNotNewerAttempts) {
  const AdContext ad = create();
  // A sender that leased the version and vanished.
  db_->exec(ctx_, "UPDATE ad_reports SET state='sending',lease_until=?,attempts=1",
            {clock_->now_millis() + 60'000});
  EXPECT_EQ(deliver(), "nothing due");
  advance(60s);
  EXPECT_EQ(deliver(), "ok");
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, ad.context_id).state, "delivered");
  EXPECT_EQ(platform_.bodies(FakePlatform::kAdvertisementsPath).size(), 1u);

  // A send that outlives its lease: a newer attempt delivers meanwhile, and
  // the late failure is not recorded over it.
  const AdContext slow = create();
  bool first = true;
  // The first send's handler moves the clock past the lease and runs a whole delivery on another
  // thread, which leases again and gets a receipt; the first send then fails with 500, and the
  // status stays delivered with 2 attempts.
  platform_.on(FakePlatform::kAdvertisementsPath, [&](const FakePlatform::Seen& s) {
    if (!first) return FakePlatform::ad_receipt(s);
    first = false;
    advance(61s);
    std::thread([&] { EXPECT_EQ(deliver(), "ok"); }).join();
    return FakePlatform::Reply(500, "");
  });
  EXPECT_EQ(deliver(), "ok");
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, slow.context_id),
            (ReportStatus{slow.context_id, 1, "delivered", 2, ""}));
}

TEST_F(AdReportsTest, BacklogLimitsOnlyAppsThatDeliver) {
  const AdContext ad = create();
  // At 100000 undelivered versions both a new context and a change are refused, and neither writes
  // anything; one delivery below the limit lets creation through.
  fill_backlog(ad.context_id, 100'000);
  EXPECT_EQ(outcome([&] { create(); }), code(base::ErrBacklogFull));
  EXPECT_EQ(outcome([&] { svc_->ads.DisplayAd(ctx_, ad.context_id); }), code(base::ErrBacklogFull));
  EXPECT_EQ(readAd(ctx_, *db_, ad.context_id).state, "created");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_contexts"), 1);
  db_->exec(ctx_, "UPDATE ad_reports SET state='delivered' WHERE version=2");
  EXPECT_EQ(outcome([&] { create(); }), "ok");

  // Without a platform nothing is ever delivered, and nothing is limited.
  auto a = ledger_app();
  svc_ = service(a);
  fill_backlog(ad.context_id, 100'001);
  EXPECT_EQ(outcome([&] { svc_->ads.DisplayAd(ctx_, ad.context_id); }), "ok");
  EXPECT_EQ(outcome([&] { create(); }), "ok");
  EXPECT_EQ(deliver(), "nothing due");
}

TEST_F(AdReportsTest, SweepTimesOutOverdueVerificationsAndReportsUnreportedContexts) {
  const AdContext overdue = create();
  svc_->ads.CompleteAd(ctx_, overdue.context_id, "ab1", "");
  advance(1h);
  const AdContext recent = create();
  svc_->ads.CompleteAd(ctx_, recent.context_id, "ab1", "");
  const AdContext open = create();
  // A context written before reports existed.
  db_->exec(ctx_, "UPDATE ad_contexts SET report_version=0 WHERE context_id=?", {open.context_id});
  db_->exec(ctx_, "DELETE FROM ad_reports WHERE context_id=?", {open.context_id});

  // The overdue context completed 24 hours less 1 ms ago is not yet timed out, but the sweep
  // already writes version 1 for the context that had none.
  advance(23h - 1ms);  // overdue: completed 24 hours less 1 ms ago
  svc_->ads.SweepAds(ctx_);
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, open.context_id).version, 1);
  EXPECT_EQ(readAd(ctx_, *db_, overdue.context_id).verification, "pending");
  // Now overdue is 24 hours and 1 ms past completion and times out as version 3, while recent, 23
  // hours and 1 ms past, stays pending at version 2.
  advance(2ms);  // 24 hours and 1 ms; recent: 23 hours and 1 ms
  svc_->ads.SweepAds(ctx_);
  EXPECT_EQ(readAd(ctx_, *db_, overdue.context_id).verification, "timeout");
  EXPECT_EQ(scalar("SELECT verification_reason FROM ad_contexts WHERE context_id=?",
                   {overdue.context_id}),
            "CALLBACK_TIMEOUT");
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, overdue.context_id).version, 3);
  EXPECT_NE(payload(overdue.context_id, 3)
                .find(R"("verification":"timeout","reason":"CALLBACK_TIMEOUT")"),
            std::string::npos);
  EXPECT_EQ(readAd(ctx_, *db_, recent.context_id).verification, "pending");
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, recent.context_id).version, 2);
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, open.context_id).version, 1);
  // A repeat sweep writes no further version.
  svc_->ads.SweepAds(ctx_);
  EXPECT_EQ(svc_->ads.AdReportStatus(ctx_, overdue.context_id).version, 3);
}

TEST_F(AdReportsTest, SweepTakesTheOldestHundred) {
  std::vector<std::string> ids;
  // The contexts are created 1 ms apart, so their age orders them: the sweep takes ids[0] through
  // ids[99] and leaves the other 50 to the next sweep.
  for (int i = 0; i < 150; ++i) {
    ids.push_back(create().context_id);
    advance(1ms);
  }
  db_->exec(ctx_, "UPDATE ad_contexts SET report_version=0");
  db_->exec(ctx_, "DELETE FROM ad_reports");
  svc_->ads.SweepAds(ctx_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_reports"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_reports WHERE context_id=?", {ids[99]}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_reports WHERE context_id=?", {ids[100]}), 0);
  svc_->ads.SweepAds(ctx_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ad_reports"), 150);
}

TEST_F(AdReportsTest, SweepsWithNothingDueCommitNothingOnSqlite) {
  // A connection of its own sees the data version move with every commit
  // made by any other connection to the file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("app.db").c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
  idle_sweeps_write_nothing([&] {
    std::string version;
    sqlite3_exec(
        other.get(), "PRAGMA data_version",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &version, nullptr);
    return version;
  });
}

TEST_F(AdReportsTest, SweepsWithNothingDueCommitNothingOnPostgres) {
  // The service and the player are built again on PostgreSQL, since SetUp made them on SQLite.
  on_postgres();
  svc_ = ledger(with_platform(platform_.url()));
  player("ab1");
  // Every write transaction of the App updates its binding row first, which
  // gives the row a new version.
  idle_sweeps_write_nothing([&] { return scalar("SELECT xmin::text FROM instance_binding"); });
}

}  // namespace
}  // namespace velkin::app
