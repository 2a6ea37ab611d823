/*
 * Tests the JSON reader in two layers. parse_first turns the first JSON value of a text into a
 * Value tree and reports Ok, Incomplete or Invalid, along with the bytes used. The decode
 * functions then copy a Value into typed C++ targets and throw DecodeError on a type mismatch.
 * decode_record maps object members onto struct fields through a table of Field entries, matching
 * names exactly first and then by a case fold. Null leaves scalars and records untouched, but
 * clears optionals, vectors and maps.
 */
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace velkin::base::json {
namespace {

using Status = ParseResult::Status;

// The UTF-8 form of U+FFFD, expected wherever the parser replaces an unpaired surrogate or an
// invalid byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// Helper for valid input. A non-Ok status is flagged as a test failure, but the value is still
// returned, so callers read fields without checking the status themselves.
Value parse(std::string_view text) {
  ParseResult r = parse_first(text);
  EXPECT_EQ(r.status, Status::Ok) << text;
  return std::move(r.value);
}

// --- parse_first ---------------------------------------------------------

TEST(ParseFirst, CompleteValueReportsBytesUsedWithTrailingWhiteSpace) {
  struct Case {
    std::string input;
    std::size_t consumed;
  };
  // consumed counts the first value plus the white space after it, stopping before any other
  // character. So " {\"a\":1} \n\t x" uses 12 bytes: the leading space, seven for the object and
  // four white-space characters.
  const std::vector<Case> cases = {
      {"1", 1},
      {"1 ", 2},
      {"{\"a\":1}", 7},
      {" {\"a\":1} \n\t x", 12},
      {"[1,2] [3]", 6},
      {"\"s\"\"t\"", 3},
      {"true,", 4},
      {"null\r\n", 6},
      {"[1]]", 3},
      // A number ends where a character that cannot continue it begins.
      {"01", 1},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_first(c.input);
    EXPECT_EQ(r.status, Status::Ok) << c.input;
    EXPECT_EQ(r.consumed, c.consumed) << c.input;
  }
}

TEST(ParseFirst, InputEndingInsideAValueIsIncomplete) {
  // Incomplete means the text so far is a valid prefix that more bytes could finish. This includes
  // empty or all-space input, and text cut inside a container, string, escape, literal or number.
  for (std::string_view input :
       {"",     "   ", "\n",    "{",     "{\"a\"",   "{\"a\":",   "{\"a\":1",     "{\"a\":1,",
        "[1,2", "[1,", "\"abc", "\"a\\", "\"a\\u00", "\"\\ud83d", "tr",           "nul",
        "-",    "[-",  "1.",    "[1.",   "1e",       "1e+",       "{\"a\":1.5e-", "\"\xC3"}) {
    EXPECT_EQ(parse_first(input).status, Status::Incomplete) << input;
  }
}

TEST(ParseFirst, SyntaxErrorsAreInvalid) {
  // Invalid means no continuation can repair the text. The cases include comments, stray commas,
  // single quotes, unquoted keys, a leading plus or bare fraction, unknown escapes, raw control
  // bytes in strings and non-JSON bytes. [01] is invalid because a 1 cannot follow the 0 inside an
  // array, while 01 alone stops after the 0.
  for (std::string_view input :
       {"{\"a\":1,}", "[1,]",  "[,1]",        "// c\n1", "/* c */ 1", "[1 /* c */]",
        "[1 2]",      "{a:1}", "{\"a\" 1}",   "'x'",     "nulx",      "tru e",
        "[01]",       "+1",    ".5",          "1.x",     "[1.e3]",    "\"\\q\"",
        "\"a\x01\"",  "\xFF",  "[\"a\"\xFF]", "NaN",     "}",         "\"\\u12G4\""}) {
    EXPECT_EQ(parse_first(input).status, Status::Invalid) << input;
  }
}

TEST(ParseFirst, DepthBeyondTheLimitIsInvalid) {
  // The default limit admits 10000 levels. 10001 fails whether or not the brackets are closed, so
  // depth is checked while descending, not at the end of input. A second argument sets a smaller
  // limit: 2 allows [[1]] but refuses three levels of either arrays or objects.
  auto nested = [](std::size_t n, bool closed) {
    return std::string(n, '[') + (closed ? std::string(n, ']') : "");
  };
  EXPECT_EQ(parse_first(nested(10000, true)).status, Status::Ok);
  EXPECT_EQ(parse_first(nested(10001, true)).status, Status::Invalid);
  // Too deep is reported even before the end of input.
  EXPECT_EQ(parse_first(nested(10001, false)).status, Status::Invalid);
  EXPECT_EQ(parse_first(std::string(200000, '[')).status, Status::Invalid);

  EXPECT_EQ(parse_first("[[1]]", 2).status, Status::Ok);
  EXPECT_EQ(parse_first("[[[1]]]", 2).status, Status::Invalid);
  EXPECT_EQ(parse_first("{\"a\":{\"b\":[1]}}", 2).status, Status::Invalid);
}

TEST(ParseFirst, BuildsTheValueTree) {
  Value v = parse(R"({"a":[1,"x",true,false,null,{}],"b":{"c":[]}})");
  ASSERT_EQ(v.kind, Value::Kind::Object);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].key, "a");
  const Value& a = v.members[0].value;
  ASSERT_EQ(a.kind, Value::Kind::Array);
  ASSERT_EQ(a.items.size(), 6u);
  EXPECT_EQ(a.items[0].kind, Value::Kind::Number);
  EXPECT_EQ(a.items[1].kind, Value::Kind::String);
  EXPECT_EQ(a.items[1].text, "x");
  EXPECT_EQ(a.items[2].kind, Value::Kind::Bool);
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_FALSE(a.items[3].boolean);
  EXPECT_TRUE(a.items[4].is_null());
  EXPECT_EQ(a.items[5].kind, Value::Kind::Object);
  EXPECT_EQ(v.members[1].key, "b");
  ASSERT_EQ(v.members[1].value.members.size(), 1u);
  EXPECT_EQ(v.members[1].value.members[0].key, "c");
  EXPECT_EQ(v.members[1].value.members[0].value.kind, Value::Kind::Array);
}

