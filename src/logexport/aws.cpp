/*
 * Delivers batches of log events to four AWS services along one shared path. A factory runs
 * newAWSSender, which reads the region and keys, lets the service's callback fill in its own
 * names, then builds the client and the redactor. Send hands its batch to sendAWSChunks, which
 * splits it and runs the sender's lambda on one chunk at a time. The lambda writes the JSON body,
 * posts it through call and looks for refused entries in the answer. A partly refused chunk is an
 * error for the whole chunk, and the chunks after it are not sent.
 */
#include "logexport/aws.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "logexport/redact.h"
#include "logexport/split.h"
#include "netguard/netguard.h"

namespace wendrel::logexport {

namespace {

// Per-service limits: events and encodedSize bytes per request.
constexpr size_t kFirehoseMaxRecords = 500;
constexpr int64_t kFirehoseMaxBytes = 3'800'000;
constexpr size_t kCloudWatchMaxEvents = 10'000;
constexpr int64_t kCloudWatchMaxBytes = 900'000;
// How CloudWatch Logs itself counts a PutLogEvents request: each message's
// UTF-8 bytes plus 26, at most 1,048,576 in all.
constexpr int64_t kCloudWatchWireMaxBytes = 1'048'576;
// Small events reach this bound before the 900,000 one: a 149-byte message counts 175 here, so
// 5,991 fit (1,048,425 bytes) and one more would make 1,048,600.
constexpr int64_t kCloudWatchWireOverhead = 26;
constexpr size_t kKinesisMaxRecords = 500;
constexpr int64_t kKinesisMaxBytes = 4'800'000;
constexpr size_t kSQSMaxMessages = 10;
constexpr int64_t kSQSMaxBytes = 240'000;

base::Result<std::shared_ptr<cloud::AWSJSONClient>> newClient(const cloud::AWSService& svc, const awsClientConfig& c) {
  return cloud::AWSJSONClient::New({.service = svc,
                                    .region = c.region,
                                    .credentials = c.credentials,
                                    .transport = c.transport,
                                    .endpoint_for_testing = c.endpoint_for_testing});
}

// The answer's member `key` as a count (0 when absent or not an integer).
int64_t answerCount(const base::json::Value& root, std::string_view key) { return root.IntMember(key).value_or(0); }

// Redacts before collapsing whitespace, because collapsing first could alter a secret that
// contains a run of spaces, and it would no longer match. An empty code with a message still gets
// the separator, which gives ": no code" for the message "no code".
std::string reasonOf(const std::string& code, const std::string& message, const std::vector<std::string>& redact) {
  std::string r = message.empty() ? code : code + ": " + message;
  return base::CollapseSpace(redactWith(r, redact));
}

// Entries without an error code are stepped over, even if they have a message. A null pointer (the
// member was missing) or a value that is not an array ends in the fixed text.
std::string firstRecordError(const base::json::Value* results, const std::vector<std::string>& redact) {
  if (results && results->kind() == base::json::Kind::Array) {
    for (const auto& r : results->items()) {
      const std::string code = r.StringMember("ErrorCode");
      if (!code.empty()) return reasonOf(code, r.StringMember("ErrorMessage"), redact);
    }
  }
  return "no reason given";
}

// An event's JSON form as the AWS sinks write it (<, > and & escaped).
std::string eventJSON(const Event& e) { return EventJSON(e, true); }

// A call and the parse of its answer; a failed call worded by awsFailure.
base::Result<base::json::Document> call(const base::Context& ctx, const cloud::AWSJSONClient& client,
                                        std::string_view service, std::string_view op, std::string body,
                                        const redactor& redact) {
  auto ans = client.Call(ctx, op, std::move(body));
  if (!ans.ok()) return awsFailure(service, ans.error(), redact.values());
  // An empty answer reads as an empty object; one that is not JSON cannot
  // tell which entries were accepted, so the chunk is not counted delivered.
  auto doc = base::json::Parse(ans->empty() ? std::string_view("{}") : std::string_view(*ans),
                               {.allow_trailing = true});
  // A valid JSON value that is not an object, such as [], is refused too: the senders look for
  // failures by member name, would find none in it and would report the chunk as delivered.
  if (!doc.ok() || doc->root().kind() != base::json::Kind::Object)
    return awsFailure(service, base::New(std::string(op) + ": the answer is not a JSON object"), redact.values());
  return doc;
}

// Sends each event as base64 of its JSON plus a newline. Firehose joins records without a
// separator, so the newline is what keeps events on lines of their own at the destination.
class firehoseSender : public Sender {
 public:
  // Public because newAWSSender sets `client` and `redact` after the factory's callback has set
  // the stream name; Send needs them in place.
  std::shared_ptr<cloud::AWSJSONClient> client;
  std::string stream;
  redactor redact;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override {
    return sendAWSChunks(ctx, events, kFirehoseMaxRecords, kFirehoseMaxBytes, 0, [&](std::span<const Event> chunk) {
      std::string body;
      base::json::Writer w(body);
      w.BeginObject().Key("DeliveryStreamName").String(stream).Key("Records").BeginArray();
      for (const Event& e : chunk) w.BeginObject().Key("Data").String(base::Base64Encode(eventJSON(e) + "\n")).EndObject();
      w.EndArray().EndObject();
      auto doc = call(ctx, *client, "Firehose", "PutRecordBatch", std::move(body), redact);
      if (!doc.ok()) return doc.error();
      // A missing count reads as 0 and passes as delivered. Above 0 the chunk fails as a whole,
      // with the number taken from the service and the reason from the first record that has an
      // error code.
      const int64_t failed = answerCount(doc->root(), "FailedPutCount");
      if (failed <= 0) return base::Error();
      return tenantError(fmt::format("Firehose did not accept {} of {} records: {}", failed, chunk.size(),
                                     firstFirehoseError(doc->root().Find("RequestResponses"), redact.values())));
    });
  }
};

class cloudwatchSender : public Sender {
 public:
  std::shared_ptr<cloud::AWSJSONClient> client;
  std::string group;
  std::string stream;
  redactor redact;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override {
    // A second bound beside encodedSize. It measures the event's JSON before the request writer
    // escapes it again as a string, since the service counts the decoded message. `wire` is a
    // local passed by pointer, which works because sendAWSChunks is finished with it when it
    // returns.
    const awsExtraLimit wire{kCloudWatchWireMaxBytes, [](const Event& e) {
                               return static_cast<int64_t>(eventJSON(e).size()) + kCloudWatchWireOverhead;
                             }};
    return sendAWSChunks(
        ctx, events, kCloudWatchMaxEvents, kCloudWatchMaxBytes, 0,
        [&](std::span<const Event> chunk) {
          std::string body;
          base::json::Writer w(body);
          w.BeginObject().Key("logGroupName").String(group).Key("logStreamName").String(stream);
          w.Key("logEvents").BeginArray();
          for (const Event& e : chunk) {
            // Whole milliseconds, the remaining nanoseconds cut off: 1 s and 500,000,000 ns give
            // 1500, while 0 s and 999,999 ns give 0.
            const int64_t ms = e.Timestamp.unix_seconds * 1000 + e.Timestamp.nanos / 1'000'000;
            w.BeginObject().Key("timestamp").Int(ms).Key("message").String(eventJSON(e)).EndObject();
          }
          w.EndArray().EndObject();
          auto doc = call(ctx, *client, "CloudWatch Logs", "PutLogEvents", std::move(body), redact);
          if (!doc.ok()) return doc.error();
          return rejectedEvents(doc->root(), chunk.size());
        },
        &wire);
  }

