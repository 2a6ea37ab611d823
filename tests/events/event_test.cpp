/*
 * Tests for Event: decoding a request body, validating it, and writing its canonical and plain
 * JSON forms. Event bodies are built with the OutboxTest fixture's event() helper. Validate is
 * checked against the fixture's clock, which stands at 2026-03-01T09:00:00Z, and outcome() turns a
 * thrown business error into its code. Malformed members are rejected earlier, by decode throwing
 * DecodeError. The canonical form sorts keys at every level, while write_json keeps the declared
 * member order.
 */
#include "events/event.h"

#include "base/json_decode.h"
#include "events/outbox_fixture.h"

namespace velkin::events {
namespace {

using EventTest = OutboxTest;

TEST_F(EventTest, ValidationTable) {
  // These members pass on their own. occurredAt is an hour before the fixture clock.
  const std::string base =
      R"("appId":"demo","appUserId":"ab_1","cdkey":"CODE-1","occurredAt":"2026-03-01T08:00:00Z")";
  // Every data key has a label, which the cases below show is required.
  const std::string data = R"("data":{"level":3},"fieldLabels":{"level":"Level"})";
  // Each case holds the inside of a JSON object, without braces, and whether Validate accepts it.
  // The limits shown: eventId holds at most 128 characters and no space, appId at most 64, cdkey
  // must not be empty, and data needs fieldLabels. A label must not be blank and holds at most 100
  // characters. A string value holds at most 512 characters. Null, arrays and keys starting with a
  // digit are refused, while an unused label is allowed.
  struct Case {
    std::string members;
    bool ok;
  } cases[] = {
      {R"("schemaVersion":1,"eventId":"e-1",)" + base + "," + data, true},
      {R"("schemaVersion":2,"eventId":"e-1",)" + base + "," + data, false},
      {R"("schemaVersion":1,"eventId":"e 1",)" + base + "," + data, false},
      {R"("schemaVersion":1,"eventId":")" + std::string(129, 'e') + R"(",)" + base + "," + data,
       false},
      {R"("schemaVersion":1,"eventId":"e-1","appId":")" + std::string(65, 'a') +
           R"(","appUserId":"ab_1","cdkey":"C","occurredAt":"2026-03-01T08:00:00Z",)" + data,
       false},
      {R"("schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1","cdkey":"",)"
       R"("occurredAt":"2026-03-01T08:00:00Z",)" +
           data,
       false},
      // Clock skew: 4 minutes ahead passes, 6 do not, the zero time never.
      {R"("schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1","cdkey":"C",)"
       R"("occurredAt":"2026-03-01T09:04:00Z",)" +
           data,
       true},
      {R"("schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1","cdkey":"C",)"
       R"("occurredAt":"2026-03-01T11:06:00+02:00",)" +
           data,
       false},
      {R"("schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1","cdkey":"C",)"
       R"("occurredAt":"0001-01-01T00:00:00Z",)" +
           data,
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base + R"(,"redeemedAt":"2026-03-01T08:00:00Z")",
       true},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base, false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base + R"(,"redeemedAt":"2026-03-01T09:06:00Z")",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base + R"(,"data":{"level":3})", false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"level":3},"fieldLabels":{"level":" \t"})",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"level":3},"fieldLabels":{"level":")" + std::string(101, 'L') + R"("})",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"level":3},"fieldLabels":{"level":")" + std::string(100, 'L') + R"("})",
       true},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base + R"(,"data":{"name":")" +
           std::string(513, 'x') + R"("},"fieldLabels":{"name":"Name"})",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base + R"(,"data":{"name":")" +
           std::string(512, 'x') + R"(","won":true},"fieldLabels":{"name":"N","won":"W"})",
       true},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"v":null},"fieldLabels":{"v":"V"})",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"v":[1]},"fieldLabels":{"v":"V"})",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"9v":1},"fieldLabels":{"9v":"V"})",
       false},
      {R"("schemaVersion":1,"eventId":"e-1",)" + base +
           R"(,"data":{"level":3},"fieldLabels":{"level":"Level","other":"Unused"})",
       true},
  };
  // The time cases work as follows. 11:06+02:00 is 09:06Z, six minutes past the clock, so it
  // fails, while 09:04Z passes. redeemedAt is bound the same way, and a body with neither data nor
  // labels fails.
  for (const auto& c : cases) {
    Event e = event("{" + c.members + "}");
    // The case's members are printed on failure so the failing row is named.
    EXPECT_EQ(outcome([&] { e.Validate(*clock_); }), c.ok ? "ok" : "invalid_request") << c.members;
  }
  // Sixty-five data entries are too many.
  Event many = progress("e-2");
  // "level" from progress() plus f0 through f63 makes 65 entries.
  for (int i = 0; i < 64; ++i) {
    // Each new entry copies the valid number from "level", so only the count can make validation
    // fail.
    many.data["f" + std::to_string(i)] = many.data["level"];
    many.labels["f" + std::to_string(i)] = "F";
  }
  EXPECT_EQ(outcome([&] { many.Validate(*clock_); }), "invalid_request");
}

TEST_F(EventTest, MalformedMembersDoNotDecode) {
  // Each body has one bad member. One date lacks the "T" and another is February 30. Two members
  // are numbers where strings are expected, 1e400 is beyond a double's range, and "userId" is not
  // a member of Event.
  for (const std::string body : {
           R"({"occurredAt":"2026-03-01 08:00:00Z"})",
           R"({"occurredAt":"2026-02-30T08:00:00Z"})",
           R"({"occurredAt":12})",
           R"({"fieldLabels":{"a":1}})",
           R"({"data":{"a":1e400}})",
           R"({"userId":"x"})",
       }) {
    auto parsed = base::json::parse_first(body);
    Event e;
    // decode throws before Validate could run.
    EXPECT_THROW(decode(parsed.value, e), base::json::DecodeError) << body;
  }
}

TEST_F(EventTest, CanonicalFormSortsKeysKeepsOffsetsAndNormalisesNumbers) {
  const Event a = event(
      R"({"schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1","cdkey":"C<&>",)"
      R"("occurredAt":"2026-03-01T16:00:00.500+08:00","redeemedAt":"2026-03-01T08:00:00.000Z",)"
      R"("data":{"z":1.50,"a":1E3,"m":"x"},"fieldLabels":{"z":"Z","a":"A","m":"M"}})");
  EXPECT_EQ(canonical(a),
            R"({"appId":"demo","appUserId":"ab_1","cdkey":"C\u003c\u0026\u003e",)"
            R"("data":{"a":1000,"m":"x","z":1.5},"eventId":"e-1",)"
            R"("fieldLabels":{"a":"A","m":"M","z":"Z"},"occurredAt":"2026-03-01T16:00:00.5+08:00",)"
            R"("redeemedAt":"2026-03-01T08:00:00Z","schemaVersion":1})");
  base::json::Writer w;
  // write_json keeps the declared member order, starting with schemaVersion, but normalises values
  // the same way and still sorts the keys inside data and fieldLabels.
  write_json(w, a);
  EXPECT_EQ(w.str(), R"({"schemaVersion":1,"eventId":"e-1","appId":"demo","appUserId":"ab_1",)"
                     R"("cdkey":"C\u003c\u0026\u003e","occurredAt":"2026-03-01T16:00:00.5+08:00",)"
                     R"("redeemedAt":"2026-03-01T08:00:00Z","data":{"a":1000,"m":"x","z":1.5},)"
                     R"("fieldLabels":{"a":"A","m":"M","z":"Z"}})");
}

}  // namespace
}  // namespace velkin::events
