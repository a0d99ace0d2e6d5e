/*
 * Delivers sample events through the Elasticsearch sender to a test collector and checks both
 * directions of the exchange. A test first sets the collector's answer, or a handler that builds
 * one, then calls deliver, and afterwards reads the recorded request or the returned error. The
 * request tests pin the target, the authorization header and the pairs of action and document
 * lines. The answer tests pin which _bulk answers count as delivered and the exact text a tenant
 * sees for the others. The last two tests need no collector: they check the id-rejection matcher
 * and the sender's refusal to be built without an endpoint.
 */
#include "logexport/elasticsearch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "logexport/sink_testing.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

using namespace sinktest;
using ordered = nlohmann::ordered_json;

// std::getline drops the line feeds and gives no empty last element for a body that ends in one,
// so three events give exactly six lines. The same holds without a final line feed, so that needs
// a check of its own.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A _bulk answer: one "create" item per status, with an error for the
// statuses outside 2xx.
std::string bulkAnswer(bool errors, const std::vector<int>& statuses, const std::string& type = "mapper_parsing_exception",
                       const std::string& reason = "failed to parse field [n]") {
  // The errors flag is passed apart from the statuses so that a case can make the two disagree,
  // such as false beside a 500. The id is "x" in every item whatever was sent, so a batch accepted
  // on this answer shows that items are not matched to events by id.
  nlohmann::json items = nlohmann::json::array();
  for (int st : statuses) {
    nlohmann::json create = {{"_index", "logs-plovara.audit-default"}, {"_id", "x"}};
    // Status 0 means an item without a "status" key. It still gets an error object, as does a 409,
    // although a 409 counts as delivered.
    if (st != 0) create["status"] = st;
    if (st == 0 || st >= 300) create["error"] = {{"type", type}, {"reason", reason}};
    items.push_back({{"create", create}});
  }
  return nlohmann::json{{"took", 3}, {"errors", errors}, {"items", items}}.dump();
}

class ElasticsearchTest : public SinkTest {};

TEST_F(ElasticsearchTest, BulkBodyCreatesEachEventUnderItsId) {
  std::vector<Event> events = {sampleEvent("ev-1"), sampleEvent("ev-2"), sampleEvent("ev-3")};
  // The three streams cover the derived index names: the sample's own stream gives "audit", the
  // second event gives "access", and an empty stream has to fall back to "events".
  events[1].Stream = "access";
  events[2].Stream = "";
  events[0].Attributes["n"] = base::json::Any::Number(3);
  answer(reply(200, bulkAnswer(false, {201, 201, 201})));
  // Both trailing slashes have to go before the path is appended, or the target would not be
  // exactly "/_bulk".
  ASSERT_FALSE(deliver("elasticsearch", {{"endpoint", c_.Origin() + "//"}}, {{"api_key", "es-key-123456"}}, events));

  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/_bulk");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.Header("Authorization"), "ApiKey es-key-123456");
  // Checked on the raw body, because lines() gives the same result with or without the last line
  // feed.
  ASSERT_EQ(r.body.back(), '\n');
  auto ls = lines(r.body);
  ASSERT_EQ(ls.size(), 6u);
  const char* indexes[] = {"logs-plovara.audit-default", "logs-plovara.access-default", "logs-plovara.events-default"};
  for (size_t i = 0; i < 3; ++i) {
    auto action = ordered::parse(ls[2 * i]);
    EXPECT_EQ(action, ordered::parse(R"({"create":{"_index":")" + std::string(indexes[i]) + R"(","_id":"ev-)" +
                                     std::to_string(i + 1) + R"("}})"));
    EXPECT_EQ(action.dump(), ls[2 * i]) << "compact, keys in order";
    auto doc = ordered::parse(ls[2 * i + 1]);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"@timestamp", "schema", "id", "timestamp", "stream", "severity", "message", "tenant"};
    // Only the first event was given an attribute, so the key must be missing from the other two
    // documents.
    if (i == 0) want.push_back("attributes");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(doc["@timestamp"], "2024-05-01T12:34:56.789123+02:00");
    // The time is sent twice, as "@timestamp" and inside the event's own form, with the same
    // digits and offset in both.
    EXPECT_EQ(doc["timestamp"], doc["@timestamp"]);
    EXPECT_EQ(doc["id"], "ev-" + std::to_string(i + 1));
  }
  EXPECT_EQ(ordered::parse(ls[1])["attributes"]["n"], 3);
  // <, > and & travel as they are.
  EXPECT_NE(ls[1].find(R"("message":"user <a&b> signed in")"), std::string::npos) << ls[1];
}

