/*
 * Pins down the JSON reader, decoder and writer by fixed cases, by generated input and by
 * comparison with nlohmann. Text goes through Parse into a Document, whose root is either
 * inspected directly or decoded into the sample record Rec or a generic Any; the write tests build
 * text and often read it back. Record tests mostly go through DecodeRec, which runs each input
 * twice, once copying and once taking strings out, and requires the same outcome. Values are
 * reached by reference through the parse result, so that result has to stay alive while they are
 * used. An Error tests true when something failed, hence the many ASSERT_FALSE checks on success
 * paths.
 */
#include "base/json.h"

#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace wendrel::base::json {
namespace {

using base::ToValidUTF8;

using ::testing::HasSubstr;
using ::testing::Not;

// The reference points into the document held by `r`, so `r` must have succeeded and must outlive
// every use of it.
const Value& Root(const Result<Document>& r) { return r.value().root(); }

TEST(JsonParse, KeepsDuplicatesInOrderNumbersAsTextAndRawSpans) {
  // The leading space puts the root at offset 1, and the uneven spacing shows that raw spans keep
  // inner whitespace but drop what surrounds the value.
  std::string src = R"( {"a": 1, "b": [true, null, -0.50e+3], "a" : {"x" : "y"} , "A":2} )";
  auto r = Parse(src);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Value& v = Root(r);
  ASSERT_EQ(v.kind(), Kind::Object);
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.members()[0].first, "a");
  EXPECT_EQ(v.members()[2].first, "a");
  EXPECT_EQ(v.members()[3].first, "A");
  const Value& b = v.members()[1].second;
  ASSERT_EQ(b.items().size(), 3u);
  EXPECT_EQ(b.items()[2].text(), "-0.50e+3");
  EXPECT_EQ(b.raw(), "[true, null, -0.50e+3]");
  EXPECT_EQ(v.members()[2].second.raw(), R"({"x" : "y"})");
  EXPECT_EQ(v.raw(), R"({"a": 1, "b": [true, null, -0.50e+3], "a" : {"x" : "y"} , "A":2})");
  EXPECT_EQ(v.offset(), 1u);
  // Find: last exact match, else last case-insensitive match.
  ASSERT_NE(v.Find("a"), nullptr);
  // Members 0 and 2 both match "a" exactly, and the later one, the object, wins. "A":2 comes later
  // still but matches only by folding, so it does not count.
  EXPECT_EQ(v.Find("a")->kind(), Kind::Object);
  ASSERT_NE(v.Find("B"), nullptr);
  EXPECT_EQ(v.Find("B")->kind(), Kind::Array);
  EXPECT_EQ(v.Find("zz"), nullptr);
  // StringMember: found as by Find, "" unless a string.
  auto s = Parse(R"({"Name": "n\u00e9", "n": 1, "o": {}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(Root(s).StringMember("name"), "n\xc3\xa9");
  EXPECT_EQ(Root(s).StringMember("n"), "");
  EXPECT_EQ(Root(s).StringMember("o"), "");
  EXPECT_EQ(Root(s).StringMember("missing"), "");
  EXPECT_EQ(Root(s).Find("Name")->StringMember("x"), "");  // not an object
  // IntMember: a whole decimal number within 64 bits, else nothing.
  auto n = Parse(R"({"Count": 3, "neg": -2, "big": 9223372036854775808, "frac": 1.5, "exp": 1e3, "s": "4"})");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(Root(n).IntMember("count"), 3);
  EXPECT_EQ(Root(n).IntMember("neg"), -2);
  // "big" is 2^63, one more than an int64_t can hold. "exp" equals 1000 but is refused for its
  // notation, as is the quoted "4".
  for (const char* k : {"big", "frac", "exp", "s", "missing"}) EXPECT_EQ(Root(n).IntMember(k), std::nullopt) << k;
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string in;  // JSON string literal
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},           // surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},                      // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},                    // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},            // high + non-low: both kept apart
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                     // invalid byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},         // truncated sequence: one U+FFFD per byte
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},         // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(Root(r).text(), c.want) << c.in;
    // The raw span includes both quotes and leaves escapes and invalid bytes as they came; only
    // text() is decoded.
    EXPECT_EQ(Root(r).raw(), c.in);
  }
}

