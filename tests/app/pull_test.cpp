/*
 * Drives the promotion-code pull against the fake platform. Each PullCodes call asks for the page
 * after the stored cursor, but only when a pull is due, and stores the page's codes. A refused or
 * failed page keeps the cursor and sets a retry time. pull() reports the exception text of one
 * call, and asked() lists the query of every request the fake saw. A test can therefore check both
 * what was stored and what was asked.
 */
#include "base/errors.h"
#include "platform_fixture.h"

namespace velkin::app {
namespace {

using namespace std::chrono_literals;
using Reply = testing::FakePlatform::Reply;

class PullTest : public PlatformTest {
 protected:
  // The error text of one pull, or "ok".
  std::string pull() {
    // Catches any std::exception, because page-validation failures arrive as plain text messages
    // rather than business codes.
    try {
      svc_->promotions.PullCodes(ctx_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "ok";
  }

  // The afterId of every pull the platform saw.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    // raw_query is the whole query string, for example "afterId=9".
    for (const auto& seen : fake_.requests()) out.push_back(seen.raw_query);
    return out;
  }

  std::unique_ptr<Service> svc_ = connected();
};

// Holds ids 5, 7 and 9 in ascending order, with B disabled and an unknown "note" field.
// nextAfterId equals the last id and hasMore is true, so this valid page stores two enabled codes.
const std::string kPage =
    R"({"items":[{"id":5,"code":"A","enabled":true},{"id":7,"code":"B","enabled":false},)"
    R"({"id":9,"code":"C","enabled":true,"note":"x"}],"nextAfterId":9,"hasMore":true})";

TEST_F(PullTest, PagesFollowTheCursorOnTheirSchedule) {
  // Trace: first a request with afterId=0; at once after, nothing is due. At 3 s the request uses
  // afterId=9, and its reply ends with hasMore false and a cursor of 0. At 62 s nothing is due; at
  // 63 s, a full minute after the final page, the next pass asks afterId=0 again.
  fake_.on(kCodesPath, Reply(200, kPage));
  EXPECT_EQ(pull(), "ok");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM promotion_codes WHERE enabled"), "2");
  EXPECT_EQ(pull(), "ok");  // not due: nothing is asked
  clock_->advance(3s);
  fake_.on(kCodesPath, Reply(200, R"({"items":[],"nextAfterId":0,"hasMore":false})"));
  EXPECT_EQ(pull(), "ok");
  clock_->advance(59s);
  EXPECT_EQ(pull(), "ok");
  clock_->advance(1s);
  EXPECT_EQ(pull(), "ok");
  EXPECT_EQ(asked(), (std::vector<std::string>{"afterId=0", "afterId=9", "afterId=0"}));
  for (const auto& seen : fake_.requests()) {
    EXPECT_TRUE(seen.signature_ok);
    EXPECT_EQ(seen.method, "GET");
    // value_or shows that the header is sent but empty; an absent header would read "missing".
    EXPECT_EQ(seen.headers.get("X-Event-Id").value_or("missing"), "");
  }
}

TEST_F(PullTest, RefusedPagesKeepTheCursorAndWait30Seconds) {
  // The refused replies cover several faults: a cursor that differs from the last id, or a nonzero
  // cursor with hasMore false. They include a duplicate or zero id, or a code with a leading
  // blank. They also include 101 items, an empty page claiming more, a non-array items, a body
  // over 65536 bytes, and a 500 status.
  auto items = [](const std::string& list, const std::string& tail) {
    return R"({"items":[)" + list + "]," + tail + "}";
  };
  std::string many;
  for (int i = 1; i <= 101; ++i) {
    many += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"code":"C)" +
            std::to_string(i) + R"(","enabled":true})";
  }
  const std::string abc =
      R"({"id":5,"code":"A","enabled":true},{"id":7,"code":"B","enabled":true},)"
      R"({"id":9,"code":"C","enabled":true})";
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply(200, items(abc, R"("nextAfterId":8,"hasMore":true)")),
       "invalid promotion code cursor"},
      {Reply(200, items(abc, R"("nextAfterId":9,"hasMore":false)")),
       "invalid promotion code cursor"},
      {Reply(200, items(R"({"id":5,"code":"A","enabled":true},{"id":5,"code":"B","enabled":true})",
                        R"("nextAfterId":5,"hasMore":true)")),
       "invalid promotion code ordering"},
      {Reply(200,
             items(R"({"id":0,"code":"A","enabled":true})", R"("nextAfterId":0,"hasMore":true)")),
       "invalid promotion code ordering"},
      {Reply(200,
             items(R"({"id":1,"code":" A","enabled":true})", R"("nextAfterId":0,"hasMore":false)")),
       "invalid promotion code ordering"},
      {Reply(200, items(many, R"("nextAfterId":101,"hasMore":true)")),
       "invalid promotion code page"},
      {Reply(200, items("", R"("nextAfterId":0,"hasMore":true)")), "invalid promotion code page"},
      {Reply(200, R"({"items":"none"})"), "invalid promotion code page"},
      {Reply(200, std::string(65537, ' ')), "invalid promotion code response"},
      {Reply(500, "{}"), "App promotion code synchronization unavailable"},
  };
  for (const auto& c : cases) {
    fake_.on(kCodesPath, c.reply);
    EXPECT_EQ(pull(), c.error) << c.reply.body.substr(0, 80);
    // After a refusal, 29 s is not yet due and 30 s is.
    clock_->advance(29s);
    EXPECT_EQ(pull(), "ok");  // not due again yet
    clock_->advance(1s);
  }
  // Every request still asked afterId=0, one per case, and nothing was stored. Refused pages
  // therefore neither move the cursor nor keep any code.
  for (const auto& q : asked()) EXPECT_EQ(q, "afterId=0");
  EXPECT_EQ(asked().size(), std::size(cases));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM promotion_codes"), "0");
}

TEST_F(PullTest, AnAppWithoutPlatformNeverPulls) {
  // A service built without platform_app()'s settings returns from PullCodes without any request,
  // and pullDue stays false.
  auto offline = ledger();
  offline->promotions.PullCodes(ctx_);
  EXPECT_FALSE(offline->promotions.pullDue());
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace velkin::app
