/*
 * Tests that Transfer copies every table of one App's store between SQLite and PostgreSQL without
 * changing a value. fill and fill_many build a source store, and Inspect reports each table's row
 * count and SHA-256 digest. Each test compares the report that Transfer returns with Inspect on
 * the source or the destination. Other tests pin down how row and table digests are formed, show
 * that a failed copy leaves the destination empty, and check the app binding, the id that follows
 * a copy, the PostgreSQL transaction settings and the schema lookup. Fixture tests skip when no
 * PostgreSQL URL is configured.
 */
#include "storage/transfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "storage/postgres.h"
#include "storage/sqlite_open.h"
#include "storage/transfer_digest.h"
#include "storage/transfer_reader.h"
#include "storage/transfer_writer.h"
#include "support/errors.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace velkin::storage {
namespace {

using velkin::testing::error_of;

// The App id that every store here is opened with and that rows carry in app_id; any other id
// makes Transfer refuse.
const std::string kApp = "app-1";
// The digest Inspect reports for a table with no rows, as TableDigestHashesSortedRowDigests checks
// on users.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One or more rows in every copied table, with the values that tell stores
// apart: NULLs, negative and large integers, both flag values, and text
// that JSON must escape.
void fill(const Context& ctx, Db& db) {
  // Every insert shares one transaction, so a failing statement leaves the source unfilled.
  with_transaction(db, ctx, TxOptions{}, [&](Tx& tx) {
    tx.exec(ctx, "INSERT INTO authentication_bindings(login_method,issuer) VALUES('wechat','wx')");
    // The created_at values -5 and the largest int64 check that integers cross both stores without
    // narrowing or sign loss.
    tx.exec(ctx,
            "INSERT INTO users(app_user_id,app_id,created_at,state,session_epoch) VALUES"
            "('u1',?,1700000000000,'active',0),('u2',?,-5,'disabled',3),"
            "('u3',?,9223372036854775807,'deleted',1)",
            {kApp, kApp, kApp});
    tx.exec(ctx,
            "INSERT INTO login_identities(app_id,login_method,issuer,subject_hash,app_user_id,"
            "created_at) VALUES(?,'password','local','h1','u1',1),(?,'wechat','wx','h2','u2',2)",
            {kApp, kApp});
    tx.exec(ctx, "INSERT INTO id_formula_binding(id,prefix) VALUES(1,'dm')");
    tx.exec(ctx,
            "INSERT INTO password_accounts(login_name,app_user_id,password_hash,"
            "credential_version) VALUES('alice','u1','$argon2id$v=19$x',2)");
    tx.exec(ctx, "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES('login:a',100,2)");
    tx.exec(ctx,
            "INSERT INTO sessions(token_hash,app_user_id,login_method,expires_at,revoked_at,"
            "created_at,credential_version,session_epoch) VALUES('t1','u1','password',50,NULL,"
            "10,2,0),('t2','u2','wechat',60,55,20,0,3)");
    // The flags are bound as C++ booleans; SQLite keeps them as integers, as
    // EnabledFlagsFromBothStoresDigestAlike shows.
    tx.exec(ctx, "INSERT INTO promotion_codes(code,enabled,updated_at) VALUES(?,?,5),(?,?,6)",
            {"CODE1", true, "CODE2", false});
    tx.exec(ctx,
            "INSERT INTO promotion_claims(id,app_user_id,code,idempotency_key,status,filled_at,"
            "confirmed_at) VALUES('c1','u1','CODE1','k1','reserved',7,NULL),"
            "('c2','u2','CODE1','k2','confirmed',8,9)");
    // The payload holds characters the JSON encoder escapes or must pass through: angle bracket,
    // ampersand, quotes, multi-byte UTF-8, tab and newline.
    tx.exec(ctx,
            "INSERT INTO events(app_id,event_id,payload,digest,state,attempts,next_at,"
            "lease_until,result,last_error,created_at) VALUES(?,'e1',?,'d1','delivered',1,2,3,"
            "'{}','',4)",
            {kApp, "{\"note\":\"<a&b> \\\"q\\\" \xc3\xa9 \xe2\x80\xa8 tab\tline\n\"}"});
    tx.exec(ctx,
            "INSERT INTO code_commands(id,app_id,code,enabled,digest) VALUES(5,?,'CODE1',?,'c5'),"
            "(9,?,'CODE2',?,'c9')",
            {kApp, true, kApp, false});
    tx.exec(ctx,
            "INSERT INTO account_operations(operation_id,app_user_id,digest,action,reason,"
            "created_at) VALUES('op1','u2','d','disable','abuse',8)");
    tx.exec(ctx, "INSERT INTO login_tombstones(login_hash,app_user_id) VALUES('lh','u3')");
    tx.exec(ctx,
            "INSERT INTO entitlement_fields(field,definition) VALUES('gems','{\"unit\":\"gem\"}')");
    tx.exec(ctx,
            "INSERT INTO entitlement_balances(app_user_id,field,balance,held) VALUES('u1','gems',"
            "10,2)");
    tx.exec(ctx,
            "INSERT INTO entitlement_operations(operation_id,app_user_id,field,amount,kind,state,"
            "digest,created_at) VALUES('eo1','u1','gems',10,'grant','confirmed','d',9)");
    // Row x2 leaves app_user_id, completed_at, rewarded_at and verified_at NULL, which the round
    // trip reads back.
    tx.exec(ctx,
            "INSERT INTO ad_contexts(context_id,app_user_id,placement,definition,"
            "idempotency_key,digest,state,created_at,expires_at,completed_at,rewarded_at,"
            "verification,verification_reason,verified_at,client_transaction,report_version) "
            "VALUES('x1','u1','p','{}','i1','d','rewarded',1,2,3,4,'valid','',5,'ct',2),"
            "('x2',NULL,'p','{}','i2','d','created',1,2,NULL,NULL,'pending','',NULL,'',1)");
    tx.exec(ctx,
            "INSERT INTO ad_transactions(provider,transaction_id,context_id,digest,created_at) "
            "VALUES('csj','t1','x1','d',3)");
    tx.exec(ctx,
            "INSERT INTO ad_reports(context_id,version,payload,state,attempts,next_at,"
            "lease_until,last_error) VALUES('x1',1,'{}','delivered',1,0,0,''),"
            "('x1',2,'{}','pending',3,4,5,'HTTP 500')");
    tx.exec(ctx,
            "INSERT INTO ad_completion_transactions(provider,transaction_id,context_id) "
            "VALUES('csj','t1','x1')");
  });
}

// `n` more users, each with a session: more rows than one page or batch.
void fill_many(const Context& ctx, Db& db, int n) {
  // All 2n rows go in one transaction; user m<i> gets session sm<i> with created_at i and
  // expires_at 2i.
  with_transaction(db, ctx, TxOptions{}, [&](Tx& tx) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(i);
      tx.exec(ctx, "INSERT INTO users(app_user_id,app_id,created_at) VALUES(?,?,?)", {id, kApp, i});
      tx.exec(ctx,
              "INSERT INTO sessions(token_hash,app_user_id,expires_at,created_at) "
              "VALUES(?,?,?,?)",
              {"s" + id, id, i * 2, i});
    }
  });
}

