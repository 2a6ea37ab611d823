/*
 * Confirms a claim in one transaction. A 'reserved' claim first receives the App's gift reward
 * scene, when one is configured, and is then marked confirmed. The status guard leaves a claim
 * that is already confirmed unchanged, and that claim is returned as it is.
 */
#include "app/claim.h"
#include "app/entitlements.h"
#include "app/service.h"
#include "base/business_errors.h"

namespace velkin::app {

app::Claim Service::Confirm(const base::Context& ctx, std::string_view claim_id) const {
  return transaction(ctx, [&](storage::Tx& tx) {
    auto c = readClaim(ctx, tx, "id", claim_id);
    if (!c) throw base::ErrNotFound;
    if (c->status == "reserved" && !app.gift_reward_scene.empty()) {
      ledger.grantTx(ctx, tx, c->app_user_id, app.gift_reward_scene, "gift:" + c->id);
    }
    tx.exec(ctx,
            "UPDATE promotion_claims SET status='confirmed',confirmed_at=? WHERE id=? AND "
            "status='reserved'",
            {unixMillis(now->now()), claim_id});
    return readClaim(ctx, tx, "id", claim_id).value();
  });
}

}  // namespace velkin::app
