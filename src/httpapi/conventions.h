#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/incidents.h"
#include "base/json_decode.h"
#include "base/json_value.h"
#include "net/http.h"

namespace velkin::httpapi {

using net::Request;
using net::Response;

// Largest request body a route accepts.
constexpr std::size_t kBodyLimit = 65536;

// Writes one JSON value (already encoded) and a line feed with `status`,
// setting Content-Type and Cache-Control. Other headers (Retry-After) must be
// set before.
void Write(Response& response, int status, std::string_view json);

// {"code": code} with `status`.
void Error(Response& response, int status, std::string_view code);

// Maps an error thrown by a service operation to its status and code, as
// the table of business errors (base/business_errors.h) gives them. Any
// other failure is 503 "STORAGE_UNAVAILABLE" and is recorded in `incidents`
// as "http.fallback". The error's text never reaches the client.
void businessError(Response& response, const std::exception_ptr& error, base::Incidents& incidents);

// Outcome of reading a body: the first JSON value of an accepted body, or
// nothing when the error answer has already been written.
std::optional<base::json::Value> read_value(const Request& request, Response& response);

// Accepts and strictly decodes the request body into `target`. On false the
// error answer has been written and the handler must write nothing else.
template <class T>
bool read(const Request& request, Response& response, T& target) {
  auto value = read_value(request, response);
  if (!value) return false;
  try {
    decode(*value, target);
  } catch (const base::json::DecodeError&) {
    Error(response, 400, "INVALID_JSON");
    return false;
  }
  return true;
}

// Whether a presented bearer token equals the expected one, in time that
// depends on neither text. An empty expected token never matches.
bool Match(std::string_view presented, std::string_view expected);

}  // namespace velkin::httpapi
