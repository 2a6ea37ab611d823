#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_writer.h"
#include "events/event.h"
#include "storage/store.h"

// The business event outbox: events wait in the App's `events` table until a
// delivery step leases one, sends it and records the outcome. Plain functions
// over the store (or the caller's transaction); they hold no state. Times come
// from the wall clock given.
namespace velkin::events {

// Undelivered events (failed ones included) at which new events are refused.
constexpr std::int64_t kBacklogLimit = 100000;
// How long a claimed event stays leased to its sender.
constexpr std::int64_t kLeaseMillis = 60000;

// An event with its delivery state.
struct Record {
  Event event;
  std::string state;
  std::int64_t attempts = 0;
  std::string result;  // the platform's answer as raw JSON, or empty
  std::string last_error;
};

// {"event","state","attempts","result","lastError"}; result and lastError are
// left out when empty.
void write_json(base::json::Writer& w, const Record& record);

// A leased event and the lease that only its holder may finish under.
struct Lease {
  Record record;
  std::int64_t until = 0;
};

// Stores `event` (after Validate) unless it is already there: true when
// inserted, false for a repeat with the same content. ErrInvalidRequest for
// an invalid or oversized event, ErrConflict for the same ID with other
// content, ErrBacklogFull when the App has kBacklogLimit undelivered events.
// Runs on the caller's transaction, so the event exists exactly when the
// caller's change commits.
bool Put(const base::Context& ctx, storage::Executor& ex, const Event& event,
         const base::Clock& clock);

// One event; ErrNotFound when unknown.
Record Get(const base::Context& ctx, storage::Executor& db, std::string_view app_id,
           std::string_view event_id);

// Leases the oldest due event of the App (pending, accepted, or sending with
// its lease run out) for kLeaseMillis, counting one more attempt.
// Nothing (an empty optional) when none is due. Two claims never lease the
// same event: the transaction writes first, so it holds the App's write lock
// before reading.
std::optional<Lease> Claim(const base::Context& ctx, storage::Db& db, std::string_view app_id,
                           const base::Clock& clock);

// Records the outcome of the attempt made under `lease`: the new state
// ("delivered", "pending", "failed" or "accepted"), the platform's answer
// and the last error. A pending outcome after the 12th attempt becomes
// "failed" with "RETRY_EXHAUSTED"; retries wait 2, 4, ... 256 s; "accepted"
// is due again after 5 s with a fresh attempt count. Returns false and
// changes nothing when the lease is no longer the caller's (it ran out and
// another sender took the event), so a late outcome never overwrites a newer
// one.
bool Finish(const base::Context& ctx, storage::Db& db, std::string_view state,
            std::string_view result, const Lease& lease, std::string_view last_error,
            const base::Clock& clock);

// Puts a failed event back in line at once with a fresh attempt count;
// ErrConflict when the event is unknown or not failed.
void Retry(const base::Context& ctx, storage::Db& db, std::string_view app_id,
           std::string_view event_id);

// The number of rows per state that `sql` ("SELECT state,COUNT(*) ...
// GROUP BY state") reports.
std::map<std::string, std::int64_t> CountByState(const base::Context& ctx, storage::Executor& db,
                                                 std::string_view sql,
                                                 const storage::Params& params = {});

}  // namespace velkin::events
