#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service.h"
#include "base/clock.h"
#include "base/errors.h"
#include "storage/sqlite_open.h"
#include "support/temp_dir.h"

namespace velkin::app {

// What `fn` threw: a business error's code, "text: ..." for any other
// exception, or "ok".
inline std::string outcome(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::BusinessError& e) {
    return std::string(e.code());
  } catch (const std::exception& e) {
    return std::string("text: ") + e.what();
  }
  return "ok";
}

inline std::string code(const base::BusinessError& e) {
  return std::string(e.code());
}

// A password-only App "demo" with prefix "ab" on a real SQLite store, and a
// clock that moves only when told to.
class AccountsTest : public ::testing::Test {
 protected:
  static config::App make_app() {
    config::App app;
    app.id = "demo";
    app.prefix = "ab";
    app.session_hours = 24;
    return app;
  }

  std::unique_ptr<Service> service(config::App app = make_app()) {
    return std::make_unique<Service>(db_, std::move(app), clock_);
  }

  std::int64_t count(std::string_view sql, const storage::Params& params = {}) {
    return db_->query_row(ctx_, sql, params).value()[0].as_int();
  }

  void advance(std::chrono::milliseconds d) { clock_->advance(d); }

  base::Context ctx_ = base::Context::background();
  testing::TempDir dir_;
  std::shared_ptr<storage::Db> db_ = storage::Open(ctx_, dir_.file("app.db"), "demo");
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9));
};

}  // namespace velkin::app
