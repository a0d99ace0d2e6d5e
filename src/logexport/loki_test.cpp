/*
 * Exercises the Loki sender at two levels. The LokiTest cases push a batch through deliver to the
 * collector behind c_, then look at the recorded request or at the TenantFacing text of the
 * returned error, while the plain TEST cases call the formatting helpers or NewSender directly. An
 * answer has to be set before the delivery it is meant for. Bodies are parsed again before labels
 * and entries are compared, so those checks depend on content and not on layout.
 */
#include "logexport/loki.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "logexport/sink_testing.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

using namespace sinktest;
using nlohmann::json;

// The defaults "audit" and "t1" are the stream and tenant that the label checks expect, so a test
// names them only when grouping should depend on them. The severity goes in raw, which lets a test
// pass values the formatter must map.
Event withSeverity(std::string id, std::string severity, std::string stream = "audit", std::string tenant = "t1") {
  Event e = sampleEvent(std::move(id));
  e.Severity = std::move(severity);
  e.Stream = std::move(stream);
  e.Tenant = std::move(tenant);
  return e;
}

class LokiTest : public SinkTest {};

TEST_F(LokiTest, PushBodyGroupsEventsIntoStreams) {
  // "fatal" is not a label value Loki receives: it becomes "info", so "b" opens a second stream.
  // "c" comes after it yet must join "a" in the first stream, which shows that grouping does not
  // need neighbouring events.
  std::vector<Event> events = {withSeverity("a", "warn"), withSeverity("b", "fatal"), withSeverity("c", "warn")};
  events[0].Attributes["k"] = base::json::Any::String("v");
  // The spaces around the organisation id and the password must be gone from the headers checked
  // below. With no username, the password is sent as a bearer token.
  ASSERT_FALSE(deliver("loki", {{"endpoint", c_.Origin() + "/loki/api/v1/push"}, {"org_id", " acme "}},
                       {{"password", " tok-loki-123 "}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/loki/api/v1/push");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Scope-OrgID"), "acme");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-loki-123");
  // The outer body escapes <, > and &; the decoded line holds them as they are.
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  // The line is a JSON text inside the JSON body, so this escaping belongs to the outer encoder
  // and disappears with one parse.
  EXPECT_NE(r.body.find("\\u003ca\\u0026b\\u003e"), std::string::npos);

  auto body = json::parse(r.body);
  ASSERT_EQ(body.size(), 1u);
  auto streams = body.at("streams");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["stream"],
            json({{"service_name", "plovara"}, {"stream", "audit"}, {"tenant", "t1"}, {"severity", "warn"}}));
  EXPECT_EQ(streams[1]["stream"],
            json({{"service_name", "plovara"}, {"stream", "audit"}, {"tenant", "t1"}, {"severity", "info"}}));
  ASSERT_EQ(streams[0]["values"].size(), 2u);
  ASSERT_EQ(streams[1]["values"].size(), 1u);
  auto first = streams[0]["values"][0];
  ASSERT_EQ(first.size(), 3u);
  // The time is a JSON string: a value this large is beyond 2^53, where readers that use doubles
  // would lose digits.
  EXPECT_EQ(first[0], "1714559696789123000");
  EXPECT_EQ(first[2], json({{"plv_event_id", "a"}}));
  auto line = first[1].get<std::string>();
  // A whole-text comparison, so key order and spacing inside the line count too, unlike the parsed
  // checks that follow.
  EXPECT_EQ(line, EventJSON(events[0], false));
  EXPECT_EQ(json::parse(line)["message"], "user <a&b> signed in");
  EXPECT_EQ(json::parse(line)["attributes"]["k"], "v");
  EXPECT_EQ(streams[0]["values"][1][2]["plv_event_id"], "c");
  EXPECT_EQ(streams[1]["values"][0][2]["plv_event_id"], "b");
}

