#include "app/ad_reports.h"

#include <algorithm>
#include <vector>

#include "app/ad_snapshot.h"
#include "app/service.h"
#include "base/business_errors.h"
#include "base/errors.h"
#include "base/nul.h"

namespace velkin::app {

namespace {

constexpr std::int64_t kBacklogLimit = 100'000;
constexpr std::int64_t kCallbackTimeoutMs = 24 * 60 * 60 * 1000;
constexpr int kSweepBatch = 100;

void time_or_null(base::json::Writer& w, std::string_view name,
                  const std::optional<std::int64_t>& unix_millis) {
  w.key(name);
  if (unix_millis) {
    w.time_millis(*unix_millis);
  } else {
    w.null();
  }
}

// Whether the App's undelivered reports ("pending" or "sending": every state
// but "delivered") reached the limit. Named by their states, the undelivered
// rows are found through the schema's state index without walking delivered
// ones, and the count stops at the limit, so its cost does not grow with the
// table.
bool backlog_full(const base::Context& ctx, storage::Tx& tx) {
  return tx.query_row(ctx,
                      "SELECT COUNT(*) FROM (SELECT 1 FROM ad_reports WHERE state IN "
                      "('pending','sending') "
                      "LIMIT " +
                          std::to_string(kBacklogLimit) + ") AS undelivered")
             .value()[0]
             .as_int() >= kBacklogLimit;
}

}  // namespace

void write_json(base::json::Writer& w, const AdReport& r) {
  w.begin_object().member("contextId", r.context_id).member("version", r.version);
  if (!r.app_user_id.empty()) w.member("appUserId", r.app_user_id);
  w.member("provider", r.provider)
      .member("placement", r.placement)
      .member("adType", r.ad_type)
      .member("state", r.state)
      .member("verification", r.verification)
      .member("reason", r.reason);
  if (!r.transaction_id.empty()) w.member("transactionId", r.transaction_id);
  if (!r.reward_field.empty()) w.member("rewardField", r.reward_field);
  w.member("rewardAmount", r.reward_amount).member("rewarded", r.rewarded);
  w.key("createdAt").time_millis(r.created_at);
  time_or_null(w, "completedAt", r.completed_at);
  time_or_null(w, "rewardedAt", r.rewarded_at);
  time_or_null(w, "verifiedAt", r.verified_at);
  w.key("observedAt").time_millis(r.observed_at);
  w.end_object();
}

void write_json(base::json::Writer& w, const ReportStatus& s) {
  w.begin_object()
      .member("attempts", s.attempts)
      .member("contextId", s.context_id)
      .member("lastError", s.last_error)
      .member("state", s.state)
      .member("version", s.version)
      .end_object();
}

void Service::queueAdTx(const base::Context& ctx, storage::Tx& tx,
                        std::string_view context_id) const {
  // Without a platform nothing is ever delivered, so a limit would close the
  // App's ads for good once it was reached.
  if (!app.platform_url.empty() && backlog_full(ctx, tx)) throw base::ErrBacklogFull;
  auto row = tx.query_row(
      ctx,
      "SELECT context_id,COALESCE(app_user_id,''),placement,state,verification,verification_"
      "reason,client_transaction,created_at,completed_at,rewarded_at,verified_at,report_version "
      "FROM ad_contexts WHERE context_id=?",
      {context_id});
  if (!row) throw base::ErrNotFound;
  auto definition =
      tx.query_row(ctx, "SELECT definition FROM ad_contexts WHERE context_id=?", {context_id});
  const auto snapshot = parseSnapshot((*definition)[0].as_text());
  if (!snapshot) throw base::Error("ad context definition cannot be read");
  const storage::Row& c = *row;

  AdReport r;
  r.context_id = c[0].as_text();
  r.version = c[11].as_int() + 1;
  r.app_user_id = c[1].as_text();
  r.provider = snapshot->placement.provider;
  r.placement = c[2].as_text();
  r.ad_type = snapshot->placement.type;
  r.state = c[3].as_text();
  r.verification = c[4].as_text();
  r.reason = c[5].as_text();
  r.transaction_id = c[6].as_text();
  if (r.transaction_id.empty()) {
    if (auto proven = tx.query_row(
            ctx, "SELECT transaction_id FROM ad_transactions WHERE context_id=?", {context_id})) {
      r.transaction_id = (*proven)[0].as_text();
    }
  }
  r.reward_field = snapshot->reward.field;
  r.created_at = c[7].as_int();
  r.completed_at = c[8].as_optional_int();
  r.rewarded_at = c[9].as_optional_int();
  r.verified_at = c[10].as_optional_int();
  r.rewarded = r.rewarded_at.has_value();
  r.reward_amount = r.rewarded ? snapshot->reward.amount : 0;
  r.observed_at = now->now_millis();

  base::json::Writer w;
  write_json(w, r);
  tx.exec(ctx, "UPDATE ad_contexts SET report_version=? WHERE context_id=?",
          {r.version, context_id});
  tx.exec(ctx, "INSERT INTO ad_reports(context_id,version,payload) VALUES(?,?,?)",
          {context_id, r.version, w.str()});
}

bool Service::sweepDue(const base::Context& ctx) const {
  // One read through the same two indexes as the sweep: it runs before every
  // delivery, and a write transaction each time would queue behind the App's
  // writers and wait for a commit only to find nothing.
  const auto row = db->query_row(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM ad_contexts WHERE report_version=0) OR EXISTS(SELECT 1 FROM "
      "ad_contexts WHERE verification='pending' AND completed_at IS NOT NULL AND completed_at<=? "
      "AND report_version>0)",
      {now->now_millis() - kCallbackTimeoutMs});
  return row && (*row)[0].as_bool();
}

void Service::SweepAds(const base::Context& ctx) const {
  // What becomes due after this read is the next sweep's: the same as if
  // this sweep had run a moment earlier.
  if (!sweepDue(ctx)) return;
  transaction(ctx, [&](storage::Tx& tx) {
    // Contexts without a report and overdue verifications, oldest first.
    // Each half is read through an index of its own and cut at the batch
    // size, so the sweep never walks the whole table.
    const std::string limit = " ORDER BY created_at LIMIT " + std::to_string(kSweepBatch);
    std::vector<std::pair<std::int64_t, std::string>> due;
    for (const auto& row : tx.query(
             ctx, "SELECT created_at,context_id FROM ad_contexts WHERE report_version=0" + limit)) {
      due.emplace_back(row[0].as_int(), row[1].as_text());
    }
    for (const auto& row :
         tx.query(ctx,
                  "SELECT created_at,context_id FROM ad_contexts WHERE verification='pending' AND "
                  "completed_at IS NOT NULL AND completed_at<=? AND report_version>0" +
                      limit,
                  {now->now_millis() - kCallbackTimeoutMs})) {
      due.emplace_back(row[0].as_int(), row[1].as_text());
    }
    std::sort(due.begin(), due.end());
    if (due.size() > kSweepBatch) due.resize(kSweepBatch);

    for (const auto& [created_at, context_id] : due) {
      tx.exec(ctx,
              "UPDATE ad_contexts SET verification='timeout',verification_reason='CALLBACK_"
              "TIMEOUT' WHERE context_id=? AND verification='pending' AND completed_at IS NOT "
              "NULL AND completed_at<=?",
              {context_id, now->now_millis() - kCallbackTimeoutMs});
      queueAdTx(ctx, tx, context_id);
    }
  });
}

ReportStatus Service::AdReportStatus(const base::Context& ctx, std::string_view context_id) const {
  if (base::has_nul(context_id)) throw base::ErrNotFound;
  auto row = db->query_row(ctx,
                           "SELECT c.report_version,r.state,r.attempts,r.last_error FROM "
                           "ad_contexts c JOIN ad_reports r ON r.context_id=c.context_id AND "
                           "r.version=c.report_version WHERE c.context_id=?",
                           {context_id});
  if (!row) throw base::ErrNotFound;
  return ReportStatus{std::string(context_id), (*row)[0].as_int(), (*row)[1].as_text(),
                      (*row)[2].as_int(), (*row)[3].as_text()};
}

}  // namespace velkin::app