// A number value keeps its source text rather than a converted value. Trailing zeros, -0, exponent
// forms and literals beyond any machine range all survive unchanged.
TEST(ParseFirst, NumbersKeepTheirLiteralText) {
  for (std::string_view literal :
       {"1.50", "-0", "1e3", "1E+3", "-12.5e-03", "0", "123456789012345678901234567890", "1e400"}) {
    Value v = parse(literal);
    EXPECT_EQ(v.kind, Value::Kind::Number);
    EXPECT_EQ(v.text, literal);
  }
  Value arr = parse("[1.50,-0]");
  ASSERT_EQ(arr.items.size(), 2u);
  EXPECT_EQ(arr.items[0].text, "1.50");
  EXPECT_EQ(arr.items[1].text, "-0");
}

TEST(ParseFirst, StringEscapesAreDecoded) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::string r = kReplacement;
  // Escapes decode to UTF-8, and a high and low surrogate pair forms one character. Each lone or
  // misordered surrogate becomes its own replacement. When one high surrogate follows another,
  // only the first is replaced and the second still pairs with the low one after it. An escaped
  // backslash stops the following u from starting an escape.
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      // Unpaired surrogates read as U+FFFD, each on its own.
      {R"("\ud800")", r},
      {R"("\ude00x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ude00\ud83d")", r + r},
      {R"("\ud83d\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {R"("a\\\ud800")", "a\\" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input).text, c.want) << c.input;

  Value obj = parse(R"({"\ud800k":1})");
  ASSERT_EQ(obj.members.size(), 1u);
  EXPECT_EQ(obj.members[0].key, r + "k");
}

TEST(ParseFirst, InvalidUtf8InStringsAndKeysBecomesOneReplacementPerByte) {
  const std::string r = kReplacement;
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\"a\xFF"
       "b\"",
       "a" + r + "b"},
      {"\"\xC3\"", r},
      {"\"\xE2\x82\"", r + r},
      {"\"\xC0\xAF\"", r + r},
      {"\"\xED\xA0\x80\"", r + r + r},
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
      {"\"\xC3\\u00a9\"", r + "\xC2\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input).text, c.want) << c.input;

  Value obj = parse("{\"k\xFF\":\"v\xFE\"}");
  ASSERT_EQ(obj.members.size(), 1u);
  EXPECT_EQ(obj.members[0].key, "k" + r);
  EXPECT_EQ(obj.members[0].value.text, "v" + r);
}

