/*
 * Holds the App's account core: which login methods are enabled, the issuer each is stored under,
 * and the lookup or creation of users through login_identities rows keyed by a hash of the
 * subject. BindPrefix writes the App's ID prefix and the issuers of enabled methods into the store
 * on first use, and a later run with different values throws instead of rebinding.
 * newIdentityWithIssuerTx binds the prefix, then either returns an existing active owner or tries
 * generated IDs until one inserts. Small helpers for IDs, hashes, text checks and millisecond
 * times serve the rest of the App.
 */
#include "app/service.h"

#include <algorithm>

#include "base/business_errors.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

// Number of generated IDs tried before giving up; each candidate already taken costs one attempt.
constexpr int kUserIDAttempts = 32;

User account(std::string app_user_id, const std::string& app_id) {
  User user;
  user.app_user_id = std::move(app_user_id);
  user.app_id = app_id;
  return user;
}

bool known_method(std::string_view method) {
  return method == "password" || method == "wechat" || method == "taptap";
}

}  // namespace

// loginName is left out when empty; the other three members are always written.
void write_json(base::json::Writer& w, const User& user) {
  w.begin_object();
  w.member("platform", user.platform);
  w.member("appUserId", user.app_user_id);
  w.member("appId", user.app_id);
  if (!user.login_name.empty()) w.member("loginName", user.login_name);
  w.end_object();
}

std::string randomID() {
  return base::random_hex(16);
}

// Identities store only this hash of the subject, so every lookup hashes the subject the same way.
std::string hash(std::string_view text) {
  return base::sha256_hex(text);
}

bool valid(std::string_view text, std::size_t max_bytes) {
  // Text that is empty, too long, or has leading or trailing space is invalid, and so is text with
  // CR, LF, tab or NUL anywhere.
  if (text.empty() || text.size() > max_bytes || config::has_outer_space(text)) return false;
  // The explicit length 4 keeps the NUL in the set, which a plain string literal would cut off.
  return text.find_first_of(std::string_view("\r\n\t\0", 4)) == std::string_view::npos;
}

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  // floor rounds toward earlier times, so a point 1.5 ms before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::chrono::system_clock::time_point> nullableTime(
    std::optional<std::int64_t> unix_millis) {
  if (!unix_millis) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*unix_millis));
}

// The client gets a 10-second argument, and incidents read this->now because the parameter has
// already been moved into the member.
Service::Service(std::shared_ptr<storage::Db> db, config::App app,
                 std::shared_ptr<const base::Clock> now)
    : db(std::move(db)),
      app(std::move(app)),
      now(std::move(now)),
      client(std::make_shared<net::Client>(std::chrono::seconds(10))),
      incidents(std::make_shared<base::Incidents>(this->now)) {}

std::vector<std::string> Service::EnabledMethods() const {
  std::vector<std::string> methods;
  // An empty configuration means password only.
  const std::vector<std::string> configured =
      app.login_methods.empty() ? std::vector<std::string>{"password"} : app.login_methods;
  for (const std::string& method : configured) {
    if (method == "password") {
      methods.push_back(method);
      continue;
    }
    // Names other than the three known ones are skipped.
    if (method != "wechat" && method != "taptap") continue;
    auto it = app.miniapp_login.find(method);
    // A mini-program method counts only with scene "miniapp" and both app_id and secret set, so
    // wechat with an empty secret is left out.
    if (it != app.miniapp_login.end() && it->second.scene == "miniapp" &&
        !it->second.app_id.empty() && !it->second.secret.empty()) {
      methods.push_back(method);
    }
  }
  // The result is sorted and does not follow the configuration's order.
  std::sort(methods.begin(), methods.end());
  return methods;
}

