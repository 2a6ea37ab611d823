/*
 * Drives the delivery service against a fake platform and checks, for each queued event, the
 * stored state, last error, attempt count and result after one delivery step. Each test queues
 * events through the fixture and registers a reply for the report path on fake_. It then calls
 * deliverBusiness or Deliver and reads back the event record and the requests fake_ saw. The cases
 * cover receipt checks, HTTP status handling, broken or hanging connections, cancelled turns and
 * shutdown, concurrent senders, and the alternation with ad reports. A RawServer stands in
 * wherever an answer must break off partway.
 */
#include <set>
#include <thread>

#include "app/ads.h"
#include "base/errors.h"
#include "platform_fixture.h"
#include "support/raw_server.h"

namespace velkin::app {
namespace {

using namespace std::chrono_literals;
using Reply = testing::FakePlatform::Reply;

// A receipt whose counters agree for one redeemed event; tests use it as the success body, and a
// delivered event keeps it as its result.
const std::string kReceipt = R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0})";

class DeliveryTest : public PlatformTest {
 protected:
  // Each test gets a service already connected to the fixture's fake platform; tests that need
  // other settings build their own service next to it.
  std::unique_ptr<Service> svc_ = connected();
};

TEST_F(DeliveryTest, OutcomeTable) {
  // Each case queues one event, answers it with its reply and names the record it must leave; a
  // delivered event stores the reply body as its result, every other outcome an empty result.
  struct Case {
    // With true the receipt must show one redemption: redemptions 0 with matched 1 is an invalid
    // receipt. A progress event with skipped 1 and an extra unknown key is still delivered.
    bool redemption;
    // Body cases reject a missing skipped counter, a nonzero or quoted invalid counter, counters
    // at the int64 limits and a blank body of 65,537 bytes; status cases keep 429 and 5xx pending
    // but fail 400, 404 and even 201 with a good receipt.
    Reply reply;
    std::string state, error;
  } cases[] = {
      {true, Reply(200, kReceipt), "delivered", ""},
      {false,
       Reply(200, R"({"total":1,"redemptions":0,"matched":0,"skipped":1,"invalid":0,"x":7})"),
       "delivered", ""},
      {true, Reply(200, R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0})"),
       "pending", "INVALID_RECEIPT"},
      {false, Reply(200, R"({"total":1,"redemptions":0,"matched":1,"invalid":0})"), "pending",
       "INVALID_RECEIPT"},
      {false, Reply(200, R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":1})"),
       "pending", "INVALID_RECEIPT"},
      {false, Reply(200, R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":"0"})"),
       "pending", "INVALID_RECEIPT"},
      // Counters that would add up to 1 only by overflowing.
      {false,
       Reply(200, R"({"total":1,"redemptions":0,"matched":9223372036854775807,)"
                  R"("skipped":9223372036854775807,"invalid":3})"),
       "pending", "INVALID_RECEIPT"},
      {true,
       Reply(200, R"({"total":1,"redemptions":1,"matched":-9223372036854775808,)"
                  R"("skipped":-9223372036854775807,"invalid":2})"),
       "pending", "INVALID_RECEIPT"},
      {true, Reply(200, std::string(65537, ' ')), "pending", "PLATFORM_RESPONSE"},
      {true, Reply(429, "{}"), "pending", "PLATFORM_HTTP_429"},
      {true, Reply(500, "{}"), "pending", "PLATFORM_HTTP_500"},
      {true, Reply(503, "{}"), "pending", "PLATFORM_HTTP_503"},
      {true, Reply(404, "{}"), "failed", "PLATFORM_HTTP_404"},
      {true, Reply(400, "{}"), "failed", "PLATFORM_HTTP_400"},
      {true, Reply(201, kReceipt), "failed", "PLATFORM_HTTP_201"},
  };
  // i numbers the events e-0, e-1 and so on, so each case works on its own event and a failed
  // expectation names it.
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "e-" + std::to_string(i++);
    queue(id, c.redemption);
    // The reply set here is the one this case's step receives.
    fake_.on(kReportPath, c.reply);
    svc_->delivery.deliverBusiness(ctx_, ctx_);
    const auto r = record(id);
    EXPECT_EQ(r.state, c.state) << id;
    EXPECT_EQ(r.last_error, c.error) << id;
    // Exactly one attempt per event: an event left pending by an earlier case is not taken again
    // by the following cases' steps.
    EXPECT_EQ(r.attempts, 1) << id;
    EXPECT_EQ(r.result, c.state == "delivered" ? c.reply.body : "") << id;
  }
  // Once the table is done nothing is due, so the step reports false.
  EXPECT_FALSE(svc_->delivery.deliverBusiness(ctx_, ctx_));
  // Every request, including those that got error replies, carried a signature fake_ accepted.
  for (const auto& seen : fake_.requests()) EXPECT_TRUE(seen.signature_ok);
}

