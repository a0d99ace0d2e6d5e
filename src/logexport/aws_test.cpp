/*
 * Tests the four AWS sinks from settings to the wording of errors, in two halves. The first sends
 * to a loopback fake whose answers a test sets through `answer_`, then checks the requests it
 * recorded and the error that came back. The second runs the same senders against a moto server
 * that checks signatures, and reads the delivered events back through a separate client for three
 * of the services. Both halves build senders through NewSender, so settings, signing, splitting
 * and answer reading are exercised together.
 */
#include "logexport/aws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "logexport/tenantfacing.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "tests/support/missingpeer.h"
#include "tests/support/moto.h"

namespace wendrel::logexport {
namespace {

using cloud::testing::Answer;
using cloud::testing::FakeEndpoint;
using cloud::testing::SeenRequest;
using nlohmann::json;

// Signs the requests to the fake and is also planted in its answers, so that the tests can check
// that error texts do not contain it.
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// The smallest settings with which the given sink can be built. The region has to agree with the
// credential scope that EachServiceBuildsItsRequest looks for.
Settings valuesFor(const std::string& type) {
  Settings v{{"region", "eu-west-1"}, {"access_key_id", "AKIDEXAMPLE"}};
  if (type == "aws_firehose") v["delivery_stream"] = "ds";
  // The comma operator puts both assignments under the one `if`.
  if (type == "aws_cloudwatch_logs") v["log_group"] = "g", v["log_stream"] = "s";
  if (type == "aws_kinesis") v["stream_name"] = "ks";
  if (type == "aws_sqs") v["queue_url"] = "https://sqs.eu-west-1.amazonaws.com/123456789012/q";
  return v;
}

// The timestamp is fixed, so an event's JSON is the same on each run; tests that care about time
// overwrite it.
Event ev(const std::string& id, const std::string& msg) {
  Event e;
  e.ID = id;
  e.Stream = "run";
  e.Severity = "info";
  e.Message = msg;
  e.Timestamp = base::Time::FromUnix(1'700'000'000, 0);
  return e;
}

// An event whose JSON form (as the AWS sinks write it) is exactly `n` bytes.
Event eventOfJSONSize(size_t n) {
  Event e;
  e.ID = "x";
  e.Timestamp = base::Time::FromUnix(1'700'000'000, 0);
  // Measures the JSON with an empty message, then pads. The letter 'a' needs no escaping, so each
  // one adds exactly one byte. `n` must not be below this base size, or the unsigned subtraction
  // wraps around.
  const size_t base = EventJSON(e).size();
  e.Message.assign(n - base, 'a');
  return e;
}

// Copies of one event, ID included, so a chunk's expected size is simple arithmetic. The default
// of 300 bytes is small enough that 1,200 events split by count and not by bytes.
std::vector<Event> events(size_t n, size_t jsonSize = 300) {
  return std::vector<Event>(n, eventOfJSONSize(jsonSize));
}

// Runs the sinks against a loopback fake. A test changes the answers by assigning `answer_` and
// the client options by editing `opts_`; both are read at the time of use, so changes count from
// the next delivery.
class AWSSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain transport, because the guarded one that a null pointer selects refuses loopback
    // addresses.
    opts_.transport = std::make_shared<httpclient::Transport>();
    opts_.aws_endpoint_for_testing = fake_.URL();
  }

  base::Result<std::unique_ptr<Sender>> make(const std::string& type) {
    return NewSender(type, valuesFor(type), {{"secret_access_key", kSecret}}, opts_);
  }
  // Builds a new sender for each delivery. A failed build comes back the same way as a failed
  // Send, so a test that expects an error must check its text to know which it got.
  base::Error deliver(const std::string& type, const std::vector<Event>& es,
                      const base::Context& ctx = base::Context::Background()) {
    auto s = make(type);
    if (!s.ok()) return s.error();
    return (*s)->Send(ctx, es);
  }
  std::vector<json> bodies() {
    std::vector<json> out;
    for (auto& r : fake_.Seen()) out.push_back(json::parse(r.body));
    return out;
  }

  // Declared before `fake_`, whose handler calls it through `this`: it is then constructed earlier
  // and destroyed later than the endpoint that uses it.
  std::function<Answer(const SeenRequest&)> answer_ = [](const SeenRequest&) { return Answer{200, "{}"}; };
  FakeEndpoint fake_{[this](const SeenRequest& r) { return answer_(r); }};
  Options opts_;
};

// Pins the order of the checks by giving settings that are wrong in more than one way. The first
// row lacks region, keys and stream name, and the region is what gets reported. A region of blanks
// counts as missing.
TEST(AWSConfig, SettingErrorsInOrder) {
  struct {
    std::string type;
    Settings values, secrets;
    std::string err;
    bool tenant;
  } cases[] = {
      {"aws_kinesis", {}, {}, "log export: the AWS destination has no region", false},
      {"aws_kinesis", {{"region", "eu-west-1"}, {"access_key_id", "AKID"}}, {},
       "log export: the AWS destination has no credentials", false},
      {"aws_sqs", {{"region", "  "}}, {{"secret_access_key", "x"}}, "log export: the AWS destination has no region", false},
      // The region becomes part of a host name: checked before the keys.
      {"aws_firehose", {{"region", "evil.com/x"}}, {}, R"(the AWS region "evil.com/x" is not a region name)", true},
      {"aws_firehose", {{"region", "us-east-1"}, {"access_key_id", "A"}}, {{"secret_access_key", "s"}},
       "log export: the Firehose destination has no delivery stream", false},
      {"aws_cloudwatch_logs", {{"region", "us-east-1"}, {"access_key_id", "A"}, {"log_group", "g"}},
       {{"secret_access_key", "s"}}, "log export: the CloudWatch Logs destination has no log group or stream", false},
      {"aws_kinesis", {{"region", "us-east-1"}, {"access_key_id", "A"}}, {{"secret_access_key", "s"}},
       "log export: the Kinesis destination has no stream", false},
      {"aws_sqs", {{"region", "us-east-1"}, {"access_key_id", "A"}}, {{"secret_access_key", "s"}},
       "log export: the SQS destination has no queue URL", false},
  };
  for (auto& c : cases) {
    auto s = NewSender(c.type, c.values, c.secrets);
    ASSERT_FALSE(s.ok()) << c.type;
    EXPECT_EQ(s.error().message(), c.err);
    // Separates the two sorts of error: a malformed region is worded for the tenant, a missing
    // setting is not.
    EXPECT_EQ(asTenantError(s.error()) != nullptr, c.tenant) << c.err;
  }
  for (const char* t : {"aws_firehose", "aws_cloudwatch_logs", "aws_kinesis", "aws_sqs"}) {
    // Blanks around a secret must not prevent the build. No request is sent here, so default
    // options are enough.
    auto s = NewSender(t, valuesFor(t), {{"secret_access_key", " s "}});
    EXPECT_TRUE(s.ok()) << t << ": " << s.error().message();
  }
}

// Each service's request: operation, names, entries in batch order, and the
// signature as botocore computes it over what the server received.
TEST_F(AWSSinkTest, EachServiceBuildsItsRequest) {
  // The first message holds the three characters that the sinks escape, and the second event has
  // an empty ID, which shows up as an empty Kinesis partition key.
  std::vector<Event> es{ev("id-1", "<b>&"), ev("", "second")};
  es[0].Timestamp = base::Time::FromUnix(1, 500'000'000);  // 1.5 s after the epoch
  es[1].Timestamp = base::Time::FromUnix(0, 999'999);      // earlier, and kept after the first
  for (const char* t : {"aws_firehose", "aws_cloudwatch_logs", "aws_kinesis", "aws_sqs"}) {
    ASSERT_FALSE(deliver(t, es)) << t;
  }
  // One request per delivery, in the order of the loop above, so the index into `seen` identifies
  // the service.
  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::string j0 = EventJSON(es[0]), j1 = EventJSON(es[1]);
  // Confirms that the reference JSON is itself escaped; without this, the comparisons below could
  // agree on unescaped text.
  ASSERT_NE(j0.find("\\u003cb\\u003e\\u0026"), std::string::npos) << j0;

  EXPECT_EQ(seen[0].Header("x-amz-target"), "Firehose_20150804.PutRecordBatch");
  // The newline is inside the base64 here, while the Kinesis records below encode the bare JSON.
  EXPECT_EQ(json::parse(seen[0].body),
            (json{{"DeliveryStreamName", "ds"},
                  {"Records", {{{"Data", base::Base64Encode(j0 + "\n")}}, {{"Data", base::Base64Encode(j1 + "\n")}}}}}));

  EXPECT_EQ(seen[1].Header("x-amz-target"), "Logs_20140328.PutLogEvents");
  // 1.5 s becomes 1500 and 999,999 ns becomes 0. The order is that of the batch, not of the
  // timestamps.
  EXPECT_EQ(json::parse(seen[1].body),
            (json{{"logGroupName", "g"},
                  {"logStreamName", "s"},
                  {"logEvents", {{{"timestamp", 1500}, {"message", j0}}, {{"timestamp", 0}, {"message", j1}}}}}));

  EXPECT_EQ(seen[2].Header("x-amz-target"), "Kinesis_20131202.PutRecords");
  EXPECT_EQ(json::parse(seen[2].body),
            (json{{"StreamName", "ks"},
                  {"Records",
                   {{{"Data", base::Base64Encode(j0)}, {"PartitionKey", "id-1"}},
                    {{"Data", base::Base64Encode(j1)}, {"PartitionKey", ""}}}}}));

  EXPECT_EQ(seen[3].Header("x-amz-target"), "AmazonSQS.SendMessageBatch");
  EXPECT_EQ(json::parse(seen[3].body),
            (json{{"QueueUrl", valuesFor("aws_sqs")["queue_url"]},
                  {"Entries", {{{"Id", "0"}, {"MessageBody", j0}}, {{"Id", "1"}, {"MessageBody", j1}}}}}));

  // Names used in the signature's credential scope. They differ from the operation prefixes:
  // CloudWatch Logs signs as "logs".
  const char* signing[] = {"firehose", "logs", "kinesis", "sqs"};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(seen[i].Header("authorization").find("/eu-west-1/" + std::string(signing[i]) + "/aws4_request"),
              std::string::npos);

  if (!cloud::testing::HasPythonModule("botocore"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-botocore is missing: signatures not re-checked";
  json in = json::array();
  // The reference signs what the server received, including its x-amz-date, so both signatures are
  // for the same instant and can be compared as whole header values.
  for (size_t i = 0; i < 4; ++i) {
    const auto& r = seen[i];
    in.push_back({{"mode", "header"}, {"service", signing[i]}, {"region", "eu-west-1"}, {"method", "POST"},
                  {"url", fake_.URL() + "/"},
                  {"headers", {{"Content-Type", r.Header("content-type")}, {"X-Amz-Target", r.Header("x-amz-target")}}},
                  {"body", r.body}, {"akid", "AKIDEXAMPLE"}, {"secret", kSecret}, {"time", r.Header("x-amz-date")}});
  }
  auto ref = cloud::testing::RunReference("sigv4_ref.py", in);
  ASSERT_EQ(ref.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i].Header("authorization"), ref[i]["authorization"]) << signing[i];
}

// Checks how many entries each request carries, in sending order. In the last row an event counts
// 149 + 26 = 175 bytes: 5,991 make 1,048,425, and one more would make 1,048,600, over the
// 1,048,576 allowed.
TEST_F(AWSSinkTest, ChunksByServiceLimits) {
  struct {
    std::string type;
    std::vector<Event> batch;
    std::vector<size_t> sizes;
  } cases[] = {
      {"aws_firehose", events(1200), {500, 500, 200}},
      {"aws_kinesis", events(1200), {500, 500, 200}},
      {"aws_sqs", events(25), {10, 10, 5}},
      // 100,001 + 100,001 fit in 240,000; a third would not.
      {"aws_sqs", events(3, 100'000), {2, 1}},
      // One event over the byte limit travels alone.
      {"aws_sqs", {eventOfJSONSize(200), eventOfJSONSize(300'000), eventOfJSONSize(200)}, {1, 1, 1}},
      // 199-byte JSON counts 200: 4,500 fill 900,000 exactly.
      {"aws_cloudwatch_logs", events(4501, 199), {4500, 1}},
      // 149-byte JSON: 6,000 fit 900,000, but AWS counts 149 + 26 per event
      // and takes at most 1,048,576, so 5,991 go in the first request.
      {"aws_cloudwatch_logs", events(6000, 149), {5991, 9}},
  };
  // A request body holds just one of these lists, so each request adds one number to `got`.
  const char* listKey[] = {"Records", "Entries", "logEvents"};
  for (auto& c : cases) {
    // A new endpoint per case, so that Seen() holds the requests of this case alone.
    FakeEndpoint f([](const SeenRequest&) { return Answer{200, "{}"}; });
    opts_.aws_endpoint_for_testing = f.URL();
    ASSERT_FALSE(deliver(c.type, c.batch)) << c.type;
    std::vector<size_t> got;
    for (auto& r : f.Seen()) {
      json b = json::parse(r.body);
      for (const char* k : listKey)
        if (b.contains(k)) got.push_back(b[k].size());
      if (c.type == "aws_sqs") {
        // Ids restart at 0 in each request: the 25 messages are numbered 0-9, 0-9 and 0-4.
        for (size_t i = 0; i < b["Entries"].size(); ++i) EXPECT_EQ(b["Entries"][i]["Id"], std::to_string(i));
      }
    }
    EXPECT_EQ(got, c.sizes) << c.type << " of " << c.batch.size();
  }
}

// Each service's answer to its largest request, shaped as the service
// writes it (Firehose record ids of 224 characters, Kinesis sequence
// numbers of 56 digits), is read to its end: the one failed entry, the last,
// is found.
TEST_F(AWSSinkTest, AnswersToTheLargestRequestsAreReadWhole) {
  // Tells the services apart by a member of the request body: DeliveryStreamName is Firehose,
  // StreamName is Kinesis, and what remains is SQS.
  answer_ = [](const SeenRequest& r) {
    json b = json::parse(r.body);
    json out;
    if (b.contains("DeliveryStreamName")) {
      json rs = json::array();
      for (size_t i = 0; i < b["Records"].size(); ++i) rs.push_back({{"RecordId", std::string(224, 'R')}});
      // Overwrites the last result, so the reader has to pass 499 accepted entries, about 112,000
      // bytes of record ids, to reach the reason. An answer cut short would not parse and would
      // give a different error.
      rs.back() = {{"ErrorCode", "ServiceUnavailableException"}, {"ErrorMessage", "Slow down."}};
      out = {{"FailedPutCount", 1}, {"Encrypted", false}, {"RequestResponses", rs}};
    } else if (b.contains("StreamName")) {
      json rs = json::array();
      for (size_t i = 0; i < b["Records"].size(); ++i)
        rs.push_back({{"SequenceNumber", std::string(56, '4')}, {"ShardId", "shardId-000000000000"}});
      rs.back() = {{"ErrorCode", "ProvisionedThroughputExceededException"}, {"ErrorMessage", "Rate exceeded"}};
      out = {{"FailedRecordCount", 1}, {"Records", rs}};
    } else {
      json ok = json::array();
      // Stops one short of the end: entries 0 to 8 succeed, and the tenth, Id "9", goes into
      // Failed.
      for (size_t i = 0; i + 1 < b["Entries"].size(); ++i)
        ok.push_back({{"Id", std::to_string(i)}, {"MessageId", std::string(36, 'm')}, {"MD5OfMessageBody", std::string(32, 'd')}});
      out = {{"Successful", ok},
             {"Failed", {{{"Id", "9"}, {"SenderFault", true}, {"Code", "InvalidMessageContents"}, {"Message", "bad"}}}}};
    }
    return Answer{200, out.dump()};
  };
  EXPECT_EQ(TenantFacing(deliver("aws_firehose", events(500))),
            "Firehose did not accept 1 of 500 records: ServiceUnavailableException: Slow down.");
  EXPECT_EQ(TenantFacing(deliver("aws_kinesis", events(500))),
            "Kinesis did not accept 1 of 500 records: ProvisionedThroughputExceededException: Rate exceeded");
  EXPECT_EQ(TenantFacing(deliver("aws_sqs", events(10))), "SQS did not accept 1 of 10 messages: InvalidMessageContents: bad");
}

// Runs three events against hand-written answers. The number in the text comes from the service's
// count: the second Firehose row says 1 failed although no record carries an error, and the reason
// falls back to the fixed text.
TEST_F(AWSSinkTest, PartlyFailedAnswers) {
  // dump() yields a quoted JSON string with the newline escaped, ready to be spliced into the raw
  // answer. It tests redaction and collapsing together: the line break and two blanks must come
  // out as one space.
  const std::string secretMsg = json(std::string("bad key ") + kSecret + "\n  here").dump();
  struct {
    std::string type;
    std::string answer;
    std::string err;  // "" = delivered
  } cases[] = {
      {"aws_firehose",
       R"({"FailedPutCount":2,"RequestResponses":[{"RecordId":"r"},{"ErrorCode":"","ErrorMessage":"empty code"},)"
       R"({"ErrorCode":"ServiceUnavailableException","ErrorMessage":)" + secretMsg + "}]}",
       "Firehose did not accept 2 of 3 records: ServiceUnavailableException: bad key [redacted] here"},
      {"aws_firehose", R"({"FailedPutCount":1,"RequestResponses":[{"RecordId":"r"}]})",
       "Firehose did not accept 1 of 3 records: no reason given"},
      {"aws_firehose", R"({"FailedPutCount":0})", ""},
      {"aws_firehose", "{}", ""},
      {"aws_kinesis",
       R"({"FailedRecordCount":1,"Records":[{"SequenceNumber":"1"},{"ErrorCode":"ProvisionedThroughputExceededException"}]})",
       "Kinesis did not accept 1 of 3 records: ProvisionedThroughputExceededException"},
      {"aws_kinesis", R"({"FailedRecordCount":3,"Records":[]})", "Kinesis did not accept 3 of 3 records: no reason given"},
      {"aws_kinesis", R"({"FailedRecordCount":0})", ""},
      {"aws_sqs",
       R"({"Successful":[{"Id":"0"}],"Failed":[{"Id":"1","Code":"InvalidParameterValue","Message":"too\tlong",)"
       R"("SenderFault":true},{"Id":"2","Code":"X"}]})",
       "SQS did not accept 2 of 3 messages: InvalidParameterValue: too long"},
      {"aws_sqs", R"({"Failed":[{"Id":"1","Message":"no code"}]})", "SQS did not accept 1 of 3 messages: : no code"},
      {"aws_sqs", R"({"Failed":[]})", ""},
      // An answer that cannot be read is no proof of delivery.
      {"aws_firehose", "<html>ok</html>", "Firehose refused the batch: PutRecordBatch: the answer is not a JSON object"},
  };
  for (auto& c : cases) {
    // A copy for the lambda to hold, because `answer_` belongs to the fixture and outlives
    // `cases`.
    const std::string body = c.answer;
    answer_ = [body](const SeenRequest&) { return Answer{200, body}; };
    base::Error err = deliver(c.type, events(3));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.type << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.type << " " << body;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_NE(asTenantError(err), nullptr);
    // The text shown to the tenant must be the error's own message, not a general substitute.
    EXPECT_EQ(TenantFacing(err), c.err);
  }
}

// Sends five events, so the expected counts can be traced. In the row with all three indexes,
// events 0 and 1 lie before the low end of 2, and event 4 is at the too-new start: 2 + (5 - 4) =
// 3. The empty object reports no index and counts as delivered.
TEST_F(AWSSinkTest, CloudWatchRejectedEventsFailTheChunk) {
  struct {
    std::string info;
    std::string err;
  } cases[] = {
      {R"({"tooOldLogEventEndIndex":2})", "CloudWatch Logs did not accept 2 of 5 events: too old"},
      // An end index of 0 still names the first event.
      {R"({"expiredLogEventEndIndex":0})", "CloudWatch Logs did not accept 1 of 5 events: expired"},
      {R"({"tooNewLogEventStartIndex":3})", "CloudWatch Logs did not accept 2 of 5 events: too new"},
      {R"({"expiredLogEventEndIndex":1,"tooOldLogEventEndIndex":2,"tooNewLogEventStartIndex":4})",
       "CloudWatch Logs did not accept 3 of 5 events: too old, too new and expired"},
      {"{}", ""},
  };
  for (auto& c : cases) {
    const std::string body = R"({"nextSequenceToken":"1","rejectedLogEventsInfo":)" + c.info + "}";
    answer_ = [body](const SeenRequest&) { return Answer{200, body}; };
    base::Error err = deliver("aws_cloudwatch_logs", events(5));
    EXPECT_EQ(err ? err.message() : "", c.err) << body;
  }
}

// The second of three requests fails: its text names it, the third is not
// sent.
TEST_F(AWSSinkTest, LaterChunkFailureStopsTheDelivery) {
  std::atomic<int> n{0};
  answer_ = [&](const SeenRequest&) {
    // Fails the second request and accepts the others. The count of 500 in the expected text is
    // the size of that chunk, not of the batch of 1,200.
    return n++ == 1 ? Answer{200, R"({"FailedPutCount":1,"RequestResponses":[{"ErrorCode":"E"}]})"} : Answer{200, "{}"};
  };
  base::Error err = deliver("aws_firehose", events(1200));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Firehose did not accept 1 of 500 records: E (request 2 of 3; the earlier ones were delivered and will be "
            "sent again)");
  // Two requests prove that the delivery stopped; the last 200 events were not sent.
  EXPECT_EQ(fake_.Seen().size(), 2u);
}

TEST_F(AWSSinkTest, RefusedCallsAreWordedAndThrottlingIsRetried) {
  // A service refusal, with the secret in the answer redacted.
  answer_ = [](const SeenRequest&) {
    // The error type is not one of throttling, so the client must give up after one attempt, as
    // the count of seen requests confirms below.
    return Answer{400, json{{"__type", "ResourceNotFoundException"}, {"message", std::string("no ") + kSecret}}.dump()};
  };
  base::Error err = deliver("aws_kinesis", events(1));
  ASSERT_TRUE(err);
  // Compares the start and a later fragment, leaving the text between them, which the client
  // writes, free to vary.
  EXPECT_EQ(err.message().rfind("Kinesis refused the batch: PutRecords: StatusCode: 400", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("api error ResourceNotFoundException: no [redacted]"), std::string::npos);
  EXPECT_EQ(err.message().find(kSecret), std::string::npos);
  EXPECT_EQ(fake_.Seen().size(), 1u);  // not retried

  // Throttled once, then accepted: the client's retry, no error.
  std::atomic<int> n{0};
  answer_ = [&](const SeenRequest&) {
    // The same status 400, but with a throttling type, which is what makes the client try again.
    // Two calls and no error show that the retry stays hidden from the caller.
    return n++ == 0 ? Answer{400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})"}
                    : Answer{200, R"({"FailedRecordCount":0})"};
  };
  EXPECT_FALSE(deliver("aws_kinesis", events(1)));
  EXPECT_EQ(n.load(), 2);
}

TEST_F(AWSSinkTest, CancellationAndGuardRefusalPassUnchanged) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the delivery begins, so the error must come out without a request reaching
  // the fake.
  cancel();
  base::Error err = deliver("aws_sqs", events(1), ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_EQ(asTenantError(err), nullptr);

  // The guarded transport refuses the loopback endpoint before dialling.
  opts_.transport = nullptr;
  err = deliver("aws_sqs", events(1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, netguard::ErrAddressRefused)) << err.message();
  EXPECT_EQ(TenantFacing(err), kRefusedSentence);
  // Covers both deliveries in this test: neither the cancelled nor the refused one may have
  // reached the endpoint.
  EXPECT_TRUE(fake_.Seen().empty());
}

TEST(AWSChunks, EmptyBatchSendsNothing) {
  int calls = 0;
  // Counts the callback's calls, since success alone would not show that no empty request was
  // made.
  EXPECT_FALSE(sendAWSChunks(base::Context::Background(), {}, 10, 100, 0, [&](std::span<const Event>) {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace wendrel::logexport

namespace wendrel::logexport {
namespace {

// The four sinks against moto_server with SigV4 checks on, where this
// machine has moto.
class AWSSinkAgainstMoto : public ::testing::Test {
 protected:
  // One server serves the whole suite, so what a test creates stays there for the tests that
  // follow; they need names of their own. The credentials come from the server, which checks
  // signatures against them.
  static void SetUpTestSuite() {
    moto_ = std::make_unique<testsupport::MotoPeer>(WENDREL_SOURCE_DIR);
    creds_.access_key_id = moto_->accessKeyId();
    creds_.secret_access_key = moto_->secret();
  }
  static void TearDownTestSuite() { moto_.reset(); }
  void SetUp() override {
    if (!moto_->up())
      WENDREL_PEER_MISSING(kByImageOnly) << "moto_server is missing or did not start (" << moto_->startError()
                   << "): the AWS sinks are checked against the loopback fake only";
    opts_.transport = std::make_shared<httpclient::Transport>();
    opts_.aws_endpoint_for_testing = url();
  }
  std::string url() const { return moto_->URL(); }
  // A direct call, to make resources and read back what the sinks wrote.
  json call(const cloud::AWSService& svc, const char* op, const json& body) {
    // Goes straight to the service client, past the sinks, so that what they wrote is read back
    // independently. The region must equal the one in deliver, or the resources would not be
    // found.
    auto c = cloud::AWSJSONClient::New({.service = svc,
                                        .region = "us-east-1",
                                        .credentials = creds_,
                                        .transport = std::make_shared<httpclient::Transport>(),
                                        .endpoint_for_testing = url()});
    EXPECT_TRUE(c.ok());
    auto r = (*c)->Call(base::Context::Background(), op, body.dump());
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().message();
    // Some operations answer with an empty body, which becomes a null json here where parsing it
    // would throw.
    return r.ok() && !r->empty() ? json::parse(*r) : json();
  }
  // Takes `values` by copy because it adds the region and key id. The default secret is evaluated
  // at each call, after SetUpTestSuite has filled `creds_`.
  base::Error deliver(const std::string& type, Settings values, const std::vector<Event>& es,
                      const std::string& secret = creds_.secret_access_key) {
    values["region"] = "us-east-1";
    values["access_key_id"] = creds_.access_key_id;
    auto s = NewSender(type, values, {{"secret_access_key", secret}}, opts_);
    if (!s.ok()) return s.error();
    return (*s)->Send(base::Context::Background(), es);
  }

  static inline std::unique_ptr<testsupport::MotoPeer> moto_;
  static inline cloud::AWSCredentials creds_;
  Options opts_;
};

TEST_F(AWSSinkAgainstMoto, EverySinkDelivers) {
  // Current time, because CloudWatch Logs rejects events that are too old and the fixed timestamp
  // from `ev` would be one of them.
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<Event> es{ev("id-1", "first <one>"), ev("id-2", "second")};
  // Puts the events one millisecond apart, so that the second can be told by its timestamp of
  // nowMs + 1 when read back.
  for (size_t i = 0; i < es.size(); ++i) es[i].Timestamp = base::Time::FromUnixNanos((nowMs + int64_t(i)) * 1'000'000);

  call(cloud::kKinesis, "CreateStream", {{"StreamName", "ks"}, {"ShardCount", 1}});
  ASSERT_FALSE(deliver("aws_kinesis", {{"stream_name", "ks"}}, es));
  auto shards = call(cloud::kKinesis, "ListShards", {{"StreamName", "ks"}});
  // TRIM_HORIZON starts at the oldest record. With a single shard, both records are found there in
  // the order they were sent.
  auto it = call(cloud::kKinesis, "GetShardIterator",
                 {{"StreamName", "ks"}, {"ShardId", shards["Shards"][0]["ShardId"]}, {"ShardIteratorType", "TRIM_HORIZON"}});
  auto recs = call(cloud::kKinesis, "GetRecords", {{"ShardIterator", it["ShardIterator"]}});
  ASSERT_EQ(recs["Records"].size(), 2u);
  EXPECT_EQ(base::Base64Decode(recs["Records"][0]["Data"].get<std::string>()).value(), EventJSON(es[0]));
  EXPECT_EQ(recs["Records"][1]["PartitionKey"], "id-2");

  auto q = call(cloud::kSQS, "CreateQueue", {{"QueueName", "logs"}});
  ASSERT_FALSE(deliver("aws_sqs", {{"queue_url", q["QueueUrl"]}}, es));
  auto got = call(cloud::kSQS, "ReceiveMessage", {{"QueueUrl", q["QueueUrl"]}, {"MaxNumberOfMessages", 10}});
  // Compared as a set because a standard SQS queue does not promise to return messages in order.
  std::set<std::string> bodies;
  for (auto& m : got["Messages"]) bodies.insert(m["Body"].get<std::string>());
  EXPECT_EQ(bodies, (std::set<std::string>{EventJSON(es[0]), EventJSON(es[1])}));

  call(cloud::kCloudWatchLogs, "CreateLogGroup", {{"logGroupName", "g"}});
  call(cloud::kCloudWatchLogs, "CreateLogStream", {{"logGroupName", "g"}, {"logStreamName", "s"}});
  ASSERT_FALSE(deliver("aws_cloudwatch_logs", {{"log_group", "g"}, {"log_stream", "s"}}, es));
  auto logs = call(cloud::kCloudWatchLogs, "GetLogEvents", {{"logGroupName", "g"}, {"logStreamName", "s"}});
  ASSERT_EQ(logs["events"].size(), 2u);
  EXPECT_EQ(logs["events"][0]["message"], EventJSON(es[0]));
  EXPECT_EQ(logs["events"][1]["timestamp"], nowMs + 1);
  // Events over 14 days old are moved to rejectedLogEventsInfo: not delivered.
  std::vector<Event> old{ev("o", "old")};
  // Twenty days back, well past the 14-day limit.
  old[0].Timestamp = base::Time::FromUnixNanos((nowMs - 20LL * 86400 * 1000) * 1'000'000);
  base::Error err = deliver("aws_cloudwatch_logs", {{"log_group", "g"}, {"log_stream", "s"}}, old);
  ASSERT_TRUE(err);
  // The ending is left open: the test does not depend on which kind of rejection the server
  // reports.
  EXPECT_EQ(err.message().rfind("CloudWatch Logs did not accept 1 of 1 events: ", 0), 0u) << err.message();

  // Firehose writes into an S3 bucket, made with an S3-signed request.
  httpclient::Request mk;
  mk.method = "PUT";
  mk.url = url() + "/logs-bucket";
  mk.has_body = true;
  // Making a bucket is an S3 REST request and not a JSON call, so it is signed and sent by hand
  // instead of through `call`. The bucket comes first because the delivery stream below names it
  // as its destination.
  ASSERT_FALSE(cloud::SignRequest(mk, creds_, {.service = "s3", .region = "us-east-1", .s3 = true}));
  auto made = httpclient::Client(std::make_shared<httpclient::Transport>()).Do(base::Context::Background(), mk);
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->status, 200);
  call(cloud::kFirehose, "CreateDeliveryStream",
       {{"DeliveryStreamName", "ds"},
        {"ExtendedS3DestinationConfiguration",
         {{"RoleARN", "arn:aws:iam::123456789012:role/fh"}, {"BucketARN", "arn:aws:s3:::logs-bucket"}}}});
  // Checks acceptance alone; unlike the other three services, the stored result is not read back.
  EXPECT_FALSE(deliver("aws_firehose", {{"delivery_stream", "ds"}}, es));
}

TEST_F(AWSSinkAgainstMoto, WrongSecretIsWorded) {
  // Made with the right credentials, so the queue exists and the wrong signature is the one thing
  // that can fail below.
  auto q = call(cloud::kSQS, "CreateQueue", {{"QueueName", "wrong"}});
  const std::string wrong = "wrong-secret-value-0123456789";
  // The wrong secret is the configured one, so it is also the value the redactor knows and that
  // must be absent from the text.
  base::Error err = deliver("aws_sqs", {{"queue_url", q["QueueUrl"]}}, {ev("1", "m")}, wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("SQS refused the batch: SendMessageBatch: StatusCode: 403", 0), 0u) << err.message();
  // Shows that the 403 is about the signature and not about some other refusal.
  EXPECT_NE(err.message().find("SignatureDoesNotMatch"), std::string::npos);
  EXPECT_EQ(err.message().find(wrong), std::string::npos);
}

}  // namespace
}  // namespace wendrel::logexport
