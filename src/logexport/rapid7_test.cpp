/*
 * Checks the Rapid7 sink through the shared sink fixture, which records requests and plays back
 * chosen answers. It covers the shape of the single request, the escaping of the token, its
 * absence from error texts and the settings the constructor accepts.
 */
#include "logexport/rapid7.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "logexport/https.h"
#include "logexport/sink_testing.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

using namespace sinktest;
using nlohmann::json;

class Rapid7Test : public SinkTest {};

TEST_F(Rapid7Test, WholeBatchIsOnePlainNDJSONRequest) {
  std::vector<Event> events;
  // More than the 1000 messages at which Pub/Sub splits a batch, so a similar limit here would
  // show as a second request.
  for (int i = 0; i < 2500; ++i) events.push_back(sampleEvent("ev-" + std::to_string(i)));
  // The outer spaces of both settings are dropped, while the token's inner space and slash are
  // escaped and its "%41" stays as it is.
  ASSERT_FALSE(deliver("rapid7", {{"region", " us "}}, {{"log_token", " 0f1e/2d 3c%41 "}}, events));
  auto reqs = c_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("Host"), "us.webhook.logs.insight.rapid7.com");
  EXPECT_EQ(r.target, "/v1/noformat/0f1e%2F2d%203c%41");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.body, *formatNDJSON(events));
  std::istringstream in(r.body);
  size_t n = 0;
  // Each line must be a whole JSON document, and n ties its position to the event's ID, so order
  // is checked too.
  for (std::string line; std::getline(in, line); ++n)
    EXPECT_EQ(json::parse(line)["id"], "ev-" + std::to_string(n));
  EXPECT_EQ(n, 2500u);
  EXPECT_NE(r.body.find("user <a&b> signed in"), std::string::npos) << "<, > and & as they are";
}

TEST(PathEscape, OnlyFourCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%"},
      {"%2F/", "%2F%2F"},
      {"plain-token_1.~", "plain-token_1.~"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathEscape(c.in), c.want);
}

TEST_F(Rapid7Test, TokenNeverShowsRawOrEscaped) {
  const std::string token = "tok/secret 99";
  const std::string escaped = "tok%2Fsecret%2099";
  // The service echoes the path, so the escaped token comes back in the answer's body.
  answer(reply(400, "no log for /v1/noformat/" + escaped));
  base::Error err = deliver("rapid7", {{"region", "eu"}}, {{"log_token", token}}, {sampleEvent("a")});
  EXPECT_EQ(TenantFacing(err), "Rapid7 returned 400: no log for /v1/noformat/[redacted]");

  // A transport error names the URL, which holds the escaped token.
  auto o = netguard::GuardedTransportOptions();
  o.extra_ca_pem = pki().caPem;
  // Sends the intake host's connections to port 1 on loopback, where a connection is expected to
  // be refused.
  o.connect_to = {"eu.webhook.logs.insight.rapid7.com:443:127.0.0.1:1"};
  opts_.transport = std::make_shared<httpclient::Transport>(o);
  err = deliver("rapid7", {{"region", "eu"}}, {{"log_token", token}}, {sampleEvent("a")});
  ASSERT_TRUE(err);
  // The tenant reads a fixed sentence, so the checks below look at the error's own message, where
  // the redacted URL appears.
  EXPECT_EQ(TenantFacing(err), std::string(kConnRefusedSentence));
  EXPECT_EQ(err.message().find(escaped), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(token), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("[redacted]"), std::string::npos) << err.message();
}

TEST(NewRapid7Sender, RegionsAndRequiredSettings) {
  const std::string noRegion = "log export: the Rapid7 destination has no usable region";
  struct Case {
    std::string region, token, want;
  } cases[] = {
      {"us", "t", ""}, {"us2", "t", ""}, {"us3", "t", ""}, {"eu", "t", ""}, {"ca", "t", ""}, {"au", "t", ""},
      {"ap", "t", ""}, {"US", "t", noRegion}, {"us4", "t", noRegion}, {"", "t", noRegion}, {"eu.", "t", noRegion},
      {"eu", "", "log export: the Rapid7 destination has no log token"},
  };
  // An empty `want` stands for a sender that was built.
  for (const auto& c : cases) {
    auto s = NewSender("rapid7", {{"region", c.region}}, {{"log_token", c.token}});
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.region;
  }
}

}  // namespace
}  // namespace wendrel::logexport
