/*
 * Runs the life of ad contexts in the store. CreateAd writes a 'created' row that holds a snapshot
 * of the placement and its reward, DisplayAd moves the row to 'displayed', and CompleteAd grants
 * the reward scene and marks it 'rewarded'. Each change runs in one transaction and calls
 * queueAdTx on the context inside it. Completion checks the snapshot against the current reward
 * configuration and binds a provider transaction id to one context across two tables. A completion
 * that fails with ErrConflict goes on to a second transaction that flags the context for review.
 */
#include "app/ads.h"

#include "app/ad_snapshot.h"
#include "app/entitlements.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/nul.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

// 30 minutes in milliseconds (30 * 60 * 1000 = 1,800,000). expires_at is created_at plus this
// value, and display and completion both compare against it.
constexpr std::int64_t kContextLifetimeMs = 30 * 60 * 1000;
// Byte limit given to valid() for a non-empty transaction id supplied by the client.
constexpr std::size_t kTransactionMaxBytes = 128;

// hash of [player, placement]: a repeated idempotency key is recognised by
// what it would create.
std::string creation_digest(std::string_view user, std::string_view placement) {
  // Writing the pair as a JSON array keeps the boundary between user and placement unambiguous.
  // User "a" with placement "bc" gives ["a","bc"], while user "ab" with placement "c" gives
  // ["ab","c"], so the two texts differ.
  base::json::Writer w;
  w.begin_array().string(user).string(placement).end_array();
  return hash(w.str());
}

}  // namespace

void write_json(base::json::Writer& w, const AdContext& context) {
  w.begin_object().member("contextId", context.context_id);
  // An anonymous context leaves this member out instead of writing an empty string.
  if (!context.app_user_id.empty()) w.member("appUserId", context.app_user_id);
  w.member("placement", context.placement)
      .member("state", context.state)
      .member("expiresAt", context.expires_at)
      .member("verification", context.verification)
      .member("rewarded", context.rewarded)
      .end_object();
}

AdContext readAd(const base::Context& ctx, storage::Executor& db, std::string_view context_id,
                 std::string* definition) {
  // An id that contains a NUL byte is reported as not found, and the store is never queried.
  if (base::has_nul(context_id)) throw base::ErrNotFound;
  // COALESCE turns a NULL app_user_id (an anonymous context) into an empty string. The last column
  // turns rewarded_at into the boolean rewarded flag.
  auto row = db.query_row(ctx,
                          "SELECT context_id,COALESCE(app_user_id,''),placement,state,expires_at,"
                          "definition,verification,rewarded_at IS NOT NULL FROM ad_contexts WHERE "
                          "context_id=?",
                          {context_id});
  if (!row) throw base::ErrNotFound;
  const storage::Row& r = *row;
  // Column 5 is the definition and is not part of AdContext. The struct takes columns 0 to 4 and 6
  // to 7, in that order.
  if (definition != nullptr) *definition = r[5].as_text();
  return AdContext{r[0].as_text(), r[1].as_text(), r[2].as_text(), r[3].as_text(),
                   r[4].as_int(),  r[6].as_text(), r[7].as_bool()};
}

AdContext Service::CreateAd(const base::Context& ctx, std::string_view app_user_id,
                            std::string_view placement, std::string_view idempotency_key) const {
  auto configured = app.ad_placements.find(std::string(placement));
  // An unknown placement, a malformed idempotency key or a NUL in the player id is refused before
  // any transaction opens.
  if (configured == app.ad_placements.end() || !config::is_operation_id(idempotency_key) ||
      base::has_nul(app_user_id)) {
    throw base::ErrInvalidRequest;
  }
  // The snapshot is taken from a copy whose key has been cleared, so the stored definition never
  // carries the placement key.
  config::AdPlacement shown = configured->second;
  shown.key.clear();
  // Stays default-constructed when the placement's reward scene is not configured.
  config::Reward reward;
  if (auto scene = app.reward_scenes.find(shown.reward_scene); scene != app.reward_scenes.end()) {
    reward = scene->second;
  }
  // The snapshot and the digest depend only on the inputs and the configuration, so both are built
  // outside the transaction.
  const std::string definition = snapshotText(shown, reward);
  const std::string digest = creation_digest(app_user_id, placement);

  return transaction(ctx, [&](storage::Tx& tx) {
    // A repeat of the idempotency key returns the context it first created, but only when the same
    // player and placement produced it. Any other pair gives ErrConflict.
    if (auto existing =
            tx.query_row(ctx, "SELECT context_id,digest FROM ad_contexts WHERE idempotency_key=?",
                         {idempotency_key})) {
      if ((*existing)[1].as_text() != digest) throw base::ErrConflict;
      return readAd(ctx, tx, (*existing)[0].as_text());
    }
    // A named player must pass activeTx. Without a player, only splash placements may be created.
    if (!app_user_id.empty()) {
      activeTx(ctx, tx, app_user_id);
    } else if (shown.type != "splash") {
      throw base::ErrInvalidRequest;
    }
    const std::string id = randomID();
    const std::int64_t now_ms = now->now_millis();
    // An anonymous player is stored as NULL rather than an empty string, and readAd maps it back
    // to empty.
    tx.exec(ctx,
            "INSERT INTO "
            "ad_contexts(context_id,app_user_id,placement,definition,idempotency_key,digest,state,"
            "created_at,expires_at) VALUES(?,?,?,?,?,?,'created',?,?)",
            {id, app_user_id.empty() ? storage::Value() : storage::Value(app_user_id), placement,
             definition, idempotency_key, digest, now_ms, now_ms + kContextLifetimeMs});
    queueAdTx(ctx, tx, id);
    return readAd(ctx, tx, id);
  });
}