TEST(FormatLoki, GroupingAndLabels) {
  // In the first case events 1 and 3 share audit/t1/error, 2 and 4 share access/t1/info, and 5
  // differs from 1 by its tenant alone, giving three streams. In the second, "WARN" and "" both
  // become "info" and share one stream, so the grouping key is built from the mapped severity. The
  // empty service_name there gives way to "plovara", while an empty stream or tenant stays as a
  // label.
  struct Case {
    std::string name;
    std::vector<Event> events;
    LokiLabels base;
    // Per stream: its labels and the ids of its entries.
    std::vector<std::pair<json, std::vector<std::string>>> want;
  } cases[] = {
      {"order of first events, batch order inside",
       {withSeverity("1", "error"), withSeverity("2", "info", "access"), withSeverity("3", "error"),
        withSeverity("4", "info", "access"), withSeverity("5", "error", "audit", "t2")},
       {{"service_name", "billing"}},
       {{json({{"service_name", "billing"}, {"stream", "audit"}, {"tenant", "t1"}, {"severity", "error"}}), {"1", "3"}},
        {json({{"service_name", "billing"}, {"stream", "access"}, {"tenant", "t1"}, {"severity", "info"}}), {"2", "4"}},
        {json({{"service_name", "billing"}, {"stream", "audit"}, {"tenant", "t2"}, {"severity", "error"}}), {"5"}}}},
      {"unknown and upper-case severities read as info; empty labels kept",
       {withSeverity("1", "WARN", "", ""), withSeverity("2", "", "", ""), withSeverity("3", "warn", "", "")},
       {{"service_name", ""}},
       {{json({{"service_name", "plovara"}, {"stream", ""}, {"tenant", ""}, {"severity", "info"}}), {"1", "2"}},
        {json({{"service_name", "plovara"}, {"stream", ""}, {"tenant", ""}, {"severity", "warn"}}), {"3"}}}},
  };
  for (const auto& c : cases) {
    auto body = formatLoki(c.events, c.base);
    ASSERT_TRUE(body.ok()) << c.name;
    auto streams = json::parse(*body)["streams"];
    // Stops the test on a wrong count, since the loop below indexes streams by the positions in
    // want.
    ASSERT_EQ(streams.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(streams[i]["stream"], c.want[i].first) << c.name << " stream " << i;
      std::vector<std::string> ids;
      // The ids are collected in entry order, so the comparison fails on a wrong order as well as
      // on a missing entry.
      for (const auto& v : streams[i]["values"]) ids.push_back(v[2]["plv_event_id"]);
      EXPECT_EQ(ids, c.want[i].second) << c.name << " stream " << i;
    }
  }
}

TEST(LokiLabelKey, ZeroByteSeparatesPairs) {
  // The length 8 is passed because a plain literal would end at its first zero byte and leave
  // "a=1"; each pair takes four bytes.
  EXPECT_EQ(lokiLabelKey({{"a", "1"}, {"b", "2"}}), std::string("a=1\0b=2\0", 8));
  // Without the zero byte these two label sets would share a stream.
  EXPECT_NE(lokiLabelKey({{"a", "1"}, {"b", "2"}}), lokiLabelKey({{"a", "1b=2"}}));
}

// Before the epoch the fraction still counts forward: -2 s plus 500000000 ns is -1500000000. The
// last case has a +02:00 offset, so 12:34:56 is 10:34:56 UTC, second 1714559696, followed by
// 789123000 ns.
TEST(LokiTimestamp, NanosecondsAsText) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time(), "0"},
      {base::Time::FromUnix(0, 0), "0"},
      {base::Time::FromUnix(-2, 500000000), "-1500000000"},
      {*base::ParseRFC3339("2024-05-01T12:34:56.789123+02:00"), "1714559696789123000"},
  };
  for (const auto& c : cases) {
    Event e;
    e.Timestamp = c.t;
    EXPECT_EQ(lokiTimestamp(e), c.want);
  }
}