TEST_F(ElasticsearchTest, DataStreamSettingAndAuthorizationForms) {
  // The cases set the precedence. An API key wins over a user name with a password, and it is
  // trimmed. The user name is trimmed too, but the password keeps its blanks, so " pa ss " is
  // encoded as "elastic: pa ss ". A user name alone gives Basic with nothing after the colon, and
  // a password without a user name sends no header.
  struct Case {
    Settings values, secrets;
    std::string wantAuth;  // "" for none
  } cases[] = {
      {{{"username", "elastic"}}, {{"api_key", " key-abcdef "}, {"password", "pw"}}, "ApiKey key-abcdef"},
      {{{"username", " elastic "}}, {}, "Basic " + base::Base64Encode("elastic:")},
      {{{"username", "elastic"}}, {{"password", " pa ss "}}, "Basic " + base::Base64Encode("elastic: pa ss ")},
      {{}, {{"password", "orphan-password"}}, ""},
  };
  for (const auto& c : cases) {
    // The path prefix, its trailing slash and the padded data stream are the same in each case, so
    // only the credentials vary.
    Settings values = c.values;
    values["endpoint"] = c_.Origin() + "/es/";
    values["data_stream"] = " logs-app-prod ";
    answer(reply(200, bulkAnswer(false, {201, 201})));
    ASSERT_FALSE(deliver("elasticsearch", values, c.secrets, {sampleEvent("a"), sampleEvent("b")}));
    // The collector keeps the requests of earlier cases, so the current one is the last.
    const auto r = c_.Requests().back();
    EXPECT_EQ(r.target, "/es/_bulk");
    EXPECT_EQ(r.Header("Authorization"), c.wantAuth);
    // The expected text "" alone would not tell a missing header from an empty one.
    EXPECT_EQ(r.HasHeader("Authorization"), !c.wantAuth.empty());
    EXPECT_EQ(nlohmann::json::parse(lines(r.body)[2])["create"]["_index"], "logs-app-prod");
  }
}

