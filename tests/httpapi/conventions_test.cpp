/*
 * Unit-tests the shared HTTP conventions: Write and Error shape the JSON answer, businessError
 * maps exceptions to a status and code, read checks media type, body size and strict JSON before
 * decoding, and Match compares tokens. Body and Credential are decoded through static Field tables
 * and decode_record, the way routes declare records, so read is exercised on a nested record.
 * read_body builds a POST carrying the reader's two flags and returns the verdict, the decoded
 * record and the answer, and expect_refused checks a refusal including its headers.
 */
#include "httpapi/conventions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/business_errors.h"
#include "base/errors.h"
#include "base/json_decode.h"

namespace velkin::httpapi {
namespace {

using base::json::Field;
using base::json::Value;

// A small request record with a nested record, decoded the way the routes
// declare theirs.
struct Credential {
  std::string login_method;
  std::string code;
};

struct Body {
  std::string session_token;
  std::int64_t amount = 0;
  Credential credential;
};

// Each Field pairs a member name with a lambda that decodes into one member; decode_record matches
// names against the table, and InvalidBodies shows unlisted names are refused.
void decode(const Value& v, Credential& out) {
  static const Field<Credential> fields[] = {
      {"loginMethod", [](const Value& v, Credential& o) { decode(v, o.login_method); }},
      {"code", [](const Value& v, Credential& o) { decode(v, o.code); }},
  };
  base::json::decode_record<Credential>(v, out, fields);
}

// credential recurses into the Credential decoder, so case-insensitive names and the refusal of
// unknown members apply one level down too.
void decode(const Value& v, Body& out) {
  static const Field<Body> fields[] = {
      {"sessionToken", [](const Value& v, Body& o) { decode(v, o.session_token); }},
      {"amount", [](const Value& v, Body& o) { decode(v, o.amount); }},
      {"credential", [](const Value& v, Body& o) { decode(v, o.credential); }},
  };
  base::json::decode_record<Body>(v, out, fields);
}

// values() returns every value of a header, so a leftover duplicate Content-Type or Cache-Control
// would fail these checks.
void expect_json_headers(const Response& r) {
  EXPECT_EQ(r.headers.values("Content-Type"),
            std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(r.headers.values("Cache-Control"), std::vector<std::string>{"no-store"});
}

std::string error_body(const std::string& code) {
  return "{\"code\":\"" + code + "\"}\n";
}

// --- Write and Error -------------------------------------------------------

TEST(Write, ReplacesBothHeadersKeepsOthersAndEndsWithLineFeed) {
  // Headers arrive in mixed case and duplicated; Write must replace the lower-case content-type
  // and both Cache-Control values yet keep Retry-After.
  Response r;
  r.headers.add("content-type", "text/html");
  r.headers.add("Cache-Control", "max-age=60");
  r.headers.add("cache-control", "public");
  r.headers.set("Retry-After", "5");
  // Write appends the line feed; the body passed in has none.
  Write(r, 202, R"({"a":1})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"a\":1}\n");
  expect_json_headers(r);
  EXPECT_EQ(r.headers.values("Retry-After"), std::vector<std::string>{"5"});
}

TEST(Error, WritesOnlyTheCode) {
  Response r;
  Error(r, 400, "INVALID_REQUEST");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":\"INVALID_REQUEST\"}\n");
  expect_json_headers(r);
}

// --- businessError ---------------------------------------------------------

TEST(BusinessError, MapsEveryBusinessErrorPlainAndWrapped) {
  struct Case {
    const base::BusinessError* error;
    int status;
    std::string code;
    std::optional<std::string> retry_after;
  };
  const std::vector<Case> cases = {
      {&base::ErrMethodDisabled, 503, "LOGIN_METHOD_DISABLED", std::nullopt},
      {&base::ErrWechatUnavailable, 502, "LOGIN_PROVIDER_UNAVAILABLE", std::nullopt},
      {&base::ErrTapTapUnavailable, 502, "LOGIN_PROVIDER_UNAVAILABLE", std::nullopt},
      {&base::ErrAccountInactive, 403, "ACCOUNT_INACTIVE", std::nullopt},
      {&base::ErrInvalidCredentials, 401, "INVALID_CREDENTIALS", std::nullopt},
      {&base::ErrLoginNameTaken, 409, "LOGIN_NAME_TAKEN", std::nullopt},
      {&base::ErrAuthRateLimited, 429, "AUTH_RATE_LIMIT", "60"},
      {&base::ErrPasswordBusy, 503, "AUTH_BUSY", "1"},
      {&base::ErrInvalidRequest, 400, "INVALID_REQUEST", std::nullopt},
      {&base::ErrConflict, 409, "CONFLICT", std::nullopt},
      {&base::ErrNotFound, 404, "NOT_FOUND", std::nullopt},
      {&base::ErrInvalidSession, 401, "INVALID_SESSION", std::nullopt},
      {&base::ErrBacklogFull, 429, "BACKLOG_FULL", std::nullopt},
  };
  base::Incidents incidents;
  for (const auto& c : cases) {
    // Each error is tested as thrown and inside two WrappedError layers, so the mapping must
    // unwrap nested exception_ptrs to reach the BusinessError.
    const auto plain = std::make_exception_ptr(*c.error);
    const auto wrapped = std::make_exception_ptr(
        base::WrappedError("outer", std::make_exception_ptr(base::WrappedError("inner", plain))));
    for (const auto& error : {plain, wrapped}) {
      Response r;
      businessError(r, error, incidents);
      EXPECT_EQ(r.status, c.status) << c.code;
      EXPECT_EQ(r.body, error_body(c.code));
      expect_json_headers(r);
      // Only AUTH_RATE_LIMIT (60) and AUTH_BUSY (1) carry Retry-After; for the rest get() must
      // return nullopt.
      EXPECT_EQ(r.headers.get("Retry-After"), c.retry_after) << c.code;
    }
  }
  // Answered errors are no incidents.
  EXPECT_TRUE(incidents.counts().empty());
}

TEST(BusinessError, AnythingElseIsStorageUnavailable) {
  // Anything outside the table, including a BusinessError with an unlisted code and a thrown int,
  // becomes 503 STORAGE_UNAVAILABLE with no Retry-After.
  const std::vector<std::exception_ptr> errors = {
      std::make_exception_ptr(std::runtime_error("database is locked")),
      std::make_exception_ptr(base::Error("sqlite: disk I/O error")),
      std::make_exception_ptr(base::ContextError(base::ContextError::Kind::Canceled)),
      std::make_exception_ptr(base::WrappedError(
          "tx", std::make_exception_ptr(std::runtime_error("connection reset")))),
      std::make_exception_ptr(base::BusinessError("other", "some other business error")),
      std::make_exception_ptr(42),
  };
  base::Incidents incidents;
  for (const auto& error : errors) {
    Response r;
    businessError(r, error, incidents);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, error_body("STORAGE_UNAVAILABLE"));
    expect_json_headers(r);
    EXPECT_FALSE(r.headers.has("Retry-After"));
  }
  // Each fallback is counted and kept, with its text for the error log.
  EXPECT_EQ(incidents.counts().at("http.fallback"), errors.size());
  const auto latest = incidents.latest();
  ASSERT_EQ(latest.size(), errors.size());
  // Incidents keep texts in the order thrown; a thrown value that is no exception, such as 42, is
  // logged as unknown error.
  EXPECT_EQ(latest.front().text, "database is locked");
  EXPECT_EQ(latest.back().text, "unknown error");
}

// --- read ------------------------------------------------------------------

struct Outcome {
  bool accepted;
  Body body;
  Response response;
};

// content_type nullopt omits the header, while an empty string sends an empty one; over_limit and
// read_failed set what the body reader reported.
Outcome read_body(std::optional<std::string> content_type, std::string body,
                  bool over_limit = false, bool read_failed = false) {
  Request request;
  request.method = "POST";
  if (content_type) request.headers.add("Content-Type", *content_type);
  request.body = std::move(body);
  request.body_over_limit = over_limit;
  request.body_read_failed = read_failed;
  Outcome out;
  out.accepted = read(request, out.response, out.body);
  return out;
}

void expect_refused(const Outcome& o, int status, const std::string& code,
                    const std::string& label) {
  EXPECT_FALSE(o.accepted) << label;
  EXPECT_EQ(o.response.status, status) << label;
  EXPECT_EQ(o.response.body, error_body(code)) << label;
  expect_json_headers(o.response);
}

const std::string kToken = R"({"sessionToken":"t1"})";

TEST(Read, MediaType) {
  // Matching ignores case and surrounding spaces and allows a charset parameter and a trailing
  // semicolon; a missing or empty header, other types, a parameter without value, a repeated
  // charset, wildcards and a bare "json" are all 415 JSON_REQUIRED.
  for (const char* type : {"application/json", "Application/JSON; charset=latin1",
                           "application/json;charset=utf-8;", " application/json "}) {
    auto o = read_body(type, kToken);
    EXPECT_TRUE(o.accepted) << type;
    EXPECT_EQ(o.body.session_token, "t1") << type;
  }
  for (std::optional<std::string> type :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("text/json"),
        std::optional<std::string>("application/json-patch+json"),
        std::optional<std::string>("application/json; charset"),
        std::optional<std::string>("application/json; charset=a; charset=b"),
        std::optional<std::string>("application/*"), std::optional<std::string>("json")}) {
    expect_refused(read_body(type, kToken), 415, "JSON_REQUIRED", type.value_or("(missing)"));
  }
}

