#pragma once

#include <string_view>

#include "base/context.h"

namespace velkin::app {

class Service;
struct AdContext;
struct ReportStatus;

// The rewarded and splash ads of one App: ad contexts, the ad network's
// callbacks that verify them, the sweep that gives each context its report
// and the reports' status. The App's Service holds one; the host builds it
// once per App.
//
// Thread safety: every member may be called from any thread once the
// Service is shared; each change is one transaction of its own.
//
// Errors: the business errors of base/business_errors.h as each member
// names; base::Error for a store failure.
class Ads {
 public:
  explicit Ads(Service& service) : service_(service) {}

  Ads(const Ads&) = delete;
  Ads& operator=(const Ads&) = delete;

  // A new context for `placement`, or the existing one for a repeat of
  // `idempotency_key` with the same player and placement. An empty player is
  // allowed for splash placements only.
  AdContext CreateAd(const base::Context& ctx, std::string_view app_user_id,
                     std::string_view placement, std::string_view idempotency_key) const;

  // The stored context `context_id`; ErrNotFound when absent.
  AdContext Ad(const base::Context& ctx, std::string_view context_id) const;

  // Marks the ad shown; a shown or rewarded context is returned unchanged.
  AdContext DisplayAd(const base::Context& ctx, std::string_view context_id) const;

  // Completes a rewarded ad and grants its reward scene once. On ErrConflict
  // an uncompleted context whose verification is still open is marked for
  // review before the error is thrown.
  AdContext CompleteAd(const base::Context& ctx, std::string_view context_id,
                       std::string_view app_user_id, std::string_view transaction_id) const;

  // Checks a forwarded ad-network callback (the raw query string) for
  // `placement` and records its verdict on the context. An invalid signature
  // is recorded and then thrown as ErrInvalidCredentials.
  AdContext VerifyAd(const base::Context& ctx, std::string_view placement,
                     std::string_view raw_query) const;

  // Times out verifications still pending 24 hours after completion and
  // gives every context without a report its first one, up to 100 contexts.
  void SweepAds(const base::Context& ctx) const;

  // Whether SweepAds has anything to do now; a read, no transaction.
  bool sweepDue(const base::Context& ctx) const;

  // The latest report version of the context and how it fared; ErrNotFound
  // for an unknown context or one without reports.
  ReportStatus AdReportStatus(const base::Context& ctx, std::string_view context_id) const;

 private:
  Service& service_;
};

}  // namespace velkin::app
