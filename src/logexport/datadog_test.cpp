/*
 * Checks the Datadog destination at two levels. The fixture tests send events through deliver to a
 * local collector and inspect the recorded requests or the resulting error, while the plain tests
 * call the timestamp, split and construction code directly. The split cases depend on events of an
 * exact JSON size, which eventOfSize builds, and their numbers follow from the limits in
 * datadog.h, so a change to those limits or to the entry overhead changes the expected chunks.
 */
#include "logexport/datadog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "logexport/sink_testing.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

using namespace sinktest;
using nlohmann::json;

// An event whose JSON form is exactly `bytes` long.
Event eventOfSize(size_t bytes) {
  Event e = sampleEvent("id", "");
  const size_t base = EventJSON(e).size();
  // The letter 'm' needs no escape in JSON, so each one adds exactly one byte to the form measured
  // with an empty message. `bytes` must not be below that measure, or the unsigned subtraction
  // wraps around to a huge length.
  e.Message = std::string(bytes - base, 'm');
  return e;
}

class DatadogTest : public SinkTest {};

TEST_F(DatadogTest, EntriesArePostedToTheSitesIntake) {
  std::vector<Event> events = {sampleEvent("a"), sampleEvent("b")};
  events[0].Attributes["region"] = base::json::Any::String("eu-west");
  events[1].Severity = "error";
  // The blanks around site, tags and key are deliberate: the host, the DD-API-KEY header and
  // "ddtags" are expected without them.
  ASSERT_FALSE(deliver("datadog", {{"site", " datadoghq.com "}, {"tags", " env:prod,team:data "}},
                       {{"api_key", " dd-key-0123456789 "}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/api/v2/logs");
  EXPECT_EQ(r.Header("Host"), "http-intake.logs.datadoghq.com");
  EXPECT_EQ(r.Header("DD-API-KEY"), "dd-key-0123456789");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Searched in the raw body, since parsing turns the escapes back into the characters. The sample
  // message contains "<a&b>", so an unescaped body would fail here.
  EXPECT_EQ(r.body.find('<'), std::string::npos) << "Datadog bodies escape <, > and &";
  EXPECT_EQ(r.body.find('\n'), std::string::npos) << "compact";

  auto body = nlohmann::ordered_json::parse(r.body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 2u);
  // ordered_json keeps members in sequence and compares them that way, so this also pins the order
  // in which writeEntry emits them.
  EXPECT_EQ(body[0], nlohmann::ordered_json::parse(R"({
    "ddsource":"plovara","ddtags":"stream:audit,tenant:t1,env:prod,team:data","hostname":"t1","service":"plovara",
    "status":"info","message":"user <a&b> signed in","schema":"plovara.log/1","id":"a",
    "timestamp":"2024-05-01T10:34:56.789Z","stream":"audit","tenant":"t1","attributes":{"region":"eu-west"}})"));
  EXPECT_EQ(body[1]["status"], "error");
  // Only the first event was given an attribute, so the second entry must lack the member
  // altogether.
  EXPECT_FALSE(body[1].contains("attributes"));
}

TEST_F(DatadogTest, ServiceAndTagsDefaults) {
  ASSERT_FALSE(deliver("datadog", {{"site", "datadoghq.eu"}, {"service", "billing"}}, {{"api_key", "dd-key-0123"}},
                       {sampleEvent("a")}));
  const auto r = c_.Requests().at(0);
  EXPECT_EQ(r.Header("Host"), "http-intake.logs.datadoghq.eu");
  auto entry = json::parse(r.body)[0];
  // Without configured tags the list ends after the tenant, with no trailing comma.
  EXPECT_EQ(entry["ddtags"], "stream:audit,tenant:t1");
  EXPECT_EQ(entry["service"], "billing");
}

// The first case would give .790 if it rounded, and its +02:00 offset takes two hours off. The
// last moves past midnight into the next year, and its half millisecond becomes .000.
TEST(DatadogTimestamp, UTCMillisecondsTruncated) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2024-05-01T12:34:56.789999+02:00", "2024-05-01T10:34:56.789Z"},
      {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00.000Z"},
      {"2023-12-31T23:30:00.0005-01:00", "2024-01-01T00:30:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(datadogTimestamp(*base::ParseRFC3339(c.in)), c.want) << c.in;
}

// With 3,986 bytes per event the count limit decides: 1000 entries take 4,499,002 bytes and still
// fit, so the 1001st is cut off by number alone. With 3,987 bytes the byte limit decides at 999.
TEST(SplitDatadog, PacksByCountAndBytes) {
  struct Case {
    size_t eventBytes, events;
    std::vector<size_t> want;
  } cases[] = {
      // 2 + 816 × 5,513 = 4,498,610 fits; the 817th opens the next request.
      {5000, 817, {816, 1}},
      {3986, 1000, {1000}},
      {3986, 1001, {1000, 1}},
      // 2 + 1000 × 4,500 = 4,500,002: the 1000th no longer fits.
      {3987, 1000, {999, 1}},
      {3987, 2000, {999, 999, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Event> events(c.events, eventOfSize(c.eventBytes));
    // The expected chunks hold only for exact sizes, so a wrong helper stops the test here instead
    // of showing up as a wrong split.
    ASSERT_EQ(EventJSON(events[0]).size(), c.eventBytes);
    std::vector<size_t> got;
    for (auto chunk : splitDatadog(events)) got.push_back(chunk.size());
    EXPECT_EQ(got, c.want) << c.eventBytes << " x " << c.events;
  }
}

TEST_F(DatadogTest, SecondRequestFailureAndEchoedKey) {
  // By the split cases above, this batch makes two requests, of 816 events and 1, so the handler
  // accepts the first and refuses the second.
  std::vector<Event> events(817, eventOfSize(5000));
  std::atomic<int> seen{0};
  c_.SetHandler([&](const CollectedRequest&) {
    return ++seen == 1 ? reply(202, "{}") : reply(403, R"({"errors":[{"status":"403","title":"Forbidden",)"
                                                        R"("detail":"API key dd-key-0123456789 is invalid"}]})");
  });
  base::Error err = deliver("datadog", {{"site", "datadoghq.com"}}, {{"api_key", "dd-key-0123456789"}}, events);
  // The refusal echoes the API key, which must come out as "[redacted]". A failed later request
  // fails the whole batch, and the text has to say that the delivered part will be sent again.
  EXPECT_EQ(TenantFacing(err),
            R"(Datadog returned 403: {"errors":[{"status":"403","title":"Forbidden","detail":"API key [redacted] is )"
            R"(invalid"}]} (request 2 of 2; the earlier ones were delivered and will be sent again))");
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[0].body).size(), 816u);
  EXPECT_EQ(json::parse(reqs[1].body).size(), 1u);
}