TEST(Read, AcceptedBodies) {
  struct Case {
    std::string body;
    std::string session_token;
    std::int64_t amount;
    std::string login_method;
  };
  // White space around the value is allowed; null members and a top-level null keep the defaults,
  // and INT64_MAX is the largest amount accepted.
  const std::vector<Case> cases = {
      {kToken + "  \n\r\n\t ", "t1", 0, ""},
      {"\n " + kToken, "t1", 0, ""},
      // Names match exactly first, then without regard to case, nested too.
      {R"({"SessionToken":"t2"})", "t2", 0, ""},
      {R"({"SESSIONTOKEN":"t3","AMOUNT":-7})", "t3", -7, ""},
      {R"({"Credential":{"LOGINMETHOD":"wechat"}})", "", 0, "wechat"},
      {R"({"sessionToken":null,"amount":9223372036854775807})", "", INT64_MAX, ""},
      {R"({})", "", 0, ""},
      {"null", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto o = read_body("application/json", c.body);
    ASSERT_TRUE(o.accepted) << c.body;
    EXPECT_EQ(o.body.session_token, c.session_token) << c.body;
    EXPECT_EQ(o.body.amount, c.amount) << c.body;
    EXPECT_EQ(o.body.credential.login_method, c.login_method) << c.body;
    EXPECT_TRUE(o.response.body.empty()) << c.body;
  }
}

TEST(Read, InvalidBodies) {
  // All are INVALID_JSON: an empty or blank body, a second value or trailing text, truncation,
  // unknown members even nested, wrong types, fractions, exponents, one past INT64_MAX, non-object
  // tops, and bytes before the opening brace.
  for (const char* body : {
           "",
           " \n ",
           R"({"sessionToken":"a"}{"sessionToken":"b"})",
           R"({"sessionToken":"a"} {})",
           R"({"sessionToken":"a"} x)",
           R"({"sessionToken":"a"},)",
           R"({"sessionToken":"a")",
           R"({"sessionToken":})",
           R"({"sessionToken":"a","extra":1})",
           R"({"credential":{"loginMethod":"password","extra":1}})",
           R"({"sessionToken":1})",
           R"({"amount":"1"})",
           R"({"amount":1.5})",
           R"({"amount":1e3})",
           R"({"amount":9223372036854775808})",
           R"({"credential":"x"})",
           R"([])",
           R"("t")",
           "\xEF\xBB\xBF{}",
       }) {
    expect_refused(read_body("application/json", body), 400, "INVALID_JSON", body);
  }
}

TEST(Read, BodyLimit) {
  const std::size_t limit = kBodyLimit;
  // {"sessionToken":"aaa…"} with the given total size.
  auto object = [](std::size_t size) {
    const std::string head = R"({"sessionToken":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    std::string label;
    std::string body;
    bool over_limit;
    int status;  // 200: accepted
  };
  // Note the contrast: a top-level string closing on the limit's last byte, then a space, is 413,
  // while an object closing there and followed by one space is 400; filler past the limit after a
  // small complete object, or a syntax error before the limit, is also 400.
  const std::vector<Case> cases = {
      {"complete object of exactly the limit", object(limit), false, 200},
      {"object cut off by the limit", object(limit + 1), false, 413},
      {"cut off, reported by the reader", object(limit + 1).substr(0, limit), true, 413},
      {"only white space up to the limit", std::string(limit, ' ') + "{}", false, 413},
      {"number running past the limit", std::string(limit + 1, '7'), false, 413},
      {"string ending at the limit", "\"" + std::string(limit - 2, 'a') + "\" ", false, 413},
      {"object ending at the limit, then a space", object(limit) + " ", false, 400},
      {"small object, filler beyond the limit", kToken + std::string(limit + 10, ' '), false, 400},
      {"small object, rest not read", kToken + std::string(100, ' '), true, 400},
      {"syntax error before the limit", "x" + std::string(limit + 10, ' '), false, 400},
  };
  for (const auto& c : cases) {
    auto o = read_body("application/json", c.body, c.over_limit);
    if (c.status == 200) {
      EXPECT_TRUE(o.accepted) << c.label;
    } else {
      // 413 maps to BODY_TOO_LARGE, any other refusal to INVALID_JSON.
      expect_refused(o, c.status, c.status == 413 ? "BODY_TOO_LARGE" : "INVALID_JSON", c.label);
    }
  }
}

TEST(Read, BrokenOffBodyIsNeverAccepted) {
  // A reported read failure refuses the body even when the bytes read form a complete value.
  expect_refused(read_body("application/json", kToken, false, true), 400, "INVALID_JSON",
                 "complete value");
  expect_refused(read_body("application/json", R"({"sessionTo)", false, true), 400, "INVALID_JSON",
                 "partial value");
}

// --- Match -----------------------------------------------------------------

TEST(Match, TruthTable) {
  struct Case {
    std::string presented, expected;
    bool match;
  };
  // Match needs equal length and equal bytes: a case difference, a trailing space or a shorter
  // prefix fail, embedded NUL bytes are compared, and an empty side never matches, not even
  // against another empty string.
  const std::vector<Case> cases = {
      {"", "", false},
      {"token", "", false},
      {"", "token", false},
      {"app-token-0001", "app-token-0002", false},
      {"App-token-0001", "app-token-0001", false},
      {"app-token-0001", "app-token-0001 ", false},
      {"app-token-0001", "app-token-000", false},
      {"app-token-0001", "app-token-0001", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.presented, c.expected), c.match)
        << "'" << c.presented << "' vs '" << c.expected << "'";
  }
}

}  // namespace
}  // namespace velkin::httpapi