TEST(JsonParse, ErrorsNameAnOffsetAndNeverQuoteInput) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The offset is that of the first byte that cannot continue the value. In {"k":01} the 0 at
  // offset 5 is already a whole number, so the 1 at offset 6 is the error; in {"k":tru} it is the
  // brace at offset 8, where the "e" was due. Input that merely stops has no such byte and gets a
  // message without an offset.
  const std::vector<Case> cases = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {R"({"password":"hunter2secret")", "json: unexpected end of input"},
      {R"({"password":"hunter2secret" x})", "json: syntax error at offset 28"},
      {R"({"k":01})", "json: syntax error at offset 6"},
      {R"({"k":1.})", "json: syntax error at offset 7"},
      {R"({"k":-})", "json: syntax error at offset 6"},
      {R"({"k":tru})", "json: syntax error at offset 8"},
      {R"(["a\x"])", "json: syntax error at offset 4"},
      {R"(["\u12g4"])", "json: syntax error at offset 6"},
      {"[\"a\tb\"]", "json: syntax error at offset 3"},
      {R"([1,])", "json: syntax error at offset 3"},
      {R"({"a":1,})", "json: syntax error at offset 7"},
      {R"({'a':1})", "json: syntax error at offset 1"},
      {R"({"a" 1})", "json: syntax error at offset 5"},
      {R"({"hunter2secret":1} hunter2secret)", "json: trailing data at offset 20"},
      {R"(1 2)", "json: trailing data at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    // Several inputs carry this text as a key, a value or trailing data, so a message that quoted
    // any part of them would be caught here.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  }
}

TEST(JsonParse, TrailingDataAllowedWhenAsked) {
  ParseOptions o;
  o.allow_trailing = true;
  auto r = Parse(R"({"a":1} garbage)", o);
  ASSERT_TRUE(r.ok());
  // The span ends at the closing brace, so a caller can tell where the value stopped and the rest
  // begins.
  EXPECT_EQ(Root(r).raw(), R"({"a":1})");
  // Trailing whitespace is no trailing data and needs no option.
  EXPECT_TRUE(Parse(" [1] \r\n\t ").ok());
}

// Runs `fn` on a thread with a small stack, so that any recursion over a
// deep document crashes the test instead of passing by luck.
void OnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB over 10000 nesting levels leaves about 13 bytes a level, too little for even one call
  // frame each.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t th;
  // The function is moved to the heap because the thread gets only a void pointer; the thread owns
  // it from then on and deletes it after the call.
  auto* f = new std::function<void()>(std::move(fn));
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* g = static_cast<std::function<void()>*>(p);
                  (*g)();
                  delete g;
                  return nullptr;
                },
                f),
            0);
  // Callers pass lambdas that capture by reference, so the thread must finish before this function
  // returns.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParse, DepthLimitIsTenThousandAndDeepDocumentsNeverRecurse) {
  // Builds `depth` containers around a single 1. An array level opens with one byte, an object
  // level with the five bytes {"k":, which the offset check below relies on.
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  OnSmallStack([&] {
    for (bool objects : {false, true}) {
      // Exactly 10000 levels is still allowed; the limit is inclusive.
      auto ok = Parse(nested(10000, objects));
      ASSERT_TRUE(ok.ok()) << ok.error().message();
      // Decode the whole thing into an Any, copy it, write it, free it.
      Any a;
      ASSERT_FALSE(Decode(Root(ok), a, "f"));
      Any copy = a;
      std::string out;
      AppendAny(out, copy, true);
      EXPECT_EQ(out, nested(10000, objects));
      // Moving the document and then assigning an empty one over it makes the deep tree go through
      // move and release on the small stack too.
      Document moved = std::move(ok.value());
      moved = Document();

      auto deep = Parse(nested(10001, objects));
      ASSERT_FALSE(deep.ok());
      // The error points at the opener that goes one level too far. It has 10000 openers before
      // it, so it sits at offset 10000 for arrays and at 5 * 10000 = 50000 for objects.
      EXPECT_EQ(deep.error().message(), "json: nesting too deep at offset " + std::to_string(objects ? 50000 : 10000));
    }
  });
  ParseOptions o;
  o.max_depth = 2;
  EXPECT_TRUE(Parse("[[1]]", o).ok());
  EXPECT_FALSE(Parse("[[[1]]]", o).ok());
}

