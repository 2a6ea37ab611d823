#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/service.h"
#include "app/session.h"
#include "base/clock.h"
#include "base/json_value.h"
#include "httpapi/app_router.h"
#include "net/http.h"
#include "storage/sqlite_open.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace velkin::httpapi {

// One password-only App "demo" served by its real router over a real SQLite
// store, with a clock that moves only when told to.
class AppRoutesTest : public ::testing::Test {
 protected:
  // Serves `method path` (a query after "?" allowed) with `body` as "application/json" (no
  // Content-Type when `content_type` is empty).
  net::Response call(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     const std::string& content_type = "application/json") {
    net::Request r;
    r.method = method;
    r.target = "/v1/apps/demo" + path;
    const auto query = r.target.find('?');
    r.path = r.target.substr(0, query);
    if (query != std::string::npos) r.raw_query = r.target.substr(query + 1);
    r.body = body;
    if (!content_type.empty()) r.headers.set("Content-Type", content_type);
    net::Response response;
    router_->serve(r, response);
    return response;
  }

  // The text member `name` of a JSON object body.
  static std::string member(const std::string& body, const std::string& name) {
    return testing::json_member(body, name);
  }

  // Registers a player and returns the session token.
  std::string registered(const std::string& name = "player_01") {
    auto r =
        call("POST", "/auth/register", R"({"loginName":")" + name + R"(","password":"password1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r.body, "sessionToken");
  }

  std::int64_t count(std::string_view sql, const storage::Params& params = {}) {
    return db_->query_row(ctx_, sql, params).value()[0].as_int();
  }

  static config::App make_app() {
    config::App a;
    a.id = "demo";
    a.prefix = "ab";
    a.session_hours = 24;
    return a;
  }

  base::Context ctx_ = base::Context::background();
  testing::TempDir dir_;
  std::shared_ptr<storage::Db> db_ = storage::Open(ctx_, dir_.file("app.db"), "demo");
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9));
  std::shared_ptr<app::Service> service_ = std::make_shared<app::Service>(db_, make_app(), clock_);
  std::shared_ptr<const Router> router_ = New(service_, "0.6.6", "local");
};

}  // namespace velkin::httpapi
