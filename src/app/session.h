#pragma once

#include <chrono>
#include <string>

#include "app/service.h"
#include "base/json_writer.h"

namespace velkin::app {

// What every operation that opens or checks a session returns.
struct Session {
  // "password", "wechat" or "taptap": how the session was opened.
  std::string login_method;
  User user;
  // Only in the result of the operation that created the session; it is
  // never stored.
  std::string token;
  std::chrono::system_clock::time_point expires_at;

  friend bool operator==(const Session&, const Session&) = default;
};

// {"loginMethod","user","sessionToken","expiresAt"} in that order;
// sessionToken is left out when empty, expiresAt is RFC 3339 UTC.
void write_json(base::json::Writer& w, const Session& session);

}  // namespace velkin::app
