#pragma once

#include <memory>
#include <string>

#include "events/outbox.h"
#include "ledger_fixture.h"
#include "net/http_client.h"
#include "support/fake_platform.h"
#include "support/sample_event.h"

namespace velkin::app {

// The ledger App "demo" talking to a fake promotion platform over loopback.
class PlatformTest : public LedgerTest {
 protected:
  static constexpr const char* kMachine = "machine-7";
  static constexpr const char* kReportPath = "/api/bounty/app/report";
  static constexpr const char* kCodesPath = "/api/bounty/app/promotion-codes";
  static std::string platform_secret() { return std::string(32, 's'); }

  config::App platform_app() {
    config::App a = ledger_app();
    a.platform_url = fake_.url() + "/";
    a.platform_machine_id = kMachine;
    a.platform_application_id = 42;
    a.platform_secret = platform_secret();
    return a;
  }

  // The service on the current store with its platform client.
  std::unique_ptr<Service> connected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto s = ledger(platform_app());
    s->client = std::make_shared<net::Client>(timeout);
    return s;
  }

  // Stores a due event of player "ab_1": a redemption, or progress data.
  void queue(const std::string& id, bool redemption) {
    events::Put(ctx_, *db_, testing::sample_event(id, clock_->now_millis(), redemption), *clock_);
  }

  events::Record record(const std::string& id) { return events::Get(ctx_, *db_, "demo", id); }

  testing::FakePlatform fake_{platform_secret(), kMachine, false, clock_};
};

}  // namespace velkin::app
