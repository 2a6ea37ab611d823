/*
 * Tests account management: admin actions on an account's state, self-service revoke-all and
 * deactivation, and the idempotency of operation IDs. An accepted action is recorded in
 * account_operations under its operation ID, with a digest of user, action and reason. It also
 * raises the account's session epoch and revokes its sessions. A repeat with the same content
 * returns the account as it stands, while other content conflicts. The last suite wraps the store
 * in HeldStore to line up identical concurrent requests at a chosen transaction. It checks, on
 * SQLite and on PostgreSQL, that every one succeeds and that one operation is recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts_fixture.h"
#include "app/account_status.h"
#include "app/session.h"
#include "base/business_errors.h"
#include "ledger_fixture.h"

namespace velkin::app {
namespace {

// The password every player registers with; the deactivation tests use it as the correct one.
const std::string kPassword = "password1";

class LifecycleTest : public AccountsTest {
 protected:
  // A registered player with a fresh session.
  Session player(std::string_view name = "player_01") {
    return svc_->accounts.Register(ctx_, name, kPassword);
  }
  // Runs ManageAccount and returns "ok" or the text of its error code.
  std::string manage(std::string_view user, std::string_view action, std::string_view op,
                     std::string_view reason = "support ticket 7") {
    return outcome([&] { svc_->accounts.ManageAccount(ctx_, user, action, op, reason); });
  }
  AccountStatus status(std::string_view user) { return svc_->accounts.Account(ctx_, user); }
  std::string validate(std::string_view token) {
    return outcome([&] { svc_->accounts.ValidateSession(ctx_, token); });
  }
  // Counts every account operation, to show that refused requests record nothing.
  std::int64_t operations() { return count("SELECT COUNT(*) FROM account_operations"); }

  std::unique_ptr<Service> svc_ = service();
};

TEST_F(LifecycleTest, ActionsMoveStatesRaiseTheEpochAndEndSessions) {
  struct Case {
    const char* before;
    const char* action;
    const char* after;  // nullptr: refused with base::ErrAccountInactive
  };
  // Disable, enable and delete refuse a deleted account and revoke accepts any state, so a deleted
  // account cannot be enabled again.
  const Case cases[] = {
      {"active", "disable", "disabled"},  {"disabled", "disable", "disabled"},
      {"deleted", "disable", nullptr},    {"active", "enable", "active"},
      {"disabled", "enable", "active"},   {"deleted", "enable", nullptr},
      {"active", "delete", "deleted"},    {"disabled", "delete", "deleted"},
      {"deleted", "delete", "deleted"},   {"active", "revoke", "active"},
      {"disabled", "revoke", "disabled"}, {"deleted", "revoke", "deleted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.action);
    const Session s = player("player_" + std::to_string(++n));
    const std::string& user = s.user.app_user_id;
    // The starting state is written directly, so every state can be tried on a fresh player.
    db_->exec(ctx_, "UPDATE users SET state=? WHERE app_user_id=?", {c.before, user});
    // Taken before the call, so a refused action can be shown to have recorded nothing.
    const std::int64_t recorded = operations();
    const std::string op = "op-" + std::to_string(n);
    if (c.after == nullptr) {
      EXPECT_EQ(manage(user, c.action, op), code(base::ErrAccountInactive));
      EXPECT_EQ(status(user), (AccountStatus{user, c.before, 0}));
      EXPECT_EQ(operations(), recorded);
      continue;
    }
    const AccountStatus got =
        svc_->accounts.ManageAccount(ctx_, user, c.action, op, "support ticket 7");
    // Every accepted action raises the epoch from 0 to 1, even one that leaves the state
    // unchanged.
    EXPECT_EQ(got, (AccountStatus{user, c.after, 1}));
    // No session of the player remains unrevoked.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sessions WHERE app_user_id=? AND revoked_at IS NULL", {user}),
        0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations WHERE operation_id=? AND "
                    "app_user_id=? AND action=? AND reason='support ticket 7'",
                    {op, user, c.action}),
              1);
    // Even when the account ends active, the old token is dead while a new login works.
    if (std::string(c.after) == "active") {
      EXPECT_EQ(validate(s.token), code(base::ErrInvalidSession));
      EXPECT_EQ(outcome([&] { svc_->accounts.Login(ctx_, s.user.login_name, kPassword); }), "ok");
    }
  }
}

TEST_F(LifecycleTest, DisabledPlayerCannotLogInWithTheRightPassword) {
  const Session s = player();
  EXPECT_EQ(manage(s.user.app_user_id, "disable", "d1"), "ok");
  EXPECT_EQ(validate(s.token), code(base::ErrInvalidSession));
  EXPECT_EQ(outcome([&] { svc_->accounts.Login(ctx_, "player_01", kPassword); }),
            code(base::ErrAccountInactive));
  // A second disable of a disabled account still raises the epoch, now 2.
  EXPECT_EQ(manage(s.user.app_user_id, "disable", "d2"), "ok");
  EXPECT_EQ(status(s.user.app_user_id).session_epoch, 2);
}

TEST_F(LifecycleTest, OperationIDsAreIdempotentByContent) {
  const std::string a = player("player_a").user.app_user_id;
  const std::string b = player("player_b").user.app_user_id;
  EXPECT_EQ(manage(a, "disable", "op-1"), "ok");
  EXPECT_EQ(manage(a, "enable", "op-2"), "ok");
  // The repeat returns the account as it stands and changes nothing.
  EXPECT_EQ(svc_->accounts.ManageAccount(ctx_, a, "disable", "op-1", "support ticket 7"),
            (AccountStatus{a, "active", 2}));
  // The same ID with another reason, action or user has a different digest and conflicts.
  EXPECT_EQ(manage(a, "disable", "op-1", "another reason"), code(base::ErrConflict));
  EXPECT_EQ(manage(a, "revoke", "op-1"), code(base::ErrConflict));
  EXPECT_EQ(manage(b, "disable", "op-1"), code(base::ErrConflict));
  // Only op-1 and op-2 were recorded.
  EXPECT_EQ(operations(), 2);
  EXPECT_EQ(status(b).session_epoch, 0);
  // A repeat still succeeds after the user was deleted.
  EXPECT_EQ(manage(a, "delete", "op-3"), "ok");
  // The repeat of op-1 is answered from its record, so the deleted state does not refuse it as it
  // would a new disable.
  EXPECT_EQ(manage(a, "disable", "op-1"), "ok");
}

TEST_F(LifecycleTest, MalformedRequestsAndUnknownUsersRecordNothing) {
  const std::string user = player().user.app_user_id;
  struct Case {
    std::string user;
    std::string action;
    std::string op;
    std::string reason;
    std::string expected;
  };
  const std::string invalid = code(base::ErrInvalidRequest);
  // A reason must hold 1 to 256 characters on one line with no leading space; an ID at most 128
  // characters with no space; ban is not a known action.
  const Case cases[] = {
      {user, "disable", "op", std::string(256, 'r'), "ok"},
      {user, "disable", "op-2", std::string(257, 'r'), invalid},
      {user, "disable", "op-2", "two\nlines", invalid},
      {user, "disable", "op-2", " leading", invalid},
      {user, "disable", "op-2", "", invalid},
      {user, "disable", std::string(128, 'o'), "ok", "ok"},
      {user, "disable", std::string(129, 'o'), "ok", invalid},
      {user, "disable", "op 2", "ok", invalid},
      {user, "disable", "", "ok", invalid},
      {user, "ban", "op-3", "ok", invalid},
      {"ab0000000000", "disable", "op-4", "ok", code(base::ErrNotFound)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manage(c.user, c.action, c.op, c.reason), c.expected) << c.op << " " << c.reason;
  }
  // Only the op and the 128-character ID cases were accepted, so two operations were recorded.
  EXPECT_EQ(operations(), 2);
  EXPECT_EQ(outcome([&] { status("ab0000000000"); }), code(base::ErrNotFound));
}

TEST_F(LifecycleTest, OperationDigestIsTheCompactJsonOfUserActionAndReason) {
  const std::string user = player().user.app_user_id;
  // The reason holds HTML characters, U+2028 and a lone 0xFF byte that is not valid UTF-8.
  EXPECT_EQ(manage(user, "disable", "op-1", "<b>&\u2028\xff"), "ok");
  // The expected digest input is the JSON array of user, action and reason, with <, > and &
  // escaped, U+2028 escaped and the invalid byte replaced by U+FFFD.
  const std::string expected =
      hash("[\"" + user + "\",\"disable\",\"\\u003cb\\u003e\\u0026\\u2028\\ufffd\"]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations WHERE digest=?", {expected}), 1);
}

TEST_F(LifecycleTest, DeletionTombstonesTheNameForGood) {
  const Session s = player("Player_01");
  // Deletion drops the password login and records a tombstone under the hash of the lowercased
  // name.
  EXPECT_EQ(manage(s.user.app_user_id, "delete", "del-1"), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_accounts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_tombstones WHERE login_hash=? AND app_user_id=?",
                  {hash("player_01"), s.user.app_user_id}),
            1);
  // The user and its identities stay.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM login_identities WHERE app_user_id=?", {s.user.app_user_id}), 1);
  // The tombstone blocks the name whatever its case.
  EXPECT_EQ(outcome([&] { player("PLAYER_01"); }), code(base::ErrLoginNameTaken));
  // A login now fails as bad credentials, not as an inactive account.
  EXPECT_EQ(outcome([&] { svc_->accounts.Login(ctx_, "player_01", kPassword); }),
            code(base::ErrInvalidCredentials));
  // Revoke and a second delete are still accepted on a deleted account, each raising the epoch, so
  // it ends at 3.
  EXPECT_EQ(manage(s.user.app_user_id, "revoke", "rev-1"), "ok");
  EXPECT_EQ(manage(s.user.app_user_id, "delete", "del-2"), "ok");
  EXPECT_EQ(status(s.user.app_user_id), (AccountStatus{s.user.app_user_id, "deleted", 3}));
}

TEST_F(LifecycleTest, RevokeAllIsRepeatableWhileTheSessionRowExists) {
  const Session s = player();
  const Session other = svc_->accounts.Login(ctx_, "player_01", kPassword);
  // RevokeAll ends every session of the player, including the one from the separate login, and
  // records a revoke with a fixed reason.
  svc_->accounts.RevokeAll(ctx_, s.token, "self-1");
  EXPECT_EQ(validate(s.token), code(base::ErrInvalidSession));
  EXPECT_EQ(validate(other.token), code(base::ErrInvalidSession));
  EXPECT_EQ(status(s.user.app_user_id), (AccountStatus{s.user.app_user_id, "active", 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations WHERE action='revoke' AND "
                  "reason='self logout all'"),
            1);

  // Repeating with the same ID leaves the epoch at 1.
  svc_->accounts.RevokeAll(ctx_, s.token, "self-1");
  EXPECT_EQ(status(s.user.app_user_id).session_epoch, 1);

  // Another user's operation ID conflicts; a malformed request is refused.
  const Session b = player("player_02");
  EXPECT_EQ(outcome([&] { svc_->accounts.RevokeAll(ctx_, b.token, "self-1"); }),
            code(base::ErrConflict));
  // A token missing its first character is refused as malformed, not as an unknown session.
  EXPECT_EQ(outcome([&] { svc_->accounts.RevokeAll(ctx_, b.token.substr(1), "self-2"); }),
            code(base::ErrInvalidRequest));
  EXPECT_EQ(outcome([&] { svc_->accounts.RevokeAll(ctx_, b.token, "self 2"); }),
            code(base::ErrInvalidRequest));

  // Once the expired row is gone the repeat is an invalid session.
  advance(std::chrono::hours(25));
  svc_->accounts.Login(ctx_, "player_02", kPassword);
  EXPECT_EQ(outcome([&] { svc_->accounts.RevokeAll(ctx_, s.token, "self-1"); }),
            code(base::ErrInvalidSession));
}

TEST_F(LifecycleTest, DeactivateNeedsThePasswordAndIsRepeatable) {
  const Session s = player();
  // A wrong password is bad credentials, while a password that is too short or over 128 characters
  // is refused as malformed.
  EXPECT_EQ(outcome([&] { svc_->accounts.Deactivate(ctx_, s.token, "wrong-password", "bye-1"); }),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(outcome([&] { svc_->accounts.Deactivate(ctx_, s.token, "short", "bye-1"); }),
            code(base::ErrInvalidRequest));
  EXPECT_EQ(
      outcome([&] { svc_->accounts.Deactivate(ctx_, s.token, std::string(129, 'p'), "bye-1"); }),
      code(base::ErrInvalidRequest));
  // None of the refused calls changed the account.
  EXPECT_EQ(status(s.user.app_user_id).state, "active");

  svc_->accounts.Deactivate(ctx_, s.token, kPassword, "bye-1");
  EXPECT_EQ(status(s.user.app_user_id), (AccountStatus{s.user.app_user_id, "deleted", 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations WHERE action='delete' AND "
                  "reason='self account deletion'"),
            1);
  // A repeat succeeds without the password being checked again.
  EXPECT_EQ(outcome([&] { svc_->accounts.Deactivate(ctx_, s.token, "whatever-now", "bye-1"); }),
            "ok");
  // Self deletion tombstones the name just as an admin delete does.
  EXPECT_EQ(outcome([&] { player("player_01"); }), code(base::ErrLoginNameTaken));
}

TEST_F(LifecycleTest, DeactivateOfAPlayerWithoutPasswordIsRefused) {
  config::App app = make_app();
  // A player made through a wechat identity has no password, so any password is refused as bad
  // credentials.
  app.login_methods = {"password", "wechat"};
  app.miniapp_login["wechat"] = {"wx1234567890", "WECHAT_SECRET", "miniapp", "secret"};
  auto svc = service(app);
  // The identity and its session are made directly in one transaction, without going through a
  // login.
  const Session s = svc->transaction(ctx_, [&](storage::Tx& tx) {
    const User user = svc->newIdentityWithIssuerTx(ctx_, tx, "wechat", "wx1234567890", "openid-1");
    return svc->sessionTx(ctx_, tx, 0, "wechat", user);
  });
  EXPECT_EQ(outcome([&] { svc->accounts.Deactivate(ctx_, s.token, kPassword, "bye-1"); }),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(svc->accounts.Account(ctx_, s.user.app_user_id).state, "active");
}

TEST_F(LifecycleTest, DeactivateAndChangePasswordShareTheChangeBuckets) {
  const Session s = player();
  // Failures of both calls count together: after five, even the right password is rate limited for
  // either call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome([&] { svc_->accounts.Deactivate(ctx_, s.token, "wrong-password", "bye-1"); }),
              code(base::ErrInvalidCredentials));
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome([&] {
                svc_->accounts.ChangePassword(ctx_, s.token, "wrong-password", "password2");
              }),
              code(base::ErrInvalidCredentials));
  }
  EXPECT_EQ(outcome([&] { svc_->accounts.ChangePassword(ctx_, s.token, kPassword, "password2"); }),
            code(base::ErrAuthRateLimited));
  EXPECT_EQ(outcome([&] { svc_->accounts.Deactivate(ctx_, s.token, kPassword, "bye-1"); }),
            code(base::ErrAuthRateLimited));
}

// The App's real store, whose transactions each calling thread begins only
// once `parties` threads have reached their `nth` transaction (or after 10
// seconds): identical requests then all pass their checks before the
// transaction ahead of any of them committing.
class HeldStore final : public storage::Db {
 public:
  // Wraps the shared store; nth picks which transaction of each thread waits, and parties is how
  // many threads must arrive.
  HeldStore(std::shared_ptr<storage::Db> store, int nth, int parties)
      : store_(std::move(store)), nth_(nth), parties_(parties) {}

  std::int64_t exec(const base::Context& ctx, std::string_view sql,
                    const storage::Params& params) override {
    return store_->exec(ctx, sql, params);
  }
  storage::Rows query(const base::Context& ctx, std::string_view sql,
                      const storage::Params& params) override {
    return store_->query(ctx, sql, params);
  }
  std::unique_ptr<storage::Tx> begin(const base::Context& ctx,
                                     storage::TxOptions options) override {
    // Counts the transactions this thread has begun; only the nth one waits.
    thread_local int begun = 0;  // each caller is a fresh thread
    if (++begun == nth_) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      // The predicate makes the wait end at once when all parties are already there, and the 10 s
      // cap keeps a missing party from hanging the test.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= parties_; });
    }
    // The real transaction begins only after the wait, so every party has passed its earlier
    // checks before any of them starts this one.
    return store_->begin(ctx, options);
  }
  void ping(const base::Context& ctx) override { store_->ping(ctx); }
  // Does nothing, leaving the wrapped store open for the fixture that owns it.
  void close() noexcept override {}

 private:
  const std::shared_ptr<storage::Db> store_;
  const int nth_, parties_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset, so each HeldStore serves a single group of parties.
  int arrived_ = 0;
};

class SelfServiceRetries : public LedgerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // Any other parameter keeps the fixture's SQLite store.
    if (GetParam() == "postgres") on_postgres();
  }
};

// A client that sends its own self-service request again while the first is
// still running gets the first one's answer: the request that finds the
// operation done, before the transaction or inside it, succeeds instead of
// failing the session (or password) that the first one revoked.
TEST_P(SelfServiceRetries, IdenticalConcurrentRequestsAllSucceedOnce) {
  // The request: the service, the player's session, login name and the
  // operation ID.
  using Op =
      std::function<void(const Service&, const Session&, const std::string&, const std::string&)>;
  struct Case {
    const char* name;
    int parties;
    int held_at;  // which transaction of each request waits for the others
    std::string action;
    Op op;
  };
  const Op revoke = [&](const Service& s, const Session& p, const std::string&,
                        const std::string& op) { s.accounts.RevokeAll(ctx_, p.token, op); };
  const Op deactivate = [&](const Service& s, const Session& p, const std::string&,
                            const std::string& op) {
    s.accounts.Deactivate(ctx_, p.token, kPassword, op);
  };
  const Op proven = [&](const Service& s, const Session& p, const std::string& name,
                        const std::string& op) {
    s.accounts.DeactivateWithProof(ctx_, p.token, op, "password", "", name, kPassword);
  };
  // Deactivations compute Argon2id, for which the process has two slots.
  const Case cases[] = {
      {"revoke-all", 6, 1, "revoke", revoke},
      {"deactivate, held at its attempt count", 2, 1, "delete", deactivate},
      {"deactivate, held at its transaction", 2, 2, "delete", deactivate},
      {"deactivate with a proof, held at its attempt count", 2, 1, "delete", proven},
      {"deactivate with a proof, held at its transaction", 2, 2, "delete", proven},
  };
  // Players register through the plain store; only the concurrent requests go through HeldStore.
  const auto setup = service();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "player_" + std::to_string(++n);
    const std::string op = "op-" + std::to_string(n);
    const Session p = setup->accounts.Register(ctx_, name, kPassword);
    // A new HeldStore for each case, so its arrival count starts at zero.
    const Service held(std::make_shared<HeldStore>(db_, c.held_at, c.parties), make_app(), clock_);
    std::vector<std::string> answers(c.parties);
    std::vector<std::thread> requests;
    for (int i = 0; i < c.parties; ++i) {
      // Each thread writes only its own slot of answers, so no lock is needed around the vector.
      requests.emplace_back([&, i] { answers[i] = outcome([&] { c.op(held, p, name, op); }); });
    }
    for (auto& r : requests) r.join();
    EXPECT_EQ(answers, std::vector<std::string>(c.parties, "ok"));
    const std::string& user = p.user.app_user_id;
    EXPECT_EQ(setup->accounts.Account(ctx_, user),
              (AccountStatus{user, c.action == "delete" ? "deleted" : "active", 1}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_operations WHERE operation_id=?", {op}), 1);
  }
}

// The name generator makes each instance's name the store it runs on.
INSTANTIATE_TEST_SUITE_P(Stores, SelfServiceRetries, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velkin::app
