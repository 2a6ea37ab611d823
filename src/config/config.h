#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/enrollment.h"

namespace velkin::base::json {
class Writer;
}

namespace velkin::config {

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
EnvLookup process_env();

struct MiniappLogin {
  std::string app_id;
  std::string secret_env;
  std::string scene;
  std::string secret;  // from the environment, never written
};

struct EntitlementField {
  std::string unit;
  std::int64_t max_balance = 0;
};

struct Reward {
  std::string field;
  std::int64_t amount = 0;
};

struct AdPlacement {
  std::string provider;
  std::string type;
  std::string network_app_id;
  std::string ad_unit_id;
  std::string reward_scene;
  std::string key_env;
  std::string key;  // from the environment, never written
};

// One App. Field order is the order of the App's JSON form.
struct App {
  Enrollment enrollment;
  std::vector<std::string> login_methods;
  std::map<std::string, MiniappLogin> miniapp_login;
  std::string management_token_env;
  std::map<std::string, EntitlementField> entitlement_fields;
  std::map<std::string, Reward> reward_scenes;
  std::map<std::string, AdPlacement> ad_placements;
  std::string gift_reward_scene;
  std::string id;
  std::string prefix;
  std::string token_env;
  std::string previous_token_env;
  std::optional<bool> enabled;  // absent means enabled
  std::int64_t session_hours = 0;
  std::int64_t requests_per_minute = 0;
  std::string platform_url;
  std::string platform_machine_id;
  std::int64_t platform_application_id = 0;
  std::string platform_secret_env;

  // Secrets, filled from the environment by Load and never written anywhere.
  std::string token;
  std::string previous_token;
  std::string management_token;
  std::string platform_secret;

  bool is_enabled() const { return enabled.value_or(true); }
};

struct Config {
  std::string mode;
  std::string listen;
  std::string database_path;
  std::string database_url_env;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::vector<App> apps;

  std::string database_url;  // central mode: from the environment, never written
};

// Reads, completes and checks a configuration file. Throws base::Error with
// the fixed message of the first rule that fails (or the open error).
Config Load(const std::string& path, const EnvLookup& env);

// The per-App login and feature rules, run by Load for each App.
void validateLogin(App& app, const EnvLookup& env, std::set<std::string>& secrets);
void validateFeatures(App& app, const EnvLookup& env);

// The members of a reward scene and of an ad placement (without the key,
// empty optional members left out) into an object the caller has opened.
void write_members(base::json::Writer& w, const Reward& reward);
void write_members(base::json::Writer& w, const AdPlacement& placement);

// The App's JSON form: declaration order, omitted empties, sorted maps, no
// secrets. The registry digest hashes these bytes, so they must not vary.
std::string app_json(const App& app);

}  // namespace velkin::config
