#pragma once

#include "base/errors.h"

namespace velkin::app {

// Business errors of accounts and sessions. Each is one process-wide value
// compared by code (`==` or base::is), also when wrapped. They are
// initialised dynamically: do not read them from other static initialisers.
// Immutable, so safe to share between threads. The shared ones
// (ErrInvalidRequest, ErrConflict, ErrNotFound, ErrBacklogFull) live in
// events/errors.h.
extern const base::BusinessError ErrInvalidCredentials;
extern const base::BusinessError ErrLoginNameTaken;
extern const base::BusinessError ErrAuthRateLimited;
extern const base::BusinessError ErrPasswordBusy;
extern const base::BusinessError ErrAccountInactive;
extern const base::BusinessError ErrTapTapUnavailable;
extern const base::BusinessError ErrMethodDisabled;
extern const base::BusinessError ErrWechatUnavailable;
extern const base::BusinessError ErrInvalidSession;

}  // namespace velkin::app
