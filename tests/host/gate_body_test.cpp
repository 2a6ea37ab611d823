// How the gate deals with request bodies and with what else a connection
// carries: every request gets its answer, and a body is asked for only once
// the request is let in.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "central_fixture.h"
#include "config/config.h"
#include "net/http.h"
#include "served_host.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "transport/signature.h"

namespace velkin::host {
namespace {

using namespace std::chrono_literals;
using velkin::testing::HttpResult;
using velkin::testing::RawConnection;
using Clock = std::chrono::steady_clock;

const std::string kToken(40, 't');
const std::string kPlatformSecret(40, 's');
const std::string kPush = "/v1/apps/demo/platform/promotion-codes";

// The header lines of a platform push of `body`, signed.
std::string signature_of(const std::string& body) {
  net::Headers h;
  transport::Signed(h, kPlatformSecret, "machine-1", "self_app", "e1", body, *base::system_clock());
  std::string out;
  for (const auto& [name, value] : h.all()) out += name + ": " + value + "\r\n";
  return out;
}

// The answer read from `c`, or status 0 with the failure as body.
HttpResult answer_on(RawConnection& c, std::chrono::milliseconds timeout = 8s) {
  try {
    return c.read_response(timeout);
  } catch (const std::exception& e) {
    return {0, {}, e.what()};
  }
}

// A local-mode host with a platform secret, served over loopback: plain TCP
// or TLS as the parameter says.
class GateBodies : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool tls = GetParam();
    config::App a;
    a.id = "demo";
    a.prefix = "dm";
    a.token = kToken;
    a.session_hours = 24;
    a.requests_per_minute = 6000;
    a.platform_url = "https://platform.example";
    a.platform_machine_id = "machine-1";
    a.platform_application_id = 7;
    a.platform_secret = kPlatformSecret;
    cfg.mode = "local";
    cfg.listen = "127.0.0.1:0";
    cfg.database_path = dir.file("data/app.db");
    cfg.apps = {a};
    served.options.read_timeout = kReadTimeout;
    if (tls) {
      served.options.tls_cert_file = certs.cert_file;
      served.options.tls_key_file = certs.key_file;
    }
    served.start(cfg);
  }

  std::unique_ptr<RawConnection> connect() {
    return std::make_unique<RawConnection>("127.0.0.1", served.port(),
                                           GetParam() ? certs.ca_file : "");
  }

  // Far above an answer's time on a loaded machine, so "answered before the timeout" means
  // the stalled body was not waited for.
  static constexpr auto kReadTimeout = 3000ms;
  velkin::testing::TempDir dir;
  velkin::testing::TestCertificates certs = velkin::testing::make_test_certificates(dir.path());
  config::Config cfg;
  ServedHost served;
};

