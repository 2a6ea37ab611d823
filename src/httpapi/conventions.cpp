#include "httpapi/conventions.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/json_writer.h"
#include "net/media_type.h"

namespace velkin::httpapi {

void Write(Response& response, int status, std::string_view json) {
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  response.headers.set("Cache-Control", "no-store");
  response.status = status;
  response.body.assign(json);
  response.body.push_back('\n');
}

void Error(Response& response, int status, std::string_view code) {
  base::json::Writer w;
  w.begin_object().member("code", code).end_object();
  Write(response, status, w.str());
}

void businessError(Response& response, const std::exception_ptr& error,
                   base::Incidents& incidents) {
  // The business error the exception is (or wraps) decides; the table of
  // business errors holds each one's answer.
  const auto known = base::business_error(error);
  if (known && known->answer()) {
    const base::BusinessError::Answer& answer = *known->answer();
    if (!answer.retry_after.empty()) response.headers.set("Retry-After", answer.retry_after);
    Error(response, answer.status, answer.code);
    return;
  }
  incidents.record("http.fallback", error);
  Error(response, 503, "STORAGE_UNAVAILABLE");
}

std::optional<base::json::Value> read_value(const Request& request, Response& response) {
  auto content_type = request.headers.get("Content-Type");
  std::optional<net::MediaType> media;
  if (content_type) media = net::parse_media_type(*content_type);
  if (!media || media->type != "application/json") {
    Error(response, 415, "JSON_REQUIRED");
    return std::nullopt;
  }
  // Only the first kBodyLimit bytes count; a body that goes on past them is
  // too large when its first value does not fit, and malformed otherwise.
  const bool over = request.body_over_limit || request.body.size() > kBodyLimit;
  std::string_view body(request.body);
  if (body.size() > kBodyLimit) body = body.substr(0, kBodyLimit);
  auto parsed = base::json::parse_first(body);
  using Status = base::json::ParseResult::Status;
  using Kind = base::json::Value::Kind;
  // A top-level number, string or literal is only known to have ended at the
  // byte after it; when its last byte is the last one within the limit, that
  // byte lies beyond and the value did not fit either.
  const bool scalar_at_limit = parsed.status == Status::Ok && parsed.value.kind != Kind::Object &&
                               parsed.value.kind != Kind::Array && parsed.consumed == body.size() &&
                               !body.empty() &&
                               !base::json::only_whitespace(body.substr(body.size() - 1));
  if (over && (parsed.status == Status::Incomplete || scalar_at_limit)) {
    Error(response, 413, "BODY_TOO_LARGE");
    return std::nullopt;
  }
  // A body that broke off is never taken as complete, whatever arrived.
  if (parsed.status != Status::Ok || over || request.body_read_failed ||
      !base::json::only_whitespace(body.substr(parsed.consumed))) {
    Error(response, 400, "INVALID_JSON");
    return std::nullopt;
  }
  return std::move(parsed.value);
}

bool Match(std::string_view presented, std::string_view expected) {
  auto a = base::sha256(presented);
  auto b = base::sha256(expected);
  if (expected.empty()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace velkin::httpapi
