#include "logging/sentry.h"

#include <cmath>

#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace wendrel::logging::sentry {

namespace json = base::json;

namespace {

void writeValue(json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.Null(); break;
    case Value::Kind::Bool: w.Bool(v.AsBool()); break;
    case Value::Kind::Int: w.Int(v.AsInt()); break;
    case Value::Kind::Float: w.Double(v.AsFloat()); break;
    case Value::Kind::String: w.String(v.AsString()); break;
    case Value::Kind::List:
      w.BeginArray();
      for (const auto& x : v.AsList()) writeValue(w, x);
      w.EndArray();
      break;
    case Value::Kind::Map:
      w.BeginObject();
      for (const auto& [k, x] : v.AsMap()) {
        w.Key(k);
        writeValue(w, x);
      }
      w.EndObject();
      break;
  }
}

void writeMap(json::Writer& w, const Value::Map& m) {
  w.BeginObject();
  for (const auto& [k, x] : m) {
    w.Key(k);
    writeValue(w, x);
  }
  w.EndObject();
}

void writeStringMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

void str(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void writeStack(json::Writer& w, const Stacktrace& st) {
  w.Key("stacktrace").BeginObject().Key("frames").BeginArray();
  for (const auto& f : st.frames) {
    w.BeginObject();
    str(w, "function", f.function);
    str(w, "filename", f.filename);
    str(w, "abs_path", f.abs_path);
    if (f.lineno > 0) w.Key("lineno").Int(f.lineno);
    str(w, "instruction_addr", f.instruction_addr);
    w.Key("in_app").Bool(f.in_app);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

void writeSdk(json::Writer& w, const SdkInfo& sdk) {
  w.Key("sdk").BeginObject().Key("name").String(sdk.name).Key("version").String(sdk.version).EndObject();
}

}  // namespace

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::String: return AsString();
    default: {
      std::string out;
      AppendJSON(out, *this);
      return out;
    }
  }
}

void AppendJSON(std::string& out, const Value& v) {
  json::Writer w(out);
  writeValue(w, v);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

base::Result<Dsn> Dsn::Parse(std::string_view text) {
  // Read as Go's url.Parse reads it. Its error quotes the text, which holds
  // the key, so it is not passed on.
  auto u = base::URL::Parse(text);
  if (!u.ok()) return base::New("dsn: invalid url");
  Dsn d;
  d.scheme = u->Scheme;
  if (d.scheme.empty()) return base::New("dsn: missing scheme");
  if (d.scheme != "http" && d.scheme != "https") return base::New("dsn: invalid scheme");
  const std::string host = u->Hostname();
  if (host.empty()) return base::New("dsn: empty host");
  // An IPv6 literal keeps its brackets, as the envelope URL needs them.
  d.host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (const std::string port = u->Port(); !port.empty()) {
    if (port.size() > 5) return base::New("dsn: invalid port");
    d.port = std::stoi(port);  // digits only: Parse checked them
    if (d.port == 0 || d.port > 65535) return base::New("dsn: invalid port");
  }
  if (!u->User || u->User->Username.empty()) return base::New("dsn: empty username");
  d.public_key = u->User->Username;
  if (u->User->PasswordSet) d.secret_key = u->User->Password;
  std::string_view path = u->Path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty()) return base::New("dsn: empty project id");
  for (char c : project)
    if (c < '0' || c > '9') return base::New("dsn: invalid project id");
  d.project_id = std::string(project);
  if (last != std::string_view::npos) d.path = std::string(path.substr(0, last));
  return d;
}

std::string Dsn::String() const {
  std::string out = scheme + "://" + public_key;
  if (!secret_key.empty()) out += ":" + secret_key;
  out += "@" + host;
  if (port != 0) out += ":" + std::to_string(port);
  out += "/";
  if (!path.empty()) out += path + "/";
  return out + project_id;
}

