/*
 * Defines the account and session business errors declared in app/errors.h, each built once during
 * static initialisation from an internal code and the message callers see.
 */
#include "app/errors.h"

namespace velkin::app {

// The codes are internal identities; the texts reach callers and must not change.
const base::BusinessError ErrInvalidCredentials("invalid_credentials",
                                                "invalid login name or password");
const base::BusinessError ErrLoginNameTaken("login_name_taken", "login name already registered");
const base::BusinessError ErrAuthRateLimited("auth_rate_limited", "authentication rate limited");
const base::BusinessError ErrPasswordBusy("password_busy", "password computation busy");
// One error covers both disabled and deleted accounts, so its text does not tell a caller which of
// the two applies.
const base::BusinessError ErrAccountInactive("account_inactive", "account disabled or deleted");
// Each outside login platform has its own unavailable error, so a caller can tell which provider
// failed.
const base::BusinessError ErrTapTapUnavailable("taptap_unavailable", "TapTap service unavailable");
const base::BusinessError ErrMethodDisabled("method_disabled", "login method is not enabled");
const base::BusinessError ErrWechatUnavailable("wechat_unavailable", "WeChat service unavailable");
const base::BusinessError ErrInvalidSession("invalid_session", "invalid App session");

}  // namespace velkin::app
