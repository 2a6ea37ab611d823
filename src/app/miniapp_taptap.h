#pragma once

#include <memory>
#include <string>

#include "app/miniapp_exchange.h"

namespace velkin::app {

// TapTap mini-app cloud's code-to-session endpoint, used unless VELKIN_TAPTAP_ENDPOINT names
// another full https address.
constexpr const char* kTapTapEndpoint = "https://open.tapapis.cn/auth/v1/jscode2session";

// The TapTap mini-program code exchange. Rejected codes (errcode 40029 or
// 1040029) are ErrInvalidCredentials, every other failure ErrTapTapUnavailable.
class TapTap final : public MiniappExchange {
 public:
  TapTap(std::string app_id, std::string secret, std::string endpoint);
};

// A TapTap for the configured endpoint.
std::shared_ptr<TapTap> NewTapTap(std::string app_id, std::string secret);

}  // namespace velkin::app