TEST(JsonParse, DeepDocumentFreedOnSmallStackAfterError) {
  OnSmallStack([] {
    // 9999 levels stay under the depth limit, so the parse fails on the "x" and has to discard a
    // deep, half-built tree.
    std::string s(9999, '[');
    s += "x";  // syntax error with 9999 open containers
    auto r = Parse(s);
    ASSERT_FALSE(r.ok());
    // Here the tree is complete and the extra bracket is trailing data, so a finished deep
    // document is dropped, this time with wiping on.
    std::string t = std::string(9000, '[') + "1" + std::string(9000, ']') + "]";
    ParseOptions o;
    o.wipe = true;
    EXPECT_FALSE(Parse(t, o).ok());
  });
}

// ---- decoding ----

struct Inner {
  std::string name;
};
// SameRec needs this to compare the optional, the vector and the map that hold Inner.
bool operator==(const Inner& a, const Inner& b) { return a.name == b.name; }
// Decodes one Inner wherever Rec holds one, with `field` carrying the path for error messages. A
// missing "name" leaves `out.name` as it was, which is what makes decoding in place visible in the
// merge test.
Error Decode(ValueRef v, Inner& out, std::string_view field) {
  return DecodeObject(v, "Inner", {{"name", out.name}}, field);
}

// Has one member for each shape the decoder treats differently: scalars, raw text, lists, maps, an
// optional, and containers of records. The initial zeros give untouched scalars a defined value to
// compare.
struct Rec {
  std::string s;
  std::string other;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  bool b = false;
  RawJSON raw;
  std::vector<std::string> list;
  std::map<std::string, std::string> m;
  std::optional<Inner> opt;
  std::vector<Inner> inners;
  std::map<std::string, Inner> inmap;
};

// Binds keys to members. "s" and "S" are separate entries, with "s" first, so that exact matching
// can be told from folding. The ValueRef accepts a const root, from which strings are copied, or a
// mutable one, from which they are taken.
Error DecodeRecFrom(ValueRef v, Rec& r) {
  return DecodeObject(v, "Rec",
                      {{"s", r.s}, {"S", r.other}, {"i32", r.i32}, {"i64", r.i64},
                       {"u64", r.u64}, {"d", r.d}, {"b", r.b}, {"raw", r.raw},
                       {"list", r.list}, {"m", r.m}, {"opt", r.opt},
                       {"inners", r.inners}, {"inmap", r.inmap}, {"iMultiCase", r.s}});
}

// Compares every member of Rec; a member added there must be added here, or the two decoding
// passes could differ in it unnoticed.
bool SameRec(const Rec& a, const Rec& b) {
  return a.s == b.s && a.other == b.other && a.i32 == b.i32 && a.i64 == b.i64 && a.u64 == b.u64 && a.d == b.d &&
         a.b == b.b && a.raw == b.raw && a.list == b.list && a.m == b.m && a.opt == b.opt && a.inners == b.inners &&
         a.inmap == b.inmap;
}

