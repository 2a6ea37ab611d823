/*
 * Builds the WeChat code exchange on MiniappExchange, passing the WeChat unavailability error and
 * the errcodes that count as rejected codes; NewWechat chooses the endpoint for it.
 */
#include "app/miniapp_wechat.h"

#include "base/business_errors.h"

namespace velkin::app {

Wechat::Wechat(std::string app_id, std::string secret, std::string endpoint)
    : MiniappExchange(std::move(app_id), std::move(secret), std::move(endpoint),
                      base::ErrWechatUnavailable, {40029, 40163}) {}

std::shared_ptr<Wechat> NewWechat(std::string app_id, std::string secret) {
  return std::make_shared<Wechat>(std::move(app_id), std::move(secret),
                                  endpoint_setting("VELKIN_WECHAT_ENDPOINT", kWechatEndpoint));
}

}  // namespace velkin::app
