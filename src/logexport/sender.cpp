/*
 * Turns a destination type name into a sender by looking it up in a fixed table and handing the
 * settings to the constructor found there, and builds the errors whose wording the tenant reads.
 * Each of these errors carries a typed payload next to its text, so callers recognise it by type,
 * even when wrapped, instead of parsing the message.
 */
#include "logexport/sender.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "logexport/aws.h"
#include "logexport/datadog.h"
#include "logexport/elasticsearch.h"
#include "logexport/https.h"
#include "logexport/kafka.h"
#include "logexport/loki.h"
#include "logexport/otlp.h"
#include "logexport/pubsub.h"
#include "logexport/rapid7.h"
#include "logexport/splunk.h"
#include "logexport/syslog.h"

namespace wendrel::logexport {

namespace {

struct destinationType {
  std::string_view name;
  SenderConstructor make;  // nullptr: not carried by this build, answered as an unknown type
};

// Every destination type, with its constructor. A sink plugs in here.
constexpr destinationType kTypes[] = {
    {"https", newHTTPSSender},
    {"elasticsearch", newElasticsearchSender},
    {"loki", newLokiSender},
    {"otlp_http", newOTLPSender},
    {"splunk_hec", newSplunkHECSender},
    {"datadog", newDatadogSender},
    {"rapid7", newRapid7Sender},
    {"syslog_tls", newSyslogSender},
    {"kafka", newKafkaSender},
    {"gcp_pubsub", newPubSubSender},
    {"aws_firehose", newFirehoseSender},
    {"aws_cloudwatch_logs", newCloudWatchLogsSender},
    {"aws_kinesis", newKinesisSender},
    {"aws_sqs", newSQSSender},
};

}  // namespace

std::string setting(const Settings& m, const std::string& name) {
  auto it = m.find(name);
  // A missing setting and one of white space alone both come back empty, so a caller cannot tell
  // them apart.
  return it == m.end() ? std::string() : std::string(base::TrimSpace(it->second));
}

base::Result<std::unique_ptr<Sender>> NewSender(std::string_view type, const Settings& values,
                                                const Settings& secrets, const Options& opts) {
  auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const destinationType& t) { return t.name == type; });
  if (it != std::end(kTypes) && it->make) return it->make(type, values, secrets, opts);
  return base::Typed(UnknownType{std::string(type)},
                     "log export: no sender is implemented for destination type " + base::Quote(type));
}

base::Error tenantError(std::string msg) {
  // Copied first, since msg is moved into the payload in the same call that needs the text.
  std::string text = msg;
  return base::Typed(TenantMessage{std::move(msg)}, std::move(text));
}

const TenantMessage* asTenantError(const base::Error& err) { return base::As<TenantMessage>(err); }

std::string PartialDelivery::Text() const {
  // Clamps the collector's count: -2 of 10 reads as 0 and 12 of 10 as 10. The noun follows the
  // rejected count, hence "1 of 10 record".
  int64_t r = std::min(std::max<int64_t>(Rejected, 0), Sent);
  std::string s = fmt::format("delivered, {} of {} {} rejected by the collector", r, Sent, r == 1 ? "record" : "records");
  if (!Message.empty()) s += ": " + Message;
  return s;
}

base::Error partialDeliveryError(PartialDelivery p) {
  // Built before p is moved from.
  std::string text = p.Text();
  return base::Typed(std::move(p), std::move(text));
}

}  // namespace wendrel::logexport
