/*
 * Registers the rewarded-ad routes. Creation and completion read a strict body, while the two GET
 * routes read only the path. Display takes no members, and the network callback wraps the verified
 * context in its own answer. Every handler returns the JSON of what the ads service gives, and
 * strict or plain turn a thrown error into the error answer.
 */
#include "httpapi/ad_routes.h"

#include "app/ad_reports.h"
#include "app/ads.h"
#include "base/json_writer.h"
#include "httpapi/features.h"

namespace velkin::httpapi {

void adRoutes(Router& router, const std::string& prefix,
              const std::shared_ptr<app::Service>& service) {
  router.handle(
      "POST " + prefix + "/ads/contexts",
      strict(*service, "appUserId placement idempotencyKey",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               return encode(service->ads.CreateAd(r.ctx, f.user, f.placement, f.key));
             }));
  router.handle("GET " + prefix + "/ads/contexts/{contextId}/report-status",
                plain(*service, [service](const net::Request& r, const PathValues& path) {
                  return encode(service->ads.AdReportStatus(r.ctx, path.get("contextId")));
                }));
  router.handle("GET " + prefix + "/ads/contexts/{contextId}",
                plain(*service, [service](const net::Request& r, const PathValues& path) {
                  return encode(service->ads.Ad(r.ctx, path.get("contextId")));
                }));
  router.handle(
      "POST " + prefix + "/ads/contexts/{contextId}/complete",
      strict(*service, "appUserId transactionId",
             [service](const net::Request& r, const PathValues& path, const FeatureRequest& f) {
               return encode(
                   service->ads.CompleteAd(r.ctx, path.get("contextId"), f.user, f.transaction));
             }));
  // The empty allowed list means the body must be exactly {}, because strict's reader refuses any
  // member.
  router.handle(
      "POST " + prefix + "/ads/contexts/{contextId}/display",
      strict(*service, "",
             [service](const net::Request& r, const PathValues& path, const FeatureRequest&) {
               return encode(service->ads.DisplayAd(r.ctx, path.get("contextId")));
             }));
  // The placement comes from the path, while the callback's raw query arrives in the JSON body as
  // rawQuery.
  router.handle(
      "POST " + prefix + "/ads/callbacks/{placement}",
      strict(*service, "rawQuery",
             [service](const net::Request& r, const PathValues& path, const FeatureRequest& f) {
               // The answer is built by hand instead of with encode, in the form {"context":
               // <verified record>, "isValid": true}. isValid is written as true unconditionally,
               // and a VerifyAd that throws never reaches this point because the error mapping
               // answers it.
               base::json::Writer w;
               w.begin_object().key("context");
               write_json(w, service->ads.VerifyAd(r.ctx, path.get("placement"), f.raw));
               w.member("isValid", true).end_object();
               return w.take();
             }));
}

}  // namespace velkin::httpapi
