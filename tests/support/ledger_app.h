#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace velkin::testing {

// Largest balance of the field "coins" in ledger_app().
constexpr std::int64_t kCoinsMax = 100;
// The verification keys of ledger_app()'s placements.
inline const std::string kCsjKey(24, 'k');
inline const std::string kGdtKey(24, 'g');

// `a` with entitlement fields, reward scenes and ad placements as Load would
// complete them: "coins" (max 100) and "gems" (max 10^12); scenes "daily"
// (10 coins), "video" (30 coins), "jackpot" (100 coins), "shard" (1 gem),
// "treasure" (10^12 gems); rewarded placements "level_end" (csj, video),
// "big_prize" (csj, jackpot) and "gdt_end" (gdt 1101/2202, video), and the
// splash placement "opening".
inline config::App ledger_app(config::App a) {
  a.entitlement_fields = {{"coins", {"coin", kCoinsMax}}, {"gems", {"gem", 1'000'000'000'000}}};
  a.reward_scenes = {{"daily", {"coins", 10}},
                     {"jackpot", {"coins", kCoinsMax}},
                     {"shard", {"gems", 1}},
                     {"treasure", {"gems", 1'000'000'000'000}},
                     {"video", {"coins", 30}}};
  config::AdPlacement csj{"csj", "rewarded", "", "", "video", "CSJ_KEY", kCsjKey};
  config::AdPlacement gdt{"gdt", "rewarded", "1101", "2202", "video", "GDT_KEY", kGdtKey};
  config::AdPlacement prize = csj;
  prize.reward_scene = "jackpot";
  a.ad_placements = {{"level_end", csj},
                     {"big_prize", prize},
                     {"gdt_end", gdt},
                     {"opening", {"csj", "splash", "", "", "", "", ""}}};
  return a;
}

}  // namespace velkin::testing
