#include "app/miniapp_exchange.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/business_errors.h"
#include "base/json_decode.h"
#include "base/json_value.h"
#include "base/url.h"

namespace velkin::app {

namespace {

constexpr std::size_t kMaxOpenIDBytes = 256;

struct Answer {
  std::string openid;
  std::string session_key;
  std::int64_t errcode = 0;
};

// The members the exchange uses; everything else in the object is ignored.
// Names match as the platforms' clients read them: exactly or ignoring case,
// the last repeat winning. nullopt when the body is not one JSON value or a
// used member has the wrong type.
std::optional<Answer> decode_answer(std::string_view body) {
  namespace json = base::json;
  const auto parsed = json::parse_whole(body);
  if (!parsed) return std::nullopt;
  Answer answer;
  if (parsed->is_null()) return answer;
  if (parsed->kind != json::Value::Kind::Object) return std::nullopt;
  try {
    for (const json::Member& m : parsed->members) {
      if (json::name_folds_to(m.key, "openid")) {
        json::decode(m.value, answer.openid);
      } else if (json::name_folds_to(m.key, "session_key")) {
        json::decode(m.value, answer.session_key);
      } else if (json::name_folds_to(m.key, "errcode")) {
        json::decode(m.value, answer.errcode);
      }
    }
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
  return answer;
}

// Only a plain https address can carry the secret; anything else is refused
// before a connection is made.
bool usable_endpoint(const std::string& endpoint) {
  const auto url = base::parse_url(endpoint);
  return url && url->scheme == "https" && !url->hostname().empty() && !url->has_user &&
         url->opaque.empty() && url->raw_query.empty() && !url->force_query && !url->has_fragment;
}

}  // namespace

MiniappExchange::MiniappExchange(std::string app_id, std::string secret, std::string endpoint,
                                 const base::BusinessError& unavailable,
                                 std::vector<std::int64_t> rejected)
    : app_id(std::move(app_id)),
      secret(std::move(secret)),
      endpoint(std::move(endpoint)),
      unavailable_(unavailable),
      rejected_(std::move(rejected)) {}

std::string MiniappExchange::Exchange(const base::Context& ctx, std::string_view code) const {
  if (!usable_endpoint(endpoint)) throw unavailable_;
  // Keys in ascending order, form-encoded.
  net::ClientRequest request;
  request.method = "GET";
  request.url = endpoint + "?appid=" + base::url_query_escape(app_id) +
                "&grant_type=authorization_code&js_code=" + base::url_query_escape(code) +
                "&secret=" + base::url_query_escape(secret);

  net::ClientResponse response;
  try {
    // One byte over the limit tells an oversized body from one that fits.
    response = client.send(ctx, request, kMaxBody + 1);
  } catch (const base::Error&) {
    // The caller's own end is reported as such; every other failure (the
    // timeout included) is the platform's.
    ctx.check();
    throw unavailable_;
  }
  if (response.status != 200 || response.body_truncated || response.body.size() > kMaxBody) {
    throw unavailable_;
  }
  const auto answer = decode_answer(response.body);
  if (!answer) throw unavailable_;
  if (answer->errcode == 0) {
    if (answer->openid.empty() || answer->openid.size() > kMaxOpenIDBytes ||
        answer->session_key.empty()) {
      throw unavailable_;
    }
    return answer->openid;
  }
  if (std::find(rejected_.begin(), rejected_.end(), answer->errcode) != rejected_.end()) {
    throw base::ErrInvalidCredentials;
  }
  throw unavailable_;
}

std::string endpoint_setting(const char* variable, std::string_view builtin) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::string(builtin);
  return value;
}

}  // namespace velkin::app
