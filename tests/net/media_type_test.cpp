#include "net/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velkin::net {
namespace {

using Params = std::map<std::string, std::string>;

TEST(ParseMediaType, AcceptedValues) {
  struct Case {
    std::string input;
    std::string type;
    Params params;
  };
  const std::vector<Case> cases = {
      {"application/json", "application/json", {}},
      // The type is lower-cased, parameter names too; values are kept.
      {"Application/JSON; charset=latin1", "application/json", {{"charset", "latin1"}}},
      {"text/html; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"text/json", "text/json", {}},
      {"application/json-patch+json", "application/json-patch+json", {}},
      {"*/*", "*/*", {}},
      // A single token (Content-Disposition style) is a type as well.
      {"attachment", "attachment", {}},
      // White space around the type, the separators and "=".
      {"  application/json  ;  charset = utf-8  ", "application/json", {{"charset", "utf-8"}}},
      {"application/json;\tcharset=utf-8", "application/json", {{"charset", "utf-8"}}},
      {"a/b;x=1;y=2", "a/b", {{"x", "1"}, {"y", "2"}}},
      // Trailing semicolons, with or without white space.
      {"application/json;", "application/json", {}},
      {"application/json ; ", "application/json", {}},
      {"application/json; charset=utf-8;", "application/json", {{"charset", "utf-8"}}},
      // Quoted values: quotes removed, escapes of special characters resolved.
      {"a/b; x=\"utf-8\"", "a/b", {{"x", "utf-8"}}},
      {"a/b; x=\"\"", "a/b", {{"x", ""}}},
      {"a/b; x=\"one two; three\"", "a/b", {{"x", "one two; three"}}},
      {R"(a/b; x="say \"hi\" \\o/")", "a/b", {{"x", R"(say "hi" \o/)"}}},
      {R"(a/b; x="p\;q\=r")", "a/b", {{"x", "p;q=r"}}},
      // Before an ordinary character the backslash stays.
      {R"(a/b; x="C:\dev\go")", "a/b", {{"x", R"(C:\dev\go)"}}},
      {R"(a/b; x="end\\")", "a/b", {{"x", R"(end\)"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_media_type(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->type, c.type) << c.input;
    EXPECT_EQ(parsed->params, c.params) << c.input;
  }
}

TEST(ParseMediaType, RefusedValues) {
  for (const char* input : {
           "",
           "   ",
           "application/",
           "/json",
           "application/json/x",
           "application json",
           "application/json, text/plain",
           "appli\"cation/json",
           // A parameter without a value, name or "=".
           "application/json; charset",
           "application/json; charset=",
           "application/json; charset= ;",
           "application/json; =utf-8",
           "application/json;;",
           "application/json; ;",
           // Duplicate names, compared without regard to case.
           "application/json; charset=utf-8; charset=latin1",
           "application/json; charset=utf-8; CHARSET=latin1",
           // Text after a value, or a broken quoted value.
           "application/json; charset=utf-8 x",
           "application/json; charset=utf-8,latin1",
           "application/json charset=utf-8",
           "a/b; x=\"open",
           "a/b; x=\"line\r\nbreak\"",
           "a/b; x=\"escaped end\\\"",
       }) {
    EXPECT_FALSE(parse_media_type(input).has_value()) << input;
  }
}

}  // namespace
}  // namespace velkin::net
