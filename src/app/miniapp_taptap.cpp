/*
 * Builds the TapTap mini-program exchange, which refuses codes with errcode 40029 or 1040029 and
 * reports other failures as ErrTapTapUnavailable.
 */
#include "app/miniapp_taptap.h"

#include "base/business_errors.h"

namespace velkin::app {

TapTap::TapTap(std::string app_id, std::string secret, std::string endpoint)
    : MiniappExchange(std::move(app_id), std::move(secret), std::move(endpoint),
                      base::ErrTapTapUnavailable, {40029, 1040029}) {}

// The endpoint comes from endpoint_setting with VELKIN_TAPTAP_ENDPOINT and the built-in
// kTapTapEndpoint.
std::shared_ptr<TapTap> NewTapTap(std::string app_id, std::string secret) {
  return std::make_shared<TapTap>(std::move(app_id), std::move(secret),
                                  endpoint_setting("VELKIN_TAPTAP_ENDPOINT", kTapTapEndpoint));
}

}  // namespace velkin::app
