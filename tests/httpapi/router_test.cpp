/*
 * Tests the path router and the App router's capabilities document. request() builds the Request
 * the server would hand over, with the path percent-decoded and the query raw. RouterTest
 * registers handlers that answer with a label and their path values, so each case shows which
 * pattern won and what it was given. The cases cover pattern precedence, the plain-text 404 and
 * 405 answers with Allow, and 301 redirects to the cleaned path. CapabilitiesTest builds App
 * configurations, checks the flags and login methods of the capabilities JSON, and checks that the
 * App router serves it.
 */
#include "httpapi/router.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service.h"
#include "base/context.h"
#include "base/json_value.h"
#include "config/config.h"
#include "httpapi/app_router.h"
#include "storage/sqlite_open.h"
#include "support/temp_dir.h"

namespace velkin::httpapi {
namespace {

using net::Request;
using net::Response;

// Expects a hex digit; OR-ing with 0x20 lowercases a letter, so 'E' and 'e' both give 14.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A request as the server hands it over: the target as sent, its path
// decoded, its query raw.
Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // Everything after the first '?' stays undecoded in raw_query; with no '?', substr(0, npos)
  // takes the whole target as the path.
  auto q = target.find('?');
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  std::string raw = target.substr(0, q);
  // An absolute-form target keeps only what follows the authority, from its first '/', so a target
  // naming a scheme and host is reduced to its path.
  if (auto scheme = raw.find("://"); scheme != std::string::npos) {
    raw = raw.substr(raw.find('/', scheme + 3));
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Each %XY becomes one byte, so "%2F" yields a '/' inside the segment and "%E2%82%AC" yields
    // three bytes; two characters must follow each '%'.
    if (raw[i] == '%') {
      r.path.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      r.path.push_back(raw[i]);
    }
  }
  return r;
}

// Every handler answers with its label and the values it was given.
RouteHandler labelled(std::string label, std::vector<std::string> names = {}) {
  // Label and names are captured by value because the handler outlives this call; a user match
  // answers, for example, "user userId=u1".
  return [label, names](const Request&, Response& response, const PathValues& values) {
    response.body = label;
    for (const auto& n : names) response.body += " " + n + "=" + values.get(n);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    const std::string p = "/v1/apps/{appId}";
    router_.handle("GET " + p + "/capabilities", labelled("caps", {"appId"}));
    router_.handle("POST " + p + "/sessions/validate", labelled("validate"));
    router_.handle("GET " + p + "/users/{userId}", labelled("user", {"userId"}));
    router_.handle("GET " + p + "/users/me", labelled("me"));
    router_.handle("GET " + p + "/users/{userId}/entitlements", labelled("ents", {"userId"}));
    router_.handle("PUT " + p + "/items/{id}", labelled("put"));
    router_.handle("DELETE " + p + "/items/{id}", labelled("delete"));
    router_.handle("GET " + p + "/items/{id}", labelled("get"));
    // Only HEAD is registered for probe/{x}, so probe/x accepts HEAD alone.
    router_.handle("HEAD " + p + "/probe/{x}", labelled("head-any", {"x"}));
    router_.handle("GET " + p + "/probe/only", labelled("get-only"));
  }

  Response serve(const std::string& method, const std::string& target) const {
    Response response;
    router_.serve(request(method, target), response);
    return response;
  }

  Router router_;
};

TEST_F(RouterTest, Dispatch) {
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/apps/demo/capabilities", "caps appId=demo"},
      {"HEAD", "/v1/apps/demo/capabilities", "caps appId=demo"},
      {"GET", "/v1/apps/demo/capabilities?x=1", "caps appId=demo"},
      {"POST", "/v1/apps/demo/sessions/validate", "validate"},
      // The most specific pattern wins, whatever the registration order.
      {"GET", "/v1/apps/demo/users/u1", "user userId=u1"},
      {"GET", "/v1/apps/demo/users/me", "me"},
      {"GET", "/v1/apps/demo/users/me/entitlements", "ents userId=me"},
      {"GET", "/v1/apps/demo/users/u1/entitlements", "ents userId=u1"},
      // Segments are compared and handed over percent-decoded; an escaped
      // "/" stays inside its segment and escaped dots are no path steps.
      {"GET", "/v1/apps/demo/users/%6De", "me"},
      {"GET", "/v1/apps/d%20x/capabilities", "caps appId=d x"},
      {"GET", "/v1/apps/demo/users/a%2Fb", "user userId=a/b"},
      {"GET", "/v1/apps/demo/users/a%2F%2Fb", "user userId=a//b"},
      {"GET", "/v1/apps/demo/users/a%2F..%2Fb/entitlements", "ents userId=a/../b"},
      {"GET", "/v1/apps/demo/users/%2E%2E", "user userId=.."},
      {"GET", "/v1/apps/demo/users/%E2%82%AC", "user userId=\xE2\x82\xAC"},
      {"GET", "http://example.com/v1/apps/demo/users/a%2Fb", "user userId=a/b"},
      // A pattern for HEAD itself beats a GET pattern serving HEAD.
      {"HEAD", "/v1/apps/demo/probe/only", "head-any x=only"},
      {"GET", "/v1/apps/demo/probe/only", "get-only"},
  };
  for (const auto& c : cases) {
    Response r = serve(c.method, c.target);
    // Every case must reach a handler; the body then shows which one ran and with which values.
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// A path that no pattern matches answers 404; a path that some pattern matches only for other
// methods answers 405, with those methods sorted in Allow and HEAD added wherever GET is
// registered.
TEST_F(RouterTest, UnmatchedAnswersInPlainText) {
  struct Case {
    std::string method, target;
    int status;
    std::optional<std::string> allow;
  };
  // "get" is not taken for GET, "items%2Fx" decodes to one segment that matches nothing, and
  // probe/only lists GET and HEAD because both the GET literal and the HEAD pattern match it.
  const std::vector<Case> cases = {
      {"GET", "/v1/apps/demo/nothing", 404, std::nullopt},
      {"GET", "/v1/apps/demo/capabilities/more", 404, std::nullopt},
      {"GET", "/v1/apps/demo/users/", 404, std::nullopt},
      {"GET", "/v1/apps/demo", 404, std::nullopt},
      {"GET", "/", 404, std::nullopt},
      {"GET", "/v1/apps/demo/items%2Fx", 404, std::nullopt},
      {"GET", "/v1/apps/demo/sessions/validate", 405, "POST"},
      {"HEAD", "/v1/apps/demo/sessions/validate", 405, "POST"},
      {"POST", "/v1/apps/demo/capabilities", 405, "GET, HEAD"},
      {"get", "/v1/apps/demo/capabilities", 405, "GET, HEAD"},
      {"POST", "/v1/apps/demo/items/7", 405, "DELETE, GET, HEAD, PUT"},
      {"POST", "/v1/apps/demo/probe/only", 405, "GET, HEAD"},
      {"POST", "/v1/apps/demo/probe/x", 405, "HEAD"},
  };
  for (const auto& c : cases) {
    Response r;
    // Content-Length is set first to show that the router removes it from these plain-text
    // answers.
    r.headers.set("Content-Length", "99");
    router_.serve(request(c.method, c.target), r);
    const std::string label = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n") << label;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << label;
    EXPECT_EQ(r.headers.get("Allow"), c.allow) << label;
    EXPECT_FALSE(r.headers.has("Content-Length")) << label;
  }
}

// Paths with empty or dot segments get a 301 to their cleaned form: ".." above the root stops at
// "/", a trailing slash is kept and a trailing "/." is dropped, and the query follows unchanged
// except that non-ASCII bytes are escaped in lower-case hex.
TEST_F(RouterTest, UncleanPathsRedirectToTheirCleanForm) {
  struct Case {
    std::string method, target, location;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/apps/demo//capabilities", "/v1/apps/demo/capabilities"},
      {"GET", "/v1/apps/demo/./capabilities?a=1&b=<2>", "/v1/apps/demo/capabilities?a=1&b=<2>"},
      {"GET", "/v1/apps/demo/users/x/../me", "/v1/apps/demo/users/me"},
      {"GET", "/v1/apps/demo/../../../..", "/"},
      {"GET", "/v1/apps//demo/", "/v1/apps/demo/"},
      {"GET", "/v1/apps/demo/nothing/.", "/v1/apps/demo/nothing"},
      // The path stays escaped: "%2F" is kept, not taken for a separator.
      {"GET", "/v1/apps/demo//users/a%2Fb", "/v1/apps/demo/users/a%2Fb"},
      {"GET", "/v1//apps?q=\xC3\xA9", "/v1/apps?q=%c3%a9"},
      {"HEAD", "/v1/apps/demo/./capabilities", "/v1/apps/demo/capabilities"},
      {"POST", "/v1/apps/demo/sessions//validate?x", "/v1/apps/demo/sessions/validate?x"},
  };
  for (const auto& c : cases) {
    Response r = serve(c.method, c.target);
    const std::string label = c.method + " " + c.target;
    // POST is redirected as well as GET and HEAD.
    EXPECT_EQ(r.status, 301) << label;
    EXPECT_EQ(r.headers.get("Location"), c.location) << label;
  }

  // Only GET gets the short HTML note; GET and HEAD are told its type.
  Response get = serve("GET", "/v1/apps/demo/./capabilities?a=1&b=\"<2>'");
  // The Location goes into the note HTML-escaped: &, ", <, > and ' become entities.
  EXPECT_EQ(get.body,
            "<a href=\"/v1/apps/demo/capabilities?a=1&amp;b=&#34;&lt;2&gt;&#39;\">Moved "
            "Permanently</a>.\n\n");
  EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");
  Response head = serve("HEAD", "/v1//apps");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
  Response post = serve("POST", "/v1//apps");
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.headers.has("Content-Type"));

  // CONNECT paths are taken as they are.
  EXPECT_EQ(serve("CONNECT", "/v1/apps/demo//capabilities").status, 404);
}

// --- the App router and its capabilities ------------------------------------

class CapabilitiesTest : public ::testing::Test {
 protected:
  // The bare App has tokens only, with no login or ad settings; the bare case shows that password
  // login is still offered.
  static config::App app() {
    config::App a;
    a.id = "demo";
    a.prefix = "ab";
    a.token_env = "DEMO_TOKEN";
    a.token = "app-token";
    a.management_token_env = "DEMO_MANAGEMENT_TOKEN";
    a.management_token = "management-token";
    return a;
  }

