/*
 * Turns a batch of events into newline-separated JSON envelopes and judges the collector's answer
 * to them. newSplunkHECSender only fills in an httpSender: it sets the URL and headers and hands
 * over callbacks for formatting, checking and splitting. The answer's body decides about delivery,
 * because a 200 can still carry a refusal code.
 */
#include "logexport/splunk.h"

#include <charconv>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "logexport/httpsender.h"
#include "logexport/redact.h"
#include "logexport/split.h"

namespace wendrel::logexport {

namespace json = base::json;

namespace {

constexpr std::string_view kHECPath = "/services/collector/event";

}  // namespace

std::string hecTime(const Event& e) {
  // The double keeps about 16 significant digits, so 1700000000.123456789 comes out as
  // 1700000000.1234567.
  const double secs = static_cast<double>(e.Timestamp.UnixNanos()) / 1e9;
  char buf[512];  // a float64 in fixed notation needs at most 309 digits before the point
  auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

base::Result<std::string> formatHEC(std::span<const Event> events, std::string_view sourceType,
                                    std::string_view index) {
  std::string out;
  out.reserve(events.size() * 500);
  for (const Event& e : events) {
    json::Writer w(out);  // <, > and & escaped
    w.BeginObject().Key("time").Raw(hecTime(e)).Key("host").String(e.Tenant).Key("source").String("plovara");
    // Without a configured source type each event gets its own from its stream, so "audit" becomes
    // "plv:audit".
    w.Key("sourcetype").String(sourceType.empty() ? "plv:" + e.Stream : std::string(sourceType));
    if (!index.empty()) w.Key("index").String(index);
    w.Key("event");
    Write(w, e);
    w.EndObject();
    out.push_back('\n');
  }
  return out;
}

base::Error checkHECResponse(std::string_view body, const std::vector<std::string>& redactValues) {
  body = base::TrimSpace(body);
  if (body.empty())
    return tenantError(
        "Splunk returned 200 but said nothing; check whether a proxy or a login page is in front of the collector");
  std::string text;
  // Optional, so that a missing or null code is told apart from code 0, which means success.
  std::optional<int64_t> code;
  base::Error bad;
  auto doc = json::Parse(body);
  if (!doc.ok())
    bad = doc.error();
  else
    bad = json::DecodeObject(doc->root(), "hecResponse", {{"text", text}, {"code", code}});
  if (bad || !code)
    return tenantError(
        "Splunk returned 200 but the answer was not an HEC response; check that the URL is the collector's and not a "
        "search head's");
  if (*code == 0) return {};
  std::string msg = "Splunk refused the batch (code " + std::to_string(*code) + ")";
  // Secrets are replaced before whitespace is collapsed, while the text still has the form the
  // collector sent. An empty text adds no colon.
  if (std::string detail = base::CollapseSpace(redactWith(text, redactValues)); !detail.empty()) msg += ": " + detail;
  return tenantError(std::move(msg));
}

base::Result<std::unique_ptr<Sender>> newSplunkHECSender(std::string_view type, const Settings& values,
                                                         const Settings& secrets, const Options& opts) {
  const std::string endpoint = setting(values, "endpoint");
  if (endpoint.empty()) return base::New("log export: the Splunk destination has no endpoint");
  const std::string token = setting(secrets, "token");
  if (token.empty()) return base::New("log export: the Splunk destination has no HEC token");

  auto s = std::make_unique<httpSender>(opts);
  s->name = "Splunk";
  // A view into endpoint, which must outlive it; the URL built below is a copy.
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  s->url = std::string(base) + std::string(kHECPath);
  s->contentType = "application/json";
  s->headers["Authorization"] = "Splunk " + token;
  // The settings are captured by value because the callback outlives this function.
  s->format = [sourceType = setting(values, "source_type"), index = setting(values, "index")](
                  std::span<const Event> es) { return formatHEC(es, sourceType, index); };
  s->redact = newRedactor(type, values, secrets);
  // Copies the values out of s->redact, so the redactor has to be assigned first.
  s->check = [values = s->redact.values()](const httpclient::Response&, std::string_view body, size_t) {
    return checkHECResponse(body, values);
  };
  s->split = [](std::span<const Event> es) { return splitForLimits(es, kHECMaxEvents, kHECMaxBytes, 0, encodedSize); };
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