// Decodes twice: copying from the document's const root and taking the
// strings out of its mutable root. Both must give the same record or the
// same error.
Error DecodeRec(std::string_view json, Rec& r) {
  // Decoding merges into what the record already holds, so the second pass must start from the
  // same contents as the first, copied before `r` changes.
  Rec taken = r;
  auto doc = Parse(json);
  if (!doc.ok()) return doc.error();
  Error e = DecodeRecFrom(doc.value().root(), r);
  // The taking pass gets a document of its own because it empties the strings it reads.
  auto doc2 = Parse(json);
  Error e2 = DecodeRecFrom(doc2.value().mutable_root(), taken);
  EXPECT_EQ(static_cast<bool>(e), static_cast<bool>(e2)) << json;
  if (e && e2) {
    EXPECT_EQ(e.message(), e2.message());
  }
  // After an error only the messages are compared, not the partly filled records.
  if (!e && !e2) {
    EXPECT_TRUE(SameRec(r, taken)) << json;
  }
  // The caller sees the record and the error of the copying pass.
  return e;
}

TEST(JsonDecode, KeyMatchingRules) {
  Rec r;
  // Exact match first: "S" goes to field "S", "s" to "s"; "I32" folds to i32;
  // unknown keys are ignored; the last occurrence wins, case variants included.
  ASSERT_FALSE(DecodeRec(R"({"S":"upper","s":"lower","I32":1,"zzz":{"deep":[1,2]},"i64":1,"I64":2})", r));
  EXPECT_EQ(r.s, "lower");
  // Had folding been tried first, "S" would have gone to the entry "s", which is listed earlier,
  // and `other` would be empty.
  EXPECT_EQ(r.other, "upper");
  EXPECT_EQ(r.i32, 1);
  EXPECT_EQ(r.i64, 2);

  // Case folding is Unicode's, as Go's: U+017F (long s) folds to "s".
  Rec r4;
  ASSERT_FALSE(DecodeRec("{\"\xc5\xbf\":\"long s\"}", r4));
  // Neither "s" nor "S" matches exactly, so the first entry that folds equal takes the value.
  EXPECT_EQ(r4.s, "long s");

  Rec r2;
  // No exact field "U64": the case-insensitive match is the first field that folds equal.
  ASSERT_FALSE(DecodeRec(R"({"U64":7,"u64":8,"U64":9})", r2));
  // All three keys land on the same member in input order: 7, then 8, then 9. The exact match in
  // the middle does not shield it from a later folded one.
  EXPECT_EQ(r2.u64, 9u);
}

TEST(JsonDecode, NullFollowsGo) {
  Rec r;
  // Fills the record first, since the second call decodes nulls into the same `r` and shows which
  // members they clear.
  ASSERT_FALSE(DecodeRec(R"({"s":"x","i32":5,"b":true,"d":1.5,"list":["a"],"m":{"k":"v"},"opt":{"name":"n"},
      "raw":{"a":1}})",
                         r));
  ASSERT_FALSE(DecodeRec(R"({"s":null,"i32":null,"b":null,"d":null,"list":null,"m":null,"opt":null,"raw":null})", r));
  EXPECT_EQ(r.s, "x");  // scalars unchanged
  EXPECT_EQ(r.i32, 5);
  EXPECT_TRUE(r.b);
  EXPECT_EQ(r.d, 1.5);
  EXPECT_TRUE(r.list.empty());  // slices, maps and pointers set to nil
  EXPECT_TRUE(r.m.empty());
  EXPECT_FALSE(r.opt.has_value());
  // Raw text takes null as a value like any other and stores its four bytes.
  EXPECT_EQ(r.raw.bytes, "null");
}

TEST(JsonDecode, ContainersMergeAsGoDoes) {
  Rec r;
  ASSERT_FALSE(DecodeRec(R"({"m":{"a":"1","b":"2"},"m":{"b":"3"},
      "list":["x","y","z"],"list":["q"],
      "inmap":{"k":{"name":"first"}},"inmap":{"k":{}},
      "inners":[{"name":"keep"},{"name":"drop"}],"inners":[{}],
      "opt":{"name":"o"},"opt":{}})",
                         r));
  // The second "m" adds to the map left by the first: "b" is overwritten and "a" survives.
  EXPECT_EQ(r.m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(r.list, std::vector<std::string>{"q"});
  EXPECT_EQ(r.inmap["k"].name, "");        // map elements start from zero
  // The second "inners" has one element, so the list shrinks to one, but that element keeps the
  // storage, and so the name, of the first round.
  ASSERT_EQ(r.inners.size(), 1u);
  EXPECT_EQ(r.inners[0].name, "keep");     // slice elements are decoded in place
  ASSERT_TRUE(r.opt.has_value());
  EXPECT_EQ(r.opt->name, "o");             // pointer target decoded in place
}

