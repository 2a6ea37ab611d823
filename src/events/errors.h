#pragma once

#include "base/errors.h"

namespace velkin::events {

// Business errors shared by every operation of the services. Each is one
// process-wide value compared by code (`==` or base::is), also when wrapped.
// They are initialised dynamically: do not read them from other static
// initialisers. Immutable, so safe to share between threads.
extern const base::BusinessError ErrInvalidRequest;
extern const base::BusinessError ErrConflict;
extern const base::BusinessError ErrNotFound;
extern const base::BusinessError ErrBacklogFull;

}  // namespace velkin::events