 private:
  // Events the service dropped (too old, too new, expired) fail the chunk
  // rather than count as delivered.
  static base::Error rejectedEvents(const base::json::Value& root, size_t sent) {
    const base::json::Value* info = root.Find("rejectedLogEventsInfo");
    if (!info || info->kind() != base::json::Kind::Object) return base::Error();
    // -1 marks an index that was not reported; 0 cannot, because it is a valid position.
    auto index = [&](std::string_view key) { return info->IntMember(key).value_or(-1); };
    const int64_t n = static_cast<int64_t>(sent);
    const int64_t tooNewStart = index("tooNewLogEventStartIndex");
    const int64_t tooOldEnd = index("tooOldLogEventEndIndex");
    const int64_t expiredEnd = index("expiredLogEventEndIndex");
    // Too old and expired are the events before the end index (exclusive,
    // as AWS documents it), too new those from the start index on; an event
    // can be both expired and too old. A reported end index names at least
    // one event: some stand-ins report the last rejected index instead.
    int64_t lowEnd = std::max(tooOldEnd, expiredEnd);
    if (lowEnd == 0) lowEnd = 1;
    // Clamped to 0..n: with neither end index reported, -1 becomes 0, and an index past the chunk
    // cannot push the count above what was sent.
    lowEnd = std::min(std::max<int64_t>(lowEnd, 0), n);
    int64_t count = lowEnd;
    // Starting from the larger bound keeps an event from being counted in both ranges. With 5
    // events, a low end of 3 and a too-new start of 2, this adds 5 - 3 = 2 for a total of 5, where
    // 5 - 2 would give 6.
    if (tooNewStart >= 0 && tooNewStart < n) count += n - std::max(tooNewStart, lowEnd);
    std::vector<std::string> kinds;
    // The kinds follow from which indexes were reported, not from the count. With none reported
    // the chunk passes as delivered.
    if (tooOldEnd >= 0) kinds.push_back("too old");
    if (tooNewStart >= 0) kinds.push_back("too new");
    if (expiredEnd >= 0) kinds.push_back("expired");
    if (kinds.empty()) return base::Error();
    std::string which;
    // Puts "and" before the last kind and commas before the others in between: "too old and
    // expired", or "too old, too new and expired".
    for (size_t i = 0; i < kinds.size(); ++i) which += (i ? (i + 1 == kinds.size() ? " and " : ", ") : "") + kinds[i];
    return tenantError(fmt::format("CloudWatch Logs did not accept {} of {} events: {}", count, sent, which));
  }
};

// Sends each event as one record holding exactly its JSON, without the newline Firehose needs. The
// event ID is the partition key, which Kinesis hashes to choose a shard, so events with different
// IDs can land on different shards and lose their relative order.
class kinesisSender : public Sender {
 public:
  std::shared_ptr<cloud::AWSJSONClient> client;
  std::string stream;
  redactor redact;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override {
    return sendAWSChunks(ctx, events, kKinesisMaxRecords, kKinesisMaxBytes, 0, [&](std::span<const Event> chunk) {
      std::string body;
      base::json::Writer w(body);
      w.BeginObject().Key("StreamName").String(stream).Key("Records").BeginArray();
      for (const Event& e : chunk) {
        w.BeginObject().Key("Data").String(base::Base64Encode(eventJSON(e))).Key("PartitionKey").String(e.ID);
        w.EndObject();
      }
      w.EndArray().EndObject();
      auto doc = call(ctx, *client, "Kinesis", "PutRecords", std::move(body), redact);
      if (!doc.ok()) return doc.error();
      const int64_t failed = answerCount(doc->root(), "FailedRecordCount");
      if (failed <= 0) return base::Error();
      return tenantError(fmt::format("Kinesis did not accept {} of {} records: {}", failed, chunk.size(),
                                     firstKinesisError(doc->root().Find("Records"), redact.values())));
    });
  }
};

// Sends up to ten events per request, each as a message of its own. The number refused is the
// length of the answer's Failed list, as there is no count member to read.
class sqsSender : public Sender {
 public:
  std::shared_ptr<cloud::AWSJSONClient> client;
  std::string queue;
  redactor redact;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override {
    return sendAWSChunks(ctx, events, kSQSMaxMessages, kSQSMaxBytes, 0, [&](std::span<const Event> chunk) {
      std::string body;
      base::json::Writer w(body);
      w.BeginObject().Key("QueueUrl").String(queue).Key("Entries").BeginArray();
      for (size_t i = 0; i < chunk.size(); ++i) {
        // An entry id has to be unique just within its request, so the position in the chunk
        // serves, and numbering restarts at 0 in the next one.
        w.BeginObject().Key("Id").String(std::to_string(i)).Key("MessageBody").String(eventJSON(chunk[i]));
        w.EndObject();
      }
      w.EndArray().EndObject();
      auto doc = call(ctx, *client, "SQS", "SendMessageBatch", std::move(body), redact);
      if (!doc.ok()) return doc.error();
      const base::json::Value* failed = doc->root().Find("Failed");
      // A Failed member that is missing, empty or not an array means no message was refused.
      if (!failed || failed->kind() != base::json::Kind::Array || failed->items().empty()) return base::Error();
      const auto& first = failed->items().front();
      return tenantError(fmt::format("SQS did not accept {} of {} messages: {}", failed->items().size(), chunk.size(),
                                     reasonOf(first.StringMember("Code"), first.StringMember("Message"),
                                              redact.values())));
    });
  }
};

// awsConfig, then the service's own settings checked by `check`, then the
// client and the redactor of sender `S`.
template <class S>
base::Result<std::unique_ptr<S>> newAWSSender(const cloud::AWSService& svc, std::string_view type,
                                              const Settings& values, const Settings& secrets, const Options& opts,
                                              const std::function<base::Error(S&)>& settings) {
  // The shared settings come before the service's own, so a missing region is reported ahead of a
  // missing stream name.
  auto cfg = awsConfig(type, values, secrets, opts);
  if (!cfg.ok()) return cfg.error();
  auto s = std::make_unique<S>();
  if (base::Error err = settings(*s)) return err;
  auto client = newClient(svc, *cfg);
  // The client's refusal is turned into a tenantError, while errors from awsConfig and `settings`
  // go back as they are.
  if (!client.ok()) return tenantError(client.error().message());
  s->client = std::move(*client);
  s->redact = newRedactor(type, values, secrets);
  return s;
}

}  // namespace

base::Result<awsClientConfig> awsConfig(std::string_view, const Settings& values, const Settings& secrets,
                                        const Options& opts) {
  awsClientConfig c;
  c.region = setting(values, "region");
  if (c.region.empty()) return base::New("log export: the AWS destination has no region");
  // Checked before the keys because the region becomes part of the service's host name. A
  // malformed one is worded for the tenant; missing settings give plain errors.
  if (base::Error err = cloud::CheckRegion(c.region)) return tenantError(err.message());
  c.credentials.access_key_id = setting(values, "access_key_id");
  c.credentials.secret_access_key = setting(secrets, "secret_access_key");
  // One text covers both keys, so it does not say which is missing.
  if (c.credentials.access_key_id.empty() || c.credentials.secret_access_key.empty())
    return base::New("log export: the AWS destination has no credentials");
  c.transport = opts.transport;
  c.endpoint_for_testing = opts.aws_endpoint_for_testing;
  return c;
}

base::Result<std::unique_ptr<Sender>> newFirehoseSender(std::string_view type, const Settings& values,
                                                        const Settings& secrets, const Options& opts) {
  // The callback captures `values` by reference, which holds because newAWSSender runs it before
  // returning.
  auto s = newAWSSender<firehoseSender>(cloud::kFirehose, type, values, secrets, opts, [&](firehoseSender& f) {
    f.stream = setting(values, "delivery_stream");
    return f.stream.empty() ? base::New("log export: the Firehose destination has no delivery stream") : base::Error();
  });
  if (!s.ok()) return s.error();
  return std::unique_ptr<Sender>(std::move(*s));
}

base::Result<std::unique_ptr<Sender>> newCloudWatchLogsSender(std::string_view type, const Settings& values,
                                                              const Settings& secrets, const Options& opts) {
  auto s = newAWSSender<cloudwatchSender>(cloud::kCloudWatchLogs, type, values, secrets, opts, [&](cloudwatchSender& c) {
    c.group = setting(values, "log_group");
    c.stream = setting(values, "log_stream");
    // A PutLogEvents request names both the group and the stream, so one without the other is
    // refused here.
    return c.group.empty() || c.stream.empty()
               ? base::New("log export: the CloudWatch Logs destination has no log group or stream")
               : base::Error();
  });
  if (!s.ok()) return s.error();
  return std::unique_ptr<Sender>(std::move(*s));
}

base::Result<std::unique_ptr<Sender>> newKinesisSender(std::string_view type, const Settings& values,
                                                       const Settings& secrets, const Options& opts) {
  auto s = newAWSSender<kinesisSender>(cloud::kKinesis, type, values, secrets, opts, [&](kinesisSender& k) {
    k.stream = setting(values, "stream_name");
    return k.stream.empty() ? base::New("log export: the Kinesis destination has no stream") : base::Error();
  });
  if (!s.ok()) return s.error();
  return std::unique_ptr<Sender>(std::move(*s));
}

base::Result<std::unique_ptr<Sender>> newSQSSender(std::string_view type, const Settings& values,
                                                   const Settings& secrets, const Options& opts) {
  // The URL travels in the request body as QueueUrl. The client is built from the service and
  // region without it, so it does not decide which host is called.
  auto s = newAWSSender<sqsSender>(cloud::kSQS, type, values, secrets, opts, [&](sqsSender& q) {
    q.queue = setting(values, "queue_url");
    return q.queue.empty() ? base::New("log export: the SQS destination has no queue URL") : base::Error();
  });
  if (!s.ok()) return s.error();
  return std::unique_ptr<Sender>(std::move(*s));
}

// The context is not consulted here: the senders capture it in `chunk`, and a cancellation comes
// back as that call's error. The spans point into `events`, which must stay unchanged until the
// loop ends.
base::Error sendAWSChunks(const base::Context&, const std::vector<Event>& events, size_t perRequest,
                          int64_t bytesPerRequest, int64_t start, const awsChunkFunc& chunk,
                          const awsExtraLimit* extra) {
  if (events.empty()) return base::Error();
  const std::vector<std::span<const Event>> chunks =
      splitForLimits(events, perRequest, bytesPerRequest, start, encodedSize, extra);
  for (size_t k = 0; k < chunks.size(); ++k) {
    // For 1,200 Firehose records split 500, 500 and 200, a failure at k = 1 is worded as request 2
    // of 3, and the third chunk is not sent. At k = 0 no earlier chunk was delivered, so there is
    // nothing to add.
    if (base::Error err = chunk(chunks[k])) return k == 0 ? err : chunkError(k, chunks.size(), err);
  }
  return base::Error();
}

base::Error awsFailure(std::string_view service, const base::Error& err, const std::vector<std::string>& redact) {
  // These two go back unwrapped so that callers can still recognise them with base::Is; a
  // tenantError built from the text alone would lose that.
  if (base::Is(err, base::Canceled)) return err;
  if (base::Is(err, netguard::ErrAddressRefused)) return err;
  return tenantError(fmt::format("{} refused the batch: {}", service, base::CollapseSpace(redactWith(err.message(), redact))));
}

// Both services name the per-record fields ErrorCode and ErrorMessage, so the two public functions
// share one reader.
std::string firstFirehoseError(const base::json::Value* results, const std::vector<std::string>& redact) {
  return firstRecordError(results, redact);
}

std::string firstKinesisError(const base::json::Value* results, const std::vector<std::string>& redact) {
  return firstRecordError(results, redact);
}

}  // namespace wendrel::logexport
