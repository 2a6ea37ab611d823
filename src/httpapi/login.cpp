/*
 * Registers the password and session routes, each a lambda capturing the shared service. Register
 * and login share one handler body, as do validate and logout; each registered copy checks the
 * path segment it was registered with to pick its branch. Bodies are decoded by read into
 * app::Credential, PasswordChange or SessionTokenRequest. Successes answer 200 with a session
 * object or a fixed JSON literal, and any exception from the accounts calls goes to businessError.
 */
#include "httpapi/login.h"

#include "app/credential.h"
#include "app/session.h"
#include "base/json_writer.h"
#include "httpapi/conventions.h"
#include "httpapi/session_token_request.h"

namespace velkin::httpapi {

namespace {

using base::json::Field;
using base::json::Value;

struct PasswordChange {
  std::string session_token;
  std::string old_password;
  std::string new_password;
};

void decode(const Value& v, PasswordChange& out) {
  // The static table is built once and reused by every decode_record call.
  static const Field<PasswordChange> fields[] = {
      {"sessionToken", [](const Value& v, PasswordChange& o) { decode(v, o.session_token); }},
      {"oldPassword", [](const Value& v, PasswordChange& o) { decode(v, o.old_password); }},
      {"newPassword", [](const Value& v, PasswordChange& o) { decode(v, o.new_password); }},
  };
  base::json::decode_record<PasswordChange>(v, out, fields);
}

// Always answers 200, with the session written as JSON.
void write_session(Response& response, const app::Session& session) {
  base::json::Writer w;
  app::write_json(w, session);
  Write(response, 200, w.str());
}

}  // namespace

void passwordRoutes(Router& router, const std::string& prefix,
                    std::shared_ptr<app::Service> service) {
  // Register and login share one handler that knows which it serves.
  for (const std::string segment : {"register", "login"}) {
    // segment is captured by value, so each registered handler keeps its own copy after the loop
    // ends.
    router.handle("POST " + prefix + "/auth/" + segment, [service, segment](const Request& request,
                                                                            Response& response,
                                                                            const PathValues&) {
      app::Credential c;
      if (!read(request, response, c)) return;
      try {
        if (segment == "register") {
          // Register accepts only the password method, given explicitly or left empty, and no
          // code. {"loginMethod":"sms"} or any non-empty code answers 400 INVALID_REQUEST before
          // the service is called.
          if ((!c.login_method.empty() && c.login_method != "password") || !c.code.empty()) {
            Error(response, 400, "INVALID_REQUEST");
            return;
          }
          write_session(response,
                        service->accounts.Register(request.ctx, c.login_name, c.password));
        } else {
          // Login, unlike register, allows other methods; an empty method defaults to password
          // before Authenticate is called.
          if (c.login_method.empty()) c.login_method = "password";
          write_session(response, service->accounts.Authenticate(request.ctx, c.login_method,
                                                                 c.code, c.login_name, c.password));
        }
      } catch (...) {
        businessError(response, std::current_exception(), *service->incidents);
      }
    });
  }
  router.handle("POST " + prefix + "/auth/change-password",
                [service](const Request& request, Response& response, const PathValues&) {
                  PasswordChange body;
                  if (!read(request, response, body)) return;
                  try {
                    service->accounts.ChangePassword(request.ctx, body.session_token,
                                                     body.old_password, body.new_password);
                  } catch (...) {
                    businessError(response, std::current_exception(), *service->incidents);
                    return;
                  }
                  // Written only after ChangePassword returns; a throw has already been answered
                  // by businessError.
                  Write(response, 200, R"({"changed":true,"reauthenticate":true})");
                });
  // Validate and logout share one handler that knows which it serves.
  for (const std::string segment : {"validate", "logout"}) {
    router.handle(
        "POST " + prefix + "/sessions/" + segment,
        [service, segment](const Request& request, Response& response, const PathValues&) {
          SessionTokenRequest body;
          if (!read(request, response, body)) return;
          try {
            // Logout answers a fixed {"loggedOut":true}; validate answers with the session that
            // ValidateSession returns.
            if (segment == "logout") {
              service->accounts.Logout(request.ctx, body.session_token);
              Write(response, 200, R"({"loggedOut":true})");
            } else {
              write_session(response,
                            service->accounts.ValidateSession(request.ctx, body.session_token));
            }
          } catch (...) {
            businessError(response, std::current_exception(), *service->incidents);
          }
        });
  }
}

}  // namespace velkin::httpapi
