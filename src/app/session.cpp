/*
 * Writes a Session as one JSON object, handing the nested user to User's own writer.
 */
#include "app/session.h"

namespace velkin::app {

void write_json(base::json::Writer& w, const Session& session) {
  w.begin_object().member("loginMethod", session.login_method).key("user");
  write_json(w, session.user);
  // Sessions that are only checked, not created, carry no token, so their JSON omits sessionToken.
  if (!session.token.empty()) w.member("sessionToken", session.token);
  w.key("expiresAt").time(session.expires_at);
  w.end_object();
}

}  // namespace velkin::app