// Total rows over every table in a report, such as 29 from fill plus 2n from fill_many.
std::int64_t rows_in(const TransferReport& report) {
  std::int64_t n = 0;
  for (const auto& [table, snapshot] : report) n += snapshot.rows;
  return n;
}

// Each test gets a fresh PostgreSQL database and a temporary directory for its SQLite files.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping before the database is made means database_ stays null in skipped tests.
    if (testing::test_pg_url().empty()) GTEST_SKIP() << "VELKIN_TEST_PG_URL is not set";
    database_ = std::make_unique<testing::TestDatabase>();
  }

  std::unique_ptr<Db> sqlite(const std::string& name) { return Open(ctx_, dir_.file(name), kApp); }
  std::unique_ptr<Db> postgres() { return OpenPostgres(ctx_, database_->url(), kApp); }

  Context ctx_ = Context::background();
  testing::TempDir dir_;
  std::unique_ptr<testing::TestDatabase> database_;
};

// Copies SQLite to PostgreSQL and back into a second SQLite file, and checks that all four reports
// match.
TEST_F(TransferTest, RoundTripThroughPostgresGivesIdenticalReports) {
  auto source = sqlite("source.db");
  fill(ctx_, *source);
  // 2345 users and sessions make users and sessions span more than one page or batch.
  fill_many(ctx_, *source, 2345);
  const TransferReport before = Inspect(ctx_, *source);

  auto central = postgres();
  const TransferReport there = Transfer(ctx_, *source, *central, kApp, true);
  EXPECT_EQ(there, before);
  EXPECT_EQ(Inspect(ctx_, *central), there);

  auto back = sqlite("back.db");
  // The copy back reads the PostgreSQL store that the first copy wrote.
  const TransferReport again = Transfer(ctx_, *central, *back, kApp, false);
  EXPECT_EQ(again, there);
  EXPECT_EQ(Inspect(ctx_, *back), again);

  // fill writes into 20 tables, one entry each.
  ASSERT_EQ(there.size(), 20u);
  EXPECT_EQ(there.at("users").rows, 3 + 2345);
  EXPECT_EQ(there.at("sessions").rows, 2 + 2345);
  // fill adds 29 rows across the 20 tables, and fill_many adds 2345 users and 2345 sessions.
  EXPECT_EQ(rows_in(there), 2 * 2345 + 29);
  // Every table holds rows, so none may report the empty-table digest.
  for (const auto& [table, snapshot] : there) EXPECT_NE(snapshot.sha256, kEmptyDigest) << table;
  // The copied rows read back value for value, NULLs and flags included.
  EXPECT_EQ(back->query(ctx_, "SELECT id,enabled,digest FROM code_commands ORDER BY id").size(),
            2u);
  // x2 was written with NULL app_user_id and completed_at and report_version 1.
  auto x2 = back->query_row(ctx_,
                            "SELECT app_user_id,completed_at,report_version FROM "
                            "ad_contexts WHERE context_id='x2'");
  EXPECT_TRUE((*x2)[0].is_null());
  EXPECT_TRUE((*x2)[1].is_null());
  EXPECT_EQ((*x2)[2].as_int(), 1);
}