// Map members are placed after the last key when they sort after it and
// looked up otherwise: out-of-order keys, duplicates (the last wins), keys
// before those already in the map, null (a zero value) and a wrong kind.
TEST(JsonDecode, MapsInAnyKeyOrder) {
  using M = std::map<std::string, std::string>;
  struct Case {
    M before;
    std::string json;
    M want;
    std::string err;
  };
  // In the last case "a" is already stored when "b" fails, and it stays in the map. The error
  // names Rec.m without the map key and points at the 2, at offset 18.
  const std::vector<Case> cases = {
      {{}, R"({"m":{"a":"1","b":"2","c":"3"}})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
      {{}, R"({"m":{"c":"3","a":"1","b":"2"}})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
      {{}, R"({"m":{"a":"1","b":"2","a":"x","b":"y","b":"z"}})", {{"a", "x"}, {"b", "z"}}, ""},
      {{{"m", "old"}, {"z", "keep"}}, R"({"m":{"a":"1","m":"new","q":"2"}})",
       {{"a", "1"}, {"m", "new"}, {"q", "2"}, {"z", "keep"}}, ""},
      {{{"b", "old"}}, R"({"m":{"b":null,"c":null}})", {{"b", ""}, {"c", ""}}, ""},
      {{}, R"({"m":{"a":"1","b":2}})", {{"a", "1"}},
       "json: cannot unmarshal number into Go struct field Rec.m of type string at offset 18"},
  };
  for (const auto& c : cases) {
    Rec r;
    // DecodeRec copies the record before decoding, so both of its passes begin with these entries.
    r.m = c.before;
    Error e = DecodeRec(c.json, r);
    EXPECT_EQ(e ? e.message() : "", c.err) << c.json;
    EXPECT_EQ(r.m, c.want) << c.json;
  }
}

TEST(JsonDecode, StrictIntegers) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Integers are judged by how they are written as well as by value: 1.0 and 1e2 are whole yet
  // refused. -0 fits a signed member, but an unsigned one takes no minus sign at all. For doubles,
  // 1e309 overflows and fails, while 1e-400, too small to represent, is accepted.
  const std::vector<Case> cases = {
      {R"({"i32":2147483647})", true},   {R"({"i32":-2147483648})", true},
      {R"({"i32":2147483648})", false},  {R"({"i32":-2147483649})", false},
      {R"({"i32":1.0})", false},         {R"({"i32":1e2})", false},
      {R"({"i32":"1"})", false},         {R"({"i32":true})", false},
      {R"({"i32":-0})", true},           {R"({"i64":9223372036854775807})", true},
      {R"({"i64":9223372036854775808})", false}, {R"({"u64":18446744073709551615})", true},
      {R"({"u64":-1})", false},          {R"({"u64":-0})", false},
      {R"({"d":1e308})", true},          {R"({"d":1e309})", false},
      {R"({"d":1e-400})", true},         {R"({"d":"1"})", false},
  };
  for (const auto& c : cases) {
    Rec r;
    Error e = DecodeRec(c.json, r);
    EXPECT_EQ(!e, c.ok) << c.json << " " << e.message();
  }
}

TEST(JsonDecode, TypeErrorsNameFieldAndOffsetNotTheValue) {
  Rec r;
  Error e = DecodeRec(R"({"i32": 3000000000})", r);
  ASSERT_TRUE(e);
  // 3000000000 is above the int32 maximum of 2147483647. The message says "number" in place of the
  // digits, and offset 8 is where the value starts, after the space.
  EXPECT_EQ(e.message(), "json: cannot unmarshal number into Go struct field Rec.i32 of type int32 at offset 8");
  // The error also carries its type, so callers can read the field and offset without parsing the
  // message.
  auto* te = As<UnmarshalTypeError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field, "Rec.i32");
  EXPECT_EQ(te->offset, 8u);

  e = DecodeRec(R"({"s": ["sekrit"]})", r);
  EXPECT_EQ(e.message(), "json: cannot unmarshal array into Go struct field Rec.s of type string at offset 6");
  e = DecodeRec(R"({"opt": "sekrit"})", r);
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into Go struct field Rec.opt of type Inner at offset 8");
  e = DecodeRec(R"(["sekrit"])", r);
  // The root itself has the wrong kind, so there is no member to name and the wording changes to
  // "Go value".
  EXPECT_EQ(e.message(), "json: cannot unmarshal array into Go value of type Rec at offset 0");
}

