/*
 * Checks an App's entitlement fields, reward scenes, gift scene and ad placements in that order,
 * throwing on the first broken rule. Because std::map iterates by name, the first failure within a
 * group is the alphabetically first entry.
 */
#include "base/errors.h"
#include "config/config.h"
#include "config/patterns.h"

namespace velkin::config {

namespace {
constexpr std::int64_t kMaxBalanceLimit = 1000000000000;  // 10^12
}

void validateFeatures(App& app, const EnvLookup& env) {
  if (app.entitlement_fields.size() > 64 || app.reward_scenes.size() > 128 ||
      app.ad_placements.size() > 128) {
    throw base::Error("too many App features");
  }
  // A field's max balance runs from 1 to 10^12, and it bounds every reward scene that pays into
  // that field.
  for (const auto& [name, field] : app.entitlement_fields) {
    if (!is_feature_name(name) || field.unit.empty() || field.unit.size() > 64 ||
        field.max_balance < 1 || field.max_balance > kMaxBalanceLimit) {
      throw base::Error("invalid entitlement field");
    }
  }
  for (const auto& [name, reward] : app.reward_scenes) {
    auto field = app.entitlement_fields.find(reward.field);
    // For a field with maxBalance 100, an amount of 150 is rejected, as is any amount of 0 or
    // below.
    if (!is_feature_name(name) || field == app.entitlement_fields.end() || reward.amount <= 0 ||
        reward.amount > field->second.max_balance) {
      throw base::Error("invalid reward scene");
    }
  }
  if (!app.gift_reward_scene.empty() && app.reward_scenes.count(app.gift_reward_scene) == 0) {
    throw base::Error("unknown gift reward scene");
  }
  std::set<std::string> keys;
  for (auto& [name, placement] : app.ad_placements) {
    if (!is_feature_name(name) || (placement.type != "splash" && placement.type != "rewarded") ||
        (placement.provider != "csj" && placement.provider != "gdt")) {
      throw base::Error("invalid ad placement");
    }
    // Splash placements take no reward and read no key.
    if (placement.type == "splash") {
      if (!placement.reward_scene.empty()) throw base::Error("splash cannot reward");
      continue;
    }
    if (placement.provider == "gdt" &&
        (!is_digits(placement.network_app_id, 64) || !is_digits(placement.ad_unit_id, 64))) {
      throw base::Error("GDT rewarded requires bound networkAppId and adUnitId");
    }
    if (app.reward_scenes.count(placement.reward_scene) == 0) {
      throw base::Error("unknown ad reward scene");
    }
    // The key comes from the variable named by keyEnv. The check below reads app.token and
    // app.management_token, so those must be filled first, and an empty management token fails
    // every rewarded placement. keys covers only this App's placements.
    placement.key = env(placement.key_env);
    if (placement.key.size() < 16 || placement.key == app.token ||
        placement.key == app.management_token || keys.count(placement.key) != 0 ||
        app.management_token.empty()) {
      throw base::Error("independent ad verification secret required");
    }
    keys.insert(placement.key);
  }
}

}  // namespace velkin::config
