/*
 * Password registration, login, password change, session validation, logout and session creation.
 * Sessions are stored by token hash with an expiry, a credential version, the user's session epoch
 * and a login method; a session is valid only while it is unrevoked, unexpired, its user is
 * active, its epoch and credential version match the current ones and its method is enabled.
 * Password hashing and matching run outside transactions in a password slot; the transaction that
 * follows re-reads what the check relied on and refuses if anything has changed.
 */
#include <chrono>
#include <string>

#include "app/password.h"
#include "app/service.h"
#include "app/session.h"
#include "base/business_errors.h"
#include "base/errors.h"

namespace velkin::app {

namespace {

constexpr std::size_t kTokenLength = 64;

// Converts stored milliseconds since the Unix epoch into a time point.
std::chrono::system_clock::time_point from_millis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Fills only the user's ID, app and login name.
User named_user(std::string app_user_id, const std::string& app_id, std::string login_name) {
  User user;
  user.app_user_id = std::move(app_user_id);
  user.app_id = app_id;
  user.login_name = std::move(login_name);
  return user;
}

// The normalised name, after the checks Register and Login share.
std::string checked_login(const Service& service, std::string_view login_name,
                          std::string_view password) {
  // The method check comes first, so a disabled method answers ErrMethodDisabled even for a
  // malformed password.
  if (!service.enabled("password")) throw base::ErrMethodDisabled;
  std::string name = normalizeLogin(login_name);
  if (!password_length_ok(password)) throw base::ErrInvalidRequest;
  return name;
}

}  // namespace

Session Service::Register(const base::Context& ctx, std::string_view login_name,
                          std::string_view password) const {
  const std::string name = checked_login(*this, login_name, password);
  refuse_when_gate_full(password_share);
  admit(ctx, "register", name);
  const std::string encoded =
      with_password_slot(password_share, [&] { return passwordHash(password); });
  return transaction(ctx, [&](storage::Tx& tx) {
    // A tombstoned hash from a deleted account takes the name just as a live account does; both
    // answer ErrLoginNameTaken.
    if (tx.query_row(ctx, "SELECT COUNT(*) FROM login_tombstones WHERE login_hash=?", {hash(name)})
                .value()[0]
                .as_int() > 0 ||
        tx.query_row(ctx, "SELECT COUNT(*) FROM password_accounts WHERE login_name=?", {name})
                .value()[0]
                .as_int() > 0) {
      throw base::ErrLoginNameTaken;
    }
    const User user = newIdentityTx(ctx, tx, "password-login", name);
    tx.exec(ctx,
            "INSERT INTO password_accounts(login_name,app_user_id,password_hash,credential_"
            "version) VALUES(?,?,?,1)",
            {name, user.app_user_id, encoded});
    // Version 1 matches the row just inserted; with a nonzero version and no explicit method the
    // session is "password".
    return sessionTx(ctx, tx, 1, {}, named_user(user.app_user_id, app.id, name));
  });
}

Session Service::Login(const base::Context& ctx, std::string_view login_name,
                       std::string_view password) const {
  const std::string name = checked_login(*this, login_name, password);
  refuse_when_gate_full(password_share);
  admit(ctx, "login", name);
  auto account = db->query_row(ctx,
                               "SELECT p.app_user_id,p.password_hash,p.credential_version,u."
                               "session_epoch FROM password_accounts p JOIN users u ON "
                               "u.app_user_id=p.app_user_id WHERE p.login_name=?",
                               {name});
  // An unknown name costs the same computation as a wrong password.
  const bool matches = with_password_slot(password_share, [&] {
    // An unknown name is matched against an empty hash, so the same work is done before the common
    // refusal.
    return passwordMatches(password, account ? (*account)[1].as_text() : "");
  });
  if (!account || !matches) throw base::ErrInvalidCredentials;
  const std::string user_id = (*account)[0].as_text();
  const std::string checked_hash = (*account)[1].as_text();
  const std::int64_t version = (*account)[2].as_int();
  const std::int64_t epoch = (*account)[3].as_int();

  return transaction(ctx, [&](storage::Tx& tx) {
    // The check ran outside the transaction: refuse if anything it relied on
    // has changed since.
    auto current = tx.query_row(
        ctx, "SELECT password_hash,credential_version FROM password_accounts WHERE login_name=?",
        {name});
    auto user = tx.query_row(ctx, "SELECT session_epoch FROM users WHERE app_user_id=?", {user_id});
    // Any change to hash, credential version or session epoch since the check (a password change,
    // a disable or a delete) refuses the login.
    if (!current || !user || (*current)[0].as_text() != checked_hash ||
        (*current)[1].as_int() != version || (*user)[0].as_int() != epoch) {
      throw base::ErrInvalidCredentials;
    }
    // A successful login clears the login rate bucket of this name.
    tx.exec(ctx, "DELETE FROM auth_buckets WHERE bucket=?", {"login:" + hash(name)});
    // The session carries the credential version that was checked, so a later password change
    // invalidates it.
    return sessionTx(ctx, tx, version, {}, named_user(user_id, app.id, name));
  });
}

void Service::ChangePassword(const base::Context& ctx, std::string_view session_token,
                             std::string_view old_password, std::string_view new_password) const {
  if (!password_length_ok(old_password) || !password_length_ok(new_password)) {
    throw base::ErrInvalidRequest;
  }
  refuse_when_gate_full(password_share);
  const Session session = ValidateSession(ctx, session_token);
  const std::string& user_id = session.user.app_user_id;
  admit(ctx, "change", user_id);
  auto account = db->query_row(
      ctx, "SELECT password_hash,credential_version FROM password_accounts WHERE app_user_id=?",
      {user_id});
  // An account without a password row still does one match computation before the same refusal a
  // wrong old password gets.
  if (!account) {
    with_password_slot(password_share, [&] { passwordMatches(old_password, ""); });
    throw base::ErrInvalidCredentials;
  }
  const std::string old_hash = (*account)[0].as_text();
  const std::int64_t version = (*account)[1].as_int();
  // Matching and hashing share one slot; a mismatch throws from inside it, so no new hash is
  // computed.
  const std::string new_hash = with_password_slot(password_share, [&] {
    if (!passwordMatches(old_password, old_hash)) throw base::ErrInvalidCredentials;
    return passwordHash(new_password);
  });

  transaction(ctx, [&](storage::Tx& tx) {
    if (validSessionTx(ctx, tx, session_token) != user_id) throw base::ErrInvalidSession;
    const std::int64_t now_ms = now->now_millis();
    // Pins the session to the credential version read before hashing; validSessionTx alone
    // compares only with the current version.
    if (tx.query_row(ctx,
                     "SELECT COUNT(*) FROM sessions WHERE token_hash=? AND app_user_id=? AND "
                     "credential_version=? AND revoked_at IS NULL AND expires_at>?",
                     {hash(session_token), user_id, version, now_ms})
            .value()[0]
            .as_int() != 1) {
      throw base::ErrInvalidSession;
    }
    // Conditioned on the hash and version that were checked.
    if (tx.exec(ctx,
                "UPDATE password_accounts SET password_hash=?,credential_version=credential_"
                "version+1 WHERE app_user_id=? AND credential_version=? AND password_hash=?",
                {new_hash, user_id, version, old_hash}) != 1) {
      throw base::ErrInvalidCredentials;
    }
    // Every open session, the current one included, is revoked, so the caller must log in again.
    tx.exec(ctx, "UPDATE sessions SET revoked_at=? WHERE app_user_id=? AND revoked_at IS NULL",
            {now_ms, user_id});
    tx.exec(ctx, "DELETE FROM auth_buckets WHERE bucket IN (?,?)",
            {"login:" + hash(session.user.login_name), "change:" + hash(user_id)});
  });
}

Session Service::ValidateSession(const base::Context& ctx, std::string_view session_token) const {
  if (session_token.size() != kTokenLength) throw base::ErrInvalidSession;
  auto row = db->query_row(
      ctx,
      "SELECT s.app_user_id,s.expires_at,COALESCE(p.login_name,''),s.credential_version,"
      "COALESCE(p.credential_version,0),s.login_method FROM sessions s JOIN users u ON "
      "u.app_user_id=s.app_user_id LEFT JOIN password_accounts p ON p.app_user_id=s.app_user_id "
      "WHERE u.state='active' AND s.session_epoch=u.session_epoch AND s.token_hash=? AND "
      "s.revoked_at IS NULL AND s.expires_at>?",
      {hash(session_token), now->now_millis()});
  if (!row) throw base::ErrInvalidSession;
  const storage::Row& r = *row;
  // A session from before a password change fails here: created with version 1, the account now
  // holds 2. Accounts without a password row read 0 on both sides.
  if (r[3].as_int() != r[4].as_int() || !enabled(r[5].as_text())) throw base::ErrInvalidSession;
  Session session;
  session.login_method = r[5].as_text();
  session.user = named_user(r[0].as_text(), app.id, r[2].as_text());
  session.expires_at = from_millis(r[1].as_int());
  return session;
}

void Service::Logout(const base::Context& ctx, std::string_view session_token) const {
  // An unknown or already revoked token changes no row and is not reported.
  if (session_token.size() != kTokenLength) throw base::ErrInvalidSession;
  db->exec(ctx, "UPDATE sessions SET revoked_at=? WHERE token_hash=? AND revoked_at IS NULL",
           {now->now_millis(), hash(session_token)});
}

Session Service::sessionTx(const base::Context& ctx, storage::Tx& tx,
                           std::int64_t credential_version, std::string_view login_method,
                           const User& user) const {
  activeTx(ctx, tx, user.app_user_id);
  const std::int64_t epoch =
      tx.query_row(ctx, "SELECT session_epoch FROM users WHERE app_user_id=?", {user.app_user_id})
          .value()[0]
          .as_int();
  // The token is returned to the caller once; only its hash is stored.
  const std::string token = randomID() + randomID();
  std::string method = "password";
  // Version 0 marks a login without a password account: the method is the player's alphabetically
  // first login identity, and a player with none fails with base::Error.
  if (credential_version == 0) {
    auto first = tx.query_row(
        ctx,
        "SELECT login_method FROM login_identities WHERE app_user_id=? ORDER BY login_method "
        "LIMIT 1",
        {user.app_user_id});
    if (!first) throw base::Error("sql: no rows in result set");
    method = (*first)[0].as_text();
  }
  // An explicit method given by the caller overrides both defaults.
  if (!login_method.empty()) method = login_method;

  const auto opened = now->now();
  const auto expires = opened + std::chrono::hours(app.session_hours);
  const std::int64_t opened_ms = unixMillis(opened);
  // Expired sessions of every user are removed each time a session is opened.
  tx.exec(ctx, "DELETE FROM sessions WHERE expires_at<=?", {opened_ms});
  tx.exec(ctx,
          "INSERT INTO "
          "sessions(token_hash,app_user_id,expires_at,created_at,credential_version,session_"
          "epoch,login_method) VALUES(?,?,?,?,?,?,?)",
          {hash(token), user.app_user_id, unixMillis(expires), opened_ms, credential_version, epoch,
           method});
  Session session;
  session.login_method = std::move(method);
  session.user = user;
  session.token = token;
  session.expires_at = expires;
  return session;
}

// The same validity rules as ValidateSession, applied in SQL inside the caller's transaction,
// returning only the user ID.
std::string Service::validSessionTx(const base::Context& ctx, storage::Tx& tx,
                                    std::string_view session_token) const {
  auto row = tx.query_row(
      ctx,
      "SELECT u.app_user_id,s.login_method FROM sessions s JOIN users u ON "
      "u.app_user_id=s.app_user_id LEFT JOIN password_accounts p ON p.app_user_id=u.app_user_id "
      "WHERE s.token_hash=? AND s.revoked_at IS NULL AND s.expires_at>? AND u.state='active' AND "
      "s.session_epoch=u.session_epoch AND s.credential_version=COALESCE(p.credential_version,0)",
      {hash(session_token), now->now_millis()});
  if (!row || !enabled((*row)[1].as_text())) throw base::ErrInvalidSession;
  return (*row)[0].as_text();
}

}  // namespace velkin::app
