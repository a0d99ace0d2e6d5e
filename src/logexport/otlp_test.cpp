/*
 * Checks the OTLP sender from both ends: the request it writes for a batch, and the error it makes
 * of the collector's answer. The OTLPTest cases go through deliver and the collector behind c_,
 * setting an answer first where the default one will not do. The plain TEST cases call goText,
 * checkOTLPPartialSuccess or NewSender without a connection. Errors are compared by their
 * TenantFacing text, and As<PartialDelivery> tells a partial delivery from a failure.
 */
#include "logexport/otlp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "logexport/sink_testing.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

using namespace sinktest;
using namespace std::chrono_literals;
using nlohmann::json;
using Any = base::json::Any;

class OTLPTest : public SinkTest {};

TEST_F(OTLPTest, LogsRequestCarriesOneRecordPerEvent) {
  std::vector<Event> events = {sampleEvent("a"), sampleEvent("b"), sampleEvent("c"), sampleEvent("d")};
  // The four events cover the severity mapping: two known values, an empty one, and "INFO" in
  // capitals, which ends up as INFO like other unmatched text.
  events[0].Severity = "warn";
  events[1].Severity = "error";
  events[2].Severity = "";
  events[3].Severity = "INFO";
  // A zero time must still produce the field, with "0" as its text.
  events[3].Timestamp = base::Time();
  // The keys are chosen for the sorted list: "aaa" has to move ahead of the fixed "plv." entries
  // and "tags" behind them. "gone" is null and must vanish, but the null inside "nested" stays as
  // "<nil>", because only top-level nulls are dropped.
  events[0].Attributes = {{"count", Any::Number(3)},
                          {"tags", Any::Array({Any::String("x"), Any::String("y")})},
                          {"gone", Any()},
                          {"ok", Any::Bool(true)},
                          {"nested", Any::Object({{"b", Any::Array({Any::Number(1e6), Any()})}, {"a", Any::String("s")}})},
                          {"aaa", Any::String("first")}};
  // The header lines carry an Authorization of their own, which the auth_header secret must
  // replace, while X-Team passes through.
  const Settings values = {{"endpoint", c_.Origin() + "/v1/logs"},
                           {"headers", "X-Team: data\nAuthorization: Basic configured\n"}};
  ASSERT_FALSE(deliver("otlp_http", values, {{"auth_header", " Bearer otlp-secret-42 "}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/v1/logs");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer otlp-secret-42");
  EXPECT_EQ(r.Header("X-Team"), "data");
  EXPECT_EQ(r.body.find('<'), std::string::npos) << "the encoder escapes <, > and &";

  // ordered_json keeps members in the order of the body. The plain json type sorts its keys, so
  // the order check on the record's keys below would prove nothing with it.
  auto body = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(body["resourceLogs"].size(), 1u);
  auto rl = body["resourceLogs"][0];
  EXPECT_EQ(rl["resource"], json::parse(R"({"attributes":[{"key":"service.name","value":{"stringValue":"plovara"}}]})"));
  ASSERT_EQ(rl["scopeLogs"].size(), 1u);
  EXPECT_EQ(rl["scopeLogs"][0].size(), 1u) << "no scope name or version";
  auto records = rl["scopeLogs"][0]["logRecords"];
  ASSERT_EQ(records.size(), 4u);

  std::vector<std::string> keys;
  for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timeUnixNano", "severityNumber", "severityText", "body", "attributes"}));
  EXPECT_EQ(records[0]["timeUnixNano"], "1714559696789123000");
  EXPECT_EQ(records[3]["timeUnixNano"], "0");
  EXPECT_EQ(records[0]["body"], json({{"stringValue", "user <a&b> signed in"}}));
  // The pairs follow the events a to d, so the index serves both lists.
  const std::pair<int, std::string> severities[] = {{13, "WARN"}, {17, "ERROR"}, {9, "INFO"}, {9, "INFO"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i]["severityNumber"], severities[i].first) << i;
    EXPECT_EQ(records[i]["severityText"], severities[i].second) << i;
  }
  // A list compares in order, so this checks the sorting too. "nested" shows goText at work: the
  // keys b and a come out as a and b, and 1e6 inside the list becomes "1e+06". The top-level count
  // stays a doubleValue.
  EXPECT_EQ(records[0]["attributes"], json::parse(R"([
    {"key":"aaa","value":{"stringValue":"first"}},
    {"key":"count","value":{"doubleValue":3}},
    {"key":"nested","value":{"stringValue":"map[a:s b:[1e+06 <nil>]]"}},
    {"key":"ok","value":{"boolValue":true}},
    {"key":"plv.event.id","value":{"stringValue":"a"}},
    {"key":"plv.stream","value":{"stringValue":"audit"}},
    {"key":"plv.tenant","value":{"stringValue":"t1"}},
    {"key":"tags","value":{"stringValue":"[x y]"}}])"));
  // An event without attributes of its own still carries the three fixed ones.
  EXPECT_EQ(records[1]["attributes"], json::parse(R"([
    {"key":"plv.event.id","value":{"stringValue":"b"}},
    {"key":"plv.stream","value":{"stringValue":"audit"}},
    {"key":"plv.tenant","value":{"stringValue":"t1"}}])"));
}

// The name must arrive without its outer spaces. With no auth_header secret and no header lines,
// the Authorization header is absent.
TEST_F(OTLPTest, ServiceNameSetting) {
  ASSERT_FALSE(deliver("otlp_http", {{"endpoint", c_.Origin() + "/"}, {"service_name", " billing "}}, {},
                       {sampleEvent("a")}));
  auto body = json::parse(c_.Requests().at(0).body);
  EXPECT_EQ(body["resourceLogs"][0]["resource"]["attributes"][0]["value"]["stringValue"], "billing");
  EXPECT_FALSE(c_.Requests().at(0).HasHeader("Authorization"));
}

// The numbers sit on both sides of the layout limits: 999999 has exponent 5 and stays plain, while
// 1e6 has exponent 6 and turns to exponent form. Likewise 0.0001 has exponent -4 and stays plain,
// but 1e-5 does not. In the last case "B" comes before "a" because keys sort by byte value, where
// capitals precede small letters.
TEST(GoText, DefaultFormsOfValues) {
  struct Case {
    Any v;
    std::string want;
  } cases[] = {
      {Any::Number(1e6), "1e+06"},
      {Any::Number(999999), "999999"},
      {Any::Number(123456.5), "123456.5"},
      {Any::Number(1234567), "1.234567e+06"},
      {Any::Number(1e-5), "1e-05"},
      {Any::Number(0.0001), "0.0001"},
      {Any::Number(-2.5e-7), "-2.5e-07"},
      {Any::Number(0.1), "0.1"},
      {Any::Number(0), "0"},
      {Any::Number(1e21), "1e+21"},
      {Any::Number(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Any::Array({}), "[]"},
      {Any::Object({}), "map[]"},
      {Any::Array({Any::String("a b"), Any::Bool(false), Any(), Any::Array({Any::Number(2)})}), "[a b false <nil> [2]]"},
      {Any::Object({{"z", Any::Number(0.5)}, {"B", Any::Object({{"k", Any::String("v")}})}, {"a", Any()}}),
       "map[B:map[k:v] a:<nil> z:0.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(goText(c.v), c.want);
}

// A recursive writer could run out of call stack at this depth; goText keeps its own stack on the
// heap.
TEST(GoText, DeepNestingIsSafe) {
  Any v = Any::String("x");
  for (int i = 0; i < 100000; ++i) v = Any::Array({v});
  std::string s = goText(v);
  // 100000 opening brackets, the "x" and 100000 closing brackets make 200001 bytes. The "x" is at
  // index 100000, so five bytes from 99998 show it with two brackets on either side.
  EXPECT_EQ(s.size(), 200001u);
  EXPECT_EQ(s.substr(99998, 5), "[[x]]");
}

// Each case sends five events, hence "of 5" in the texts. Two kinds of bad count are kept apart:
// 2.5 is a valid JSON number, so decoding succeeds and the count check refuses it, while "two",
// true or a numeric errorMessage fails in decoding and reads as no OTLP response. The cut message
// has 247 letters and a three-byte ellipsis, 250 bytes in all.
TEST_F(OTLPTest, PartialSuccessAnswers) {
  const std::string secret = "otlp-secret-42";
  const std::string notOTLP =
      "the OTLP collector returned 200 but the answer was not an OTLP response; check whether a proxy or a login page "
      "is in front of the collector";
  const std::string notNumber = "the OTLP collector reported rejected records but the count was not a number";
  const std::string longMessage(300, 'e');
  // rejected stays at -1 unless a case sets it, which marks the cases where the error must not be
  // a PartialDelivery.
  struct Case {
    std::string name;
    CollectorAnswer answer;
    std::string want;  // "" for delivered
    int64_t rejected = -1;  // a PartialDelivery of this count when >= 0
  } cases[] = {
      {"empty", reply(200, ""), ""},
      {"white space", reply(200, " \r\n"), ""},
      {"empty object", reply(200, "{}"), ""},
      {"empty partial success", reply(200, R"({"partialSuccess":{}})"), ""},
      {"zero rejected", reply(200, R"({"partialSuccess":{"rejectedLogRecords":"0","errorMessage":"fine"}})"), ""},
      {"negative rejected", reply(200, R"({"partialSuccess":{"rejectedLogRecords":-3}})"), ""},
      {"count as a number", reply(200, R"({"partialSuccess":{"rejectedLogRecords":2,"errorMessage":"bad attr"}})"),
       "delivered, 2 of 5 records rejected by the collector: bad attr", 2},
      {"count as a text",
       reply(200, R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":" too\n old:  )" + secret + R"( "}})"),
       "delivered, 2 of 5 records rejected by the collector: too old: [redacted]", 2},
      {"one rejected, no message", reply(202, R"({"partialSuccess":{"rejectedLogRecords":1}})"),
       "delivered, 1 of 5 record rejected by the collector", 1},
      {"long message cut",
       reply(200, R"({"partialSuccess":{"rejectedLogRecords":5,"errorMessage":")" + longMessage + R"("}})"),
       "delivered, 5 of 5 records rejected by the collector: " + std::string(247, 'e') + "\u2026", 5},
      {"fraction", reply(200, R"({"partialSuccess":{"rejectedLogRecords":2.5}})"), notNumber},
      {"fraction as a text", reply(200, R"({"partialSuccess":{"rejectedLogRecords":"2.5"}})"), notNumber},
      {"beyond int64", reply(200, R"({"partialSuccess":{"rejectedLogRecords":99999999999999999999}})"), notNumber},
      {"non-numeric text", reply(200, R"({"partialSuccess":{"rejectedLogRecords":"two"}})"), notOTLP},
      {"boolean count", reply(200, R"({"partialSuccess":{"rejectedLogRecords":true}})"), notOTLP},
      {"message not a text", reply(200, R"({"partialSuccess":{"errorMessage":7}})"), notOTLP},
      {"login page with 201", reply(201, "<html><form>Sign in</form></html>"), notOTLP},
      {"array", reply(200, "[]"), notOTLP},
      {"status failure", reply(503, "upstream\n  " + secret + " refused"),
       "the OTLP collector returned 503: upstream [redacted] refused"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    std::vector<Event> events(5, sampleEvent("x"));
    base::Error err =
        deliver("otlp_http", {{"endpoint", c_.Origin() + "/v1/logs"}}, {{"auth_header", secret}}, events);
    EXPECT_EQ(TenantFacing(err), c.want) << c.name;
    // The text alone does not prove the error's type, so a partial delivery is also checked for
    // its counts.
    if (c.rejected >= 0) {
      auto* p = base::As<PartialDelivery>(err);
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->Rejected, c.rejected) << c.name;
      EXPECT_EQ(p->Sent, 5) << c.name;
    } else if (err) {
      // Other failures must not pass as partial deliveries, which would say that some records had
      // arrived.
      EXPECT_EQ(base::As<PartialDelivery>(err), nullptr) << c.name;
    }
  }
}

// A partial-success answer longer than 1 MiB (a collector that explains
// every rejected record) is decoded whole.
TEST_F(OTLPTest, LongPartialSuccessAnswerIsDecoded) {
  // As many events are sent as the answer rejects, so the count of 6000 matches the batch.
  std::vector<Event> events;
  for (int i = 0; i < 6000; ++i) events.push_back(sampleEvent("ev-" + std::to_string(i), "m"));
  std::string why;
  for (int i = 0; i < 6000; ++i)
    why += "record " + std::to_string(i) +
           ": attribute http.request.body holds 4096 bytes, more than the 1024 bytes the collector's attribute "
           "limits allow; the record was dropped with its resource and scope; ";
  // Guards the test itself: with a shorter explanation the answer would no longer pass 1048576
  // bytes, and the test would succeed without trying the long case.
  ASSERT_GT(why.size(), size_t{1} << 20);
  answer(reply(200, json{{"partialSuccess", {{"rejectedLogRecords", 6000}, {"errorMessage", why}}}}.dump()));
  base::Error err = deliver("otlp_http", {{"endpoint", c_.Origin() + "/v1/logs"}}, {}, events);
  // An answer read only in part would be broken JSON and give the "not an OTLP response" error,
  // leaving p null.
  const auto* p = base::As<PartialDelivery>(err);
  ASSERT_NE(p, nullptr) << TenantFacing(err);
  EXPECT_EQ(p->Rejected, 6000);
  EXPECT_EQ(p->Sent, 6000);
}

// The message has 269 bytes and the limit is 250, of which the ellipsis takes three. That leaves
// 247 bytes, and byte 246 is the first of the three-byte character, so the cut has to step back to
// 246 and drop the whole character. The result is 249 bytes long.
TEST(CheckOTLPPartialSuccess, MessageCutOnACharacterBoundary) {
  // 246 ASCII bytes, then a three-byte character over bytes 246 to 248.
  std::string msg = std::string(246, 'a') + "\u20ac" + std::string(20, 'b');
  base::Error err = checkOTLPPartialSuccess(
      R"({"partialSuccess":{"rejectedLogRecords":1,"errorMessage":")" + msg + R"("}})", 3, {});
  auto* p = base::As<PartialDelivery>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Message, std::string(246, 'a') + "\u2026");
}

// The caller's context allows 440 ms and the text must say 400ms, so the reported time follows the
// context's deadline in a coarser figure.
TEST_F(OTLPTest, TimeOutReportsTheRealBudget) {
  CollectorAnswer hang;
  hang.kind = CollectorAnswer::Kind::Hang;
  answer(hang);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 440ms);
  base::Error err = deliver("otlp_http", {{"endpoint", c_.Origin() + "/"}}, {}, {sampleEvent("a")}, ctx);
  // Called only after the delivery has returned; cancelling earlier would end the request for
  // another reason than the time-out.
  cancel();
  EXPECT_EQ(TenantFacing(err), "the endpoint did not answer within 400ms");
}

// The other settings are filled in, so the missing endpoint is what stops the sender from being
// built.
TEST(NewOTLPSender, NeedsAnEndpoint) {
  auto s = NewSender("otlp_http", {{"headers", "A: b"}}, {{"auth_header", "Bearer x"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "log export: the OTLP destination has no endpoint");
}

}  // namespace
}  // namespace wendrel::logexport
