/*
 * Sends events to Elasticsearch's _bulk endpoint and judges the answer item by item. formatBulk
 * writes two lines per event, an action and a document; checkBulkResponse then decodes the answer
 * and matches its item count against the events sent, because _bulk can report success for the
 * request while refusing single documents. Both sides rely on the "create" action with the event's
 * own id: it is the member decodeItem reads, and it makes a repeated event come back as a conflict
 * that counts as delivered. newElasticsearchSender wires these into an httpSender.
 */
#include "logexport/elasticsearch.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "logexport/httpsender.h"

namespace wendrel::logexport {

namespace json = base::json;

namespace {

// What is read of one item of a _bulk answer.
struct bulkItem {
  // An item left at 0 counts as rejected, but is described to the user only when no rejected item
  // has another status.
  int64_t status = 0;
  std::string type;
  std::string reason;
};

// Each lambda decodes one level: the item, its "create" member, then the "error" inside that. Type
// and reason land directly in `out`.
base::Error decodeItem(json::ValueRef v, bulkItem& out) {
  auto error = [&out](json::ValueRef e) {
    return json::DecodeObject(e, "bulkError", {{"type", out.type}, {"reason", out.reason}}, "bulkCreate.error");
  };
  auto create = [&](json::ValueRef c) {
    return json::DecodeObject(c, "bulkCreate", {{"status", out.status}, {"error", error}}, "bulkItem.create");
  };
  return json::DecodeObject(v, "bulkItem", {{"create", create}}, "bulkResponse.items");
}

struct bulkResponse {
  bool errors = false;
  std::vector<bulkItem> items;
};

base::Error decodeBulk(std::string_view body, bulkResponse& out) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  auto items = [&out](json::ValueRef v) -> base::Error {
    // A null list is treated as empty, which leaves it to the count check in checkBulkResponse to
    // notice missing items.
    if (v->is_null()) {
      out.items.clear();
      return {};
    }
    if (v->kind() != json::Kind::Array) return json::TypeError(*v, "bulkResponse.items", "slice");
    // Sized once before the loop, so the references handed to decodeItem stay valid while it fills
    // the elements.
    out.items.resize(v->items().size());
    for (size_t i = 0; i < out.items.size(); ++i)
      if (base::Error e = decodeItem(v.item(i), out.items[i])) return e;
    return {};
  };
  return json::DecodeObject(doc->root(), "bulkResponse", {{"errors", out.errors}, {"items", items}});
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Two phrases in the reason are enough by themselves. Otherwise the type must name an illegal
// argument and the reason must mention both _id and a refusal: "illegal_argument_exception" with
// "_id is not supported" matches, while the same reason under another type does not.
bool isIDRejection(std::string_view errorType, std::string_view reason) {
  const std::string t = base::AsciiLower(errorType), r = base::AsciiLower(reason);
  if (contains(r, "time_series mode") || contains(r, "_id must be unset")) return true;
  if (!contains(t, "illegal_argument") || !contains(r, "_id")) return false;
  return contains(r, "not support") || contains(r, "doesn't support") || contains(r, "does not support") ||
         contains(r, "not allowed");
}

base::Result<std::string> formatBulk(std::span<const Event> events, std::string_view dataStream) {
  std::string out;
  out.reserve(events.size() * 400);
  const json::WriteOptions plain{.escape_html = false};
  for (const Event& e : events) {
    std::string index(dataStream);
    // Chosen per event, so one batch can go to several data streams: stream "audit" gives
    // "logs-plovara.audit-default", an empty stream "logs-plovara.events-default".
    if (index.empty()) index = "logs-plovara." + (e.Stream.empty() ? std::string("events") : e.Stream) + "-default";
    json::Writer action(out, plain);
    // Data streams accept only "create" for new documents. With the id set, sending an event again
    // yields a 409 instead of a duplicate.
    action.BeginObject().Key("create").BeginObject().Key("_index").String(index).Key("_id").String(e.ID);
    action.EndObject().EndObject();
    out.push_back('\n');
    // The document: "@timestamp" first, then the members of the event's
    // JSON form (which always opens with "{" and holds "schema").
    out += R"({"@timestamp":)";
    json::AppendString(out, base::FormatRFC3339Nano(e.Timestamp), false);
    out.push_back(',');
    const std::string doc = EventJSON(e, false);
    // For a std::string argument the 1 is a start position, not a length: everything after the
    // opening brace is copied, so the closing brace also ends the document begun above.
    out.append(doc, 1);
    // The _bulk format needs a newline after every line, including the last one of the body.
    out.push_back('\n');
  }
  return out;
}

base::Error checkBulkResponse(int status, std::string_view body, size_t sent,
                              const std::vector<std::string>& redactValues) {
  bulkResponse r;
  if (decodeBulk(body, r))
    return tenantError(fmt::format(
        "Elasticsearch returned {} but the answer was not a _bulk response; check whether a proxy is in front of the "
        "cluster",
        status));
  // `errors` starts as false, so without this count an answer with too few items would pass as
  // full delivery.
  if (r.items.size() != sent)
    return tenantError(fmt::format(
        "Elasticsearch returned {} but the answer accounted for {} of the {} events sent; check whether a proxy or "
        "gateway is answering instead of the cluster",
        status, r.items.size(), sent));
  if (!r.errors) return {};

  size_t rejected = 0;
  const bulkItem* describing = nullptr;
  const bulkItem* lastRejected = nullptr;
  for (const bulkItem& it : r.items) {
    // A 409 means that a document with this id is already there, usually from an earlier attempt,
    // so it counts as delivered.
    if (it.status == 409 || (it.status >= 200 && it.status <= 299)) continue;
    ++rejected;
    lastRejected = &it;
    // The first rejected item with a status is the one described. For statuses 201, 0, 400 and
    // 429, three of four are rejected and the 400 is reported.
    if (!describing && it.status != 0) describing = &it;
  }
  // Reached when `errors` was set by conflicts alone; the batch is then complete.
  if (rejected == 0) return {};
  // At least one item was rejected by now, so the pointer cannot be null below.
  if (!describing) describing = lastRejected;

  if (isIDRejection(describing->type, describing->reason))
    return tenantError(fmt::format(
        "Elasticsearch will not accept the document ids this exporter sets ({}). That target is a time-series data "
        "stream (TSDS), which generates its own ids. Point the data stream setting at an ordinary logs data stream "
        "instead: {}",
        base::CollapseSpace(redactWith(describing->reason, redactValues)), base::CollapseSpace(redactWith(describing->type, redactValues))));

  std::string text = fmt::format("Elasticsearch rejected {} of {} events ({}", rejected, r.items.size(),
                                 describing->status);
  // The error type is the collector's text too: redacted like the reason.
  if (!describing->type.empty()) text += " " + redactWith(describing->type, redactValues);
  text += ")";
  if (!describing->reason.empty()) text += ": " + redactWith(base::CollapseSpace(describing->reason), redactValues);
  return tenantError(std::move(text));
}

base::Result<std::unique_ptr<Sender>> newElasticsearchSender(std::string_view type, const Settings& values,
                                                             const Settings& secrets, const Options& opts) {
  const std::string endpoint = setting(values, "endpoint");
  if (endpoint.empty()) return base::New("log export: the Elasticsearch destination has no endpoint");
  const std::string apiKey = setting(secrets, "api_key");
  const std::string username = setting(values, "username");
  auto pw = secrets.find("password");
  const std::string password = pw == secrets.end() ? std::string() : pw->second;  // used exactly as given

  auto s = std::make_unique<httpSender>(opts);
  s->name = "Elasticsearch";
  // Trailing slashes go, so that exactly one stands before "_bulk". The view points into
  // `endpoint`, which lives until the function returns.
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  s->url = std::string(base) + "/_bulk";
  s->contentType = "application/x-ndjson";
  // An API key takes precedence over a username; with neither, no Authorization header is set.
  if (!apiKey.empty())
    s->headers["Authorization"] = "ApiKey " + apiKey;
  else if (!username.empty())
    s->headers["Authorization"] = "Basic " + base::Base64Encode(username + ":" + password);
  s->format = [stream = setting(values, "data_stream")](std::span<const Event> es) { return formatBulk(es, stream); };
  s->redact = newRedactor(type, values, secrets);
  // Takes its values from s->redact, so it has to follow the line that sets the redactor. The
  // check needs them because the reasons it quotes come from the cluster's answer.
  s->check = [values = s->redact.values()](const httpclient::Response& answer, std::string_view body, size_t sent) {
    return checkBulkResponse(answer.status, body, sent, values);
  };
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
