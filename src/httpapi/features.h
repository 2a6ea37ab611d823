#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/service.h"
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
// `read` refuses its own answer.
RouteHandler strict(std::string_view allowed, FeatureHandler handler);
// Wraps a route without a body: the body is neither read nor checked.
RouteHandler plain(PlainHandler handler);

// Registers the feature routes under `prefix`: the player's own account
// actions, the operator's account management and manual grants, the
// entitlement ledger and the rewarded-ad routes.
void features(Router& router, const std::string& prefix, std::shared_ptr<app::Service> service);

}  // namespace velkin::httpapi