AdContext Service::Ad(const base::Context& ctx, std::string_view context_id) const {
  return readAd(ctx, *db, context_id);
}

AdContext Service::DisplayAd(const base::Context& ctx, std::string_view context_id) const {
  return transaction(ctx, [&](storage::Tx& tx) {
    AdContext ad = readAd(ctx, tx, context_id);
    // Anonymous contexts skip the check on the player.
    if (!ad.app_user_id.empty()) activeTx(ctx, tx, ad.app_user_id);
    // A context that is already displayed or rewarded is returned as it is, with no expiry check
    // and no new queue entry, so repeated display calls give the same answer.
    if (ad.state == "displayed" || ad.state == "rewarded") return ad;
    // Only a time strictly after expires_at is refused. At exactly expires_at the display still
    // succeeds.
    if (ad.expires_at < now->now_millis()) throw base::ErrConflict;
    tx.exec(ctx, "UPDATE ad_contexts SET state='displayed' WHERE context_id=?", {context_id});
    queueAdTx(ctx, tx, context_id);
    // The returned copy is updated in memory instead of being read again.
    ad.state = "displayed";
    return ad;
  });
}

namespace {

// The completion proper; ErrConflict from here leads to the review marking.
AdContext complete(const Service& s, const base::Context& ctx, std::string_view context_id,
                   std::string_view app_user_id, std::string_view transaction_id) {
  // An empty transaction id is allowed. A non-empty one must pass valid() within 128 bytes.
  if ((!transaction_id.empty() && !valid(transaction_id, kTransactionMaxBytes)) ||
      base::has_nul(app_user_id)) {
    throw base::ErrInvalidRequest;
  }
  return s.transaction(ctx, [&](storage::Tx& tx) {
    std::string definition;
    const AdContext ad = readAd(ctx, tx, context_id, &definition);
    // The caller's player must equal the stored one. For an anonymous context, this means the
    // caller must give an empty player.
    if (ad.app_user_id != app_user_id) throw base::ErrConflict;
    // The row exists, because readAd above would have thrown ErrNotFound otherwise. That is why
    // the result is dereferenced without a check.
    const auto stored = tx.query_row(
        ctx, "SELECT client_transaction,rewarded_at FROM ad_contexts WHERE context_id=?",
        {context_id});
    const std::string client = (*stored)[0].as_text();
    // A transaction id already recorded on the context can only be repeated, never replaced. An
    // empty value on either side is accepted.
    if (!client.empty() && !transaction_id.empty() && client != transaction_id) {
      throw base::ErrConflict;
    }
    // A context that is already rewarded is returned unchanged. Player activity, expiry and
    // configuration are not checked again, so a retry of a finished completion succeeds.
    if (!(*stored)[1].is_null()) return ad;
    s.activeTx(ctx, tx, app_user_id);
    if (ad.expires_at < s.now->now_millis()) throw base::ErrConflict;

    const auto snapshot = parseSnapshot(definition);
    // A snapshot that does not parse, or a placement that is not of type rewarded, is an invalid
    // request and not a conflict, so it never leads to the review marking.
    if (!snapshot || snapshot->placement.type != "rewarded") throw base::ErrInvalidRequest;
    // The snapshot's reward scene must still be configured with the same field and amount as when
    // the context was created. Any change is a conflict.
    auto scene = s.app.reward_scenes.find(snapshot->placement.reward_scene);
    if (scene == s.app.reward_scenes.end() || scene->second.field != snapshot->reward.field ||
        scene->second.amount != snapshot->reward.amount) {
      throw base::ErrConflict;
    }

    // A transaction the network's callback proved binds the completion.
    std::string proven_or_given(transaction_id);
    // If a callback recorded a transaction for this context, that id takes precedence. A different
    // given id is a conflict, and an empty one is replaced by the recorded proof.
    if (auto proven = tx.query_row(
            ctx, "SELECT transaction_id FROM ad_transactions WHERE context_id=?", {context_id})) {
      const std::string proof = (*proven)[0].as_text();
      if (!transaction_id.empty() && transaction_id != proof) throw base::ErrConflict;
      proven_or_given = proof;
    }
    if (!proven_or_given.empty()) {
      // For this provider, the id must not already belong to another context, whether a completion
      // or a callback recorded it.
      for (std::string_view table : {"ad_completion_transactions", "ad_transactions"}) {
        auto owner = tx.query_row(ctx,
                                  "SELECT context_id FROM " + std::string(table) +
                                      " WHERE provider=? AND transaction_id=?",
                                  {snapshot->placement.provider, proven_or_given});
        if (owner && (*owner)[0].as_text() != context_id) throw base::ErrConflict;
      }
      // ON CONFLICT DO NOTHING lets a repeated completion of the same context pass over the row
      // that already exists.
      tx.exec(ctx,
              "INSERT INTO ad_completion_transactions(provider,transaction_id,context_id) "
              "VALUES(?,?,?) ON CONFLICT DO NOTHING",
              {snapshot->placement.provider, proven_or_given, context_id});
    }

    // The grant carries the reference "ad:" followed by the context id, which ties it to this
    // context.
    s.ledger.grantTx(ctx, tx, app_user_id, snapshot->placement.reward_scene,
                     "ad:" + std::string(context_id));
    const std::int64_t completed_at = s.now->now_millis();
    const std::int64_t rewarded_at = s.now->now_millis();
    // The chosen transaction id, which may be empty, is stored as client_transaction so that later
    // calls can compare against it.
    tx.exec(ctx,
            "UPDATE ad_contexts SET state='rewarded',completed_at=?,rewarded_at=?,client_"
            "transaction=? WHERE context_id=?",
            {completed_at, rewarded_at, proven_or_given, context_id});
    s.queueAdTx(ctx, tx, context_id);
    return readAd(ctx, tx, context_id);
  });
}

}  // namespace

