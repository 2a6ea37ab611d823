/*
 * Thin facade over Service. Each Ads member passes its arguments unchanged to the Service member
 * of the same name and returns its result, so all checks, transactions and errors come from
 * Service. Ads keeps only the Service reference and no state of its own.
 */
#include "app/ads/ads.h"

#include "app/ad_reports.h"
#include "app/ads.h"
#include "app/service.h"

namespace velkin::app {

AdContext Ads::CreateAd(const base::Context& ctx, std::string_view app_user_id,
                        std::string_view placement, std::string_view idempotency_key) const {
  return service_.CreateAd(ctx, app_user_id, placement, idempotency_key);
}

AdContext Ads::Ad(const base::Context& ctx, std::string_view context_id) const {
  return service_.Ad(ctx, context_id);
}

AdContext Ads::DisplayAd(const base::Context& ctx, std::string_view context_id) const {
  return service_.DisplayAd(ctx, context_id);
}

AdContext Ads::CompleteAd(const base::Context& ctx, std::string_view context_id,
                          std::string_view app_user_id, std::string_view transaction_id) const {
  return service_.CompleteAd(ctx, context_id, app_user_id, transaction_id);
}

AdContext Ads::VerifyAd(const base::Context& ctx, std::string_view placement,
                        std::string_view raw_query) const {
  return service_.VerifyAd(ctx, placement, raw_query);
}

void Ads::SweepAds(const base::Context& ctx) const {
  service_.SweepAds(ctx);
}

// Returned as Service gives it; any locking or store read belongs to Service.
bool Ads::sweepDue(const base::Context& ctx) const {
  return service_.sweepDue(ctx);
}

ReportStatus Ads::AdReportStatus(const base::Context& ctx, std::string_view context_id) const {
  return service_.AdReportStatus(ctx, context_id);
}

}  // namespace velkin::app
