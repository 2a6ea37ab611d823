#include "enrollment/sync.h"

#include "base/errors.h"
#include "base/paths.h"
#include "config/enrollment.h"
#include "enrollment/identity.h"
#include "enrollment/profile.h"
#include "enrollment/request.h"
#include "enrollment/temp_file.h"

namespace velkin::enrollment {

Result Sync(const base::Context& ctx, const config::Enrollment& settings) {
  std::string url = settings.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  config::ValidateEnrollment(settings.category, url, settings.profile_path);
  if (url.empty() || settings.state_path.empty()) {
    throw base::Error("App enrollment is not configured");
  }
  const std::string& category = settings.category;
  // A start killed while writing leaves its temporary, which may hold the
  // token; nothing else would ever remove it.
  const std::string state_name = settings.state_path.substr(settings.state_path.rfind('/') + 1);
  TempFile::sweep(base::dir_path(settings.state_path), {state_name, state_name + ".status.json"});
  const Identity id = identity(ctx, category, url, settings.state_path);

  Answer answer = request(ctx, id, category, url, "GET", url + "/" + category + "/" + id.id);
  // The platform does not know this identity yet (404), or wants the
  // profile again: submit the current one.
  if (answer.error && answer.status != 404) std::rethrow_exception(answer.error);
  if (answer.error || answer.result.enrollment_status == "rejected") {
    answer = request(ctx, id, category, url, "POST", url,
                     profile(category, settings.profile_path, id.id));
  }
  if (answer.error) std::rethrow_exception(answer.error);
  writeJSON(settings.state_path + ".status.json", to_json(answer.result));
  return answer.result;
}

}  // namespace velkin::enrollment
