#pragma once

#include <memory>
#include <string>

#include "app/miniapp_exchange.h"

namespace velkin::app {

// WeChat's code-to-session endpoint, used unless VELKIN_WECHAT_ENDPOINT names
// another full https address.
constexpr const char* kWechatEndpoint = "https://api.weixin.qq.com/sns/jscode2session";

// The WeChat mini-program code exchange. Rejected codes (errcode 40029 or
// 40163) are ErrInvalidCredentials, every other failure ErrWechatUnavailable.
class Wechat final : public MiniappExchange {
 public:
  Wechat(std::string app_id, std::string secret, std::string endpoint);
};

// A Wechat for the configured endpoint.
std::shared_ptr<Wechat> NewWechat(std::string app_id, std::string secret);

}  // namespace velkin::app
