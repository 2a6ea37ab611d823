#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/identity_provider.h"
#include "base/errors.h"
#include "net/http_client.h"

namespace velkin::app {

// The code-to-session exchange that WeChat and TapTap mini-programs share: a
// GET of the endpoint with the app ID, secret and code, answered by a JSON
// object with "openid", "session_key" and "errcode". Only the error that
// stands for "unavailable" and the errcodes that reject a code differ.
class MiniappExchange : public IdentityProvider {
 public:
  // Whole-exchange limit of one code exchange.
  static constexpr std::chrono::seconds kTimeout{5};
  // Largest answer body taken; a longer one is unavailable.
  static constexpr std::size_t kMaxBody = 65536;

  std::string Exchange(const base::Context& ctx, std::string_view code) const override;

  // The mini-program's app ID and secret (the secret is never written).
  const std::string app_id;
  const std::string secret;
  // Whole exchange within kTimeout; redirects are answers, not followed.
  const net::Client client{kTimeout};
  // The full https address of the code-to-session endpoint, without query.
  const std::string endpoint;

 protected:
  MiniappExchange(std::string app_id, std::string secret, std::string endpoint,
                  const base::BusinessError& unavailable, std::vector<std::int64_t> rejected);

 private:
  const base::BusinessError& unavailable_;
  std::vector<std::int64_t> rejected_;
};

// The endpoint to use: the environment variable `variable` when it is set and
// not empty, else `builtin`.
std::string endpoint_setting(const char* variable, std::string_view builtin);

}  // namespace velkin::app
