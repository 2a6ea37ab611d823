/*
 * Handles the platform's signed code push. It refuses the request unless the body fits the
 * callback limit and the signature verifies against the App's platform secret. It then decodes the
 * body and checks the App's game id and a known action. Only then does the promotion service
 * register or disable the code. Each failing step writes one error answer and returns, so one
 * answer is written per request.
 */
#include "httpapi/callback.h"

#include "base/json_decode.h"
#include "httpapi/conventions.h"
#include "transport/signature.h"

namespace velkin::httpapi {

namespace {

using base::json::Field;
using base::json::Value;

// This is far below the general kBodyLimit of 65536, and an oversized body is answered 401, not
// 413.
constexpr std::size_t kCallbackBodyLimit = 8192;

struct CodePush {
  std::string action;
  std::string cdkey;
  std::string game_id;
};

// Members other than the three are ignored: the platform may add some.
bool decode_push(const std::string& body, CodePush& out) {
  // The table is built once. Each entry decodes one member, and decode_record skips names that are
  // not in the table.
  static const Field<CodePush> fields[] = {
      {"action", [](const Value& v, CodePush& o) { decode(v, o.action); }},
      {"cdkey", [](const Value& v, CodePush& o) { decode(v, o.cdkey); }},
      {"game_id", [](const Value& v, CodePush& o) { decode(v, o.game_id); }},
  };
  // A body that is not one whole JSON value, or whose members fail to decode, yields false instead
  // of an exception.
  const auto parsed = base::json::parse_whole(body);
  if (!parsed) return false;
  try {
    base::json::decode_record<CodePush>(*parsed, out, fields, /*ignore_unknown=*/true);
  } catch (const base::json::DecodeError&) {
    return false;
  }
  return true;
}

}  // namespace

void Callback(const net::Request& request, net::Response& response, const app::Service& service) {
  const config::App& app = service.app;
  // Any body problem is answered as a bad signature, not a body error. An App with an empty
  // platform secret refuses every push before Verify runs.
  if (request.body_read_failed || request.body_over_limit ||
      request.body.size() > kCallbackBodyLimit || app.platform_secret.empty() ||
      !transport::Verify(request.headers, app.platform_secret, app.platform_machine_id, "self_app",
                         request.body, *service.now)) {
    Error(response, 401, "INVALID_SIGNATURE");
    return;
  }
  CodePush push;
  // game_id must equal the App's platform application id in decimal; for example, id 42 requires
  // "42". action must be one of the two names.
  if (!decode_push(request.body, push) ||
      push.game_id != std::to_string(app.platform_application_id) ||
      (push.action != "register_cdkey" && push.action != "disable_cdkey")) {
    Error(response, 400, "INVALID_CALLBACK");
    return;
  }
  try {
    // true registers the code and false disables it.
    service.promotions.RegisterCode(request.ctx, push.cdkey, push.action == "register_cdkey");
  } catch (...) {
    businessError(response, std::current_exception(), *service.incidents);
    return;
  }
  Write(response, 200, R"({"accepted":true})");
}

}  // namespace velkin::httpapi
