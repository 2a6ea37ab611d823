#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkin::base::json {
namespace {

struct TextCase {
  std::string input;
  std::string want;
};

std::string encoded(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(JsonString, EscapesExactlyLikeTheReferenceEncoder) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      // U+2027 and U+202A are neighbours that stay raw.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.input), c.want) << c.want;
}

TEST(JsonString, ReplacesEachInvalidByteWithOneReplacementCharacter) {
  const std::vector<TextCase> cases = {
      {"\xFF", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"a\xFE"
       "b",
       R"("a\ufffdb")"},
      // Truncated sequences: each remaining byte stands alone.
      {"\xC3", R"("\ufffd")"},
      {"\xC3(", R"("\ufffd(")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82x\xC3\xA9", "\"\\ufffd\\ufffdx\xC3\xA9\""},
      // Overlong forms.
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // UTF-16 surrogate U+D800.
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // The largest valid forms stay raw.
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.input), c.want) << c.want;
}

TEST(JsonString, KeysAreEscapedLikeValues) {
  Writer w;
  w.begin_object().member("<k>\xFF", "v").end_object();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e\ufffd":"v"})");
}

TEST(JsonNumber, IntegersAreWrittenInFull) {
  Writer w;
  w.begin_array()
      .number(std::numeric_limits<std::int64_t>::min())
      .number(std::numeric_limits<std::int64_t>::max())
      .number(std::int64_t{0})
      .number(std::int64_t{-7})
      .end_array();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0,-7]");
}

TEST(JsonNumber, DoublesUseTheShortestRoundTripForm) {
  struct Case {
    double input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      // Plain notation up to below 1e21, with zeros after the shortest digits.
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {3.000000000000001e20, "300000000000000100000"},
      {9.999999999999999e20, "999999999999999900000"},
      {-1.2345678901234568e20, "-123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Plain from 1e-6, exponent below with one-digit exponents unpadded.
      {0.000001, "0.000001"},
      {0.000001234, "0.000001234"},
      {0.000025, "0.000025"},
      {0.0000001, "1e-7"},
      {-0.0000001, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.23456789e-7, "1.23456789e-7"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.input), c.want) << c.want;
    Writer w;
    w.number(c.input);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonNumber, NonFiniteDoublesAreRefused) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(format_double(d), std::invalid_argument);
    Writer w;
    EXPECT_THROW(w.number(d), std::invalid_argument);
  }
}

TEST(JsonTime, Rfc3339InUtcWithTrimmedFraction) {
  using namespace std::chrono;
  struct Case {
    std::int64_t nanos;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {123'000'000, "1970-01-01T00:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'500'000'000, "1969-12-31T23:59:58.5Z"},
      {1709210096'120000000, "2024-02-29T12:34:56.12Z"},
      {951782400'000000000, "2000-02-29T00:00:00Z"},
      {-2208988800'000000000, "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(c.nanos))};
    EXPECT_EQ(format_time(t), c.want);
    Writer w;
    w.time(t);
    EXPECT_EQ(w.str(), "\"" + c.want + "\"");
  }
}

TEST(JsonTime, FromUnixMillis) {
  struct Case {
    std::int64_t millis;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1500, "1970-01-01T00:00:01.5Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1709210096123, "2024-02-29T12:34:56.123Z"},
      {1709210096100, "2024-02-29T12:34:56.1Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time_millis(c.millis), c.want);
    Writer w;
    w.time_millis(c.millis);
    EXPECT_EQ(w.str(), "\"" + c.want + "\"");
  }
}

TEST(JsonTime, YearsWithoutFourDigitsAreRefused) {
  for (std::int64_t ms :
       {std::int64_t{253402300800000}, std::int64_t{-62167219200001},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_THROW(format_time_millis(ms), std::invalid_argument) << ms;
  }
}

TEST(JsonWriter, NestedContainersGetCommasOnlyBetweenElements) {
  Writer w;
  w.begin_object()
      .member("a", 1)
      .key("b")
      .begin_array()
      .number(std::int64_t{1})
      .string("x")
      .boolean(true)
      .boolean(false)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .begin_array()
      .begin_array()
      .end_array()
      .number(2.5)
      .end_array()
      .end_array()
      .key("c")
      .begin_object()
      .key("d")
      .begin_object()
      .end_object()
      .member("e", true)
      .member("f", std::int64_t{-3})
      .member("g", std::string_view("s"))
      .end_object()
      .key("h")
      .null()
      .end_object();
  EXPECT_EQ(
      w.str(),
      R"({"a":1,"b":[1,"x",true,false,null,{},[],[[],2.5]],"c":{"d":{},"e":true,"f":-3,"g":"s"},"h":null})");
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(Writer().string("<").str(), R"("\u003c")");
  EXPECT_EQ(Writer().null().str(), "null");
  EXPECT_EQ(Writer().begin_object().end_object().str(), "{}");
  EXPECT_EQ(Writer().begin_array().end_array().str(), "[]");
}

TEST(JsonWriter, RawIsInsertedAsOneValue) {
  Writer w;
  w.begin_array().raw(R"({"x":1})").raw("2").number(std::int64_t{3}).end_array();
  EXPECT_EQ(w.str(), R"([{"x":1},2,3])");

  Writer m;
  m.begin_object().member("a", 1).key("result").raw(R"([true])").member("z", "<").end_object();
  EXPECT_EQ(m.str(), R"({"a":1,"result":[true],"z":"\u003c"})");
}

TEST(JsonWriter, TakeHandsOverTheText) {
  Writer w;
  w.begin_array().number(std::int64_t{1}).end_array();
  EXPECT_EQ(w.take(), "[1]");
}

}  // namespace
}  // namespace velkin::base::json