  // Adds a WeChat login with its secret, a coins field, a reward ad placement and a platform URL,
  // which together turn on ads, entitlements and platformTransport.
  static config::App full_app() {
    config::App a = app();
    a.login_methods = {"wechat", "password"};
    config::MiniappLogin wechat;
    wechat.app_id = "wx0123456789";
    wechat.secret_env = "DEMO_WECHAT_SECRET";
    wechat.scene = "miniapp";
    wechat.secret = "wechat-secret";
    a.miniapp_login["wechat"] = wechat;
    a.entitlement_fields["coins"] = config::EntitlementField{"coin", 1000};
    a.ad_placements["reward"] = config::AdPlacement{"pangle", "rewarded",    "net-1", "unit-1",
                                                    "daily",  "DEMO_AD_KEY", "ad-key"};
    a.platform_url = "https://platform.example.com";
    return a;
  }

  std::shared_ptr<app::Service> service(config::App a) {
    return std::make_shared<app::Service>(db_, std::move(a));
  }

  // The truth values of the document's "capabilities" member.
  static std::map<std::string, bool> flags(const std::string& document) {
    // parse_first must succeed; each member of "capabilities" is then read through its boolean
    // field.
    auto parsed = base::json::parse_first(document);
    EXPECT_EQ(parsed.status, base::json::ParseResult::Status::Ok) << document;
    std::map<std::string, bool> out;
    for (const auto& m : parsed.value.members) {
      if (m.key != "capabilities") continue;
      for (const auto& f : m.value.members) out[f.key] = f.value.boolean;
    }
    return out;
  }

