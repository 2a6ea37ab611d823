#pragma once

#include <string>
#include <string_view>

#include "app/service.h"
#include "net/http_client.h"

namespace velkin::app {

// Largest answer body the platform may send.
constexpr std::size_t kPlatformAnswerLimit = 65536;

// A request to the App's platform: `method` to the platform URL without its
// trailing "/" followed by `path`, signed with the App's secret and machine
// identity as type "self_app" with event identifier `event_id`.
net::ClientRequest platformRequest(const Service& service, std::string_view method,
                                   std::string_view path, std::string_view event_id,
                                   std::string body);

}  // namespace velkin::app
