/*
 * Pins the JSON text of the pipeline and query records and what decoding makes of it. Two helpers
 * carry most tests: DecodeText parses a text and fills a record, Encode writes a record into a
 * string, and both pick the overload by the record's type. Exact string comparisons fix key order,
 * nulls and omitted keys, so a change to a Write function shows up here even when a round trip
 * still works. The last test covers the context that carries a body path.
 */
#include "fetch/records.h"

#include <gtest/gtest.h>

#include "trvclient/op.h"

namespace wendrel::fetch {
namespace {

namespace json = base::json;

// An Error is true when it holds a failure, so ASSERT_FALSE around this call means that the text
// decoded. Parse errors and decode errors come back the same way.
template <class T>
base::Error DecodeText(std::string_view text, T& out) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  // The document stays in a local so that the value taken from its root remains valid while Decode
  // reads it.
  return Decode(doc.value().root(), out, "");
}

template <class T>
std::string Encode(const T& x) {
  std::string out;
  json::Writer w(out);
  Write(w, x);
  return out;
}

TEST(Destination, KeysMatchWithoutRegardToCase) {
  Destination upper, lower, mixed;
  ASSERT_FALSE(DecodeText(R"({"Type":"s3","Config":{"bucket":"b","__credential":"k"}})", upper));
  // Besides the lower-case keys this text has an unknown "extra", which must be ignored rather
  // than reported.
  ASSERT_FALSE(DecodeText(R"({"type":"s3","config":{"bucket":"b","__credential":"k"},"extra":1})", lower));
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(upper.Type, "s3");
  EXPECT_EQ(upper.Config.at("bucket"), "b");
  // The exact key wins over a case variant wherever it stands; else the last variant wins.
  ASSERT_FALSE(DecodeText(R"({"TYPE":"a","Type":"b","type":"c"})", mixed));
  EXPECT_EQ(mixed.Type, "c");
  // "__credential" moves ahead of "bucket" because the map sorts by byte and '_' comes before 'b'.
  EXPECT_EQ(Encode(upper), R"({"Type":"s3","Config":{"__credential":"k","bucket":"b"}})");
  EXPECT_EQ(Encode(Destination{}), R"({"Type":"","Config":null})");
}

TEST(Source, DecodesAndEncodesByMemberNames) {
  Source s;
  ASSERT_FALSE(DecodeText(
      R"({"type":"postgres","config":{"host":"db"},"password":"pw","statementTimeoutS":30,"secretValues":["pw"]})", s));
  EXPECT_EQ(s.StatementTimeoutS, 30);
  EXPECT_EQ(s.SecretValues, std::vector<std::string>{"pw"});
  EXPECT_EQ(Encode(s),
            R"({"Type":"postgres","Config":{"host":"db"},"Password":"pw","StatementTimeoutS":30,"SecretValues":["pw"]})");
  Source big;
  EXPECT_TRUE(DecodeText(R"({"StatementTimeoutS":2147483648})", big));  // overflows the 32-bit member
}

TEST(StepStat, OmitsOnlyTheOptionalMembers) {
  StepStat s;
  s.Ordinal = 1;
  s.Name = "load";
  s.Kind = "sql";
  // The zeros and empty strings, "error" among them, must appear, while the three optional keys
  // must not.
  EXPECT_EQ(Encode(s),
            R"({"ordinal":1,"name":"load","kind":"sql","executions":0,"rows":0,"bytes":0,"durationMs":0,"status":"","error":""})");
  s.SourceQueryRevision = 3;
  s.SourceQuerySha256 = "ab";
  s.RowLimitHit = true;
  std::string full = Encode(s);
  EXPECT_EQ(full,
            R"({"ordinal":1,"name":"load","kind":"sql","executions":0,"rows":0,"bytes":0,"durationMs":0,"status":"","error":"","sourceQueryRevision":3,"sourceQuerySha256":"ab","rowLimitHit":true})");
  StepStat back;
  ASSERT_FALSE(DecodeText(full, back));
  EXPECT_EQ(back, s);
}

TEST(Step, InMemoryMembersAreNeverWrittenNorFilled) {
  Step s;
  s.Args.push_back(json::Any::String("arg"));
  s.SourceQuery.emplace();
  s.SourceQuery->QueryID = "q1";
  s.SourceQuery->Dialect = "pg";
  s.SourceQuery->RowLimit = 5;
  std::string out = Encode(s);
  // Both spellings are searched, as a key might follow the member name or the camelCase style. The
  // clipped "ialect" and "owLimit" cover both cases in one search each.
  EXPECT_EQ(out.find("Args"), std::string::npos);
  EXPECT_EQ(out.find("args"), std::string::npos);
  EXPECT_EQ(out.find("ialect"), std::string::npos);
  EXPECT_EQ(out.find("owLimit"), std::string::npos);
  EXPECT_NE(out.find(R"("sourceQuery":{"queryId":"q1"})"), std::string::npos) << out;

  Step in;
  // The text offers a value for each in-memory member, some in two spellings. Decoding must still
  // succeed, fill revision and params, and leave the rest at their defaults.
  ASSERT_FALSE(DecodeText(R"({"name":"n","args":[1,2],"Args":["x"],"sourceQuery":{"queryId":"q","revision":2,
      "params":{"p":{"kind":"literal","value":"1"}},"dialect":"mysql","definitions":[{"name":"x"}],
      "ranRevision":9,"ranSHA256":"zz","allowedProcedures":["p"],"rowLimit":10,"RowLimit":11}})",
                          in));
  EXPECT_TRUE(in.Args.empty());
  ASSERT_TRUE(in.SourceQuery.has_value());
  EXPECT_EQ(in.SourceQuery->Revision, 2);
  EXPECT_EQ(in.SourceQuery->Params.at("p"), (trvsql::Mapping{"literal", "1"}));
  EXPECT_EQ(in.SourceQuery->Dialect, "");
  EXPECT_TRUE(in.SourceQuery->Definitions.empty());
  EXPECT_EQ(in.SourceQuery->RanRevision, 0);
  EXPECT_EQ(in.SourceQuery->RanSHA256, "");
  EXPECT_TRUE(in.SourceQuery->AllowedProcedures.empty());
  EXPECT_EQ(in.SourceQuery->RowLimit, 0);
}

