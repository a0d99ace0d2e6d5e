/*
 * Drives the Splunk destination through the shared sink fixture and compares the requests its
 * collector recorded with what the events should produce. Most tests call deliver and then look at
 * c_.Requests() or at the tenant-facing text of the error. SetUp installs an accepting answer,
 * which a test replaces when the response itself matters. The time format and the required
 * settings are tested without a collector.
 */
#include "logexport/splunk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>

#include "logexport/sink_testing.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

using namespace sinktest;
using nlohmann::json;

// getline yields no extra element for the newline that ends the body, so two events give exactly
// two lines.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class SplunkTest : public SinkTest {
 protected:
  void SetUp() override {
    SinkTest::SetUp();
    // A 200 alone is not enough for a delivery, so the default answer has to carry code 0.
    answer(reply(200, R"({"text":"Success","code":0})"));
  }
};

TEST_F(SplunkTest, EventsTravelOnePerLineUnderTheirEnvelope) {
  std::vector<Event> events = {sampleEvent("a"), sampleEvent("b")};
  events[1].Stream = "access";
  events[1].Timestamp = base::Time::FromUnix(1, 500000000);
  // The two trailing slashes and the spaces around the token are deliberate: neither may show up
  // in the request.
  ASSERT_FALSE(deliver("splunk_hec", {{"endpoint", c_.Origin() + "/splunk//"}}, {{"token", " hec-token-123 "}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/splunk/services/collector/event");
  EXPECT_EQ(r.Header("Authorization"), "Splunk hec-token-123");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body.find('<'), std::string::npos) << "HEC bodies escape <, > and &";
  EXPECT_EQ(r.body.back(), '\n');
  auto ls = lines(r.body);
  ASSERT_EQ(ls.size(), 2u);
  // rfind with position 0 is a prefix test. The raw text is compared because parsing would lose
  // how the number is spelled.
  EXPECT_EQ(ls[0].rfind(R"({"time":1714559696.789123,"host":"t1",)", 0), 0u) << ls[0];
  EXPECT_EQ(ls[1].rfind(R"({"time":1.5,)", 0), 0u) << ls[1];
  for (size_t i = 0; i < 2; ++i) {
    // ordered_json keeps the keys in the order they were written; plain json would sort them and
    // hide a changed envelope order.
    auto line = nlohmann::ordered_json::parse(ls[i]);
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "host", "source", "sourcetype", "event"}));
    EXPECT_EQ(line["source"], "plovara");
    EXPECT_EQ(line["event"], nlohmann::ordered_json::parse(EventJSON(events[i], false)));
  }
  EXPECT_EQ(json::parse(ls[0])["sourcetype"], "plv:audit");
  EXPECT_EQ(json::parse(ls[1])["sourcetype"], "plv:access");
  EXPECT_EQ(json::parse(ls[1])["event"]["timestamp"], "1970-01-01T00:00:01.5Z");
}

TEST_F(SplunkTest, SourceTypeAndIndexSettings) {
  std::vector<Event> events = {sampleEvent("a"), sampleEvent("b")};
  events[1].Stream = "access";
  const std::string endpoint = c_.Origin() + "/services/collector/event";
  // The padded settings must arrive trimmed, as "_json" and "main".
  ASSERT_FALSE(deliver("splunk_hec", {{"endpoint", endpoint}, {"source_type", " _json "}, {"index", " main "}},
                       {{"token", "hec-token-123"}}, events));
  const auto r = c_.Requests().at(0);
  // A path already given is appended again.
  EXPECT_EQ(r.target, "/services/collector/event/services/collector/event");
  // A configured source type replaces the one derived from the stream, so both events carry
  // "_json" although their streams differ.
  for (const auto& l : lines(r.body)) {
    auto line = json::parse(l);
    EXPECT_EQ(line["sourcetype"], "_json");
    EXPECT_EQ(line["index"], "main");
  }
}

// 100 ns checks that small values do not switch to an exponent. Second -2 plus 500000000 ns is
// -1.5. In the last case neighbouring doubles lie about 0.00000024 apart, so the final two digits
// of the nanoseconds are dropped.
TEST(HECTime, PlainDecimalShortestForm) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time::FromUnix(1700000000, 0), "1700000000"},
      {base::Time::FromUnix(1, 500000000), "1.5"},
      {base::Time::FromUnix(0, 100), "0.0000001"},
      {base::Time::FromUnix(0, 0), "0"},
      {base::Time::FromUnix(-2, 500000000), "-1.5"},
      {base::Time::FromUnix(1700000000, 123456789), "1700000000.1234567"},
  };
  for (const auto& c : cases) {
    Event e;
    e.Timestamp = c.t;
    EXPECT_EQ(hecTime(e), c.want);
  }
}

