/*
 * Runs the AWS JSON client against a loopback fake that records requests and gives prepared
 * answers, and against moto_server where that can be started. The fake's tests cover the shape and
 * signature of a request, which answers are retried, how refusals are decoded, and how a call ends
 * when the context or the transport stops it. Their options come mostly from loopback(), whose
 * back-off of a few milliseconds keeps retries quick. The moto tests share one server and its
 * credentials for the whole suite, and create streams, queues and buckets before writing to them.
 */
#include "cloud/awsjson.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "netguard/netguard.h"
#include "tests/support/missingpeer.h"
#include "tests/support/moto.h"

namespace wendrel::cloud {
namespace {

using testing::Answer;
using testing::FakeEndpoint;
using testing::SeenRequest;

const AWSCredentials kCreds{"AKIDTEST", "secret/KEY+value0123456789", ""};

// Options for a client that talks to `f`. The plain transport is needed because the guarded
// default refuses loopback addresses, as GuardRefusalIsNotRetried shows. The options hold just the
// fake's URL, so `f` must live as long as calls are made.
AWSJSONClientOptions loopback(const FakeEndpoint& f, AWSService svc = kKinesis) {
  return {.service = std::move(svc),
          .region = "eu-west-1",
          .credentials = kCreds,
          .transport = std::make_shared<httpclient::Transport>(),
          .retry = {.max_attempts = 3, .base = std::chrono::milliseconds(1), .max_backoff = std::chrono::milliseconds(5)},
          .endpoint_for_testing = f.URL()};
}

TEST(AWSRegion, EndpointsAndRegionCheck) {
  EXPECT_EQ(RegionalEndpoint("firehose", "eu-west-1"), "https://firehose.eu-west-1.amazonaws.com");
  EXPECT_EQ(RegionalEndpoint("logs", "cn-northwest-1"), "https://logs.cn-northwest-1.amazonaws.com.cn");
  EXPECT_EQ(RegionalEndpoint("sqs", "us-gov-west-1"), "https://sqs.us-gov-west-1.amazonaws.com");
  // The expected texts are raw literals: the region with a line feed must appear in the error as a
  // backslash and an n, not as a real line break.
  struct {
    const char* region;
    const char* err;  // "" = accepted
  } cases[] = {
      {"us-east-1", ""},
      {"EU-west-1", R"(the AWS region "EU-west-1" is not a region name)"},
      {"evil.com/x", R"(the AWS region "evil.com/x" is not a region name)"},
      {"us east\n", R"(the AWS region "us east\n" is not a region name)"},
      {"", R"(the AWS region "" is not a region name)"},
  };
  for (auto& c : cases) {
    auto err = CheckRegion(c.region);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.region;
  }
  // New must give the same refusal as CheckRegion. A dot is refused because it would add another
  // label to the host name.
  auto bad = AWSJSONClient::New({.service = kSQS, .region = "a.b", .credentials = kCreds});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(the AWS region "a.b" is not a region name)");
}

// The request's shape, and its signature as botocore computes it over what
// the server received.
TEST(AWSJSONClient, SendsSignedJSONCall) {
  FakeEndpoint f([](const SeenRequest&) { return Answer{200, R"({"FailedRecordCount":0})"}; });
  auto c = AWSJSONClient::New(loopback(f));
  ASSERT_TRUE(c) << c.error().message();
  auto body = (*c)->Call(base::Context::Background(), "PutRecords", R"({"StreamName":"s"})");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"FailedRecordCount":0})");
  auto seen = f.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  // The fake's URL with the single slash that Call appends.
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.Header("x-amz-target"), "Kinesis_20131202.PutRecords");
  EXPECT_EQ(r.Header("content-type"), "application/x-amz-json-1.1");
  EXPECT_EQ(r.body, R"({"StreamName":"s"})");
  // Position 0 means the header starts with this text. The date stands between the key id and the
  // region and changes from day to day, so the two parts are checked separately.
  EXPECT_EQ(r.Header("authorization").find("AWS4-HMAC-SHA256 Credential=AKIDTEST/"), 0u);
  EXPECT_NE(r.Header("authorization").find("/eu-west-1/kinesis/aws4_request"), std::string::npos);

  if (!testing::HasPythonModule("botocore"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-botocore is missing: signature not re-checked";
  nlohmann::json in = nlohmann::json::array();
  // The reference gets the headers, body and x-amz-date that the server received. The time enters
  // the signature, so signing with the present time would give a different value.
  in.push_back({{"mode", "header"}, {"service", "kinesis"}, {"region", "eu-west-1"}, {"method", "POST"},
                {"url", f.URL() + "/"},
                {"headers", {{"Content-Type", r.Header("content-type")}, {"X-Amz-Target", r.Header("x-amz-target")}}},
                {"body", r.body}, {"akid", kCreds.access_key_id}, {"secret", kCreds.secret_access_key},
                {"time", r.Header("x-amz-date")}});
  auto ref = testing::RunReference("sigv4_ref.py", in);
  EXPECT_EQ(r.Header("authorization"), ref[0]["authorization"].get<std::string>());
}

TEST(AWSJSONClient, RetriesThrottlingAndServerErrorsThenSucceeds) {
  // Atomic, so the count holds whichever thread runs the handler.
  std::atomic<int> n{0};
  FakeEndpoint f([&](const SeenRequest&) {
    // The first answer is retried for its code, once the namespace before '#' is gone; the second
    // for its status 503, though its body is not JSON; the third ends the call.
    switch (n++) {
      case 0:
        return Answer{400, R"({"__type":"com.amazonaws.kinesis#ProvisionedThroughputExceededException","message":"slow down"})"};
      case 1:
        return Answer{503, "busy", "text/plain"};
      default:
        return Answer{200, R"({"FailedRecordCount":0})"};
    }
  });
  auto c = AWSJSONClient::New(loopback(f));
  ASSERT_TRUE(c);
  auto body = (*c)->Call(base::Context::Background(), "PutRecords", "{}");
  ASSERT_TRUE(body) << body.error().message();
  auto seen = f.Seen();
  ASSERT_EQ(seen.size(), 3u);
  // Each attempt is signed anew.
  EXPECT_FALSE(seen[2].Header("authorization").empty());
}

TEST(AWSJSONClient, StopsAfterThreeAttempts) {
  FakeEndpoint f([](const SeenRequest&) {
    // The header is spelled "x-amzn-RequestId" while DecodeAWSError asks for "X-Amzn-RequestId";
    // the id must be found all the same.
    return Answer{400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})",
                  "application/x-amz-json-1.1", {{"x-amzn-RequestId", "req-1"}}};
  });
  auto c = AWSJSONClient::New(loopback(f, kFirehose));
  ASSERT_TRUE(c);
  auto body = (*c)->Call(base::Context::Background(), "PutRecordBatch", "{}");
  ASSERT_FALSE(body);
  // Each answer is a throttling refusal, so the count stops at the max_attempts of 3 that
  // loopback() sets.
  EXPECT_EQ(f.Seen().size(), 3u);
  EXPECT_EQ(body.error().message(),
            "PutRecordBatch: StatusCode: 400, RequestID: req-1, api error ThrottlingException: Rate exceeded");
  // After the last attempt the caller gets the service's own refusal as a typed error, not a
  // general report that the retries ran out.
  auto* e = base::As<AWSAPIError>(body.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "ThrottlingException");
  EXPECT_EQ(e->status, 400);
}

