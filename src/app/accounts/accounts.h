#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"

namespace velkin::app {

class Service;
struct Session;
struct AccountStatus;

// The accounts of one App: attempt limits, registration and password
// login, sessions, external (mini-program) logins, the identities bound to a
// user and the account's lifecycle (disable, enable, delete, revoke). The
// App's Service holds one; the host builds it once per App.
//
// Thread safety: every member may be called from any thread once the
// Service is shared. Each operation runs in transactions of its own; the
// password hashing runs outside them, under the App's share of the
// process's password gate.
//
// Errors: the business errors of base/business_errors.h as each member
// names; base::Error for a store or source failure.
class Accounts {
 public:
  explicit Accounts(Service& service) : service_(service) {}

  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The usable login methods in ascending byte order: "password" always, and
  // "wechat"/"taptap" when configured with a mini-program app ID, scene
  // "miniapp" and a secret. An empty configured list means password only.
  std::vector<std::string> EnabledMethods() const;

  // Binds the store to the configured prefix and enabled issuers for good,
  // all or nothing. Throws ErrInvalidRequest for a malformed prefix and
  // base::Error "App user ID prefix cannot be rebound" / "authentication
  // issuer cannot be rebound" when the store is bound to other values.
  void BindPrefix(const base::Context& ctx) const;

  // Counts one attempt of `kind` ("register", "login", "change", "identity",
  // "oauth") for `subject` in the App's attempt buckets, in a transaction of
  // its own committed before returning. Throws ErrAuthRateLimited, counting
  // nothing, when a bucket is full. Only digests of subjects are stored.
  void admit(const base::Context& ctx, std::string_view kind, std::string_view subject) const;

  // A new password account with a fresh user and a session. ErrMethodDisabled,
  // ErrInvalidRequest, ErrPasswordBusy, ErrAuthRateLimited, ErrLoginNameTaken.
  Session Register(const base::Context& ctx, std::string_view login_name,
                   std::string_view password) const;

  // A session for a matching name and password. Unknown names cost the same
  // hashing work as wrong passwords and fail alike with
  // ErrInvalidCredentials; ErrAccountInactive for a disabled or deleted user.
  Session Login(const base::Context& ctx, std::string_view login_name,
                std::string_view password) const;

  // Replaces the password of the session's user and revokes every session of
  // that user, the one used included.
  void ChangePassword(const base::Context& ctx, std::string_view session_token,
                      std::string_view old_password, std::string_view new_password) const;

  // The session of a valid token, without the token; ErrInvalidSession
  // otherwise. One read, no transaction.
  Session ValidateSession(const base::Context& ctx, std::string_view session_token) const;

  // Revokes this one session. Unknown, expired or revoked tokens succeed too;
  // only a token that is not 64 characters is ErrInvalidSession.
  void Logout(const base::Context& ctx, std::string_view session_token) const;

  // The login entry: "password" goes to Login, "wechat" and "taptap"
  // exchange the mini-program code. ErrInvalidRequest for an unknown method
  // or a password login that carries a code, ErrMethodDisabled for a method
  // that is not enabled.
  Session Authenticate(const base::Context& ctx, std::string_view login_method,
                       std::string_view code, std::string_view login_name,
                       std::string_view password) const;

  // The account's state and epoch; ErrNotFound for an unknown user.
  AccountStatus Account(const base::Context& ctx, std::string_view app_user_id) const;

  // Runs one idempotent account operation ("disable", "enable", "delete",
  // "revoke") and returns the account as it stands after it.
  AccountStatus ManageAccount(const base::Context& ctx, std::string_view app_user_id,
                              std::string_view action, std::string_view operation_id,
                              std::string_view reason) const;

  // The player ends every session of their own account.
  void RevokeAll(const base::Context& ctx, std::string_view session_token,
                 std::string_view operation_id) const;

  // The player deletes their own account, proving it with their password.
  void Deactivate(const base::Context& ctx, std::string_view session_token,
                  std::string_view password, std::string_view operation_id) const;

  // The login methods bound to the session's user, in ascending order,
  // including methods no longer enabled.
  std::vector<std::string> IdentityMethods(const base::Context& ctx,
                                           std::string_view session_token) const;

  // Binds one more identity to the session's user and revokes every session
  // of that user. ErrConflict when the identity belongs to another user,
  // when the user already has one of that method (a password identity the
  // user already holds included) or when the login name is tombstoned.
  void BindIdentity(const base::Context& ctx, std::string_view session_token,
                    std::string_view login_method, std::string_view code,
                    std::string_view login_name, std::string_view password) const;

  // Removes the identity of method `remove` from the session's user, proven
  // by any identity the user holds, and revokes every session of that user.
  // ErrConflict when it is not bound or no identity of an enabled method
  // would remain. Removing "password" frees the login name.
  void UnbindIdentity(const base::Context& ctx, std::string_view session_token,
                      std::string_view remove, std::string_view login_method, std::string_view code,
                      std::string_view login_name, std::string_view password) const;

  // Deletes the session's account, proven by any identity the user holds;
  // repeats under the same operation ID succeed without a second proof.
  void DeactivateWithProof(const base::Context& ctx, std::string_view session_token,
                           std::string_view operation_id, std::string_view login_method,
                           std::string_view code, std::string_view login_name,
                           std::string_view password) const;

 private:
  Service& service_;
};

}  // namespace velkin::app