TEST(Step, GoldenJSON) {
  Step s;
  s.Ordinal = 2;
  s.Name = "fetch";
  s.Kind = "http";
  s.Request.Method = "GET";
  // The repeated name checks that headers stay a list: both entries must come out, in this order.
  s.Request.Headers = {{"X-A", "1"}, {"X-A", "2"}};
  s.Captures = {{"c", "json", "$.id", "", "first", ""}};
  s.ConnectionID = *base::Uuid::Parse("0F0E0D0C-0B0A-0908-0706-050403020100");
  std::string out = Encode(s);
  EXPECT_EQ(out,
            R"({"ordinal":2,"name":"fetch","kind":"http","query":"","request":{"method":"GET","path":"","queryParams":null,"headers":[{"key":"X-A","value":"1"},{"key":"X-A","value":"2"}],"cookies":null,"bodyMode":"","body":"","formBody":null,"contentType":"","rowsPath":"","pagination":{"mode":"","cursorParam":"","cursorPath":"","pageParam":"","startPage":0,"offsetParam":"","limitParam":"","limit":0,"maxPages":0},"timeoutS":0,"maxAttempts":0},"file":{"path":"","format":"","delimiter":"","noHeader":false,"rowsPath":"","sheet":"","pathColumn":"","maxFiles":0,"allowEmpty":false},"captures":[{"name":"c","source":"json","path":"$.id","column":"","mode":"first","itemField":""}],"connectionId":"0f0e0d0c-0b0a-0908-0706-050403020100"})");
  Step back;
  ASSERT_FALSE(DecodeText(out, back));
  // Step has no equality operator, so the round trip is checked by encoding the decoded step again
  // and comparing texts.
  EXPECT_EQ(Encode(back), out);
  Step bad;
  EXPECT_TRUE(DecodeText(R"({"connectionId":"not-a-uuid"})", bad));
}

TEST(QueryRecords, OpAndParamForms) {
  trvclient::Op op;
  // "op" is written even when empty, whereas queryId and revision appear only once they are set.
  EXPECT_EQ(Encode(op), R"({"op":""})");
  op.Op = "run";
  op.QueryID = "q";
  op.Revision = 4;
  EXPECT_EQ(Encode(op), R"({"op":"run","queryId":"q","revision":4})");
  trvclient::Op back;
  ASSERT_FALSE(DecodeText(R"({"OP":"run","queryid":"q","revision":4})", back));
  EXPECT_EQ(back, op);

  trvsql::Param p;
  p.Name = "x";
  EXPECT_EQ(Encode(p), R"({"name":"x","type":"","required":false,"default":null,"allowedValues":null,"isSystem":false})");
  // defaultValue() gives an empty string both for no default and for an empty one. Only the
  // optional, and so null against "" in the JSON, keeps the two apart.
  EXPECT_EQ(p.defaultValue(), "");
  p.Default = "";
  EXPECT_EQ(Encode(p), R"({"name":"x","type":"","required":false,"default":"","allowedValues":null,"isSystem":false})");
  trvsql::Param q;
  ASSERT_FALSE(DecodeText(R"({"name":"y","default":"7","allowedValues":["7","8"]})", q));
  EXPECT_EQ(q.defaultValue(), "7");
  trvsql::Param r;
  // An explicit null must leave Default without a value rather than set it to an empty string.
  ASSERT_FALSE(DecodeText(R"({"default":null})", r));
  EXPECT_FALSE(r.Default.has_value());

  trvsql::Mappings m{{"b", {"k", "v"}}, {"a", {"", ""}}};
  // The entries were given as b, a and come out as a, b, because the mappings are written in key
  // order.
  EXPECT_EQ(Encode(m), R"({"a":{"kind":"","value":""},"b":{"kind":"k","value":"v"}})");
}

TEST(InboundBodyPath, CarriedByTheContext) {
  auto ctx = WithInboundBodyPath(base::Context::Background(), "/tmp/body-1");
  ASSERT_NE(ctx.Value(inboundBodyPathKey), nullptr);
  EXPECT_EQ(*ctx.Value(inboundBodyPathKey), "/tmp/body-1");
  // A fresh background context has no path, which shows that the value belongs to the derived
  // context and not to shared state.
  EXPECT_EQ(base::Context::Background().Value(inboundBodyPathKey), nullptr);
}

}  // namespace
}  // namespace wendrel::fetch
