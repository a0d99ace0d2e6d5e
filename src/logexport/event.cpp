/*
 * Converts events from JSON and back. The two Decode overloads, one for a parsed value and one for
 * a streaming reader, share a single template, so both use the same table of keys. Write fixes the
 * key order of the output, and EventJSON wraps it for callers that want a string.
 */
#include "logexport/event.h"

namespace wendrel::logexport {

namespace json = base::json;


namespace {

// Go's time.Time from JSON: null leaves it alone, anything but an RFC 3339
// string fails (the text is never quoted back).
base::Error decodeTime(const json::Value& v, base::Time& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != json::Kind::String) return json::TypeError(v, field, "time.Time");
  auto t = base::ParseRFC3339(v.text());
  if (!t.ok()) return json::InvalidValueError(v, field, "RFC 3339 time");
  // Assigned only after a successful parse, so a rejected time leaves the earlier value in place.
  out = *t;
  return {};
}

}  // namespace

template <class In>
base::Error decodeEvent(In v, Event& out, std::string_view field) {
  const char* r = "Event";
  return json::DecodeObject(
      v, r,
      {{"schema", out.Schema}, {"id", out.ID},
       {"timestamp", [&out](json::ValueRef x) { return decodeTime(*x, out.Timestamp, "Event.timestamp"); }},
       {"stream", out.Stream}, {"severity", out.Severity}, {"message", out.Message},
       {"tenant", out.Tenant}, {"attributes", out.Attributes}},
      field);
}

base::Error Decode(json::ValueRef v, Event& out, std::string_view field) {
  return decodeEvent<json::ValueRef>(v, out, field);
}

base::Error Decode(json::Reader& r, Event& out, std::string_view field) {
  // The reference is spelled out because deduction would drop it and the template would then take
  // the reader by value.
  return decodeEvent<json::Reader&>(r, out, field);
}

void Write(json::Writer& w, const Event& e) {
  w.BeginObject()
      .Key("schema").String(e.Schema)
      .Key("id").String(e.ID)
      .Key("timestamp").String(base::FormatRFC3339Nano(e.Timestamp))
      .Key("stream").String(e.Stream)
      .Key("severity").String(e.Severity)
      .Key("message").String(e.Message)
      .Key("tenant").String(e.Tenant);
  // An empty map writes no key at all, not an empty object.
  if (!e.Attributes.empty()) {
    w.Key("attributes").BeginObject();
    for (const auto& [k, val] : e.Attributes) w.Key(k).AnyValue(val);  // std::map: byte order
    w.EndObject();
  }
  w.EndObject();
}

std::string EventJSON(const Event& e, bool escape_html) {
  std::string out;
  json::Writer w(out, json::WriteOptions{escape_html});
  Write(w, e);
  return out;
}

}  // namespace wendrel::logexport
