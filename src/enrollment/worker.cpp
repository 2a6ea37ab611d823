/*
 * Runs Sync in a loop until the context ends, logging every failed cycle and a successful one only
 * when its status, revision or integrated ID differs from the last one logged; cycles follow a
 * steady-clock schedule that does not drift with each cycle's own length.
 */
#include "enrollment/worker.h"

#include <exception>
#include <optional>
#include <string>

#include "base/errors.h"
#include "enrollment/sync.h"

namespace velkin::enrollment {

void Run(const base::Context& ctx, const config::Enrollment& settings, const base::Logger& log,
         std::chrono::steady_clock::duration interval) {
  if (settings.url.empty()) return;
  // Empty until the first successful cycle, so that cycle is always logged; afterwards holds the
  // key built below, e.g. "accepted:3:" when no integrated ID is set.
  std::optional<std::string> last_logged;
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<Result> result;
    std::string error;
    try {
      result = Sync(ctx, settings);
    } catch (...) {
      error = base::describe(std::current_exception());
    }
    if (ctx.done()) return;  // a cycle cut short by shutdown is no failure
    if (!result) {
      log.warn("App enrollment synchronization failed", {{"error", error}});
    } else {
      const std::string status = result->enrollment_status + ":" +
                                 std::to_string(result->enrollment_revision) + ":" +
                                 result->integrated_application_id;
      if (status != last_logged) {
        log.info("App enrollment status",
                 {{"status", result->enrollment_status},
                  {"revision", result->enrollment_revision},
                  {"integratedApplicationId", result->integrated_application_id}});
        last_logged = status;
      }
    }
    // Ticks missed while a cycle ran are not made up.
    tick += interval;
    const auto now = std::chrono::steady_clock::now();
    // A cycle that ran past its tick starts the next one at once, and the schedule restarts from
    // now: with a 60 s interval and a 90 s cycle there is no wait, then 60 s.
    if (tick < now) tick = now;
    if (!ctx.sleep_for(tick - now)) return;
  }
}

}  // namespace velkin::enrollment
