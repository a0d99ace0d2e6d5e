/*
 * Turns a batch of events into one OTLP logs request and judges the collector's answer.
 * newOTLPSender sets up an httpSender with two callbacks: format builds the body through
 * formatOTLP, and check passes the response body to checkOTLPPartialSuccess, which returns an
 * error when records were rejected. Attribute values go through otlpValue, which falls back on
 * goText and goFloat for lists and objects. The callbacks hold their own copies of the settings
 * they need, so they do not depend on the caller's maps.
 */
#include "logexport/otlp.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "logexport/httpsender.h"
#include "logexport/redact.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {

namespace json = base::json;

namespace {

// The longest collector message a PartialDelivery carries, in bytes.
constexpr size_t kMaxPartialMessage = 250;

// Writes exactly one member, chosen by kind, because an OTLP value holds one form at a time; the
// other fields of v are ignored.
void writeAny(json::Writer& w, const otlpAny& v) {
  w.BeginObject();
  switch (v.kind) {
    case otlpAny::Kind::String: w.Key("stringValue").String(v.text); break;
    case otlpAny::Kind::Bool: w.Key("boolValue").Bool(v.boolean); break;
    case otlpAny::Kind::Double: w.Key("doubleValue").Double(v.number); break;
  }
  w.EndObject();
}

// Key("value") leaves the writer waiting for a value, so writeAny has to come directly after it.
void writeKV(json::Writer& w, const otlpKV& kv) {
  w.BeginObject().Key("key").String(kv.key).Key("value");
  writeAny(w, kv.value);
  w.EndObject();
}

otlpAny text(std::string s) {
  otlpAny a;
  a.text = std::move(s);
  return a;
}

// A JSON number literal: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view s) {
  // The cursor is shared with the lambda: digits moves it past a run of digits and reports whether
  // there was at least one.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero ends the integer part, so "012" stops after "0" and fails the final length
  // test. A lone "-" fails in digits.
  if (i < s.size() && s[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Reads {"partialSuccess": {"rejectedLogRecords": N, "errorMessage": text}},
// N a number or a text holding a number literal, kept as its text.
base::Error decodeOTLPResponse(std::string_view body, std::string& rejected, std::string& message) {
  // A field that is absent leaves its output text as the caller passed it, so the caller starts
  // with empty texts.
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  auto count = [&rejected](json::ValueRef v) -> base::Error {
    // A null count reads like a missing one and leaves rejected empty.
    if (v->is_null()) return {};
    if (v->kind() == json::Kind::Number) {
      // Keeping the digits avoids rounding through a double, so the caller can still refuse 2.5 or
      // 99999999999999999999.
      rejected = v->text();
      return {};
    }
    if (v->kind() == json::Kind::String && isNumberLiteral(v->text())) {
      rejected = v->text();
      return {};
    }
    return json::InvalidValueError(*v, "otlpPartialSuccess.rejectedLogRecords", "number");
  };
  auto partial = [&](json::ValueRef v) {
    return json::DecodeObject(v, "otlpPartialSuccess", {{"rejectedLogRecords", count}, {"errorMessage", message}},
                              "otlpResponse.partialSuccess");
  };
  return json::DecodeObject(doc->root(), "otlpResponse", {{"partialSuccess", partial}});
}

}  // namespace

std::string goFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back the same. This form
  // comes first because its exponent decides the layout: 1234567 gives "1.234567e+06" and stays
  // so, while 999999 gives "9.99999e+05" and is written again as "999999".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);  // "1e+06": sign and at least two digits
  // This overwrites buf, which s still points into, so s must not be read from here on. With the
  // exponent between -4 and 5 the fixed form fits easily.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Each frame is a value being written, and next tells where to resume after a child. The opening
// bracket is written at next 0, and next moves on with the first child, so it appears once; an
// empty list opens and closes in a single visit. The frames point into root, which must stay
// unchanged during the call.
std::string goText(const json::Any& root) {
  // Iterative, so that any depth the parser accepts is safe.
  struct frame {
    const json::Any* v;
    size_t next = 0;  // next child to write
  };
  std::string out;
  std::vector<frame> stack{{&root}};
  while (!stack.empty()) {
    frame& f = stack.back();
    const json::Any& v = *f.v;
    switch (v.kind()) {
      case json::Kind::Null: out += "<nil>"; break;
      case json::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
      case json::Kind::Number: out += goFloat(v.number()); break;
      case json::Kind::String: out += v.string(); break;
      case json::Kind::Array: {
        const auto& items = v.items();
        if (f.next == 0) out += "[";
        if (f.next < items.size()) {
          if (f.next > 0) out += " ";
          // next is advanced before the push, since push_back may move the frames and leave f
          // dangling. The continue then skips pop_back, so the parent stays on the stack until its
          // child is done.
          const json::Any* child = &items[f.next++];
          stack.push_back({child});
          continue;
        }
        out += "]";
        break;
      }
      case json::Kind::Object: {
        const auto& members = v.members();  // keys in byte order, as fmt sorts them
        if (f.next == 0) out += "map[";
        if (f.next < members.size()) {
          if (f.next > 0) out += " ";
          auto it = std::next(members.begin(), static_cast<std::ptrdiff_t>(f.next++));
          out += it->first;
          out += ":";
          stack.push_back({&it->second});
          continue;
        }
        out += "]";
        break;
      }
    }
    // Reached by finished values only: scalars, and lists or objects after their closing bracket.
    stack.pop_back();
  }
  return out;
}

// Lists and objects take the default branch. A null would too and become the text "<nil>", which
// is why otlpAttributes drops nulls first.
otlpAny otlpValue(const json::Any& v) {
  otlpAny a;
  switch (v.kind()) {
    case json::Kind::String: a.text = v.string(); break;
    case json::Kind::Bool:
      a.kind = otlpAny::Kind::Bool;
      a.boolean = v.boolean();
      break;
    case json::Kind::Number:  // every payload number is a float64
      a.kind = otlpAny::Kind::Double;
      a.number = v.number();
      break;
    default: a.text = goText(v); break;
  }
  return a;
}

std::string otlpTimestamp(const Event& e) {
  // Tested first, so the zero time gives "0" whatever UnixNanos would make of it.
  if (e.Timestamp.IsZero()) return "0";
  return std::to_string(e.Timestamp.UnixNanos());
}

std::vector<otlpKV> otlpAttributes(const Event& e) {
  std::vector<otlpKV> out;
  out.reserve(3 + e.Attributes.size());
  out.push_back({"plv.event.id", text(e.ID)});
  out.push_back({"plv.stream", text(e.Stream)});
  out.push_back({"plv.tenant", text(e.Tenant)});
  for (const auto& [k, v] : e.Attributes)
    if (!v.is_null()) out.push_back({k, otlpValue(v)});
  // An event attribute may have the same key as one of the three fixed ones, and both are then
  // kept. The stable sort leaves the fixed one first, because it was added first.
  std::stable_sort(out.begin(), out.end(), [](const otlpKV& a, const otlpKV& b) { return a.key < b.key; });
  return out;
}

base::Result<std::string> formatOTLP(std::span<const Event> events, std::string_view serviceName) {
  std::string out;
  out.reserve(events.size() * 500);
  json::Writer w(out);  // Go's encoder: <, > and & escaped
  w.BeginObject().Key("resourceLogs").BeginArray().BeginObject();
  w.Key("resource").BeginObject().Key("attributes").BeginArray();
  writeKV(w, {"service.name", text(std::string(serviceName))});
  w.EndArray().EndObject();
  w.Key("scopeLogs").BeginArray().BeginObject().Key("logRecords").BeginArray();
  for (const Event& e : events) {
    // The match is exact, so "", "WARN" or an unknown severity keeps the INFO pair.
    int number = 9;
    const char* severity = "INFO";
    if (e.Severity == "warn") {
      number = 13;
      severity = "WARN";
    } else if (e.Severity == "error") {
      number = 17;
      severity = "ERROR";
    }
    w.BeginObject().Key("timeUnixNano").String(otlpTimestamp(e));
    w.Key("severityNumber").Int(number).Key("severityText").String(severity);
    w.Key("body").BeginObject().Key("stringValue").String(e.Message).EndObject();
    w.Key("attributes").BeginArray();
    for (const otlpKV& kv : otlpAttributes(e)) writeKV(w, kv);
    w.EndArray().EndObject();
  }
  // Closes logRecords, its scope object and scopeLogs; the next line closes the resource entry,
  // resourceLogs and the root.
  w.EndArray().EndObject().EndArray();
  w.EndObject().EndArray().EndObject();
  return out;
}

base::Error checkOTLPPartialSuccess(std::string_view body, size_t sent, const std::vector<std::string>& redactValues) {
  // A blank answer means that everything was accepted.
  if (base::TrimSpace(body).empty()) return {};
  std::string rejected, message;
  if (decodeOTLPResponse(body, rejected, message))
    return tenantError(
        "the OTLP collector returned 200 but the answer was not an OTLP response; check whether a proxy or a login "
        "page is in front of the collector");
  const std::string_view n = base::TrimSpace(rejected);
  int64_t count = 0;
  if (!n.empty()) {
    // The whole text must be consumed: "2.5" stops at the point, and a count beyond int64 sets ec.
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    if (ec != std::errc() || end != n.data() + n.size())
      return tenantError("the OTLP collector reported rejected records but the count was not a number");
  }
  // Zero or less counts as full delivery, and an errorMessage sent with it is dropped.
  if (count <= 0) return {};
  // Redaction comes before the cut, because a secret split at the limit would no longer match and
  // its first part would remain.
  std::string msg = cutText(redactWith(base::CollapseSpace(message), redactValues), kMaxPartialMessage);
  return partialDeliveryError({count, static_cast<int64_t>(sent), std::move(msg)});
}

base::Result<std::unique_ptr<Sender>> newOTLPSender(std::string_view type, const Settings& values,
                                                    const Settings& secrets, const Options& opts) {
  const std::string endpoint = setting(values, "endpoint");
  if (endpoint.empty()) return base::New("log export: the OTLP destination has no endpoint");
  std::string service = setting(values, "service_name");
  if (service.empty()) service = "plovara";

  auto s = std::make_unique<httpSender>(opts);
  s->name = "the OTLP collector";
  s->url = endpoint;
  s->contentType = "application/json";
  s->headers = parseHeaderLines(setting(values, "headers"));
  // Set after the header lines, so the secret replaces an Authorization value configured there.
  if (std::string auth = setting(secrets, "auth_header"); !auth.empty()) s->headers["Authorization"] = auth;
  s->format = [service](std::span<const Event> es) { return formatOTLP(es, service); };
  s->redact = newRedactor(type, values, secrets);
  // Copies the redactor's values now, so redact has to be assigned before this line.
  s->check = [values = s->redact.values()](const httpclient::Response&, std::string_view body, size_t sent) {
    return checkOTLPPartialSuccess(body, sent, values);
  };
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
