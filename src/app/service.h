#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/accounts/accounts.h"
#include "app/ads/ads.h"
#include "app/delivery/delivery.h"
#include "app/ledger/ledger.h"
#include "app/password.h"
#include "app/promotions/promotions.h"
#include "app/user_id.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/incidents.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "events/outbox.h"
#include "net/http_client.h"
#include "storage/store.h"

namespace velkin::app {

// An external identity exchange (WeChat, TapTap); defined with the external
// logins.
class IdentityProvider;
struct Session;
struct AccountStatus;
struct IdentityProof;
struct EntitlementOperation;
struct Balance;
struct AdContext;
struct ReportStatus;
struct Claim;

// A player account as every account operation reports it.
struct User {
  std::string platform = "app";
  std::string app_user_id;
  std::string app_id;
  // The normalised login name when the user has a password account and the
  // operation knows it; empty otherwise.
  std::string login_name;

  friend bool operator==(const User&, const User&) = default;
};

// {"platform","appUserId","appId","loginName"} in that order; loginName is
// left out when empty.
void write_json(base::json::Writer& w, const User& user);

// 16 bytes from the secure random source as 32 lower-case hexadecimal
// digits; throws base::Error when the source fails. Thread-safe.
std::string randomID();

// SHA-256 of the bytes exactly as given, as 64 lower-case hexadecimal digits.
// Secrets and names are stored only in this form. Thread-safe.
std::string hash(std::string_view text);

// Whether `text` is one usable line: not empty, at most `max_bytes` bytes, no
// leading or trailing Unicode white space and no CR, LF, tab or NUL anywhere
// (see base::has_nul).
bool valid(std::string_view text, std::size_t max_bytes);

// A point in time as stored: Unix milliseconds, the sub-millisecond part
// dropped (rounded down).
std::int64_t unixMillis(std::chrono::system_clock::time_point t);

// The UTC time of a stored millisecond value; nullopt for NULL.
std::optional<std::chrono::system_clock::time_point> nullableTime(
    std::optional<std::int64_t> unix_millis);

// The outbox of one App by state: business events and ad report versions.
struct SyncStatus {
  std::map<std::string, std::int64_t> events;
  std::map<std::string, std::int64_t> advertisements;
};

// The business service of one App: the state its concerns share and one
// object per concern (accounts, ledger, ads, promotions, delivery) that
// callers go through. The tenant host builds one per App, runs BindPrefix,
// then shares it between the App's handlers and workers for good.
//
// Thread safety: the fields are set before the service is shared and only
// read afterwards, apart from the gate slots held (atomic) and the pull
// state (guarded by `pull_mu`); every member may then be called from any
// thread. Members ending in Tx share the caller's transaction and its rule.
class Service {
 public:
  // `db` is the opened App store; the tenant shares its ownership and closes
  // it. The generator is NewUserID, no provider is substituted and the
  // platform client is the standard one.
  Service(std::shared_ptr<storage::Db> db, config::App app,
          std::shared_ptr<const base::Clock> now = base::system_clock());

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One object per concern; callers reach every operation through them
  // (service.ledger.Grant, service.delivery.Deliver, ...).
  Accounts accounts{*this};
  Ledger ledger{*this};
  Ads ads{*this};
  Promotions promotions{*this};
  Delivery delivery{*this};

  // Substitutes for the standard external identity providers, by login
  // method. Empty in normal operation.
  std::map<std::string, std::shared_ptr<IdentityProvider>> login_providers;
  const std::shared_ptr<storage::Db> db;
  // As loaded and checked; never changed.
  const config::App app;
  // Every time stamp the service stores, compares or returns comes from here.
  const std::shared_ptr<const base::Clock> now;
  // The client of every call to the promotion platform: 10 seconds per
  // exchange unless replaced before the service is shared.
  std::shared_ptr<const net::Client> client;
  // Serialises promotion-code pulls and guards the two fields after it.
  std::mutex pull_mu;
  std::int64_t pull_cursor = 0;
  std::chrono::system_clock::time_point next_pull{};
  UserIDGenerator generate = NewUserID;
  // The App's hold on the process's password gate; its limit is set by the
  // host before the service is shared.
  mutable PasswordShare password_share;
  // Where failures without a business answer are counted: the host's sink,
  // set before the service is shared; a private one otherwise.
  std::shared_ptr<base::Incidents> incidents;

