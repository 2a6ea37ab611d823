#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/identity_provider.h"
#include "base/errors.h"
#include "net/http_client.h"

namespace velkin::app {

// What tells one mini-program platform's code exchange from another: its
// login method, its built-in endpoint and the environment variable that
// replaces it, the error that stands for "unavailable" and the errcodes that
// reject a code (ErrInvalidCredentials).
struct MiniappPlatform {
  std::string_view method;
  std::string_view endpoint;
  const char* variable;
  const base::BusinessError* unavailable;
  std::array<std::int64_t, 2> rejected;
};

// WeChat's code-to-session endpoint, used unless VELKIN_WECHAT_ENDPOINT names
// another full https address.
inline constexpr std::string_view kWechatEndpoint = "https://api.weixin.qq.com/sns/jscode2session";
// TapTap mini-app cloud's code-to-session endpoint, used unless
// VELKIN_TAPTAP_ENDPOINT names another full https address.
inline constexpr std::string_view kTapTapEndpoint =
    "https://open.tapapis.cn/auth/v1/jscode2session";

// The platforms, one row each: WeChat (errcode 40029 or 40163 rejects a
// code, every other failure is ErrWechatUnavailable) and TapTap (40029 or
// 1040029, ErrTapTapUnavailable).
extern const MiniappPlatform kWechat;
extern const MiniappPlatform kTapTap;

// The row of login method `method`; nullptr for a method without a
// mini-program exchange ("password", unknown ones).
const MiniappPlatform* miniapp_platform(std::string_view method);

// The code-to-session exchange that the WeChat and TapTap mini-programs
// share: a GET of the endpoint with the app ID, secret and code, answered by
// a JSON object with "openid", "session_key" and "errcode". Only the
// platform's row differs.
class MiniappExchange final : public IdentityProvider {
 public:
  // Whole-exchange limit of one code exchange.
  static constexpr std::chrono::seconds kTimeout{5};
  // Largest answer body taken; a longer one is unavailable.
  static constexpr std::size_t kMaxBody = 65536;

  MiniappExchange(const MiniappPlatform& platform, std::string app_id, std::string secret,
                  std::string endpoint);

  std::string Exchange(const base::Context& ctx, std::string_view code) const override;

  // The mini-program's app ID and secret (the secret is never written).
  const std::string app_id;
  const std::string secret;
  // Whole exchange within kTimeout; redirects are answers, not followed.
  const net::Client client{kTimeout};
  // The full https address of the code-to-session endpoint, without query.
  const std::string endpoint;

 private:
  const MiniappPlatform& platform_;
};

// The exchange of `platform` for the configured endpoint: the platform's
// environment variable when it is set and not empty, else its built-in one.
std::shared_ptr<MiniappExchange> NewMiniappExchange(const MiniappPlatform& platform,
                                                    std::string app_id, std::string secret);

}  // namespace velkin::app
