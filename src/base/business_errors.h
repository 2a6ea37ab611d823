#pragma once

#include "base/errors.h"

// Every business error of the services, one row each: the error's name, its
// internal code (its identity), its fixed text, and how the HTTP interface
// answers it (status, wire code, Retry-After). The services throw these
// values, the event outbox included; httpapi::businessError answers with
// the row's answer. Each is one process-wide value compared by code (`==` or
// base::is), also when wrapped. They are initialised dynamically: do not read
// them from other static initialisers. Immutable, so safe to share between
// threads. The codes are internal identities; the texts reach callers of the
// services and must not change.
namespace velkin::base {

inline const BusinessError ErrMethodDisabled{
    "method_disabled", "login method is not enabled", {503, "LOGIN_METHOD_DISABLED", ""}};
inline const BusinessError ErrWechatUnavailable{
    "wechat_unavailable", "WeChat service unavailable", {502, "LOGIN_PROVIDER_UNAVAILABLE", ""}};
inline const BusinessError ErrTapTapUnavailable{
    "taptap_unavailable", "TapTap service unavailable", {502, "LOGIN_PROVIDER_UNAVAILABLE", ""}};
inline const BusinessError ErrAccountInactive{
    "account_inactive", "account disabled or deleted", {403, "ACCOUNT_INACTIVE", ""}};
inline const BusinessError ErrInvalidCredentials{
    "invalid_credentials", "invalid login name or password", {401, "INVALID_CREDENTIALS", ""}};
inline const BusinessError ErrLoginNameTaken{
    "login_name_taken", "login name already registered", {409, "LOGIN_NAME_TAKEN", ""}};
inline const BusinessError ErrAuthRateLimited{
    "auth_rate_limited", "authentication rate limited", {429, "AUTH_RATE_LIMIT", "60"}};
inline const BusinessError ErrPasswordBusy{
    "password_busy", "password computation busy", {503, "AUTH_BUSY", "1"}};
inline const BusinessError ErrInvalidRequest{
    "invalid_request", "invalid business request", {400, "INVALID_REQUEST", ""}};
inline const BusinessError ErrConflict{"conflict", "event content conflict", {409, "CONFLICT", ""}};
inline const BusinessError ErrNotFound{"not_found", "record not found", {404, "NOT_FOUND", ""}};
inline const BusinessError ErrInvalidSession{
    "invalid_session", "invalid App session", {401, "INVALID_SESSION", ""}};
inline const BusinessError ErrBacklogFull{
    "backlog_full", "event backlog limit reached", {429, "BACKLOG_FULL", ""}};

}  // namespace velkin::base
