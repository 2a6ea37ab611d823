/*
 * Holds the App schema as an ordered list of SQLite scripts, each built by joining statement
 * literals, plus index statements that stores apply on every open, and rewrites a script into
 * PostgreSQL's dialect by plain text substitution. Both lists are function-local statics built on
 * the first call and returned by reference, so every caller shares one copy, and C++ guarantees
 * the build runs once even when first calls race. postgres_migration works on one script at a time
 * and relies on the scripts' exact spelling of types, such as "enabled INTEGER NOT NULL", for its
 * substitutions to match.
 */
#include "storage/migrations.h"

#include <initializer_list>

namespace velkin::storage {

namespace {

// Joins the statements into one script: {"A", "B"} gives "\nA;\nB;\n", and an empty list gives
// "\n" alone. Statements are appended as given, so the promise that scripts split cleanly at ";"
// holds only while no literal below contains one.
std::string script(std::initializer_list<std::string_view> statements) {
  std::string out = "\n";
  for (std::string_view s : statements) {
    out += s;
    out += ";\n";
  }
  return out;
}

// Replaces every occurrence of `from`, left to right. The next search starts just past the
// inserted text, so inserted text is never scanned again. For example, replacing "INTEGER" with
// "BIGINT" in "a INTEGER,b INTEGER" finds index 2, then resumes at 8 (the comma) and finds the
// second at 11.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Returns the same vector on every call, and the reference stays valid for the rest of the
// program.
const std::vector<std::string>& migrations() {
  // Four scripts, so the current schema version is 4. Within the fourth, the UPDATE must follow
  // the ALTERs that add the columns it sets. The INSERT must follow the UPDATE, because it picks
  // contexts by the rewarded_at that the UPDATE has just filled; run earlier, it would copy no
  // transactions.
  static const std::vector<std::string> list = {
      script({
          "CREATE TABLE instance_binding(id INTEGER PRIMARY KEY CHECK(id=1),app_id TEXT NOT NULL "
          "UNIQUE)",
          "CREATE TABLE users(app_user_id TEXT PRIMARY KEY,app_id TEXT NOT NULL,created_at INTEGER "
          "NOT NULL,platform TEXT NOT NULL DEFAULT 'app' "
          "CHECK(platform='app'),UNIQUE(app_id,platform,app_user_id))",
          "CREATE TABLE authentication_bindings(login_method TEXT PRIMARY KEY CHECK(login_method "
          "IN "
          "('wechat','taptap')),issuer TEXT NOT NULL)",
          "CREATE TABLE login_identities(app_id TEXT NOT NULL,platform TEXT NOT NULL DEFAULT "
          "'app',login_method TEXT NOT NULL CHECK(login_method IN "
          "('password','wechat','taptap')),issuer TEXT NOT NULL,subject_hash TEXT NOT "
          "NULL,app_user_id TEXT NOT NULL,created_at INTEGER NOT NULL,PRIMARY "
          "KEY(app_id,platform,login_method,issuer,subject_hash),UNIQUE(app_user_id,login_method),"
          "FOREIGN KEY(app_id,platform,app_user_id) REFERENCES users(app_id,platform,app_user_id))",
          "CREATE TABLE sessions(token_hash TEXT PRIMARY KEY,app_user_id TEXT NOT NULL REFERENCES "
          "users(app_user_id),login_method TEXT NOT NULL DEFAULT 'password' CHECK(login_method IN "
          "('password','wechat','taptap')),expires_at INTEGER NOT NULL,revoked_at "
          "INTEGER,created_at INTEGER NOT NULL)",
          "CREATE INDEX sessions_expiry ON sessions(expires_at)",
          "CREATE TABLE promotion_codes(code TEXT PRIMARY KEY,enabled INTEGER NOT NULL,updated_at "
          "INTEGER NOT NULL)",
          "CREATE TABLE promotion_claims(id TEXT PRIMARY KEY,app_user_id TEXT NOT NULL UNIQUE "
          "REFERENCES users(app_user_id),code TEXT NOT NULL REFERENCES "
          "promotion_codes(code),idempotency_key TEXT NOT NULL UNIQUE,status TEXT NOT "
          "NULL,filled_at INTEGER NOT NULL,confirmed_at INTEGER)",
          "CREATE TABLE events(app_id TEXT NOT NULL,event_id TEXT NOT NULL,payload TEXT NOT "
          "NULL,digest TEXT NOT NULL,state TEXT NOT NULL DEFAULT 'pending',attempts INTEGER NOT "
          "NULL DEFAULT 0,next_at INTEGER NOT NULL DEFAULT 0,lease_until INTEGER NOT NULL DEFAULT "
          "0,result TEXT NOT NULL DEFAULT '',last_error TEXT NOT NULL DEFAULT '',created_at "
          "INTEGER NOT NULL,PRIMARY KEY(app_id,event_id))",
          "CREATE INDEX events_pending ON events(state,next_at,lease_until)",
          "CREATE TABLE code_commands(id INTEGER PRIMARY KEY AUTOINCREMENT,app_id TEXT NOT "
          "NULL,code TEXT NOT NULL,enabled INTEGER NOT NULL,digest TEXT NOT "
          "NULL,UNIQUE(app_id,digest))",
      }),
      script({
          "ALTER TABLE sessions ADD COLUMN credential_version INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE password_accounts(login_name TEXT PRIMARY KEY,app_user_id TEXT NOT NULL "
          "UNIQUE REFERENCES users(app_user_id),password_hash TEXT NOT NULL,credential_version "
          "INTEGER NOT NULL)",
          "CREATE TABLE auth_buckets(bucket TEXT PRIMARY KEY,window_at INTEGER NOT NULL,attempts "
          "INTEGER NOT NULL)",
          "CREATE TABLE id_formula_binding(id INTEGER PRIMARY KEY CHECK(id=1),prefix TEXT NOT NULL "
          "UNIQUE)",
      }),
      script({
          "ALTER TABLE users ADD COLUMN state TEXT NOT NULL DEFAULT 'active' CHECK(state IN "
          "('active','disabled','deleted'))",
          "ALTER TABLE users ADD COLUMN session_epoch INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE sessions ADD COLUMN session_epoch INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE account_operations(operation_id TEXT PRIMARY KEY,app_user_id TEXT NOT NULL "
          "REFERENCES users(app_user_id),digest TEXT NOT NULL,action TEXT NOT NULL,reason TEXT NOT "
          "NULL,created_at INTEGER NOT NULL)",
          "CREATE TABLE login_tombstones(login_hash TEXT PRIMARY KEY,app_user_id TEXT NOT NULL "
          "UNIQUE REFERENCES users(app_user_id))",
          "CREATE TABLE entitlement_fields(field TEXT PRIMARY KEY,definition TEXT NOT NULL)",
          "CREATE TABLE entitlement_balances(app_user_id TEXT NOT NULL REFERENCES "
          "users(app_user_id),field TEXT NOT NULL REFERENCES entitlement_fields(field),balance "
          "INTEGER NOT NULL CHECK(balance>=0),held INTEGER NOT NULL CHECK(held>=0 AND "
          "held<=balance),PRIMARY KEY(app_user_id,field))",
          "CREATE TABLE entitlement_operations(operation_id TEXT PRIMARY KEY,app_user_id TEXT NOT "
          "NULL REFERENCES users(app_user_id),field TEXT NOT NULL REFERENCES "
          "entitlement_fields(field),amount INTEGER NOT NULL CHECK(amount>0),kind TEXT NOT "
          "NULL,state TEXT NOT NULL,digest TEXT NOT NULL,created_at INTEGER NOT NULL)",
          "CREATE TABLE ad_contexts(context_id TEXT PRIMARY KEY,app_user_id TEXT REFERENCES "
          "users(app_user_id),placement TEXT NOT NULL,definition TEXT NOT NULL,idempotency_key "
          "TEXT NOT NULL UNIQUE,digest TEXT NOT NULL,state TEXT NOT NULL,created_at INTEGER NOT "
          "NULL,expires_at INTEGER NOT NULL)",
          "CREATE TABLE ad_transactions(provider TEXT NOT NULL,transaction_id TEXT NOT "
          "NULL,context_id TEXT NOT NULL UNIQUE REFERENCES ad_contexts(context_id),digest TEXT NOT "
          "NULL,created_at INTEGER NOT NULL,PRIMARY KEY(provider,transaction_id))",
      }),
      script({
          "ALTER TABLE ad_contexts ADD COLUMN completed_at INTEGER",
          "ALTER TABLE ad_contexts ADD COLUMN rewarded_at INTEGER",
          "ALTER TABLE ad_contexts ADD COLUMN verification TEXT NOT NULL DEFAULT 'pending'",
          "ALTER TABLE ad_contexts ADD COLUMN verification_reason TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE ad_contexts ADD COLUMN verified_at INTEGER",
          "ALTER TABLE ad_contexts ADD COLUMN client_transaction TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE ad_contexts ADD COLUMN report_version INTEGER NOT NULL DEFAULT 0",
          // Contexts rewarded before completion tracking existed count as
          // completed and verified when they were created.
          "UPDATE ad_contexts SET "
          "rewarded_at=created_at,completed_at=created_at,verification='valid',verified_at=created_"
          "at WHERE state='rewarded'",
          "CREATE TABLE ad_completion_transactions(provider TEXT NOT NULL,transaction_id TEXT NOT "
          "NULL,context_id TEXT NOT NULL UNIQUE REFERENCES ad_contexts(context_id),PRIMARY "
          "KEY(provider,transaction_id))",
          // Their network transactions become their completion transactions.
          "INSERT INTO ad_completion_transactions(provider,transaction_id,context_id) SELECT "
          "t.provider,t.transaction_id,t.context_id FROM ad_transactions t JOIN ad_contexts c ON "
          "c.context_id=t.context_id WHERE c.rewarded_at IS NOT NULL",
          "CREATE TABLE ad_reports(context_id TEXT NOT NULL REFERENCES "
          "ad_contexts(context_id),version INTEGER NOT NULL,payload TEXT NOT NULL,state TEXT NOT "
          "NULL DEFAULT 'pending',attempts INTEGER NOT NULL DEFAULT 0,next_at INTEGER NOT NULL "
          "DEFAULT 0,lease_until INTEGER NOT NULL DEFAULT 0,last_error TEXT NOT NULL DEFAULT "
          "'',PRIMARY KEY(context_id,version))",
          "CREATE INDEX ad_reports_pending ON ad_reports(state,next_at,lease_until)",
          "CREATE INDEX ads_verification_due ON ad_contexts(verification,completed_at)",
      }),
  };
  return list;
}

const std::vector<std::string>& additive_indexes() {
  // These stay outside the migrations and use IF NOT EXISTS, so rerunning them on a database that
  // already has them changes nothing and the schema version does not move. The partial indexes,
  // ads_unreported and events_undelivered, hold only rows matching their WHERE. A query can use
  // them only when its own condition implies that one, for example report_version=0.
  static const std::vector<std::string> list = {
      "CREATE INDEX IF NOT EXISTS sessions_user ON sessions(app_user_id)",
      // A player's ledger history in byte order of the operation IDs.
      "CREATE INDEX IF NOT EXISTS entitlement_operations_user ON "
      "entitlement_operations(app_user_id,operation_id COLLATE BINARY)",
      // Contexts still without a report, oldest first, for the sweep.
      "CREATE INDEX IF NOT EXISTS ads_unreported ON ad_contexts(created_at) WHERE "
      "report_version=0",
      // Every new event counts the App's undelivered ones; delivered events
      // are kept for ever, so the count must not walk them.
      "CREATE INDEX IF NOT EXISTS events_undelivered ON events(app_id) WHERE "
      "state!='delivered'",
  };
  return list;
}

// A worked trace: "id INTEGER PRIMARY KEY AUTOINCREMENT" becomes "id BIGSERIAL PRIMARY KEY".
// Likewise, "enabled INTEGER NOT NULL" passes through "enabled BIGINT NOT NULL" and ends as
// "enabled BOOLEAN NOT NULL". The rewriting is purely textual, with no knowledge of SQL tokens or
// quoting.
std::string postgres_migration(std::string_view script) {
  std::string out(script);
  // Order matters: the key rewrite must see INTEGER before it becomes BIGINT,
  // and the flag rewrite must see the BIGINT it produced.
  replace_all(out, "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY");
  // This matches INTEGER anywhere, including keys without AUTOINCREMENT. For instance, "id INTEGER
  // PRIMARY KEY CHECK(id=1)" becomes a plain BIGINT key rather than BIGSERIAL, and each ALTER ...
  // ADD COLUMN of type INTEGER becomes BIGINT as well.
  replace_all(out, "INTEGER", "BIGINT");
  // Only two columns are spelled this way: promotion_codes.enabled and code_commands.enabled.
  // Every other INTEGER column, flags included, stays BIGINT after the line above.
  replace_all(out, "enabled BIGINT NOT NULL", "enabled BOOLEAN NOT NULL");
  return out;
}

}  // namespace velkin::storage