TEST_F(ElasticsearchTest, AnswersAsTheClusterGivesThem) {
  // The same text is sent as the API key in every case, so wherever an answer echoes it, the
  // tenant's message must show [redacted].
  const std::string secret = "es-secret-9f8e7d";
  const std::string tsdsReason =
      "_id must be unset or set to [ABCdef] but was [ev-1] because [logs-metrics] is in time_series mode";
  // With "errors" false the item statuses are not consulted, so 201 and 500 pass, yet the item
  // count still is: three items for four events fail. With "errors" true, 201 and 409 are not
  // counted as rejected, which leaves 1 of 5 for 201, 201, 400, 201, 409. The first rejected item
  // that has a status supplies the description, so 0, 503, 400 reports the 503. Whitespace in a
  // reason is collapsed, and an empty reason leaves out the colon.
  struct Case {
    std::string name;
    CollectorAnswer answer;
    size_t events;
    std::string want;  // "" for delivered
  } cases[] = {
      {"created and duplicates", reply(200, bulkAnswer(true, {201, 409, 201})), 3, ""},
      {"errors false", reply(200, bulkAnswer(false, {201, 500})), 2, ""},
      {"one mapping error in five", reply(200, bulkAnswer(true, {201, 201, 400, 201, 409})), 5,
       "Elasticsearch rejected 1 of 5 events (400 mapper_parsing_exception): failed to parse field [n]"},
      {"reason collapsed then redacted",
       reply(200, bulkAnswer(true, {400, 429}, "x_exception", " bad\n\n key " + secret + "  ")), 2,
       "Elasticsearch rejected 2 of 2 events (400 x_exception): bad key [redacted]"},
      {"a secret in the error type", reply(200, bulkAnswer(true, {400}, "auth_" + secret, "")), 1,
       "Elasticsearch rejected 1 of 1 events (400 auth_[redacted])"},
      {"no status on any rejected item: the last one describes",
       reply(200, bulkAnswer(true, {0, 201, 0}, "", "")), 3, "Elasticsearch rejected 2 of 3 events (0)"},
      {"first rejected item with a status describes",
       reply(200, bulkAnswer(true, {0, 503, 400}, "unavailable_shards_exception", "primary shard is not active")),
       3, "Elasticsearch rejected 3 of 3 events (503 unavailable_shards_exception): primary shard is not active"},
      {"time-series data stream", reply(200, bulkAnswer(true, {400, 400}, "illegal_argument_exception", tsdsReason)), 2,
       "Elasticsearch will not accept the document ids this exporter sets (" + tsdsReason +
           "). That target is a time-series data stream (TSDS), which generates its own ids. Point the data stream "
           "setting at an ordinary logs data stream instead: illegal_argument_exception"},
      {"too few items", reply(200, bulkAnswer(false, {201, 201, 201})), 4,
       "Elasticsearch returned 200 but the answer accounted for 3 of the 4 events sent; check whether a proxy or "
       "gateway is answering instead of the cluster"},
      {"HTML page with 200", reply(200, "<html><body>Please sign in</body></html>"), 1,
       "Elasticsearch returned 200 but the answer was not a _bulk response; check whether a proxy is in front of the "
       "cluster"},
      {"errors of the wrong type", reply(201, R"({"errors":"no","items":[]})"), 1,
       "Elasticsearch returned 201 but the answer was not a _bulk response; check whether a proxy is in front of the "
       "cluster"},
      {"status failure echoing a secret", reply(500, "<h1>Internal\nerror</h1> for ApiKey " + secret), 1,
       "Elasticsearch returned 500: <h1>Internal error</h1> for ApiKey [redacted]"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    std::vector<Event> events;
    // One event per expected item, because the count sent is compared with the count answered.
    for (size_t i = 0; i < c.events; ++i) events.push_back(sampleEvent("ev-" + std::to_string(i)));
    base::Error err = deliver("elasticsearch", {{"endpoint", c_.Origin()}}, {{"api_key", secret}}, events);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    // The error has to be of the tenant kind as well as have the right text.
    EXPECT_NE(asTenantError(err), nullptr) << c.name;
    EXPECT_EQ(TenantFacing(err), c.want) << c.name;
  }
}

// A cluster's _bulk answer to 6,000 events takes about 1.1 MB (some 190
// bytes per item): it is read whole and decoded, and the batch counts as
// delivered.
TEST_F(ElasticsearchTest, LargeBatchAnswerIsReadWhole) {
  std::vector<Event> events;
  for (int i = 0; i < 6000; ++i) events.push_back(sampleEvent("ev-" + std::to_string(i), "m"));
  // The answer is built from the request itself, so it has one item per action line received and
  // repeats that event's id.
  c_.SetHandler([](const CollectedRequest& r) {
    std::string items;
    size_t n = 0;
    for (const auto& line : lines(r.body)) {
      auto j = nlohmann::json::parse(line);
      // Document lines have no top-level "create" key, so this keeps the action lines alone.
      if (!j.contains("create")) continue;
      if (n) items += ",";
      items += R"({"create":{"_index":".ds-logs-plovara.audit-default-2024.05.01-000001","_id":)" +
               j["create"]["_id"].dump() + R"(,"_version":1,"result":"created","_shards":{"total":2,"successful":1,)" +
               R"("failed":0},"_seq_no":)" + std::to_string(n) + R"(,"_primary_term":1,"status":201}})";
      // n decides where a comma is needed and also serves as the item's sequence number.
      ++n;
    }
    return reply(200, R"({"took":412,"errors":false,"items":[)" + items + "]}");
  });
  base::Error err = deliver("elasticsearch", {{"endpoint", c_.Origin()}}, {{"api_key", "es-key-123456"}}, events);
  EXPECT_FALSE(err) << TenantFacing(err);
  ASSERT_EQ(c_.Requests().size(), 1u);

  // The answer to a rejection of every one of them is read whole too, and
  // counts every rejected document.
  c_.SetHandler([](const CollectedRequest&) {
    // This answer ignores the request and always lists 6,000 rejected items, the number of events
    // delivered again below.
    std::string items;
    for (int i = 0; i < 6000; ++i) {
      if (i) items += ",";
      items += R"({"create":{"_index":"logs-plovara.audit-default","_id":"ev-)" + std::to_string(i) +
               R"(","status":400,"error":{"type":"mapper_parsing_exception","reason":"failed to parse field [n]"}}})";
    }
    return reply(200, R"({"took":3,"errors":true,"items":[)" + items + "]}");
  });
  err = deliver("elasticsearch", {{"endpoint", c_.Origin()}}, {{"api_key", "es-key-123456"}}, events);
  ASSERT_TRUE(err);
  // An answer cut short would not decode and would give the "not a _bulk response" text. Finding
  // 6000 in the message shows that the items were counted to the end.
  EXPECT_EQ(TenantFacing(err).find("not a _bulk response"), std::string::npos) << TenantFacing(err);
  EXPECT_NE(TenantFacing(err).find("6000"), std::string::npos) << TenantFacing(err);
}

// Letter case matters in neither the type nor the reason. The "_id must be unset" wording is
// enough even with an empty type, while the "not allowed" and "support" wordings need an
// illegal-argument type and a reason that names "_id".
TEST(IsIDRejection, Table) {
  struct Case {
    std::string type, reason;
    bool want;
  } cases[] = {
      {"illegal_argument_exception", "index [x] is in TIME_SERIES MODE", true},
      {"", "_id must be unset or set to [a]", true},
      {"Illegal_Argument_Exception", "setting [_id] is not allowed here", true},
      {"illegal_argument_exception", "data stream does NOT SUPPORT a custom _id", true},
      {"illegal_argument_exception", "_id doesn't support that", true},
      {"illegal_argument_exception", "the id is not allowed", false},  // no "_id"
      {"mapper_parsing_exception", "_id is not allowed", false},       // not an illegal argument
      {"illegal_argument_exception", "_id field too long", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIDRejection(c.type, c.reason), c.want) << c.type << " / " << c.reason;
}

TEST(NewElasticsearchSender, NeedsAnEndpoint) {
  // A blank endpoint counts as missing, and a valid user name and key do not make up for it.
  auto s = NewSender("elasticsearch", {{"endpoint", " "}, {"username", "u"}}, {{"api_key", "k"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "log export: the Elasticsearch destination has no endpoint");
}

}  // namespace
}  // namespace wendrel::logexport
