/*
 * Converts the payload and result records to and from JSON. Each decoder gives DecodeObject a
 * table that ties a key to a member of the output record, and each writer emits the same keys in a
 * fixed order. Nested records go through the Decode and Write overloads of their own types, so a
 * test job is built up from the smaller records here. Every key is spelled twice, once in the
 * table and once in the writer; a key changed in one place only no longer survives a round trip.
 */
#include "runnerjob/payloads.h"

namespace wendrel::runnerjob {

namespace json = base::json;
using base::Error;
using json::DecodeObject;
using json::ValueRef;
using json::Writer;

namespace {

// An empty list comes out as [] here, not as null. optStrings tests for emptiness before it calls
// this, so that form does not appear in its output.
void writeStrings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Go writes a nil map as null; an empty one stands for nil here.
void writeStringMapOrNull(Writer& w, const StringMap& m) {
  // The choice does not survive a round trip: a "values" of {} decodes to an empty map and is
  // written back as null.
  if (m.empty())
    w.Null();
  else
    w.StringMap(m);
}

// The bytes are passed on as they are held. Without the empty case a key would be left with no
// value after it, which is not valid JSON.
void writeRaw(Writer& w, const json::RawJSON& raw) {
  if (raw.empty())
    w.Null();  // Go's nil RawMessage
  else
    w.Raw(raw.bytes);
}

// Members omitted when empty.
void optString(Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}
// Zero and absent are one state for these members: a "previewLimit" of 0 decodes to 0, is then
// left out on writing, and reads back as 0 again.
void optInt(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// Unlike writeStringMapOrNull, an empty map here removes the key as well, so a reader sees no
// member rather than null.
void optMap(Writer& w, std::string_view key, const StringMap& m) {
  if (!m.empty()) w.Key(key).StringMap(m);
}
void optStrings(Writer& w, std::string_view key, const std::vector<std::string>& l) {
  // The test has to come before the key is written, since a key once written must be followed by a
  // value.
  if (!l.empty()) {
    w.Key(key);
    writeStrings(w, l);
  }
}

}  // namespace

// The table refers to the members of out directly, so the decoded values land there with no
// copying step afterwards. hostKey is taken as plain text; its base64 form is not checked at this
// point.
Error Decode(ValueRef v, QuennetSSH& out, std::string_view field) {
  const char* r = "QuennetSSH";
  return DecodeObject(v, r,
                      {{"host", out.Host}, {"port", out.Port}, {"user", out.User},
                       {"authMode", out.AuthMode}, {"privateKey", out.PrivateKey},
                       {"password", out.Password}, {"hostKey", out.HostKey}},
                      field);
}

// One key table serves both sources, a parsed value and a streaming reader, so the two overloads
// below cannot drift apart. They name In explicitly: left to deduction, a reader passed as an
// lvalue would give In = Reader and be taken by value instead of by reference.
template <class In>
Error decodeQuennetTaskPayload(In v, QuennetTaskPayload& out, std::string_view field) {
  const char* r = "QuennetTaskPayload";
  return DecodeObject(v, r,
                      {{"_type", out.PayloadType}, {"runId", out.RunID}, {"taskId", out.TaskID},
                       {"taskName", out.TaskName}, {"execMode", out.ExecMode},
                       {"scriptSource", out.ScriptSource}, {"script", out.Script},
                       {"scriptPath", out.ScriptPath}, {"ssh", out.SSH}, {"timeoutS", out.TimeoutS},
                       {"envVars", out.EnvVars}, {"secretEnvVars", out.SecretEnvVars}},
                      field);
}

Error Decode(ValueRef v, QuennetTaskPayload& out, std::string_view field) { return decodeQuennetTaskPayload<ValueRef>(v, out, field); }
Error Decode(json::Reader& r, QuennetTaskPayload& out, std::string_view field) { return decodeQuennetTaskPayload<json::Reader&>(r, out, field); }

// Shares one table between two sources in the same way as decodeQuennetTaskPayload. "body" goes
// into a RawJSON member, so its content is kept as JSON text and is not mapped to fields.
template <class In>
Error decodeQuennetOutboundPayload(In v, QuennetOutboundPayload& out, std::string_view field) {
  const char* r = "QuennetOutboundPayload";
  return DecodeObject(v, r,
                      {{"_type", out.PayloadType}, {"runId", out.RunID}, {"url", out.URL},
                       {"bearer", out.Bearer}, {"body", out.Body}},
                      field);
}

Error Decode(ValueRef v, QuennetOutboundPayload& out, std::string_view field) { return decodeQuennetOutboundPayload<ValueRef>(v, out, field); }
Error Decode(json::Reader& r, QuennetOutboundPayload& out, std::string_view field) { return decodeQuennetOutboundPayload<json::Reader&>(r, out, field); }

// Kinds are strict: a "port" of 5439 is accepted, but the string "5439" fails and is not
// converted. Only profileExtra takes values of differing kinds, because its map holds json::Any.
Error Decode(ValueRef v, DbtEnvironment& out, std::string_view field) {
  const char* r = "DbtEnvironment";
  return DecodeObject(v, r,
                      {{"adapter", out.Adapter}, {"accountHost", out.AccountHost},
                       {"warehouseDb", out.WarehouseDB}, {"warehouse", out.Warehouse}, {"role", out.Role},
                       {"username", out.Username}, {"port", out.Port}, {"targetSchema", out.TargetSchema},
                       {"threads", out.Threads}, {"authMethod", out.AuthMethod},
                       {"password", out.Password}, {"keySecret", out.KeySecret},
                       {"passphrase", out.Passphrase}, {"httpPath", out.HTTPPath},
                       {"clientId", out.ClientID}, {"tenantId", out.TenantID},
                       {"profileExtra", out.ProfileExtra}},
                      field);
}

// "config" stays raw JSON, so its layout is not checked against "kind" here.
Error Decode(ValueRef v, DbtPlatform& out, std::string_view field) {
  const char* r = "DbtPlatform";
  return DecodeObject(v, r, {{"kind", out.Kind}, {"config", out.Config}, {"externalRef", out.ExternalRef}},
                      field);
}

Error Decode(ValueRef v, TrevalonCreds& out, std::string_view field) {
  const char* r = "TrevalonCreds";
  return DecodeObject(v, r, {{"baseUrl", out.BaseURL}, {"token", out.Token}}, field);
}

// The elements of "events" are logexport records with a decoder of their own. An absent or null
// list leaves Events empty, which Write turns back into null.
template <class In>
Error decodeLogExportPayload(In v, LogExportPayload& out, std::string_view field) {
  const char* r = "LogExportPayload";
  return DecodeObject(v, r,
                      {{"type", out.Type}, {"values", out.Values}, {"secrets", out.Secrets},
                       {"events", out.Events}},
                      field);
}

Error Decode(ValueRef v, LogExportPayload& out, std::string_view field) { return decodeLogExportPayload<ValueRef>(v, out, field); }
Error Decode(json::Reader& r, LogExportPayload& out, std::string_view field) { return decodeLogExportPayload<json::Reader&>(r, out, field); }

// The optional members (platform, trevalon, trevalonOp, quennet, logExport) stay disengaged when
// their key is absent or null, and Write relies on that to leave them out. A new member needs an
// entry here and a matching line in Write; without the entry its key would be ignored as unknown.
template <class In>
Error decodeTestPayload(In v, TestPayload& out, std::string_view field) {
  const char* r = "TestPayload";
  return DecodeObject(
      v, r,
      {{"_type", out.PayloadType}, {"mode", out.Mode}, {"destination", out.Destination},
       {"repoUrl", out.RepoURL}, {"branch", out.Branch}, {"subdir", out.Subdir},
       {"authMethod", out.AuthMethod}, {"authSecret", out.AuthSecret}, {"dbtPath", out.DbtPath},
       {"environment", out.Environment}, {"platform", out.Platform}, {"envVars", out.EnvVars},
       {"secretEnvVars", out.SecretEnvVars}, {"source", out.Source}, {"schema", out.Schema},
       {"table", out.Table}, {"steps", out.Steps}, {"sources", out.Sources},
       {"baseVars", out.BaseVars}, {"secrets", out.Secrets}, {"timezone", out.Timezone},
       {"previewLimit", out.PreviewLimit}, {"maxBranches", out.MaxBranches},
       {"connectionId", out.ConnectionID}, {"trevalon", out.Trevalon}, {"trevalonOp", out.TrevalonOp},
       {"prefix", out.Prefix}, {"key", out.Key}, {"quennet", out.Quennet},
       {"logExport", out.LogExport}},
      field);
}

Error Decode(ValueRef v, TestPayload& out, std::string_view field) { return decodeTestPayload<ValueRef>(v, out, field); }
Error Decode(json::Reader& r, TestPayload& out, std::string_view field) { return decodeTestPayload<json::Reader&>(r, out, field); }

// Missing counts read as 0, so a text without "delivered" cannot be told from one that reports 0.
Error Decode(ValueRef v, LogExportResult& out, std::string_view field) {
  const char* r = "LogExportResult";
  return DecodeObject(v, r, {{"delivered", out.Delivered}, {"rejected", out.Rejected}, {"note", out.Note}},
                      field);
}

Error Decode(ValueRef v, QuennetHostKeyResult& out, std::string_view field) {
  const char* r = "QuennetHostKeyResult";
  return DecodeObject(v, r, {{"hostKey", out.HostKey}}, field);
}

// With no credentials set, the object still has host, port, user and hostKey. An empty hostKey is
// written as "" while the three optional strings before it disappear.
void Write(Writer& w, const QuennetSSH& x) {
  w.BeginObject().Key("host").String(x.Host).Key("port").Int(x.Port).Key("user").String(x.User);
  optString(w, "authMode", x.AuthMode);
  optString(w, "privateKey", x.PrivateKey);
  optString(w, "password", x.Password);
  w.Key("hostKey").String(x.HostKey).EndObject();
}

// Members are written in the order of the struct. The call chain is broken wherever a member may
// be left out, so that the optional keys keep their place in that order.
void Write(Writer& w, const QuennetTaskPayload& x) {
  w.BeginObject()
      .Key("_type").String(x.PayloadType)
      .Key("runId").String(x.RunID.String())
      .Key("taskId").String(x.TaskID.String())
      .Key("taskName").String(x.TaskName)
      .Key("execMode").String(x.ExecMode)
      .Key("scriptSource").String(x.ScriptSource);
  optString(w, "script", x.Script);
  optString(w, "scriptPath", x.ScriptPath);
  // The key must come first, because the nested Write begins directly with its own object. The
  // test also guards the dereference of the optional.
  if (x.SSH) {
    w.Key("ssh");
    Write(w, *x.SSH);
  }
  w.Key("timeoutS").Int(x.TimeoutS);
  optMap(w, "envVars", x.EnvVars);
  optStrings(w, "secretEnvVars", x.SecretEnvVars);
  w.EndObject();
}

void Write(Writer& w, const QuennetOutboundPayload& x) {
  w.BeginObject().Key("_type").String(x.PayloadType).Key("runId").String(x.RunID.String()).Key("url").String(x.URL);
  optString(w, "bearer", x.Bearer);
  // "body" is always present. An empty one goes out as null, which decodes to an empty body again.
  w.Key("body");
  writeRaw(w, x.Body);
  w.EndObject();
}

// Password, keySecret and passphrase are written even when empty, unlike the password of
// QuennetSSH, which is dropped. Only warehouse, httpPath, clientId, tenantId and profileExtra can
// be missing from the output.
void Write(Writer& w, const DbtEnvironment& x) {
  w.BeginObject()
      .Key("adapter").String(x.Adapter)
      .Key("accountHost").String(x.AccountHost)
      .Key("warehouseDb").String(x.WarehouseDB);
  optString(w, "warehouse", x.Warehouse);
  w.Key("role").String(x.Role)
      .Key("username").String(x.Username)
      .Key("port").Int(x.Port)
      .Key("targetSchema").String(x.TargetSchema)
      .Key("threads").Int(x.Threads)
      .Key("authMethod").String(x.AuthMethod)
      .Key("password").String(x.Password)
      .Key("keySecret").String(x.KeySecret)
      .Key("passphrase").String(x.Passphrase);
  optString(w, "httpPath", x.HTTPPath);
  optString(w, "clientId", x.ClientID);
  optString(w, "tenantId", x.TenantID);
  if (!x.ProfileExtra.empty()) {
    w.Key("profileExtra").BeginObject();
    // The map is ordered by key, so equal settings give the same text whatever order they were
    // added in. AnyValue is used because the values can be of any JSON kind.
    for (const auto& [k, a] : x.ProfileExtra) w.Key(k).AnyValue(a);
    w.EndObject();
  }
  w.EndObject();
}

void Write(Writer& w, const DbtPlatform& x) {
  w.BeginObject().Key("kind").String(x.Kind).Key("config");
  writeRaw(w, x.Config);
  optString(w, "externalRef", x.ExternalRef);
  w.EndObject();
}

void Write(Writer& w, const TrevalonCreds& x) {
  w.BeginObject().Key("baseUrl").String(x.BaseURL).Key("token").String(x.Token).EndObject();
}

// All four keys are always present: an empty map or list becomes null here, whereas TestPayload
// leaves its own empty maps and lists out.
void Write(Writer& w, const LogExportPayload& x) {
  w.BeginObject().Key("type").String(x.Type).Key("values");
  writeStringMapOrNull(w, x.Values);
  w.Key("secrets");
  writeStringMapOrNull(w, x.Secrets);
  w.Key("events");
  if (x.Events.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : x.Events) logexport::Write(w, e);
    w.EndArray();
  }
  w.EndObject();
}

// Destination, environment and source are written even when every member is at its default, as
// Go's omitempty does not drop a struct. Empty strings, maps and lists, zero limits and absent
// optionals are left out along with their keys.
void Write(Writer& w, const TestPayload& x) {
  w.BeginObject().Key("_type").String(x.PayloadType).Key("mode").String(x.Mode).Key("destination");
  fetch::Write(w, x.Destination);
  optString(w, "repoUrl", x.RepoURL);
  optString(w, "branch", x.Branch);
  optString(w, "subdir", x.Subdir);
  optString(w, "authMethod", x.AuthMethod);
  optString(w, "authSecret", x.AuthSecret);
  optString(w, "dbtPath", x.DbtPath);
  w.Key("environment");
  Write(w, x.Environment);
  if (x.Platform) {
    w.Key("platform");
    Write(w, *x.Platform);
  }
  optMap(w, "envVars", x.EnvVars);
  optStrings(w, "secretEnvVars", x.SecretEnvVars);
  w.Key("source");
  fetch::Write(w, x.Source);
  optString(w, "schema", x.Schema);
  optString(w, "table", x.Table);
  if (!x.Steps.empty()) {
    w.Key("steps").BeginArray();
    for (const auto& s : x.Steps) fetch::Write(w, s);
    w.EndArray();
  }
  if (!x.Sources.empty()) {
    w.Key("sources").BeginObject();  // UUID texts sort as the UUIDs do
    // Go sorts map keys when it marshals, so the map's own order can be written straight through.
    for (const auto& [id, s] : x.Sources) {
      w.Key(id.String());
      fetch::Write(w, s);
    }
    w.EndObject();
  }
  optMap(w, "baseVars", x.BaseVars);
  optMap(w, "secrets", x.Secrets);
  optString(w, "timezone", x.Timezone);
  optInt(w, "previewLimit", x.PreviewLimit);
  optInt(w, "maxBranches", x.MaxBranches);
  // Written even when unset: Go's omitempty does not treat a fixed-size array such as a UUID as
  // empty.
  w.Key("connectionId").String(x.ConnectionID.String());
  if (x.Trevalon) {
    w.Key("trevalon");
    Write(w, *x.Trevalon);
  }
  if (x.TrevalonOp) {
    w.Key("trevalonOp");
    trvclient::Write(w, *x.TrevalonOp);
  }
  optString(w, "prefix", x.Prefix);
  optString(w, "key", x.Key);
  // A whole task record is nested, so the text then has a second "_type" inside "quennet" beside
  // the outer one.
  if (x.Quennet) {
    w.Key("quennet");
    Write(w, *x.Quennet);
  }
  if (x.LogExport) {
    w.Key("logExport");
    Write(w, *x.LogExport);
  }
  w.EndObject();
}

// A default record gives {"delivered":0,"rejected":0}: the counts stay at zero and only the empty
// note is dropped.
void Write(Writer& w, const LogExportResult& x) {
  w.BeginObject().Key("delivered").Int(x.Delivered).Key("rejected").Int(x.Rejected);
  optString(w, "note", x.Note);
  w.EndObject();
}

void Write(Writer& w, const QuennetHostKeyResult& x) { w.BeginObject().Key("hostKey").String(x.HostKey).EndObject(); }

}  // namespace wendrel::runnerjob
