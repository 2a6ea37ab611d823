/*
 * Builds a signed outgoing request to the App's platform. The URL joins the configured platform
 * address with the path, the body is moved in, and transport::Signed adds headers from the App's
 * secret, machine identity, event id, body and the service clock.
 */
#include "app/platform_request.h"

#include "transport/signature.h"

namespace velkin::app {

net::ClientRequest platformRequest(const Service& service, std::string_view method,
                                   std::string_view path, std::string_view event_id,
                                   std::string body) {
  std::string_view base = service.app.platform_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::ClientRequest request;
  request.method = std::string(method);
  request.url = std::string(base) + std::string(path);
  request.body = std::move(body);
  transport::Signed(request.headers, service.app.platform_secret, service.app.platform_machine_id,
                    "self_app", event_id, request.body, *service.now);
  return request;
}

}  // namespace velkin::app
