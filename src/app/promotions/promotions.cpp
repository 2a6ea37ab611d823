/*
 * Forwards each Promotions member to the same-named member of the Service it was built with,
 * passing the arguments unchanged and moving the event into Progress. It keeps no state beyond
 * that Service reference, so the locking, the serialisation of pulls and the errors described for
 * Promotions all come from the Service calls.
 */
#include "app/promotions/promotions.h"

#include <utility>

#include "app/claim.h"
#include "app/service.h"

namespace velkin::app {

void Promotions::PullCodes(const base::Context& ctx) {
  service_.PullCodes(ctx);
}

bool Promotions::pullDue() {
  return service_.pullDue();
}

void Promotions::RegisterCode(const base::Context& ctx, std::string_view code, bool enabled) const {
  service_.RegisterCode(ctx, code, enabled);
}

app::Claim Promotions::Claim(const base::Context& ctx, std::string_view claim_id) const {
  return service_.Claim(ctx, claim_id);
}

app::Claim Promotions::Reserve(const base::Context& ctx, std::string_view app_user_id,
                               std::string_view code, std::string_view idempotency_key) const {
  return service_.Reserve(ctx, app_user_id, code, idempotency_key);
}

app::Claim Promotions::Confirm(const base::Context& ctx, std::string_view claim_id) const {
  return service_.Confirm(ctx, claim_id);
}

events::Record Promotions::Progress(const base::Context& ctx, events::Event event) const {
  return service_.Progress(ctx, std::move(event));
}

events::Record Promotions::Event(const base::Context& ctx, std::string_view event_id) const {
  return service_.Event(ctx, event_id);
}

void Promotions::RetryEvent(const base::Context& ctx, std::string_view event_id) const {
  service_.RetryEvent(ctx, event_id);
}

}  // namespace velkin::app