TEST(ParseFirst, DuplicateMembersAreKeptInOrder) {
  // Members stay in an ordered list, so duplicate and case-variant keys all survive. Merging or
  // choosing among them is left to the decoders.
  Value v = parse(R"({"a":1,"b":2,"a":3,"A":4})");
  ASSERT_EQ(v.members.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "2"}, {"a", "3"}, {"A", "4"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(v.members[i].key, want[i].first);
    EXPECT_EQ(v.members[i].value.text, want[i].second);
  }
}

TEST(OnlyWhitespace, AcceptsTheFourJsonSpaceCharactersOnly) {
  EXPECT_TRUE(only_whitespace(""));
  EXPECT_TRUE(only_whitespace(" \t\r\n"));
  for (std::string_view rest :
       {std::string_view("x"), std::string_view(" 1"), std::string_view("\v"),
        std::string_view("\f"), std::string_view("\xC2\xA0"), std::string_view("\0", 1)}) {
    EXPECT_FALSE(only_whitespace(rest)) << rest;
  }
}

// --- strict decoders -----------------------------------------------------

TEST(DecodeScalars, AcceptMatchingTypes) {
  std::string s;
  decode(parse(R"("h\u00e9")"), s);
  EXPECT_EQ(s, "h\xC3\xA9");

  bool b = false;
  decode(parse("true"), b);
  EXPECT_TRUE(b);

  std::optional<bool> ob;
  decode(parse("false"), ob);
  ASSERT_TRUE(ob.has_value());
  EXPECT_FALSE(*ob);
}

TEST(DecodeScalars, NullLeavesScalarsAndResetsOptionals) {
  Value null = parse("null");
  std::string s = "keep";
  std::int64_t i64 = 5;
  int i = 6;
  bool b = true;
  std::optional<bool> ob = true;
  decode(null, s);
  decode(null, i64);
  decode(null, i);
  decode(null, b);
  decode(null, ob);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i64, 5);
  EXPECT_EQ(i, 6);
  EXPECT_TRUE(b);
  EXPECT_FALSE(ob.has_value());
}

TEST(DecodeScalars, WrongTypesAreRefused) {
  std::string s = "keep";
  for (std::string_view t : {"1", "true", "[]", "{}"}) {
    // A refused value leaves the target unchanged, so s still holds "keep" after four failures. No
    // coercion happens between numbers, strings and booleans.
    EXPECT_THROW(decode(parse(t), s), DecodeError) << t;
  }
  EXPECT_EQ(s, "keep");
  bool b = false;
  for (std::string_view t : {"1", "\"true\"", "[]", "{}"}) {
    EXPECT_THROW(decode(parse(t), b), DecodeError) << t;
  }
  std::optional<bool> ob;
  EXPECT_THROW(decode(parse("0"), ob), DecodeError);
  EXPECT_FALSE(ob.has_value());
  std::int64_t n = 0;
  for (std::string_view t : {"\"1\"", "true", "[1]", "{}"}) {
    EXPECT_THROW(decode(parse(t), n), DecodeError) << t;
  }
}

TEST(DecodeIntegers, AcceptIntegerLiteralsThatFit) {
  struct Case {
    std::string literal;
    std::int64_t want;
  };
  // Only literals naming an integer inside the target's range decode, so both int64 extremes
  // succeed and -0 gives 0.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    std::int64_t n = 1;
    decode(parse(c.literal), n);
    EXPECT_EQ(n, c.want) << c.literal;
  }
  int i = 0;
  decode(parse("2147483647"), i);
  EXPECT_EQ(i, 2147483647);
  decode(parse("-2147483648"), i);
  EXPECT_EQ(i, -2147483647 - 1);
}

