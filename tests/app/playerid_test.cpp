/*
 * Exercises the account service's identity flows against a real store: external sign-in, binding
 * and unbinding of identities, and deactivation with a proof. The WeChat and TapTap code exchanges
 * are answered by scripted providers; a test registers each code's subject with subject() before
 * using it. Each helper wraps one accounts call and turns its result into the business code or
 * "ok". footprint() snapshots the row counts of every table an identity change writes, so a test
 * can show that a refused call left no trace. Binding, unbinding and password changes revoke
 * sessions, so tests sign in again before the next step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts_fixture.h"
#include "app/account_status.h"
#include "app/session.h"
#include "base/business_errors.h"
#include "support/scripted_provider.h"

namespace velkin::app {
namespace {

using testing::ScriptedProvider;

// Builds a login entry with the "miniapp" scene; the service tests show that another scene, an
// empty app ID or an empty secret leaves the method disabled.
config::MiniappLogin miniapp(std::string app_id, std::string secret) {
  config::MiniappLogin login;
  login.app_id = std::move(app_id);
  login.secret = std::move(secret);
  login.scene = "miniapp";
  return login;
}

// An App with all three methods; WeChat and TapTap exchanges are scripted.
class PlayerIdTest : public AccountsTest {
 protected:
  // All three methods are listed and both external entries are complete, so every method counts as
  // enabled.
  static config::App all_methods() {
    config::App app = make_app();
    app.login_methods = {"wechat", "password", "taptap"};
    app.miniapp_login["wechat"] = miniapp("wx0123456789", "wechat-secret");
    app.miniapp_login["taptap"] = miniapp("tap-app", "taptap-secret");
    return app;
  }

  // A service for `app` whose external exchanges go to the scripted
  // providers.
  std::unique_ptr<Service> scripted(config::App app) {
    // The injected providers replace any the service would build for these two methods. BindPrefix
    // then records the prefix and issuers, so a later svc_ with another method list but the same
    // IDs still binds.
    auto s = service(std::move(app));
    s->login_providers["wechat"] = wechat_;
    s->login_providers["taptap"] = taptap_;
    s->accounts.BindPrefix(ctx_);
    return s;
  }

  Session authenticate(std::string_view method, std::string_view code) {
    // Passes an empty name and password, because the malformed-request test shows that external
    // methods refuse either one.
    return svc_->accounts.Authenticate(ctx_, method, code, "", "");
  }
  std::string valid(const std::string& token) {
    // Returns "ok" or the business code of ValidateSession, so a revoked session reads as the
    // ErrInvalidSession code.
    return outcome([&] { svc_->accounts.ValidateSession(ctx_, token); });
  }
  std::vector<std::string> methods(const Session& s) {
    return svc_->accounts.IdentityMethods(ctx_, s.token);
  }
  std::string bind(const Session& s, std::string_view method, std::string_view code,
                   std::string_view name = "", std::string_view password = "") {
    return outcome(
        [&] { svc_->accounts.BindIdentity(ctx_, s.token, method, code, name, password); });
  }
  std::string unbind(const Session& s, std::string_view remove, std::string_view method,
                     std::string_view code, std::string_view name = "",
                     std::string_view password = "") {
    return outcome([&] {
      svc_->accounts.UnbindIdentity(ctx_, s.token, remove, method, code, name, password);
    });
  }
  std::string deactivate(const Session& s, std::string_view operation, std::string_view method,
                         std::string_view code, std::string_view name = "",
                         std::string_view password = "") {
    return outcome([&] {
      svc_->accounts.DeactivateWithProof(ctx_, s.token, operation, method, code, name, password);
    });
  }
  std::string state(const std::string& user) {
    // .value() throws when the user has no row.
    return db_->query_row(ctx_, "SELECT state FROM users WHERE app_user_id=?", {user})
        .value()[0]
        .as_text();
  }
  // Rows of the tables that identity changes write.
  std::vector<std::int64_t> footprint() {
    std::vector<std::int64_t> out;
    // The counts come in a fixed table order followed by live sessions. Comparing two snapshots
    // therefore shows any insert, delete or revocation.
    for (const char* table : {"users", "login_identities", "password_accounts", "login_tombstones",
                              "account_operations"}) {
      out.push_back(count(std::string("SELECT COUNT(*) FROM ") + table));
    }
    out.push_back(count("SELECT COUNT(*) FROM sessions WHERE revoked_at IS NULL"));
    return out;
  }

  std::shared_ptr<ScriptedProvider> wechat_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ScriptedProvider> taptap_ = std::make_shared<ScriptedProvider>();
  // Members initialise in declaration order, and scripted() reads wechat_ and taptap_. Both
  // providers must therefore stay declared above svc_.
  std::unique_ptr<Service> svc_ = scripted(all_methods());
};

TEST_F(PlayerIdTest, MalformedRequestsAreRefusedBeforeAnythingIsCountedOrSent) {
  struct Case {
    const char* method;
    std::string code, name, password;
    std::string want;
  };
  const std::string invalid = code(base::ErrInvalidRequest);
  // Each case is refused with ErrInvalidRequest. The cases are an unknown, empty or wrongly-cased
  // method, and password through Authenticate. They also include an empty, 513-byte or
  // whitespace-edged code, a tab inside a code, and a name or password sent with an external
  // method.
  const Case cases[] = {
      {"facebook", "", "", "", invalid},
      {"", "c", "", "", invalid},
      {"WeChat", "c", "", "", invalid},
      {"password", "c", "player_1", "password1", invalid},
      {"wechat", "", "", "", invalid},
      {"wechat", std::string(513, 'c'), "", "", invalid},
      {"wechat", "c ", "", "", invalid},
      {"taptap", " c", "", "", invalid},
      {"taptap", "a\tb", "", "", invalid},
      {"wechat", "c", "player_1", "", invalid},
      {"taptap", "c", "", "password1", invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        outcome([&] { svc_->accounts.Authenticate(ctx_, c.method, c.code, c.name, c.password); }),
        c.want)
        << c.method << " " << c.code;
  }
  // Neither provider was called and no rate-limit bucket row exists. These checks therefore come
  // before any exchange or attempt counting.
  EXPECT_EQ(wechat_->calls() + taptap_->calls(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_buckets"), 0);

  // 512 bytes is still accepted, which puts the length boundary between 512 and 513.
  wechat_->subject(std::string(512, 'c'), "openid-512");
  EXPECT_EQ(authenticate("wechat", std::string(512, 'c')).login_method, "wechat");
}

TEST_F(PlayerIdTest, AMethodWithoutItsSecretIsDisabled) {
  // With an empty secret, WeChat sign-in reports ErrMethodDisabled and provider() yields nullptr.
  // The scripted provider, though still injected, is never reached.
  config::App app = all_methods();
  app.miniapp_login["wechat"].secret.clear();
  svc_ = scripted(app);
  EXPECT_EQ(outcome([&] { authenticate("wechat", "c"); }), code(base::ErrMethodDisabled));
  EXPECT_EQ(svc_->provider("wechat"), nullptr);
  EXPECT_EQ(wechat_->calls(), 0);
}

TEST_F(PlayerIdTest, ProvidersAreBuiltForEnabledExternalMethodsOnly) {
  // With the injected map emptied, provider() still yields a provider for each enabled external
  // method, and none for password or an unknown method.
  svc_->login_providers.clear();
  EXPECT_NE(svc_->provider("wechat"), nullptr);
  EXPECT_NE(svc_->provider("taptap"), nullptr);
  EXPECT_EQ(svc_->provider("password"), nullptr);
  EXPECT_EQ(svc_->provider("facebook"), nullptr);
}

TEST_F(PlayerIdTest, FirstLoginCreatesTheUserLaterLoginsFindIt) {
  // Two different codes that resolve to the same openid reach one user. The identity row stores
  // the miniapp app ID as its issuer and only the hash of the openid.
  wechat_->subject("code-1", "openid-a");
  wechat_->subject("code-2", "openid-a");
  const Session first = authenticate("wechat", "code-1");
  const Session second = authenticate("wechat", "code-2");
  EXPECT_EQ(first.user.app_user_id, second.user.app_user_id);
  EXPECT_EQ(first.user.login_name, "");
  EXPECT_EQ(first.login_method, "wechat");
  EXPECT_EQ(second.login_method, "wechat");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities WHERE login_method='wechat' AND "
                  "issuer='wx0123456789' AND subject_hash=?",
                  {hash("openid-a")}),
            1);
  EXPECT_EQ(valid(first.token), "ok");
  // Each exchange counts one attempt in the oauth bucket, so two sign-ins leave 2.
  EXPECT_EQ(count("SELECT attempts FROM auth_buckets WHERE bucket='oauth'"), 2);

  // The same openid under TapTap is another identity, and so another user.
  taptap_->subject("tap-1", "openid-a");
  // Identities are keyed by method and issuer as well as subject.
  EXPECT_NE(authenticate("taptap", "tap-1").user.app_user_id, first.user.app_user_id);
}

TEST_F(PlayerIdTest, AFailedExchangeWritesNothing) {
  // A refused code and an unavailable provider each surface their own business code, and the row
  // counts match before and after.
  wechat_->fail("refused", base::ErrInvalidCredentials);
  taptap_->fail("down", base::ErrTapTapUnavailable);
  const auto before = footprint();
  EXPECT_EQ(outcome([&] { authenticate("wechat", "refused"); }), code(base::ErrInvalidCredentials));
  EXPECT_EQ(outcome([&] { authenticate("taptap", "down"); }), code(base::ErrTapTapUnavailable));
  EXPECT_EQ(footprint(), before);
}

TEST_F(PlayerIdTest, ExternalSessionsOfAPasswordUserFollowThePasswordVersion) {
  const Session registered = svc_->accounts.Register(ctx_, "Player_01", "password1");
  wechat_->subject("bind", "openid-p");
  // Binding WeChat to a password user revokes the registration session.
  ASSERT_EQ(bind(registered, "wechat", "bind"), "ok");
  EXPECT_EQ(valid(registered.token), code(base::ErrInvalidSession)) << "binding revokes sessions";

  wechat_->subject("login", "openid-p");
  const Session external = authenticate("wechat", "login");
  EXPECT_EQ(external.user.app_user_id, registered.user.app_user_id);
  // The WeChat session of a password user records credential version 1. The password change below
  // then ends it, because a password change ends a WeChat session of the same user, and the
  // methods come back sorted.
  EXPECT_EQ(
      count("SELECT credential_version FROM sessions WHERE token_hash=?", {hash(external.token)}),
      1);
  EXPECT_EQ(valid(external.token), "ok");
  EXPECT_EQ(methods(external), (std::vector<std::string>{"password", "wechat"}));

  // A fresh password login is needed, because the bind revoked the registration session.
  const Session again = svc_->accounts.Login(ctx_, "player_01", "password1");
  svc_->accounts.ChangePassword(ctx_, again.token, "password1", "password2");
  EXPECT_EQ(valid(external.token), code(base::ErrInvalidSession));
}

TEST_F(PlayerIdTest, AnInactiveUsersIdentityNeitherSignsInNorBindsElsewhere) {
  wechat_->subject("c1", "openid-d");
  wechat_->subject("c2", "openid-d");
  wechat_->subject("c3", "openid-d");
  const Session s = authenticate("wechat", "c1");
  // After deletion the identity still belongs to the deleted user. Signing in with it yields
  // ErrAccountInactive, and binding it to another user yields ErrConflict.
  svc_->accounts.ManageAccount(ctx_, s.user.app_user_id, "delete", "op-1", "cleanup");
  EXPECT_EQ(outcome([&] { authenticate("wechat", "c2"); }), code(base::ErrAccountInactive));
  const Session other = svc_->accounts.Register(ctx_, "other_player", "password1");
  EXPECT_EQ(bind(other, "wechat", "c3"), code(base::ErrConflict));
}

TEST_F(PlayerIdTest, IdentityMethodsNeedAValidSession) {
  Session forged;
  // A well-formed 64-character token that was never issued and an empty token are both refused.
  forged.token = std::string(64, 'a');
  EXPECT_EQ(outcome([&] { methods(forged); }), code(base::ErrInvalidSession));
  forged.token.clear();
  EXPECT_EQ(outcome([&] { methods(forged); }), code(base::ErrInvalidSession));
}

TEST_F(PlayerIdTest, BindingAnExternalIdentity) {
  wechat_->subject("mine", "openid-1");
  wechat_->subject("mine-again", "openid-1");
  wechat_->subject("second", "openid-2");
  wechat_->subject("theirs", "openid-3");
  wechat_->subject("theirs-login", "openid-3");
  // A user may hold one identity per method and cannot take another user's. Refused binds leave
  // the row counts and both users' sessions unchanged.
  const Session theirs = authenticate("wechat", "theirs-login");
  Session me = svc_->accounts.Register(ctx_, "player_one", "password1");

  ASSERT_EQ(bind(me, "wechat", "mine"), "ok");
  // The bind revoked the registration session, so the user signs in again with the identity just
  // bound.
  me = authenticate("wechat", "mine-again");
  // Binding what the user already holds is harmless and changes nothing.
  EXPECT_EQ(bind(me, "wechat", "mine-again"), "ok");
  EXPECT_EQ(valid(me.token), "ok");

  const auto before = footprint();
  EXPECT_EQ(bind(me, "wechat", "second"), code(base::ErrConflict)) << "one per method";
  EXPECT_EQ(bind(me, "wechat", "theirs"), code(base::ErrConflict)) << "another user's";
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(valid(me.token), "ok");
  EXPECT_EQ(valid(theirs.token), "ok");
}

TEST_F(PlayerIdTest, BindingAPassword) {
  wechat_->subject("w", "openid-w");
  const Session me = authenticate("wechat", "w");
  svc_->accounts.Register(ctx_, "taken_name", "password1");
  const Session buried = svc_->accounts.Register(ctx_, "buried_name", "password1");
  svc_->accounts.ManageAccount(ctx_, buried.user.app_user_id, "delete", "op-bury", "cleanup");

  const auto before = footprint();
  // A name taken under other letter case, or a deleted user's name, gives ErrConflict. A
  // hyphenated name, a 5-byte password, or a code sent with the password method gives
  // ErrInvalidCredentials.
  EXPECT_EQ(bind(me, "password", "", "Taken_Name", "password9"), code(base::ErrConflict));
  EXPECT_EQ(bind(me, "password", "", "buried_name", "password9"), code(base::ErrConflict));
  EXPECT_EQ(bind(me, "password", "", "bad-name", "password9"), code(base::ErrInvalidCredentials));
  EXPECT_EQ(bind(me, "password", "", "new_name", "short"), code(base::ErrInvalidCredentials));
  EXPECT_EQ(bind(me, "password", "code", "new_name", "password9"),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(footprint(), before);

  // A successful bind revokes the session. The name is stored lower-cased with credential version
  // 1.
  ASSERT_EQ(bind(me, "password", "", "New_Name", "password9"), "ok");
  EXPECT_EQ(valid(me.token), code(base::ErrInvalidSession));
  const Session by_password = svc_->accounts.Login(ctx_, "new_name", "password9");
  EXPECT_EQ(by_password.user.app_user_id, me.user.app_user_id);
  EXPECT_EQ(count("SELECT credential_version FROM password_accounts WHERE login_name='new_name'"),
            1);

  // The name the user already holds, whatever password comes with it, is
  // not a change: the password stays and no session ends.
  EXPECT_EQ(bind(by_password, "password", "", "new_name", "password8"), code(base::ErrConflict));
  EXPECT_EQ(valid(by_password.token), "ok");
  EXPECT_EQ(outcome([&] { svc_->accounts.Login(ctx_, "new_name", "password9"); }), "ok");
}

TEST_F(PlayerIdTest, UnbindingKeepsAUsableIdentity) {
  wechat_->subject("w1", "openid-u");
  wechat_->subject("w2", "openid-u");
  Session me = svc_->accounts.Register(ctx_, "player_u", "password1");
  // Every removal below is proved with the user's own password.
  const auto proof = [&](std::string_view remove) {
    return unbind(me, remove, "password", "", "player_u", "password1");
  };
  // An unknown method to remove is ErrInvalidRequest, even with a valid proof.
  EXPECT_EQ(proof("facebook"), code(base::ErrInvalidRequest));
  // Removing the last identity, or one the user does not hold, is ErrConflict.
  EXPECT_EQ(proof("password"), code(base::ErrConflict)) << "the only identity";
  EXPECT_EQ(proof("wechat"), code(base::ErrConflict)) << "not bound";
  ASSERT_EQ(bind(me, "wechat", "w1"), "ok");

  // With WeChat no longer enabled, the password is the only usable identity.
  config::App password_only = all_methods();
  // Only enabled methods count as usable, so with WeChat off the password still cannot go.
  // IdentityMethods keeps listing every bound method.
  password_only.login_methods = {"password"};
  svc_ = scripted(password_only);
  me = svc_->accounts.Login(ctx_, "player_u", "password1");
  EXPECT_EQ(proof("password"), code(base::ErrConflict));
  EXPECT_EQ(methods(me), (std::vector<std::string>{"password", "wechat"}));

  // With WeChat enabled again the password can go. The removal revokes the session, deletes the
  // password row and leaves no tombstone.
  svc_ = scripted(all_methods());
  me = svc_->accounts.Login(ctx_, "player_u", "password1");
  ASSERT_EQ(proof("password"), "ok");
  EXPECT_EQ(valid(me.token), code(base::ErrInvalidSession));
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_accounts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_tombstones"), 0);
  // The WeChat identity still signs the same user in and is now its only method.
  me = authenticate("wechat", "w2");
  EXPECT_EQ(methods(me), (std::vector<std::string>{"wechat"}));

  // The name is free again.
  const Session newcomer = svc_->accounts.Register(ctx_, "Player_U", "password2");
  // Without a tombstone the name can be registered again, and it goes to a new user.
  EXPECT_NE(newcomer.user.app_user_id, me.user.app_user_id);
}

TEST_F(PlayerIdTest, UnbindingNeedsAProofOfTheSessionsOwnUser) {
  wechat_->subject("mine", "openid-m");
  wechat_->subject("mine-proof", "openid-m");
  wechat_->subject("theirs", "openid-t");
  // Signing in with "theirs" makes openid-t another user's identity before the proofs are tried.
  authenticate("wechat", "theirs");
  Session me = svc_->accounts.Register(ctx_, "player_m", "password1");
  ASSERT_EQ(bind(me, "wechat", "mine"), "ok");
  me = svc_->accounts.Login(ctx_, "player_m", "password1");

  const auto before = footprint();
  // Each proof must belong to the session's user: another user's WeChat code, a wrong password or
  // an unknown name all give ErrInvalidCredentials and write nothing.
  EXPECT_EQ(unbind(me, "wechat", "wechat", "theirs"), code(base::ErrInvalidCredentials));
  EXPECT_EQ(unbind(me, "wechat", "password", "", "player_m", "password2"),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(unbind(me, "wechat", "password", "", "nobody", "password1"),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(footprint(), before);

  // A proof may be the identity that goes.
  ASSERT_EQ(unbind(me, "wechat", "wechat", "mine-proof"), "ok");
  // After the unbind no row for openid-m remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_identities WHERE login_method='wechat' AND "
                  "subject_hash=?",
                  {hash("openid-m")}),
            0);
}

TEST_F(PlayerIdTest, DeactivatingAPasswordAccountWithAProof) {
  const Session me = svc_->accounts.Register(ctx_, "player_x", "password1");
  const Session other = svc_->accounts.Register(ctx_, "player_y", "password1");
  const auto before = footprint();
  // A wrong password or another user's credentials give ErrInvalidCredentials. An operation ID
  // with a space gives ErrInvalidRequest. None of them writes.
  EXPECT_EQ(deactivate(me, "op-x", "password", "", "player_x", "password2"),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(deactivate(me, "op-x", "password", "", "player_y", "password1"),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(deactivate(me, "bad op", "password", "", "player_x", "password1"),
            code(base::ErrInvalidRequest));
  EXPECT_EQ(footprint(), before);

  ASSERT_EQ(deactivate(me, "op-x", "password", "", "player_x", "password1"), "ok");
  EXPECT_EQ(state(me.user.app_user_id), "deleted");
  // Deactivation marks the user deleted and keeps a tombstone holding the hash of the login name.
  // BindingAPassword shows that such a name is refused later.
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_tombstones WHERE login_hash=?", {hash("player_x")}),
            1);
  // Other users' sessions survive.
  EXPECT_EQ(valid(other.token), "ok");
  // The repeat needs no proof any more.
  EXPECT_EQ(deactivate(me, "op-x", "password", "", "player_x", "wrong-password"), "ok");
}

TEST_F(PlayerIdTest, DeactivatingAnExternalAccountWithAProof) {
  wechat_->subject("login", "openid-e");
  wechat_->subject("proof", "openid-e");
  wechat_->subject("stranger", "openid-s");
  taptap_->subject("proof", "openid-e");
  authenticate("wechat", "stranger");
  const Session me = authenticate("wechat", "login");
  // A password proof fails for a user without a password.
  EXPECT_EQ(outcome([&] { svc_->accounts.Deactivate(ctx_, me.token, "password1", "op-e"); }),
            code(base::ErrInvalidCredentials));
  // A stranger's WeChat code and the same openid under TapTap name identities the user does not
  // hold, so both fail.
  EXPECT_EQ(deactivate(me, "op-e", "wechat", "stranger"), code(base::ErrInvalidCredentials));
  EXPECT_EQ(deactivate(me, "op-e", "taptap", "proof"), code(base::ErrInvalidCredentials));

  // The matching WeChat proof deletes the user and ends its session.
  ASSERT_EQ(deactivate(me, "op-e", "wechat", "proof"), "ok");
  EXPECT_EQ(state(me.user.app_user_id), "deleted");
  EXPECT_EQ(valid(me.token), code(base::ErrInvalidSession));
  const int calls = wechat_->calls();
  // Repeating the same operation ID succeeds without another exchange.
  EXPECT_EQ(deactivate(me, "op-e", "wechat", "proof"), "ok");
  EXPECT_EQ(wechat_->calls(), calls) << "a repeat does not ask the platform";
}

}  // namespace
}  // namespace velkin::app
