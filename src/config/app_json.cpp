/*
 * Serialises one App to its JSON form, with members in the struct's declaration order. Empty
 * strings, an empty login list, empty maps and unset values are left out, and std::map keys come
 * out sorted. Secrets appear only as the names of their environment variables, never as values.
 * The shared write_members helpers emit reward scenes and ad placements.
 */
#include "base/json_writer.h"
#include "config/config.h"

namespace velkin::config {

namespace {

using base::json::Writer;

void optional_member(Writer& w, std::string_view name, const std::string& value) {
  if (!value.empty()) w.member(name, value);
}

// An empty map is left out entirely. Otherwise each entry becomes a member named by its key, whose
// value is an object that write fills.
template <class T, class F>
void map_member(Writer& w, std::string_view name, const std::map<std::string, T>& map, F write) {
  if (map.empty()) return;
  w.key(name).begin_object();
  for (const auto& [key, value] : map) {
    w.key(key).begin_object();
    write(value);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

void write_members(Writer& w, const Reward& reward) {
  w.member("field", reward.field).member("amount", reward.amount);
}

void write_members(Writer& w, const AdPlacement& placement) {
  w.member("provider", placement.provider).member("type", placement.type);
  optional_member(w, "networkAppId", placement.network_app_id);
  optional_member(w, "adUnitId", placement.ad_unit_id);
  optional_member(w, "rewardScene", placement.reward_scene);
  optional_member(w, "keyEnv", placement.key_env);
}

std::string app_json(const App& app) {
  Writer w;
  w.begin_object();
  w.key("enrollment").begin_object();
  optional_member(w, "category", app.enrollment.category);
  // Unlike category, url and profilePath are written even when empty.
  w.member("url", app.enrollment.url);
  w.member("profilePath", app.enrollment.profile_path);
  // state_path is never written, so the derived identity file location does not change these
  // bytes.
  w.end_object();
  if (!app.login_methods.empty()) {
    w.key("loginMethods").begin_array();
    for (const auto& m : app.login_methods) w.string(m);
    w.end_array();
  }
  map_member(w, "miniappLogin", app.miniapp_login, [&](const MiniappLogin& m) {
    w.member("appId", m.app_id).member("secretEnv", m.secret_env).member("scene", m.scene);
  });
  optional_member(w, "managementTokenEnv", app.management_token_env);
  map_member(w, "entitlementFields", app.entitlement_fields, [&](const EntitlementField& f) {
    w.member("unit", f.unit).member("maxBalance", f.max_balance);
  });
  map_member(w, "rewardScenes", app.reward_scenes, [&](const Reward& r) { write_members(w, r); });
  map_member(w, "adPlacements", app.ad_placements,
             [&](const AdPlacement& p) { write_members(w, p); });
  optional_member(w, "giftRewardScene", app.gift_reward_scene);
  w.member("id", app.id).member("prefix", app.prefix).member("tokenEnv", app.token_env);
  optional_member(w, "previousTokenEnv", app.previous_token_env);
  // Written only when set in the file, so an absent value and an explicit true stay distinct.
  if (app.enabled) w.member("enabled", *app.enabled);
  w.member("sessionHours", app.session_hours).member("requestsPerMinute", app.requests_per_minute);
  optional_member(w, "platformUrl", app.platform_url);
  optional_member(w, "platformMachineId", app.platform_machine_id);
  // Zero counts as unset and is left out.
  if (app.platform_application_id != 0) {
    w.member("platformApplicationId", app.platform_application_id);
  }
  optional_member(w, "platformSecretEnv", app.platform_secret_env);
  w.end_object();
  return w.take();
}

}  // namespace velkin::config
