/*
 * Stores, leases and settles business events in the App's events table. Put validates an event and
 * inserts its canonical form with a SHA-256 digest; Claim leases the oldest due row inside a
 * transaction and then reads it back through Get; Finish writes the outcome only while that same
 * lease is still in force and sets the next due time; Retry re-queues failed rows. Claimed rows
 * are 'sending' and leave it through Finish; 'accepted' ones are claimed again later.
 */
#include "events/outbox.h"

#include <algorithm>

#include "base/business_errors.h"
#include "base/crypto.h"
#include "base/json_value.h"
#include "base/nul.h"

namespace velkin::events {

namespace {

constexpr std::size_t kMaxEncodedBytes = 32768;
constexpr std::int64_t kMaxAttempts = 12;

// `v` as written, without white space: members in their order, numbers as
// their literal.
void write_compact(base::json::Writer& w, const base::json::Value& v) {
  using Kind = base::json::Value::Kind;
  // Numbers keep their literal, and object members keep their order and any repeats, unlike
  // write_canonical.
  switch (v.kind) {
    case Kind::Number:
      w.raw(v.text);
      break;
    case Kind::Array:
      w.begin_array();
      for (const auto& item : v.items) write_compact(w, item);
      w.end_array();
      break;
    case Kind::Object:
      w.begin_object();
      for (const auto& m : v.members) {
        w.key(m.key);
        write_compact(w, m.value);
      }
      w.end_object();
      break;
    default:
      write_canonical(w, v);
  }
}

}  // namespace

void write_json(base::json::Writer& w, const Record& r) {
  w.begin_object().key("event");
  write_json(w, r.event);
  w.member("state", r.state).member("attempts", r.attempts);
  if (!r.result.empty()) {
    // The platform's answer is kept as it came; it goes out compacted.
    const auto parsed = base::json::parse_first(r.result);
    // A stored result that does not parse is left out of the output instead of failing the whole
    // record.
    if (parsed.status == base::json::ParseResult::Status::Ok) {
      w.key("result");
      write_compact(w, parsed.value);
    }
  }
  if (!r.last_error.empty()) w.member("lastError", r.last_error);
  w.end_object();
}

bool Put(const base::Context& ctx, storage::Executor& ex, const Event& event,
         const base::Clock& clock) {
  event.Validate(clock);
  base::json::Writer encoded;
  write_json(encoded, event);
  // The size cap applies to write_json's form; the canonical payload below is what gets stored and
  // digested.
  if (encoded.str().size() > kMaxEncodedBytes) throw base::ErrInvalidRequest;
  const std::string payload = canonical(event);
  const std::string digest = base::sha256_hex(payload);
  if (auto row = ex.query_row(ctx, "SELECT digest FROM events WHERE app_id=? AND event_id=?",
                              {event.app_id, event.id})) {
    // The digest tells a harmless repeat from a conflict: the same App and event ID with equal
    // canonical bytes returns false, any other content throws ErrConflict.
    if ((*row)[0].as_text() == digest) return false;
    throw base::ErrConflict;
  }
  const auto backlog = ex.query_row(
      ctx, "SELECT COUNT(*) FROM events WHERE state!='delivered' AND app_id=?", {event.app_id});
  // Failed rows count toward the backlog, since only 'delivered' is excluded.
  if (backlog && (*backlog)[0].as_int() >= kBacklogLimit) throw base::ErrBacklogFull;
  ex.exec(ctx, "INSERT INTO events(app_id,event_id,payload,digest,created_at) VALUES(?,?,?,?,?)",
          {event.app_id, event.id, payload, digest, clock.now_millis()});
  return true;
}

Record Get(const base::Context& ctx, storage::Executor& db, std::string_view app_id,
           std::string_view event_id) {
  // An ID with a NUL byte cannot match a stored row, so it is treated as unknown.
  if (base::has_nul(app_id) || base::has_nul(event_id)) throw base::ErrNotFound;
  auto row = db.query_row(
      ctx,
      "SELECT payload,state,attempts,result,last_error FROM events WHERE app_id=? AND event_id=?",
      {app_id, event_id});
  if (!row) throw base::ErrNotFound;
  Record r;
  const auto parsed = base::json::parse_first((*row)[0].as_text());
  if (parsed.status != base::json::ParseResult::Status::Ok) {
    // A stored payload that does not parse is reported as a plain base::Error, not a business
    // error.
    throw base::Error("stored event payload is not JSON");
  }
  decode(parsed.value, r.event);
  r.state = (*row)[1].as_text();
  r.attempts = (*row)[2].as_int();
  r.result = (*row)[3].as_text();
  r.last_error = (*row)[4].as_text();
  return r;
}

std::optional<Lease> Claim(const base::Context& ctx, storage::Db& db, std::string_view app_id,
                           const base::Clock& clock) {
  const std::int64_t now = clock.now_millis();
  const std::int64_t until = now + kLeaseMillis;
  const auto id =
      storage::with_transaction(db, ctx, {}, [&](storage::Tx& tx) -> std::optional<std::string> {
        // Matches no row (AND 0) but makes the transaction write before it reads, so it holds the
        // App's write lock before choosing an event.
        tx.exec(ctx, "UPDATE events SET state=state WHERE app_id=? AND 0", {app_id});
        auto row =
            tx.query_row(ctx,
                         "SELECT event_id FROM events WHERE app_id=? AND state IN "
                         "('pending','accepted','sending') AND next_at<=? AND lease_until<=? "
                         "ORDER BY created_at,event_id LIMIT 1",
                         {app_id, now, now});
        if (!row) return std::nullopt;
        std::string event_id = (*row)[0].as_text();
        tx.exec(
            ctx,
            "UPDATE events SET state='sending',attempts=attempts+1,lease_until=? WHERE app_id=? "
            "AND event_id=?",
            {until, app_id, event_id});
        return event_id;
      });
  if (!id) return std::nullopt;
  // The row is read after the transaction commits, so the record carries the incremented attempt
  // count.
  return Lease{Get(ctx, db, app_id, *id), until};
}

bool Finish(const base::Context& ctx, storage::Db& db, std::string_view state,
            std::string_view result, const Lease& lease, std::string_view last_error,
            const base::Clock& clock) {
  const Event& event = lease.record.event;
  // The claim read the count after its own increment, and while the lease is
  // the caller's nothing else changes it; once the lease is lost the update
  // below changes nothing anyway.
  std::int64_t attempts = lease.record.attempts;
  std::string new_state(state);
  std::string error(last_error);
  if (new_state == "pending" && attempts >= kMaxAttempts) {
    new_state = "failed";
    error = "RETRY_EXHAUSTED";
  }
  // The backoff doubles per attempt up to 2^8: attempt 1 gives 2000 ms, attempt 3 gives 8000 ms,
  // and attempt 8 or later gives 256000 ms.
  std::int64_t delay_ms = (std::int64_t{1} << std::min<std::int64_t>(attempts, 8)) * 1000;
  if (new_state == "accepted") {
    delay_ms = 5000;
    attempts = 0;
  }
  // Both state='sending' and the lease_until match must hold; a row leased again by another sender
  // has a new lease_until, so this update matches nothing and returns false.
  return db.exec(ctx,
                 "UPDATE events SET state=?,attempts=?,result=?,last_error=?,lease_until=0,"
                 "next_at=? WHERE app_id=? AND event_id=? AND state='sending' AND lease_until=?",
                 {new_state, attempts, std::string(result), error, clock.now_millis() + delay_ms,
                  event.app_id, event.id, lease.until}) > 0;
}

void Retry(const base::Context& ctx, storage::Db& db, std::string_view app_id,
           std::string_view event_id) {
  // No stored event can have such an ID: as for any unknown one.
  if (base::has_nul(app_id) || base::has_nul(event_id)) throw base::ErrConflict;
  const auto changed = db.exec(ctx,
                               "UPDATE events SET state='pending',attempts=0,next_at=0,"
                               "lease_until=0,last_error='' WHERE app_id=? AND event_id=? AND "
                               "state='failed'",
                               {app_id, event_id});
  // Zero changed rows covers both an unknown event and one not in 'failed'.
  if (changed == 0) throw base::ErrConflict;
}

std::map<std::string, std::int64_t> CountByState(const base::Context& ctx, storage::Executor& db,
                                                 std::string_view sql,
                                                 const storage::Params& params) {
  std::map<std::string, std::int64_t> counts;
  // A state reported twice keeps its last count.
  for (const auto& row : db.query(ctx, sql, params)) counts[row[0].as_text()] = row[1].as_int();
  return counts;
}

}  // namespace velkin::events
