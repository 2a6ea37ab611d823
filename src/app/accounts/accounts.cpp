/*
 * Forwards each Accounts operation unchanged to the Service it was built with. Every argument is
 * passed through, and the Service's result or exception comes back as is. Accounts keeps no state
 * beyond that reference, so its validation, transactions, errors and thread safety are the
 * Service's. Because the member is a reference, the Service must outlive this object. No member
 * reorders, checks or rewrites its arguments, so each call behaves exactly like the Service method
 * of the same name.
 */
#include "app/accounts/accounts.h"

#include "app/account_status.h"
#include "app/service.h"
#include "app/session.h"

namespace velkin::app {

// The order and contents of the list are whatever the Service returns; nothing is sorted or
// filtered at this layer.
std::vector<std::string> Accounts::EnabledMethods() const {
  return service_.EnabledMethods();
}

void Accounts::BindPrefix(const base::Context& ctx) const {
  service_.BindPrefix(ctx);
}

// The attempt is counted in the Service's buckets, so whether a throw leaves anything counted
// depends on the Service alone.
void Accounts::admit(const base::Context& ctx, std::string_view kind,
                     std::string_view subject) const {
  service_.admit(ctx, kind, subject);
}

Session Accounts::Register(const base::Context& ctx, std::string_view login_name,
                           std::string_view password) const {
  return service_.Register(ctx, login_name, password);
}

Session Accounts::Login(const base::Context& ctx, std::string_view login_name,
                        std::string_view password) const {
  return service_.Login(ctx, login_name, password);
}

void Accounts::ChangePassword(const base::Context& ctx, std::string_view session_token,
                              std::string_view old_password, std::string_view new_password) const {
  service_.ChangePassword(ctx, session_token, old_password, new_password);
}

Session Accounts::ValidateSession(const base::Context& ctx, std::string_view session_token) const {
  return service_.ValidateSession(ctx, session_token);
}

void Accounts::Logout(const base::Context& ctx, std::string_view session_token) const {
  service_.Logout(ctx, session_token);
}

// Routing by login method happens inside the Service. All four credential fields are passed even
// though each method uses only some of them.
Session Accounts::Authenticate(const base::Context& ctx, std::string_view login_method,
                               std::string_view code, std::string_view login_name,
                               std::string_view password) const {
  return service_.Authenticate(ctx, login_method, code, login_name, password);
}

AccountStatus Accounts::Account(const base::Context& ctx, std::string_view app_user_id) const {
  return service_.Account(ctx, app_user_id);
}

// The four string_views go through in the order user, action, operation ID, reason. Swapping two
// of them would still compile, so keep this order when editing.
AccountStatus Accounts::ManageAccount(const base::Context& ctx, std::string_view app_user_id,
                                      std::string_view action, std::string_view operation_id,
                                      std::string_view reason) const {
  return service_.ManageAccount(ctx, app_user_id, action, operation_id, reason);
}

void Accounts::RevokeAll(const base::Context& ctx, std::string_view session_token,
                         std::string_view operation_id) const {
  service_.RevokeAll(ctx, session_token, operation_id);
}

// Here the password comes before the operation ID, unlike DeactivateWithProof, where the operation
// ID comes first.
void Accounts::Deactivate(const base::Context& ctx, std::string_view session_token,
                          std::string_view password, std::string_view operation_id) const {
  service_.Deactivate(ctx, session_token, password, operation_id);
}

std::vector<std::string> Accounts::IdentityMethods(const base::Context& ctx,
                                                   std::string_view session_token) const {
  return service_.IdentityMethods(ctx, session_token);
}

void Accounts::BindIdentity(const base::Context& ctx, std::string_view session_token,
                            std::string_view login_method, std::string_view code,
                            std::string_view login_name, std::string_view password) const {
  service_.BindIdentity(ctx, session_token, login_method, code, login_name, password);
}

// Six arguments share the type string_view: remove, the method to drop, comes before the proving
// method's fields. The compiler cannot catch a transposition.
void Accounts::UnbindIdentity(const base::Context& ctx, std::string_view session_token,
                              std::string_view remove, std::string_view login_method,
                              std::string_view code, std::string_view login_name,
                              std::string_view password) const {
  service_.UnbindIdentity(ctx, session_token, remove, login_method, code, login_name, password);
}

// The operation ID sits second, ahead of the proof fields, so it keys repeats independently of
// which identity proves them.
void Accounts::DeactivateWithProof(const base::Context& ctx, std::string_view session_token,
                                   std::string_view operation_id, std::string_view login_method,
                                   std::string_view code, std::string_view login_name,
                                   std::string_view password) const {
  service_.DeactivateWithProof(ctx, session_token, operation_id, login_method, code, login_name,
                               password);
}

}  // namespace velkin::app
