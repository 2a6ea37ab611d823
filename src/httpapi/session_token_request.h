#pragma once

#include <string>

#include "base/json_value.h"

namespace velkin::httpapi {

// The body of the routes that take nothing but the player's session token.
struct SessionTokenRequest {
  std::string session_token;
};

// Strict decoding of {"sessionToken"}.
void decode(const base::json::Value& v, SessionTokenRequest& out);

}  // namespace velkin::httpapi