  // Runs `body(tx)` in one transaction and returns its result. The first
  // statement writes the store's binding row so that the App's transactions
  // queue behind each other from the start instead of failing on a lock
  // upgrade; it and the opening go with the body's first statement where the
  // store can (one round trip fewer each). Commits when the body returns;
  // when anything throws, nothing of it remains and the exception (a
  // business error included) reaches the caller unchanged. No retry.
  template <class F>
  auto transaction(const base::Context& ctx, F&& body) const
      -> std::invoke_result_t<F&, storage::Tx&> {
    return storage::with_transaction(
        *db, ctx, storage::TxOptions{.defer_open = true},
        [&](storage::Tx& tx) -> std::invoke_result_t<F&, storage::Tx&> {
          tx.exec_deferred(ctx, {std::string(kLockStatement), {}});
          return body(tx);
        });
  }

  // The usable login methods in ascending byte order: "password" always, and
  // "wechat"/"taptap" when configured with a mini-program app ID, scene
  // "miniapp" and a secret. An empty configured list means password only.
  std::vector<std::string> EnabledMethods() const;
  bool enabled(std::string_view method) const;
  // "local-password" for password, the mini-program app ID for an external
  // method, empty for anything else.
  std::string issuer(std::string_view method) const;

  // The user who owns the identity (method, issuer, subject), created with a
  // fresh user ID when the identity is new. Binds the prefix first. Throws
  // ErrInvalidRequest for an unknown method, ErrNotFound/ErrAccountInactive
  // when the owner is missing or not active, base::Error "user ID collision
  // retry exhausted" after 32 taken IDs.
  User newIdentityWithIssuerTx(const base::Context& ctx, storage::Tx& tx, std::string_view method,
                               std::string_view issuer, std::string_view subject) const;
  // Registration's entry: kind "password-login" is the local password
  // identity; any other kind is ErrInvalidRequest.
  User newIdentityTx(const base::Context& ctx, storage::Tx& tx, std::string_view kind,
                     std::string_view subject) const;

  // Binds the store to the configured prefix and enabled issuers for good,
  // all or nothing. Throws ErrInvalidRequest for a malformed prefix and
  // base::Error "App user ID prefix cannot be rebound" / "authentication
  // issuer cannot be rebound" when the store is bound to other values.
  void BindPrefix(const base::Context& ctx) const;
  void bindPrefixTx(const base::Context& ctx, storage::Tx& tx) const;
  // Only enabled external methods are bound or checked, so leaving a method
  // out keeps its old binding untouched.
  void bindLoginIssuersTx(const base::Context& ctx, storage::Tx& tx) const;

  // Passes when the user exists and is "active"; ErrNotFound when missing,
  // ErrAccountInactive otherwise.
  void activeTx(const base::Context& ctx, storage::Tx& tx, std::string_view app_user_id) const;
  // activeTx's statement, for a batch; and its verdict on the rows it gave.
  static storage::Statement activeStatement(std::string_view app_user_id);
  static void requireActive(const storage::Rows& state);
  // As activeTx, but a user of another App is ErrNotFound too.
  void user(const base::Context& ctx, storage::Tx& tx, std::string_view app_user_id) const;

  // --- attempt limits ---

  // Counts one attempt of `kind` ("register", "login", "change", "identity",
  // "oauth") for `subject` in the App's attempt buckets, in a transaction of
  // its own committed before returning. Throws ErrAuthRateLimited, counting
  // nothing, when a bucket is full. Only digests of subjects are stored.
  void admit(const base::Context& ctx, std::string_view kind, std::string_view subject) const;

  // --- password accounts and sessions ---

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

  // Opens a session for the active user `user` under credential version
  // `credential_version` and returns it with its token. An empty
  // `login_method` means "password", or the user's first identity method
  // when the credential version is 0. Removes every expired session of the
  // App on the way.
  Session sessionTx(const base::Context& ctx, storage::Tx& tx, std::int64_t credential_version,
                    std::string_view login_method, const User& user) const;
  // The user ID of a session that is still valid inside `tx`; throws
  // ErrInvalidSession otherwise. Callers have checked the token's length.
  std::string validSessionTx(const base::Context& ctx, storage::Tx& tx,
                             std::string_view session_token) const;

