/*
 * Decodes the session-token body through decode_record with a static one-entry field table; this
 * is the decode overload for SessionTokenRequest.
 */
#include "httpapi/session_token_request.h"

#include "base/json_decode.h"

namespace velkin::httpapi {

void decode(const base::json::Value& v, SessionTokenRequest& out) {
  using base::json::Value;
  static const base::json::Field<SessionTokenRequest> fields[] = {
      {"sessionToken",
       [](const Value& v, SessionTokenRequest& o) { base::json::decode(v, o.session_token); }},
  };
  base::json::decode_record<SessionTokenRequest>(v, out, fields);
}

}  // namespace velkin::httpapi
