// Fills an agent store for the transfer benchmark (bench/transfer_bench.sh).
//
//   transfer_fill sqlite PATH APP_ID PREFIX [ROWS]
//     Opens PATH as the agent does (created, migrated and bound to APP_ID),
//     then writes ROWS rows (default 1,000,000) in one transaction through
//     prepared statements: users (10%), sessions (20%), entitlement balances
//     (10%, two fields per player of the first half), entitlement operations
//     (25%), ad contexts (10%), ad reports (15%) and events (10%), plus the
//     App's two entitlement fields and its user-ID prefix. Values have the
//     sizes and shapes the App writes (digests, JSON snapshots and payloads),
//     drawn from a fixed seed so that every run writes the same store.
//   transfer_fill postgres URL APP_ID
//     Opens APP_ID's schema as the service does (created, migrated, bound)
//     and prints the schema's name: the empty twin that PostgreSQL's own COPY
//     fills for comparison.
//
// Prints the rows written per table as "table rows" lines.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/postgres.h"
#include "storage/sqlite_open.h"

namespace {

// Deleter for DbHandle, so the connection is closed when the handle leaves scope, including when
// fill throws.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// Deleter for Insert's statement, so each prepared statement is finalized when its Insert is
// destroyed at the end of fill.
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

// Accepts SQLITE_DONE and SQLITE_ROW as well as SQLITE_OK, so the same check can wrap prepare,
// bind, step and reset; any other code throws with the connection's latest error message.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// Runs SQL with no row callback; a failure throws through check.
void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// A field of an insert: text, an integer or NULL.
struct Field {
  // A default-constructed Field is Null, so Field() binds SQL NULL.
  enum class Kind { Null, Int, Text } kind = Kind::Null;
  std::int64_t i = 0;
  std::string s;
  Field() = default;
  Field(std::int64_t v) : kind(Kind::Int), i(v) {}
  // The int overload gives plain int values an exact match, so brace lists that mix int and
  // std::int64_t values pick an integer constructor.
  Field(int v) : kind(Kind::Int), i(v) {}
  Field(std::string v) : kind(Kind::Text), s(std::move(v)) {}
  Field(const char* v) : kind(Kind::Text), s(v) {}
};

// One prepared insert, run once per row and counting its rows.
class Insert {
 public:
  // Prepared once with SQLITE_PREPARE_PERSISTENT because the statement is reused for every row of
  // its table; a prepare failure throws before stmt_ takes a statement.
  Insert(sqlite3* db, std::string table, const std::string& sql)
      : db_(db), table_(std::move(table)) {
    sqlite3_stmt* s = nullptr;
    check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr));
    stmt_.reset(s);
  }
  void operator()(const std::vector<Field>& fields) {
    sqlite3_stmt* s = stmt_.get();
    // Binds by position: SQLite parameters are 1-based, so fields[0] binds parameter 1.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      const int n = static_cast<int>(i + 1);
      // SQLITE_TRANSIENT makes SQLite copy the text, because the Field vectors are temporaries
      // that die before the next row.
      if (f.kind == Field::Kind::Int)
        check(db_, sqlite3_bind_int64(s, n, f.i));
      else if (f.kind == Field::Kind::Text)
        check(db_,
              sqlite3_bind_text(s, n, f.s.data(), static_cast<int>(f.s.size()), SQLITE_TRANSIENT));
      else
        check(db_, sqlite3_bind_null(s, n));
    }
    // An insert that breaks a constraint, a foreign key included, throws here, so rows_ counts
    // only rows actually written.
    check(db_, sqlite3_step(s));
    // Reset readies the statement for the next row; the old bindings stay, but every call binds
    // all its fields again.
    check(db_, sqlite3_reset(s));
    ++rows_;
  }
  const std::string& table() const { return table_; }
  std::int64_t rows() const { return rows_; }

 private:
  sqlite3* db_;
  std::string table_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt_;
  std::int64_t rows_ = 0;
};

// splitmix64: fast, and the same store on every run.
class Random {
 public:
  std::uint64_t next() {
    // One splitmix64 step: the state advances by a fixed increment and the result is mixed from
    // it.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::int64_t below(std::int64_t n) {
    // n must be positive. For example, below(90 * kDay) gives a millisecond offset within 90 days.
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
  }
  // `chars` lower-case hexadecimal digits: 32 for a random ID, 64 for a digest.
  std::string hex(int chars) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(chars);
    std::uint64_t bits = 0;
    for (int i = 0; i < chars; ++i) {
      // Each next() supplies 64 bits, which is 16 hex digits, so hex(64) draws four values, taking
      // the low nibble first.
      if (i % 16 == 0) bits = next();
      out += digits[bits & 15];
      bits >>= 4;
    }
    return out;
  }

 private:
  // A single Random is drawn in order through all of fill, so adding or reordering a draw changes
  // every value written after it.
  std::uint64_t state_ = 0x5eed;
};

