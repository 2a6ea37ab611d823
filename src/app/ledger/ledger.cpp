/*
 * Keeps each player's entitlement balances in the configured fields. Grants from reward scenes are
 * confirmed at once. A consumption first holds an amount and is later settled: confirming deducts
 * it, cancelling releases the hold. Every write runs in a Service transaction keyed by an
 * operation id, so a repeat with the same content returns the stored operation, while reusing the
 * id for other content throws ErrConflict. BindFields pins each field's stored definition.
 * Operation, Balances and EntitlementHistory read through the store without a transaction.
 */
#include "app/ledger/ledger.h"

#include <optional>

#include "app/entitlements.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/errors.h"
#include "base/nul.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

// Upper bound on a single reservation, checked before any store access, so one operation raises
// held by at most this much.
constexpr std::int64_t kMaxReservation = 1'000'000'000'000;
// A history cursor is the last operation id of the previous page; a longer one is refused as
// ErrInvalidRequest.
constexpr std::size_t kMaxCursorBytes = 128;
constexpr int kHistoryPage = 100;

// Indices follow operation_sql's column list. Extra columns from `more` start at index 6, as
// grantTx's digest does.
EntitlementOperation operation_of(const storage::Row& row) {
  return EntitlementOperation{row[0].as_text(), row[1].as_text(), row[2].as_text(),
                              row[3].as_int(),  row[4].as_text(), row[5].as_text()};
}

// The stored text that ties a field's configuration to its data. Compared
// byte for byte on every start, so its encoding must never change.
std::string definition_text(const config::EntitlementField& field) {
  base::json::Writer w;
  // Only unit and maxBalance enter the text, so BindFields notices a change in these two only.
  w.begin_object().member("unit", field.unit).member("maxBalance", field.max_balance).end_object();
  return w.take();
}

// hash of [player, scene, field, amount]: a repeat is recognised by what it
// would credit, so a changed scene amount is other content.
std::string grant_digest(std::string_view user, std::string_view scene,
                         const config::Reward& reward) {
  base::json::Writer w;
  // A JSON array keeps the four parts apart: quoting stops two different splits of the same
  // characters from giving the same hashed input.
  w.begin_array().string(user).string(scene).string(reward.field).number(reward.amount).end_array();
  return hash(w.str());
}

// The columns operation_of reads, then `more`, of the operations `tail` picks.
std::string operation_sql(std::string_view tail, std::string_view more = "") {
  // `more` is spliced directly after state, so it must begin with a comma.
  return "SELECT operation_id,app_user_id,field,amount,kind,state" + std::string(more) +
         " FROM entitlement_operations " + std::string(tail);
}

std::optional<EntitlementOperation> find_operation(const base::Context& ctx, storage::Executor& db,
                                                   std::string_view operation_id) {
  // An id with a NUL byte is answered as absent before it reaches the store.
  if (base::has_nul(operation_id)) return std::nullopt;
  auto row = db.query_row(ctx, operation_sql("WHERE operation_id=?"), {operation_id});
  if (!row) return std::nullopt;
  return operation_of(*row);
}

}  // namespace

void write_json(base::json::Writer& w, const EntitlementOperation& op) {
  w.begin_object()
      .member("operationId", op.operation_id)
      .member("appUserId", op.app_user_id)
      .member("field", op.field)
      .member("amount", op.amount)
      .member("kind", op.kind)
      .member("state", op.state)
      .end_object();
}

void write_json(base::json::Writer& w, const Balance& balance) {
  w.begin_object()
      .member("field", balance.field)
      .member("balance", balance.balance)
      .member("held", balance.held)
      .member("available", balance.available)
      .end_object();
}

EntitlementOperation readEntitlementOp(const base::Context& ctx, storage::Executor& db,
                                       std::string_view operation_id) {
  auto op = find_operation(ctx, db, operation_id);
  // Both a missing row and a NUL-bearing id end here as ErrNotFound.
  if (!op) throw base::ErrNotFound;
  return std::move(*op);
}

EntitlementOperation Ledger::Operation(const base::Context& ctx,
                                       std::string_view operation_id) const {
  return readEntitlementOp(ctx, *service_.db, operation_id);
}

void Ledger::BindFields(const base::Context& ctx) const {
  // All fields share one transaction, so a mismatch in any field throws and rolls back the
  // definitions just inserted for the others.
  service_.transaction(ctx, [&](storage::Tx& tx) {
    for (const auto& [name, field] : service_.app.entitlement_fields) {
      const std::string text = definition_text(field);
      // The insert keeps an existing row. The read-back then requires the stored text to equal the
      // current one byte for byte, and a row still missing is also refused.
      tx.exec(ctx,
              "INSERT INTO entitlement_fields(field,definition) VALUES(?,?) ON CONFLICT DO NOTHING",
              {name, text});
      auto stored =
          tx.query_row(ctx, "SELECT definition FROM entitlement_fields WHERE field=?", {name});
      if (!stored || (*stored)[0].as_text() != text) {
        throw base::Error("entitlement field definition cannot change without migration");
      }
    }
  });
}

