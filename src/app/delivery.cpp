#include "app/service.h"
#include "base/business_errors.h"
#include "base/errors.h"

namespace velkin::app {

void Service::Deliver(const base::Context& turn, const base::Context& life) {
  // The sweep is best effort: with a full report backlog it fails every
  // time, and stopping there would keep the backlog from ever draining.
  std::exception_ptr sweep_error;
  try {
    SweepAds(turn);
  } catch (const base::ContextError&) {
    throw;
  } catch (...) {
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
    deliverAd(ctx);
  };
  auto business = [&] { deliverBusiness(turn, life); };
  const bool ads_first = (delivery_turn.fetch_add(1) + 1) % 2 == 0;
  try {
    try {
      ads_first ? deliver_ad() : business();
    } catch (const base::BusinessError& e) {
      if (e != base::ErrNotFound) throw;
      ads_first ? business() : deliver_ad();
    }
  } catch (const base::BusinessError& e) {
    if (e == base::ErrNotFound && sweep_error) std::rethrow_exception(sweep_error);
    throw;
  }
}

}  // namespace velkin::app
