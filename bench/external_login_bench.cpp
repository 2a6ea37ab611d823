// CPU of one external login on the thread that runs it: a WeChat login
// (`Authenticate` with method "wechat": the attempt count, the code exchange
// over HTTPS with a client of its own, the store transaction) and the code
// exchange alone, against a loopback HTTPS stand-in of the code-to-session
// endpoint whose CA is named by SSL_CERT_FILE, as in the tests. The CPU
// column is the benchmark thread's time: the client's work (trust store,
// TLS handshake, JSON, SQLite), not the stand-in server's.
// Usage: external_login_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/miniapp_exchange.h"
#include "app/service.h"
#include "app/session.h"
#include "base/clock.h"
#include "storage/sqlite_open.h"
#include "support/fake_miniapp.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace testing = velkin::testing;

constexpr const char* kCode = "bench-code";

// The stand-in endpoint, trusted through SSL_CERT_FILE before any client
// of the process exists.
testing::FakeMiniapp& endpoint() {
  static testing::FakeMiniapp* fake = [] {
    testing::trusted_test_certificates();
    auto* f = new testing::FakeMiniapp();
    f->accept(kCode, "openid-bench");
    ::setenv("VELKIN_WECHAT_ENDPOINT", f->url("/sns/jscode2session").c_str(), 1);
    return f;
  }();
  return *fake;
}

void WechatLogin(benchmark::State& state) {
  endpoint();
  testing::TempDir dir;
  const auto ctx = velkin::base::Context::background();
  auto clock = std::make_shared<velkin::base::ManualClock>(std::chrono::system_clock::now());
  velkin::config::App app;
  app.id = "bench";
  app.prefix = "bn";
  app.session_hours = 24;
  app.login_methods = {"password", "wechat"};
  app.miniapp_login["wechat"] = {"wx0123456789", "WECHAT_SECRET", "miniapp", std::string(32, 'w')};
  velkin::app::Service service(velkin::storage::Open(ctx, dir.file("app.db"), "bench"), app, clock);
  service.accounts.BindPrefix(ctx);
  for (auto _ : state) {
    // A second per login keeps the App within its 120 external logins a
    // minute.
    clock->advance(1s);
    const auto session = service.accounts.Authenticate(ctx, "wechat", kCode, "", "");
    benchmark::DoNotOptimize(session);
  }
  service.db->close();
}

void CodeExchange(benchmark::State& state) {
  endpoint();
  const auto ctx = velkin::base::Context::background();
  for (auto _ : state) {
    const auto provider =
        velkin::app::NewMiniappExchange(velkin::app::kWechat, "wx0123456789", std::string(32, 'w'));
    benchmark::DoNotOptimize(provider->Exchange(ctx, kCode));
  }
}

BENCHMARK(WechatLogin)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(CodeExchange)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