// Letter case, a trailing dot and an already prefixed host each make a site unusable, because the
// comparison is exact. A key of one blank counts as missing.
TEST(NewDatadogSender, SitesAndRequiredSettings) {
  const std::string noSite = "log export: the Datadog destination has no usable site";
  struct Case {
    std::string site, key, want;  // want "" for built
  } cases[] = {
      {"datadoghq.com", "k", ""},
      {"us3.datadoghq.com", "k", ""},
      {"us5.datadoghq.com", "k", ""},
      {"ap1.datadoghq.com", "k", ""},
      {"datadoghq.eu", "k", ""},
      {"ddog-gov.com", "k", ""},
      {"Datadoghq.com", "k", noSite},
      {"datadoghq.com.", "k", noSite},
      {"http-intake.logs.datadoghq.com", "k", noSite},
      {"us2.datadoghq.com", "k", noSite},
      {"", "", noSite},
      {"datadoghq.com", " ", "log export: the Datadog destination has no API key"},
  };
  for (const auto& c : cases) {
    auto s = NewSender("datadog", {{"site", c.site}}, {{"api_key", c.key}});
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.site;
  }
  EXPECT_EQ(datadogIntakeHost("us5.datadoghq.com"), "http-intake.logs.us5.datadoghq.com");
  EXPECT_EQ(datadogIntakeHost("ddog-gov.com"), "http-intake.logs.ddog-gov.com");
}

}  // namespace
}  // namespace wendrel::logexport