// Error answers as the services write them; only transient ones are retried.
TEST(AWSJSONClient, DecodesErrorsAndRetriesOnlyTransientOnes) {
  struct {
    const char* name;
    Answer answer;
    size_t attempts;
    const char* text;
  } cases[] = {
      {"json __type with namespace", {400, R"({"__type":"com.amazon#ResourceNotFoundException","message":"Stream s not found"})"},
       1, "PutRecords: StatusCode: 400, RequestID: , api error ResourceNotFoundException: Stream s not found"},
      {"code and Message", {400, R"({"code":"AccessDeniedException","Message":"no"})"}, 1,
       "PutRecords: StatusCode: 400, RequestID: , api error AccessDeniedException: no"},
      {"header type wins", {400, R"({"__type":"A","message":"m"})", "application/json", {{"X-Amzn-ErrorType", "B:http://x/"}}},
       1, "PutRecords: StatusCode: 400, RequestID: , api error B: m"},
      {"xml refusal", {403,
        "<ErrorResponse><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code><Message>bad sig</Message></Error>"
        "<RequestId>r9</RequestId></ErrorResponse>", "text/xml"},
       1, "PutRecords: StatusCode: 403, RequestID: r9, api error SignatureDoesNotMatch: bad sig"},
      {"server error without body", {500, "", "text/plain"}, 3,
       "PutRecords: StatusCode: 500, RequestID: , api error UnknownError"},
      {"501 is final", {501, "", "text/plain"}, 1, "PutRecords: StatusCode: 501, RequestID: , api error UnknownError"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that Seen() counts the requests of that case alone.
    FakeEndpoint f([&](const SeenRequest&) { return c.answer; });
    auto cl = AWSJSONClient::New(loopback(f));
    ASSERT_TRUE(cl);
    auto body = (*cl)->Call(base::Context::Background(), "PutRecords", "{}");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), c.text);
    EXPECT_EQ(f.Seen().size(), c.attempts);
  }
}

