#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace wendrel::base::json {
namespace {

// The reader fails where the tree parser fails, with the same text, whether
// a value is skipped, read piece by piece or read as a tree.
TEST(JsonReader, SyntaxErrorsAreTheParsersAtTheSameOffsets) {
  const std::vector<std::string> docs = {
      "", " ", "{", "[", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "{\"a\":1,}", "[1,]", "[1 2]", "{\"a\" 1}",
      "{1:2}", "nul", "tru", "-", "01", "1.", "1e", "\"abc", "\"a\\x\"", "\"a\\u12\"", "\"a\x01\"", "[1]]",
      "{\"a\":[1,{\"b\":}]}", "  {\"a\":{\"b\":[true,false,null,-1.5e3,\"\\u00e9\"]}}  ", "[[[]]] x",
      std::string(10001, '[') + std::string(10001, ']'), std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    auto parsed = Parse(doc);
    const std::string want = parsed.ok() ? "" : parsed.error().message();

    Reader skip(doc);
    Error e = skip.Skip();
    if (!e) e = skip.Finish();
    EXPECT_EQ(e ? e.message() : "", want);
    EXPECT_EQ(skip.failed(), !want.empty());

    Reader tree(doc);
    Value v;
    e = tree.ReadValue(v);
    if (!e) e = tree.Finish();
    EXPECT_EQ(e ? e.message() : "", want);
    if (!e) {
      EXPECT_EQ(v.raw(), parsed->root().raw());
    }

    // Piece by piece: any value decoded into an Any.
    Reader pieces(doc);
    Any a;
    e = Decode(pieces, a, "");
    if (!pieces.failed()) {
      Error fin = pieces.Finish();
      if (fin) e = fin;
    }
    EXPECT_EQ(e ? e.message() : "", want);
  }
}

TEST(JsonReader, AnyFromTheReaderIsTheTreesAny) {
  const std::string doc =
      R"({"b":[1,2.5,-0,1e2,"x\u00e9",null,true,{"k":"v","k":"w","K":{}}],"a":{},"c":[],"b2":"\ud800"})";
  auto parsed = Parse(doc);
  ASSERT_TRUE(parsed.ok());
  Any fromTree, fromReader;
  ASSERT_FALSE(Decode(ValueRef(parsed->root()), fromTree, ""));
  Reader r(doc);
  ASSERT_FALSE(Decode(r, fromReader, ""));
  std::string a, b;
  AppendAny(a, fromTree);
  AppendAny(b, fromReader);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, R"({"a":{},"b":[1,2.5,-0,100,"xé",null,true,{"K":{},"k":"w"}],"b2":"�","c":[]})");

  // A number out of float64 range fails as in the tree, after the whole
  // value was read (a later syntax error wins).
  Reader big(R"({"a":1e400,"b":2})");
  Error e = Decode(big, fromReader, "F");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "json: cannot unmarshal number into Go struct field F of type float64 at offset 5");
  EXPECT_FALSE(big.failed());
  Reader bad(R"({"a":1e400,"b":})");
  EXPECT_EQ(Decode(bad, fromReader, "F").message(), "json: syntax error at offset 15");
}

TEST(JsonReader, RestoreReadsAStretchAgain) {
  Reader r(R"({"_type":"t","x":[1,2]} )");
  auto mark = r.Save();
  ASSERT_FALSE(r.BeginObject());
  std::string key;
  ASSERT_TRUE(*r.NextMember(key));
  EXPECT_EQ(key, "_type");
  EXPECT_FALSE(r.Skip());  // the tag's value
  r.Restore(mark);
  std::string t;
  std::vector<int64_t> x;
  ASSERT_FALSE(DecodeObject(r, "R", {{"_type", t}, {"x", x}}));
  EXPECT_FALSE(r.Finish());
  EXPECT_EQ(t, "t");
  EXPECT_EQ(x, (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace wendrel::base::json
