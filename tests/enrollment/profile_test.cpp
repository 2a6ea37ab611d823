/*
 * Tests profile(), which reads an App backend profile file and returns compact JSON. Top-level
 * keys are sorted, applicationCategoryCode and externalApplicationId are set from its arguments,
 * and other values stay as written. Faults throw fixed messages, read through error_of, which
 * gives "no error" when nothing throws.
 */
#include "enrollment/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/temp_dir.h"

namespace velkin::enrollment {
namespace {

using velkin::testing::error_of;

constexpr char kId[] = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kRequired[] = R"("subject":1,"applicationChannelCode":2,"submission":3)";

// A profile file of exactly `size` bytes: the required members padded with
// white space.
std::string sized(std::size_t size) {
  // `size` must be at least the bare object's length; a smaller one makes the unsigned subtraction
  // wrap, and insert then throws std::length_error.
  std::string text = std::string("{") + kRequired + "}";
  // Spaces go right after the brace, so the text stays one valid object; sized(65536), for
  // example, is exactly 65536 bytes.
  text.insert(1, size - text.size(), ' ');
  return text;
}

TEST(Profile, SetsItsMembersSortsKeysAndKeepsValuesAsWritten) {
  velkin::testing::TempDir dir;
  struct Case {
    std::string file;
    std::string out;  // with ID for the identity's ID
  };
  const std::string ids = R"("applicationCategoryCode":"games",)";
  // Forged category and ID members are overwritten. Only top-level keys are sorted: the nested
  // object keeps "b" before "a", and 2.50 and 1e3 keep their spelling.
  const std::vector<Case> cases = {
      {R"({"submission" : { "b" : [1, 2.50, 1e3] , "a":"x" },"subject":null,)"
       R"("applicationChannelCode":"c", "externalApplicationId":"forged",)"
       R"("applicationCategoryCode":"other"})",
       R"({"applicationCategoryCode":"games","applicationChannelCode":"c",)"
       R"("externalApplicationId":"ID","subject":null,"submission":{"b":[1,2.50,1e3],"a":"x"}})"},
      // Strings keep their escapes; "<", ">", "&" and U+2028 are escaped.
      {"{\"subject\":\"<a & b>\\u0041\\n\\\"\xE2\x80\xA8\",\"applicationChannelCode\":0,"
       "\"submission\":true,\"z\":\"}\",\"a<\":[]}",
       "{\"a\\u003c\":[],\"applicationCategoryCode\":\"games\",\"applicationChannelCode\":0,"
       "\"externalApplicationId\":\"ID\",\"subject\":\"\\u003ca \\u0026 "
       "b\\u003e\\u0041\\n\\\"\\u2028\",\"submission\":true,\"z\":\"}\"}"},
      // Of a repeated member the last counts.
      {std::string("{") + kRequired + R"(,"subject":"again"})",
       R"({"applicationCategoryCode":"games","applicationChannelCode":2,)"
       R"("externalApplicationId":"ID","subject":"again","submission":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.write("p.json", c.file);
    std::string want = c.out;
    // Replaces the quoted placeholder, four characters with its quotes, by the quoted identity ID.
    want.replace(want.find("\"ID\""), 4, std::string("\"") + kId + "\"");
    EXPECT_EQ(profile("games", path, kId), want);
  }
}

TEST(Profile, FaultsHaveFixedMessages) {
  velkin::testing::TempDir dir;
  const std::string too_large = "App profile exceeds 64KiB or cannot be read";
  const std::string not_object = "App backend profile must be a JSON object";
  struct Case {
    std::string name;
    std::string file;  // written to p.json
    std::string error;
  };
  // The 64KiB limit is inclusive: 65536 bytes load and 65537 do not. Anything but one lone object,
  // trailing text and an empty file included, gets the same message.
  const std::vector<Case> cases = {
      {"65536 bytes", sized(65536), "no error"},
      {"65537 bytes", sized(65537), too_large},
      {"not JSON", "subject", not_object},
      {"null", "null", not_object},
      {"array", "[1]", not_object},
      {"text after it", std::string("{") + kRequired + "} {}", not_object},
      {"empty", "", not_object},
      {"no subject", R"({"applicationChannelCode":1})", "App backend profile is missing subject"},
      {"no channel", R"({"subject":1,"submission":1})",
       "App backend profile is missing applicationChannelCode"},
      {"no submission", R"({"subject":1,"applicationChannelCode":1})",
       "App backend profile is missing submission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("p.json", c.file);
    EXPECT_EQ(error_of([&] { profile("games", path, kId); }), c.error);
  }
  // A missing file has its own message, while a folder at the path gets the too-large message,
  // like any file that cannot be read.
  EXPECT_EQ(error_of([&] { profile("games", dir.file("missing.json"), kId); }),
            "App backend profile is unavailable");
  EXPECT_EQ(error_of([&] { profile("games", dir.path(), kId); }), too_large);
}

}  // namespace
}  // namespace velkin::enrollment
