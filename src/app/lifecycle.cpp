/*
 * Records account state changes (disable, delete, enable, revoke) in account_operations under
 * their operation ID, together with a digest of user, action and reason, so a repeat with the same
 * content succeeds without effect and other content under that ID is ErrConflict. ManageAccount
 * runs accountOpTx in a transaction of its own and then reads the resulting status. RevokeAll and
 * Deactivate first ask whether this session's token already completed the same operation, then
 * validate the session inside a transaction and hand its user to accountOpTx. Deactivate checks
 * the password outside the transaction and requires the stored hash to be unchanged inside it.
 */
#include <string>

#include "app/account_status.h"
#include "app/password.h"
#include "app/service.h"
#include "app/session.h"
#include "base/business_errors.h"
#include "base/json_writer.h"
#include "base/nul.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

// Upper bound in bytes handed to valid() for the reason text.
constexpr std::size_t kReasonMaxBytes = 256;
// Session tokens are exactly this long; any other length is refused before the store is read.
constexpr std::size_t kTokenLength = 64;

// hash of ["user","action","reason"] in the system's JSON form, so that a
// repeat is recognised by content.
std::string operation_digest(std::string_view user, std::string_view action,
                             std::string_view reason) {
  // For example, user "u1", action "disable" and reason "spam" hash the array
  // ["u1","disable","spam"], so the same ID reused for another user gives another digest and
  // conflicts.
  base::json::Writer w;
  w.begin_array().string(user).string(action).string(reason).end_array();
  return hash(w.str());
}

// The state an action leads to from `state`; empty for an unknown action.
std::string next_state(std::string_view action, const std::string& state) {
  if (action == "disable") return "disabled";
  if (action == "delete") return "deleted";
  if (action == "enable") return "active";
  if (action == "revoke") return state;
  return "";
}

// The self-service repeat test's reading, on the store or in a transaction.
bool recorded_self(const base::Context& ctx, storage::Executor& ex, std::string_view session_token,
                   std::string_view operation_id, std::string_view action) {
  // The session row only has to exist: the operation itself revoked it.
  return ex.query_row(ctx,
                      "SELECT COUNT(*) FROM account_operations a JOIN sessions s ON "
                      "s.app_user_id=a.app_user_id WHERE a.operation_id=? AND a.action=? AND "
                      "s.token_hash=?",
                      {operation_id, action, hash(session_token)})
             .value()[0]
             .as_int() == 1;
}

}  // namespace

void Service::accountOpTx(const base::Context& ctx, storage::Tx& tx, std::string_view app_user_id,
                          std::string_view action, std::string_view operation_id,
                          std::string_view reason) const {
  // Format checks come before any read, so a malformed request is refused even when it repeats a
  // recorded ID.
  if (!config::is_operation_id(operation_id) || !valid(reason, kReasonMaxBytes)) {
    throw base::ErrInvalidRequest;
  }
  const std::string digest = operation_digest(app_user_id, action, reason);
  // The repeat test comes first, so a repeat succeeds whatever happened to
  // the user since.
  if (auto done = tx.query_row(ctx, "SELECT digest FROM account_operations WHERE operation_id=?",
                               {operation_id})) {
    // Same digest: the recorded operation is this one, and nothing is changed again.
    if ((*done)[0].as_text() == digest) return;
    throw base::ErrConflict;
  }
  // An ID holding a NUL byte is answered as not found without being sent to the store.
  if (base::has_nul(app_user_id)) throw base::ErrNotFound;
  auto user = tx.query_row(ctx, "SELECT state FROM users WHERE app_user_id=?", {app_user_id});
  if (!user) throw base::ErrNotFound;
  const std::string state = (*user)[0].as_text();
  // A deleted user accepts only delete and revoke; enable and disable are refused, so deletion is
  // not undone through this path.
  if (state == "deleted" && action != "delete" && action != "revoke")
    throw base::ErrAccountInactive;
  const std::string next = next_state(action, state);
  if (next.empty()) throw base::ErrInvalidRequest;

  // One timestamp serves both the session revocations and the operation record.
  const std::int64_t now_ms = now->now_millis();
  // Every action bumps session_epoch; sessions stored with the old epoch then fail the epoch match
  // in ValidateSession and validSessionTx.
  tx.exec(ctx, "UPDATE users SET state=?,session_epoch=session_epoch+1 WHERE app_user_id=?",
          {next, app_user_id});
  tx.exec(ctx, "UPDATE sessions SET revoked_at=? WHERE app_user_id=? AND revoked_at IS NULL",
          {now_ms, app_user_id});
  // Deletion tombstones the hash of the login name, which Register checks, so the name stays
  // taken; an existing tombstone for that hash is left as it is.
  if (action == "delete") {
    if (auto account = tx.query_row(
            ctx, "SELECT login_name FROM password_accounts WHERE app_user_id=?", {app_user_id})) {
      tx.exec(ctx,
              "INSERT INTO login_tombstones(login_hash,app_user_id) VALUES(?,?) ON CONFLICT DO "
              "NOTHING",
              {hash((*account)[0].as_text()), app_user_id});
    }
    tx.exec(ctx, "DELETE FROM password_accounts WHERE app_user_id=?", {app_user_id});
  }
  // The record is written last, only after every change above has succeeded.
  tx.exec(ctx,
          "INSERT INTO account_operations(operation_id,app_user_id,digest,action,reason,created_"
          "at) VALUES(?,?,?,?,?,?)",
          {operation_id, app_user_id, digest, action, reason, now_ms});
}

