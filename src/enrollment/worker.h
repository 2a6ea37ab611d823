#pragma once

#include <chrono>

#include "base/context.h"
#include "base/log.h"
#include "config/enrollment.h"

namespace velkin::enrollment {

// How often an enrolling App asks the platform again.
inline constexpr std::chrono::steady_clock::duration kCycleInterval = std::chrono::seconds(60);

// The enrollment loop of one App, for the life of `ctx`: a cycle (Sync) at
// once and then every `interval`, failed cycles retried only at the next
// tick. Logs every failed cycle as a warning and each new status once.
// Returns when `ctx` ends, or at once when the App has no enrollment URL.
void Run(const base::Context& ctx, const config::Enrollment& settings,
         const base::Logger& log = base::Logger::standard(),
         std::chrono::steady_clock::duration interval = kCycleInterval);

}  // namespace velkin::enrollment
