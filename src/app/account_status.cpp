/*
 * Writes an AccountStatus to the JSON writer as one object of user ID, state and session epoch.
 */
#include "app/account_status.h"

namespace velkin::app {

void write_json(base::json::Writer& w, const AccountStatus& status) {
  w.begin_object()
      .member("appUserId", status.app_user_id)
      .member("state", status.state)
      .member("sessionEpoch", status.session_epoch)
      .end_object();
}

}  // namespace velkin::app