TEST(AWSJSONClient, ContextEndsTheBackOff) {
  FakeEndpoint f([](const SeenRequest&) { return Answer{503, "", "text/plain"}; });
  auto opts = loopback(f);
  // Both values go far above the 200 ms of the context, so that a wait is likely to outlast it.
  opts.retry.base = std::chrono::seconds(30);
  opts.retry.max_backoff = std::chrono::seconds(30);
  auto c = AWSJSONClient::New(opts);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // The jittered wait may be short by chance: loop until one call had to
  // wait longer than the context.
  base::Result<std::string> body = std::string();
  // One turn is a whole Call with its retries. The fake answers nothing but 503, so it is the end
  // of the context that stops the loop.
  do {
    body = (*c)->Call(ctx, "PutRecords", "{}");
  } while (!ctx.Err() && !body.ok());
  ASSERT_FALSE(body);
  // The context's error must be recognisable through the operation name that Call puts in front.
  EXPECT_TRUE(base::Is(body.error(), base::DeadlineExceeded)) << body.error().message();
  // Five seconds lies well above the 200 ms context and well below a 30 s wait, which leaves room
  // for a slow machine and still shows that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A connection refused by the egress guard is returned at once, recognisable.
TEST(AWSJSONClient, GuardRefusalIsNotRetried) {
  // Answers 200, so the call would succeed if the connection were let through.
  FakeEndpoint f([](const SeenRequest&) { return Answer{200, "{}"}; });
  auto opts = loopback(f);
  opts.transport = nullptr;  // the guarded transport: loopback is not allowed here
  auto c = AWSJSONClient::New(opts);
  ASSERT_TRUE(c);
  auto body = (*c)->Call(base::Context::Background(), "PutRecords", "{}");
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), netguard::ErrAddressRefused)) << body.error().message();
  // The refusal came before any request reached the server.
  EXPECT_TRUE(f.Seen().empty());
  EXPECT_EQ(body.error().message().find(kCreds.secret_access_key), std::string::npos);
}

TEST(AWSJSONClient, RefusedConnectionKeepsItsKind) {
  int port;
  {
    // Lends a port number that was just in use. The inner scope destroys the fake before the
    // client connects, and the test relies on nothing listening there afterwards.
    FakeEndpoint gone([](const SeenRequest&) { return Answer{}; });
    port = gone.port();
  }
  AWSJSONClientOptions opts{.service = kSQS,
                            .region = "us-east-1",
                            .credentials = kCreds,
                            .transport = std::make_shared<httpclient::Transport>(),
                            .retry = {.max_attempts = 3, .base = std::chrono::milliseconds(1)},
                            .endpoint_for_testing = "http://127.0.0.1:" + std::to_string(port)};
  auto c = AWSJSONClient::New(opts);
  ASSERT_TRUE(c);
  auto body = (*c)->Call(base::Context::Background(), "SendMessageBatch", "{}");
  ASSERT_FALSE(body);
  // KindOf has to find the transport's kind beneath the text that Call adds, even after the
  // retries.
  EXPECT_EQ(httpclient::KindOf(body.error()), httpclient::ErrorKind::ConnectionRefused) << body.error().message();
}

}  // namespace
}  // namespace wendrel::cloud