  base::Context ctx_ = base::Context::background();
  testing::TempDir dir_;
  // Members initialise in declaration order, so ctx_ and dir_ exist before the store is opened in
  // the temporary directory.
  std::shared_ptr<storage::Db> db_ = storage::Open(ctx_, dir_.file("app.db"), "demo");
};

// login_methods is configured as wechat then password, yet the document lists them sorted, and its
// keys appear in alphabetical order.
TEST_F(CapabilitiesTest, FullyConfiguredAppDocument) {
  EXPECT_EQ(capabilities(*service(full_app()), "0.6.6", "central"),
            R"({"apiVersion":"v1","appId":"demo","capabilities":{"accountLifecycle":true,)"
            R"("ads":true,"cloudSync":false,"entitlements":true,"events":true,)"
            R"("externalIdentity":false,"identity":true,"passwordAuth":true,)"
            R"("platformTransport":true,"promotion":true,"sessions":true},)"
            R"("loginMethods":["password","wechat"],"mode":"central","platform":"app",)"
            R"("serviceVersion":"0.6.6"})");
}

// wechat_without_secret starts from the bare App, so its false flags come from that; the case
// shows that an empty WeChat secret drops wechat from loginMethods.
TEST_F(CapabilitiesTest, FlagsFollowTheConfiguration) {
  config::App wechat_only = full_app();
  wechat_only.login_methods = {"wechat"};
  config::App wechat_without_secret = app();
  wechat_without_secret.login_methods = {"password", "wechat"};
  wechat_without_secret.miniapp_login["wechat"] = full_app().miniapp_login["wechat"];
  wechat_without_secret.miniapp_login["wechat"].secret.clear();

  struct Case {
    std::string label;
    config::App app;
    bool ads, entitlements, password, platform;
    std::string methods;
  };
  const std::vector<Case> cases = {
      {"bare", app(), false, false, true, false, R"(["password"])"},
      {"full", full_app(), true, true, true, true, R"(["password","wechat"])"},
      {"wechat only", wechat_only, true, true, false, true, R"(["wechat"])"},
      {"wechat without secret", wechat_without_secret, false, false, true, false,
       R"(["password"])"},
  };
  for (const auto& c : cases) {
    const std::string doc = capabilities(*service(c.app), "1.2.3", "local");
    const std::map<std::string, bool> expected = {
        {"accountLifecycle", true},
        {"ads", c.ads},
        {"cloudSync", false},
        {"entitlements", c.entitlements},
        {"events", true},
        {"externalIdentity", false},
        {"identity", true},
        {"passwordAuth", c.password},
        {"platformTransport", c.platform},
        {"promotion", true},
        {"sessions", true},
    };
    EXPECT_EQ(flags(doc), expected) << c.label;
    // The trailing comma pins the whole loginMethods array, not just a prefix of it.
    EXPECT_NE(doc.find(R"("loginMethods":)" + c.methods + ","), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("mode":"local","platform":"app","serviceVersion":"1.2.3"})"),
              std::string::npos)
        << doc;
  }
}

TEST_F(CapabilitiesTest, ServedByTheAppRouter) {
  auto s = service(full_app());
  auto router = New(s, "0.6.6", "local");
  // The router answers with the document followed by a newline.
  const std::string expected = capabilities(*s, "0.6.6", "local") + "\n";
  // HEAD gets the same body from the router as GET.
  for (const char* method : {"GET", "HEAD"}) {
    Response r;
    router->serve(request(method, "/v1/apps/demo/capabilities"), r);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, expected) << method;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
  Response wrong;
  router->serve(request("POST", "/v1/apps/demo/capabilities"), wrong);
  // The App router gives the same 405 and 404 answers as the bare Router above.
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.get("Allow"), "GET, HEAD");
  Response missing;
  router->serve(request("GET", "/v1/apps/demo/nothing"), missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

}  // namespace
}  // namespace velkin::httpapi