// Each answer passes through the whole sender, and an empty want means delivered. The cases with
// code 0 show that the text is ignored on success; a missing, null or quoted code counts as no HEC
// answer. The secret is the configured token, so it has to be redacted from both a refused batch
// and a 403.
TEST_F(SplunkTest, AnswersOfTheCollector) {
  const std::string secret = "hec-secret-5e6f7a";
  const std::string notHEC =
      "Splunk returned 200 but the answer was not an HEC response; check that the URL is the collector's and not a "
      "search head's";
  struct Case {
    CollectorAnswer answer;
    std::string want;
  } cases[] = {
      {reply(200, R"({"text":"Success","code":0})"), ""},
      {reply(200, R"({"text":"anything at all","code":0})"), ""},
      {reply(200, R"({"text":"Invalid token","code":4})"), "Splunk refused the batch (code 4): Invalid token"},
      {reply(202, R"({"text":"Incorrect index","code":7,"invalid-event-number":0})"),
       "Splunk refused the batch (code 7): Incorrect index"},
      {reply(200, R"({"code":6})"), "Splunk refused the batch (code 6)"},
      {reply(200, R"({"text":"","code":6})"), "Splunk refused the batch (code 6)"},
      {reply(200, R"({"text":"token\n )" + secret + R"( disabled","code":1})"),
       "Splunk refused the batch (code 1): token [redacted] disabled"},
      {reply(200, R"({"text":"Success"})"), notHEC},
      {reply(200, R"({"text":"Success","code":null})"), notHEC},
      {reply(200, R"({"text":"Success","code":"0"})"), notHEC},
      {reply(200, R"([{"code":0}])"), notHEC},
      {reply(200, "<!DOCTYPE html><html><title>Login - Splunk</title></html>"), notHEC},
      {reply(200, " \n\t"),
       "Splunk returned 200 but said nothing; check whether a proxy or a login page is in front of the collector"},
      {reply(403, R"({"text":"Invalid token )" + secret + R"(","code":4})"),
       R"(Splunk returned 403: {"text":"Invalid token [redacted]","code":4})"},
      {[] {
         CollectorAnswer a = reply(200, R"({"text":"Success","code":0})");
         // The body would mean success if it were whole; a cut response must still be reported as
         // a failure.
         a.kind = CollectorAnswer::Kind::CutBody;
         return a;
       }(),
       "Splunk accepted the connection but the response was cut off"},
      {reply(500, "<html>\n <body>Internal error</body>\n</html>"),
       "Splunk returned 500: <html> <body>Internal error</body> </html>"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    base::Error err = deliver("splunk_hec", {{"endpoint", c_.Origin()}}, {{"token", secret}}, {sampleEvent("x")});
    EXPECT_EQ(TenantFacing(err), c.want) << c.answer.body;
  }
}

TEST_F(SplunkTest, LargeBatchesAreSplitAndALaterFailureNamesItsRequest) {
  std::vector<Event> events;
  // The messages are tiny, so the limit of 1000 events splits this batch and not the byte limit.
  for (int i = 0; i < 2500; ++i) events.push_back(sampleEvent("ev-" + std::to_string(i), "m"));
  ASSERT_FALSE(deliver("splunk_hec", {{"endpoint", c_.Origin()}}, {{"token", "hec-token-123"}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const size_t want[] = {1000, 1000, 500};
  // Index of the first event expected in the next request: 0, 1000, then 2000. It shows that the
  // split neither reorders nor skips events at the borders.
  size_t next = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto ls = lines(reqs[i].body);
    ASSERT_EQ(ls.size(), want[i]);
    EXPECT_EQ(json::parse(ls.front())["event"]["id"], "ev-" + std::to_string(next));
    next += want[i];
  }

  // The second of three requests is refused: the third is never sent.
  std::atomic<int> seen{0};
  c_.SetHandler([&](const CollectedRequest&) {
    // Counts requests across the delivery and fails only the second. The counter is atomic because
    // the handler may run on another thread than the test.
    return ++seen == 2 ? reply(503, R"({"text":"Server is busy","code":9})") : reply(200, R"({"code":0})");
  });
  base::Error err = deliver("splunk_hec", {{"endpoint", c_.Origin()}}, {{"token", "hec-token-123"}}, events);
  EXPECT_EQ(TenantFacing(err),
            R"(Splunk returned 503: {"text":"Server is busy","code":9} (request 2 of 3; the earlier ones were )"
            "delivered and will be sent again)");
  // Two and not three: sending stopped at the refusal.
  EXPECT_EQ(seen.load(), 2);
}

// The middle event is larger than kHECMaxBytes by itself. It is still sent, and its small
// neighbours go in requests of their own before and after it, which makes three.
TEST_F(SplunkTest, AnEventBeyondTheByteLimitTravelsAlone) {
  std::vector<Event> events = {sampleEvent("a"), sampleEvent("big", std::string(5'000'000, 'x')), sampleEvent("c")};
  ASSERT_FALSE(deliver("splunk_hec", {{"endpoint", c_.Origin()}}, {{"token", "hec-token-123"}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[1].body)["event"]["id"], "big");
  EXPECT_GT(reqs[1].body.size(), 5'000'000u);
}

// With both settings missing the endpoint is reported, which fixes the order of the checks. A
// token of one space counts as missing.
TEST(NewSplunkHECSender, RequiredSettingsInOrder) {
  struct Case {
    Settings values, secrets;
    std::string want;
  } cases[] = {
      {{}, {}, "log export: the Splunk destination has no endpoint"},
      {{{"endpoint", "https://hec.example:8088"}}, {{"token", " "}}, "log export: the Splunk destination has no HEC token"},
  };
  for (const auto& c : cases) {
    auto s = NewSender("splunk_hec", c.values, c.secrets);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace wendrel::logexport
