/*
 * Converts an enrollment Result to and from JSON. Decoding uses a static table of Field entries
 * that map each member name to a decoder for one Result member, and encoding writes members in a
 * fixed order.
 */
#include "enrollment/result.h"

#include "base/json_decode.h"
#include "base/json_writer.h"

namespace velkin::enrollment {

namespace {

using base::json::decode;
using base::json::Field;
using base::json::Value;

// Expands to one table entry whose lambda decodes the JSON value into the named Result member.
#define VELKIN_RESULT_FIELD(json, member)                        \
  Field<Result> {                                                \
    json, [](const Value& v, Result& o) { decode(v, o.member); } \
  }

}  // namespace

std::string to_json(const Result& r) {
  base::json::Writer w;
  w.begin_object()
      .member("applicationCategoryCode", r.application_category_code)
      .member("externalApplicationId", r.external_application_id)
      .member("enrollmentStatus", r.enrollment_status)
      .member("enrollmentRevision", r.enrollment_revision);
  // Optional members are omitted when empty, while feedback is always written.
  if (!r.integrated_application_id.empty()) {
    w.member("integratedApplicationId", r.integrated_application_id);
  }
  w.member("feedback", r.feedback);
  if (!r.sdk_path.empty()) w.member("sdkPath", r.sdk_path);
  if (!r.sdk_url.empty()) w.member("sdkUrl", r.sdk_url);
  w.end_object();
  return w.take();
}

std::optional<Result> parse_result(std::string_view body) {
  static const Field<Result> fields[] = {
      VELKIN_RESULT_FIELD("applicationCategoryCode", application_category_code),
      VELKIN_RESULT_FIELD("externalApplicationId", external_application_id),
      VELKIN_RESULT_FIELD("enrollmentStatus", enrollment_status),
      VELKIN_RESULT_FIELD("enrollmentRevision", enrollment_revision),
      VELKIN_RESULT_FIELD("integratedApplicationId", integrated_application_id),
      VELKIN_RESULT_FIELD("feedback", feedback),
      VELKIN_RESULT_FIELD("sdkPath", sdk_path),
  };  // "sdkUrl" is ours to set, never the platform's
  const auto value = base::json::parse_whole(body);
  // A syntax error and a field decode error both give nullopt, so callers see one kind of failure.
  if (!value) return std::nullopt;
  Result out;
  try {
    base::json::decode_record<Result>(*value, out, fields, true);
  } catch (const base::json::DecodeError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velkin::enrollment