// A member's path is built without a heap buffer for usual names; a long
// record or member name must still come out whole. A member may also name a
// function that decodes it by a rule of its own.
TEST(JsonDecode, LongMemberPathsAndDecoderMembers) {
  // Record, dot and member name come to 90 + 1 + 40 = 131 characters.
  const std::string record(90, 'R'), name(40, 'n');
  int64_t n = 0;
  auto doc = Parse("{\"" + name + "\":\"x\"}");
  ASSERT_TRUE(doc.ok());
  Error e = DecodeObject(doc.value().root(), record, {{name, n}});
  ASSERT_TRUE(e);
  // The value starts after the opening brace, two quotes, the colon and the name: 40 + 4 = offset
  // 44.
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into Go struct field " + record + "." + name +
                             " of type int64 at offset " + std::to_string(name.size() + 4));

  std::string seen;
  int calls = 0;
  auto decodeUpper = [&](ValueRef v) -> Error {
    ++calls;
    seen = v->text();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : seen) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  };
  auto doc2 = Parse(R"({"Word":"abc","other":1,"word":"xyz"})");
  ASSERT_TRUE(doc2.ok());
  // "Word" reaches the function by folding and "word" by exact match; "other" matches nothing and
  // is skipped. The second call overwrites `seen`.
  ASSERT_FALSE(DecodeObject(doc2.value().root(), "Rec", {{"word", decodeUpper}}));
  EXPECT_EQ(calls, 2);  // both spellings of the key, in input order
  EXPECT_EQ(seen, "XYZ");
}

TEST(JsonDecode, RawIsByteExact) {
  Rec r;
  // Decoding and rewriting this would change it: the integer has 30 digits, more than a double can
  // keep, 1.50E+0 has a shorter form, and the lone surrogate would become U+FFFD.
  std::string body = "{ \"n\" : 123456789012345678901234567890 ,\n\t\"f\": 1.50E+0, \"s\":\"\\u00e9\\ud800\" }";
  ASSERT_FALSE(DecodeRec("{\"raw\":" + body + "}", r));
  EXPECT_EQ(r.raw.bytes, body);
  ASSERT_FALSE(DecodeRec(R"({"raw":  -12.5e-3  })", r));
  // Spaces around the value are not part of it, unlike those inside the object above.
  EXPECT_EQ(r.raw.bytes, "-12.5e-3");
}

