#include "httpapi/features.h"

#include <map>
#include <set>

#include "app/account_status.h"
#include "app/ad_reports.h"
#include "app/ads.h"
#include "app/entitlements.h"
#include "base/business_errors.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "httpapi/conventions.h"

namespace velkin::httpapi {

namespace {

using base::json::Value;

// Where each member of the union lands.
void (*member_decoder(std::string_view name))(const Value&, FeatureRequest&) {
  using D = void (*)(const Value&, FeatureRequest&);
  static const std::map<std::string_view, D> decoders = {
      {"appUserId", [](const Value& v, FeatureRequest& r) { decode(v, r.user); }},
      {"sessionToken", [](const Value& v, FeatureRequest& r) { decode(v, r.token); }},
      {"password", [](const Value& v, FeatureRequest& r) { decode(v, r.password); }},
      {"operationId", [](const Value& v, FeatureRequest& r) { decode(v, r.op); }},
      {"reason", [](const Value& v, FeatureRequest& r) { decode(v, r.reason); }},
      {"scene", [](const Value& v, FeatureRequest& r) { decode(v, r.scene); }},
      {"field", [](const Value& v, FeatureRequest& r) { decode(v, r.field); }},
      {"amount", [](const Value& v, FeatureRequest& r) { decode(v, r.amount); }},
      {"placement", [](const Value& v, FeatureRequest& r) { decode(v, r.placement); }},
      {"idempotencyKey", [](const Value& v, FeatureRequest& r) { decode(v, r.key); }},
      {"transactionId", [](const Value& v, FeatureRequest& r) { decode(v, r.transaction); }},
      {"rawQuery", [](const Value& v, FeatureRequest& r) { decode(v, r.raw); }},
  };
  auto it = decoders.find(name);
  return it == decoders.end() ? nullptr : it->second;
}

std::set<std::string, std::less<>> split_names(std::string_view allowed) {
  std::set<std::string, std::less<>> names;
  while (!allowed.empty()) {
    const auto space = allowed.find(' ');
    names.emplace(allowed.substr(0, space));
    allowed = space == std::string_view::npos ? std::string_view() : allowed.substr(space + 1);
  }
  return names;
}

// The accepted body as a FeatureRequest, or nothing when the answer has been
// written.
std::optional<FeatureRequest> read_feature(const net::Request& request, Response& response,
                                           const std::set<std::string, std::less<>>& allowed) {
  auto body = read_value(request, response);
  if (!body) return std::nullopt;
  if (body->kind == Value::Kind::Null) {
    Error(response, 400, "INVALID_REQUEST");
    return std::nullopt;
  }
  if (body->kind != Value::Kind::Object) {
    Error(response, 400, "INVALID_JSON");
    return std::nullopt;
  }
  // Of a repeated member the last one counts, null included.
  std::map<std::string_view, const Value*> members;
  for (const auto& m : body->members) {
    if (!allowed.contains(m.key)) {
      Error(response, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    members[m.key] = &m.value;
  }
  FeatureRequest out;
  try {
    for (const auto& [name, value] : members) member_decoder(name)(*value, out);
  } catch (const base::json::DecodeError&) {
    Error(response, 400, "INVALID_REQUEST");
    return std::nullopt;
  }
  return out;
}

// Writes the handler's answer or maps its error.
template <class F>
void answer(Response& response, F&& call) {
  std::string json;
  try {
    json = call();
  } catch (...) {
    businessError(response, std::current_exception());
    return;
  }
  Write(response, 200, json);
}

std::string completed() {
  return R"({"completed":true,"reauthenticate":true})";
}

template <class T>
std::string encode(const T& record) {
  base::json::Writer w;
  write_json(w, record);
  return w.take();
}

template <class T>
void write_list(base::json::Writer& w, const std::vector<T>& records) {
  w.begin_array();
  for (const T& r : records) write_json(w, r);
  w.end_array();
}

// The ledger keeps the sources of operations apart by prefix; an empty
// client ID is refused before the prefix could make it look valid.
std::string prefixed(std::string_view prefix, const std::string& operation_id) {
  if (operation_id.empty()) throw base::ErrInvalidRequest;
  return std::string(prefix) + operation_id;
}

void entitlementRoutes(Router& router, const std::string& prefix,
                       const std::shared_ptr<app::Service>& service) {
  router.handle(
      "POST " + prefix + "/management/entitlements/grant",
      strict("appUserId scene operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               return encode(service->Grant(r.ctx, f.user, f.scene, prefixed("manual:", f.op)));
             }));
  router.handle("GET " + prefix + "/users/{userId}/entitlements",
                plain([service](const net::Request& r, const PathValues& path) {
                  base::json::Writer w;
                  w.begin_object().key("balances");
                  write_list(w, service->Balances(r.ctx, path.get("userId")));
                  w.end_object();
                  return w.take();
                }));
  router.handle("GET " + prefix + "/users/{userId}/entitlements/operations",
                plain([service](const net::Request& r, const PathValues& path) {
                  const std::string after = base::parse_query(r.raw_query).first("after");
                  base::json::Writer w;
                  write_list(w, service->EntitlementHistory(r.ctx, path.get("userId"), after));
                  return w.take();
                }));
  router.handle(
      "GET " + prefix + "/entitlements/operations/{operationId}",
      plain([service](const net::Request& r, const PathValues& path) {
        return encode(app::readEntitlementOp(r.ctx, *service->db, path.get("operationId")));
      }));
  router.handle(
      "POST " + prefix + "/entitlements/reservations",
      strict("appUserId field amount operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               return encode(service->ReserveEntitlement(r.ctx, f.user, f.field, f.amount,
                                                         prefixed("consume:", f.op)));
             }));
  for (const auto& [action, target] :
       {std::pair<std::string, std::string>{"confirm", "confirmed"}, {"cancel", "cancelled"}}) {
    router.handle(
        "POST " + prefix + "/entitlements/operations/{operationId}/" + action,
        strict("", [service, target](const net::Request& r, const PathValues& path,
                                     const FeatureRequest&) {
          return encode(service->SettleEntitlement(r.ctx, path.get("operationId"), target));
        }));
  }
}

