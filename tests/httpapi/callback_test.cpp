/*
 * Tests the platform push endpoint by calling Callback directly with requests signed as the
 * platform signs them. The fixture adds platform settings to the demo App in a second Service over
 * the same database, so count sees what a push wrote. Cases cover accepted and refused bodies,
 * refused signatures, and a pushed disable surviving a later registration.
 */
#include "httpapi/callback.h"

#include "app_routes.h"
#include "transport/signature.h"

namespace velkin::httpapi {
namespace {

using namespace std::chrono_literals;

class CallbackTest : public AppRoutesTest {
 protected:
  // Holds the same 32-character secret that push signs with.
  static config::App platform_app() {
    config::App a = make_app();
    a.platform_url = "https://platform.test";
    a.platform_machine_id = "machine-7";
    a.platform_application_id = 42;
    a.platform_secret = std::string(32, 's');
    return a;
  }

  // The push `body` signed as the platform signs it (for `machine`), served.
  net::Response push(const std::string& body, const std::string& machine = "machine-7",
                     const app::Service* to = nullptr) {
    net::Request r;
    r.method = "POST";
    r.body = body;
    // Signed is given the body, so headers must be made after the body is final.
    transport::Signed(r.headers, std::string(32, 's'), machine, "self_app", "", body, *clock_);
    net::Response response;
    // A null `to` serves against platform_.
    Callback(r, response, to != nullptr ? *to : *platform_);
    return response;
  }

  std::shared_ptr<app::Service> platform_ =
      std::make_shared<app::Service>(db_, platform_app(), clock_);
};

// game_id must be the string "42"; "042", the number 42, an unknown or missing action and non-JSON
// are INVALID_CALLBACK, while unknown members pass. A cdkey with a leading space is
// INVALID_REQUEST, and padding with 8192 spaces fails the signature check.
TEST_F(CallbackTest, PushTable) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"action":"register_cdkey","cdkey":"CODE-1","game_id":"42","extra":1})", 200,
       "{\"accepted\":true}\n"},
      {R"({"action":"disable_cdkey","cdkey":"NEVER-SEEN","game_id":"42"})", 200,
       "{\"accepted\":true}\n"},
      {R"({"action":"register_cdkey","cdkey":"CODE-2","game_id":"042"})", 400,
       "{\"code\":\"INVALID_CALLBACK\"}\n"},
      {R"({"action":"register_cdkey","cdkey":"CODE-2","game_id":42})", 400,
       "{\"code\":\"INVALID_CALLBACK\"}\n"},
      {R"({"action":"enable_cdkey","cdkey":"CODE-2","game_id":"42"})", 400,
       "{\"code\":\"INVALID_CALLBACK\"}\n"},
      {R"({"cdkey":"CODE-2","game_id":"42"})", 400, "{\"code\":\"INVALID_CALLBACK\"}\n"},
      {R"(not json)", 400, "{\"code\":\"INVALID_CALLBACK\"}\n"},
      {R"({"action":"register_cdkey","cdkey":" CODE-2","game_id":"42"})", 400,
       "{\"code\":\"INVALID_REQUEST\"}\n"},
      {R"({"action":"register_cdkey","cdkey":"CODE-2","game_id":"42"})" + std::string(8192, ' '),
       401, "{\"code\":\"INVALID_SIGNATURE\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = push(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Only the two accepted pushes were recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM code_commands"), 2);
  // The disable of a code never registered reads back enabled 0.
  EXPECT_EQ(count("SELECT enabled FROM promotion_codes WHERE code='NEVER-SEEN'"), 0);
}

TEST_F(CallbackTest, SignatureRefusals) {
  const std::string body = R"({"action":"register_cdkey","cdkey":"CODE-1","game_id":"42"})";
  EXPECT_EQ(push(body, "machine-8").status, 401);  // signed for another machine
  // With an empty platform secret even a correctly signed push is refused.
  config::App no_secret = platform_app();
  no_secret.platform_secret.clear();
  app::Service unsigned_app(db_, no_secret, clock_);
  EXPECT_EQ(push(body, "machine-7", &unsigned_app).status, 401);
  // A push signed 301 s ago is stale.
  net::Request r;
  r.method = "POST";
  r.body = body;
  transport::Signed(r.headers, std::string(32, 's'), "machine-7", "self_app", "", body, *clock_);
  // The clock moves between signing and checking.
  clock_->advance(301s);
  net::Response response;
  Callback(r, response, *platform_);
  EXPECT_EQ(response.status, 401);
  // None of the refusals recorded a code command.
  EXPECT_EQ(count("SELECT COUNT(*) FROM code_commands"), 0);
}

TEST_F(CallbackTest, DisabledByPushStaysDisabledWhenRegisteredAgain) {
  push(R"({"action":"register_cdkey","cdkey":"CODE-1","game_id":"42"})");
  push(R"({"action":"disable_cdkey","cdkey":"CODE-1","game_id":"42"})");
  // RegisterCode with true does not undo the earlier pushed disable.
  platform_->promotions.RegisterCode(ctx_, "CODE-1", true);  // as a later pull would
  EXPECT_EQ(count("SELECT enabled FROM promotion_codes WHERE code='CODE-1'"), 0);
}

}  // namespace
}  // namespace velkin::httpapi
