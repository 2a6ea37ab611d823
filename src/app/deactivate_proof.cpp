// Account deletion by a player who may have no password: any identity the
// player holds proves it.

#include "app/service.h"
#include "base/business_errors.h"
#include "base/errors.h"
#include "config/patterns.h"

namespace velkin::app {

void Service::DeactivateWithProof(const base::Context& ctx, std::string_view session_token,
                                  std::string_view operation_id, std::string_view login_method,
                                  std::string_view code, std::string_view login_name,
                                  std::string_view password) const {
  // A repeat after success asks nothing of the platform again.
  if (completedSelf(ctx, session_token, operation_id, "delete")) return;
  if (!config::is_operation_id(operation_id)) throw base::ErrInvalidRequest;
  try {
    provenChange(
        ctx, session_token, login_method, code, login_name, password,
        [&](storage::Tx& tx, const std::string& user) {
          accountOpTx(ctx, tx, user, "delete", operation_id, "self account deletion");
        },
        [&](storage::Tx& tx) {
          return completedSelfTx(ctx, tx, session_token, operation_id, "delete");
        });
  } catch (const base::BusinessError& refusal) {
    // An identical request may have finished meanwhile: its session is
    // revoked and its proof no longer holds (a one-time code used twice).
    if (finishedMeanwhile(ctx, refusal, session_token, operation_id, "delete")) return;
    throw;
  }
}

}  // namespace velkin::app
