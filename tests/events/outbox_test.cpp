/*
 * Tests the event outbox, mostly on a SQLite store and also on Postgres when a test URL is set.
 * Put stores an event once per app and event ID and compares repeats by content. Claim leases the
 * oldest due event for 60 seconds and counts an attempt. Finish, given the lease that Claim
 * returned, records the outcome and schedules the next try. Retry puts failed events back to
 * pending, Get reads a record, and CountByState sums rows by state. The calls must go Put, then
 * Claim, then Finish with that claim's lease.
 */
#include "events/outbox.h"

#include <set>
#include <thread>

#include "base/business_errors.h"
#include "events/outbox_fixture.h"
#include "storage/postgres.h"
#include "support/postgres.h"

namespace velkin::events {
namespace {

using namespace std::chrono_literals;

// Put returns true when it stored a new row. It returns false for a repeat that differs only in
// key order or number spelling, as with 3.0 for 3.
TEST_F(OutboxTest, PutIsIdempotentWhateverTheKeyOrder) {
  EXPECT_TRUE(put(progress("e-1")));
  const Event reordered = event(
      R"({"fieldLabels":{"level":"Level"},"data":{"level":3.0},"occurredAt":"2026-03-01T08:00:00Z",)"
      R"("cdkey":"CODE-1","appUserId":"ab_1","appId":"demo","eventId":"e-1","schemaVersion":1})");
  EXPECT_FALSE(put(reordered));
  Event changed = progress("e-1");
  // Changing the value to 4 makes the same ID carry different content, which is a conflict rather
  // than a repeat.
  changed.data["level"].text = "4";
  EXPECT_EQ(outcome([&] { put(changed); }), "conflict");
  // Neither the repeat nor the conflicting put added a row.
  EXPECT_EQ(number("SELECT COUNT(*) FROM events"), 1);

  const Record r = Get(ctx_, *db_, "demo", "e-1");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.attempts, 0);
  base::json::Writer w;
  write_json(w, r);
  EXPECT_EQ(w.str(),
            R"({"event":{"schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1",)"
            R"("cdkey":"CODE-1","occurredAt":"2026-03-01T08:00:00Z","data":{"level":3},)"
            R"("fieldLabels":{"level":"Level"}},"state":"pending","attempts":0})");
  // An unknown ID throws not_found rather than returning an empty record.
  EXPECT_EQ(outcome([&] { Get(ctx_, *db_, "demo", "nope"); }), "not_found");
}

TEST_F(OutboxTest, InvalidOrOversizedEventsWriteNothing) {
  // Each of the 64 entries is within its own limits and, with "level" removed, the count is under
  // 65. Only the total size, 64 × 512 = 32,768 bytes of values, can make the event too big.
  Event big = progress("e-1");
  for (int i = 0; i < 64; ++i) {
    big.data["f" + std::to_string(i)].kind = base::json::Value::Kind::String;
    big.data["f" + std::to_string(i)].text = std::string(512, 'x');
    big.labels["f" + std::to_string(i)] = "F";
  }
  big.data.erase("level");
  EXPECT_EQ(outcome([&] { put(big); }), "invalid_request");
  Event invalid = progress("e-2");
  invalid.schema_version = 2;
  EXPECT_EQ(outcome([&] { put(invalid); }), "invalid_request");
  // Neither refused event wrote a row.
  EXPECT_EQ(number("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(OutboxTest, BacklogLimitRefusesNewEventsButNotRepeats) {
  put(progress("first"));
  // Inserts x1 through x99998 straight into the table, so together with "first" there are 99,999
  // undelivered events.
  db_->exec(ctx_,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
            "INSERT INTO events(app_id,event_id,payload,digest,created_at) "
            "SELECT 'demo','x'||i,'{}','d',0 FROM n");
  EXPECT_TRUE(put(progress("last-one")));  // 99,999 undelivered before it
  // With 100,000 undelivered events, a new ID is refused.
  EXPECT_EQ(outcome([&] { put(progress("refused")); }), "backlog_full");
  // A repeat of a stored event is still answered as a repeat rather than refused for the backlog.
  EXPECT_FALSE(put(progress("first")));
  // One delivered event brings the undelivered count back to 99,999, so one new event fits again.
  db_->exec(ctx_, "UPDATE events SET state='delivered' WHERE event_id='x1'");
  EXPECT_TRUE(put(progress("after-delivery")));
}

TEST_F(OutboxTest, ClaimsOldestFirstTiesByIdAndLeases) {
  // "b" and "a" share a millisecond and "0-later" comes one millisecond after. The claims go a,
  // then b by ID, then "0-later" by time, even though it sorts first by ID.
  put(progress("b"));
  put(progress("a"));
  clock_->advance(1ms);
  put(progress("0-later"));
  const Lease first = Claim(ctx_, *db_, "demo", *clock_).value();
  EXPECT_EQ(first.record.event.id, "a");
  EXPECT_EQ(first.record.state, "sending");
  EXPECT_EQ(first.record.attempts, 1);
  // A lease lasts 60,000 ms from the claim.
  EXPECT_EQ(first.until, clock_->now_millis() + 60000);
  EXPECT_EQ(Claim(ctx_, *db_, "demo", *clock_).value().record.event.id, "b");
  EXPECT_EQ(Claim(ctx_, *db_, "demo", *clock_).value().record.event.id, "0-later");
  // Every event is leased, so Claim returns an empty result.
  EXPECT_FALSE(Claim(ctx_, *db_, "demo", *clock_));
  // A lease that ran out is claimed again, with one more attempt.
  clock_->advance(60s);
  // The clock now equals the first lease's end exactly (claimed 1 ms in, plus 60 s), so a lease
  // counts as run out once now reaches its end.
  const Lease again = Claim(ctx_, *db_, "demo", *clock_).value();
  EXPECT_EQ(again.record.event.id, "a");
  EXPECT_EQ(again.record.attempts, 2);
}

TEST_F(OutboxTest, FinishOutcomesAndBackOff) {
  // delay_ms is next_at minus now after Finish. On pending, the delay doubles from 2,000 ms per
  // attempt and is capped at 256,000 ms: attempt 3 waits 8,000 ms, and attempt 9 would wait
  // 512,000 ms. The twelfth failing attempt turns the event to failed. "accepted" resets the
  // attempts to 0 and waits 5,000 ms.
  struct Case {
    std::string state;
    std::int64_t prior_attempts;  // before the claim
    std::string want_state;
    std::int64_t want_attempts;
    std::string want_error;
    std::int64_t delay_ms;
  } cases[] = {
      {"delivered", 0, "delivered", 1, "", 2000},
      {"pending", 0, "pending", 1, "PLATFORM_HTTP_500", 2000},
      {"pending", 2, "pending", 3, "PLATFORM_HTTP_500", 8000},
      {"pending", 8, "pending", 9, "PLATFORM_HTTP_500", 256000},
      {"pending", 10, "pending", 11, "PLATFORM_HTTP_500", 256000},
      {"pending", 11, "failed", 12, "RETRY_EXHAUSTED", 256000},
      {"failed", 0, "failed", 1, "PLATFORM_HTTP_404", 2000},
      {"accepted", 4, "accepted", 0, "", 5000},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "e-" + std::to_string(i++);
    put(progress(id));
    // Sets the earlier attempts directly, so the claim's own increment brings the count to the
    // case's value.
    db_->exec(ctx_, "UPDATE events SET attempts=? WHERE event_id=?", {c.prior_attempts, id});
    const Lease lease = Claim(ctx_, *db_, "demo", *clock_).value();
    ASSERT_EQ(lease.record.event.id, id);
    // The sender still reports an HTTP 500; RETRY_EXHAUSTED is what Finish itself records once the
    // attempts run out.
    const std::string error =
        c.want_error == "RETRY_EXHAUSTED" ? "PLATFORM_HTTP_500" : c.want_error;
    // Only a delivered event carries a result body here.
    EXPECT_TRUE(Finish(ctx_, *db_, c.state, c.state == "delivered" ? "{\"total\": 1}\n" : "", lease,
                       error, *clock_));
    const Record r = Get(ctx_, *db_, "demo", id);
    EXPECT_EQ(r.state, c.want_state) << id;
    EXPECT_EQ(r.attempts, c.want_attempts) << id;
    EXPECT_EQ(r.last_error, c.want_error) << id;
    EXPECT_EQ(number("SELECT next_at-? FROM events WHERE event_id=?", {clock_->now_millis(), id}),
              c.delay_ms)
        << id;
    // Every outcome clears the lease.
    EXPECT_EQ(number("SELECT lease_until FROM events WHERE event_id=?", {id}), 0);
  }
  // The result is stored byte for byte, keeping its space and newline.
  EXPECT_EQ(Get(ctx_, *db_, "demo", "e-0").result, "{\"total\": 1}\n");
  base::json::Writer w;
  write_json(w, Get(ctx_, *db_, "demo", "e-0"));
  // write_json embeds the stored result as JSON, compacted, rather than as a quoted string.
  EXPECT_NE(w.str().find(R"("result":{"total":1}})"), std::string::npos) << w.str();
}

TEST_F(OutboxTest, LateFinishNeverOverwritesTheNewerAttempt) {
  put(progress("e-1"));
  // The first claim's lease runs out after 61 s and a second claim takes the event over with a
  // later lease.
  const Lease stale = Claim(ctx_, *db_, "demo", *clock_).value();
  clock_->advance(61s);
  const Lease fresh = Claim(ctx_, *db_, "demo", *clock_).value();
  EXPECT_TRUE(Finish(ctx_, *db_, "delivered", "{}", fresh, "", *clock_));
  // The first sender comes back after its lease was taken over: nothing changes.
  EXPECT_FALSE(Finish(ctx_, *db_, "pending", "", stale, "PLATFORM_NETWORK", *clock_));
  const Record r = Get(ctx_, *db_, "demo", "e-1");
  EXPECT_EQ(r.state, "delivered");
  EXPECT_EQ(r.last_error, "");
  clock_->advance(1h);
  // A delivered event is never claimed again, even an hour later.
  EXPECT_FALSE(Claim(ctx_, *db_, "demo", *clock_));
}

// Four claimers on connections of their own lease every event exactly once.
void expect_distinct_claims(const base::Context& ctx, const base::Clock& clock,
                            const std::function<std::shared_ptr<storage::Db>()>& open) {
  // Each worker fills only its own list, so no lock is needed; they are merged after all threads
  // have joined.
  std::vector<std::string> claimed[4];
  std::vector<std::thread> workers;
  for (auto& mine : claimed) {
    workers.emplace_back([&] {
      auto db = open();
      for (;;) {
        const auto lease = Claim(ctx, *db, "demo", clock);
        if (!lease) {
          // Each worker closes its own connection once nothing is left to claim.
          db->close();
          return;
        }
        mine.push_back(lease->record.event.id);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& mine : claimed) {
    all.insert(mine.begin(), mine.end());
    total += mine.size();
  }
  // Forty claims, all distinct, means no event was leased twice and none was missed.
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(all.size(), 40u);
}

TEST_F(OutboxTest, ConcurrentClaimsLeaseDifferentEvents) {
  for (int i = 0; i < 40; ++i) put(progress("e-" + std::to_string(i)));
  // Each worker opens the same database file on a new connection.
  expect_distinct_claims(ctx_, *clock_, [&] {
    return std::shared_ptr<storage::Db>(storage::Open(ctx_, dir_.file("app.db"), "demo"));
  });
}

TEST_F(OutboxTest, ConcurrentClaimsLeaseDifferentEventsOnPostgres) {
  if (testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
  testing::TestDatabase database;
  std::shared_ptr<storage::Db> pg = storage::OpenPostgres(ctx_, database.url(), "demo");
  for (int i = 0; i < 40; ++i) Put(ctx_, *pg, progress("e-" + std::to_string(i)), *clock_);
  expect_distinct_claims(ctx_, *clock_, [&] {
    return std::shared_ptr<storage::Db>(storage::OpenPostgres(ctx_, database.url(), "demo"));
  });
  // A late finish changes nothing there either.
  clock_->advance(61s);
  const Lease fresh = Claim(ctx_, *pg, "demo", *clock_).value();
  EXPECT_TRUE(Finish(ctx_, *pg, "delivered", "{}", fresh, "", *clock_));
  // A lease like the first claim's, ending 61,000 ms earlier than the current one.
  Lease stale = fresh;
  stale.until -= 61000;
  EXPECT_FALSE(Finish(ctx_, *pg, "pending", "", stale, "PLATFORM_NETWORK", *clock_));
  EXPECT_EQ(Get(ctx_, *pg, "demo", fresh.record.event.id).state, "delivered");
  pg->close();
}

TEST_F(OutboxTest, RetryPutsOnlyFailedEventsBack) {
  put(progress("e-1"));
  Lease lease = Claim(ctx_, *db_, "demo", *clock_).value();
  // A sending event cannot be retried.
  EXPECT_EQ(outcome([&] { Retry(ctx_, *db_, "demo", "e-1"); }), "conflict");
  Finish(ctx_, *db_, "failed", R"({"x":1})", lease, "PLATFORM_HTTP_404", *clock_);
  // Retry clears the attempts and the error but keeps the last result, as the checks below show.
  Retry(ctx_, *db_, "demo", "e-1");
  const Record r = Get(ctx_, *db_, "demo", "e-1");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.result, R"({"x":1})");
  EXPECT_EQ(Claim(ctx_, *db_, "demo", *clock_).value().record.event.id, "e-1");
  // Once claimed again the event is sending, so Retry conflicts; an unknown ID also gives conflict
  // rather than not_found.
  EXPECT_EQ(outcome([&] { Retry(ctx_, *db_, "demo", "e-1"); }), "conflict");
  EXPECT_EQ(outcome([&] { Retry(ctx_, *db_, "demo", "unknown"); }), "conflict");
}

TEST_F(OutboxTest, CountsByState) {
  // An empty table gives an empty map.
  EXPECT_TRUE(CountByState(ctx_, *db_, "SELECT state,COUNT(*) FROM events GROUP BY state").empty());
  put(progress("e-1"));
  put(progress("e-2"));
  // Claiming one of the two moves it to sending.
  Claim(ctx_, *db_, "demo", *clock_);
  const auto counts = CountByState(
      ctx_, *db_, "SELECT state,COUNT(*) FROM events WHERE app_id=? GROUP BY state", {"demo"});
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"pending", 1}, {"sending", 1}}));
}

}  // namespace
}  // namespace velkin::events
