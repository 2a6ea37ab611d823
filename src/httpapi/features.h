#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.h"
#include "base/json_writer.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// The union of every member a feature route accepts; absent or null members
// are empty or zero.
struct FeatureRequest {
  std::string user;         // appUserId
  std::string token;        // sessionToken
  std::string password;     // password
  std::string op;           // operationId
  std::string reason;       // reason
  std::string scene;        // scene
  std::string field;        // field
  std::int64_t amount = 0;  // amount
  std::string placement;    // placement
  std::string key;          // idempotencyKey
  std::string transaction;  // transactionId
  std::string raw;          // rawQuery
};

// A feature handler: returns the encoded JSON of its 200 answer, or throws
// the operation's error.
using FeatureHandler =
    std::function<std::string(const net::Request&, const PathValues&, const FeatureRequest&)>;
using PlainHandler = std::function<std::string(const net::Request&, const PathValues&)>;

// Wraps `handler` in the strict feature-request reader: the body must be a
// JSON object whose member names are all among `allowed` (names separated by
// single spaces, compared exactly; empty allows only {}), each of the type
// FeatureRequest gives it. Any violation is 400 INVALID_REQUEST, a body that
// `read` refuses its own answer. The handler's failures are answered by
// businessError, counted in the service's incidents.
RouteHandler strict(const app::Service& service, std::string_view allowed, FeatureHandler handler);
// Wraps a route without a body: the body is neither read nor checked.
RouteHandler plain(const app::Service& service, PlainHandler handler);

// The encoded JSON of one record.
template <class T>
std::string encode(const T& record) {
  base::json::Writer w;
  write_json(w, record);
  return w.take();
}

// Writes `records` as one JSON array.
template <class T>
void write_list(base::json::Writer& w, const std::vector<T>& records) {
  w.begin_array();
  for (const T& r : records) write_json(w, r);
  w.end_array();
}

// Registers the feature routes under `prefix`, in this order: the account
// routes (account_routes.h), the ledger routes (ledger_routes.h) and the ad
// routes (ad_routes.h).
void features(Router& router, const std::string& prefix, std::shared_ptr<app::Service> service);

}  // namespace velkin::httpapi
