/*
 * Checks the bytes that the JSON, coloured text and plain handlers write for fixed records, and
 * the float, string and value encodings beneath them. A capture gives a handler a sink that
 * appends to a string, a helper builds the record, Handle is called directly, and the string is
 * compared with the expected line. Going straight to Handle leaves out Logger, so neither the
 * current time nor the process-wide default logger plays a part. The expected stamps hold only in
 * UTC, which a namespace-scope initialiser selects before the tests run.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "logging/format.h"
#include "logging/handlers.h"

namespace wendrel::logging {
namespace {

// Local time is UTC in these tests so the time stamps are fixed.
const bool kUTC = [] {
  // The variable has to be set before tzset, which reads TZ and loads the zone for later
  // local-time conversions.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// Nanoseconds per second, as 64-bit: 1257894000 * kSec is about 1.26e18, well inside the int64_t
// limit of about 9.22e18.
constexpr int64_t kSec = 1000000000;
// 2009-11-10 23:00:00 UTC.
const base::Time kT = base::Time::FromUnixNanos(1257894000 * kSec);

// Member order matters: out is initialised before sink, whose lambda copies the pointer. The
// lambda shares ownership of the string, so a handler that still holds the sink can write after
// the Capture is gone.
struct Capture {
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>([o = out](std::string_view s) {
    o->append(s);
    return base::Error();
  });
};

// The time comes last and defaults to kT, so a test names it only when the stamp itself is under
// test.
Record rec(Level l, std::string msg, std::vector<Attr> attrs = {}, base::Time t = kT) {
  Record r;
  r.time = t;
  r.level = l;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

// Handle takes the context by reference, so one static object serves the whole run.
const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// Covers the value kinds in one record. The attributes missing from the expected line are as
// important as those present: "empty" and the attribute with neither key nor value leave no member
// and no stray comma, while the group with an empty key puts "inl" straight into the parent
// object.
TEST(JSONHandler, RecordLayoutAndValueKinds) {
  Capture c;
  auto h = NewJSONHandler(c.sink, kDebug);
  // Half a second past kT, so the fraction must come out as ".5" and not as nine digits.
  base::Time attrTime = base::Time::FromUnixNanos(1257894000 * kSec + 500000000);
  // Handle returns an error that tests false when nil, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(h->Handle(bg(), rec(kInfo, "hello",
                                   {{"s", "a \"b\"\n<&>"},
                                    {"i", -3},
                                    {"u", 7u},
                                    {"f", 2.5},
                                    {"big", 1e21},
                                    {"b", true},
                                    {"d", std::chrono::milliseconds(1500)},
                                    {"t", attrTime},
                                    {"error", base::New("boom")},
                                    {"nilerr", base::Error()},
                                    {"g", Value::Group({{"x", 1}, {"y", "z"}})},
                                    {"empty", Value::Group({})},
                                    {"", Value::Group({{"inl", 1}})},
                                    {"", Value()},
                                    {"lazy", Value::Deferred([] { return Value("resolved"); })},
                                    {"list", Value::Strings({"10.0.0.0/8", "fd00::/8"})}}))) ;
  // Durations are written as integer nanoseconds (1500 ms gives 1500000000), a nil error as null,
  // and < & > stay unescaped. Members keep the order in which the attributes were given.
  EXPECT_EQ(*c.out,
            "{\"time\":\"2009-11-10T23:00:00Z\",\"level\":\"INFO\",\"msg\":\"hello\","
            "\"s\":\"a \\\"b\\\"\\n<&>\",\"i\":-3,\"u\":7,\"f\":2.5,\"big\":1e+21,\"b\":true,"
            "\"d\":1500000000,\"t\":\"2009-11-10T23:00:00.5Z\",\"error\":\"boom\",\"nilerr\":null,"
            "\"g\":{\"x\":1,\"y\":\"z\"},\"inl\":1,\"lazy\":\"resolved\","
            "\"list\":[\"10.0.0.0/8\",\"fd00::/8\"]}\n");
}

// A level between two names is written as the lower name plus the distance: -1 is -4 + 3, so
// "DEBUG+3", and 12 is 8 + 4, so "ERROR+4". Below debug the distance is negative: -8 gives
// "DEBUG-4".
TEST(JSONHandler, LevelNames) {
  struct Case {
    Level level;
    const char* name;
  } cases[] = {{-8, "DEBUG-4"}, {kDebug, "DEBUG"}, {-1, "DEBUG+3"}, {kInfo, "INFO"}, {2, "INFO+2"},
               {kWarn, "WARN"},  {5, "WARN+1"},     {kError, "ERROR"}, {12, "ERROR+4"}};
  for (const auto& tc : cases) {
    Capture c;
    ASSERT_FALSE(NewJSONHandler(c.sink, -100)->Handle(bg(), rec(tc.level, "m")));
    EXPECT_NE(c.out->find(std::string("\"level\":\"") + tc.name + "\""), std::string::npos) << *c.out;
  }
}

TEST(JSONHandler, GroupsNestAndEmptyGroupsAreLeftOut) {
  Capture c;
  // After this chain the top level holds a, "job" holds id and "step" is open but empty. The first
  // record adds nothing, so "step" vanishes while "job" stays; the second puts n into "step".
  auto h = NewJSONHandler(c.sink, kInfo)->WithAttrs({{"a", 1}})->WithGroup("job")->WithAttrs({{"id", 7}})->WithGroup(
      "step");
  ASSERT_FALSE(h->Handle(bg(), rec(kInfo, "m")));
  ASSERT_FALSE(h->Handle(bg(), rec(kInfo, "m", {{"n", "x"}})));
  // Uses the same sink, so its line lands after the first two in the same string. Its only group
  // never gets a member and disappears.
  auto bare = NewJSONHandler(c.sink, kInfo)->WithGroup("g");
  ASSERT_FALSE(bare->Handle(bg(), rec(kInfo, "m")));
  EXPECT_EQ(*c.out,
            "{\"time\":\"2009-11-10T23:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,\"job\":{\"id\":7}}\n"
            "{\"time\":\"2009-11-10T23:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,\"job\":{\"id\":7,"
            "\"step\":{\"n\":\"x\"}}}\n"
            "{\"time\":\"2009-11-10T23:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST(JSONHandler, StringEscapes) {
  std::string out;
  detail::AppendJSONString(out, std::string("\x01\t\xff\xe2\x80\xa8\\é", 9));
  EXPECT_EQ(out, "\"\\u0001\\t\\ufffd\\u2028\\\\é\"");
}

TEST(JSONHandler, TimeKeepsNanosecondsWithoutTrailingZeros) {
  Capture c;
  ASSERT_FALSE(NewJSONHandler(c.sink, kInfo)->Handle(bg(), rec(kInfo, "m", {}, base::Time::FromUnixNanos(kT.UnixNanos() + 123456789))));
  // The 41 characters are 9 for the opening up to the time's quote, 30 for the stamp and 2 for the
  // closing quote and comma.
  EXPECT_EQ(c.out->substr(0, 41), "{\"time\":\"2009-11-10T23:00:00.123456789Z\",");
}

TEST(JSONHandler, MinimumLevel) {
  Capture c;
  // The bound is inclusive, and levels above the highest named one pass as well.
  auto h = NewJSONHandler(c.sink, kWarn);
  EXPECT_FALSE(h->Enabled(bg(), kInfo));
  EXPECT_TRUE(h->Enabled(bg(), kWarn));
  EXPECT_TRUE(h->Enabled(bg(), 12));
}

// The two forms switch to exponents at different sizes: 1e6 is already "1e+06" in Go's form but
// stays "1000000" in JSON, and 0.00001 is "1e-05" against "0.00001". They also differ in padding,
// as 1e-7 gives "1e-07" and "1e-7".
TEST(Floats, GoForms) {
  struct Case {
    double f;
    const char* g;
    const char* json;
  } cases[] = {{0, "0", "0"},
               {2.5, "2.5", "2.5"},
               {100000, "100000", "100000"},
               {1e6, "1e+06", "1000000"},
               {1234567, "1.234567e+06", "1234567"},
               {0.0001, "0.0001", "0.0001"},
               {0.00001, "1e-05", "0.00001"},
               {1e-7, "1e-07", "1e-7"},
               {-1.5e300, "-1.5e+300", "-1.5e+300"}};
  for (const auto& tc : cases) {
    EXPECT_EQ(detail::GoFloat(tc.f), tc.g) << tc.f;
    EXPECT_EQ(detail::JSONFloat(tc.f), tc.json) << tc.f;
  }
}

// Text() adds no quotes, so "s t" stays bare here; quoting belongs to the text handlers. The
// unsigned case is 2^64 - 1, which a detour through a signed integer would turn into -1.
TEST(Value, TextForms) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {{Value("s t"), "s t"},
               {Value(-4), "-4"},
               {Value(uint64_t(18446744073709551615u)), "18446744073709551615"},
               {Value(0.1), "0.1"},
               {Value(1e6), "1e+06"},
               {Value(false), "false"},
               {Value(std::chrono::milliseconds(850)), "850ms"},
               {Value(kT), "2009-11-10T23:00:00Z"},
               {Value(base::New("boom")), "boom"},
               {Value(base::Error()), "<nil>"},
               {Value::Group({{"a", 1}, {"b", "x"}}), "[a=1 b=x]"},
               {Value::Deferred([] { return Value(3); }), "3"},
               {Value::Strings({"a", "b"}), "[a b]"}};
  for (const auto& tc : cases) EXPECT_EQ(tc.v.Text(), tc.text);
}

TEST(TextHandler, ColouredLine) {
  Capture c;
  // 09:05 in the morning.
  base::Time t = base::Time::FromUnixNanos(1257894000 * kSec - 14 * 3600 * kSec + 5 * 60 * kSec);
  // The record's time is 23:00 less 14 hours plus 5 minutes, and the hour is printed without a
  // leading zero. The dim colour covers the key and its equals sign but not the value, and only
  // the value with a blank is quoted.
  auto h = NewTextHandler(c.sink, kDebug);
  ASSERT_FALSE(h->Handle(bg(), rec(kInfo, "runner started", {{"k", "v"}, {"q", "two words"}}, t)));
  EXPECT_EQ(*c.out,
            "\x1b[2m9:05AM\x1b[0m \x1b[92mINF\x1b[0m runner started \x1b[2mk=\x1b[0mv "
            "\x1b[2mq=\x1b[0m\"two words\"\n");
}

// Covers the edges of the 12-hour clock: second 0 is 12:00AM, 43200 is 12:00PM and 50340 is
// 1:59PM. Level offsets count from the short name, so -6 is "DBG-2", and debug has no colour.
TEST(TextHandler, LevelsAndClock) {
  struct Case {
    Level level;
    int64_t secOfDay;
    const char* prefix;
  } cases[] = {
      {kDebug, 0, "\x1b[2m12:00AM\x1b[0m DBG m\n"},
      {-6, 12 * 3600, "\x1b[2m12:00PM\x1b[0m DBG-2 m\n"},
      {2, 13 * 3600 + 59 * 60, "\x1b[2m1:59PM\x1b[0m \x1b[92mINF+2\x1b[0m m\n"},
      {kWarn, 0, "\x1b[2m12:00AM\x1b[0m \x1b[93mWRN\x1b[0m m\n"},
      {12, 0, "\x1b[2m12:00AM\x1b[0m \x1b[91mERR+4\x1b[0m m\n"},
  };
  const int64_t midnight = 1257811200;  // 2009-11-10 00:00:00 UTC
  for (const auto& tc : cases) {
    Capture c;
    ASSERT_FALSE(NewTextHandler(c.sink, -100)->Handle(bg(), rec(tc.level, "m", {}, base::Time::FromUnixNanos((midnight + tc.secOfDay) * kSec))));
    EXPECT_EQ(*c.out, tc.prefix);
  }
}

TEST(TextHandler, GroupsAsDottedKeys) {
  Capture c;
  // id is attached while only "job" is open, so it keeps the prefix "job." even though "step" is
  // opened before the record is written.
  auto h = NewTextHandler(c.sink, kInfo)->WithGroup("job")->WithAttrs({{"id", 7}})->WithGroup("step");
  ASSERT_FALSE(h->Handle(bg(), rec(kError, "m", {{"g", Value::Group({{"a", 1.5}})}, {"err", base::New("x y")}})));
  EXPECT_NE(c.out->find("\x1b[2mjob.id=\x1b[0m7 \x1b[2mjob.step.g.a=\x1b[0m1.5 \x1b[2mjob.step.err=\x1b[0m\"x y\"\n"),
            std::string::npos)
      << *c.out;
}

// Text from a peer (an error's text, a message built from it) can neither
// start a forged line nor reach the terminal as an escape sequence.
TEST(TextHandler, ControlCharactersAreQuoted) {
  // Some literals are split, as in "\x9b" "31m", because a hex escape takes in every hex digit
  // that follows and would swallow the 31.
  struct Case {
    const char* name;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;  // after the time and level
  } cases[] = {
      {"newline in an error value", "post failed", {{"error", base::New("boom\n9:05AM ERR forged")}},
       "post failed \x1b[2merror=\x1b[0m\"boom\\n9:05AM ERR forged\"\n"},
      {"escape sequence in a string value", "m", {{"body", "\x1b[2J\x1b[31mred"}},
       "m \x1b[2mbody=\x1b[0m\"\\x1b[2J\\x1b[31mred\"\n"},
      {"carriage return in a key", "m", {{"k\rx", 1}}, "m \x1b[2m\"k\\rx\"=\x1b[0m1\n"},
      {"newline in the message", "upload of a\n9:05AM INF forged", {},
       "\"upload of a\\n9:05AM INF forged\"\n"},
      {"escape in the message", "x\x1b]0;title\x07y", {}, "\"x\\x1b]0;title\\ay\"\n"},
      {"C1 control in the message", "a\xc2\x9b" "31m", {}, "\"a\\u009b31m\"\n"},
      {"invalid UTF-8 in the message", "a\x9b" "31m", {}, "\"a\\x9b31m\"\n"},
      {"line separator in the message", "a\xe2\x80\xa8" "b", {}, "\"a\\u2028b\"\n"},
      {"plain message with blanks, quotes and = stays", "say \"hi\" a=b é", {}, "say \"hi\" a=b é\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capture c;
    ASSERT_FALSE(NewTextHandler(c.sink, kInfo)->Handle(bg(), rec(kInfo, tc.msg, tc.attrs)));
    const std::string prefix = "\x1b[2m11:00PM\x1b[0m \x1b[92mINF\x1b[0m ";
    // Asserted rather than expected, because substr below throws if the output is shorter than the
    // prefix.
    ASSERT_EQ(c.out->substr(0, prefix.size()), prefix);
    EXPECT_EQ(c.out->substr(prefix.size()), tc.want);
    // One record, one line.
    EXPECT_EQ(c.out->find('\n'), c.out->size() - 1);
  }
  // The plain handler before Setup shares the rule.
  Capture c;
  ASSERT_FALSE(NewPlainHandler(c.sink)->Handle(bg(), rec(kError, "bad\nline", {{"error", base::New("a\rb")}})));
  EXPECT_EQ(*c.out, "2009/11/10 23:00:00 ERROR \"bad\\nline\" error=\"a\\rb\"\n");
}

TEST(PlainHandler, GoLogLine) {
  Capture c;
  // The plain handler takes no minimum level; info is built in. An empty value is written as "" so
  // that the key does not look cut off, and 90 seconds print as 1m30s.
  auto h = NewPlainHandler(c.sink);
  EXPECT_FALSE(h->Enabled(bg(), kDebug));
  EXPECT_TRUE(h->Enabled(bg(), kInfo));
  ASSERT_FALSE(h->Handle(bg(), rec(kInfo, "open-file limit", {{"soft", 1048576u}, {"hard", 1048576u}})));
  ASSERT_FALSE(h->Handle(bg(), rec(kError, "startup failed", {{"error", base::New("runner config errors: a; b")}})));
  ASSERT_FALSE(h->Handle(bg(), rec(kWarn, "w", {{"d", std::chrono::seconds(90)}, {"e", ""}})));
  EXPECT_EQ(*c.out,
            "2009/11/10 23:00:00 INFO open-file limit soft=1048576 hard=1048576\n"
            "2009/11/10 23:00:00 ERROR startup failed error=\"runner config errors: a; b\"\n"
            "2009/11/10 23:00:00 WARN w d=1m30s e=\"\"\n");
}

}  // namespace
}  // namespace wendrel::logging