TEST(JsonDecode, AnyFollowsGoInterfaceDecoding) {
  auto doc = Parse(R"({"b":[1,0.1,"x",true,null,{"z":1,"a":2,"z":3}],"a":1e400})");
  ASSERT_TRUE(doc.ok());
  Any a;
  Error e = Decode(doc.value().root(), a, "Event.attributes");
  ASSERT_TRUE(e);  // 1e400 is out of float64 range
  EXPECT_THAT(e.message(), HasSubstr("of type float64"));

  // A container replaced by a later duplicate key (regression: it must not
  // be filled after it was dropped).
  doc = Parse(R"({"a":[1,[2]],"a":{"x":[3]},"a":[4]})");
  ASSERT_TRUE(doc.ok());
  // `a` still holds whatever the failed decode left, and the exact output below shows that the new
  // value replaces it.
  ASSERT_FALSE(Decode(doc.value().root(), a, "f"));
  std::string dup;
  AppendAny(dup, a, true);
  EXPECT_EQ(dup, R"({"a":[4]})");

  doc = Parse(R"({"b":[1,0.1,"x<",true,null,{"z":1,"a":2,"z":3}],"a":100000000000000000000000})");
  ASSERT_TRUE(doc.ok());
  ASSERT_FALSE(Decode(doc.value().root(), a, "f"));
  std::string out;
  AppendAny(out, a, true);
  // Numbers pass through double, so the 24-digit integer comes back as 1e+23. Keys come out
  // sorted, the second "z" replaces the first, and "<" is escaped because the last argument asks
  // for HTML escaping.
  EXPECT_EQ(out, R"({"a":1e+23,"b":[1,0.1,"x\u003c",true,null,{"a":2,"z":3}]})");
}

// ---- writing ----

TEST(JsonWrite, StringsEscapedAsGo) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"\\/", true, R"("q\"\\/")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"ok\xff\xc3", true, R"("ok\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", true, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

// Long random strings through the writer and back through this parser and
// nlohmann: both read back the text with invalid UTF-8 replaced, and no
// byte that must be escaped is left raw.
TEST(JsonWrite, RandomStringsRoundTrip) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"a", "plain text ", "<", ">", "&", "\"", "\\", "\n", "\x01", "\x1f",
                                           "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8",
                                           "\xff", "\xc3", "\xed\xa0\x80", "0123456789abcdef"};
  for (int i = 0; i < 2000; ++i) {
    std::string in;
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; ++k) in += pieces[rng() % pieces.size()];
    for (bool html : {true, false}) {
      std::string out;
      AppendString(out, in, html);
      // The writer is given the invalid bytes as they are; the expected text is computed
      // separately, so its own replacement is what gets compared.
      const std::string want = ToValidUTF8(in);
      auto doc = Parse(out);
      ASSERT_TRUE(doc.ok()) << out;
      EXPECT_EQ(Root(doc).text(), want);
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), want);
      if (html) {
        EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
      }
      EXPECT_EQ(out.find("\xe2\x80\xa8"), std::string::npos);
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
      // the comparison.
      for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    }
  }
}

TEST(JsonWrite, Float64AsGo) {
  struct Case {
    double d;
    std::string want;
  };
  // Plain notation runs from 1e-6 up to but not including 1e21, with an exponent outside that
  // range, unpadded: 1e-7, not 1e-07. Digits are the fewest that read back to the same double, so
  // 123456789012345678 ends in 680. Negative zero keeps its sign, and NaN and infinity, which JSON
  // cannot express, become null.
  const std::vector<Case> cases = {
      {3, "3"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0, "0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-7, "-2.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.000001234, "0.000001234"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat64(out, c.d);
    EXPECT_EQ(out, c.want) << c.d;
  }
}

TEST(JsonWrite, Float64RoundTripsRandomValues) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over all exponents, very large and very small alike, where random
    // decimal values would cluster.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // A pattern with all exponent bits set, about one in 2048, is NaN or infinity and is written
    // as null, so it cannot round-trip.
    if (!std::isfinite(d)) continue;
    std::string out;
    AppendFloat64(out, d);
    // Exact equality is intended: a single missing digit would read back as a neighbouring double.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    auto j = nlohmann::json::parse(out);  // and it is valid JSON
    EXPECT_TRUE(j.is_number());
  }
}