AccountStatus Service::Account(const base::Context& ctx, std::string_view app_user_id) const {
  if (base::has_nul(app_user_id)) throw base::ErrNotFound;
  auto row = db->query_row(ctx,
                           "SELECT app_user_id,state,session_epoch FROM users WHERE "
                           "app_user_id=?",
                           {app_user_id});
  if (!row) throw base::ErrNotFound;
  return AccountStatus{(*row)[0].as_text(), (*row)[1].as_text(), (*row)[2].as_int()};
}

// The status is read after the transaction ends, so it may also reflect changes made by others
// since then.
AccountStatus Service::ManageAccount(const base::Context& ctx, std::string_view app_user_id,
                                     std::string_view action, std::string_view operation_id,
                                     std::string_view reason) const {
  transaction(ctx, [&](storage::Tx& tx) {
    accountOpTx(ctx, tx, app_user_id, action, operation_id, reason);
  });
  return Account(ctx, app_user_id);
}

bool Service::completedSelf(const base::Context& ctx, std::string_view session_token,
                            std::string_view operation_id, std::string_view action) const {
  // These checks run before the store is read, so completedSelf can throw ErrInvalidRequest even
  // on a repeat.
  if (session_token.size() != kTokenLength || !config::is_operation_id(operation_id)) {
    throw base::ErrInvalidRequest;
  }
  return recorded_self(ctx, *db, session_token, operation_id, action);
}

bool Service::completedSelfTx(const base::Context& ctx, storage::Tx& tx,
                              std::string_view session_token, std::string_view operation_id,
                              std::string_view action) const {
  return recorded_self(ctx, tx, session_token, operation_id, action);
}

// Only these two refusals are reconsidered: a finished identical request revokes the session
// (invalid session) and, for delete, removes the password account (invalid credentials).
bool Service::finishedMeanwhile(const base::Context& ctx, const base::BusinessError& refusal,
                                std::string_view session_token, std::string_view operation_id,
                                std::string_view action) const {
  return (refusal == base::ErrInvalidSession || refusal == base::ErrInvalidCredentials) &&
         completedSelf(ctx, session_token, operation_id, action);
}

void Service::RevokeAll(const base::Context& ctx, std::string_view session_token,
                        std::string_view operation_id) const {
  // A recorded repeat returns at once, without touching the session or the transaction.
  if (completedSelf(ctx, session_token, operation_id, "revoke")) return;
  transaction(ctx, [&](storage::Tx& tx) {
    // An identical request may have finished since the test above, revoking
    // the session checked next: its answer is this one's.
    if (completedSelfTx(ctx, tx, session_token, operation_id, "revoke")) return;
    const std::string user_id = validSessionTx(ctx, tx, session_token);
    // The fixed reason keeps the digest identical for every repeat of this request.
    accountOpTx(ctx, tx, user_id, "revoke", operation_id, "self logout all");
  });
}

void Service::Deactivate(const base::Context& ctx, std::string_view session_token,
                         std::string_view password, std::string_view operation_id) const {
  // The repeat test precedes the password length check, so a finished deletion answers success
  // whatever password accompanies the repeat.
  if (completedSelf(ctx, session_token, operation_id, "delete")) return;
  if (!password_length_ok(password) || !config::is_operation_id(operation_id)) {
    throw base::ErrInvalidRequest;
  }
  static constexpr std::string_view kStoredHash =
      "SELECT password_hash FROM password_accounts WHERE app_user_id=?";
  refuse_when_gate_full(password_share);
  std::string checked;
  try {
    const Session session = ValidateSession(ctx, session_token);
    // Counts against the same "change" admission as ChangePassword for this user.
    admit(ctx, "change", session.user.app_user_id);
    auto stored = db->query_row(ctx, kStoredHash, {session.user.app_user_id});
    if (!stored) throw base::ErrInvalidCredentials;
    checked = (*stored)[0].as_text();
    // The expensive comparison runs outside the transaction; the hash it compared against is kept
    // for the recheck.
    if (!with_password_slot(password_share, [&] { return passwordMatches(password, checked); })) {
      throw base::ErrInvalidCredentials;
    }
  } catch (const base::BusinessError& refusal) {
    // A refusal that an identical finished deletion explains becomes success; any other is
    // rethrown unchanged.
    if (finishedMeanwhile(ctx, refusal, session_token, operation_id, "delete")) return;
    throw;
  }

  transaction(ctx, [&](storage::Tx& tx) {
    // Second repeat test, now under the transaction, for a request that finished after the one at
    // the top.
    if (completedSelfTx(ctx, tx, session_token, operation_id, "delete")) return;
    const std::string user_id = validSessionTx(ctx, tx, session_token);
    auto current = tx.query_row(ctx, kStoredHash, {user_id});
    // The password was checked outside the transaction: it must not have
    // changed or gone since.
    if (!current || (*current)[0].as_text() != checked) throw base::ErrInvalidCredentials;
    accountOpTx(ctx, tx, user_id, "delete", operation_id, "self account deletion");
  });
}

}  // namespace velkin::app
