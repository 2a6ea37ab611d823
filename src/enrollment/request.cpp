/*
 * Performs one authenticated exchange with the enrollment service and turns every outcome into an
 * Answer instead of an exception. The reply passes, in order, through the transport, a size check,
 * the HTTP status and JSON decoding with parse_result. Last comes check, which matches the reply
 * to the identity and derives the SDK URL of an accepted enrollment.
 */
#include "enrollment/request.h"

#include <chrono>

#include "base/errors.h"
#include "base/url.h"
#include "base/uuid.h"
#include "net/http_client.h"

namespace velkin::enrollment {

namespace {

constexpr auto kTimeout = std::chrono::seconds(15);
constexpr std::size_t kMaxAnswerBytes = 4194304;

// Errors are carried as exception_ptr so the caller can rethrow them later.
std::exception_ptr failure(const std::string& text) {
  return std::make_exception_ptr(base::Error(text));
}

// The failure of a decoded answer, or null when it is acceptable. Fills in
// `sdk_url` for an accepted one.
std::exception_ptr check(Result& r, const Identity& identity, std::string_view category,
                         std::string_view url) {
  // The answer must echo this identity's id and the category, and carry a revision of at least 1.
  if (r.external_application_id != identity.id || r.application_category_code != category ||
      r.enrollment_revision < 1) {
    return failure("App enrollment response identity mismatch");
  }
  const std::string& status = r.enrollment_status;
  if (status != "pending" && status != "accepted" && status != "rejected") {
    return failure("invalid App enrollment status");
  }
  if (status == "accepted") {
    // For category game and integrated id U, sdkPath must be exactly /api/sdk/applications/game/U.
    const std::string expected =
        "/api/sdk/applications/" + std::string(category) + "/" + r.integrated_application_id;
    if (!base::parse_uuid(r.integrated_application_id) || r.sdk_path != expected) {
      return failure("invalid App SDK binding");
    }
    // The SDK lies on the enrollment service's own host, whatever its path.
    const auto base = base::parse_url(url);
    r.sdk_url = base->scheme + "://" + base->host + "/api/sdk/applications/" +
                std::string(category) + "/" + base::url_path_escape(r.integrated_application_id);
  }
  return nullptr;
}

}  // namespace

Answer request(const base::Context& ctx, const Identity& identity, std::string_view category,
               std::string_view url, std::string_view method, const std::string& target,
               std::string body) {
  net::ClientRequest req{std::string(method), target, {}, std::move(body)};
  req.headers.set("Authorization", "Bearer " + identity.token);
  req.headers.set("Content-Type", "application/json");
  net::ClientResponse got;
  try {
    got = net::Client(kTimeout).send(ctx, req, kMaxAnswerBytes);
  } catch (...) {
    // The reason may name the host or carry the library's words; the
    // cycle's message is fixed.
    return {0, {}, failure("App enrollment transport failed")};
  }
  Answer answer{got.status, {}, nullptr};
  // Truncation is checked before the status, so an oversized error reply reports its size rather
  // than its status code.
  if (got.body_truncated) {
    answer.error = failure("App enrollment response too large or unreadable");
  } else if (got.status < 200 || got.status > 299) {
    answer.error = failure("App enrollment HTTP " + std::to_string(got.status));
  } else if (auto decoded = parse_result(got.body)) {
    answer.result = std::move(*decoded);
    // A decoded answer that fails check still keeps its result alongside the error.
    answer.error = check(answer.result, identity, category, url);
  } else {
    answer.error = failure("invalid App enrollment response");
  }
  return answer;
}

}  // namespace velkin::enrollment
