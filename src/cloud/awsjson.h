// A client of AWS services that speak the JSON protocol (Firehose,
// CloudWatch Logs, Kinesis, SQS): one POST per call to the service's
// regional endpoint with the operation in X-Amz-Target and a JSON body,
// signed with SigV4, retried by the standard rule (retry.h), the answer's
// JSON error decoded into an AWSAPIError.
//
//   auto c = cloud::AWSJSONClient::New({.service = cloud::kKinesis, .region = "eu-west-1", .credentials = creds});
//   auto body = c->Call(ctx, "PutRecords", R"({"StreamName":"s","Records":[...]})");
//
// The HTTP client has no overall time-out: the caller's context bounds each
// call. Nothing of the runner's host (environment, files, metadata
// service) plays a part. A client is safe for concurrent calls.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/retry.h"
#include "cloud/sigv4.h"
#include "httpclient/httpclient.h"

namespace wendrel::cloud {

// How one JSON-protocol service is addressed.
struct AWSService {
  std::string name;            // in error texts: "Firehose"
  std::string endpoint_prefix; // host label: "firehose"
  std::string signing_name;    // SigV4 service: "firehose"
  std::string target_prefix;   // X-Amz-Target prefix: "Firehose_20150804"
  std::string json_version;    // Content-Type application/x-amz-json-<v>
};

inline const AWSService kFirehose{"Firehose", "firehose", "firehose", "Firehose_20150804", "1.1"};
inline const AWSService kCloudWatchLogs{"CloudWatch Logs", "logs", "logs", "Logs_20140328", "1.1"};
inline const AWSService kKinesis{"Kinesis", "kinesis", "kinesis", "Kinesis_20131202", "1.1"};
inline const AWSService kSQS{"SQS", "sqs", "sqs", "AmazonSQS", "1.0"};

// True when `region` is made of lower-case ASCII letters, digits and
// hyphens (and is not empty): it becomes part of a host name.
bool IsRegionName(std::string_view region);
// Nil for a region name, else the error "the AWS region %q is not a region
// name" (callers present it to the tenant).
base::Error CheckRegion(std::string_view region);

// "https://<prefix>.<region>.amazonaws.com", or ".amazonaws.com.cn" for the
// "cn-" regions.
std::string RegionalEndpoint(std::string_view endpoint_prefix, std::string_view region);

// A service's refusal, recognisable with base::As<AWSAPIError>.
struct AWSAPIError {
  int status = 0;
  std::string code;        // "ResourceNotFoundException" (namespace stripped)
  std::string message;
  std::string request_id;
};

// Whether an error code is one of the SDKs' throttling codes.
bool IsThrottlingCode(std::string_view code);
// The throttling codes IsThrottlingCode knows.
std::span<const std::string_view> ThrottlingCodes();

// Decodes an error answer: the code from X-Amzn-ErrorType, else the JSON
// body's "__type" or "code" (text before '#' and after ':' dropped), else an
// XML body's first <Code>; the message from "message"/"Message" or <Message>.
AWSAPIError DecodeAWSError(const httpclient::Response& resp);

struct AWSJSONClientOptions {
  AWSService service;
  std::string region;
  AWSCredentials credentials;
  // The transport; a new netguard::GuardedTransport() when null.
  std::shared_ptr<const httpclient::Transport> transport;
  RetryOptions retry;
  // Replaces the regional endpoint ("http://127.0.0.1:port"). Only tests set
  // it, in code; it is never filled from a tenant's setting.
  std::string endpoint_for_testing;
};

class AWSJSONClient {
 public:
  // Checks the region (CheckRegion's error) and builds the client; opens no
  // connection.
  static base::Result<std::shared_ptr<AWSJSONClient>> New(AWSJSONClientOptions opts);

  // Calls `operation` with the JSON `body` and returns the answer's JSON
  // body. A refusal reads "<Operation>: StatusCode: 400, RequestID: <id>,
  // api error <code>: <message>" and carries AWSAPIError; a transport
  // failure wraps the transport's error (the egress guard's refusal and the
  // context's end stay recognisable).
  base::Result<std::string> Call(const base::Context& ctx, std::string_view operation, std::string body) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  explicit AWSJSONClient(AWSJSONClientOptions opts);
  AWSJSONClientOptions opts_;
  std::string endpoint_;
  httpclient::Client client_;
};

}  // namespace wendrel::cloud
