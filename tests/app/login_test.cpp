/*
 * Tests password registration, login, session validation, logout and password change through the
 * accounts service, against a SQLite store and a clock the fixture can advance. Helpers wrap each
 * call in outcome(), which gives "ok" or the error's code string. Tests check that string and the
 * rows left in users, sessions, password_accounts, login_identities and auth_buckets. Rate-limit
 * buckets are keyed "register", "login", "login:" plus the hash of the folded name, and "change:"
 * plus the hash of the user id; advance() moves the clock past their windows. One test takes the
 * store's write lock from a second raw connection while an operation runs on another thread.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "accounts_fixture.h"
#include "app/identity_proof.h"
#include "app/password.h"
#include "app/session.h"
#include "base/business_errors.h"

namespace velkin::app {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Nine bytes, one above the eight-byte minimum that NameAndPasswordBounds accepts.
const std::string kPassword = "password1";

class LoginTest : public AccountsTest {
 protected:
  // The default name mixes case, so tests can check that the stored and matched login name is the
  // lowercased form.
  Session register_player(std::string_view name = "Player_01",
                          std::string_view password = kPassword) {
    return svc_->accounts.Register(ctx_, name, password);
  }
  std::string login(std::string_view name, std::string_view password) {
    // Only the outcome is kept; the session a successful login returns is dropped.
    return outcome([&] { svc_->accounts.Login(ctx_, name, password); });
  }
  std::string validate(std::string_view token) {
    return outcome([&] { svc_->accounts.ValidateSession(ctx_, token); });
  }
  std::int64_t bucket(const std::string& key) {
    // A missing row reads as 0, so a cleared bucket and a bucket never used look the same.
    auto row = db_->query_row(ctx_, "SELECT attempts FROM auth_buckets WHERE bucket=?", {key});
    return row ? (*row)[0].as_int() : 0;
  }
  // The window starts at the current clock time. The next few real calls therefore reach the
  // app-wide limits without making a hundred requests first.
  void fill_bucket(const std::string& key, int attempts) {
    db_->exec(ctx_, "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES(?,?,?)",
              {key, clock_->now_millis(), attempts});
  }

  // Each test gets its own fixture instance, so each test also gets a fresh service built from the
  // default app config.
  std::unique_ptr<Service> svc_ = service();
};

TEST_F(LoginTest, RegisterStoresTheNormalisedNameAndOpensAPasswordSession) {
  const auto start = clock_->now();
  const Session s = register_player();
  EXPECT_EQ(s.login_method, "password");
  EXPECT_EQ(s.user.login_name, "player_01");
  EXPECT_EQ(s.user.app_id, "demo");
  EXPECT_EQ(s.user.app_user_id.substr(0, 2), "ab");
  // The session ends 24 hours after it was opened.
  EXPECT_EQ(s.expires_at, start + hours(24));
  // The token is 64 lowercase hex characters. Its hash, not the token itself, is what the sessions
  // table holds.
  ASSERT_EQ(s.token.size(), 64u);
  EXPECT_EQ(s.token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Only digests of the token and of nothing else secret are stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token_hash=? AND app_user_id=? AND "
                  "credential_version=1 AND session_epoch=0 AND login_method='password'",
                  {hash(s.token), s.user.app_user_id}),
            1);
  // A new user starts active at epoch 0, the same epoch recorded in its first session row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE app_user_id=? AND state='active' AND "
                  "session_epoch=0",
                  {s.user.app_user_id}),
            1);
  auto stored = db_->query_row(ctx_,
                               "SELECT password_hash FROM password_accounts WHERE "
                               "login_name='player_01'");
  ASSERT_TRUE(stored);
  // Only the fixed-length password hash is stored, never the password.
  EXPECT_EQ((*stored)[0].as_text().size(), kPasswordHashLength);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities WHERE login_method='password' AND "
                  "issuer='local-password' AND subject_hash=?",
                  {hash("player_01")}),
            1);

  // An uppercase name folds to the same account, and each login issues a new token.
  const Session again = svc_->accounts.Login(ctx_, "PLAYER_01", kPassword);
  EXPECT_EQ(again.user, s.user);
  EXPECT_NE(again.token, s.token);
}

TEST_F(LoginTest, NameAndPasswordBounds) {
  struct Case {
    std::string name;
    std::string password;
    bool accepted;
  };
  // Names are accepted at 4 to 32 bytes; a hyphen is refused. Passwords are accepted at 8 to 128
  // bytes, counted in bytes, not characters.
  const Case cases[] = {
      {"abc", kPassword, false},
      {"abcd", kPassword, true},
      {std::string(32, 'b'), kPassword, true},
      {std::string(33, 'c'), kPassword, false},
      {"play-er", kPassword, false},
      {"player_7", std::string(7, 'p'), false},
      {"player_8", std::string(8, 'p'), true},
      {"player_128", std::string(128, 'p'), true},
      {"player_129", std::string(129, 'p'), false},
      // Eight two-byte characters are sixteen bytes.
      {"player_utf", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", true},
  };
  for (const Case& c : cases) {
    const std::string expected = c.accepted ? "ok" : code(base::ErrInvalidRequest);
    EXPECT_EQ(outcome([&] { svc_->accounts.Register(ctx_, c.name, c.password); }), expected)
        << c.name;
    EXPECT_EQ(login(c.name, c.password), expected) << c.name;
  }
  // Refused requests counted no attempt.
  EXPECT_EQ(bucket("register"), 5);
  EXPECT_EQ(bucket("login"), 5);
}

// The app enables only wechat, so password requests are refused before any other check runs. An
// invalid name "x" or a short password still yields ErrMethodDisabled, not ErrInvalidRequest.
TEST_F(LoginTest, PasswordMethodNotEnabledComesBeforeEveryOtherRule) {
  config::App app = make_app();
  app.login_methods = {"wechat"};
  auto wechat_only = service(app);
  for (const char* name : {"player_01", "x"}) {
    EXPECT_EQ(outcome([&] { wechat_only->accounts.Register(ctx_, name, kPassword); }),
              code(base::ErrMethodDisabled));
    EXPECT_EQ(outcome([&] { wechat_only->accounts.Login(ctx_, name, "short"); }),
              code(base::ErrMethodDisabled));
  }
}

// A tombstone row reserves "old_name" even though no account uses it now. Name checks fold case,
// so "Old_Name" matches it.
TEST_F(LoginTest, RegisteredOrTombstonedNamesAreTaken) {
  register_player("Player_01");
  const auto other = register_player("gone_name");
  db_->exec(ctx_, "INSERT INTO login_tombstones(login_hash,app_user_id) VALUES(?,?)",
            {hash("old_name"), other.user.app_user_id});
  for (const char* name : {"PLAYER_01", "player_01", "Old_Name"}) {
    EXPECT_EQ(outcome([&] { register_player(name); }), code(base::ErrLoginNameTaken)) << name;
  }
  // No refused registration created a user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

// Both failures return the same error, so the response doesn't reveal whether a name exists. Each
// failure is counted under the hash of its own name, even when the name is unknown.
TEST_F(LoginTest, UnknownNameAndWrongPasswordAreRefusedAlikeAndCounted) {
  register_player();
  EXPECT_EQ(login("player_01", "wrong-password"), code(base::ErrInvalidCredentials));
  EXPECT_EQ(login("nobody_here", kPassword), code(base::ErrInvalidCredentials));
  EXPECT_EQ(bucket("login:" + hash("player_01")), 1);
  EXPECT_EQ(bucket("login:" + hash("nobody_here")), 1);
  // Only the registration's session exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

// Five failures fill the per-name bucket. The sixth attempt is refused even with the right
// password, and "Player_01" folds into the same bucket. Other names are unaffected, and the bucket
// opens again after 15 minutes.
TEST_F(LoginTest, SixthAttemptForANameIsRefusedEvenWithTheRightPassword) {
  register_player();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(login("player_01", "wrong-password"), code(base::ErrInvalidCredentials));
  EXPECT_EQ(login("Player_01", kPassword), code(base::ErrAuthRateLimited));
  EXPECT_EQ(login("another_name", kPassword), code(base::ErrInvalidCredentials));
  advance(std::chrono::minutes(15));
  EXPECT_EQ(login("player_01", kPassword), "ok");
}

// If the four failures were not cleared, 4 + 5 = 9 attempts would pass the limit of five. The last
// loop would then see ErrAuthRateLimited.
TEST_F(LoginTest, SuccessfulLoginClearsTheNamesBucket) {
  register_player();
  for (int i = 0; i < 4; ++i) login("player_01", "wrong-password");
  EXPECT_EQ(login("player_01", kPassword), "ok");
  EXPECT_EQ(bucket("login:" + hash("player_01")), 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(login("player_01", "wrong-password"), code(base::ErrInvalidCredentials));
}

// Registering is the 20th register attempt and the first login is the 120th, so both pass. The
// 121st login and the 21st registration are refused. After one minute the login window starts
// again.
TEST_F(LoginTest, AppWideLimitsRefuseThe121stLoginAndThe21stRegistration) {
  fill_bucket("login", 119);
  fill_bucket("register", 19);
  EXPECT_EQ(outcome([&] { register_player("first_one"); }), "ok");
  EXPECT_EQ(login("first_one", kPassword), "ok");
  EXPECT_EQ(login("first_one", kPassword), code(base::ErrAuthRateLimited));
  EXPECT_EQ(outcome([&] { register_player("second_one"); }), code(base::ErrAuthRateLimited));
  advance(std::chrono::minutes(1));
  EXPECT_EQ(login("first_one", kPassword), "ok");
}

// Removing the registration's attempt rows lets the final count show whether any refused call
// wrote an attempt.
TEST_F(LoginTest, FullGateRefusesAtOnceWithoutTouchingTheStore) {
  const Session s = register_player();
  db_->exec(ctx_, "DELETE FROM auth_buckets");
  // Two slots held under another app's share leave the gate full. Register, login and password
  // change are then refused at once, before any attempt is counted.
  PasswordShare other_app;
  PasswordSlot a(other_app);
  PasswordSlot b(other_app);
  EXPECT_EQ(outcome([&] { register_player("player_02"); }), code(base::ErrPasswordBusy));
  EXPECT_EQ(login("player_01", kPassword), code(base::ErrPasswordBusy));
  EXPECT_EQ(outcome([&] { svc_->accounts.ChangePassword(ctx_, s.token, kPassword, "password2"); }),
            code(base::ErrPasswordBusy));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_buckets"), 0);
}

// Each case registers a fresh player, because change password and deactivate alter the account
// they act on.
TEST_F(LoginTest, GateSlotIsHeldOnlyAroundTheComputation) {
  // Each operation is held up in its attempt count by another connection's
  // write lock; meanwhile it holds no slot, so attempts that end refused (or
  // wait for the store) never keep anyone's computation out.
  struct Case {
    const char* name;
    std::function<void(const Session&)> run;  // given a fresh player's session
  };
  const Case cases[] = {
      {"register", [&](const Session&) { register_player("newcomer"); }},
      {"login",
       [&](const Session& s) { svc_->accounts.Login(ctx_, s.user.login_name, kPassword); }},
      {"change password",
       [&](const Session& s) {
         svc_->accounts.ChangePassword(ctx_, s.token, kPassword, "password2");
       }},
      {"deactivate",
       [&](const Session& s) { svc_->accounts.Deactivate(ctx_, s.token, kPassword, "bye"); }},
      {"password proof",
       [&](const Session& s) {
         svc_->verifiedProof(ctx_, false, "password", "", s.user.login_name, kPassword);
       }},
  };
  int players = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = register_player("player_" + std::to_string(++players));
    sqlite3* raw = nullptr;
    // The second connection opens the same database file the service uses.
    ASSERT_EQ(sqlite3_open(dir_.file("app.db").c_str(), &raw), SQLITE_OK);
    // The connection is closed when the scope ends, even if a later ASSERT leaves the iteration
    // early.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
    // BEGIN IMMEDIATE takes the write lock right away, so the service's attempt-count write
    // blocks.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The operation runs on another thread, so this thread can inspect the gate while that write
    // waits.
    auto running = std::async(std::launch::async, [&] { return outcome([&] { c.run(s); }); });
    // Far less than the store's 5-second busy wait; the operation is then
    // waiting for the lock.
    EXPECT_EQ(running.wait_for(milliseconds(300)), std::future_status::timeout);
    // While the operation waits for the lock it holds no gate slot, and its share counts nothing
    // held.
    EXPECT_EQ(passwordGate().available(), kPasswordSlots);
    EXPECT_EQ(svc_->password_share.held, 0);
    // Releasing the lock lets the waiting operation count its attempt, take a slot, finish and
    // return the slot.
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_EQ(running.get(), "ok");
    EXPECT_EQ(passwordGate().available(), kPasswordSlots);
  }
}

TEST_F(LoginTest, ChangePasswordRevokesEverySessionAndRaisesTheCredentialVersion) {
  const Session first = register_player();
  const Session second = svc_->accounts.Login(ctx_, "player_01", kPassword);
  // A failed login fills the name's bucket, so the checks below can show that the change cleared
  // it.
  login("player_01", "wrong-password");
  svc_->accounts.ChangePassword(ctx_, first.token, kPassword, "password2");
  EXPECT_EQ(validate(first.token), code(base::ErrInvalidSession));
  EXPECT_EQ(validate(second.token), code(base::ErrInvalidSession));
  // Every session of the user is revoked, including the one used to make the change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE revoked_at IS NULL"), 0);
  // The login bucket of the name and the change bucket were cleared.
  EXPECT_EQ(bucket("login:" + hash("player_01")), 0);
  EXPECT_EQ(bucket("change:" + hash(first.user.app_user_id)), 0);

  EXPECT_EQ(login("player_01", kPassword), code(base::ErrInvalidCredentials));
  const Session fresh = svc_->accounts.Login(ctx_, "player_01", "password2");
  // Each change raises the credential version by one, so sessions opened after one change carry 2.
  EXPECT_EQ(
      count("SELECT credential_version FROM sessions WHERE token_hash=?", {hash(fresh.token)}), 2);
  EXPECT_EQ(svc_->accounts.ValidateSession(ctx_, fresh.token).user, fresh.user);
}

// Refusal order shown: a bad password length gives ErrInvalidRequest, a malformed or unknown token
// gives ErrInvalidSession, and a wrong old password gives ErrInvalidCredentials.
TEST_F(LoginTest, ChangePasswordRefusals) {
  const Session s = register_player();
  struct Case {
    std::string token;
    std::string old_password;
    std::string new_password;
    std::string expected;
  };
  const Case cases[] = {
      {s.token, "short", "password2", code(base::ErrInvalidRequest)},
      {s.token, kPassword, std::string(129, 'p'), code(base::ErrInvalidRequest)},
      {s.token.substr(1), kPassword, "password2", code(base::ErrInvalidSession)},
      {std::string(64, '0'), kPassword, "password2", code(base::ErrInvalidSession)},
      {s.token, "wrong-password", "password2", code(base::ErrInvalidCredentials)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                svc_->accounts.ChangePassword(ctx_, c.token, c.old_password, c.new_password);
              }),
              c.expected);
  }
  // No refused change revoked the session or altered the password.
  EXPECT_EQ(validate(s.token), "ok");
  EXPECT_EQ(login("player_01", kPassword), "ok");
}

// One millisecond before the 24-hour mark the session is still valid. At exactly 24 hours it is
// not, so the end is exclusive.
TEST_F(LoginTest, SessionLivesExactlySessionHours) {
  const Session s = register_player();
  advance(hours(24) - milliseconds(1));
  const Session v = svc_->accounts.ValidateSession(ctx_, s.token);
  // Validation returns the session without its token, and with expires_at cut to whole
  // milliseconds as stored.
  EXPECT_TRUE(v.token.empty());
  EXPECT_EQ(v.login_method, "password");
  EXPECT_EQ(v.user, s.user);
  EXPECT_EQ(v.expires_at, std::chrono::floor<milliseconds>(s.expires_at));
  advance(milliseconds(1));
  EXPECT_EQ(validate(s.token), code(base::ErrInvalidSession));
  // Opening any session removes the expired rows.
  svc_->accounts.Login(ctx_, "player_01", kPassword);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token_hash=?", {hash(s.token)}), 0);
}

TEST_F(LoginTest, MalformedTokensAreInvalidSessions) {
  const Session s = register_player();
  // Tokens of 63 or 65 characters, or an empty token, are refused by Logout too. A well-formed
  // unknown token is accepted (see the next test).
  for (const std::string& token : {s.token.substr(0, 63), s.token + "0", std::string()}) {
    EXPECT_EQ(validate(token), code(base::ErrInvalidSession));
    EXPECT_EQ(outcome([&] { svc_->accounts.Logout(ctx_, token); }), code(base::ErrInvalidSession));
  }
  // Rejecting malformed tokens doesn't affect the real session.
  EXPECT_EQ(validate(s.token), "ok");
}

TEST_F(LoginTest, LogoutEndsOnlyItsSessionAndAlwaysSucceeds) {
  const Session a = register_player();
  const Session b = svc_->accounts.Login(ctx_, "player_01", kPassword);
  svc_->accounts.Logout(ctx_, a.token);
  const std::int64_t revoked_at = clock_->now_millis();
  advance(milliseconds(5));
  // A second logout of the same token leaves the first revoked_at unchanged. A well-formed unknown
  // token also logs out without error.
  svc_->accounts.Logout(ctx_, a.token);
  svc_->accounts.Logout(ctx_, std::string(64, 'f'));
  EXPECT_EQ(count("SELECT revoked_at FROM sessions WHERE token_hash=?", {hash(a.token)}),
            revoked_at);
  EXPECT_EQ(validate(a.token), code(base::ErrInvalidSession));
  EXPECT_EQ(validate(b.token), "ok");
}

TEST_F(LoginTest, InactiveUsersAndRaisedEpochsEndSessions) {
  const Session s = register_player();
  // Raising the user's epoch invalidates every session opened at the old epoch.
  db_->exec(ctx_, "UPDATE users SET session_epoch=session_epoch+1");
  EXPECT_EQ(validate(s.token), code(base::ErrInvalidSession));
  db_->exec(ctx_, "UPDATE users SET state='disabled'");
  // A disabled account is reported only when the password is right. A wrong password still gives
  // the generic error.
  EXPECT_EQ(login("player_01", kPassword), code(base::ErrAccountInactive));
  EXPECT_EQ(login("player_01", "wrong-password"), code(base::ErrInvalidCredentials));
}

TEST_F(LoginTest, SessionMethodMustStillBeEnabled) {
  const Session s = register_player();
  // The default app doesn't enable wechat, so a session recorded under that method no longer
  // validates.
  db_->exec(ctx_, "UPDATE sessions SET login_method='wechat'");
  EXPECT_EQ(validate(s.token), code(base::ErrInvalidSession));
  // The check also applies when validSessionTx runs inside a caller's transaction.
  EXPECT_EQ(outcome([&] {
              svc_->transaction(ctx_,
                                [&](storage::Tx& tx) { svc_->validSessionTx(ctx_, tx, s.token); });
            }),
            code(base::ErrInvalidSession));
}

TEST_F(LoginTest, SessionWithoutCredentialVersionTakesTheFirstIdentityMethod) {
  const Session s = register_player();
  // With credential version 0 and no method given, the session takes the user's first identity
  // method, password here. A method passed in is kept as given.
  const Session opened = svc_->transaction(
      ctx_, [&](storage::Tx& tx) { return svc_->sessionTx(ctx_, tx, 0, {}, s.user); });
  EXPECT_EQ(opened.login_method, "password");
  const Session named = svc_->transaction(
      ctx_, [&](storage::Tx& tx) { return svc_->sessionTx(ctx_, tx, 1, "taptap", s.user); });
  EXPECT_EQ(named.login_method, "taptap");
}

TEST_F(LoginTest, AuthenticateRoutesPasswordLogins) {
  register_player();
  struct Case {
    std::string method;
    std::string code;
    std::string expected;
  };
  // Method names match exactly. "password" requires an empty code. Unknown, empty or miscased
  // methods are ErrInvalidRequest. wechat and taptap are known but disabled in the default app.
  const Case cases[] = {
      {"password", "", "ok"},
      {"password", "c0de", code(base::ErrInvalidRequest)},
      {"", "", code(base::ErrInvalidRequest)},
      {"Password", "", code(base::ErrInvalidRequest)},
      {"github", "", code(base::ErrInvalidRequest)},
      {"wechat", "c0de", code(base::ErrMethodDisabled)},
      {"taptap", "c0de", code(base::ErrMethodDisabled)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                svc_->accounts.Authenticate(ctx_, c.method, c.code, "player_01", kPassword);
              }),
              c.expected)
        << c.method;
  }
}

}  // namespace
}  // namespace velkin::app
