/*
 * Exercises the admission rate limiter of the accounts service, which counts attempts per kind in
 * fixed windows stored in `auth_buckets`. Each kind has an App-wide bucket, named after the kind,
 * with a one-minute window; there are also per-subject buckets keyed by kind plus a digest of the
 * subject, with a fifteen-minute window, and oauth has none. Tests fill buckets to their limit,
 * move the clock to either side of a window edge, and read the stored attempts to show that
 * refused attempts add nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "accounts_fixture.h"
#include "base/business_errors.h"

namespace velkin::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

class AdmitTest : public AccountsTest {
 protected:
  std::string admit(std::string_view kind, std::string_view subject) {
    return outcome([&] { svc_->accounts.admit(ctx_, kind, subject); });
  }
  // Admits `n` attempts that must all pass.
  void fill(std::string_view kind, std::string_view subject, int n) {
    // ASSERT_EQ in a void helper returns only from the helper, so a failed fill is reported but
    // the calling test keeps running.
    for (int i = 0; i < n; ++i) ASSERT_EQ(admit(kind, subject), "ok") << kind << " #" << i + 1;
  }
  std::int64_t attempts(const std::string& bucket) {
    auto row = db_->query_row(ctx_, "SELECT attempts FROM auth_buckets WHERE bucket=?", {bucket});
    // A missing bucket row counts as zero attempts.
    return row ? (*row)[0].as_int() : 0;
  }

  std::unique_ptr<Service> svc_ = service();
};

// App-wide limits per minute; each row's subjects are all distinct so that
// only the App-wide bucket can refuse.
TEST_F(AdmitTest, AppWideBucketRefusesTheAttemptAfterItsLimitWithinOneMinute) {
  struct Case {
    const char* kind;
    int limit;
  };
  for (const Case& c : {Case{"login", 120}, Case{"register", 20}, Case{"change", 20},
                        Case{"identity", 120}, Case{"oauth", 120}}) {
    for (int i = 0; i < c.limit; ++i) {
      ASSERT_EQ(admit(c.kind, "s" + std::to_string(i)), "ok") << c.kind << " #" << i + 1;
    }
    EXPECT_EQ(admit(c.kind, "another"), code(base::ErrAuthRateLimited)) << c.kind;
    // The refused attempt leaves the App-wide count at exactly the limit.
    EXPECT_EQ(attempts(c.kind), c.limit) << c.kind;
  }
}

TEST_F(AdmitTest, WindowOfOneMinuteIsFixedFromItsFirstAttempt) {
  fill("register", "x", 20);
  // At 59,999 ms the window is still open; one more millisecond starts a fresh window whose count
  // is 1.
  advance(milliseconds(59999));
  EXPECT_EQ(admit("register", "x"), code(base::ErrAuthRateLimited));
  advance(milliseconds(1));
  EXPECT_EQ(admit("register", "x"), "ok");
  EXPECT_EQ(attempts("register"), 1);
}

TEST_F(AdmitTest, SixthAttemptForOneSubjectWithinFifteenMinutesIsRefused) {
  fill("login", "player_01", 5);
  EXPECT_EQ(admit("login", "player_01"), code(base::ErrAuthRateLimited));
  EXPECT_EQ(admit("login", "player_02"), "ok");
  // The refused attempt raised no count, App-wide included.
  EXPECT_EQ(attempts("login"), 6);
  // The subject window runs from its first attempt, so it is still closed one millisecond before
  // fifteen minutes.
  advance(minutes(15) - milliseconds(1));
  EXPECT_EQ(admit("login", "player_01"), code(base::ErrAuthRateLimited));
  advance(milliseconds(1));
  EXPECT_EQ(admit("login", "player_01"), "ok");
}

TEST_F(AdmitTest, SubjectBucketsKeepOnlyDigestsAndOauthHasNone) {
  fill("change", "ab1234567", 1);
  fill("oauth", "wechat", 1);
  fill("register", "player_01", 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_buckets WHERE bucket=?", {"change:" + hash("ab1234567")}),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_buckets WHERE bucket LIKE '%ab1234567%' OR bucket "
                  "LIKE '%wechat%' OR bucket LIKE '%player%'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_buckets"), 4);
}

TEST_F(AdmitTest, BucketsOlderThanFifteenMinutesArePurgedByTheNextAdmittedAttempt) {
  fill("login", "a", 1);
  // Both login rows are now stale. The seeded register row at its limit of 20 is refused, and the
  // count of 3 shows the refusal purged nothing; the admitted oauth attempt then drops the two
  // login rows and adds its own, leaving 2.
  advance(minutes(15) + milliseconds(1));
  // A refused attempt purges nothing.
  db_->exec(ctx_, "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES('register',?,20)",
            {clock_->now_millis()});
  EXPECT_EQ(admit("register", "b"), code(base::ErrAuthRateLimited));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_buckets"), 3);
  EXPECT_EQ(admit("oauth", "taptap"), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_buckets"), 2);
}

}  // namespace
}  // namespace velkin::app
