#pragma once

#include <functional>

#include "base/context.h"

namespace velkin::base {

// Runs the one-off `work` (a backup, a store copy) under a Context with the
// deadline `timeout` that an interrupt (SIGINT) or a termination (SIGTERM)
// cancels: the work stops at its next look at the Context and unwinds,
// removing what it made on the way. When a signal came and the work failed,
// the process then ends by that signal, as it would have without this;
// work that finished in spite of a late signal keeps its result. Otherwise
// the work's failure is rethrown unchanged. Call it before any other thread
// starts, so that none of them takes the signals first.
void run_interruptible(Context::Clock::duration timeout,
                       const std::function<void(const Context&)>& work);

}  // namespace velkin::base
