#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace velkin::app {

// What a context keeps of its placement's configuration at creation:
// completion, callbacks and reports work from this, and completion and
// callbacks also require the configuration to still agree with it.
struct AdSnapshot {
  config::AdPlacement placement;  // without its key
  config::Reward reward;          // empty field and 0 for a placement without reward
};

// The stored text: {"placement":{...},"reward":{"field","amount"}}.
std::string snapshotText(const config::AdPlacement& placement, const config::Reward& reward);
// The snapshot of a stored text; nullopt when it does not parse.
std::optional<AdSnapshot> parseSnapshot(std::string_view text);

}  // namespace velkin::app