TEST(DecodeIntegers, RefuseNonIntegerLiteralsAndOverflow) {
  // Any fraction or exponent is refused, even 1.0 and 1e3 whose values are whole. Out-of-range
  // literals throw instead of wrapping, and both targets keep 7 after each failure.
  for (std::string_view literal : {"1.0", "1e3", "1E3", "1.5", "-0.0", "9223372036854775808",
                                   "-9223372036854775809", "123456789012345678901234567890"}) {
    std::int64_t n = 7;
    EXPECT_THROW(decode(parse(literal), n), DecodeError) << literal;
    EXPECT_EQ(n, 7);
    int i = 7;
    EXPECT_THROW(decode(parse(literal), i), DecodeError) << literal;
    EXPECT_EQ(i, 7);
  }
  // int has its own narrower range. One past 2147483647 or below -2147483648 throws, and so does
  // the int64 maximum that int64 itself accepts.
  for (std::string_view literal : {"2147483648", "-2147483649", "9223372036854775807"}) {
    int i = 7;
    EXPECT_THROW(decode(parse(literal), i), DecodeError) << literal;
    EXPECT_EQ(i, 7);
  }
}

TEST(DecodeVector, ReplacesContentsAndNullClears) {
  std::vector<std::int64_t> v = {1, 2, 3};
  // An array replaces the whole vector rather than merging by index, so [9] over {1, 2, 3} leaves
  // just {9}.
  decode(parse("[9]"), v);
  EXPECT_EQ(v, (std::vector<std::int64_t>{9}));
  decode(parse("[4,5,6,7]"), v);
  EXPECT_EQ(v, (std::vector<std::int64_t>{4, 5, 6, 7}));
  decode(parse("[]"), v);
  EXPECT_TRUE(v.empty());
  v = {1};
  decode(parse("null"), v);
  EXPECT_TRUE(v.empty());

  std::vector<std::string> s;
  EXPECT_THROW(decode(parse(R"(["a",1])"), s), DecodeError);
  EXPECT_THROW(decode(parse(R"({"a":"b"})"), s), DecodeError);
  EXPECT_THROW(decode(parse(R"("a")"), s), DecodeError);
}

TEST(DecodeMap, RepeatedKeysMergeWithAFreshElementPerKey) {
  std::map<std::string, std::vector<std::int64_t>> m = {{"old", {1}}, {"a", {7, 8, 9}}};
  // Keys missing from the text are kept. Each occurrence of a key decodes into a fresh default
  // element, so "a" ends as {4}, not {7, 8, 9}, {1, 2} or a merge of them.
  decode(parse(R"({"a":[1,2],"b":[3],"a":[4]})"), m);
  const std::map<std::string, std::vector<std::int64_t>> want = {
      {"old", {1}}, {"a", {4}}, {"b", {3}}};
  EXPECT_EQ(m, want);

  // A null element gives the element's zero value, not what stood there.
  std::map<std::string, std::string> s = {{"k", "before"}};
  decode(parse(R"({"k":null})"), s);
  EXPECT_EQ(s.at("k"), "");

  decode(parse("null"), s);
  EXPECT_TRUE(s.empty());

  EXPECT_THROW(decode(parse(R"({"k":1})"), s), DecodeError);
  EXPECT_THROW(decode(parse(R"(["k"])"), s), DecodeError);
}

// --- records -------------------------------------------------------------

struct Inner {
  std::int64_t size = 0;
};

struct Record {
  std::string name;
  std::string Name;  // a second field differing only in case
  std::int64_t keys = 0;
  bool enabled = false;
  Inner inner;
  std::vector<std::string> tags;
};

void decode_inner(const Value& v, Inner& out) {
  static const Field<Inner> fields[] = {
      {"size", [](const Value& x, Inner& o) { decode(x, o.size); }},
  };
  decode_record<Inner>(v, out, fields);
}

// Each entry pairs a member name with a lambda that writes one field, and the nested record
// delegates to its own decoder. Order matters: a case-insensitive match goes to the first declared
// field that folds equal, so name must precede Name.
const Field<Record> kRecordFields[] = {
    {"name", [](const Value& v, Record& o) { decode(v, o.name); }},
    {"Name", [](const Value& v, Record& o) { decode(v, o.Name); }},
    {"keys", [](const Value& v, Record& o) { decode(v, o.keys); }},
    {"enabled", [](const Value& v, Record& o) { decode(v, o.enabled); }},
    {"inner", [](const Value& v, Record& o) { decode_inner(v, o.inner); }},
    {"tags", [](const Value& v, Record& o) { decode(v, o.tags); }},
};