// RFC 3339 in UTC with milliseconds, trailing zeros of the fraction dropped.
std::string rfc3339(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A fraction of 120 ms prints as ".120" and is trimmed to ".12"; for kStart + 120 the result is
  // "2025-12-01T00:00:00.12Z". Whole seconds get no fraction.
  if (int frac = static_cast<int>(ms % 1000); frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

// Gives a quoted timestamp for an Int field and a bare JSON null otherwise, which fits the
// nullable times in the report payloads.
std::string json_time_or_null(const Field& f) {
  if (f.kind != Field::Kind::Int) return "null";
  std::string out = "\"";
  out += rfc3339(f.i);
  out += '"';
  return out;
}

constexpr std::int64_t kStart = 1764547200000;  // 2025-12-01T00:00:00Z
constexpr std::int64_t kDay = 86400000;

// Users' created_at values are spaced kDay / 2000 = 43,200 ms apart, so 2,000 players join on each
// day.
constexpr std::int64_t kPlayersADay = 2000;

// The ID of the i-th player in the App's form: prefix, last digit of the
// year, month and day of joining (+08:00), six digits (i's last six: distinct
// up to a million players).
std::string user_id(const std::string& prefix, std::int64_t i) {
  const std::int64_t day = i / kPlayersADay;
  std::tm tm{};
  // Adding eight hours before gmtime_r gives the calendar date at +08:00.
  const std::time_t secs = static_cast<std::time_t>((kStart + day * kDay) / 1000 + 8 * 3600);
  gmtime_r(&secs, &tm);
  char buf[32];
  // For i = 4500, day 2 is 2025-12-03 at +08:00, so the ID is the prefix followed by
  // "51203004500".
  std::snprintf(buf, sizeof buf, "%d%02d%02d%06d", (tm.tm_year + 1900) % 10, tm.tm_mon + 1,
                tm.tm_mday, static_cast<int>(i % 1000000));
  return prefix + buf;
}

// Stored as the definition of every ad context; its reward field "gems" is one of the two
// entitlement fields written at the start of fill.
const char* const kDefinition =
    "{\"placement\":{\"provider\":\"csj\",\"type\":\"rewarded\",\"rewardScene\":\"ad_gems\","
    "\"keyEnv\":\"BENCH_CSJ_KEY\"},\"reward\":{\"field\":\"gems\",\"amount\":10}}";

std::vector<std::pair<std::string, std::int64_t>> fill(sqlite3* db, const std::string& app_id,
                                                       const std::string& prefix,
                                                       std::int64_t rows) {
  Random rnd;
  // For rows = 1,000,000 this gives 100,000 users, 200,000 sessions, 100,000 balances, 250,000
  // operations, 100,000 ads, 150,000 reports (ads * 3 / 2) and 100,000 events as the remainder.
  // Rows must be at least 20, so that users / 2, which is used as a divisor, stays positive.
  const std::int64_t users = rows / 10, sessions = rows / 5, balances = rows / 10,
                     operations = rows / 4, ads = rows / 10,
                     events = rows - users - sessions - balances - operations - ads - ads * 3 / 2;
  // One IMMEDIATE transaction takes the write lock up front and commits all rows at once; a throw
  // leaves nothing committed.
  exec(db, "BEGIN IMMEDIATE");
  Insert prefix_row(db, "id_formula_binding",
                    "INSERT INTO id_formula_binding(id,prefix) VALUES(1,?)");
  prefix_row({prefix});
  Insert field(db, "entitlement_fields",
               "INSERT INTO entitlement_fields(field,definition) VALUES(?,?)");
  field({"coins", "{\"unit\":\"coin\",\"maxBalance\":100000000}"});
  field({"gems", "{\"unit\":\"gem\",\"maxBalance\":1000000000000}"});

  // Users are written before any table that names a player, so references to them resolve as each
  // row is inserted.
  Insert user(db, "users",
              "INSERT INTO users(app_user_id,app_id,created_at,platform,state,session_epoch) "
              "VALUES(?,?,?,'app',?,?)");
  std::vector<std::string> ids;
  ids.reserve(users);
  for (std::int64_t i = 0; i < users; ++i) {
    ids.push_back(user_id(prefix, i));
    // Every 97th user, from i = 0 on, is disabled and has session_epoch 1.
    const bool disabled = i % 97 == 0;
    user({ids.back(), app_id, kStart + i * (kDay / kPlayersADay), disabled ? "disabled" : "active",
          disabled ? 1 : 0});
  }
  // Picks a random existing user ID.
  auto player = [&] { return ids[static_cast<std::size_t>(rnd.below(users))]; };

  Insert session(db, "sessions",
                 "INSERT INTO sessions(token_hash,app_user_id,login_method,expires_at,revoked_at,"
                 "created_at,credential_version,session_epoch) VALUES(?,?,'password',?,?,?,1,0)");
  for (std::int64_t i = 0; i < sessions; ++i) {
    const std::int64_t at = kStart + rnd.below(90 * kDay);
    // Sessions start within 90 days of kStart and expire 30 days later; every fifth one is revoked
    // within a day of its creation.
    session({rnd.hex(64), player(), at + 30 * kDay,
             i % 5 == 0 ? Field(at + rnd.below(kDay)) : Field(), at});
  }

  Insert balance(
      db, "entitlement_balances",
      "INSERT INTO entitlement_balances(app_user_id,field,balance,held) VALUES(?,?,?,?)");
  for (std::int64_t i = 0; i < balances; ++i) {
    const std::int64_t amount = rnd.below(100000);
    // Consecutive i share a player, with even i writing gems and odd i writing coins, so only the
    // first half of players have balances. The held amount is a tenth of the balance.
    balance({ids[static_cast<std::size_t>(i / 2 % users)], i % 2 ? "coins" : "gems", amount,
             amount / 10});
  }
  Insert operation(db, "entitlement_operations",
                   "INSERT INTO entitlement_operations(operation_id,app_user_id,field,amount,kind,"
                   "state,digest,created_at) VALUES(?,?,?,?,?,?,?,?)");
  static const char* const kStates[] = {"confirmed", "reserved", "cancelled"};
  for (std::int64_t i = 0; i < operations; ++i) {
    // One operation in five is a consume, and it takes its state from kStates[i % 3], so consumes
    // cover all three states while grants stay confirmed. Operations cycle through the first half
    // of players.
    const bool grant = i % 5 != 0;
    operation({(grant ? "grant:" : "consume:") + rnd.hex(24),
               ids[static_cast<std::size_t>(i % (users / 2))], i % 3 ? "gems" : "coins",
               1 + rnd.below(1000), grant ? "grant" : "consume",
               grant ? "confirmed" : kStates[i % 3], rnd.hex(64), kStart + rnd.below(90 * kDay)});
  }

  Insert ad(db, "ad_contexts",
            "INSERT INTO ad_contexts(context_id,app_user_id,placement,definition,idempotency_key,"
            "digest,state,created_at,expires_at,completed_at,rewarded_at,verification,"
            "verification_reason,verified_at,client_transaction,report_version) "
            "VALUES(?,?,'rewarded_main',?,?,?,?,?,?,?,?,?,'',?,?,?)");
  Insert report(db, "ad_reports",
                "INSERT INTO ad_reports(context_id,version,payload,state,attempts,next_at,"
                "lease_until,last_error) VALUES(?,?,?,'delivered',1,?,?,'')");
  for (std::int64_t i = 0; i < ads; ++i) {
    const std::string id = rnd.hex(32);
    // Every tenth ad has no player: its app_user_id is NULL and its payloads leave out appUserId.
    const Field who = i % 10 == 0 ? Field() : Field(player());
    const std::int64_t at = kStart + rnd.below(90 * kDay);
    const bool rewarded = i % 2 == 0;  // half the ads end rewarded, with two report versions
    // Rewarded ads complete 30–60 s after creation and are verified 2 s later; the same done time
    // fills both completed_at and rewarded_at.
    const Field done = rewarded ? Field(at + 30000 + rnd.below(30000)) : Field();
    const Field verified = rewarded ? Field(done.i + 2000) : Field();
    const std::string txn = rewarded ? "csj-" + rnd.hex(24) : "";
    const int versions = rewarded ? 2 : 1;
    ad({id, who, kDefinition, "ad-" + rnd.hex(24), rnd.hex(64), rewarded ? "rewarded" : "displayed",
        at, at + 1800000, done, done, rewarded ? "valid" : "pending", verified, txn, versions});
    for (int v = 1; v <= versions; ++v) {
      const bool last = v == versions;
      // The final report of a rewarded ad is observed 1 s after verification; every other report
      // is observed 1 s after the ad was created.
      const std::int64_t observed = last && rewarded ? verified.i + 1000 : at + 1000;
      std::string payload = "{\"contextId\":\"" + id + "\",\"version\":" + std::to_string(v);
      if (who.kind == Field::Kind::Text) payload += ",\"appUserId\":\"" + who.s + "\"";
      payload +=
          ",\"provider\":\"csj\",\"placement\":\"rewarded_main\",\"adType\":\"rewarded\","
          "\"state\":\"" +
          std::string(last && rewarded ? "rewarded" : "displayed") + "\",\"verification\":\"" +
          (last && rewarded ? "valid" : "pending") + "\",\"reason\":\"\"";
      if (last && rewarded) payload += ",\"transactionId\":\"" + txn + "\"";
      payload += ",\"rewardField\":\"gems\",\"rewardAmount\":" +
                 std::string(last && rewarded ? "10" : "0") +
                 ",\"rewarded\":" + (last && rewarded ? "true" : "false") + ",\"createdAt\":\"" +
                 rfc3339(at) + "\",\"completedAt\":" + json_time_or_null(last ? done : Field()) +
                 ",\"rewardedAt\":" + json_time_or_null(last ? done : Field()) +
                 ",\"verifiedAt\":" + json_time_or_null(last ? verified : Field()) +
                 ",\"observedAt\":\"" + rfc3339(observed) + "\"}";
      // Each report is scheduled at its observed time, with a lease one minute later.
      report({id, v, payload, observed, observed + 60000});
    }
  }

  Insert event(
      db, "events",
      "INSERT INTO events(app_id,event_id,payload,digest,state,attempts,next_at,"
      "lease_until,result,last_error,created_at) VALUES(?,?,?,?,'delivered',1,?,?,?,'',?)");
  for (std::int64_t i = 0; i < events; ++i) {
    const std::string id = "progress:" + rnd.hex(20);
    const std::int64_t at = kStart + rnd.below(90 * kDay);
    const std::string payload =
        "{\"appId\":\"" + app_id + "\",\"appUserId\":\"" + player() + "\",\"cdkey\":\"VK" +
        rnd.hex(10) + "\",\"data\":{\"level\":" + std::to_string(1 + rnd.below(200)) +
        ",\"stage\":\"forest_" + std::to_string(rnd.below(40)) + "\"},\"eventId\":\"" + id +
        "\",\"fieldLabels\":{\"level\":\"Level\",\"stage\":\"Stage\"}," + "\"occurredAt\":\"" +
        rfc3339(at) + "\",\"schemaVersion\":1}";
    // Each event is scheduled 5 s after it occurred, with a lease until 65 s after.
    event({app_id, id, payload, rnd.hex(64), at + 5000, at + 65000,
           "{\"accepted\":true,\"receiptId\":\"" + rnd.hex(32) + "\"}", at});
  }
  exec(db, "COMMIT");

  std::vector<std::pair<std::string, std::int64_t>> counts;
  // Counts come out in insertion order, which is the order of the printed "table rows" lines.
  for (const Insert* i :
       {&prefix_row, &field, &user, &session, &balance, &operation, &ad, &report, &event})
    counts.emplace_back(i->table(), i->rows());
  return counts;
}

int fill_sqlite(const std::string& path, const std::string& app_id, const std::string& prefix,
                std::int64_t rows) {
  // The agent's own open: schema, migrations and binding as in production.
  velkin::storage::Open(velkin::base::Context::background(), path, app_id)->close();
  sqlite3* raw = nullptr;
  // The file was made by Open, so it is opened read-write without SQLITE_OPEN_CREATE.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Takes ownership before checking rc, because sqlite3_open_v2 can return a handle even when it
  // fails, and that handle still has to be closed.
  DbHandle db(raw);
  check(raw, rc);
  exec(raw, "PRAGMA foreign_keys=ON");  // every generated reference must hold
  for (const auto& [table, n] : fill(raw, app_id, prefix, rows))
    std::cout << table << ' ' << n << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // The sqlite form takes four or five arguments; an unparsable ROWS makes std::stoll throw, and
    // the catch below turns that into exit status 1.
    if (args.size() >= 4 && args.size() <= 5 && args[0] == "sqlite")
      return fill_sqlite(args[1], args[2], args[3],
                         args.size() == 5 ? std::stoll(args[4]) : 1000000);
    if (args.size() == 3 && args[0] == "postgres") {
      velkin::storage::OpenPostgres(velkin::base::Context::background(), args[1], args[2])->close();
      // Prints the schema name only after the schema has been opened and closed.
      std::cout << velkin::storage::SchemaName(args[2]) << '\n';
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  // Status 2 when the arguments match neither form.
  std::cerr << "usage: transfer_fill sqlite PATH APP_ID PREFIX [ROWS] | postgres URL APP_ID\n";
  return 2;
}