void adRoutes(Router& router, const std::string& prefix,
              const std::shared_ptr<app::Service>& service) {
  router.handle(
      "POST " + prefix + "/ads/contexts",
      strict("appUserId placement idempotencyKey",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               return encode(service->CreateAd(r.ctx, f.user, f.placement, f.key));
             }));
  router.handle("GET " + prefix + "/ads/contexts/{contextId}/report-status",
                plain([service](const net::Request& r, const PathValues& path) {
                  return encode(service->AdReportStatus(r.ctx, path.get("contextId")));
                }));
  router.handle("GET " + prefix + "/ads/contexts/{contextId}",
                plain([service](const net::Request& r, const PathValues& path) {
                  return encode(app::readAd(r.ctx, *service->db, path.get("contextId")));
                }));
  router.handle(
      "POST " + prefix + "/ads/contexts/{contextId}/complete",
      strict("appUserId transactionId", [service](const net::Request& r, const PathValues& path,
                                                  const FeatureRequest& f) {
        return encode(service->CompleteAd(r.ctx, path.get("contextId"), f.user, f.transaction));
      }));
  router.handle(
      "POST " + prefix + "/ads/contexts/{contextId}/display",
      strict("", [service](const net::Request& r, const PathValues& path, const FeatureRequest&) {
        return encode(service->DisplayAd(r.ctx, path.get("contextId")));
      }));
  router.handle("POST " + prefix + "/ads/callbacks/{placement}",
                strict("rawQuery", [service](const net::Request& r, const PathValues& path,
                                             const FeatureRequest& f) {
                  base::json::Writer w;
                  w.begin_object().key("context");
                  write_json(w, service->VerifyAd(r.ctx, path.get("placement"), f.raw));
                  w.member("isValid", true).end_object();
                  return w.take();
                }));
}

}  // namespace

RouteHandler strict(std::string_view allowed, FeatureHandler handler) {
  return [names = split_names(allowed), handler = std::move(handler)](
             const net::Request& request, Response& response, const PathValues& path) {
    auto feature = read_feature(request, response, names);
    if (!feature) return;
    answer(response, [&] { return handler(request, path, *feature); });
  };
}

RouteHandler plain(PlainHandler handler) {
  return [handler = std::move(handler)](const net::Request& request, Response& response,
                                        const PathValues& path) {
    answer(response, [&] { return handler(request, path); });
  };
}

void features(Router& router, const std::string& prefix, std::shared_ptr<app::Service> service) {
  router.handle(
      "POST " + prefix + "/auth/revoke-all-sessions",
      strict("sessionToken operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               service->RevokeAll(r.ctx, f.token, f.op);
               return completed();
             }));
  router.handle(
      "POST " + prefix + "/auth/deactivate",
      strict("sessionToken password operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               service->Deactivate(r.ctx, f.token, f.password, f.op);
               return completed();
             }));
  router.handle("GET " + prefix + "/management/users/{userId}",
                plain([service](const net::Request& r, const PathValues& path) {
                  return encode(service->Account(r.ctx, path.get("userId")));
                }));
  for (const std::string action : {"disable", "enable", "delete", "revoke"}) {
    router.handle(
        "POST " + prefix + "/management/users/{userId}/" + action,
        strict("operationId reason", [service, action](const net::Request& r,
                                                       const PathValues& path,
                                                       const FeatureRequest& f) {
          return encode(service->ManageAccount(r.ctx, path.get("userId"), action, f.op, f.reason));
        }));
  }
  entitlementRoutes(router, prefix, service);
  adRoutes(router, prefix, service);
}

}  // namespace velkin::httpapi
