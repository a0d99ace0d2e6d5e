/*
 * Turns a batch of events into JSON arrays for Datadog's log intake. newDatadogSender checks the
 * settings and fills an httpSender with the URL, the headers and the callbacks; splitDatadog cuts
 * a batch into requests and formatDatadog writes the body of one. The split works from an estimate
 * of what writeEntry emits, so a member added there also bears on kDatadogEntryOverhead.
 */
#include "logexport/datadog.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "logexport/httpsender.h"
#include "logexport/split.h"

namespace wendrel::logexport {

namespace json = base::json;

namespace {

// Datadog's sites, as Datadog publishes their domains.
constexpr std::string_view kSites[] = {"datadoghq.com",     "us3.datadoghq.com", "us5.datadoghq.com",
                                       "ap1.datadoghq.com", "datadoghq.eu",      "ddog-gov.com"};
constexpr std::string_view kIntakePrefix = "http-intake.logs.";

void writeEntry(json::Writer& w, const Event& e, std::string_view service, std::string_view tags) {
  // Configured tags follow the two fixed ones after a comma, as in
  // "stream:audit,tenant:t1,env:prod".
  std::string ddtags = "stream:" + e.Stream + ",tenant:" + e.Tenant;
  if (!tags.empty()) ddtags += "," + std::string(tags);
  w.BeginObject()
      .Key("ddsource").String("plovara")
      .Key("ddtags").String(ddtags)
      .Key("hostname").String(e.Tenant)
      .Key("service").String(service)
      .Key("status").String(e.Severity)
      .Key("message").String(e.Message)
      .Key("schema").String(e.Schema)
      .Key("id").String(e.ID)
      .Key("timestamp").String(datadogTimestamp(e.Timestamp))
      .Key("stream").String(e.Stream)
      .Key("tenant").String(e.Tenant);
  // An event without attributes gets no "attributes" member rather than an empty object.
  if (!e.Attributes.empty()) {
    w.Key("attributes").BeginObject();
    for (const auto& [k, v] : e.Attributes) w.Key(k).AnyValue(v);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

std::string datadogIntakeHost(std::string_view site) {
  for (std::string_view s : kSites)
    if (s == site) return std::string(kIntakePrefix) + std::string(site);
  return "";
}

std::string datadogTimestamp(const base::Time& t) {
  // Whole seconds in UTC as RFC 3339 ("...:56Z"), the milliseconds put
  // before the "Z".
  std::string s = base::FormatRFC3339(base::Time::FromUnix(t.unix_seconds, 0));
  s.pop_back();
  // Integer division truncates and the width of 3 keeps leading zeros: 5,999,999 ns become
  // ".005Z".
  return s + fmt::format(".{:03d}Z", t.nanos / 1'000'000);
}

base::Result<std::string> formatDatadog(std::span<const Event> events, std::string_view service,
                                        std::string_view tags) {
  std::string out;
  // Only a starting capacity of 600 bytes per event; longer entries make the string grow.
  out.reserve(events.size() * 600 + 2);
  json::Writer w(out);  // <, > and & escaped
  w.BeginArray();
  for (const Event& e : events) writeEntry(w, e, service, tags);
  w.EndArray();
  return out;
}

// An event of 3,986 bytes counts as 4,499, so 1000 of them come to 4,499,002 with the brackets and
// fit in one request. One byte more per event gives 4,500,002, and the last event moves to a
// second request.
std::vector<std::span<const Event>> splitDatadog(std::span<const Event> events) {
  return splitForLimits(events, kDatadogMaxEvents, kDatadogMaxBytes, kDatadogBaseBytes, [](const Event& e) {
    return static_cast<int64_t>(EventJSON(e).size()) + kDatadogEntryOverhead;
  });
}

base::Result<std::unique_ptr<Sender>> newDatadogSender(std::string_view type, const Settings& values,
                                                       const Settings& secrets, const Options& opts) {
  const std::string host = datadogIntakeHost(setting(values, "site"));
  if (host.empty()) return base::New("log export: the Datadog destination has no usable site");
  const std::string apiKey = setting(secrets, "api_key");
  if (apiKey.empty()) return base::New("log export: the Datadog destination has no API key");
  std::string service = setting(values, "service");
  if (service.empty()) service = "plovara";

  auto s = std::make_unique<httpSender>(opts);
  s->name = "Datadog";
  s->url = "https://" + host + "/api/v2/logs";
  s->contentType = "application/json";
  s->headers["DD-API-KEY"] = apiKey;
  // Service and tags are captured by value because the callback outlives this function's locals.
  s->format = [service, tags = setting(values, "tags")](std::span<const Event> es) {
    return formatDatadog(es, service, tags);
  };
  s->redact = newRedactor(type, values, secrets);
  s->split = splitDatadog;
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
