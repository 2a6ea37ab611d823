/*
 * Tests the host's request gate. The Gate fixture starts a local-mode host with one App, "demo",
 * and three credentials. Each test either sends real HTTP over a loopback socket or hands
 * DirectExchange objects straight to Host::ServeHTTP, so it can watch one exchange's progress. The
 * cases pin which refusal each kind of bad request gets and in what order the checks run, down to
 * the JSON each one returns. Some tests hold a tenant's mutex so admitted requests pile up inside
 * their slots, or swap the tenant's store to count readiness pings. start must run before any
 * request, because the port and host come from the ServedHost it starts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "config/config.h"
#include "direct_exchange.h"
#include "host/host.h"
#include "net/http_server.h"
#include "served_host.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "transport/signature.h"

namespace velkin::host {
namespace {

using namespace std::chrono_literals;
using velkin::testing::http_request;
using velkin::testing::HttpResult;

// Fixed 40-character credentials, each one letter repeated, so a test that sends one role's token
// in place of another's shows which role the gate accepts.
const std::string kToken(40, 't');
const std::string kPrevious(40, 'p');
const std::string kManagement(40, 'm');
const std::string kPlatformSecret(40, 's');

// A local-mode host served over a real loopback socket.
class Gate : public ::testing::Test {
 protected:
  // change edits only the App; mode, listen address, store path and the App list are set after it
  // runs, so a test cannot override them this way. Port 0 lets the system pick a free port, which
  // is why requests read served.port(). The high per-minute budget keeps the rate limit out of
  // tests that do not lower it.
  void start(const std::function<void(config::App&)>& change = {}) {
    config::App a;
    a.id = "demo";
    a.prefix = "dm";
    a.token = kToken;
    a.previous_token = kPrevious;
    a.management_token = kManagement;
    a.session_hours = 24;
    a.requests_per_minute = 6000;
    if (change) change(a);
    cfg.mode = "local";
    cfg.listen = "127.0.0.1:0";
    cfg.database_path = dir.file("data/app.db");
    cfg.apps = {a};
    served.start(cfg);
    host = served.host.get();
  }

  // An empty token sends no Authorization header at all, which is how the tests make an anonymous
  // request.
  HttpResult get(const std::string& target, const std::string& token = kToken) {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return http_request("127.0.0.1", served.port(), "GET", target, headers);
  }

  // Sends the headers exactly as given and adds no token, for methods other than GET and for exact
  // header spellings.
  HttpResult send(const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body = "") {
    return http_request("127.0.0.1", served.port(), method, target, headers, body);
  }

  velkin::testing::TempDir dir;
  config::Config cfg;
  ServedHost served;
  // Points into served.host, so any test that restarts served must reassign it.
  Host* host = nullptr;
};

// Fills the App's platform fields. The machine id and secret match what signed_headers signs with,
// so a push signed there is one this App can verify.
void with_platform(config::App& a) {
  a.platform_url = "https://platform.example";
  a.platform_machine_id = "machine-1";
  a.platform_application_id = 7;
  a.platform_secret = kPlatformSecret;
}

// Signs with the platform secret and machine id that with_platform configures, using the system
// clock, then copies the headers into the plain map that http_request takes.
std::map<std::string, std::string> signed_headers(const std::string& body) {
  net::Headers h;
  transport::Signed(h, kPlatformSecret, "machine-1", "self_app", "e1", body, *base::system_clock());
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h.all()) out[k] = v;
  return out;
}

// A signed code push handed straight to the host.
std::shared_ptr<DirectExchange> signed_push(const std::string& body) {
  // Builds the exchange without a socket and sets each signed header on it one by one.
  auto ex = DirectExchange::make("POST", "/v1/apps/demo/platform/promotion-codes");
  for (const auto& [k, v] : signed_headers(body)) ex->request.headers.set(k, v);
  ex->request.body = body;
  return ex;
}

// An authorised capabilities GET for the direct path, used where a test must follow a single
// exchange.
std::shared_ptr<DirectExchange> capabilities_request() {
  auto ex = DirectExchange::make("GET", "/v1/apps/demo/capabilities");
  ex->request.headers.set("Authorization", "Bearer " + kToken);
  return ex;
}

// Drops the tenant's store, service and router, as before its first request.
void uninitialize(Tenant& tenant) {
  // Held under the tenant's mutex so no request sees the fields half reset, and the store is
  // closed before its pointer is dropped. The next admitted request finds them empty and opens the
  // store again, which StoreFailureIsRetriedOnTheNextRequest relies on.
  std::lock_guard lock(tenant.mu);
  tenant.db->close();
  tenant.db.reset();
  tenant.service.reset();
  tenant.handler.reset();
}

// A GET of one target with one bearer token, and the answer it gets.
struct TargetCase {
  std::string target;
  std::string token;
  int status;
  // Expected body. In PathAppAndTokenChecksInOrder it goes through expect_json, which adds the
  // trailing newline; in GateAndRouterReadTheSameSegments it already holds the newline, and an
  // empty one skips the body check.
  std::string body;
};

// Every JSON answer of the gate ends in a newline and carries the JSON content type and no-store.
// Headers are looked up by their lower-case names.
void expect_json(const HttpResult& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body + "\n");
  EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.at("cache-control"), "no-store");
}

// Neither health path needs a token. POST gets the JSON 404, and HEAD gets a 404 with no body.
TEST_F(Gate, HealthAndReadiness) {
  start();
  expect_json(get("/healthz", ""), 200, R"({"status":"ready","version":"0.6.6"})");
  expect_json(get("/readyz", ""), 200, R"({"status":"ready","version":"0.6.6"})");
  expect_json(send("POST", "/healthz", {}), 404, R"({"code":"NOT_FOUND"})");
  auto head = send("HEAD", "/readyz", {});
  EXPECT_EQ(head.status, 404) << "only GET answers health";
  EXPECT_EQ(head.body, "");
}

// Malformed paths (wrong version, wrong prefix, too few segments) get 404 before any token is
// read. A well-formed path naming an unknown App gets the same 401 as a bad token. Tokens are
// bound to roles: the management token is refused on an App route, the App token on a management
// route, and the previous token on the ads callback route.
TEST_F(Gate, PathAppAndTokenChecksInOrder) {
  start();
  const TargetCase cases[] = {
      {"/v1/apps/demo", kToken, 404, R"({"code":"NOT_FOUND"})"},
      {"/v2/apps/demo/capabilities", kToken, 404, R"({"code":"NOT_FOUND"})"},
      {"/v1/app/demo/capabilities", kToken, 404, R"({"code":"NOT_FOUND"})"},
      {"/v1/apps/other/capabilities", kToken, 401, R"({"code":"UNAUTHORIZED"})"},
      {"/v1/apps/demo/capabilities", "", 401, R"({"code":"UNAUTHORIZED"})"},
      {"/v1/apps/demo/capabilities", kToken + "x", 401, R"({"code":"UNAUTHORIZED"})"},
      {"/v1/apps/demo/capabilities", kManagement, 401, R"({"code":"UNAUTHORIZED"})"},
      {"/v1/apps/demo/management/users/x", kToken, 401, R"({"code":"UNAUTHORIZED"})"},
      {"/v1/apps/demo/ads/callbacks/video", kPrevious, 401, R"({"code":"UNAUTHORIZED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target, c.token);
    expect_json(r, c.status, c.body);
  }
  // The previous token is still accepted on ordinary App routes such as capabilities.
  EXPECT_EQ(get("/v1/apps/demo/capabilities", kPrevious).status, 200);
  // The management token passes the gate; the router then answers itself.
  auto managed = get("/v1/apps/demo/management/users/x", kManagement);
  EXPECT_NE(managed.status, 401);
  // The scheme match is case-sensitive, so a lower-case "bearer" is refused.
  auto lower = send("GET", "/v1/apps/demo/capabilities", {{"Authorization", "bearer " + kToken}});
  expect_json(lower, 401, R"({"code":"UNAUTHORIZED"})");
}

// An escaped "/" in the App segment names no configured App, so the request is refused. An escaped
// "/" before a route word hides that word from the gate. The App token then passes the gate and
// the router finds no route, while the management token is refused. %6D is the escape of "m", so
// gate and router both see "management". Dot segments and "//" reach the router's 301 to the
// cleaned path only under the App token, because the gate read them as a non-management route.
TEST_F(Gate, GateAndRouterReadTheSameSegments) {
  start();
  // The gate picks the App and the credential from the segments that the
  // router then matches: "/" escaped inside a segment never splits it.
  // Past the gate, the account route answers for the unknown user.
  const std::string kUnknownUser = std::string(R"({"code":"NOT_FOUND"})") + "\n";
  // The router's plain-text 404, unlike the gate's JSON NOT_FOUND, so the body shows which layer
  // answered.
  const std::string kNoRoute = "404 page not found\n";
  // The router's redirect body, which names the cleaned path.
  const std::string kMoved =
      "<a href=\"/v1/apps/demo/management/users/u1\">Moved Permanently</a>.\n\n";
  const std::string kUnauthorized = std::string(R"({"code":"UNAUTHORIZED"})") + "\n";
  const TargetCase cases[] = {
      {"/v1/apps/demo/management/users/u1", kToken, 401, kUnauthorized},
      {"/v1/apps/demo/management/users/u1", kManagement, 404, kUnknownUser},
      {"/v1/apps/demo%2Fx/management/users/u1", kToken, 401, kUnauthorized},
      {"/v1/apps/demo%2fx/management/users/u1", kToken, 401, kUnauthorized},
      {"/v1/apps/demo%2Fx/management/users/u1", kManagement, 401, kUnauthorized},
      {"/v1/apps/demo%2F/capabilities", kToken, 401, kUnauthorized},
      {"/v1/apps/demo/ads%2Fcallbacks/video", kToken, 404, kNoRoute},
      {"/v1/apps/demo/ads%2Fcallbacks/video", kManagement, 401, kUnauthorized},
      {"/v1/apps/demo/x%2Fmanagement/users/u1", kToken, 404, kNoRoute},
      {"/v1/apps/demo/x%2Fmanagement/users/u1", kManagement, 401, kUnauthorized},
      {"/v1/apps/demo/%2fmanagement/users/u1", kToken, 404, kNoRoute},
      {"/v1/apps/demo/%2Fmanagement/users/u1", kManagement, 401, kUnauthorized},
      {"/v1/apps/demo/%6Danagement/users/u1", kToken, 401, kUnauthorized},
      {"/v1/apps/demo/%6Danagement/users/u1", kManagement, 404, kUnknownUser},
      {"/v1/apps/de%6Do/capabilities", kToken, 200, ""},
      {"/v1/apps/demo/x/../management/users/u1", kToken, 301, kMoved},
      {"/v1/apps/demo/x/../management/users/u1", kManagement, 401, kUnauthorized},
      {"/v1/apps/demo/%2e%2e/management/users/u1", kToken, 404, kNoRoute},
      {"/v1/apps/demo//management/users/u1", kToken, 301, kMoved},
      {"/v1/apps/demo//management/users/u1", kManagement, 401, kUnauthorized},
      {"/v1/apps//demo/capabilities", kToken, 401, kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target +
                 (c.token == kToken ? " with the App token" : " with the management token"));
    auto r = get(c.target, c.token);
    EXPECT_EQ(r.status, c.status);
    // Only the capabilities case has an empty body, and its body is checked in
    // CapabilitiesAndRouterAnswers.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Past the gate, the router answers for itself. HEAD is served with no body, an unknown route gets
// the plain-text 404, and a wrong method gets 405 with an Allow header, none of them in the gate's
// JSON form.
TEST_F(Gate, CapabilitiesAndRouterAnswers) {
  start();
  expect_json(
      get("/v1/apps/demo/capabilities"), 200,
      R"({"apiVersion":"v1","appId":"demo","capabilities":{"accountLifecycle":true,"ads":false,)"
      R"("cloudSync":false,"entitlements":false,"events":true,"externalIdentity":false,"identity":true,)"
      R"("passwordAuth":true,"platformTransport":false,"promotion":true,"sessions":true},)"
      R"("loginMethods":["password"],"mode":"local","platform":"app","serviceVersion":"0.6.6"})");
  auto head = send("HEAD", "/v1/apps/demo/capabilities", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto missing = get("/v1/apps/demo/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto wrong = send("POST", "/v1/apps/demo/capabilities", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method Not Allowed\n");
  EXPECT_EQ(wrong.headers.at("allow"), "GET, HEAD");
}

// Each refusal here is the gate's INVALID_SIGNATURE. A signed GET is refused, and so is a
// 9000-byte body even though it is signed. Changing X-Game-Id after signing breaks the signature.
TEST_F(Gate, PlatformRouteNeedsAValidSignature) {
  start(with_platform);
  const std::string target = "/v1/apps/demo/platform/promotion-codes";
  expect_json(send("GET", target, signed_headers("")), 401, R"({"code":"INVALID_SIGNATURE"})");
  std::string big(9000, 'x');
  expect_json(send("POST", target, signed_headers(big), big), 401,
              R"({"code":"INVALID_SIGNATURE"})");
  auto bad = signed_headers("{}");
  bad["X-Game-Id"] = "machine-2";
  expect_json(send("POST", target, bad, "{}"), 401, R"({"code":"INVALID_SIGNATURE"})");
  // A bearer token is no substitute for the signature.
  expect_json(send("POST", target, {{"Authorization", "Bearer " + kToken}}, "{}"), 401,
              R"({"code":"INVALID_SIGNATURE"})");
  // "{}" only has to pass the gate. What the callback then makes of the content is not checked.
  auto good = send("POST", target, signed_headers("{}"), "{}");
  EXPECT_NE(good.status, 401) << "a signed push passes the gate";
  // The gate hands a signed push to the callback, which records the code.
  const std::string push = R"({"action":"register_cdkey","cdkey":"CODE-1","game_id":"7"})";
  // A well-formed register_cdkey push is accepted with 200.
  expect_json(send("POST", target, signed_headers(push), push), 200, R"({"accepted":true})");
}

// The same signed push runs once intact and once with body_read_failed set. A body whose read
// failed is refused as a bad signature even though the bytes in hand match it.
TEST_F(Gate, PlatformBodyThatBrokeOffIsRefused) {
  start(with_platform);
  for (bool broke_off : {false, true}) {
    SCOPED_TRACE(broke_off ? "body broke off" : "body complete");
    auto ex = signed_push("{}");
    ex->request.body_read_failed = broke_off;
    host->ServeHTTP(ex);
    // ASSERT, so that a response that never finished is not read below.
    ASSERT_TRUE(ex->finished_within(5s));
    if (broke_off) {
      EXPECT_EQ(ex->response.status, 401);
      EXPECT_EQ(ex->response.body, R"({"code":"INVALID_SIGNATURE"})"
                                   "\n");
    } else {
      EXPECT_NE(ex->response.status, 401) << "the signature itself is good";
    }
  }
}

// Without with_platform the App has no platform secret or machine id. Headers signed with empty
// ones are still refused.
TEST_F(Gate, PlatformRouteWithoutSecretIsRefused) {
  start();
  net::Headers h;
  transport::Signed(h, "", "", "self_app", "", "{}", *base::system_clock());
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : h.all()) headers[k] = v;
  expect_json(send("POST", "/v1/apps/demo/platform/promotion-codes", headers, "{}"), 401,
              R"({"code":"INVALID_SIGNATURE"})");
}

// With a budget of two per minute and the App disabled, both 403 refusals count against the
// budget, so the third request gets 429 with Retry-After 60. The later bad-token request gets 401,
// not 429.
TEST_F(Gate, RateLimitCountsEveryAdmittedRequest) {
  start([](config::App& a) {
    a.requests_per_minute = 2;
    a.enabled = false;
  });
  // Refused later in the gate, still counted.
  expect_json(get("/v1/apps/demo/capabilities"), 403,
              R"({"code":"APP_DISABLED_OR_CONFIGURATION_CHANGED"})");
  expect_json(get("/v1/apps/demo/capabilities"), 403,
              R"({"code":"APP_DISABLED_OR_CONFIGURATION_CHANGED"})");
  auto limited = get("/v1/apps/demo/capabilities");
  expect_json(limited, 429, R"({"code":"APP_RATE_LIMIT"})");
  EXPECT_EQ(limited.headers.at("retry-after"), "60");
  // A bad token is refused before the budget is consulted.
  expect_json(get("/v1/apps/demo/capabilities", "nope"), 401, R"({"code":"UNAUTHORIZED"})");
}

// A disabled App still answers 401 to a request without a token, so its state is shown only to
// callers that present a valid token.
TEST_F(Gate, DisabledAppIsRefusedAfterTheTokenCheck) {
  start([](config::App& a) { a.enabled = false; });
  expect_json(get("/v1/apps/demo/capabilities", ""), 401, R"({"code":"UNAUTHORIZED"})");
  expect_json(get("/v1/apps/demo/capabilities"), 403,
              R"({"code":"APP_DISABLED_OR_CONFIGURATION_CHANGED"})");
}

// Requests that hold tenant->mu block after taking one of the tenant's 16 slots, and
// active.available() counts the free ones. The 17th is refused with 429 without waiting. Once the
// lock is released, all 16 finish with 200 and a new request is admitted.
TEST_F(Gate, SeventeenthConcurrentRequestOfOneAppIsRefused) {
  start();
  Tenant* tenant = host->tenant("demo");
  ASSERT_NE(tenant, nullptr);
  std::vector<std::future<HttpResult>> held;
  {
    // Admitted requests wait for the tenant's lock while holding their slots.
    std::unique_lock lock(tenant->mu);
    for (int i = 0; i < 16; ++i) {
      held.push_back(
          std::async(std::launch::async, [this] { return get("/v1/apps/demo/capabilities"); }));
    }
    // Once all 16 hold a slot, the 17th is refused at once.
    for (int i = 0; i < 500 && tenant->active.available() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(tenant->active.available(), 0);
    HttpResult refused = get("/v1/apps/demo/capabilities");
    expect_json(refused, 429, R"({"code":"APP_CONCURRENCY_LIMIT"})");
  }
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(get("/v1/apps/demo/capabilities").status, 200) << "slots are given back";
}

// Restarts with three copies of demo, each with its own id and token, then holds all four tenant
// mutexes while 64 requests take every slot. One more request to demo gets the process-wide 503
// SERVICE_BUSY, not the per-App 429, even though demo's own slots are full too.
TEST_F(Gate, SixtyFifthConcurrentRequestOfTheProcessIsRefused) {
  // Four Apps of sixteen slots each fill the process's sixty-four.
  start();
  // Stopped before the App list changes. The restart at 331 then picks up all four Apps.
  served.stop();
  for (const char* id : {"a2", "a3", "a4"}) {
    config::App extra = cfg.apps[0];
    extra.id = id;
    // The token is forty copies of the id's digit, for example "a3" gives forty '3' characters.
    extra.token = std::string(40, id[1]);
    cfg.apps.push_back(extra);
  }
  served.start(cfg);
  host = served.host.get();

  // Clearing this vector at 351 releases every tenant at once, letting the held requests finish.
  std::vector<std::unique_lock<base::Mutex>> locks;
  for (const auto& a : cfg.apps) locks.emplace_back(host->tenant(a.id)->mu);
  std::vector<std::future<HttpResult>> held;
  for (const auto& a : cfg.apps) {
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::async(std::launch::async, [this, a] {
        return get("/v1/apps/" + a.id + "/capabilities", a.token);
      }));
    }
  }
  // No ASSERT follows this poll. If the slots do not fill within about 5 s, the check at 350 fails
  // instead.
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (const auto& a : cfg.apps) all = all && host->tenant(a.id)->active.available() == 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expect_json(get("/v1/apps/demo/capabilities"), 503, R"({"code":"SERVICE_BUSY"})");
  locks.clear();
  for (auto& f : held) f.get();
  EXPECT_EQ(get("/v1/apps/demo/capabilities").status, 200) << "process slots are given back";
}

// With the tenant uninitialised and a directory at the store's path, opening fails with 503
// APP_STORAGE_UNAVAILABLE. Once the file is put back, the next request opens it and gets 200, so
// the failure is not remembered.
TEST_F(Gate, StoreFailureIsRetriedOnTheNextRequest) {
  start();
  uninitialize(*host->tenant("demo"));
  const std::string db = dir.file("data/app.db");
  std::filesystem::rename(db, db + ".moved");
  std::filesystem::create_directory(db);  // a directory cannot be opened as the store
  expect_json(get("/v1/apps/demo/capabilities"), 503, R"({"code":"APP_STORAGE_UNAVAILABLE"})");
  std::filesystem::remove(db);
  std::filesystem::rename(db + ".moved", db);
  EXPECT_EQ(get("/v1/apps/demo/capabilities").status, 200);
}

// A second SQLite connection takes the write lock with BEGIN IMMEDIATE, so the first request's
// store opening waits. The second request waits behind that opening. When its client gives up, it
// ends with 503 while the first is still opening.
TEST_F(Gate, RequestWaitingForAnotherRequestsInitialisationCanGiveUp) {
  start();
  Tenant* tenant = host->tenant("demo");
  uninitialize(*tenant);
  // Another process holds the store's write lock, so opening it waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("data/app.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto first = capabilities_request();
  host->ServeHTTP(first);
  // Up to 100 turns of 5 ms for the first request to take a slot, seen as available() dropping
  // below 16.
  for (int i = 0; i < 100 && tenant->active.available() == 16; ++i)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // well inside the open by now
  auto second = capabilities_request();
  host->ServeHTTP(second);
  std::this_thread::sleep_for(100ms);
  second->give_up();
  EXPECT_TRUE(second->finished_within(500ms)) << "the client that gave up still holds a worker";
  EXPECT_EQ(second->response.status, 503);
  EXPECT_FALSE(first->finished_within(0ms)) << "the first request still opens the store";

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(first->finished_within(5s));
  EXPECT_EQ(first->response.status, 200);
  ASSERT_TRUE(second->finished_within(5s));
}

// Processor time of the calling thread, in microseconds: unlike the wall
// clock, untouched by other work on a loaded machine.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // For example, 2 s and 500000 ns give 2000000 + 500 = 2000500 us.
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A 256 KiB token (256 << 10 characters) makes the digest dominate a refusal's cost. For each
// route, the cheapest of nine refusals for an unknown App must be within a factor of two of the
// cheapest for demo. So the token work is still done when the App does not exist.
TEST_F(Gate, UnknownAppsCostTheSameTokenWork) {
  start();
  // A token whose digest takes far longer than the rest of a refusal, so that
  // skipping the token check would show plainly in the refusal's cost.
  const std::string token(256 << 10, 'x');
  // The cheapest of several refusals, each answered on the calling thread.
  auto cheapest = [&](const std::string& target) {
    // Starts far above any real cost, so the first measurement replaces it.
    double best = 1e12;
    for (int i = 0; i < 9; ++i) {
      auto ex = DirectExchange::make("GET", target);
      ex->request.headers.set("Authorization", "Bearer " + token);
      const double began = thread_cpu_us();
      host->ServeHTTP(ex);
      best = std::min(best, thread_cpu_us() - began);
      // Finishing within 0 ms shows that ServeHTTP answered on this thread, so the CPU time
      // measured covers the whole refusal.
      EXPECT_TRUE(ex->finished_within(0ms)) << target;
      EXPECT_EQ(ex->response.status, 401) << target;
    }
    return best;
  };
  for (const char* route : {"/capabilities", "/management/users/u1", "/ads/callbacks/video"}) {
    SCOPED_TRACE(route);
    const double known = cheapest(std::string("/v1/apps/demo") + route);
    const double unknown = cheapest(std::string("/v1/apps/nobody") + route);
    EXPECT_GT(unknown, known / 2) << known << " us against " << unknown << " us";
    EXPECT_LT(unknown, known * 2) << known << " us against " << unknown << " us";
  }
}

// The App's store, counting its readiness pings and making each last
// `ping_time` (or until its Context ends).
class PingCountingDb : public storage::Db {
 public:
  PingCountingDb(std::shared_ptr<storage::Db> store, std::chrono::milliseconds ping_time)
      : store_(std::move(store)), ping_time_(ping_time) {}

  std::int64_t exec(const base::Context& ctx, std::string_view sql,
                    const storage::Params& params) override {
    return store_->exec(ctx, sql, params);
  }
  storage::Rows query(const base::Context& ctx, std::string_view sql,
                      const storage::Params& params) override {
    return store_->query(ctx, sql, params);
  }
  std::unique_ptr<storage::Tx> begin(const base::Context& ctx,
                                     storage::TxOptions options) override {
    return store_->begin(ctx, options);
  }
  void close() noexcept override { store_->close(); }

  // The compare-exchange loop raises most_ to the peak number of pings running at once. On
  // failure, seen is reloaded, and the loop stops once most_ is at least now_running. For example,
  // with running at 2 and most at 1, it sets most to 2. The wrapped store is pinged only when the
  // full sleep ran.
  void ping(const base::Context& ctx) override {
    const int now_running = ++running_;
    int seen = most_;
    while (now_running > seen && !most_.compare_exchange_weak(seen, now_running)) {
    }
    ++pings_;
    const bool slept = ctx.sleep_for(ping_time_);
    // Decremented before ctx.check(), so a ping cut short by its Context still leaves running_
    // correct.
    --running_;
    ctx.check();
    if (slept) store_->ping(ctx);
  }

  int pings() const { return pings_; }
  int most_at_once() const { return most_; }

 private:
  std::shared_ptr<storage::Db> store_;
  const std::chrono::milliseconds ping_time_;
  std::atomic<int> running_{0}, most_{0}, pings_{0};
};

// The tenant's store is swapped for the counting wrapper under tenant->mu. Forty /readyz checks
// then arrive 15 ms apart. A 300 ms ping gives ready and a 5 s ping gives 503 NOT_READY. In both
// cases no two pings ran at once, and there were fewer than 20 pings in all, so checks that arrive
// during a ping share its result.
TEST_F(Gate, ConcurrentReadinessChecksShareOnePing) {
  start();
  Tenant* tenant = host->tenant("demo");
  const std::shared_ptr<storage::Db> store = tenant->db;
  using Clock = std::chrono::steady_clock;
  // In this order: every answer of the first case comes from a ping that has
  // ended, so no ping is left in flight for the second.
  struct Case {
    const char* name;
    std::chrono::milliseconds ping_time;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ping answers", 300ms, 200, R"({"status":"ready","version":"0.6.6"})"},
      {"ping outlasts every deadline", 5000ms, 503, R"({"code":"NOT_READY"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<PingCountingDb>(store, c.ping_time);
    {
      std::lock_guard lock(tenant->mu);
      tenant->db = counting;
    }
    // Forty checks spread over about 600 ms: some find a ping in flight.
    struct Check {
      std::shared_ptr<DirectExchange> exchange;
      Clock::time_point sent;
    };
    std::vector<Check> checks;
    for (int i = 0; i < 40; ++i) {
      checks.push_back({DirectExchange::make("GET", "/readyz"), Clock::now()});
      host->ServeHTTP(checks.back().exchange);
      std::this_thread::sleep_for(15ms);
    }
    for (const Check& check : checks) {
      // Each within its own one-second deadline, with room for a loaded machine.
      ASSERT_TRUE(check.exchange->finished_within(5s));
      EXPECT_LT(check.exchange->finished_at() - check.sent, 2500ms);
      EXPECT_EQ(check.exchange->response.status, c.status);
      EXPECT_EQ(check.exchange->response.body, c.body + "\n");
    }
    EXPECT_EQ(counting->most_at_once(), 1);
    // If every check ran its own ping, there would be forty.
    EXPECT_LT(counting->pings(), 20);
  }
}

// A clock that fails once told to: a gate step that throws.
class FailingClock : public base::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    if (failing) throw std::runtime_error("clock unavailable");
    return std::chrono::system_clock::now();
  }
  // Atomic because the test thread sets it while host threads read it.
  std::atomic<bool> failing{false};
};

// The clock is made to fail only after start, so startup still reads it. The failure inside the
// gate surfaces from ServeHTTP on the calling thread. Close then runs on a detached thread, so
// that a Close that never returns fails the test after 2 s instead of hanging it.
TEST_F(Gate, GateStepThatThrowsStillEndsTheRequest) {
  auto clock = std::make_shared<FailingClock>();
  served.clock = clock;
  start(with_platform);
  clock->failing = true;
  EXPECT_THROW(host->ServeHTTP(signed_push("{}")), std::runtime_error);

  // Close waits for requests in progress, and there are none.
  std::promise<void> closed;
  auto done = closed.get_future();
  std::thread([h = host, p = std::move(closed)]() mutable {
    h->Close();
    p.set_value();
  }).detach();
  if (done.wait_for(2s) != std::future_status::ready) {
    served.host.release();  // its Close never returns; leave it be
    FAIL() << "Close waits for a request that has ended";
  }
}

// After Close, even the anonymous health check answers 503 NOT_READY, like the App routes.
TEST_F(Gate, ClosedHostAnswersNotReady) {
  start();
  host->Close();
  expect_json(get("/healthz", ""), 503, R"({"code":"NOT_READY"})");
  expect_json(get("/v1/apps/demo/capabilities"), 503, R"({"code":"NOT_READY"})");
}

// Calls Host::New directly. A relative database path fails with a base::Error carrying that
// message, and a New that returns normally reaches FAIL.
TEST_F(Gate, NewFailsWhenTheLocalStoreCannotBeOpened) {
  config::App a;
  a.id = "demo";
  a.prefix = "dm";
  a.token = kToken;
  cfg.mode = "local";
  cfg.database_path = "relative.db";
  cfg.apps = {a};
  try {
    Host::New(base::Context::background(), "0.6.6", cfg);
    FAIL() << "opened a relative path";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "absolute SQLite path required");
  }
}

}  // namespace
}  // namespace velkin::host