EntitlementOperation Ledger::Grant(const base::Context& ctx, std::string_view app_user_id,
                                   std::string_view scene, std::string_view operation_id) const {
  // grantTx lets a caller include the grant in a larger transaction; Grant wraps it in a
  // transaction of its own.
  return service_.transaction(
      ctx, [&](storage::Tx& tx) { return grantTx(ctx, tx, app_user_id, scene, operation_id); });
}

EntitlementOperation Ledger::grantTx(const base::Context& ctx, storage::Tx& tx,
                                     std::string_view app_user_id, std::string_view scene,
                                     std::string_view operation_id) const {
  auto reward = service_.app.reward_scenes.find(std::string(scene));
  if (reward == service_.app.reward_scenes.end() || !config::is_operation_id(operation_id) ||
      base::has_nul(app_user_id)) {
    throw base::ErrInvalidRequest;
  }
  // The digest is taken before the field is checked, so a repeat is answered from the stored row
  // even if the field's configuration no longer exists.
  const std::string digest = grant_digest(app_user_id, scene, reward->second);
  const config::Reward& credit = reward->second;
  auto field = service_.app.entitlement_fields.find(credit.field);
  // The highest balance that can take the credit; a credit that cannot fit
  // under the maximum at all is refused, never wrapped.
  std::int64_t ceiling = 0;
  // Example: max_balance 100 and amount 30 give ceiling 70, and the UPDATE credits only a balance
  // of at most 70, so the result stays within 100. An unknown field, an amount of 0 or less, or a
  // subtraction that overflows int64 leaves fits false.
  const bool fits = field != service_.app.entitlement_fields.end() && credit.amount > 0 &&
                    !__builtin_sub_overflow(field->second.max_balance, credit.amount, &ceiling);

  // One batch (one round trip where the store pipelines): the operation, the
  // player, then the credit as if both allowed it. The credit changes
  // nothing when the operation exists; every other refusal below throws, and
  // that undoes it.
  std::vector<storage::Statement> batch{
      {operation_sql("WHERE operation_id=?", ",digest"), {operation_id}, true},
      Service::activeStatement(app_user_id),
  };
  if (fits) {
    batch.push_back(
        {"INSERT INTO entitlement_balances(app_user_id,field,balance,held) "
         "VALUES(?,?,0,0) ON CONFLICT DO NOTHING",
         {app_user_id, credit.field}});
    // NOT EXISTS runs before statement 4 inserts the operation, so a new id credits once and a
    // stored id credits nothing.
    batch.push_back(
        {"UPDATE entitlement_balances SET balance=balance+? WHERE app_user_id=? AND "
         "field=? AND balance<=? AND NOT EXISTS(SELECT 1 FROM "
         "entitlement_operations WHERE operation_id=?)",
         {credit.amount, app_user_id, credit.field, ceiling, operation_id}});
    batch.push_back(
        {"INSERT INTO "
         "entitlement_operations(operation_id,app_user_id,field,amount,kind,state,"
         "digest,created_at) VALUES(?,?,?,?,'grant','confirmed',?,?) ON CONFLICT DO "
         "NOTHING",
         {operation_id, app_user_id, credit.field, credit.amount, digest,
          service_.now->now_millis()}});
  }
  // Results come back in batch order. When fits is false only statements 0 and 1 exist, and the
  // throws on the field and fits checks come before answer(2) is reached.
  const auto results = tx.exec_batch(ctx, batch);
  // Each statement's stored error is rethrown only when its result is read, so failures surface in
  // the order of the checks below.
  auto answer = [&](std::size_t i) -> const storage::BatchResult& {
    if (results[i].error) std::rethrow_exception(results[i].error);
    return results[i];
  };

  // Column 6 is the digest. The same digest on a grant is a repeat and returns the stored row; any
  // other content under this id is a conflict.
  if (const auto& done = answer(0).rows; !done.empty()) {
    if (done[0][6].as_text() == digest && done[0][4].as_text() == "grant") {
      return operation_of(done[0]);
    }
    throw base::ErrConflict;
  }
  // Service::requireActive judges the player rows read by statement 1.
  Service::requireActive(answer(1).rows);
  if (field == service_.app.entitlement_fields.end()) throw base::ErrInvalidRequest;
  if (!fits) throw base::ErrConflict;
  answer(2);
  // Example: max 100, amount 30, balance 75. Since 75 > 70 no row matches and ErrConflict is
  // thrown, which also undoes the zero balance row inserted just before.
  if (answer(3).affected != 1) throw base::ErrConflict;
  answer(4);
  return EntitlementOperation{std::string(operation_id),
                              std::string(app_user_id),
                              credit.field,
                              credit.amount,
                              "grant",
                              "confirmed"};
}

