/*
 * Validates an App's login methods, loads each miniapp method's secret from the environment into
 * the shared secret set, and rejects login configuration for methods that are not enabled.
 */
#include "base/errors.h"
#include "config/config.h"
#include "config/patterns.h"

namespace velkin::config {

void validateLogin(App& app, const EnvLookup& env, std::set<std::string>& secrets) {
  // No methods listed means password only.
  if (app.login_methods.empty()) app.login_methods = {"password"};
  std::set<std::string> seen;
  for (const std::string& method : app.login_methods) {
    if (seen.count(method) != 0 ||
        (method != "password" && method != "wechat" && method != "taptap")) {
      throw base::Error("only password, wechat and taptap login methods are supported");
    }
    seen.insert(method);
    if (method == "password") continue;
    // Every non-password method needs its own miniapp entry with scene miniapp, a valid id and a
    // secret variable, and WeChat ids must also start with wx.
    auto it = app.miniapp_login.find(method);
    if (it == app.miniapp_login.end() || it->second.scene != "miniapp" ||
        !is_miniapp_id(it->second.app_id) || it->second.secret_env.empty()) {
      throw base::Error("miniapp authentication credentials and explicit scene are required");
    }
    MiniappLogin& login = it->second;
    if (method == "wechat" && !is_wechat_app_id(login.app_id)) {
      throw base::Error("invalid WeChat miniapp identifier");
    }
    login.secret = env(login.secret_env);
    // There is no 32-byte minimum here, but the secret must be non-empty, carry no outer white
    // space and repeat no secret already in the shared set.
    if (login.secret.empty() || has_outer_space(login.secret) || secrets.count(login.secret) != 0) {
      throw base::Error("invalid independent authentication secret");
    }
    secrets.insert(login.secret);
  }
  // Entries for password, or for methods that are not listed, are refused rather than ignored.
  for (const auto& [method, login] : app.miniapp_login) {
    if (method == "password" || seen.count(method) == 0) {
      throw base::Error("unused or unsupported login configuration");
    }
  }
}

}  // namespace velkin::config