TEST_F(DeliveryTest, RequestsCarryThePlayerAndTheEventId) {
  fake_.on(kReportPath, Reply(200, kReceipt));
  queue("redeemed", true);
  svc_->delivery.deliverBusiness(ctx_, ctx_);
  fake_.on(kReportPath,
           Reply(200, R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0})"));
  queue("progress", false);
  svc_->delivery.deliverBusiness(ctx_, ctx_);
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kReportPath);
  // The event ID travels in the X-Event-Id header, separate from the body.
  EXPECT_EQ(seen[0].headers.get("X-Event-Id").value_or(""), "redeemed");
  // A redemption sends the code, player ID and redemption time with empty fieldLabels; the
  // expected body lists keys in sorted order.
  EXPECT_EQ(seen[0].body, R"({"fieldLabels":{},"players":[{"cdkey":"CODE-1","playerId":"ab_1",)"
                          R"("redeemedAt":"2026-03-01T09:00:00Z"}]})");
  // A progress event sends its data with a label for each field in fieldLabels and no redemption
  // time.
  EXPECT_EQ(seen[1].body, R"({"fieldLabels":{"level":"Level"},"players":[{"cdkey":"CODE-1",)"
                          R"("data":{"level":3},"playerId":"ab_1"}]})");
}

TEST_F(DeliveryTest, AHangingPlatformLeavesTheEventPending) {
  // A second service with a 300 ms limit, so a platform that never answers ends the call quickly.
  auto quick = connected(300ms);
  fake_.on(kReportPath, Reply::silent());
  queue("e-1", true);
  quick->delivery.deliverBusiness(ctx_, ctx_);
  // A timeout counts as a network error, which leaves the event pending for a later try.
  EXPECT_EQ(record("e-1").state, "pending");
  EXPECT_EQ(record("e-1").last_error, "PLATFORM_NETWORK");
}

// An answer that breaks off while its body is read is a failed read, told
// apart from a platform that could not be reached or answered nothing.
TEST_F(DeliveryTest, AnAnswerThatBreaksOffIsAFailedRead) {
  struct Case {
    const char* name;
    std::string answer;  // bytes the platform writes before it closes
    std::string error;
  } cases[] = {
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"total\"",
       "PLATFORM_RESPONSE"},
      {"error body shorter than announced",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{}", "PLATFORM_RESPONSE"},
      {"header section cut off", "HTTP/1.1 200 OK\r\nContent-Len", "PLATFORM_NETWORK"},
      {"closed without an answer", "", "PLATFORM_NETWORK"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e-" + std::to_string(i++);
    queue(id, true);
    // The server writes answer byte for byte and then closes, so a reply can be cut at any point.
    testing::RawServer platform(c.answer);
    config::App a = platform_app();
    a.platform_url = platform.url();
    // A fresh service pointed at this server; ledger() also binds the entitlement fields.
    auto svc = ledger(a);
    svc->delivery.deliverBusiness(ctx_, ctx_);
    const auto r = record(id);
    EXPECT_EQ(r.state, "pending");
    EXPECT_EQ(r.last_error, c.error);
    // One request reached the server, so a broken answer is not retried within the same step.
    EXPECT_EQ(platform.requests(), 1);
  }
  // Nothing listening at all.
  queue("refused", true);
  config::App a = platform_app();
  // Port 1 on the loopback address has nothing listening, so the connection is refused and
  // recorded like a silent platform.
  a.platform_url = "http://127.0.0.1:1";
  ledger(a)->delivery.deliverBusiness(ctx_, ctx_);
  EXPECT_EQ(record("refused").last_error, "PLATFORM_NETWORK");
}

TEST_F(DeliveryTest, NoSendStartsWithoutTheClientTimeoutLeftInTheTurn) {
  queue("e-1", true);
  // The turn has 9 s left, less than the client timeout Deliver needs to have left before it
  // starts a send.
  auto [turn, cancel] = ctx_.with_timeout(9s);
  // Deliver throws before it claims the event: no attempt is counted, the state stays pending and
  // no request goes out.
  EXPECT_THROW(svc_->delivery.Deliver(turn, ctx_), base::ContextError);
  EXPECT_EQ(record("e-1").attempts, 0);
  EXPECT_EQ(record("e-1").state, "pending");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DeliveryTest, AnOutcomeIsRecordedAfterTheTurnEnds) {
  queue("e-1", true);
  // The turn is cancelled from inside the platform handler, so it ends while the request is in
  // flight.
  auto [turn, end_turn] = ctx_.with_cancel();
  // The turn ends while the platform is answering.
  fake_.on(kReportPath, [&, end = end_turn](const testing::FakePlatform::Seen&) {
    end();
    return Reply::silent();
  });
  // The second context stays live, and the outcome is written through it after the turn has ended.
  svc_->delivery.deliverBusiness(turn, ctx_);
  const auto r = record("e-1");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.last_error, "PLATFORM_NETWORK");
  // Recording the outcome also clears the event's lease to 0.
  EXPECT_EQ(scalar("SELECT lease_until FROM events WHERE event_id='e-1'"), "0");
}