TEST_P(GateBodies, EveryRouteKindAnswersWhateverElseArrives) {
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  struct Route {
    const char* name;
    std::string head;  // request line and credentials
    bool reads_body;
    int status;  // the answer to a whole "{}" body; 0: any but the gate's 401
  };
  const Route routes[] = {
      {"I/O-thread route", "GET /v1/apps/demo/capabilities HTTP/1.1\r\nHost: h\r\n" + bearer, false,
       200},
      {"pool route", "GET /readyz HTTP/1.1\r\nHost: h\r\n", false, 200},
      {"signed push", "POST " + kPush + " HTTP/1.1\r\nHost: h\r\n" + signature_of("{}"), true, 0},
      {"router answer", "GET /v1/apps/demo/nothing HTTP/1.1\r\nHost: h\r\n" + bearer, false, 404},
      {"gate refusal", "GET /v1/apps/demo/capabilities HTTP/1.1\r\nHost: h\r\n", false, 401},
  };
  struct Body {
    const char* name;
    std::string framing;  // the lines that announce the body, and what is sent of it
    std::string after;    // what follows the request in the same write
    bool whole;           // "{}" arrives complete
    bool stalls;          // the body stops arriving
  };
  const Body bodies[] = {
      {"pipelined pair", "Content-Length: 2\r\n\r\n{}", "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n",
       true, false},
      {"trailing bytes", "Content-Length: 2\r\n\r\n{}", "\r\nx", true, false},
      {"over-limit body", "Content-Length: 70000\r\n\r\n" + std::string(70000, 'x'), "", false,
       false},
      {"body read timeout", "Content-Length: 10\r\n\r\n{}", "", false, true},
      {"broken chunking", "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n", "", false, false},
  };
  // All at once, and each connection read on a thread of its own, so that
  // every answer shows when it came.
  struct Outcome {
    HttpResult first, second;
    Clock::duration took;
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  std::vector<std::future<Outcome>> outcomes;
  const auto sent = Clock::now();
  for (const Route& route : routes) {
    for (const Body& body : bodies) {
      connections.push_back(connect());
      RawConnection& c = *connections.back();
      c.send(route.head + body.framing + body.after);
      const bool pipelined = body.after.starts_with("GET");
      outcomes.push_back(std::async(std::launch::async, [&c, pipelined, sent] {
        Outcome out;
        out.first = answer_on(c);
        out.took = Clock::now() - sent;
        if (pipelined) out.second = answer_on(c);
        return out;
      }));
    }
  }
  auto outcome = outcomes.begin();
  for (const Route& route : routes) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(std::string(route.name) + ", " + body.name);
      const Outcome got = (outcome++)->get();
      if (route.reads_body && !body.whole) {
        EXPECT_EQ(got.first.status, 401) << got.first.body;
        EXPECT_EQ(got.first.body, "{\"code\":\"INVALID_SIGNATURE\"}\n");
      } else if (route.status == 0) {
        EXPECT_NE(got.first.status, 401) << got.first.body;
        EXPECT_NE(got.first.status, 0) << got.first.body;
      } else {
        EXPECT_EQ(got.first.status, route.status) << got.first.body;
      }
      if (body.stalls && !route.reads_body) {
        EXPECT_LT(got.took, kReadTimeout) << "the body was not waited for";
      }
      if (body.after.starts_with("GET")) {
        EXPECT_EQ(got.second.status, 200) << "the pipelined request is answered too";
      }
    }
  }
}

TEST_P(GateBodies, ContinueGoesOutOnlyOnceTheBodyIsWanted) {
  const std::string expect = "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;  // the answer without the body; 100 when the body is wanted first
  };
  const Case cases[] = {
      {"bad token",
       "POST /v1/apps/demo/capabilities HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer x\r\n", 401},
      {"unknown App", "POST /v1/apps/other/x HTTP/1.1\r\nHost: h\r\n", 401},
      {"health path", "POST /healthz HTTP/1.1\r\nHost: h\r\n", 404},
      {"signed push", "POST " + kPush + " HTTP/1.1\r\nHost: h\r\n" + signature_of("{}"), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect();
    connection->send(c.head + expect);
    const HttpResult first = answer_on(*connection);
    EXPECT_EQ(first.status, c.status) << first.body;
    if (c.status != 100) continue;
    connection->send("{}");
    const HttpResult final = answer_on(*connection);
    EXPECT_NE(final.status, 401) << final.body;
    EXPECT_NE(final.status, 0) << final.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, GateBodies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// A central-mode host: admission ends with the App's registry row.
class CentralGateBodies : public testing::CentralDatabase {
 protected:
  void TearDown() override {
    served.stop();
    CentralDatabase::TearDown();
  }
  ServedHost served;
};

TEST_F(CentralGateBodies, ContinueFollowsTheRegistryStatus) {
  config::Config cfg;
  cfg.mode = "central";
  cfg.listen = "127.0.0.1:0";
  cfg.database_url = url();
  cfg.apps = {testing::make_app("alpha", "al", 'a'), testing::make_app("beta", "be", 'b')};
  served.start(cfg, ctx);
  sql("UPDATE velkin_app_control.apps SET enabled=false WHERE app_id='beta'");
  struct Case {
    const char* app;
    char token;
    int status;  // the answer without the body; 100 when the body is wanted first
  };
  const Case cases[] = {{"beta", 'b', 403}, {"alpha", 'a', 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    RawConnection connection("127.0.0.1", served.port());
    connection.send(std::string("POST /v1/apps/") + c.app +
                    "/capabilities HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                    testing::secret(c.token) +
                    "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    const HttpResult first = answer_on(connection);
    EXPECT_EQ(first.status, c.status) << first.body;
    if (c.status != 100) continue;
    connection.send("{}");
    EXPECT_EQ(answer_on(connection).status, 405) << "the router answers once the body is in";
  }
}

}  // namespace
}  // namespace velkin::host
