#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::enrollment {

// The platform's answer about an enrollment, as the status file keeps it.
struct Result {
  std::string application_category_code;  // "applicationCategoryCode"
  std::string external_application_id;    // "externalApplicationId"
  std::string enrollment_status;          // "enrollmentStatus": pending, accepted, rejected
  std::int64_t enrollment_revision = 0;   // "enrollmentRevision"
  std::string integrated_application_id;  // "integratedApplicationId", left out when empty
  std::string feedback;                   // "feedback"
  std::string sdk_path;                   // "sdkPath", left out when empty
  std::string sdk_url;                    // "sdkUrl", set by us, left out when empty
};

// Compact JSON, members in the order above.
std::string to_json(const Result& result);

// Decodes an answer body; members it does not know, and "sdkUrl", are skipped. nullopt
// when the body is not one JSON value or a member has the wrong type.
std::optional<Result> parse_result(std::string_view body);

}  // namespace velkin::enrollment
