/*
 * Tests the ad callback path of the App service: VerifyAd parses a network's callback query,
 * checks its signature by the placement's network, and records at most one proof per transaction
 * ID in ad_transactions, while CompleteAd records the transaction the client claims. Each test
 * starts from player "ab1" with two pending contexts, one on level_end and one on gdt_end, and
 * reads a context back as verification, reason and report version joined by slashes. Calls go
 * through outcome, so tables of cases can state each refusal by its error code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/ads.h"
#include "base/business_errors.h"
#include "base/crypto.h"
#include "base/url.h"
#include "ledger_fixture.h"

namespace velkin::app {
namespace {

using namespace std::chrono_literals;
using testing::kCsjKey;
using testing::kGdtKey;

// The csj signature is the SHA-256 hex of key, colon and transaction ID; gdt_sign below puts the
// key after the transaction instead.
std::string csj_sign(const std::string& transaction, const std::string& key = kCsjKey) {
  return base::sha256_hex(key + ":" + transaction);
}
std::string gdt_sign(const std::string& transaction, const std::string& key = kGdtKey) {
  return base::sha256_hex(transaction + ":" + key);
}

// Used on a valid signature to show that the check accepts upper-case hex digits.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class AdCallbacksTest : public LedgerTest {
 protected:
  // Both contexts are created here, so every test starts with them pending at report version 1.
  void SetUp() override {
    svc_ = ledger();
    player("ab1");
    ad_ = svc_->ads.CreateAd(ctx_, "ab1", "level_end", "k1").context_id;
    gdt_ = svc_->ads.CreateAd(ctx_, "ab1", "gdt_end", "k2").context_id;
  }

  // A csj callback's query for context `id`.
  static std::string csj(const std::string& id, const std::string& transaction,
                         const std::string& sign, const std::string& user = "ab1") {
    // The context ID travels in extra and the transaction is escaped, so cases can pass odd
    // transaction IDs and JSON objects as the reference.
    return "trans_id=" + base::url_query_escape(transaction) + "&user_id=" + user +
           "&extra=" + base::url_query_escape(id) + "&sign=" + sign;
  }
  static std::string gdt(const std::string& reference_param, const std::string& id,
                         const std::string& transaction, const std::string& sig,
                         const std::string& ids = "appid=1101&pid=2202") {
    // The reference's parameter name is an argument, so one builder serves both extrainfo and
    // user_custom_data; ids carries the app and placement IDs, and cases that change or drop them
    // are refused as conflicts.
    return "transid=" + transaction + "&userid=ab1&" + reference_param + "=" +
           base::url_query_escape(id) + "&sig=" + sig + "&" + ids;
  }
  std::string verify(const std::string& placement, const std::string& query) {
    return outcome([&] { svc_->ads.VerifyAd(ctx_, placement, query); });
  }
  std::string verification(const std::string& id) {
    // An empty reason shows as two adjacent slashes, as in "pending//1".
    return scalar(
        "SELECT verification||'/'||verification_reason||'/'||report_version FROM ad_contexts "
        "WHERE context_id=?",
        {id});
  }
  std::int64_t proofs() { return count("SELECT COUNT(*) FROM ad_transactions"); }

  std::unique_ptr<Service> svc_;
  std::string ad_;
  std::string gdt_;
};

TEST_F(AdCallbacksTest, MalformedCallbacksAreRefusedAndRecordNothing) {
  const std::string ok = csj(ad_, "t1", csj_sign("t1"));
  // The padding brings the query to exactly 8192 bytes; the 5 subtracted are the characters of
  // "&pad=". The first case adds one byte to pass that length.
  const std::string long_query = ok + "&pad=" + std::string(8192 - ok.size() - 5, 'p');
  ASSERT_EQ(long_query.size(), 8192u);
  struct Case {
    std::string placement;
    std::string query;
    std::string expected;
  };
  const std::string invalid = code(base::ErrInvalidRequest);
  // The first cases are malformed (too long, a repeated or valueless parameter, a semicolon, a bad
  // escape, an unknown or splash placement, a bad transaction, context or signature, a wrong
  // reference object, both gdt references) and are invalid requests; the rest are well formed but
  // name an unknown context, another user, a placement or network that does not fit, or other gdt
  // IDs.
  const Case cases[] = {
      {"level_end", long_query + "p", invalid},
      {"level_end", ok + "&sign=" + csj_sign("t1"), invalid},
      {"level_end", ok + "&sign", invalid},
      {"level_end", ok + ";x=1", invalid},
      {"level_end", ok + "&x=%zz", invalid},
      {"nope", ok, invalid},
      {"opening", ok, invalid},
      {"level_end", csj(ad_, "", csj_sign("")), invalid},
      {"level_end", csj(ad_, " t1", csj_sign(" t1")), invalid},
      {"level_end", csj(ad_, std::string(129, 't'), csj_sign(std::string(129, 't'))), invalid},
      {"level_end", csj(ad_.substr(1), "t1", csj_sign("t1")), invalid},
      {"level_end", csj(ad_, "t1", csj_sign("t1").substr(2)), invalid},
      {"level_end", csj(R"({"velkinContextId":")" + ad_ + R"(","x":1})", "t1", csj_sign("t1")),
       invalid},
      {"level_end", csj(R"({"velkinContextId":7})", "t1", csj_sign("t1")), invalid},
      {"level_end", csj(R"({"VelkinContextId":")" + ad_ + R"("})", "t1", csj_sign("t1")), invalid},
      {"gdt_end", gdt("extrainfo", gdt_, "t1", gdt_sign("t1")) + "&user_custom_data=" + gdt_,
       invalid},
      {"gdt_end", gdt("extrainfo", gdt_, "t1", gdt_sign("t1"), "appid=1102&pid=2202"),
       code(base::ErrConflict)},
      {"gdt_end", gdt("extrainfo", gdt_, "t1", gdt_sign("t1"), "appid=1101"),
       code(base::ErrConflict)},
      {"level_end", csj(std::string(32, 'f'), "t1", csj_sign("t1")), code(base::ErrNotFound)},
      {"level_end", csj(ad_, "t1", csj_sign("t1"), "ab2"), code(base::ErrConflict)},
      {"big_prize", csj(ad_, "t1", csj_sign("t1")), code(base::ErrConflict)},
      {"level_end", csj(gdt_, "t1", csj_sign("t1")), code(base::ErrConflict)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(c.placement, c.query), c.expected) << c.placement << " " << c.query;
  }
  // No refusal may leave a proof or move either context's verification or report version.
  EXPECT_EQ(proofs(), 0);
  EXPECT_EQ(verification(ad_), "pending//1");
  EXPECT_EQ(verification(gdt_), "pending//1");

  // With the placement's key empty no signature can be checked, so even the correctly signed query
  // is refused as invalid.
  auto keyless = ledger_app();
  keyless.ad_placements["level_end"].key.clear();
  EXPECT_EQ(outcome([&] { service(keyless)->ads.VerifyAd(ctx_, "level_end", ok); }), invalid);
  // The boundary length itself is accepted.
  EXPECT_EQ(verify("level_end", long_query), "ok");
}

TEST_F(AdCallbacksTest, SignaturesAreCheckedPerNetwork) {
  // The first valid callback turns the context valid and writes report version 2; the proof row
  // keeps the SHA-256 hex of the whole query text.
  const AdContext valid =
      svc_->ads.VerifyAd(ctx_, "level_end", csj(ad_, "t1", upper(csj_sign("t1"))));
  EXPECT_EQ(valid.verification, "valid");
  EXPECT_EQ(verification(ad_), "valid//2");
  EXPECT_EQ(scalar("SELECT provider||'/'||transaction_id||'/'||context_id||'/'||digest FROM "
                   "ad_transactions"),
            "csj/t1/" + ad_ + "/" + base::sha256_hex(csj(ad_, "t1", upper(csj_sign("t1")))));
  // A repeat changes nothing; a later invalid one neither, but is refused.
  EXPECT_EQ(svc_->ads.VerifyAd(ctx_, "level_end", csj(ad_, "t1", csj_sign("t1"))), valid);
  EXPECT_EQ(verify("level_end", csj(ad_, "t1", csj_sign("t1", "wrong-key-wrong-key"))),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(verification(ad_), "valid//2");
  EXPECT_EQ(proofs(), 1);

  // The csj order presented to gdt is invalid, and recorded as such.
  const std::string reversed = base::sha256_hex(kGdtKey + ":t2");
  EXPECT_EQ(verify("gdt_end", gdt("extrainfo", gdt_, "t2", reversed)),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(verification(gdt_), "invalid/SIGNATURE_INVALID_NOT_PROOF_OF_USER_FRAUD/2");
  // A second bad signature keeps the context invalid without writing another report version, and
  // adds no proof.
  EXPECT_EQ(verify("gdt_end", gdt("extrainfo", gdt_, "t2", std::string(64, 'z'))),
            code(base::ErrInvalidCredentials));
  EXPECT_EQ(verification(gdt_), "invalid/SIGNATURE_INVALID_NOT_PROOF_OF_USER_FRAUD/2");
  EXPECT_EQ(proofs(), 1);
  // A valid one still turns it valid; the reference may come as an object in
  // user_custom_data.
  const std::string object = R"({"velkinContextId":")" + gdt_ + R"("})";
  EXPECT_EQ(verify("gdt_end", gdt("user_custom_data", object, "t2", gdt_sign("t2"))), "ok");
  // Going from invalid to valid writes version 3.
  EXPECT_EQ(verification(gdt_), "valid//3");
}

TEST_F(AdCallbacksTest, TransactionIdsProveOneContext) {
  // A second context of the same player and placement, to show that t1 cannot prove it once ad_
  // holds t1.
  const std::string other = svc_->ads.CreateAd(ctx_, "ab1", "level_end", "k3").context_id;
  ASSERT_EQ(verify("level_end", csj(ad_, "t1", csj_sign("t1"))), "ok");
  EXPECT_EQ(verify("level_end", csj(other, "t1", csj_sign("t1"))), code(base::ErrConflict));
  // A second proof for a context already proven by another transaction.
  EXPECT_EQ(verify("level_end", csj(ad_, "t9", csj_sign("t9"))), code(base::ErrConflict));
  EXPECT_EQ(proofs(), 1);
}

// Two contexts A and B of one player and one transaction ID T: only what the
// network proved binds T to a context. A client's claim at completion is not
// evidence, so it never blocks the network's proof for another context (the
// claiming context then times out unverified); a proof does block a later
// claim, and a second proof, for another context.
TEST_F(AdCallbacksTest, OnlyProvenTransactionsBindAcrossContexts) {
  struct Step {
    char context;   // 'A' or 'B'
    bool callback;  // the network's valid callback, else the client's completion
    std::string outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string a, b;  // verification/reason/report version after the steps
  };
  const std::string ok = "ok", conflict = code(base::ErrConflict);
  // A claim writes version 2 but binds nothing, so B's later proof goes through and A stays
  // pending; once B is proven, A's claim conflicts and marks A for review; a repeated proof for B
  // is accepted without a new version; a proof for A after B's conflicts and leaves A untouched at
  // version 1.
  const Case cases[] = {
      {"A claims T, then B is proven with T",
       {{'A', false, ok}, {'B', true, ok}},
       "pending//2",
       "valid//2"},
      {"B is proven with T, then A claims T",
       {{'B', true, ok}, {'A', false, conflict}},
       "invalid/COMPLETION_CONFLICT_REQUIRES_REVIEW/2",
       "valid//2"},
      {"T is proven twice for B", {{'B', true, ok}, {'B', true, ok}}, "pending//1", "valid//2"},
      {"B is proven with T, then A is proven with T",
       {{'B', true, ok}, {'A', true, conflict}},
       "pending//1",
       "valid//2"},
  };
  // n gives each case its own keys and transaction ID, since all cases share one store.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string a =
        svc_->ads.CreateAd(ctx_, "ab1", "level_end", "a" + std::to_string(n)).context_id;
    const std::string b =
        svc_->ads.CreateAd(ctx_, "ab1", "level_end", "b" + std::to_string(n)).context_id;
    const std::string t = "T" + std::to_string(n);
    for (const Step& step : c.steps) {
      const std::string& id = step.context == 'A' ? a : b;
      EXPECT_EQ(step.callback ? verify("level_end", csj(id, t, csj_sign(t)))
                              : outcome([&] { svc_->ads.CompleteAd(ctx_, id, "ab1", t); }),
                step.outcome)
          << step.context << (step.callback ? " proven" : " claims");
    }
    EXPECT_EQ(verification(a), c.a);
    EXPECT_EQ(verification(b), c.b);
    // Whatever the order, exactly one proof row exists for T, and it names B.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ad_transactions WHERE transaction_id=?", {t}), 1);
    EXPECT_EQ(scalar("SELECT context_id FROM ad_transactions WHERE transaction_id=?", {t}), b);
  }
}

TEST_F(AdCallbacksTest, CallbacksAndCompletionsAgreeOnTheTransaction) {
  ASSERT_EQ(verify("level_end", csj(ad_, "t1", csj_sign("t1"))), "ok");
  // A proven context's completion must name the proven transaction or none; with none, the client
  // transaction recorded is the proven t1.
  EXPECT_EQ(outcome([&] { svc_->ads.CompleteAd(ctx_, ad_, "ab1", "t2"); }),
            code(base::ErrConflict));
  EXPECT_EQ(verification(ad_), "valid//2");  // a proven context is not marked
  EXPECT_TRUE(svc_->ads.CompleteAd(ctx_, ad_, "ab1", "").rewarded);
  EXPECT_EQ(scalar("SELECT client_transaction FROM ad_contexts WHERE context_id=?", {ad_}), "t1");

  // A completed context takes late callbacks; an open one expires.
  svc_->ads.CompleteAd(ctx_, gdt_, "ab1", "g1");
  const std::string open = svc_->ads.CreateAd(ctx_, "ab1", "level_end", "k3").context_id;
  // Thirty-one minutes later the completed gdt context still takes callbacks that match its
  // completion, while the open context refuses even a correctly signed one.
  advance(31min);
  EXPECT_EQ(verify("gdt_end", gdt("extrainfo", gdt_, "g2", gdt_sign("g2"))),
            code(base::ErrConflict));  // not the completion's transaction
  EXPECT_EQ(verify("gdt_end", gdt("extrainfo", gdt_, "g1", gdt_sign("g1"))), "ok");
  EXPECT_EQ(verify("level_end", csj(open, "t5", csj_sign("t5"))), code(base::ErrConflict));
  EXPECT_EQ(verification(open), "pending//1");
}

}  // namespace
}  // namespace velkin::app
