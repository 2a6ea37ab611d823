/*
 * Tests the Service core: transaction wrapping, random IDs, hashing, text validation, times and
 * user JSON. It also covers which login methods count as enabled and their issuers, the one-time
 * binding of ID prefix and issuers, user-state checks, and resolving an identity to a user. Every
 * ServiceTest opens a fresh SQLite store in a temporary directory and reads a ManualClock fixed at
 * kStart. Resolution binds the prefix as a side effect, so a later service with another prefix
 * fails against the same store. Results go through outcome(): a business error shows as its code,
 * anything else as "text: " plus its message.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/business_errors.h"
#include "base/clock.h"
#include "base/errors.h"
#include "outcome.h"
#include "storage/sqlite_open.h"
#include "support/temp_dir.h"

namespace velkin::app {
namespace {

using std::chrono::system_clock;

// The fixed start instant; the resolution tests expect the generated ID's characters after the
// prefix to match what the generator gives for this instant.
const system_clock::time_point kStart =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + std::chrono::hours(3);

// Builds the string that outcome() returns for an exception that is not a business error.
std::string text(const char* message) {
  return std::string("text: ") + message;
}

config::MiniappLogin miniapp(std::string app_id, std::string secret,
                             std::string scene = "miniapp") {
  config::MiniappLogin login;
  login.app_id = std::move(app_id);
  login.secret = std::move(secret);
  login.scene = std::move(scene);
  return login;
}

// The defaults give App "demo" with prefix "ab" and no methods configured, which the "nothing
// configured" case shows enables password alone.
config::App make_app(std::string prefix = "ab", std::vector<std::string> methods = {},
                     std::map<std::string, config::MiniappLogin> logins = {}) {
  config::App app;
  app.id = "demo";
  app.prefix = std::move(prefix);
  app.login_methods = std::move(methods);
  app.miniapp_login = std::move(logins);
  return app;
}

class ServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> service(config::App app = make_app()) {
    // Every service shares the fixture's store and clock, so several services in one test see the
    // same bindings and rows.
    return std::make_unique<Service>(db_, std::move(app), clock_);
  }

  std::int64_t count(std::string_view sql, const storage::Params& params = {}) {
    // Reads the first column of the single row as an integer; .value() throws when the query
    // returns no row.
    return db_->query_row(ctx_, sql, params).value()[0].as_int();
  }

  std::optional<std::string> text_at(std::string_view sql, const storage::Params& params = {}) {
    // Yields nullopt when no row exists, so "no binding" stays distinct from an empty text.
    auto row = db_->query_row(ctx_, sql, params);
    if (!row) return std::nullopt;
    return (*row)[0].as_text();
  }

  void add_user(const std::string& id, const std::string& state = "active",
                const std::string& app_id = "demo") {
    db_->exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at,state) VALUES(?,?,0,?)",
              {id, app_id, state});
  }

  User resolve(const Service& s, std::string_view method, std::string_view issuer,
               std::string_view subject) {
    // newIdentityWithIssuerTx needs a Tx, so it runs inside transaction(), which commits whatever
    // it created.
    return s.transaction(ctx_, [&](storage::Tx& tx) {
      return s.newIdentityWithIssuerTx(ctx_, tx, method, issuer, subject);
    });
  }

  base::Context ctx_ = base::Context::background();
  testing::TempDir dir_;
  // One database file per test, inside the TempDir.
  std::shared_ptr<storage::Db> db_ = storage::Open(ctx_, dir_.file("app.db"), "demo");
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(kStart);
};

// --- transaction ---

TEST_F(ServiceTest, TransactionCommitsAndReturnsTheBodyResult) {
  auto s = service();
  // transaction() hands back whatever the body returns.
  int got = s->transaction(ctx_, [&](storage::Tx& tx) {
    tx.exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','demo',1)");
    return 42;
  });
  EXPECT_EQ(got, 42);
  // A body returning void works too, and both inserts are committed.
  s->transaction(ctx_, [&](storage::Tx& tx) {
    tx.exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u2','demo',1)");
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(ServiceTest, TransactionFailureLeavesNothingAndReachesTheCallerUnchanged) {
  struct Case {
    const char* name;
    std::function<void(storage::Tx&)> fail;
    std::string want;
  };
  // A business error keeps its code, while a plain error and a SQLite error arrive as their own
  // messages. Each time the earlier insert is rolled back, so users stays empty.
  const Case cases[] = {
      {"business error", [](storage::Tx&) { throw base::ErrConflict; }, code(base::ErrConflict)},
      {"plain error", [](storage::Tx&) { throw std::runtime_error("boom"); }, text("boom")},
      {"store error",
       [this](storage::Tx& tx) { tx.exec(ctx_, "INSERT INTO no_such_table VALUES(1)"); },
       text("sqlite: no such table: no_such_table")},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                s->transaction(ctx_, [&](storage::Tx& tx) {
                  tx.exec(ctx_,
                          "INSERT INTO users(app_user_id,app_id,created_at) VALUES('u1','demo',1)");
                  // The failure comes after the insert, so the rollback has a row to undo.
                  c.fail(tx);
                  return true;
                });
              }),
              c.want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  }
}

// --- shared routines ---

TEST(Routines, RandomIDIs32LowerHexDigitsAndFresh) {
  const std::string a = randomID(), b = randomID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Routines, HashIsSha256OfTheExactBytes) {
  // The SHA-256 digests of "abc" and of empty input, in lowercase hex. Changing a byte, adding a
  // trailing space or changing case gives another digest.
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(hash("abc "), hash("abc"));
  EXPECT_NE(hash("ABC"), hash("abc"));
}

TEST(Routines, ValidAcceptsOnlyOneTrimmedLineWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t max;
    bool want;
  };
  // Empty text is refused, and so is a leading or trailing blank, including the Unicode spaces
  // listed. A CR, LF, tab or NUL anywhere is also refused, while other inner blanks pass. The
  // limit counts bytes: four two-byte characters fit 8 bytes, but five do not.
  const Case cases[] = {
      {"", 8, false},
      {" abc", 8, false},
      {"abc ", 8, false},
      {"a\tb", 8, false},
      {"a\nb", 8, false},
      {"a\rb", 8, false},
      {std::string("a\0b", 3), 8, false},  // no store can hold a NUL
      {"\u3000abc", 8, false},             // ideographic space
      {"abc\u00a0", 8, false},             // no-break space
      {"abc\u0085", 8, false},             // next line
      {"a b", 8, true},                    // inner blanks are fine
      {"a\vb", 8, true},                   // only CR, LF, tab and NUL are refused inside
      {"12345678", 8, true},
      {"123456789", 8, false},
      {"\u00e9\u00e9\u00e9\u00e9", 8, true},  // bytes, not characters
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 8, false},
      {std::string(256, 'x'), 256, true},
      {std::string(257, 'x'), 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" max " << c.max);
    EXPECT_EQ(valid(c.text, c.max), c.want);
  }
}

TEST(Routines, NullableTime) {
  // Values are milliseconds since the epoch, passed through even when negative; nullopt stays
  // nullopt.
  EXPECT_EQ(nullableTime(std::nullopt), std::nullopt);
  EXPECT_EQ(nullableTime(1500), system_clock::time_point(std::chrono::milliseconds(1500)));
  EXPECT_EQ(nullableTime(-1), system_clock::time_point(std::chrono::milliseconds(-1)));
}

TEST(Routines, UserJsonLeavesOutAnEmptyLoginName) {
  User u;
  u.app_user_id = "ab61213000042";
  u.app_id = "demo";
  base::json::Writer w;
  write_json(w, u);
  // loginName is left out when empty and appended last when set; "platform" is always "app".
  EXPECT_EQ(w.str(), R"({"platform":"app","appUserId":"ab61213000042","appId":"demo"})");
  u.login_name = "alice";
  base::json::Writer w2;
  write_json(w2, u);
  EXPECT_EQ(w2.str(),
            R"({"platform":"app","appUserId":"ab61213000042","appId":"demo","loginName":"alice"})");
}

// --- login methods ---

TEST_F(ServiceTest, EnabledMethodsKeepUsableMethodsSorted) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    std::map<std::string, config::MiniappLogin> logins;
    std::vector<std::string> want;
  };
  // With no methods configured, password alone is enabled. Otherwise only listed methods count,
  // and password needs no entry. An external method needs an entry with the "miniapp" scene, an
  // app ID and a secret. Unknown methods are dropped and the result is sorted.
  const Case cases[] = {
      {"nothing configured", {}, {}, {"password"}},
      {"wechat without secret",
       {"wechat", "password"},
       {{"wechat", miniapp("wx12345678", "")}},
       {"password"}},
      {"wechat with secret",
       {"wechat", "password"},
       {{"wechat", miniapp("wx12345678", "s1")}},
       {"password", "wechat"}},
      {"all three",
       {"wechat", "taptap", "password"},
       {{"wechat", miniapp("wx12345678", "s1")}, {"taptap", miniapp("tap1", "s2")}},
       {"password", "taptap", "wechat"}},
      {"scene not miniapp", {"taptap"}, {{"taptap", miniapp("tap1", "s2", "game")}}, {}},
      {"empty app ID", {"taptap"}, {{"taptap", miniapp("", "s2")}}, {}},
      {"no entry", {"taptap", "password"}, {}, {"password"}},
      {"unknown method", {"email", "password"}, {{"email", miniapp("e1", "s3")}}, {"password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service(make_app("ab", c.configured, c.logins));
    EXPECT_EQ(s->accounts.EnabledMethods(), c.want);
    for (const char* m : {"password", "wechat", "taptap", "email"}) {
      // enabled() must agree with EnabledMethods for every method, including the unknown "email".
      EXPECT_EQ(s->enabled(m), std::find(c.want.begin(), c.want.end(), m) != c.want.end()) << m;
    }
  }
}

TEST_F(ServiceTest, IssuerIsLocalForPasswordAndTheMiniappIDOtherwise) {
  auto s =
      service(make_app("ab", {"password", "wechat"}, {{"wechat", miniapp("wx12345678", "s1")}}));
  // Password has the fixed issuer "local-password", and an enabled external method uses its app
  // ID. A method without an entry, or an unknown one, yields empty.
  EXPECT_EQ(s->issuer("password"), "local-password");
  EXPECT_EQ(s->issuer("wechat"), "wx12345678");
  EXPECT_EQ(s->issuer("taptap"), "");
  EXPECT_EQ(s->issuer("email"), "");
}

// --- bindings ---

TEST_F(ServiceTest, PrefixIsBoundForGood) {
  // The first bind stores "ab" in the single row with id 1. A different prefix is refused with a
  // plain error, and the same prefix is accepted again.
  EXPECT_EQ(outcome([&] { service(make_app("ab"))->accounts.BindPrefix(ctx_); }), "ok");
  EXPECT_EQ(outcome([&] { service(make_app("cd"))->accounts.BindPrefix(ctx_); }),
            text("App user ID prefix cannot be rebound"));
  EXPECT_EQ(text_at("SELECT prefix FROM id_formula_binding WHERE id=1"), "ab");
  EXPECT_EQ(outcome([&] { service(make_app("ab"))->accounts.BindPrefix(ctx_); }), "ok");
}

TEST_F(ServiceTest, MalformedPrefixIsRefusedBeforeBinding) {
  // A one-character, four-character, upper-case or empty prefix is refused with ErrInvalidRequest
  // before anything is stored.
  for (const char* prefix : {"a", "abcd", "Ab", ""}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(outcome([&] { service(make_app(prefix))->accounts.BindPrefix(ctx_); }),
              code(base::ErrInvalidRequest));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM id_formula_binding"), 0);
}

TEST_F(ServiceTest, IssuerIsBoundForGoodWhileTheMethodIsEnabled) {
  const auto wechat = [](const char* app_id) {
    return make_app("ab", {"password", "wechat"}, {{"wechat", miniapp(app_id, "s1")}});
  };
  // A bound issuer stays bound. A service with WeChat disabled binds without touching it, and the
  // original issuer is accepted again.
  EXPECT_EQ(outcome([&] { service(wechat("wx11111111"))->accounts.BindPrefix(ctx_); }), "ok");
  EXPECT_EQ(outcome([&] { service(wechat("wx22222222"))->accounts.BindPrefix(ctx_); }),
            text("authentication issuer cannot be rebound"));
  EXPECT_EQ(outcome([&] { service(make_app("ab", {"password"}))->accounts.BindPrefix(ctx_); }),
            "ok");
  EXPECT_EQ(text_at("SELECT issuer FROM authentication_bindings WHERE login_method='wechat'"),
            "wx11111111");
  EXPECT_EQ(outcome([&] { service(wechat("wx11111111"))->accounts.BindPrefix(ctx_); }), "ok");
}

TEST_F(ServiceTest, BindPrefixIsAllOrNothing) {
  // A pre-seeded TapTap issuer conflicts with the configured one. The refusal leaves no prefix row
  // and no WeChat binding, so BindPrefix writes all or nothing.
  db_->exec(ctx_, "INSERT INTO authentication_bindings(login_method,issuer) VALUES('taptap','t0')");
  auto s =
      service(make_app("ab", {"password", "wechat", "taptap"},
                       {{"wechat", miniapp("wx11111111", "s1")}, {"taptap", miniapp("t1", "s2")}}));
  EXPECT_EQ(outcome([&] { s->accounts.BindPrefix(ctx_); }),
            text("authentication issuer cannot be rebound"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM id_formula_binding"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM authentication_bindings"), 1);
}

TEST_F(ServiceTest, MethodsNotEnabledAreNotBound) {
  // TapTap without a secret is disabled and password never gets a binding row, so the table stays
  // empty.
  auto s = service(make_app("ab", {"password", "taptap"}, {{"taptap", miniapp("t1", "")}}));
  s->accounts.BindPrefix(ctx_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM authentication_bindings"), 0);
}

// --- user checks ---

TEST_F(ServiceTest, ActiveAndAppUserChecks) {
  add_user("u-active");
  add_user("u-disabled", "disabled");
  add_user("u-deleted", "deleted");
  add_user("u-foreign", "active", "other");
  struct Case {
    const char* id;
    std::string active, app_user;
  };
  const std::string ok = "ok", missing = code(base::ErrNotFound),
                    inactive = code(base::ErrAccountInactive);
  // activeTx checks only the state, so an active user of another App passes. user() also requires
  // the fixture's App and reports ErrNotFound otherwise. Disabled and deleted users are inactive
  // in both.
  const Case cases[] = {
      {"u-active", ok, ok},
      {"u-disabled", inactive, inactive},
      {"u-deleted", inactive, inactive},
      {"u-foreign", ok, missing},
      {"nobody", missing, missing},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(outcome([&] {
                s->transaction(ctx_, [&](storage::Tx& tx) { s->activeTx(ctx_, tx, c.id); });
              }),
              c.active);
    EXPECT_EQ(
        outcome([&] { s->transaction(ctx_, [&](storage::Tx& tx) { s->user(ctx_, tx, c.id); }); }),
        c.app_user);
  }
}

// --- identity resolution ---

TEST_F(ServiceTest, SameIdentityResolvesToOneUser) {
  auto s = service();
  const User first = resolve(*s, "password", "local-password", "alice");
  EXPECT_EQ(first.platform, "app");
  EXPECT_EQ(first.app_id, "demo");
  EXPECT_EQ(first.login_name, "");
  // A new ID has 13 characters: the bound prefix "ab", then characters the generator produces from
  // the current clock time.
  EXPECT_EQ(first.app_user_id.size(), 13u);
  EXPECT_EQ(first.app_user_id.substr(0, 7), "ab61213");

  // An hour later the same triple finds the same user and adds no rows. created_at still holds the
  // first resolution's time, 3600000 ms before now.
  clock_->advance(std::chrono::hours(1));
  EXPECT_EQ(resolve(*s, "password", "local-password", "alice"), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities WHERE app_id='demo' AND "
                  "login_method='password' AND issuer='local-password' AND subject_hash=? AND "
                  "app_user_id=? AND created_at=?",
                  {hash("alice"), first.app_user_id, clock_->now_millis() - 3600000}),
            1);
  EXPECT_EQ(count("SELECT created_at FROM users"), clock_->now_millis() - 3600000);
  EXPECT_EQ(text_at("SELECT state FROM users"), "active");
  // Resolution bound the prefix as a side effect.
  EXPECT_EQ(text_at("SELECT prefix FROM id_formula_binding WHERE id=1"), "ab");

  // Any part of the identity that differs makes another user.
  EXPECT_NE(resolve(*s, "password", "local-password", "Alice"), first);
  EXPECT_NE(resolve(*s, "wechat", "wx11111111", "alice"), first);
  // "Alice" and the WeChat identity each make a new user, three users in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 3);
}

TEST_F(ServiceTest, PasswordLoginKindIsTheLocalPasswordIdentity) {
  auto s = service();
  // The "password-login" kind resolves as method password with issuer local-password, so it
  // matches the resolve() below. The plain "password" kind is refused.
  const User registered = s->transaction(
      ctx_, [&](storage::Tx& tx) { return s->newIdentityTx(ctx_, tx, "password-login", "bob"); });
  EXPECT_EQ(resolve(*s, "password", "local-password", "bob"), registered);
  EXPECT_EQ(outcome([&] {
              s->transaction(ctx_, [&](storage::Tx& tx) {
                return s->newIdentityTx(ctx_, tx, "password", "bob");
              });
            }),
            code(base::ErrInvalidRequest));
}

TEST_F(ServiceTest, ResolutionRefusesWithoutCreatingAnything) {
  auto s = service();
  const User carol = resolve(*s, "password", "local-password", "carol");
  db_->exec(ctx_, "UPDATE users SET state='disabled'");
  struct Case {
    const char* name;
    config::App app;
    const char* method;
    const char* subject;
    std::string want;
  };
  // With carol disabled, each case is refused: an unknown method, the disabled owner, a malformed
  // prefix, and a prefix other than the bound "ab".
  const Case cases[] = {
      {"unknown method", make_app(), "email", "dave", code(base::ErrInvalidRequest)},
      {"disabled owner", make_app(), "password", "carol", code(base::ErrAccountInactive)},
      {"malformed prefix", make_app("abcd"), "password", "dave", code(base::ErrInvalidRequest)},
      {"other prefix", make_app("cd"), "password", "dave",
       text("App user ID prefix cannot be rebound")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service over the same store, so the bound "ab" applies to all of
    // them.
    auto other = service(c.app);
    EXPECT_EQ(outcome([&] { resolve(*other, c.method, "local-password", c.subject); }), c.want);
  }
  // A deleted owner is refused as well. Afterwards only carol's user row and identity row exist.
  db_->exec(ctx_, "UPDATE users SET state='deleted'");
  EXPECT_EQ(outcome([&] { resolve(*s, "password", "local-password", "carol"); }),
            code(base::ErrAccountInactive));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities"), 1);
  EXPECT_EQ(text_at("SELECT app_user_id FROM users"), carol.app_user_id);
}

TEST_F(ServiceTest, TakenUserIDsAreRetried32Times) {
  add_user("ab61213000000");
  auto s = service();
  int calls = 0;
  int fresh_from = 0;  // the call from which a free ID is handed out; 0 never
  // The generator returns the taken ID until call fresh_from. With every one of the 32 tries
  // taken, resolution fails and writes nothing.
  s->generate = [&](std::string_view prefix, system_clock::time_point at) {
    ++calls;
    EXPECT_EQ(prefix, "ab");
    EXPECT_EQ(at, clock_->now());
    return fresh_from != 0 && calls >= fresh_from ? "ab61213000001" : "ab61213000000";
  };

  EXPECT_EQ(outcome([&] { resolve(*s, "password", "local-password", "erin"); }),
            text("user ID collision retry exhausted"));
  EXPECT_EQ(calls, 32);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities"), 0);

  calls = 0;
  // A free ID on the 32nd call still succeeds, which shows there are exactly 32 attempts and the
  // last one is used.
  fresh_from = 32;
  EXPECT_EQ(resolve(*s, "password", "local-password", "erin").app_user_id, "ab61213000001");
  EXPECT_EQ(calls, 32);
}

TEST_F(ServiceTest, GeneratorFailureEndsResolution) {
  auto s = service();
  int calls = 0;
  // A throwing generator ends resolution after one call. Its message passes through unchanged and
  // nothing is written.
  s->generate = [&](std::string_view, system_clock::time_point) -> std::string {
    ++calls;
    throw base::Error("random source failed");
  };
  EXPECT_EQ(outcome([&] { resolve(*s, "password", "local-password", "fay"); }),
            text("random source failed"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

}  // namespace
}  // namespace velkin::app
