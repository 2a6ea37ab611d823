// The App's business events as callers read them: one event and a retry of
// a failed one.

#include "app/service.h"

namespace velkin::app {

events::Record Service::Event(const base::Context& ctx, std::string_view event_id) const {
  return events::Get(ctx, *db, app.id, event_id);
}

void Service::RetryEvent(const base::Context& ctx, std::string_view event_id) const {
  events::Retry(ctx, *db, app.id, event_id);
}

}  // namespace velkin::app
