// The App's outbox as callers read it: one event, a retry of a failed one,
// and the counts per state of what is still to send.

#include "app/service.h"

namespace velkin::app {

events::Record Service::Event(const base::Context& ctx, std::string_view event_id) const {
  return events::Get(ctx, *db, app.id, event_id);
}

void Service::RetryEvent(const base::Context& ctx, std::string_view event_id) const {
  events::Retry(ctx, *db, app.id, event_id);
}

SyncStatus Service::Sync(const base::Context& ctx) const {
  SyncStatus status;
  status.events = events::CountByState(
      ctx, *db, "SELECT state,COUNT(*) FROM events WHERE app_id=? GROUP BY state", {app.id});
  status.advertisements =
      events::CountByState(ctx, *db, "SELECT state,COUNT(*) FROM ad_reports GROUP BY state");
  return status;
}

}  // namespace velkin::app
