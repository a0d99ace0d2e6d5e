// The four AWS log sinks: Firehose ("aws_firehose"), CloudWatch Logs
// ("aws_cloudwatch_logs"), Kinesis ("aws_kinesis") and SQS ("aws_sqs").
// They share the client configuration (awsConfig), the chunk loop
// (sendAWSChunks) and the wording of refused calls (awsFailure); each builds
// its own request per chunk and reads its own partly failed answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/awsjson.h"
#include "logexport/event.h"
#include "logexport/split.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// What an AWS sender's service client is made from.
struct awsClientConfig {
  std::string region;
  cloud::AWSCredentials credentials;  // static, no session token
  std::shared_ptr<const httpclient::Transport> transport;  // null: a new guarded transport
  std::string endpoint_for_testing;
};

// Reads "region" and the static keys: "log export: the AWS destination has
// no region", then a tenantError for a region that is not a region name,
// then "log export: the AWS destination has no credentials".
base::Result<awsClientConfig> awsConfig(std::string_view type, const Settings& values, const Settings& secrets,
                                        const Options& opts);

base::Result<std::unique_ptr<Sender>> newFirehoseSender(std::string_view type, const Settings& values,
                                                        const Settings& secrets, const Options& opts);
base::Result<std::unique_ptr<Sender>> newCloudWatchLogsSender(std::string_view type, const Settings& values,
                                                              const Settings& secrets, const Options& opts);
base::Result<std::unique_ptr<Sender>> newKinesisSender(std::string_view type, const Settings& values,
                                                       const Settings& secrets, const Options& opts);
base::Result<std::unique_ptr<Sender>> newSQSSender(std::string_view type, const Settings& values,
                                                   const Settings& secrets, const Options& opts);

// A second bound on a chunk: the sum of `size` over its events stays within
// `max` (an event over it alone still travels alone).
using awsExtraLimit = ByteLimit;

using awsChunkFunc = std::function<base::Error(std::span<const Event>)>;

// Splits `events` by count and encodedSize bytes (plus `extra` when given),
// sends the chunks in order through `chunk` and stops at the first failure:
// returned as it is on the first chunk, through chunkError on a later one.
base::Error sendAWSChunks(const base::Context& ctx, const std::vector<Event>& events, size_t perRequest,
                          int64_t bytesPerRequest, int64_t start, const awsChunkFunc& chunk,
                          const awsExtraLimit* extra = nullptr);

// A failed service call: the context's cancellation and the egress guard's
// refusal unchanged, else the tenantError "<service> refused the batch:
// <text>" with the error's text redacted and collapsed.
base::Error awsFailure(std::string_view service, const base::Error& err, const std::vector<std::string>& redact);

// The reason of the first per-record result, in request order, that carries
// a non-empty error code: "<code>: <message>" (or the code alone), redacted
// and collapsed; "no reason given" when none does. `results` is the answer's
// "RequestResponses" (Firehose) or "Records" (Kinesis) array.
std::string firstFirehoseError(const base::json::Value* results, const std::vector<std::string>& redact);
std::string firstKinesisError(const base::json::Value* results, const std::vector<std::string>& redact);

}  // namespace wendrel::logexport
