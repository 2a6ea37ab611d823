/*
 * Reads the configuration file's JSON into the config structs. Each overload holds a static table
 * that pairs a JSON member name with a lambda decoding into one struct field, and passes the table
 * to decode_record. Nested records reach the overloads in this file through those lambdas: Config
 * leads to App, and App to its enrollment, logins, fields, scenes and placements. The member names
 * match the ones app_json writes.
 */
#include "config/decode.h"

#include "base/json_decode.h"

namespace velkin::config {

using base::json::decode;
using base::json::decode_record;
using base::json::Field;
using base::json::Value;

// The lambda is captureless and calls unqualified decode, so overload resolution picks the decoder
// for the member's type. That may be one of this file's record overloads or one from base::json.
#define VELKIN_FIELD(Type, json, member) \
  Field<Type> { json, [](const Value& v, Type& o) { decode(v, o.member); } }

void decode(const Value& v, Enrollment& out) {
  // Each table is built once, on the first call, and the language makes the initialisation of a
  // function-local static thread-safe.
  static const Field<Enrollment> fields[] = {
      VELKIN_FIELD(Enrollment, "category", category),
      VELKIN_FIELD(Enrollment, "url", url),
      VELKIN_FIELD(Enrollment, "profilePath", profile_path),
  };
  decode_record<Enrollment>(v, out, fields);
}

void decode(const Value& v, MiniappLogin& out) {
  static const Field<MiniappLogin> fields[] = {
      VELKIN_FIELD(MiniappLogin, "appId", app_id),
      VELKIN_FIELD(MiniappLogin, "secretEnv", secret_env),
      VELKIN_FIELD(MiniappLogin, "scene", scene),
  };
  decode_record<MiniappLogin>(v, out, fields);
}

void decode(const Value& v, EntitlementField& out) {
  static const Field<EntitlementField> fields[] = {
      VELKIN_FIELD(EntitlementField, "unit", unit),
      VELKIN_FIELD(EntitlementField, "maxBalance", max_balance),
  };
  decode_record<EntitlementField>(v, out, fields);
}

void decode(const Value& v, Reward& out) {
  static const Field<Reward> fields[] = {
      VELKIN_FIELD(Reward, "field", field),
      VELKIN_FIELD(Reward, "amount", amount),
  };
  decode_record<Reward>(v, out, fields);
}

void decode(const Value& v, AdPlacement& out) {
  static const Field<AdPlacement> fields[] = {
      VELKIN_FIELD(AdPlacement, "provider", provider),
      VELKIN_FIELD(AdPlacement, "type", type),
      VELKIN_FIELD(AdPlacement, "networkAppId", network_app_id),
      VELKIN_FIELD(AdPlacement, "adUnitId", ad_unit_id),
      VELKIN_FIELD(AdPlacement, "rewardScene", reward_scene),
      VELKIN_FIELD(AdPlacement, "keyEnv", key_env),
  };
  decode_record<AdPlacement>(v, out, fields);
}

void decode(const Value& v, App& out) {
  // Secrets such as token and platform_secret have no entry in these tables, and neither does
  // Enrollment's state_path. The file therefore has no name that can set them.
  static const Field<App> fields[] = {
      VELKIN_FIELD(App, "enrollment", enrollment),
      VELKIN_FIELD(App, "loginMethods", login_methods),
      VELKIN_FIELD(App, "miniappLogin", miniapp_login),
      VELKIN_FIELD(App, "managementTokenEnv", management_token_env),
      VELKIN_FIELD(App, "entitlementFields", entitlement_fields),
      VELKIN_FIELD(App, "rewardScenes", reward_scenes),
      VELKIN_FIELD(App, "adPlacements", ad_placements),
      VELKIN_FIELD(App, "giftRewardScene", gift_reward_scene),
      VELKIN_FIELD(App, "id", id),
      VELKIN_FIELD(App, "prefix", prefix),
      VELKIN_FIELD(App, "tokenEnv", token_env),
      VELKIN_FIELD(App, "previousTokenEnv", previous_token_env),
      VELKIN_FIELD(App, "enabled", enabled),
      VELKIN_FIELD(App, "sessionHours", session_hours),
      VELKIN_FIELD(App, "requestsPerMinute", requests_per_minute),
      VELKIN_FIELD(App, "platformUrl", platform_url),
      VELKIN_FIELD(App, "platformMachineId", platform_machine_id),
      VELKIN_FIELD(App, "platformApplicationId", platform_application_id),
      VELKIN_FIELD(App, "platformSecretEnv", platform_secret_env),
  };
  decode_record<App>(v, out, fields);
}

void decode(const Value& v, Config& out) {
  // database_url has no entry; the file names only its variable, through databaseUrlEnv.
  static const Field<Config> fields[] = {
      VELKIN_FIELD(Config, "mode", mode),
      VELKIN_FIELD(Config, "listen", listen),
      VELKIN_FIELD(Config, "databasePath", database_path),
      VELKIN_FIELD(Config, "databaseUrlEnv", database_url_env),
      VELKIN_FIELD(Config, "tlsCertFile", tls_cert_file),
      VELKIN_FIELD(Config, "tlsKeyFile", tls_key_file),
      VELKIN_FIELD(Config, "apps", apps),
  };
  decode_record<Config>(v, out, fields);
}

#undef VELKIN_FIELD

}  // namespace velkin::config
