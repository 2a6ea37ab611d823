/*
 * Limits authentication attempts with fixed-window counters kept in auth_buckets. admit takes the
 * rules for one kind of attempt and first purges buckets older than a quarter hour. Then, for each
 * rule in order, it restarts an expired window, refuses once the count has reached the limit, and
 * otherwise stores the count plus one.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "app/service.h"
#include "base/business_errors.h"

namespace velkin::app {

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kQuarterHour = 900000;

struct BucketRule {
  std::string key;
  std::int64_t window;
  std::int64_t limit;
};

// App-wide rule first, then the per-subject one, whose key holds only the
// subject's digest.
std::vector<BucketRule> rules_of(std::string_view kind, std::string_view subject) {
  if (kind == "register") return {{"register", kMinute, 20}};
  if (kind == "oauth") return {{"oauth", kMinute, 120}};
  // 'change' allows 20 attempts a minute across the App, other kinds allow 120. Each subject also
  // gets 5 attempts per quarter hour.
  const std::int64_t app_limit = kind == "change" ? 20 : 120;
  return {{std::string(kind), kMinute, app_limit},
          {std::string(kind) + ":" + hash(subject), kQuarterHour, 5}};
}

}  // namespace

void Service::admit(const base::Context& ctx, std::string_view kind,
                    std::string_view subject) const {
  const auto rules = rules_of(kind, subject);
  // A refusal throws, which rolls back the purge and any count taken for an
  // earlier rule of this same attempt.
  transaction(ctx, [&](storage::Tx& tx) {
    const std::int64_t now_ms = now->now_millis();
    // Rows are purged after 15 minutes, the longest window, so any deleted row had already
    // expired.
    tx.exec(ctx, "DELETE FROM auth_buckets WHERE window_at<?", {now_ms - kQuarterHour});
    for (const BucketRule& rule : rules) {
      std::int64_t window_at = 0;
      std::int64_t attempts = 0;
      if (auto row = tx.query_row(ctx, "SELECT window_at,attempts FROM auth_buckets WHERE bucket=?",
                                  {rule.key})) {
        window_at = (*row)[0].as_int();
        attempts = (*row)[1].as_int();
      }
      // A missing row starts with window_at 0, so for any current Unix time its window counts as
      // expired and the count restarts at 1.
      if (now_ms - window_at >= rule.window) {
        window_at = now_ms;
        attempts = 0;
      }
      if (attempts >= rule.limit) throw base::ErrAuthRateLimited;
      tx.exec(ctx,
              "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES(?,?,?) ON "
              "CONFLICT(bucket) DO UPDATE SET "
              "window_at=excluded.window_at,attempts=excluded.attempts",
              {rule.key, window_at, attempts + 1});
    }
  });
}

}  // namespace velkin::app
