// The login entry, external logins (WeChat, TapTap), proofs of identity and
// the binding of login identities to a signed-in player.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/identity_proof.h"
#include "app/identity_provider.h"
#include "app/miniapp_exchange.h"
#include "app/password.h"
#include "app/service.h"
#include "app/session.h"
#include "base/business_errors.h"

namespace velkin::app {

namespace {

// Upper bound on a login code in bytes, checked by valid() together with emptiness, outer space
// and control characters.
constexpr std::size_t kMaxCodeBytes = 512;

// A code request carries exactly one usable code line and nothing of a
// password login. Checked before anything is counted or sent.
void check_code_request(std::string_view code, std::string_view login_name,
                        std::string_view password) {
  // A code login must leave login_name and password empty. Any of them set, or a code that is
  // empty, over 512 bytes, padded with outer space or holding CR, LF, tab or NUL, is
  // ErrInvalidRequest.
  if (!valid(code, kMaxCodeBytes) || !login_name.empty() || !password.empty()) {
    throw base::ErrInvalidRequest;
  }
}

// The subject behind an external method's code. The exchange runs before
// any transaction so that the platform's latency never holds the App's
// write lock.
std::string exchanged_subject(const Service& service, const base::Context& ctx,
                              std::string_view login_method, std::string_view code) {
  // admit runs before the provider is looked up or the code is sent, so a refusal there throws
  // before any platform call.
  service.admit(ctx, "oauth", login_method);
  const auto exchange = service.provider(login_method);
  // A null provider means the method is disabled or lacks a usable configuration or platform, so
  // the request is refused as a disabled method.
  if (!exchange) throw base::ErrMethodDisabled;
  return exchange->Exchange(ctx, code);
}

// Every session of the user ends; the player signs in again.
void revoke_sessions_tx(const base::Context& ctx, storage::Tx& tx, std::int64_t now_ms,
                        std::string_view app_user_id) {
  // Only sessions still open get revoked_at set, so earlier revocation times are kept.
  tx.exec(ctx, "UPDATE sessions SET revoked_at=? WHERE app_user_id=? AND revoked_at IS NULL",
          {now_ms, app_user_id});
}

// The only method names Authenticate and UnbindIdentity accept; anything else is ErrInvalidRequest
// before enablement is looked at.
bool known_method(std::string_view method) {
  return method == "password" || method == "wechat" || method == "taptap";
}

}  // namespace

// Resolves a method to its exchange: nothing when disabled, a provider registered in
// login_providers first, otherwise one made by NewMiniappExchange from the method's miniapp_login
// entry and platform description.
std::shared_ptr<IdentityProvider> Service::provider(std::string_view login_method) const {
  if (!enabled(login_method)) return nullptr;
  if (auto it = login_providers.find(std::string(login_method)); it != login_providers.end()) {
    return it->second;
  }
  const auto entry = app.miniapp_login.find(std::string(login_method));
  if (entry == app.miniapp_login.end()) return nullptr;
  const MiniappPlatform* platform = miniapp_platform(login_method);
  if (platform == nullptr) return nullptr;
  return NewMiniappExchange(*platform, entry->second.app_id, entry->second.secret);
}

// Unknown names are ErrInvalidRequest and disabled ones ErrMethodDisabled before any other check,
// so a disabled method never reaches Login or the code exchange.
Session Service::Authenticate(const base::Context& ctx, std::string_view login_method,
                              std::string_view code, std::string_view login_name,
                              std::string_view password) const {
  if (!known_method(login_method)) throw base::ErrInvalidRequest;
  if (!enabled(login_method)) throw base::ErrMethodDisabled;
  if (login_method == "password") {
    // A password login must not carry a code; the reverse case, a code login carrying a name or
    // password, is refused in check_code_request.
    if (!code.empty()) throw base::ErrInvalidRequest;
    return Login(ctx, login_name, password);
  }
  return authenticateExternal(ctx, login_method, code, login_name, password);
}

Session Service::authenticateExternal(const base::Context& ctx, std::string_view login_method,
                                      std::string_view code, std::string_view login_name,
                                      std::string_view password) const {
  // The request shape is checked before the exchange, so a malformed request never reaches admit
  // or the platform.
  check_code_request(code, login_name, password);
  const std::string subject = exchanged_subject(*this, ctx, login_method, code);
  return transaction(ctx, [&](storage::Tx& tx) {
    // Finds the user owning this method, issuer and subject, or creates one, in the same
    // transaction that opens the session.
    const User user = newIdentityWithIssuerTx(ctx, tx, login_method, issuer(login_method), subject);
    // A user who also has a password account keeps its sessions tied to that
    // password's version.
    const auto version =
        tx.query_row(ctx, "SELECT credential_version FROM password_accounts WHERE app_user_id=?",
                     {user.app_user_id});
    // Users without a password account get version 0.
    return sessionTx(ctx, tx, version ? (*version)[0].as_int() : 0, login_method, user);
  });
}

// Checks a proof of identity without writing anything. External methods return the exchanged
// subject with an empty hash. For a password, binding returns the normalised name and a fresh
// hash, leaving ownership of the name to the transaction. Otherwise the stored hash is matched and
// returned, so confirmProofTx can later detect a password change.
IdentityProof Service::verifiedProof(const base::Context& ctx, bool binding,
                                     std::string_view login_method, std::string_view code,
                                     std::string_view login_name, std::string_view password) const {
  if (!enabled(login_method)) throw base::ErrMethodDisabled;
  if (login_method != "password") {
    check_code_request(code, login_name, password);
    return {exchanged_subject(*this, ctx, login_method, code), ""};
  }

  // A malformed proof is a wrong proof: nothing tells the caller which part
  // was off.
  std::string name;
  try {
    name = normalizeLogin(login_name);
  } catch (const base::BusinessError&) {
    // A badly formed name becomes ErrInvalidCredentials, the same answer as a wrong password.
    throw base::ErrInvalidCredentials;
  }
  if (!password_length_ok(password) || !code.empty()) throw base::ErrInvalidCredentials;
  // admit is keyed by the normalised name, so "Alice" and "alice" share one entry.
  admit(ctx, "identity", name);
  if (binding) {
    // The new password is hashed under one of the App's gate slots; ErrPasswordBusy comes at once
    // when none is free.
    return {name, with_password_slot(password_share, [&] { return passwordHash(password); })};
  }

  const auto row =
      db->query_row(ctx, "SELECT password_hash FROM password_accounts WHERE login_name=?", {name});
  // An unknown name is matched against an empty text, which passwordMatches treats as malformed
  // while still running a full computation over a zero salt.
  std::string stored = row ? (*row)[0].as_text() : std::string();
  // Unknown names cost the same computation as wrong passwords.
  const bool matches =
      with_password_slot(password_share, [&] { return passwordMatches(password, stored); });
  // A wrong password and an unknown name give the same ErrInvalidCredentials.
  if (!matches || !row) throw base::ErrInvalidCredentials;
  // The stored hash travels in the proof and is compared again inside the change's transaction.
  return {std::move(name), std::move(stored)};
}

// Re-checks the proof inside the transaction: the identity must still belong to app_user_id, and
// for passwords the stored hash must still equal the one verified earlier.
void Service::confirmProofTx(const base::Context& ctx, storage::Tx& tx,
                             std::string_view app_user_id, std::string_view login_method,
                             const IdentityProof& proof) const {
  const auto owner = identityOwnerTx(ctx, tx, login_method, issuer(login_method), proof.subject);
  if (!owner || *owner != app_user_id) throw base::ErrInvalidCredentials;
  if (login_method != "password") return;
  // The password may have changed since it was checked.
  const auto stored = tx.query_row(
      ctx, "SELECT password_hash FROM password_accounts WHERE app_user_id=?", {app_user_id});
  // Each hash has a fresh random salt, so a password changed between the check and this
  // transaction leaves a different text and the proof fails.
  if (!stored || (*stored)[0].as_text() != proof.password_hash) throw base::ErrInvalidCredentials;
}

void Service::sameSessionUserTx(const base::Context& ctx, storage::Tx& tx,
                                std::string_view session_token,
                                std::string_view app_user_id) const {
  // The token must still be valid inside the transaction and name the user seen before it; a
  // session revoked in between is ErrInvalidSession.
  if (validSessionTx(ctx, tx, session_token) != app_user_id) throw base::ErrInvalidSession;
}

// Session and proof are checked first outside the transaction, since the proof can mean a platform
// call or an Argon2id run, then both are checked again inside it before change runs.
void Service::provenChange(const base::Context& ctx, std::string_view session_token,
                           std::string_view login_method, std::string_view code,
                           std::string_view login_name, std::string_view password,
                           const std::function<void(storage::Tx&, const std::string&)>& change,
                           const std::function<bool(storage::Tx&)>& done) const {
  const Session session = ValidateSession(ctx, session_token);
  const IdentityProof proof = verifiedProof(ctx, false, login_method, code, login_name, password);
  const std::string& user = session.user.app_user_id;
  transaction(ctx, [&](storage::Tx& tx) {
    // When done is given and returns true, the transaction ends with no checks and no change.
    if (done && done(tx)) return;
    sameSessionUserTx(ctx, tx, session_token, user);
    confirmProofTx(ctx, tx, user, login_method, proof);
    change(tx, user);
  });
}

std::vector<std::string> Service::IdentityMethods(const base::Context& ctx,
                                                  std::string_view session_token) const {
  // Lists only the session user's own methods, sorted by name, e.g. password then wechat.
  const Session session = ValidateSession(ctx, session_token);
  std::vector<std::string> methods;
  for (const auto& row : db->query(
           ctx,
           "SELECT login_method FROM login_identities WHERE app_user_id=? ORDER BY login_method",
           {session.user.app_user_id})) {
    methods.push_back(row[0].as_text());
  }
  return methods;
}

void Service::BindIdentity(const base::Context& ctx, std::string_view session_token,
                           std::string_view login_method, std::string_view code,
                           std::string_view login_name, std::string_view password) const {
  // For a password, the proof only shows that name and password are well formed and yields a hash;
  // whether the name is free is decided in the transaction.
  const Session session = ValidateSession(ctx, session_token);
  const bool is_password = login_method == "password";
  const IdentityProof proof =
      verifiedProof(ctx, is_password, login_method, code, login_name, password);
  const std::string& user = session.user.app_user_id;
  transaction(ctx, [&](storage::Tx& tx) {
    sameSessionUserTx(ctx, tx, session_token, user);
    const std::string method_issuer = issuer(login_method);
    // An identity already held is ErrConflict when another user owns it, or when it is the
    // caller's own login name.
    if (const auto owner = identityOwnerTx(ctx, tx, login_method, method_issuer, proof.subject)) {
      // Binding a mini-program identity again is harmless. The same login
      // name again would report a password change that never happens.
      if (*owner == user && !is_password) return;
      throw base::ErrConflict;
    }
    // One identity per method per user: a second wechat or password binding is ErrConflict.
    if (tx.query_row(ctx,
                     "SELECT COUNT(*) FROM login_identities WHERE app_user_id=? AND login_method=?",
                     {user, login_method})
            .value()[0]
            .as_int() > 0) {
      throw base::ErrConflict;
    }
    // One timestamp serves both the new identity row and the session revocation.
    const std::int64_t now_ms = now->now_millis();
    tx.exec(ctx,
            "INSERT INTO "
            "login_identities(app_id,platform,login_method,issuer,subject_hash,app_user_id,created_"
            "at) VALUES(?,'app',?,?,?,?,?)",
            {app.id, login_method, method_issuer, hash(proof.subject), user, now_ms});
    if (is_password) {
      // Login names recorded in login_tombstones, matched by their hash, cannot be bound again.
      if (tx.query_row(ctx, "SELECT COUNT(*) FROM login_tombstones WHERE login_hash=?",
                       {hash(proof.subject)})
              .value()[0]
              .as_int() > 0) {
        throw base::ErrConflict;
      }
      // A new password account starts at credential_version 1.
      tx.exec(ctx,
              "INSERT INTO "
              "password_accounts(login_name,app_user_id,password_hash,credential_version) "
              "VALUES(?,?,?,1)",
              {proof.subject, user, proof.password_hash});
    }
    // Every session of the user ends after a binding, including the one that made it.
    revoke_sessions_tx(ctx, tx, now_ms, user);
  });
}

// remove names the method to drop, while login_method and its fields are the proof, which may
// belong to a different method than the one removed.
void Service::UnbindIdentity(const base::Context& ctx, std::string_view session_token,
                             std::string_view remove, std::string_view login_method,
                             std::string_view code, std::string_view login_name,
                             std::string_view password) const {
  if (!known_method(remove)) throw base::ErrInvalidRequest;
  provenChange(
      ctx, session_token, login_method, code, login_name, password,
      [&](storage::Tx& tx, const std::string& user) {
        bool bound = false;
        // Only other identities whose method is still enabled count. For example, with password
        // and wechat bound and wechat disabled, removing password leaves others_usable at 0 and
        // gives ErrConflict.
        int others_usable = 0;
        for (const auto& row : tx.query(
                 ctx, "SELECT login_method FROM login_identities WHERE app_user_id=?", {user})) {
          const std::string& method = row[0].as_text();
          if (method == remove) {
            bound = true;
          } else if (enabled(method)) {
            ++others_usable;
          }
        }
        // The player must keep a way to sign in.
        if (!bound || others_usable < 1) throw base::ErrConflict;
        tx.exec(ctx, "DELETE FROM login_identities WHERE app_user_id=? AND login_method=?",
                {user, remove});
        // No tombstone: the login name becomes free again.
        if (remove == "password") {
          tx.exec(ctx, "DELETE FROM password_accounts WHERE app_user_id=?", {user});
        }
        // As with binding, every session of the user ends.
        revoke_sessions_tx(ctx, tx, now->now_millis(), user);
      });
}

}  // namespace velkin::app
