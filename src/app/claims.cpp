/*
 * Stores and reads claims of promotion codes. Reserve creates a player's single 'reserved' claim
 * of an enabled code and records a first-valid redemption event in the same transaction. Claim
 * reads one claim by id, and Progress records further events for a player whose claim is
 * confirmed. readClaim builds its query from a column name and maps the row into a Claim, which
 * write_json renders.
 */
#include "app/claim.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/nul.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

constexpr std::string_view kClaimColumns =
    "SELECT id,app_user_id,code,status,filled_at,confirmed_at FROM promotion_claims WHERE ";

}  // namespace

std::optional<Claim> readClaim(const base::Context& ctx, storage::Executor& db,
                               std::string_view column, std::string_view value) {
  if (base::has_nul(value)) return std::nullopt;
  // The column name is concatenated into the SQL text and only the value is bound, so callers must
  // pass one of the fixed column names.
  auto row = db.query_row(ctx, std::string(kClaimColumns) + std::string(column) + "=?", {value});
  if (!row) return std::nullopt;
  Claim c;
  c.id = (*row)[0].as_text();
  c.app_user_id = (*row)[1].as_text();
  c.code = (*row)[2].as_text();
  c.status = (*row)[3].as_text();
  c.filled_at = (*row)[4].as_int();
  // confirmed_at stays NULL until confirmation and maps to an empty optional.
  c.confirmed_at = (*row)[5].as_optional_int();
  return c;
}

void write_json(base::json::Writer& w, const Claim& c) {
  w.begin_object()
      .member("claimId", c.id)
      .member("appUserId", c.app_user_id)
      .member("code", c.code)
      .member("status", c.status);
  w.key("firstValidAt").time_millis(c.filled_at);
  // firstValidAt is written every time; confirmedAt only once the claim has been confirmed.
  if (c.confirmed_at) w.key("confirmedAt").time_millis(*c.confirmed_at);
  w.end_object();
}

Claim Service::Claim(const base::Context& ctx, std::string_view claim_id) const {
  auto found = readClaim(ctx, *db, "id", claim_id);
  if (!found) throw base::ErrNotFound;
  return *found;
}

app::Claim Service::Reserve(const base::Context& ctx, std::string_view app_user_id,
                            std::string_view code, std::string_view idempotency_key) const {
  if (!valid(app_user_id, 128) || !valid(code, 128) || !config::is_operation_id(idempotency_key)) {
    throw base::ErrInvalidRequest;
  }
  return transaction(ctx, [&](storage::Tx& tx) {
    // A repeated idempotency key returns its claim only when both player and code match. Reusing
    // the key for anything else is a conflict.
    if (auto same_key = readClaim(ctx, tx, "idempotency_key", idempotency_key)) {
      if (same_key->app_user_id == app_user_id && same_key->code == code) return *same_key;
      throw base::ErrConflict;
    }
    // One code per player; the player's claim of this code answers any key.
    if (auto players = readClaim(ctx, tx, "app_user_id", app_user_id)) {
      if (players->code == code) return *players;
      throw base::ErrConflict;
    }
    user(ctx, tx, app_user_id);
    auto known = tx.query_row(ctx, "SELECT enabled FROM promotion_codes WHERE code=?", {code});
    // An unknown code is ErrNotFound; a disabled code is ErrConflict.
    if (!known) throw base::ErrNotFound;
    if (!(*known)[0].as_bool()) throw base::ErrConflict;

    app::Claim c;
    c.id = randomID();
    c.app_user_id = std::string(app_user_id);
    c.code = std::string(code);
    c.status = "reserved";
    c.filled_at = unixMillis(now->now());
    tx.exec(ctx,
            "INSERT INTO promotion_claims(id,app_user_id,code,idempotency_key,status,filled_at) "
            "VALUES(?,?,?,?,'reserved',?)",
            {c.id, c.app_user_id, c.code, idempotency_key, c.filled_at});
    events::Event redemption;
    redemption.schema_version = 1;
    // The event id is derived from the claim id, which gives one first-valid event per claim.
    redemption.id = "claim:" + c.id + ":first-valid";
    redemption.app_id = app.id;
    redemption.app_user_id = c.app_user_id;
    redemption.code = c.code;
    redemption.occurred_at = base::ZonedTime::from_unix_millis(c.filled_at);
    // The reservation time is used both as the moment the event occurred and as the redemption
    // time.
    redemption.redeemed_at = redemption.occurred_at;
    events::Put(ctx, tx, redemption, *now);
    return c;
  });
}

events::Record Service::Progress(const base::Context& ctx, events::Event event) const {
  // A progress event must belong to this App, carry no redemption time, use schema version 1 and
  // have data. Redemption events are written only by Reserve.
  if (event.app_id != app.id || event.redeemed_at || event.schema_version != 1 ||
      event.data.empty() || base::has_nul(event.app_user_id) || base::has_nul(event.code)) {
    throw base::ErrInvalidRequest;
  }
  transaction(ctx, [&](storage::Tx& tx) {
    user(ctx, tx, event.app_user_id);
    auto claim = tx.query_row(
        ctx, "SELECT code FROM promotion_claims WHERE app_user_id=? AND status='confirmed'",
        {event.app_user_id});
    if (!claim) throw base::ErrNotFound;
    const std::string& code = (*claim)[0].as_text();
    // The event's code, when given, must match the confirmed claim. An empty code is filled in
    // from the claim.
    if (!event.code.empty() && event.code != code) throw base::ErrConflict;
    event.code = code;
    events::Put(ctx, tx, event, *now);
  });
  // The stored record is read after the transaction has finished, through the store rather than
  // the transaction.
  return events::Get(ctx, *db, app.id, event.id);
}

}  // namespace velkin::app
