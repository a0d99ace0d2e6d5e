/*
 * Turns a batch of events into one Loki push body and sets up the HTTP sender that posts it.
 * Events are grouped by their full label set, so those with equal labels share one stream and keep
 * their batch order within it. The sender holds the configured service name in its format
 * callback, which runs the grouping and the JSON writing for the batch it is given. Credentials go
 * into the headers and the redactor while the sender is built.
 */
#include "logexport/loki.h"

#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "logexport/httpsender.h"

namespace wendrel::logexport {

namespace json = base::json;

namespace {

// Entries point into the caller's span, so a stream must not outlive the batch.
struct lokiStream {
  LokiLabels labels;
  std::vector<const Event*> entries;
};

LokiLabels labelsOf(const Event& e, const LokiLabels& baseLabels) {
  LokiLabels l;
  // An empty configured value is dropped here, so an unset service_name still gets the default
  // below.
  for (const auto& [k, v] : baseLabels)
    if (!v.empty()) l.emplace(k, v);
  l.emplace("service_name", "plovara");  // only when still missing
  // Assignment, unlike emplace, overrides a base label of the same name.
  l["stream"] = e.Stream;
  l["tenant"] = e.Tenant;
  // Any other severity becomes "info", which keeps this label to three values.
  const bool known = e.Severity == "info" || e.Severity == "warn" || e.Severity == "error";
  l["severity"] = known ? e.Severity : "info";
  return l;
}

}  // namespace

std::string lokiLabelKey(const LokiLabels& labels) {
  std::string key;
  for (const auto& [k, v] : labels) {  // std::map: names in byte order
    key += k;
    key += '=';
    key += v;
    // The NUL ends each pair, so that a value cannot run into the next name.
    key += '\0';
  }
  return key;
}

std::string lokiTimestamp(const Event& e) {
  if (e.Timestamp.IsZero()) return "0";
  return std::to_string(e.Timestamp.UnixNanos());
}

base::Result<std::string> lokiLine(const Event& e) { return EventJSON(e, false); }

base::Result<std::string> formatLoki(std::span<const Event> events, const LokiLabels& baseLabels) {
  std::vector<lokiStream> streams;
  std::unordered_map<std::string, size_t> byKey;
  for (const Event& e : events) {
    LokiLabels labels = labelsOf(e, baseLabels);
    // The index stored is that of the stream about to be pushed: label sets A, B, A give 0, 1, 0.
    // An index stays valid when the vector reallocates.
    auto [it, added] = byKey.try_emplace(lokiLabelKey(labels), streams.size());
    if (added) streams.push_back({std::move(labels), {}});
    streams[it->second].entries.push_back(&e);
  }

  std::string out;
  out.reserve(events.size() * 420);
  json::Writer w(out);  // Go's encoder: <, > and & escaped
  w.BeginObject().Key("streams").BeginArray();
  for (const lokiStream& s : streams) {
    w.BeginObject().Key("stream").StringMap(s.labels).Key("values").BeginArray();
    for (const Event* e : s.entries) {
      auto line = lokiLine(*e);
      // One event that fails to encode fails the whole batch.
      if (!line.ok()) return line.error();
      w.BeginArray().String(lokiTimestamp(*e)).String(*line);
      // Structured metadata, not a label: a label unique to each event would give each its own
      // stream.
      w.BeginObject().Key("plv_event_id").String(e->ID).EndObject();
      w.EndArray();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

base::Result<std::unique_ptr<Sender>> newLokiSender(std::string_view type, const Settings& values,
                                                    const Settings& secrets, const Options& opts) {
  const std::string endpoint = setting(values, "endpoint");
  if (endpoint.empty()) return base::New("log export: the Loki destination has no endpoint");
  const std::string orgID = setting(values, "org_id");
  const std::string username = setting(values, "username");
  const std::string password = setting(secrets, "password");

  auto s = std::make_unique<httpSender>(opts);
  s->name = "Loki";
  s->url = endpoint;
  s->contentType = "application/json";
  if (!orgID.empty()) s->headers["X-Scope-OrgID"] = orgID;
  std::string basic;
  // A password without a username is sent as a Bearer token; a username alone sends no
  // Authorization.
  if (!password.empty() && !username.empty()) basic = base::Base64Encode(username + ":" + password);
  if (!password.empty()) s->headers["Authorization"] = basic.empty() ? "Bearer " + password : "Basic " + basic;
  s->format = [labels = LokiLabels{{"service_name", setting(values, "service_name")}}](std::span<const Event> es) {
    return formatLoki(es, labels);
  };
  s->redact = newRedactor(type, values, secrets);
  // The Basic form sent is made of the trimmed password, which the
  // redactor's own Basic form (of the password as given) misses when the
  // password has blanks around it.
  s->redact.add(basic);
  s->redact.finish();
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