  // The login entry: "password" goes to Login, "wechat" and "taptap"
  // exchange the mini-program code. ErrInvalidRequest for an unknown method
  // or a password login that carries a code, ErrMethodDisabled for a method
  // that is not enabled.
  Session Authenticate(const base::Context& ctx, std::string_view login_method,
                       std::string_view code, std::string_view login_name,
                       std::string_view password) const;

  // --- account lifecycle ---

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
  // The account operation itself, recorded under `operation_id`: a repeat
  // with the same content changes nothing, other content is ErrConflict.
  // Every accepted action raises the session epoch and revokes the user's
  // sessions.
  void accountOpTx(const base::Context& ctx, storage::Tx& tx, std::string_view app_user_id,
                   std::string_view action, std::string_view operation_id,
                   std::string_view reason) const;
  // Whether the session's user already ran self-service `action` under
  // `operation_id`; the session row only has to exist. ErrInvalidRequest for
  // a malformed token or operation ID.
  bool completedSelf(const base::Context& ctx, std::string_view session_token,
                     std::string_view operation_id, std::string_view action) const;
  // completedSelf's reading inside the operation's own transaction, before
  // its session check: an identical request that finished meanwhile has
  // revoked that session, and its answer is the retry's.
  bool completedSelfTx(const base::Context& ctx, storage::Tx& tx, std::string_view session_token,
                       std::string_view operation_id, std::string_view action) const;
  // Whether `refusal`, met before the transaction, is what an identical
  // request that finished meanwhile causes (its session revoked, its
  // password account gone) and that request is recorded: the retry then
  // answers as it did.
  bool finishedMeanwhile(const base::Context& ctx, const base::BusinessError& refusal,
                         std::string_view session_token, std::string_view operation_id,
                         std::string_view action) const;

  // --- external logins and identities ---

  // The code exchange of an enabled external method: the substitute in
  // login_providers when there is one, else a new Wechat or TapTap for the
  // method's mini-program. nullptr for a method that is not enabled or has
  // no exchange ("password").
  std::shared_ptr<IdentityProvider> provider(std::string_view login_method) const;
  // Proves, before a sensitive change, that the caller controls the identity
  // (login method, code or login name and password). For a password that is
  // about to be bound (`binding`), the proof carries the new hash. Runs no
  // transaction of its own except the attempt count; the caller confirms the
  // proof inside its transaction.
  IdentityProof verifiedProof(const base::Context& ctx, bool binding, std::string_view login_method,
                              std::string_view code, std::string_view login_name,
                              std::string_view password) const;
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

  // --- ad contexts ---

  // A new context for `placement`, or the existing one for a repeat of
  // `idempotency_key` with the same player and placement. An empty player is
  // allowed for splash placements only.
  AdContext CreateAd(const base::Context& ctx, std::string_view app_user_id,
                     std::string_view placement, std::string_view idempotency_key) const;
  // The stored context `context_id`; ErrNotFound when absent.
  AdContext Ad(const base::Context& ctx, std::string_view context_id) const;
  // Marks the ad shown; a shown or rewarded context is returned unchanged.
  AdContext DisplayAd(const base::Context& ctx, std::string_view context_id) const;
  // Completes a rewarded ad and grants its reward scene once. On ErrConflict
  // an uncompleted context whose verification is still open is marked for
  // review before the error is thrown.
  AdContext CompleteAd(const base::Context& ctx, std::string_view context_id,
                       std::string_view app_user_id, std::string_view transaction_id) const;
  // Checks a forwarded ad-network callback (the raw query string) for
  // `placement` and records its verdict on the context. An invalid signature
  // is recorded and then thrown as ErrInvalidCredentials.
  AdContext VerifyAd(const base::Context& ctx, std::string_view placement,
                     std::string_view raw_query) const;

  // --- ad reports ---

