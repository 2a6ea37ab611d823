/*
 * Declares one strict decode overload per configuration record, from the whole Config down to an
 * ad placement; each fills its struct from a JSON value.
 */
#pragma once

#include "base/json_value.h"
#include "config/config.h"

namespace velkin::config {

// Strict decoding of the configuration file's records.
void decode(const base::json::Value& v, Config& out);
void decode(const base::json::Value& v, App& out);
void decode(const base::json::Value& v, Enrollment& out);
void decode(const base::json::Value& v, MiniappLogin& out);
void decode(const base::json::Value& v, EntitlementField& out);
void decode(const base::json::Value& v, Reward& out);
void decode(const base::json::Value& v, AdPlacement& out);

}  // namespace velkin::config