// A row digest is the hex SHA-256 of the row as a JSON array; a table digest is the hex SHA-256 of
// its row digests, sorted and joined by newlines.
TEST_F(TransferTest, TableDigestHashesSortedRowDigests) {
  auto source = sqlite("source.db");
  source->exec(ctx_, "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES('b',-1,2)");
  source->exec(ctx_, "INSERT INTO promotion_codes(code,enabled,updated_at) VALUES('A\"<',1,3)");
  const TransferReport report = Inspect(ctx_, *source);
  // An empty table reports 0 rows and the empty digest.
  EXPECT_EQ(report.at("users"), (TableSnapshot{0, kEmptyDigest}));
  EXPECT_EQ(report.at("auth_buckets"),
            (TableSnapshot{1, base::sha256_hex(base::sha256_hex(R"(["b",-1,2])"))}));
  EXPECT_EQ(report.at("promotion_codes"),
            (TableSnapshot{1, base::sha256_hex(base::sha256_hex(R"(["A\"\u003c",true,3])"))}));

  source->exec(ctx_, "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES('a',0,0)");
  std::string first = base::sha256_hex(R"(["b",-1,2])");
  std::string second = base::sha256_hex(R"(["a",0,0])");
  // Sorting by digest rather than by key or insertion order fixes the join order; this reproduces
  // it.
  if (second < first) std::swap(first, second);
  EXPECT_EQ(Inspect(ctx_, *source).at("auth_buckets").sha256,
            base::sha256_hex(first + "\n" + second));
}

// Row digests hash exactly the JSON encoder's text, whatever the bytes: runs
// of escaped, multi-byte and broken characters between plain ones.
TEST(RowDigesterTest, TextIsHashedAsTheJsonEncoderWritesIt) {
  // The cases cover empty text, quotes and backslashes, control bytes, multi-byte characters,
  // invalid and truncated byte sequences, and a lead byte at the very end.
  const std::vector<std::string> texts = {
      "",
      "plain text 0123",
      "{\"k\":\"v\\\\\"}",
      "<a&b>",
      std::string("\0\x01\b\t\n\f\r\x1f x", 10),
      "caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80\"",
      "\xe2\x80\xa8\xe2\x80\xa9<",
      "\xff\xfe a \xc3 b \xe2\x82 \xed\xa0\x80 \xc0\xaf",
      "end with a lead byte \xe2\x82",
      "\xc3\xa9\xc3\xa9\"&\xc3",
  };
  // One digester serves every case, so state left from an earlier row would show as a mismatch.
  RowDigester digester;
  for (const std::string& text : texts) {
    std::string json = "[";
    base::json::append_string(json, text);
    // The integer 1, the null and true follow the text, so each value kind is covered in the
    // expected JSON.
    json += ",1,null,true]";
    EXPECT_EQ(digester.rowDigest({Value(text), Value(std::int64_t{1}), Value(), Value(true)}),
              base::sha256(json))
        << json;
  }
}

// The same flag values go into both stores, and each store must report the same digest.
TEST_F(TransferTest, EnabledFlagsFromBothStoresDigestAlike) {
  auto lite = sqlite("flags.db");
  auto central = postgres();
  for (Db* db : {lite.get(), central.get()}) {
    db->exec(ctx_, "INSERT INTO promotion_codes(code,enabled,updated_at) VALUES(?,?,1),(?,?,2)",
             {"on", true, "off", false});
    db->exec(ctx_, "INSERT INTO code_commands(id,app_id,code,enabled,digest) VALUES(1,?,?,?,?)",
             {kApp, "on", false, "d"});
  }
  // SQLite keeps enabled as an integer, so the equal reports show that the digest writes integer
  // flags the way it writes PostgreSQL booleans.
  EXPECT_EQ(lite->query_row(ctx_, "SELECT typeof(enabled) FROM promotion_codes LIMIT 1")
                .value()[0]
                .as_text(),
            "integer");
  const TransferReport a = Inspect(ctx_, *lite);
  const TransferReport b = Inspect(ctx_, *central);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.at("promotion_codes").rows, 2);
}

// A destination that already holds a user must make the copy fail with the table's name and roll
// back what it had copied.
TEST_F(TransferTest, NonEmptyDestinationNamesItsTableAndChangesNothing) {
  auto source = sqlite("source.db");
  fill(ctx_, *source);
  auto central = postgres();
  central->exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('other',?,1)",
                {kApp});
  const TransferReport before = Inspect(ctx_, *central);
  EXPECT_EQ(error_of([&] { Transfer(ctx_, *source, *central, kApp, true); }),
            "destination table users must be empty");
  // authentication_bindings, copied before users was looked at, is gone too.
  EXPECT_EQ(Inspect(ctx_, *central), before);
  // authentication_bindings is checked by name because it was copied before users was found
  // non-empty.
  EXPECT_EQ(Inspect(ctx_, *central).at("authentication_bindings").rows, 0);
}

TEST_F(TransferTest, FailedInsertLeavesEveryDestinationTableEmpty) {
  auto source = sqlite("source.db");
  fill(ctx_, *source);
  // 1500 rows place m1400 well after earlier batches have been written, so those batches must be
  // undone too.
  fill_many(ctx_, *source, 1500);
  // SQLite keeps text that PostgreSQL refuses in an integer column.
  source->exec(ctx_, "UPDATE users SET created_at='soon' WHERE app_user_id='m1400'");
  auto central = postgres();
  EXPECT_EQ(error_of([&] { Transfer(ctx_, *source, *central, kApp, true); }),
            "transfer users: invalid input syntax for type bigint: \"soon\"");
  for (const auto& [table, snapshot] : Inspect(ctx_, *central)) {
    EXPECT_EQ(snapshot.rows, 0) << table;
  }
  // The same destination takes the copy once the source is repaired.
  source->exec(ctx_, "UPDATE users SET created_at=1 WHERE app_user_id='m1400'");
  // The failed attempt left nothing behind, so the same database accepts a full copy whose report
  // matches the source.
  EXPECT_EQ(Transfer(ctx_, *source, *central, kApp, true), Inspect(ctx_, *source));
}

// A store written before NUL was refused may hold it; PostgreSQL text
// cannot. The message says where to clean up, and nothing is copied.
TEST_F(TransferTest, TextPostgresCannotHoldNamesItsTableAndColumn) {
  // Each case pairs a statement that puts a NUL into a column with the error naming that table and
  // column.
  struct Case {
    std::string update;
    std::string error;
  };
  const Case cases[] = {
      {"UPDATE ad_contexts SET client_transaction=? WHERE context_id='x1'",
       "transfer ad_contexts: column client_transaction holds a NUL byte"},
      {"UPDATE account_operations SET reason=? WHERE operation_id='op1'",
       "transfer account_operations: column reason holds a NUL byte"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // Each case uses its own SQLite file; the PostgreSQL database can be reused because the failed
    // copy leaves it empty.
    auto source = sqlite("source" + std::to_string(++n) + ".db");
    fill(ctx_, *source);
    // The explicit length of 4 keeps the NUL inside the bound text.
    source->exec(ctx_, c.update, {std::string("t1\0x", 4)});
    auto central = postgres();
    EXPECT_EQ(error_of([&] { Transfer(ctx_, *source, *central, kApp, true); }), c.error);
    for (const auto& [table, snapshot] : Inspect(ctx_, *central)) {
      EXPECT_EQ(snapshot.rows, 0) << table;
    }
  }
}

TEST_F(TransferTest, StoreBoundToAnotherAppIsRefused) {
  auto source = sqlite("source.db");
  auto central = postgres();
  // This store is opened with app-2, so its binding disagrees with kApp.
  auto other = Open(ctx_, dir_.file("other.db"), "app-2");
  EXPECT_EQ(error_of([&] { Transfer(ctx_, *other, *central, kApp, true); }),
            "app binding mismatch");
  // Here the store is bound to kApp but the transfer asks for app-2; both directions give the same
  // message.
  EXPECT_EQ(error_of([&] { Transfer(ctx_, *source, *central, "app-2", true); }),
            "app binding mismatch");
}

// Copied command ids 5 and 9 must leave PostgreSQL's next generated id at 10, not at 1.
TEST_F(TransferTest, NextCodeCommandFollowsTheLargestCopiedId) {
  auto source = sqlite("source.db");
  fill(ctx_, *source);
  auto central = postgres();
  Transfer(ctx_, *source, *central, kApp, true);
  auto row = central->query_row(ctx_,
                                "INSERT INTO code_commands(app_id,code,enabled,digest) "
                                "VALUES(?,'CODE1',?,'c10') RETURNING id",
                                {kApp, true});
  EXPECT_EQ((*row)[0].as_int(), 10);

  // With no commands copied, the first one made gets 1.
  auto empty = sqlite("empty.db");
  // A second fresh database gives an untouched schema for the empty-copy case.
  testing::TestDatabase second;
  auto fresh = OpenPostgres(ctx_, second.url(), kApp);
  Transfer(ctx_, *empty, *fresh, kApp, true);
  row = fresh->query_row(ctx_,
                         "INSERT INTO code_commands(app_id,code,enabled,digest) "
                         "VALUES(?,'C',?,'d') RETURNING id",
                         {kApp, true});
  EXPECT_EQ((*row)[0].as_int(), 1);
}

// The tool's own transactions on PostgreSQL: the source is one snapshot
// that no other writer changes midway, and neither side is held to the
// App's statement time limit, which a large table's copy outlasts.
TEST_F(TransferTest, PostgresTransactionsReadOneSnapshotWithoutTimeLimit) {
  // Shows the App connection's 12s statement timeout before and after the tool's transactions, so
  // the tool's settings stay within them.
  auto central = postgres();
  auto show = [&](Executor& e, const std::string& name) {
    return e.query_row(ctx_, "SHOW " + name).value()[0].as_text();
  };
  // The App's own connection keeps the statement time limit.
  EXPECT_EQ(show(*central, "statement_timeout"), "12s");
  {
    auto read = begin_read(ctx_, *central, true);
    EXPECT_EQ(show(*read, "transaction_isolation"), "repeatable read");
    EXPECT_EQ(show(*read, "transaction_read_only"), "on");
    EXPECT_EQ(show(*read, "statement_timeout"), "0");
    TableReader before(ctx_, *read, true, "users");
    std::vector<Value> row;
    EXPECT_FALSE(before.next(row));
    // This insert runs on the App connection outside the read transaction and commits after the
    // read transaction's first read.
    central->exec(ctx_, "INSERT INTO users(app_user_id,app_id,created_at) VALUES('late',?,1)",
                  {kApp});
    TableReader after(ctx_, *read, true, "users");
    // The second reader in the same transaction still sees no users, so the read keeps one
    // snapshot.
    EXPECT_FALSE(after.next(row));
  }
  {
    auto write = begin_write(ctx_, *central, true);
    EXPECT_EQ(show(*write, "transaction_read_only"), "off");
    EXPECT_EQ(show(*write, "statement_timeout"), "0");
  }
  // The timeout is back once both transactions end, so their setting was local to them.
  EXPECT_EQ(show(*central, "statement_timeout"), "12s");
}

TEST_F(TransferTest, SchemaLookupCreatesNothing) {
  // Asking twice shows that the first lookup did not create the schema.
  EXPECT_FALSE(postgres_schema_exists(ctx_, database_->url(), kApp));
  EXPECT_FALSE(postgres_schema_exists(ctx_, database_->url(), kApp));
  postgres()->close();
  // Opening the store with postgres() creates kApp's schema; app-2 still has none.
  EXPECT_TRUE(postgres_schema_exists(ctx_, database_->url(), kApp));
  EXPECT_FALSE(postgres_schema_exists(ctx_, database_->url(), "app-2"));
}

}  // namespace
}  // namespace velkin::storage
