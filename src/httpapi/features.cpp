/*
 * Turns feature handlers into route handlers. strict reads the body as a JSON object and refuses
 * any member outside the route's allowed names. It decodes each remaining member into its
 * FeatureRequest field, and only then calls the handler. plain calls the handler without touching
 * the body. Both pass the handler's result through answer, which writes it as 200 or maps a thrown
 * error with businessError. features registers the account, ledger and ad routes in that order.
 */
#include "httpapi/features.h"

#include <map>
#include <set>

#include "base/json_writer.h"
#include "httpapi/account_routes.h"
#include "httpapi/ad_routes.h"
#include "httpapi/conventions.h"
#include "httpapi/ledger_routes.h"

namespace velkin::httpapi {

namespace {

using base::json::Value;

// Where each member of the union lands.
void (*member_decoder(std::string_view name))(const Value&, FeatureRequest&) {
  using D = void (*)(const Value&, FeatureRequest&);
  // The map is built once, and its keys view string literals, so lookups by string_view stay
  // valid. Any name a route allows needs an entry here, because read_feature calls the found
  // decoder without checking for null.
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

// Splits on single spaces. For example, "operationId reason" gives {operationId, reason}, and ""
// gives the empty set, which allows only {}.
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
  // A null body is INVALID_REQUEST, while any other non-object is INVALID_JSON.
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
    // The set's std::less<> lets contains look up the key without building a std::string.
    if (!allowed.contains(m.key)) {
      Error(response, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    // The stored pointers point into body, which lives until the function returns. A repeated key
    // overwrites the earlier pointer.
    members[m.key] = &m.value;
  }
  FeatureRequest out;
  try {
    // Members are decoded in map order, meaning by name and not in body order. A value that decode
    // refuses ends the request with INVALID_REQUEST.
    for (const auto& [name, value] : members) member_decoder(name)(*value, out);
  } catch (const base::json::DecodeError&) {
    Error(response, 400, "INVALID_REQUEST");
    return std::nullopt;
  }
  return out;
}

// Writes the handler's answer or maps its error.
template <class F>
void answer(base::Incidents& incidents, Response& response, F&& call) {
  // The whole answer is built before anything is written, so after a throw the response belongs to
  // businessError alone.
  std::string json;
  try {
    json = call();
  } catch (...) {
    businessError(response, std::current_exception(), incidents);
    return;
  }
  Write(response, 200, json);
}

}  // namespace

RouteHandler strict(const app::Service& service, std::string_view allowed, FeatureHandler handler) {
  return
      [incidents = service.incidents, names = split_names(allowed), handler = std::move(handler)](
          const net::Request& request, Response& response, const PathValues& path) {
        auto feature = read_feature(request, response, names);
        if (!feature) return;
        // The handler runs only after read_feature has produced a request; otherwise the error
        // answer is already written.
        answer(*incidents, response, [&] { return handler(request, path, *feature); });
      };
}

RouteHandler plain(const app::Service& service, PlainHandler handler) {
  return [incidents = service.incidents, handler = std::move(handler)](
             const net::Request& request, Response& response, const PathValues& path) {
    answer(*incidents, response, [&] { return handler(request, path); });
  };
}

void features(Router& router, const std::string& prefix, std::shared_ptr<app::Service> service) {
  accountRoutes(router, prefix, service);
  ledgerRoutes(router, prefix, service);
  adRoutes(router, prefix, service);
}

}  // namespace velkin::httpapi
