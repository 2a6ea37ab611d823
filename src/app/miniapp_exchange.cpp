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

const MiniappPlatform kWechat{"wechat",
                              kWechatEndpoint,
                              "VELKIN_WECHAT_ENDPOINT",
                              &base::ErrWechatUnavailable,
                              {40029, 40163}};
const MiniappPlatform kTapTap{"taptap",
                              kTapTapEndpoint,
                              "VELKIN_TAPTAP_ENDPOINT",
                              &base::ErrTapTapUnavailable,
                              {40029, 1040029}};

const MiniappPlatform* miniapp_platform(std::string_view method) {
  for (const MiniappPlatform* platform : {&kWechat, &kTapTap}) {
    if (platform->method == method) return platform;
  }
  return nullptr;
}

MiniappExchange::MiniappExchange(const MiniappPlatform& platform, std::string app_id,
                                 std::string secret, std::string endpoint)
    : app_id(std::move(app_id)),
      secret(std::move(secret)),
      endpoint(std::move(endpoint)),
      platform_(platform) {}

std::string MiniappExchange::Exchange(const base::Context& ctx, std::string_view code) const {
  const base::BusinessError& unavailable = *platform_.unavailable;
  const auto& rejected = platform_.rejected;
  if (!usable_endpoint(endpoint)) throw unavailable;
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
    throw unavailable;
  }
  if (response.status != 200 || response.body_truncated || response.body.size() > kMaxBody) {
    throw unavailable;
  }
  const auto answer = decode_answer(response.body);
  if (!answer) throw unavailable;
  if (answer->errcode == 0) {
    if (answer->openid.empty() || answer->openid.size() > kMaxOpenIDBytes ||
        answer->session_key.empty()) {
      throw unavailable;
    }
    return answer->openid;
  }
  if (std::find(rejected.begin(), rejected.end(), answer->errcode) != rejected.end()) {
    throw base::ErrInvalidCredentials;
  }
  throw unavailable;
}

std::shared_ptr<MiniappExchange> NewMiniappExchange(const MiniappPlatform& platform,
                                                    std::string app_id, std::string secret) {
  const char* value = std::getenv(platform.variable);
  std::string endpoint =
      value == nullptr || *value == '\0' ? std::string(platform.endpoint) : std::string(value);
  return std::make_shared<MiniappExchange>(platform, std::move(app_id), std::move(secret),
                                           std::move(endpoint));
}

}  // namespace velkin::app
