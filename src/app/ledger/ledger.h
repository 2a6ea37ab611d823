#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velkin::storage {
class Tx;
}  // namespace velkin::storage

namespace velkin::app {

class Service;
struct EntitlementOperation;
struct Balance;

// The entitlement ledger of one App: reward-scene grants, reservations and
// their settlement, balances and the operation history. Every change is
// recorded under its operation ID, so a repeat returns the first answer.
// The App's Service holds one; the host builds it once per App.
//
// Thread safety: every member may be called from any thread once the
// Service is shared; each change is one transaction of its own.
//
// Errors: the business errors of base/business_errors.h as each member
// names; base::Error for a store failure.
class Ledger {
 public:
  explicit Ledger(Service& service) : service_(service) {}

  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Stores each configured field's definition on first use and refuses a
  // configuration that would change a stored one, all or nothing: base::Error
  // "entitlement field definition cannot change without migration".
  void BindFields(const base::Context& ctx) const;

  // Credits reward scene `scene` to the player once per operation ID, in a
  // transaction of its own (see grantTx).
  EntitlementOperation Grant(const base::Context& ctx, std::string_view app_user_id,
                             std::string_view scene, std::string_view operation_id) const;

  // The player's balances ordered by field; empty for an unknown player.
  std::vector<Balance> Balances(const base::Context& ctx, std::string_view app_user_id) const;

  // Holds `amount` (1 to 10^12) of `field` for a later consumption.
  // ErrConflict when less is available or the ID names other content.
  EntitlementOperation ReserveEntitlement(const base::Context& ctx, std::string_view app_user_id,
                                          std::string_view field, std::int64_t amount,
                                          std::string_view operation_id) const;

  // Settles a reservation: `target` "confirmed" debits it, "cancelled"
  // releases it; a repeat of the same target changes nothing.
  EntitlementOperation SettleEntitlement(const base::Context& ctx, std::string_view operation_id,
                                         std::string_view target) const;

  // The stored operation `operation_id` (its full ID, prefix included), read
  // without taking the write lock; ErrNotFound when absent.
  EntitlementOperation Operation(const base::Context& ctx, std::string_view operation_id) const;

  // Up to 100 operations of the player whose IDs sort after `cursor` (empty:
  // from the start), in byte order of the IDs.
  std::vector<EntitlementOperation> EntitlementHistory(const base::Context& ctx,
                                                       std::string_view app_user_id,
                                                       std::string_view cursor) const;

  // The grant inside a transaction the caller holds (a confirmed claim's
  // gift, a completed ad's reward); shares that transaction's thread rule.
  // A repeat with the same player, scene and scene definition returns the
  // recorded operation; other content under the ID is ErrConflict, as is a
  // credit past the field's maximum. ErrInvalidRequest for an unknown scene
  // or a malformed operation ID; ErrNotFound / ErrAccountInactive for a
  // missing or inactive player.
  EntitlementOperation grantTx(const base::Context& ctx, storage::Tx& tx,
                               std::string_view app_user_id, std::string_view scene,
                               std::string_view operation_id) const;

 private:
  Service& service_;
};

}  // namespace velkin::app
