#include "cloud/sigv4.h"

#include <gtest/gtest.h>

#include "cloud/reference_testing.h"
#include "tests/support/missingpeer.h"

namespace wendrel::cloud {
namespace {

using namespace std::chrono;

const AWSCredentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

std::string hdr(const httpclient::Request& r, std::string_view n) { return httpclient::GetHeader(r.headers, n); }

system_clock::time_point at(int64_t unix) { return system_clock::time_point(seconds(unix)); }

// AWS's published "get-vanilla" example of the SigV4 test suite.
TEST(SigV4, PublishedVanillaExample) {
  httpclient::Request req;
  req.method = "GET";
  req.url = "https://example.amazonaws.com/";
  ASSERT_FALSE(SignRequest(req, kCreds, {.service = "service", .region = "us-east-1", .time = at(1440938160)}));
  EXPECT_EQ(hdr(req, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(httpclient::GetHeader(req.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

struct Case {
  const char* name;
  const char* service;
  const char* region;
  const char* method;
  const char* url;
  httpclient::Headers headers;
  const char* body;
  const char* token = "";
};

std::vector<Case> cases() {
  const char* json = "application/x-amz-json-1.1";
  return {
      {"firehose", "firehose", "eu-west-1", "POST", "https://firehose.eu-west-1.amazonaws.com/",
       {{"Content-Type", json}, {"X-Amz-Target", "Firehose_20150804.PutRecordBatch"}},
       R"({"DeliveryStreamName":"ds","Records":[{"Data":"eyJhIjoxfQo="}]})"},
      {"logs", "logs", "us-east-2", "POST", "https://logs.us-east-2.amazonaws.com/",
       {{"Content-Type", json}, {"X-Amz-Target", "Logs_20140328.PutLogEvents"}}, R"({"logGroupName":"g"})"},
      {"kinesis", "kinesis", "cn-north-1", "POST", "https://kinesis.cn-north-1.amazonaws.com.cn/",
       {{"Content-Type", json}, {"X-Amz-Target", "Kinesis_20131202.PutRecords"}}, R"({"StreamName":"s"})",
       "session-token/with+chars="},
      {"sqs", "sqs", "ap-southeast-2", "POST", "https://sqs.ap-southeast-2.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "AmazonSQS.SendMessageBatch"},
        {"X-Custom", "  spaced   out\tvalue  "}},
       R"({"QueueUrl":"https://sqs.ap-southeast-2.amazonaws.com/1/q","Entries":[]})"},
      // A path needing escapes, empty and dot segments, and a query with
      // repeated names, reserved characters, '+' as a space and no '='.
      {"non-s3 path and query", "sqs", "us-east-1", "GET",
       "http://127.0.0.1:4566/123456789012/my%20queue//a/./b/../c%2Fd%25e?b=%7E&a=2&a=1&Action=x+y&noeq&s=%2F%3D%26",
       {}, ""},
      {"s3 put", "s3", "us-east-1", "PUT",
       "https://bucket.s3.us-east-1.amazonaws.com/a%20b/c%2Bd%3De%25/%C3%BC/./x//y.csv",
       {{"Content-Type", "text/csv"}}, "a,b\n1,2\n"},
      {"s3 list", "s3", "eu-central-1", "GET",
       "http://127.0.0.1:9000/bucket?list-type=2&prefix=data/in%20x/&continuation-token=1%2Fab%2B%3D%3D&delimiter=",
       {}, ""},
      {"s3 head on https with default port", "s3", "us-west-2", "HEAD", "https://s3.us-west-2.amazonaws.com:443/b",
       {}, ""},
  };
}

TEST(SigV4, MatchesBotocoreForEveryService) {
  if (!testing::HasPythonModule("botocore"))
    WENDREL_PEER_MISSING(kByInstall)
        << "python3-botocore is missing: no reference signatures (scripts/install.sh installs it)";
  nlohmann::json input = nlohmann::json::array();
  std::vector<httpclient::Request> signedReqs;
  for (const auto& c : cases()) {
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    req.body = c.body;
    AWSCredentials creds = kCreds;
    creds.session_token = c.token;
    bool s3 = std::string_view(c.service) == "s3";
    ASSERT_FALSE(SignRequest(req, creds, {.service = c.service, .region = c.region, .s3 = s3, .time = at(1797564600)}))
        << c.name;
    nlohmann::json h = nlohmann::json::object();
    for (auto& [k, v] : c.headers) h[k] = v;
    if (*c.token) h["X-Amz-Security-Token"] = c.token;
    input.push_back({{"mode", "header"}, {"service", c.service}, {"region", c.region}, {"method", c.method},
                     {"url", req.url}, {"headers", h}, {"body", c.body}, {"akid", creds.access_key_id},
                     {"secret", creds.secret_access_key}, {"token", c.token}, {"time", "20261218T033000Z"}});
    signedReqs.push_back(std::move(req));
  }
  auto ref = testing::RunReference("sigv4_ref.py", input);
  ASSERT_EQ(ref.size(), signedReqs.size());
  for (size_t i = 0; i < signedReqs.size(); i++) {
    SCOPED_TRACE(cases()[i].name);
    EXPECT_EQ(hdr(signedReqs[i], "Authorization"), ref[i]["authorization"].get<std::string>());
    if (std::string_view(cases()[i].service) == "s3")
      EXPECT_EQ(hdr(signedReqs[i], "x-amz-content-sha256"), ref[i]["content_sha256"].get<std::string>());
    else
      EXPECT_FALSE(httpclient::HasHeader(signedReqs[i].headers, "x-amz-content-sha256"));
  }
}

// What goes on the wire is what was signed: the query is rewritten to its
// canonical form, and S3's path is left exactly as computed.
TEST(SigV4, RewritesQueryAndKeepsS3Path) {
  httpclient::Request req;
  req.method = "GET";
  req.url = "https://b.s3.us-east-1.amazonaws.com/k%2B/./x?prefix=a+b&list-type=2&t=%7e";
  ASSERT_FALSE(SignRequest(req, kCreds, {.service = "s3", .region = "us-east-1", .s3 = true}));
  EXPECT_EQ(req.url, "https://b.s3.us-east-1.amazonaws.com/k%2B/./x?list-type=2&prefix=a%20b&t=~");
  EXPECT_EQ(hdr(req, "x-amz-content-sha256"), kEmptyPayloadHash);
}

TEST(SigV4, RefusesBadInputWithoutQuotingIt) {
  httpclient::Request req;
  req.url = "https://h.example/?sig=SECRETVALUE%zz";
  auto err = SignRequest(req, kCreds, {.service = "sqs", .region = "us-east-1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("SECRETVALUE"), std::string::npos);
  req.url = "ftp://h.example/";
  EXPECT_TRUE(SignRequest(req, kCreds, {.service = "sqs", .region = "us-east-1"}));
  req.url = "https://user:SECRETVALUE@h.example/";
  err = SignRequest(req, kCreds, {.service = "sqs", .region = "us-east-1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("SECRETVALUE"), std::string::npos);
  EXPECT_TRUE(PresignURL("GET", "https://h.example/k", kCreds, {.service = "s3", .region = "us-east-1", .s3 = true},
                         seconds(0))
                  .error());
  EXPECT_TRUE(PresignURL("GET", "https://h.example/k", kCreds, {.service = "s3", .region = "us-east-1", .s3 = true},
                         hours(24 * 7) + seconds(1))
                  .error());
}

std::multiset<std::string> queryPieces(const std::string& url) {
  std::multiset<std::string> out;
  auto q = url.substr(url.find('?') + 1);
  size_t i = 0;
  while (i <= q.size()) {
    auto j = q.find('&', i);
    if (j == std::string::npos) j = q.size();
    out.insert(q.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(SigV4, PresignMatchesBotocore) {
  if (!testing::HasPythonModule("botocore"))
    WENDREL_PEER_MISSING(kByInstall)
        << "python3-botocore is missing: no reference signatures (scripts/install.sh installs it)";
  struct P {
    const char* service;
    const char* url;
    const char* token;
  } ps[] = {
      {"s3", "https://bucket.s3.eu-west-1.amazonaws.com/daily/run%20one%2B.csv", ""},
      {"s3", "http://127.0.0.1:9000/bucket/a/b.txt?versionId=3%2F4", "tok/en+="},
      {"sqs", "https://sqs.eu-west-1.amazonaws.com/1/q?Action=ReceiveMessage", ""},
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> mine;
  for (auto& p : ps) {
    AWSCredentials creds = kCreds;
    creds.session_token = p.token;
    bool s3 = std::string_view(p.service) == "s3";
    auto u = PresignURL("GET", p.url, creds, {.service = p.service, .region = "eu-west-1", .s3 = s3, .time = at(1797564600)},
                        seconds(300));
    ASSERT_TRUE(u) << u.error().message();
    mine.push_back(*u);
    input.push_back({{"mode", "presign"}, {"service", p.service}, {"region", "eu-west-1"}, {"method", "GET"},
                     {"url", p.url}, {"akid", creds.access_key_id}, {"secret", creds.secret_access_key},
                     {"token", p.token}, {"time", "20261218T033000Z"}, {"expires", 300}});
  }
  auto ref = testing::RunReference("sigv4_ref.py", input);
  ASSERT_EQ(ref.size(), mine.size());
  for (size_t i = 0; i < mine.size(); i++) {
    std::string theirs = ref[i]["url"];
    SCOPED_TRACE(theirs);
    EXPECT_EQ(mine[i].substr(0, mine[i].find('?')), theirs.substr(0, theirs.find('?')));
    EXPECT_EQ(queryPieces(mine[i]), queryPieces(theirs));
  }
}

}  // namespace
}  // namespace wendrel::cloud