std::vector<Balance> Ledger::Balances(const base::Context& ctx,
                                      std::string_view app_user_id) const {
  std::vector<Balance> out;
  // Answers with an empty list, the same as for a player who has no balances.
  if (base::has_nul(app_user_id)) return out;  // no such player
  for (const auto& row :
       service_.db->query(ctx,
                          "SELECT field,balance,held FROM entitlement_balances WHERE "
                          "app_user_id=? ORDER BY field COLLATE BINARY",
                          {app_user_id})) {
    const std::int64_t balance = row[1].as_int();
    const std::int64_t held = row[2].as_int();
    // available is derived here and never stored.
    out.push_back(Balance{row[0].as_text(), balance, held, balance - held});
  }
  return out;
}

EntitlementOperation Ledger::ReserveEntitlement(const base::Context& ctx,
                                                std::string_view app_user_id,
                                                std::string_view field, std::int64_t amount,
                                                std::string_view operation_id) const {
  // Checked before opening a transaction, so malformed requests take no write lock.
  if (!service_.app.entitlement_fields.contains(std::string(field)) || amount < 1 ||
      amount > kMaxReservation || !config::is_operation_id(operation_id) ||
      base::has_nul(app_user_id)) {
    throw base::ErrInvalidRequest;
  }
  return service_.transaction(ctx, [&](storage::Tx& tx) {
    // A stored operation is judged by its player, field, amount and kind, not by its digest; its
    // state does not matter.
    if (auto done = find_operation(ctx, tx, operation_id)) {
      // Whatever its state: a repeat after settlement is still a repeat.
      if (done->app_user_id == app_user_id && done->field == field && done->amount == amount &&
          done->kind == "consume") {
        return *done;
      }
      throw base::ErrConflict;
    }
    service_.activeTx(ctx, tx, app_user_id);
    // One row matches only when the balance row exists and balance − held ≥ amount. Example:
    // balance 50 and held 20 leave 30 available, so an amount of 30 raises held to 50, while 31
    // matches no row and throws ErrConflict.
    if (tx.exec(ctx,
                "UPDATE entitlement_balances SET held=held+? WHERE app_user_id=? AND field=? AND "
                "balance-held>=?",
                {amount, app_user_id, field, amount}) != 1) {
      throw base::ErrConflict;
    }
    // There is no ON CONFLICT here, because the lookup earlier in this same transaction found no
    // row with this id.
    tx.exec(
        ctx,
        "INSERT INTO "
        "entitlement_operations(operation_id,app_user_id,field,amount,kind,state,digest,"
        "created_at) VALUES(?,?,?,?,'consume','reserved',?,?)",
        {operation_id, app_user_id, field, amount, hash(operation_id), service_.now->now_millis()});
    return EntitlementOperation{std::string(operation_id),
                                std::string(app_user_id),
                                std::string(field),
                                amount,
                                "consume",
                                "reserved"};
  });
}

EntitlementOperation Ledger::SettleEntitlement(const base::Context& ctx,
                                               std::string_view operation_id,
                                               std::string_view target) const {
  // Checked before the transaction; only the two final states are valid targets.
  if (target != "confirmed" && target != "cancelled") throw base::ErrInvalidRequest;
  return service_.transaction(ctx, [&](storage::Tx& tx) {
    EntitlementOperation op = readEntitlementOp(ctx, tx, operation_id);
    if (op.kind != "consume") throw base::ErrConflict;
    // Settling again to the same state returns the operation; settling to the other state after
    // settlement is a conflict.
    if (op.state == target) return op;
    if (op.state != "reserved") throw base::ErrConflict;
    // Example: balance 50, held 30, amount 30. Confirming gives balance 20 and held 0, so
    // available stays at 20; cancelling gives balance 50 and held 0, so available rises to 50.
    tx.exec(
        ctx,
        "UPDATE entitlement_balances SET held=held-?,balance=balance-? WHERE app_user_id=? AND "
        "field=?",
        {op.amount, target == "confirmed" ? op.amount : std::int64_t{0}, op.app_user_id, op.field});
    tx.exec(ctx, "UPDATE entitlement_operations SET state=? WHERE operation_id=?",
            {target, operation_id});
    op.state = std::string(target);
    return op;
  });
}

std::vector<EntitlementOperation> Ledger::EntitlementHistory(const base::Context& ctx,
                                                             std::string_view app_user_id,
                                                             std::string_view cursor) const {
  // The cursor is checked before the player id, so an invalid cursor is refused even for an
  // unknown player.
  if (cursor.size() > kMaxCursorBytes || base::has_nul(cursor)) throw base::ErrInvalidRequest;
  std::vector<EntitlementOperation> out;
  if (base::has_nul(app_user_id)) return out;  // no such player
  // Keyset paging: ids strictly after the cursor in binary order, 100 per page. The caller passes
  // a page's last id to get the next, and a page shorter than 100 is the last.
  for (const auto& row : service_.db->query(
           ctx,
           operation_sql("WHERE app_user_id=? AND operation_id COLLATE BINARY>? ORDER BY "
                         "operation_id COLLATE BINARY "
                         "LIMIT " +
                         std::to_string(kHistoryPage)),
           {app_user_id, cursor})) {
    out.push_back(operation_of(row));
  }
  return out;
}

}  // namespace velkin::app
