/*
 * Checks the event's JSON form by decoding literal texts and comparing what is written back. The
 * cases cover key matching, attribute order, number and time formats, the zero time, and input
 * that must fail.
 */
#include "logexport/event.h"

#include <gtest/gtest.h>

namespace wendrel::logexport {
namespace {

namespace json = base::json;

// A text that does not parse returns here before out is touched.
base::Error DecodeText(std::string_view text, Event& out) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  return Decode(doc.value().root(), out, "");
}

// "Schema" and "ID" are matched despite their capitals, and the unknown key is dropped. On output
// .500 shortens to .5, 1e21 becomes 1e+21, and nested object keys are sorted as well.
TEST(Event, GoldenJSONWithSortedAttributesAndKeptOffset) {
  Event e;
  ASSERT_FALSE(DecodeText(R"({"Schema":"v1","ID":"e-1","timestamp":"2024-05-01T12:00:00.500+02:00",
      "stream":"audit","severity":"warn","message":"a<b & c>","tenant":"t1","unknown":true,
      "attributes":{"zeta":3,"alpha":0.1,"tiny":1e-7,"huge":1e21,"nested":{"b":[1,"x",null],"a":false},"nil":null}})",
                          e));
  // +02:00 is 2 * 3600 seconds.
  EXPECT_EQ(e.Timestamp.offset_seconds, 7200);
  EXPECT_EQ(EventJSON(e, true),
            R"({"schema":"v1","id":"e-1","timestamp":"2024-05-01T12:00:00.5+02:00","stream":"audit","severity":"warn","message":"a\u003cb \u0026 c\u003e","tenant":"t1","attributes":{"alpha":0.1,"huge":1e+21,"nested":{"a":false,"b":[1,"x",null]},"nil":null,"tiny":1e-7,"zeta":3}})");
  EXPECT_EQ(EventJSON(e, false).find("a<b & c>") != std::string::npos, true);
  auto [ts, id] = e.Cursor();
  EXPECT_EQ(ts, e.Timestamp);
  EXPECT_EQ(id, "e-1");
}

TEST(Event, NoAttributesKeyWhenEmptyAndZeroOffsetIsZ) {
  Event e;
  ASSERT_FALSE(DecodeText(R"({"timestamp":"2024-05-01T12:00:00+00:00","attributes":{}})", e));
  EXPECT_EQ(EventJSON(e),
            R"({"schema":"","id":"","timestamp":"2024-05-01T12:00:00Z","stream":"","severity":"","message":"","tenant":""})");
  // All nine fractional digits survive, as does a negative offset that is not a whole hour.
  Event f;
  ASSERT_FALSE(DecodeText(R"({"timestamp":"2024-05-01T12:00:00.123456789-05:30"})", f));
  EXPECT_NE(EventJSON(f).find(R"("timestamp":"2024-05-01T12:00:00.123456789-05:30")"), std::string::npos);
}

// An event whose timestamp is absent (or null) carries Go's zero time, and
// years outside 1678..2262 keep their exact instant.
TEST(Event, AbsentTimestampIsGoZeroTime) {
  const std::string zero =
      R"({"schema":"","id":"","timestamp":"0001-01-01T00:00:00Z","stream":"","severity":"","message":"","tenant":""})";
  EXPECT_EQ(EventJSON(Event{}), zero);
  for (const char* text : {R"({})", R"({"timestamp":null})"}) {
    Event e;
    ASSERT_FALSE(DecodeText(text, e)) << text;
    EXPECT_TRUE(e.Timestamp.IsZero()) << text;
    EXPECT_EQ(EventJSON(e), zero) << text;
  }
  // A signed 64-bit count of nanoseconds from 1970 could not hold the year 1600.
  Event old;
  ASSERT_FALSE(DecodeText(R"({"timestamp":"1600-01-01T00:00:00.25-03:00"})", old));
  EXPECT_NE(EventJSON(old).find(R"("timestamp":"1600-01-01T00:00:00.25-03:00")"), std::string::npos);
}

TEST(Event, BadTimestampAndAttributeNumbersFailWithoutQuotingInput) {
  Event e;
  base::Error err = DecodeText(R"({"timestamp":"yesterday-secret"})", e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("secret"), std::string::npos);
  EXPECT_TRUE(DecodeText(R"({"timestamp":12})", e));
  // 1e999 is beyond the largest double, about 1.8e308, so it fails instead of becoming infinity.
  EXPECT_TRUE(DecodeText(R"({"attributes":{"n":1e999}})", e));
}

}  // namespace
}  // namespace wendrel::logexport