std::string Dsn::EnvelopeURL() const {
  std::string out = scheme + "://" + host;
  if (port != 0) out += ":" + std::to_string(port);
  out += "/";
  if (!path.empty()) out += path + "/";
  return out + "api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader() const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}{}", public_key,
                     secret_key.empty() ? "" : ", sentry_secret=" + secret_key);
}

// The envelope's event, its members written in one pass in their fixed order:
// a long but flat list of optional members, clearer whole than cut apart.
std::string EventJSON(const Event& e) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event_id").String(e.event_id);
  if (!e.type.empty()) w.Key("type").String(e.type);
  w.Key("timestamp").Double(e.timestamp);
  if (e.type != "transaction") w.Key("level").String(LevelName(e.level));
  str(w, "platform", e.platform);
  str(w, "logger", e.logger);
  str(w, "release", e.release);
  str(w, "environment", e.environment);
  str(w, "server_name", e.server_name);
  str(w, "message", e.message);
  str(w, "transaction", e.transaction);
  if (!e.tags.empty()) {
    w.Key("tags");
    writeStringMap(w, e.tags);
  }
  if (!e.extra.empty()) {
    w.Key("extra");
    writeMap(w, e.extra);
  }
  if (!e.contexts.empty()) {
    w.Key("contexts").BeginObject();
    for (const auto& [name, m] : e.contexts) {
      w.Key(name);
      writeMap(w, m);
    }
    w.EndObject();
  }
  if (!e.fingerprint.empty()) {
    w.Key("fingerprint").BeginArray();
    for (const auto& f : e.fingerprint) w.String(f);
    w.EndArray();
  }
  if (!e.exceptions.empty()) {
    w.Key("exception").BeginObject().Key("values").BeginArray();
    for (const auto& x : e.exceptions) {
      w.BeginObject();
      w.Key("type").String(x.type);
      w.Key("value").String(x.value);
      str(w, "module", x.module);
      if (x.mechanism) {
        w.Key("mechanism").BeginObject().Key("type").String(x.mechanism->type);
        if (x.mechanism->handled) w.Key("handled").Bool(*x.mechanism->handled);
        w.EndObject();
      }
      if (!x.stacktrace.empty()) writeStack(w, x.stacktrace);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  if (!e.threads.empty()) {
    w.Key("threads").BeginObject().Key("values").BeginArray();
    for (const auto& t : e.threads) {
      w.BeginObject();
      str(w, "id", t.id);
      str(w, "name", t.name);
      w.Key("current").Bool(t.current).Key("crashed").Bool(t.crashed);
      if (!t.stacktrace.empty()) writeStack(w, t.stacktrace);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  if (!e.breadcrumbs.empty()) {
    w.Key("breadcrumbs").BeginObject().Key("values").BeginArray();
    for (const auto& b : e.breadcrumbs) {
      w.BeginObject();
      str(w, "type", b.type);
      str(w, "category", b.category);
      str(w, "message", b.message);
      if (!b.data.empty()) {
        w.Key("data");
        writeMap(w, b.data);
      }
      if (b.level) w.Key("level").String(LevelName(*b.level));
      w.Key("timestamp").Double(b.timestamp);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  if (e.request && !e.request->empty()) {
    const auto& r = *e.request;
    w.Key("request").BeginObject();
    str(w, "url", r.url);
    str(w, "method", r.method);
    str(w, "data", r.data);
    str(w, "query_string", r.query_string);
    str(w, "cookies", r.cookies);
    if (!r.headers.empty()) {
      w.Key("headers");
      writeStringMap(w, r.headers);
    }
    if (!r.env.empty()) {
      w.Key("env");
      writeStringMap(w, r.env);
    }
    w.EndObject();
  }
  if (!e.user.empty()) {
    w.Key("user").BeginObject();
    str(w, "id", e.user.id);
    str(w, "email", e.user.email);
    str(w, "ip_address", e.user.ip_address);
    str(w, "username", e.user.username);
    w.EndObject();
  }
  if (!e.sdk.name.empty()) writeSdk(w, e.sdk);
  if (e.type == "transaction") {
    w.Key("start_timestamp").Double(e.start_timestamp);
    w.Key("spans").BeginArray();
    for (const auto& s : e.spans) {
      w.BeginObject();
      w.Key("trace_id").String(s.trace_id).Key("span_id").String(s.span_id);
      str(w, "parent_span_id", s.parent_span_id);
      str(w, "op", s.op);
      str(w, "description", s.description);
      str(w, "status", s.status);
      str(w, "origin", s.origin);
      if (!s.tags.empty()) {
        w.Key("tags");
        writeStringMap(w, s.tags);
      }
      if (!s.data.empty()) {
        w.Key("data");
        writeMap(w, s.data);
      }
      w.Key("start_timestamp").Double(s.start_timestamp).Key("timestamp").Double(s.timestamp);
      w.EndObject();
    }
    w.EndArray();
    if (!e.transaction_source.empty())
      w.Key("transaction_info").BeginObject().Key("source").String(e.transaction_source).EndObject();
  }
  w.EndObject();
  return out;
}

std::string LogEntryJSON(const LogEntry& l) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("timestamp").Double(l.timestamp);
  str(w, "trace_id", l.trace_id);
  w.Key("level").String(l.level);
  w.Key("severity_number").Int(l.severity_number);
  w.Key("body").String(l.body);
  w.Key("attributes").BeginObject();
  for (const auto& [k, v] : l.attributes) {
    w.Key(k).BeginObject();
    switch (v.kind()) {
      case Value::Kind::Bool: w.Key("value").Bool(v.AsBool()).Key("type").String("boolean"); break;
      case Value::Kind::Int: w.Key("value").Int(v.AsInt()).Key("type").String("integer"); break;
      case Value::Kind::Float: w.Key("value").Double(v.AsFloat()).Key("type").String("double"); break;
      default: w.Key("value").String(v.Text()).Key("type").String("string"); break;
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

std::string Envelope::Describe() const { return event_id.empty() ? std::string("logs") : event_id; }

std::string Serialize(const Envelope& env) {
  std::string out;
  {
    json::Writer w(out);
    w.BeginObject();
    if (!env.event_id.empty()) w.Key("event_id").String(env.event_id);
    w.Key("sent_at").String(env.sent_at);
    if (!env.dsn.empty()) w.Key("dsn").String(env.dsn);
    writeSdk(w, env.sdk);
    if (!env.trace.empty()) {
      w.Key("trace").BeginObject();
      for (const auto& [k, v] : env.trace) w.Key(k).String(v);
      w.EndObject();
    }
    w.EndObject();
  }
  out += '\n';
  for (const auto& item : env.items) {
    {
      json::Writer w(out);
      w.BeginObject();
      w.Key("type").String(item.type);
      w.Key("length").Uint(item.payload.size());
      if (!item.content_type.empty()) w.Key("content_type").String(item.content_type);
      if (item.item_count > 0) w.Key("item_count").Int(item.item_count);
      w.EndObject();
    }
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

Envelope EventEnvelope(const Event& e, const Dsn& dsn, const SdkInfo& sdk, const TraceContext& trace) {
  Envelope env;
  env.event_id = e.event_id;
  env.sent_at = base::FormatRFC3339Nano(base::Time::Now());
  env.dsn = dsn.String();
  env.sdk = sdk;
  env.trace = trace;
  EnvelopeItem item;
  item.type = e.type == "transaction" ? "transaction" : "event";
  item.payload = EventJSON(e);
  env.items.push_back(std::move(item));
  return env;
}

double NowUnix() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(d).count();
  // Microseconds are what the protocol keeps; rounding keeps the JSON short.
  return std::round(s * 1e6) / 1e6;
}

std::string RandomHex(size_t bytes) {
  auto raw = base::RandomBytes(bytes);
  return raw.ok() ? base::HexEncode(*raw) : "";
}

}  // namespace wendrel::logging::sentry
