#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json_value.h"
#include "events/event.h"
#include "events/outbox.h"
#include "storage/sqlite_open.h"
#include "support/temp_dir.h"

namespace velkin::events {

// The outbox of App "demo" on a real SQLite store, with a clock that moves
// only when told to.
class OutboxTest : public ::testing::Test {
 protected:
  static constexpr const char* kNow = "2026-03-01T09:00:00Z";

  // An event decoded from `json` as a request body would be.
  static Event event(const std::string& json) {
    auto parsed = base::json::parse_first(json);
    EXPECT_EQ(parsed.status, base::json::ParseResult::Status::Ok) << json;
    Event e;
    decode(parsed.value, e);
    return e;
  }

  // A valid progress event with ID `id`.
  static Event progress(const std::string& id) {
    return event(R"({"schemaVersion":1,"eventId":")" + id +
                 R"(","appId":"demo","appUserId":"ab_1","cdkey":"CODE-1",)"
                 R"("occurredAt":"2026-03-01T08:00:00Z","data":{"level":3},)"
                 R"("fieldLabels":{"level":"Level"}})");
  }

  bool put(const Event& e) { return Put(ctx_, *db_, e, *clock_); }

  // What `fn` threw: a business error's code, or "ok".
  static std::string outcome(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::BusinessError& e) {
      return std::string(e.code());
    }
    return "ok";
  }

  std::int64_t number(std::string_view sql, const storage::Params& params = {}) {
    return db_->query_row(ctx_, sql, params).value()[0].as_int();
  }

  base::Context ctx_ = base::Context::background();
  testing::TempDir dir_;
  std::shared_ptr<storage::Db> db_ = storage::Open(ctx_, dir_.file("app.db"), "demo");
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9));
};

}  // namespace velkin::events