TEST(JsonWrite, WriterCommasKeysAndMaps) {
  std::string out;
  // The writer appends to `out`, which must outlive it. The false turns HTML escaping off, so "<"
  // stays raw in both the key and the string.
  Writer w(out, WriteOptions{false});
  // No call places a comma or colon; the writer adds them from its position, also after a nested
  // container or raw text. The string map is given with "z" first and comes out sorted.
  w.BeginObject()
      .Key("a")
      .Int(-1)
      .Key("b<")
      .BeginArray()
      .Uint(2)
      .Double(0.5)
      .Bool(false)
      .Null()
      .String("<")
      .EndArray()
      .Key("c")
      .StringMap({{"z", "1"}, {"a", "2"}})
      .Key("d")
      .Raw(R"({"x":1})")
      .Key("e")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(out, R"({"a":-1,"b<":[2,0.5,false,null,"<"],"c":{"a":"2","z":"1"},"d":{"x":1},"e":{}})");
  // nlohmann, as an independent parser, reads the same document.
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["c"]["z"], "1");
}

TEST(JsonParse, AgreesWithNlohmannOnGeneratedDocuments) {
  std::mt19937 rng(7);
  // A std::function is used so that the lambda can call itself by name.
  std::function<nlohmann::json(int)> gen = [&](int depth) -> nlohmann::json {
    // Below depth 3 only the four scalar kinds remain, so containers nest at most four deep and
    // generation ends.
    int k = static_cast<int>(rng() % (depth > 3 ? 4 : 6));
    switch (k) {
      case 0: return nullptr;
      case 1: return (rng() & 1) != 0;
      // Dividing by 7 mostly gives values with long fractions, which survive only if the writer
      // emits enough digits.
      case 2: return static_cast<double>(static_cast<int32_t>(rng())) / 7.0;
      case 3: {
        std::string s;
        // Covers 0x20 to 0x7e, which includes the quote and the backslash. The multi-byte
        // characters below are added whole, since nlohmann's dump throws on invalid UTF-8 by
        // default.
        for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) s += static_cast<char>(0x20 + rng() % 0x5f);
        if (rng() % 3 == 0) s += "\xc3\xa9\xf0\x9f\x98\x80";
        return s;
      }
      case 4: {
        nlohmann::json a = nlohmann::json::array();
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        // A repeated key overwrites its earlier value, so these objects hold no duplicates.
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) o["k" + std::to_string(rng() % 10)] = gen(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    nlohmann::json j = gen(0);
    // Picks between indented and compact text, so whitespace between tokens is exercised too.
    std::string text = j.dump(rng() % 2 ? 2 : -1);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    Any a;
    ASSERT_FALSE(Decode(doc.value().root(), a, ""));
    std::string out;
    AppendAny(out, a, false);
    // The comparison is between parsed values because the two writers may differ in spacing and
    // number format.
    EXPECT_EQ(nlohmann::json::parse(out), j) << text << "\n" << out;
  }
}

}  // namespace

// Taking from a mutable root moves the strings and keys out of the document
// (they read as empty afterwards) instead of copying them.
TEST(JsonDecode, TakingMovesStringsOut) {
  // Long enough to need a heap buffer, so there is a real allocation to take over.
  const std::string big(5000, 'x');
  auto doc = Parse("{\"s\":\"" + big + "\",\"m\":{\"key\":\"" + big + "\"},\"list\":[\"" + big + "\"]}");
  ASSERT_TRUE(doc.ok());
  Rec r;
  ASSERT_FALSE(DecodeRecFrom(doc.value().mutable_root(), r));
  EXPECT_EQ(r.s, big);
  EXPECT_EQ(r.m, (std::map<std::string, std::string>{{"key", big}}));
  EXPECT_EQ(r.list, std::vector<std::string>{big});
  // Read again after decoding to see what the taking pass left in the tree.
  const Value& root = doc.value().root();
  EXPECT_TRUE(root.members()[0].second.text().empty());
  // The map key has been taken as well, not just the value beside it.
  EXPECT_TRUE(root.members()[1].second.members()[0].first.empty());
  EXPECT_TRUE(root.members()[1].second.members()[0].second.text().empty());
  EXPECT_TRUE(root.members()[2].second.items()[0].text().empty());
  // Raw spans still point at the intact source.
  EXPECT_EQ(root.members()[0].second.raw(), "\"" + big + "\"");
}

}  // namespace wendrel::base::json
