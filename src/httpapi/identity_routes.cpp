/*
 * Registers four POST routes that act on a signed-in player's login identities, each built by the
 * local route template. A route decodes its JSON body into one of the request records below
 * through a static field table. It then calls one accounts method on the shared service with the
 * session token and the credential parts. It answers 200 with a small JSON object built by the
 * handler, or passes any thrown exception to businessError. The handlers capture the service's
 * shared pointer, so the service stays alive as long as the router keeps them.
 */
#include "httpapi/identity_routes.h"

#include <exception>
#include <vector>

#include "app/credential.h"
#include "base/json_decode.h"
#include "base/json_writer.h"
#include "httpapi/conventions.h"
#include "httpapi/session_token_request.h"

namespace velkin::httpapi {

namespace {

using base::json::Field;
using base::json::Value;

// Body of deactivate-with-proof: the session token, the client's operation ID and the credential
// that proves who the player is.
struct DeactivateWithProofRequest {
  std::string session_token;
  std::string operation_id;
  app::Credential credential;
};

struct BindRequest {
  std::string session_token;
  app::Credential credential;
};

// Body of unbind: login_method names the identity to remove, while proof carries a credential,
// with its own login method, that proves the player.
struct UnbindRequest {
  std::string session_token;
  std::string login_method;
  app::Credential proof;
};

// Field decoder shared by every record here that has a session_token member, so "sessionToken" is
// read the same way in each table.
template <class T>
void session_token(const Value& v, T& o) {
  base::json::decode(v, o.session_token);
}

void decode(const Value& v, DeactivateWithProofRequest& out) {
  // The table is static, so it is built once and reused; decode_record is given it to fill out
  // from v.
  static const Field<DeactivateWithProofRequest> fields[] = {
      {"sessionToken", session_token<DeactivateWithProofRequest>},
      {"operationId", [](const Value& v,
                         DeactivateWithProofRequest& o) { base::json::decode(v, o.operation_id); }},
      {"credential",
       [](const Value& v, DeactivateWithProofRequest& o) { app::decode(v, o.credential); }},
  };
  base::json::decode_record<DeactivateWithProofRequest>(v, out, fields);
}

void decode(const Value& v, BindRequest& out) {
  static const Field<BindRequest> fields[] = {
      {"sessionToken", session_token<BindRequest>},
      {"credential", [](const Value& v, BindRequest& o) { app::decode(v, o.credential); }},
  };
  base::json::decode_record<BindRequest>(v, out, fields);
}

void decode(const Value& v, UnbindRequest& out) {
  static const Field<UnbindRequest> fields[] = {
      {"sessionToken", session_token<UnbindRequest>},
      {"loginMethod",
       [](const Value& v, UnbindRequest& o) { base::json::decode(v, o.login_method); }},
      {"proof", [](const Value& v, UnbindRequest& o) { app::decode(v, o.proof); }},
  };
  base::json::decode_record<UnbindRequest>(v, out, fields);
}

// {"<first>":true,"<second>":true}; the names are given in ascending order.
std::string two_truths(const char* first, const char* second) {
  // Keys are written in the order given, so callers pass them already sorted: completed before
  // reauthenticate, bound before reauthenticate, reauthenticate before unbound.
  base::json::Writer w;
  w.begin_object().member(first, true).member(second, true).end_object();
  return w.take();
}

// A route that reads its record, runs `call` with it and answers `success()`
// with 200, or the operation's error.
template <class Body, class Call>
RouteHandler route(const app::Service& service, Call call) {
  // The handler keeps its own copy of service.incidents and of the call, and default-constructs a
  // fresh Body for each request.
  return [incidents = service.incidents, call](const Request& request, Response& response,
                                               const PathValues&) {
    Body body;
    // When read returns false, the handler writes nothing further.
    if (!read(request, response, body)) return;
    std::string answer;
    try {
      // The answer is fully built before anything is written, so an operation that throws leaves
      // no partial 200 behind.
      answer = call(request.ctx, body);
    } catch (...) {
      businessError(response, std::current_exception(), *incidents);
      return;
    }
    Write(response, 200, answer);
  };
}

}  // namespace

void authenticationRoutes(Router& router, const std::string& prefix,
                          std::shared_ptr<app::Service> service) {
  router.handle(
      "POST " + prefix + "/auth/deactivate-with-proof",
      route<DeactivateWithProofRequest>(
          *service, [service](const base::Context& ctx, const DeactivateWithProofRequest& r) {
            // The credential is passed positionally as login method, code, login name and
            // password, the same order that BindIdentity and UnbindIdentity take.
            const app::Credential& c = r.credential;
            service->accounts.DeactivateWithProof(ctx, r.session_token, r.operation_id,
                                                  c.login_method, c.code, c.login_name, c.password);
            return two_truths("completed", "reauthenticate");
          }));
  router.handle("POST " + prefix + "/identities/list",
                route<SessionTokenRequest>(
                    *service, [service](const base::Context& ctx, const SessionTokenRequest& r) {
                      // Answers {"loginMethods":[...]} with the methods in the order
                      // IdentityMethods returned them; an empty vector gives an empty array.
                      const std::vector<std::string> methods =
                          service->accounts.IdentityMethods(ctx, r.session_token);
                      base::json::Writer w;
                      w.begin_object().key("loginMethods").begin_array();
                      for (const auto& m : methods) w.string(m);
                      w.end_array().end_object();
                      return w.take();
                    }));
  router.handle(
      "POST " + prefix + "/identities/bind",
      route<BindRequest>(*service, [service](const base::Context& ctx, const BindRequest& r) {
        const app::Credential& c = r.credential;
        service->accounts.BindIdentity(ctx, r.session_token, c.login_method, c.code, c.login_name,
                                       c.password);
        return two_truths("bound", "reauthenticate");
      }));
  router.handle(
      "POST " + prefix + "/identities/unbind",
      route<UnbindRequest>(*service, [service](const base::Context& ctx, const UnbindRequest& r) {
        // The identity to remove comes from r.login_method, and the proof's own login method is
        // passed separately, so a player can prove with one identity while unbinding another.
        const app::Credential& p = r.proof;
        service->accounts.UnbindIdentity(ctx, r.session_token, r.login_method, p.login_method,
                                         p.code, p.login_name, p.password);
        return two_truths("reauthenticate", "unbound");
      }));
}

}  // namespace velkin::httpapi