  // Writes the next report version of the context inside the caller's
  // transaction. ErrBacklogFull when the App's undelivered reports reached
  // the limit and the App has a platform to send them to.
  void queueAdTx(const base::Context& ctx, storage::Tx& tx, std::string_view context_id) const;
  // Times out verifications still pending 24 hours after completion and
  // gives every context without a report its first one, up to 100 contexts.
  void SweepAds(const base::Context& ctx) const;
  // Whether SweepAds has anything to do now; a read, no transaction.
  bool sweepDue(const base::Context& ctx) const;
  // The latest report version of the context and how it fared; ErrNotFound
  // for an unknown context or one without reports.
  ReportStatus AdReportStatus(const base::Context& ctx, std::string_view context_id) const;

  // --- promotion codes and claims ---

  // Pulls the next page of promotion codes from the platform when one is due
  // (every 3 s while pages remain, 60 s after the last page, 30 s after a
  // failure) and registers its codes in order. Success without a platform.
  void PullCodes(const base::Context& ctx);
  // Whether PullCodes would ask the platform now. False while a pull runs.
  bool pullDue();
  // Records a register (`enabled`) or disable command for `code`. A code
  // once disabled stays disabled. ErrInvalidRequest for an unusable code.
  void RegisterCode(const base::Context& ctx, std::string_view code, bool enabled) const;
  // One claim; ErrNotFound when unknown.
  app::Claim Claim(const base::Context& ctx, std::string_view claim_id) const;
  // The player's claim of `code`, written with its redemption event in one
  // transaction. A repeat of the key, or of the player with the same code,
  // returns the first claim; another code for the key or the player, or a
  // disabled code, is ErrConflict; an unknown code ErrNotFound.
  app::Claim Reserve(const base::Context& ctx, std::string_view app_user_id, std::string_view code,
                     std::string_view idempotency_key) const;
  // Confirms a reserved claim, granting the App's gift reward scene once;
  // a confirmed claim is returned unchanged.
  app::Claim Confirm(const base::Context& ctx, std::string_view claim_id) const;
  // Stores a progress event of a player with a confirmed claim; an empty
  // code is filled with the claim's. Returns the event's record.
  events::Record Progress(const base::Context& ctx, events::Event event) const;
  // One of the App's events as it stands; ErrNotFound when unknown.
  events::Record Event(const base::Context& ctx, std::string_view event_id) const;
  // Puts a failed event of the App back in line at once with a fresh attempt
  // count; ErrConflict when the event is unknown or not failed.
  void RetryEvent(const base::Context& ctx, std::string_view event_id) const;

 private:
  // Authenticate's branch for "wechat" and "taptap", reached once the method
  // is known and enabled.
  Session authenticateExternal(const base::Context& ctx, std::string_view login_method,
                               std::string_view code, std::string_view login_name,
                               std::string_view password) const;

  // The user who owns the identity (method, issuer, digest of subject), if
  // any.
  std::optional<std::string> identityOwnerTx(const base::Context& ctx, storage::Tx& tx,
                                             std::string_view login_method, std::string_view issuer,
                                             std::string_view subject) const;
  // Inside an identity change: the proof's identity must belong to
  // `app_user_id`, and a password proof must still match the stored hash.
  // ErrInvalidCredentials otherwise.
  void confirmProofTx(const base::Context& ctx, storage::Tx& tx, std::string_view app_user_id,
                      std::string_view login_method, const IdentityProof& proof) const;
  // Runs `change(tx, user)` in one transaction for the session's user, once
  // the proof (login method, code, login name, password) has been verified
  // before the transaction and confirmed inside it. When `done(tx)`, asked
  // first inside the transaction, says the change is already recorded,
  // nothing else is checked or changed.
  void provenChange(const base::Context& ctx, std::string_view session_token,
                    std::string_view login_method, std::string_view code,
                    std::string_view login_name, std::string_view password,
                    const std::function<void(storage::Tx&, const std::string&)>& change,
                    const std::function<bool(storage::Tx&)>& done = nullptr) const;
  // The session's user inside `tx`, who must still be `app_user_id`
  // (ErrInvalidSession otherwise).
  void sameSessionUserTx(const base::Context& ctx, storage::Tx& tx, std::string_view session_token,
                         std::string_view app_user_id) const;

  static constexpr std::string_view kLockStatement =
      "UPDATE instance_binding SET app_id=app_id WHERE id=1";
};

}  // namespace velkin::app