// A username with no password gives no Authorization header at all, not a Basic one with an empty
// password.
TEST_F(LokiTest, AuthorizationAndServiceName) {
  struct Case {
    Settings values, secrets;
    std::string wantAuth, wantService;
  } cases[] = {
      {{{"username", " 12345 "}, {"service_name", " billing "}}, {{"password", "glc-token-1"}},
       "Basic " + base::Base64Encode("12345:glc-token-1"), "billing"},
      {{{"username", "12345"}}, {}, "", "plovara"},
      {{}, {{"password", "glc-token-1"}}, "Bearer glc-token-1", "plovara"},
  };
  for (const auto& c : cases) {
    Settings values = c.values;
    // The endpoint is filled in here, on a copy, because the collector's origin is known only at
    // run time.
    values["endpoint"] = c_.Origin() + "/push";
    ASSERT_FALSE(deliver("loki", values, c.secrets, {sampleEvent("x")}));
    // The collector keeps the requests of earlier rounds, so the latest one is this round's.
    const auto r = c_.Requests().back();
    EXPECT_EQ(r.Header("Authorization"), c.wantAuth);
    // Comparing values alone could not tell a missing header from one sent empty.
    EXPECT_EQ(r.HasHeader("Authorization"), !c.wantAuth.empty());
    EXPECT_FALSE(r.HasHeader("X-Scope-OrgID"));
    EXPECT_EQ(json::parse(r.body)["streams"][0]["stream"]["service_name"], c.wantService);
  }
}

// An empty body leaves out the colon and detail, as with 429. A 200 whose body is cut off is still
// a failure, but a complete 200 with an unrelated page counts as delivered, with "" as its text.
TEST_F(LokiTest, FailuresNameLoki) {
  const std::string secret = "glc-secret-0a1b2c";
  struct Case {
    CollectorAnswer answer;
    std::string want;
  } cases[] = {
      {reply(400, "entry for stream '{tenant=\"t1\"}' has timestamp too old\n"),
       "Loki returned 400: entry for stream '{tenant=\"t1\"}' has timestamp too old"},
      {reply(401, "invalid token " + secret), "Loki returned 401: invalid token [redacted]"},
      {reply(429, ""), "Loki returned 429"},
      {[] {
         CollectorAnswer a = reply(200, "partial");
         a.kind = CollectorAnswer::Kind::CutBody;
         return a;
       }(),
       "Loki accepted the connection but the response was cut off"},
      {reply(200, "<html>login</html>"), ""},  // any 2xx is delivered
  };
  for (const auto& c : cases) {
    answer(c.answer);
    base::Error err = deliver("loki", {{"endpoint", c_.Origin() + "/push"}}, {{"password", secret}}, {sampleEvent("x")});
    EXPECT_EQ(TenantFacing(err), c.want);
  }
}

TEST_F(LokiTest, EchoedBasicCredentialsAreRedacted) {
  // The encoded pair does not contain the password in readable form, so the redactor has to know
  // this text as well as the password. It is built from the trimmed password, the form the request
  // must carry.
  const std::string basic = base::Base64Encode("12345:glc-token-77");
  answer(reply(401, "bad credentials: Basic " + basic));
  base::Error err = deliver("loki", {{"endpoint", c_.Origin() + "/push"}, {"username", "12345"}},
                            {{"password", "  glc-token-77\n"}}, {sampleEvent("x")});
  EXPECT_EQ(c_.Requests().at(0).Header("Authorization"), "Basic " + basic);
  EXPECT_EQ(TenantFacing(err), "Loki returned 401: bad credentials: Basic [redacted]");
}

// The error comes from building the sender, before a delivery, so no collector is needed.
TEST(NewLokiSender, NeedsAnEndpoint) {
  auto s = NewSender("loki", {{"org_id", "o"}}, {{"password", "p"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "log export: the Loki destination has no endpoint");
}

}  // namespace
}  // namespace wendrel::logexport
