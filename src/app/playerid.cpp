#include "app/errors.h"
#include "app/service.h"
#include "app/session.h"
#include "events/errors.h"

namespace velkin::app {

Session Service::Authenticate(const base::Context& ctx, std::string_view login_method,
                              std::string_view code, std::string_view login_name,
                              std::string_view password) const {
  if (login_method != "password" && login_method != "wechat" && login_method != "taptap") {
    throw events::ErrInvalidRequest;
  }
  if (!enabled(login_method)) throw ErrMethodDisabled;
  if (login_method == "password") {
    if (!code.empty()) throw events::ErrInvalidRequest;
    return Login(ctx, login_name, password);
  }
  return authenticateExternal(ctx, login_method, code, login_name, password);
}

// Until the mini-program code exchanges exist no external login can succeed;
// they answer as an unreachable provider would.
Session Service::authenticateExternal(const base::Context&, std::string_view login_method,
                                      std::string_view, std::string_view, std::string_view) const {
  if (login_method == "taptap") throw ErrTapTapUnavailable;
  throw ErrWechatUnavailable;
}

}  // namespace velkin::app