bool Service::enabled(std::string_view method) const {
  // Rebuilds the whole list on every call.
  const auto methods = EnabledMethods();
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::string Service::issuer(std::string_view method) const {
  if (method == "password") return "local-password";
  // Unknown methods get an empty issuer, and so does a mini-program method with no configuration.
  if (method != "wechat" && method != "taptap") return "";
  auto it = app.miniapp_login.find(std::string(method));
  return it == app.miniapp_login.end() ? "" : it->second.app_id;
}

User Service::newIdentityWithIssuerTx(const base::Context& ctx, storage::Tx& tx,
                                      std::string_view method, std::string_view issuer,
                                      std::string_view subject) const {
  if (!known_method(method)) throw base::ErrInvalidRequest;
  // The prefix is bound before any user row, so no ID is generated under a prefix the store
  // refuses.
  bindPrefixTx(ctx, tx);
  // An existing identity signs in its owner, after activeTx throws ErrNotFound or
  // ErrAccountInactive for a missing or inactive account.
  if (auto owner = identityOwnerTx(ctx, tx, method, issuer, subject)) {
    activeTx(ctx, tx, *owner);
    return account(std::move(*owner), app.id);
  }

  std::string id;
  // Stops at the first candidate the insert accepts; ON CONFLICT DO NOTHING turns a taken ID into
  // a count other than 1 instead of an error.
  for (int attempt = 0; attempt < kUserIDAttempts && id.empty(); ++attempt) {
    const auto at = now->now();
    // Each attempt takes a fresh clock reading.
    std::string candidate = generate(app.prefix, at);
    if (tx.exec(ctx,
                "INSERT INTO users(app_user_id,app_id,created_at) VALUES(?,?,?) ON CONFLICT DO "
                "NOTHING",
                {candidate, app.id, unixMillis(at)}) == 1) {
      id = std::move(candidate);
    }
  }
  // 32 taken candidates in a row abort with base::Error.
  if (id.empty()) throw base::Error("user ID collision retry exhausted");
  tx.exec(ctx,
          "INSERT INTO "
          "login_identities(app_id,platform,login_method,issuer,subject_hash,app_user_id,created_"
          "at) VALUES(?,'app',?,?,?,?,?)",
          {app.id, method, issuer, hash(subject), id, now->now_millis()});
  return account(std::move(id), app.id);
}

std::optional<std::string> Service::identityOwnerTx(const base::Context& ctx, storage::Tx& tx,
                                                    std::string_view login_method,
                                                    std::string_view issuer,
                                                    std::string_view subject) const {
  // The match covers the App, the fixed platform 'app', method, issuer and subject hash, so the
  // same subject under another mini-program app_id is a different identity.
  auto owner = tx.query_row(ctx,
                            "SELECT app_user_id FROM login_identities WHERE app_id=? AND "
                            "platform='app' AND login_method=? AND issuer=? AND subject_hash=?",
                            {app.id, login_method, issuer, hash(subject)});
  if (!owner) return std::nullopt;
  return (*owner)[0].as_text();
}

User Service::newIdentityTx(const base::Context& ctx, storage::Tx& tx, std::string_view kind,
                            std::string_view subject) const {
  // Only the "password-login" kind is accepted, mapped to the password method and its fixed
  // issuer.
  if (kind != "password-login") throw base::ErrInvalidRequest;
  return newIdentityWithIssuerTx(ctx, tx, "password", "local-password", subject);
}

void Service::BindPrefix(const base::Context& ctx) const {
  transaction(ctx, [&](storage::Tx& tx) {
    bindPrefixTx(ctx, tx);
    bindLoginIssuersTx(ctx, tx);
  });
}

void Service::bindPrefixTx(const base::Context& ctx, storage::Tx& tx) const {
  if (!config::is_prefix(app.prefix)) throw base::ErrInvalidRequest;
  // The first prefix written under id 1 stays; later inserts are ignored and any difference is
  // caught by the comparison below.
  tx.exec(ctx, "INSERT INTO id_formula_binding(id,prefix) VALUES(1,?) ON CONFLICT DO NOTHING",
          {app.prefix});
  auto bound = tx.query_row(ctx, "SELECT prefix FROM id_formula_binding WHERE id=1");
  if (!bound || (*bound)[0].as_text() != app.prefix) {
    throw base::Error("App user ID prefix cannot be rebound");
  }
}

void Service::bindLoginIssuersTx(const base::Context& ctx, storage::Tx& tx) const {
  for (const std::string& method : EnabledMethods()) {
    // Password is skipped because its issuer is the fixed "local-password".
    if (method == "password") continue;
    const std::string expected = issuer(method);
    tx.exec(ctx,
            "INSERT INTO authentication_bindings(login_method,issuer) VALUES(?,?) ON CONFLICT DO "
            "NOTHING",
            {method, expected});
    auto bound = tx.query_row(
        ctx, "SELECT issuer FROM authentication_bindings WHERE login_method=?", {method});
    // A changed mini-program app_id for a method already bound throws, since existing identities
    // hold the old issuer.
    if (!bound || (*bound)[0].as_text() != expected) {
      throw base::Error("authentication issuer cannot be rebound");
    }
  }
}

void Service::activeTx(const base::Context& ctx, storage::Tx& tx,
                       std::string_view app_user_id) const {
  const storage::Statement s = activeStatement(app_user_id);
  requireActive(tx.query(ctx, s.sql, s.params));
}

storage::Statement Service::activeStatement(std::string_view app_user_id) {
  return {"SELECT state FROM users WHERE app_user_id=?", {app_user_id}, true};
}

void Service::requireActive(const storage::Rows& state) {
  if (state.empty()) throw base::ErrNotFound;
  // Only the first row is read; any state other than "active" is ErrAccountInactive.
  if (state[0][0].as_text() != "active") throw base::ErrAccountInactive;
}

void Service::user(const base::Context& ctx, storage::Tx& tx, std::string_view app_user_id) const {
  auto row = tx.query_row(ctx, "SELECT COUNT(*) FROM users WHERE app_user_id=? AND app_id=?",
                          {app_user_id, app.id});
  // The user must belong to this App, with a count of exactly 1, before the active check; a user
  // of another App is ErrNotFound.
  if (!row || (*row)[0].as_int() != 1) throw base::ErrNotFound;
  activeTx(ctx, tx, app_user_id);
}

}  // namespace velkin::app