namespace wendrel::cloud {
namespace {

// The four services and S3's signing against moto_server with SigV4 checks
// on, where this machine has moto.
class AWSAgainstMoto : public ::testing::Test {
 protected:
  // Runs once for the suite, so what one test creates on the server is still there for the next.
  // The credentials are the server's own, which its signature check needs.
  static void SetUpTestSuite() {
    moto_ = std::make_unique<testsupport::MotoPeer>(WENDREL_SOURCE_DIR);
    creds_.access_key_id = moto_->accessKeyId();
    creds_.secret_access_key = moto_->secret();
  }
  // Ends the server with the suite; the static pointer would otherwise hold it until the program
  // exits.
  static void TearDownTestSuite() { moto_.reset(); }
  void SetUp() override {
    // The start happened once for the suite, but its outcome is checked before each test.
    if (!moto_->up())
      WENDREL_PEER_MISSING(kByImageOnly) << "moto_server is missing or did not start (" << moto_->startError()
                   << "): the AWS services are checked against the loopback fake only";
  }
  std::string url() const { return moto_->URL(); }
  // `creds_` can serve as a default argument because it is static; a test that wants other
  // credentials passes its own.
  std::shared_ptr<AWSJSONClient> client(const AWSService& svc, AWSCredentials creds = creds_) {
    auto c = AWSJSONClient::New({.service = svc,
                                 .region = "us-east-1",
                                 .credentials = std::move(creds),
                                 .transport = std::make_shared<httpclient::Transport>(),
                                 .retry = {.base = std::chrono::milliseconds(1)},
                                 .endpoint_for_testing = url()});
    EXPECT_TRUE(c);
    return *c;
  }
  static nlohmann::json call(const std::shared_ptr<AWSJSONClient>& c, const char* op, const nlohmann::json& body) {
    auto r = c->Call(base::Context::Background(), op, body.dump());
    // The streamed message is evaluated on failure alone, so r.error() is not touched after a
    // success.
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    // An empty body, or a failed call, yields a null JSON value, since parsing an empty text would
    // throw.
    return r && !r->empty() ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  static inline std::unique_ptr<testsupport::MotoPeer> moto_;
  static inline AWSCredentials creds_;
};

TEST_F(AWSAgainstMoto, EveryServiceAcceptsOurSignatures) {
  auto ctx = base::Context::Background();
  auto kin = client(kKinesis);
  call(kin, "CreateStream", {{"StreamName", "ks"}, {"ShardCount", 1}});
  auto put = call(kin, "PutRecords", {{"StreamName", "ks"}, {"Records", {{{"Data", "cjE="}, {"PartitionKey", "p"}}}}});
  // Kinesis can answer 200 while refusing single records, so the count is checked besides the call
  // itself.
  EXPECT_EQ(put["FailedRecordCount"], 0);

  auto sqs = client(kSQS);
  auto q = call(sqs, "CreateQueue", {{"QueueName", "q_1"}});
  // The queue is addressed by the URL that CreateQueue returned, so the order of the two calls
  // matters.
  auto sent = call(sqs, "SendMessageBatch", {{"QueueUrl", q["QueueUrl"]},
                                             {"Entries", {{{"Id", "0"}, {"MessageBody", "a"}}, {{"Id", "1"}, {"MessageBody", "b"}}}}});
  EXPECT_EQ(sent["Successful"].size(), 2u);

  auto logs = client(kCloudWatchLogs);
  // The group must exist before its stream, and the stream before the events.
  call(logs, "CreateLogGroup", {{"logGroupName", "g/x"}});
  call(logs, "CreateLogStream", {{"logGroupName", "g/x"}, {"logStreamName", "s"}});
  // CloudWatch Logs turns away events that are too old or too far ahead, so the event carries the
  // present time in milliseconds since the epoch.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  call(logs, "PutLogEvents", {{"logGroupName", "g/x"}, {"logStreamName", "s"},
                              {"logEvents", {{{"timestamp", now.count()}, {"message", "m1"}}}}});

  // Firehose writes into an S3 bucket: made with an S3-mode signed request.
  httpclient::Request mk;
  mk.method = "PUT";
  mk.url = url() + "/logs-bucket";
  mk.has_body = true;
  // SignRequest returns an error or nothing, so false means signed. It runs after the method, URL
  // and body flag are set, and before Do sends the request.
  ASSERT_FALSE(SignRequest(mk, creds_, {.service = "s3", .region = "us-east-1", .s3 = true}));
  auto made = httpclient::Client(std::make_shared<httpclient::Transport>()).Do(ctx, mk);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body;
  auto fh = client(kFirehose);
  // BucketARN names the bucket made just above, which is why the S3 request comes first.
  call(fh, "CreateDeliveryStream",
       {{"DeliveryStreamName", "ds"},
        {"ExtendedS3DestinationConfiguration",
         {{"RoleARN", "arn:aws:iam::123456789012:role/fh"}, {"BucketARN", "arn:aws:s3:::logs-bucket"}}}});
  auto batch = call(fh, "PutRecordBatch", {{"DeliveryStreamName", "ds"}, {"Records", {{{"Data", "bDEK"}}}}});
  // As with Kinesis, a 200 alone does not prove that the record was taken.
  EXPECT_EQ(batch["FailedPutCount"], 0);
}

TEST_F(AWSAgainstMoto, WrongSecretIsRefusedAndDecoded) {
  AWSCredentials wrong = creds_;
  // The key id stays the server's own and just the secret differs, so the refusal is about the
  // signature and not about an unknown key.
  wrong.secret_access_key = "not-the-secret";
  auto r = client(kSQS, wrong)->Call(base::Context::Background(), "ListQueues", "{}");
  ASSERT_FALSE(r);
  // moto's answer has to pass through DecodeAWSError and still be found as a typed error behind
  // the text.
  auto* e = base::As<AWSAPIError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->code, "SignatureDoesNotMatch");
  // The secret must not leak into an error text that callers may log or show.
  EXPECT_EQ(r.error().message().find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace wendrel::cloud
