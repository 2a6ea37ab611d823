#include "app/delivery/delivery.h"

#include "app/service.h"
#include "base/errors.h"

namespace velkin::app {

bool Delivery::Deliver(const base::Context& turn, const base::Context& life) {
  // The sweep is best effort: with a full report backlog it fails every
  // time, and stopping there would keep the backlog from ever draining.
  std::exception_ptr sweep_error;
  try {
    service_.ads.SweepAds(turn);
  } catch (const base::ContextError&) {
    throw;
  } catch (...) {
    // Any other failure of the sweep is kept: it is the step's error only
    // when nothing else was due.
    sweep_error = std::current_exception();
  }
  // Ads get the same time rule and a record deadline past the turn's end.
  auto deliver_ad = [&] {
    if (auto left = turn.remaining(); left && *left < kSendTimeout) {
      throw base::ContextError(base::ContextError::Kind::DeadlineExceeded);
    }
    auto deadline = turn.deadline();
    if (!deadline) return deliverAd(turn);
    auto [ctx, cancel] = life.with_deadline(*deadline + kRecordTimeout);
    return deliverAd(ctx);
  };
  auto business = [&] { return deliverBusiness(turn, life); };
  const bool ads_first = (turn_.fetch_add(1) + 1) % 2 == 0;
  if (ads_first ? deliver_ad() : business()) return true;
  if (ads_first ? business() : deliver_ad()) return true;
  if (sweep_error) std::rethrow_exception(sweep_error);
  return false;
}

SyncStatus Delivery::Sync(const base::Context& ctx) const {
  SyncStatus status;
  status.events = events::CountByState(
      ctx, *service_.db, "SELECT state,COUNT(*) FROM events WHERE app_id=? GROUP BY state",
      {service_.app.id});
  status.advertisements = events::CountByState(
      ctx, *service_.db, "SELECT state,COUNT(*) FROM ad_reports GROUP BY state");
  return status;
}

}  // namespace velkin::app