// Decodes into a copy of start and returns it, letting tests see which fields a document leaves as
// they were.
Record decode_text(std::string_view text, Record start = {}) {
  decode_record<Record>(parse(text), start, kRecordFields);
  return start;
}

TEST(DecodeRecord, ExactMatchIsPreferredOverCaseInsensitive) {
  Record r = decode_text(R"({"Name":"upper","name":"lower"})");
  EXPECT_EQ(r.name, "lower");
  EXPECT_EQ(r.Name, "upper");
  // Without an exact match the first declared field that folds equal wins.
  r = decode_text(R"({"NAME":"x"})");
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.Name, "");
}

TEST(DecodeRecord, MembersMatchIgnoringCase) {
  Record r = decode_text(R"({"ENABLED":true,"Keys":3,"tAgS":["a"]})");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.keys, 3);
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
}

TEST(DecodeRecord, LongSAndKelvinSignFoldToAsciiLetters) {
  // U+017F LATIN SMALL LETTER LONG S and U+212A KELVIN SIGN.
  Record r = decode_text(
      "{\"tag\xC5\xBF\":[\"x\"],\"\xE2\x84\xAA"
      "eys\":4}");
  EXPECT_EQ(r.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r.keys, 4);
  // Both characters fold to ASCII letters in member names, so "\xC5\xBFize" matches size.
  EXPECT_TRUE(name_folds_to("\xC5\xBFize", "size"));
  EXPECT_TRUE(
      name_folds_to("\xE2\x84\xAA"
                    "EYS",
                    "keys"));
}

TEST(DecodeRecord, NameFoldingTable) {
  struct Case {
    std::string member;
    std::string name;
    bool want;
  };
  // The fold compares whole names, so prefixes, extra letters and underscores do not match, and an
  // empty name matches only an empty one.
  const std::vector<Case> cases = {
      {"keys", "keys", true},
      {"KEYS", "keys", true},
      {"keys", "KeYs", true},
      {"key", "keys", false},
      {"keyss", "keys", false},
      {"", "", true},
      {"", "k", false},
      {"k", "", false},
      // Other non-ASCII letters never match ASCII ones.
      {"\xC3\xA9", "e", false},
      {"\xE2\x84\xAB", "a", false},  // U+212B ANGSTROM SIGN
      {"\xC5\xBF", "k", false},
      {"\xFF"
       "eys",
       "keys", false},
      {"_keys", "keys", false},
      {"k_ys", "keys", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_folds_to(c.member, c.name), c.want) << c.member << " / " << c.name;
  }
}

TEST(DecodeRecord, RepeatedMembersMergeAndNullLeavesFields) {
  Record start;
  start.name = "kept";
  start.inner.size = 1;
  start.tags = {"t"};
  Record r = decode_text(
      R"({"name":null,"inner":{"size":2},"inner":{},"keys":1,"keys":2,"tags":null})", start);
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.inner.size, 2);
  EXPECT_EQ(r.keys, 2);
  EXPECT_TRUE(r.tags.empty());

  // A null nested record, or a null document, leaves the whole struct as it was.
  r = decode_text(R"({"inner":null})", start);
  EXPECT_EQ(r.inner.size, 1);
  EXPECT_EQ(decode_text("null", start).name, "kept");
}

TEST(DecodeRecord, UnknownMembersAndWrongTypesAreRefused) {
  // Strict decoding refuses any member without a matching field at any depth, including near
  // misses such as "names". Any non-object where a record is expected is refused too.
  for (std::string_view text :
       {R"({"other":1})", R"({"name":"a","extra":null})", R"({"inner":{"size":1,"x":2}})",
        R"({"names":"a"})", R"({"name":1})", R"({"keys":"1"})", R"({"keys":1.0})",
        R"({"enabled":"true"})", R"({"inner":[]})", R"({"tags":"a"})", "[]", "\"x\"", "1"}) {
    Record r;
    EXPECT_THROW(decode_record<Record>(parse(text), r, kRecordFields), DecodeError) << text;
  }
}

}  // namespace
}  // namespace velkin::base::json