TEST_F(DeliveryTest, ShutdownDuringASendRecordsNothing) {
  queue("e-1", true);
  auto [life, shut_down] = ctx_.with_cancel();
  fake_.on(kReportPath, [&, end = shut_down](const testing::FakePlatform::Seen&) {
    end();
    return Reply::silent();
  });
  // Both arguments are the context being cancelled, so the outcome cannot be written and the call
  // throws.
  EXPECT_THROW(svc_->delivery.deliverBusiness(life, life), base::ContextError);
  // The event keeps the sending state and its counted attempt, because nothing recorded an
  // outcome.
  EXPECT_EQ(record("e-1").state, "sending");
  EXPECT_EQ(record("e-1").attempts, 1);
}

TEST_F(DeliveryTest, ConcurrentSendersWithASlowPlatformSendEachEventOnce) {
  // Every reply takes 50 ms, so the three senders overlap while events are in flight.
  fake_.on(kReportPath, [](const testing::FakePlatform::Seen&) {
    std::this_thread::sleep_for(50ms);
    return Reply(200, kReceipt);
  });
  for (int i = 0; i < 8; ++i) queue("e-" + std::to_string(i), true);
  std::vector<std::unique_ptr<Service>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(connected());
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, svc = s.get()] {
      // Each sender loops until a step finds nothing left to deliver.
      while (svc->delivery.deliverBusiness(ctx_, ctx_)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& seen : fake_.requests()) ids.insert(seen.headers.get("X-Event-Id").value_or(""));
  EXPECT_EQ(fake_.requests().size(), 8u);
  // Eight requests carrying eight distinct IDs: no event was sent twice and none was skipped.
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(DeliveryTest, DeliverAlternatesAdReportsAndEvents) {
  fake_.on(kReportPath, Reply(200, kReceipt));
  // Creating the ad gives a report for the advertisements path that is due next to the queued
  // event.
  svc_->ads.CreateAd(ctx_, player("ab_1"), "level_end", "ad-1");
  queue("e-1", true);
  svc_->delivery.Deliver(ctx_);
  svc_->delivery.Deliver(ctx_);
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kReportPath);  // a new service tries an event first
  EXPECT_EQ(seen[1].path, testing::FakePlatform::kAdvertisementsPath);
  // A third step finds neither kind due and returns false.
  EXPECT_FALSE(svc_->delivery.Deliver(ctx_));
}

TEST_F(DeliveryTest, AFailingSweepDoesNotStopDelivery) {
  const std::string ab1 = player("ab_1");
  const std::string unreported = svc_->ads.CreateAd(ctx_, ab1, "level_end", "ad-1").context_id;
  const std::string full = svc_->ads.CreateAd(ctx_, ab1, "level_end", "ad-2").context_id;
  // The first context lost its report: the sweep must write one. The other
  // holds 100,000 undelivered versions, none due yet: the sweep cannot.
  db_->exec(ctx_, "DELETE FROM ad_reports WHERE context_id=?", {unreported});
  db_->exec(ctx_, "UPDATE ad_contexts SET report_version=0 WHERE context_id=?", {unreported});
  // The recursive CTE yields i from 2 to 100001, which is 100,000 versions, all with a next_at far
  // ahead.
  db_->exec(ctx_,
            "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<100001) "
            "INSERT INTO ad_reports(context_id,version,payload,next_at) SELECT ?,i,'{}',"
            "9000000000000 FROM n",
            {full});
  // This also pushes back the report CreateAd wrote, so no report of this context is due.
  db_->exec(ctx_, "UPDATE ad_reports SET next_at=9000000000000 WHERE context_id=?", {full});
  EXPECT_EQ(outcome([&] { svc_->ads.SweepAds(ctx_); }), "backlog_full");

  fake_.on(kReportPath, Reply(200, kReceipt));
  queue("e-1", true);
  // Deliver still delivers the event even though the sweep it runs fails.
  svc_->delivery.Deliver(ctx_);
  EXPECT_EQ(record("e-1").state, "delivered");
  // With nothing else due, the sweep's failure is what the step reports.
  EXPECT_EQ(outcome([&] { svc_->delivery.Deliver(ctx_); }), "backlog_full");
}

}  // namespace
}  // namespace velkin::app
