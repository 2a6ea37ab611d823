/*
 * Registers the promotion-claim, event and sync-status routes, each a lambda capturing the shared
 * service. Handlers read a body when they need one, then run their work through answer, which
 * sends any exception to businessError. Inside answer, write_record turns the operation's record
 * into JSON and writes it with the given status, so a failing operation writes no success. Events
 * that carry no app ID take the service's own before they are progressed.
 */
#include "httpapi/promotion_routes.h"

#include "app/claim.h"
#include "base/json_writer.h"
#include "events/outbox.h"
#include "httpapi/conventions.h"

namespace velkin::httpapi {

namespace {

using base::json::Field;
using base::json::Value;

// Body of a claim reservation: the app user, the promotion code and the client's idempotency key,
// all passed to Reserve unchanged.
struct ClaimRequest {
  std::string app_user_id;
  std::string code;
  std::string idempotency_key;
};

void decode(const Value& v, ClaimRequest& out) {
  static const Field<ClaimRequest> fields[] = {
      {"appUserId", [](const Value& v, ClaimRequest& o) { decode(v, o.app_user_id); }},
      {"code", [](const Value& v, ClaimRequest& o) { decode(v, o.code); }},
      {"idempotencyKey", [](const Value& v, ClaimRequest& o) { decode(v, o.idempotency_key); }},
  };
  base::json::decode_record<ClaimRequest>(v, out, fields);
}

template <class T>
void write_record(Response& response, int status, const T& record) {
  base::json::Writer w;
  write_json(w, record);
  Write(response, status, w.str());
}

// Runs one operation; its failure is answered by businessError.
template <class F>
void answer(const app::Service& service, Response& response, F&& operation) {
  try {
    operation();
  } catch (...) {
    businessError(response, std::current_exception(), *service.incidents);
  }
}

void write_counts(base::json::Writer& w, std::string_view key,
                  const std::map<std::string, std::int64_t>& counts) {
  w.key(key).begin_object();
  for (const auto& [state, n] : counts) w.member(state, n);
  w.end_object();
}

}  // namespace

void promotionRoutes(Router& router, const std::string& prefix,
                     std::shared_ptr<app::Service> service) {
  router.handle("POST " + prefix + "/promotion-claims",
                [service](const Request& request, Response& response, const PathValues&) {
                  ClaimRequest body;
                  if (!read(request, response, body)) return;
                  // The lambda captures by reference, which holds because answer calls it at once,
                  // before the handler returns.
                  answer(*service, response, [&] {
                    write_record(response, 200,
                                 service->promotions.Reserve(request.ctx, body.app_user_id,
                                                             body.code, body.idempotency_key));
                  });
                });
  router.handle("GET " + prefix + "/promotion-claims/{claimId}",
                [service](const Request& request, Response& response, const PathValues& path) {
                  answer(*service, response, [&] {
                    write_record(response, 200,
                                 service->promotions.Claim(request.ctx, path.get("claimId")));
                  });
                });
  // The body is not read: confirmation needs nothing but the path.
  router.handle("POST " + prefix + "/promotion-claims/{claimId}/confirm",
                [service](const Request& request, Response& response, const PathValues& path) {
                  answer(*service, response, [&] {
                    write_record(response, 200,
                                 service->promotions.Confirm(request.ctx, path.get("claimId")));
                  });
                });
  router.handle("POST " + prefix + "/events", [service](const Request& request, Response& response,
                                                        const PathValues&) {
    events::Event event;
    if (!read(request, response, event)) return;
    // An event that names no app is attributed to this service's app; an event that names one
    // keeps it.
    if (event.app_id.empty()) event.app_id = service->app.id;
    answer(*service, response, [&] {
      // Answers 202 rather than 200, with the record Progress returns for the moved event.
      write_record(response, 202, service->promotions.Progress(request.ctx, std::move(event)));
    });
  });
  router.handle("GET " + prefix + "/events/{eventId}",
                [service](const Request& request, Response& response, const PathValues& path) {
                  answer(*service, response, [&] {
                    write_record(response, 200,
                                 service->promotions.Event(request.ctx, path.get("eventId")));
                  });
                });
  router.handle("POST " + prefix + "/events/{eventId}/retry",
                [service](const Request& request, Response& response, const PathValues& path) {
                  answer(*service, response, [&] {
                    service->promotions.RetryEvent(request.ctx, path.get("eventId"));
                    // Written only after RetryEvent returns; a throw skips it, and businessError
                    // answers instead.
                    Write(response, 200, R"({"retrying":true})");
                  });
                });
  router.handle("GET " + prefix + "/sync-status",
                [service](const Request& request, Response& response, const PathValues&) {
                  answer(*service, response, [&] {
                    const app::SyncStatus sync = service->delivery.Sync(request.ctx);
                    base::json::Writer w;
                    // The object holds advertisements and events, each a count map keyed by state,
                    // plus backlogLimit taken from the outbox's kBacklogLimit constant.
                    w.begin_object();
                    write_counts(w, "advertisements", sync.advertisements);
                    w.member("backlogLimit", events::kBacklogLimit);
                    write_counts(w, "events", sync.events);
                    w.end_object();
                    Write(response, 200, w.str());
                  });
                });
}

}  // namespace velkin::httpapi
