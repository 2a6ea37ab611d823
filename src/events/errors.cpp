#include "events/errors.h"

namespace velkin::events {

// The codes are internal identities; the texts reach callers and must not change.
const base::BusinessError ErrInvalidRequest("invalid_request", "invalid business request");
const base::BusinessError ErrConflict("conflict", "event content conflict");
const base::BusinessError ErrNotFound("not_found", "record not found");
const base::BusinessError ErrBacklogFull("backlog_full", "event backlog limit reached");

}  // namespace velkin::events