AdContext Service::CompleteAd(const base::Context& ctx, std::string_view context_id,
                              std::string_view app_user_id, std::string_view transaction_id) const {
  try {
    return complete(*this, ctx, context_id, app_user_id, transaction_id);
  } catch (const base::BusinessError& e) {
    // Only a conflict for a named player goes on to the review marking. Every other error, and a
    // conflict with an empty player, is rethrown unchanged.
    if (e != base::ErrConflict || app_user_id.empty()) throw;
  }
  // An open verification of a context that could not be completed is
  // marked for review; how that goes is not the caller's concern.
  try {
    // A separate transaction, opened after the completion's own transaction ended with its
    // exception.
    transaction(ctx, [&](storage::Tx& tx) {
      auto ad = tx.query_row(
          ctx, "SELECT COALESCE(app_user_id,'') FROM ad_contexts WHERE context_id=?", {context_id});
      // Nothing is marked when the context is missing or belongs to another player.
      if (!ad || (*ad)[0].as_text() != app_user_id) return;
      // Only an uncompleted context whose verification is neither 'valid' nor 'invalid' is
      // flagged, so a settled verdict is never overwritten. The queue entry is made only when a
      // row actually changed.
      if (tx.exec(
              ctx,
              "UPDATE ad_contexts SET "
              "verification='invalid',verification_reason='COMPLETION_CONFLICT_REQUIRES_REVIEW' "
              "WHERE context_id=? AND completed_at IS NULL AND verification NOT IN "
              "('valid','invalid')",
              {context_id}) > 0) {
        queueAdTx(ctx, tx, context_id);
      }
    });
  } catch (const std::exception&) {
  }
  // Any failure of the marking was swallowed above, so the caller always receives the original
  // conflict.
  throw base::ErrConflict;
}

}  // namespace velkin::app
