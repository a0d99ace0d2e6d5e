#include "runnerjob/payloads.h"

namespace wendrel::runnerjob {

namespace json = base::json;
using base::Error;
using json::DecodeObject;
using json::F;
using json::Value;
using json::Writer;

namespace {

void writeStrings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Go writes a nil map as null; an empty one stands for nil here.
void writeStringMapOrNull(Writer& w, const StringMap& m) {
  if (m.empty())
    w.Null();
  else
    w.StringMap(m);
}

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
void optInt(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void optMap(Writer& w, std::string_view key, const StringMap& m) {
  if (!m.empty()) w.Key(key).StringMap(m);
}
void optStrings(Writer& w, std::string_view key, const std::vector<std::string>& l) {
  if (!l.empty()) {
    w.Key(key);
    writeStrings(w, l);
  }
}

}  // namespace

// Both overloads share one body: on a mutable value the fields take their
// strings out of it.
template <class V>
Error decodeQuennetSSH(V& v, QuennetSSH& out, std::string_view field) {
  const char* r = "QuennetSSH";
  return DecodeObject(v, r,
                      {F("host", out.Host, r), F("port", out.Port, r), F("user", out.User, r),
                       F("authMode", out.AuthMode, r), F("privateKey", out.PrivateKey, r),
                       F("password", out.Password, r), F("hostKey", out.HostKey, r)},
                      field);
}
Error Decode(const Value& v, QuennetSSH& out, std::string_view field) { return decodeQuennetSSH(v, out, field); }
Error Decode(Value& v, QuennetSSH& out, std::string_view field) { return decodeQuennetSSH(v, out, field); }

template <class V>
Error decodeQuennetTaskPayload(V& v, QuennetTaskPayload& out, std::string_view field) {
  const char* r = "QuennetTaskPayload";
  return DecodeObject(v, r,
                      {F("_type", out.PayloadType, r), F("runId", out.RunID, r), F("taskId", out.TaskID, r),
                       F("taskName", out.TaskName, r), F("execMode", out.ExecMode, r),
                       F("scriptSource", out.ScriptSource, r), F("script", out.Script, r),
                       F("scriptPath", out.ScriptPath, r), F("ssh", out.SSH, r), F("timeoutS", out.TimeoutS, r),
                       F("envVars", out.EnvVars, r), F("secretEnvVars", out.SecretEnvVars, r)},
                      field);
}
Error Decode(const Value& v, QuennetTaskPayload& out, std::string_view field) {
  return decodeQuennetTaskPayload(v, out, field);
}
Error Decode(Value& v, QuennetTaskPayload& out, std::string_view field) {
  return decodeQuennetTaskPayload(v, out, field);
}

template <class V>
Error decodeQuennetOutboundPayload(V& v, QuennetOutboundPayload& out, std::string_view field) {
  const char* r = "QuennetOutboundPayload";
  return DecodeObject(v, r,
                      {F("_type", out.PayloadType, r), F("runId", out.RunID, r), F("url", out.URL, r),
                       F("bearer", out.Bearer, r), F("body", out.Body, r)},
                      field);
}
Error Decode(const Value& v, QuennetOutboundPayload& out, std::string_view field) {
  return decodeQuennetOutboundPayload(v, out, field);
}
Error Decode(Value& v, QuennetOutboundPayload& out, std::string_view field) {
  return decodeQuennetOutboundPayload(v, out, field);
}

template <class V>
Error decodeDbtEnvironment(V& v, DbtEnvironment& out, std::string_view field) {
  const char* r = "DbtEnvironment";
  return DecodeObject(v, r,
                      {F("adapter", out.Adapter, r), F("accountHost", out.AccountHost, r),
                       F("warehouseDb", out.WarehouseDB, r), F("warehouse", out.Warehouse, r), F("role", out.Role, r),
                       F("username", out.Username, r), F("port", out.Port, r), F("targetSchema", out.TargetSchema, r),
                       F("threads", out.Threads, r), F("authMethod", out.AuthMethod, r),
                       F("password", out.Password, r), F("keySecret", out.KeySecret, r),
                       F("passphrase", out.Passphrase, r), F("httpPath", out.HTTPPath, r),
                       F("clientId", out.ClientID, r), F("tenantId", out.TenantID, r),
                       F("profileExtra", out.ProfileExtra, r)},
                      field);
}
Error Decode(const Value& v, DbtEnvironment& out, std::string_view field) {
  return decodeDbtEnvironment(v, out, field);
}
Error Decode(Value& v, DbtEnvironment& out, std::string_view field) { return decodeDbtEnvironment(v, out, field); }

template <class V>
Error decodeDbtPlatform(V& v, DbtPlatform& out, std::string_view field) {
  const char* r = "DbtPlatform";
  return DecodeObject(v, r, {F("kind", out.Kind, r), F("config", out.Config, r), F("externalRef", out.ExternalRef, r)},
                      field);
}
Error Decode(const Value& v, DbtPlatform& out, std::string_view field) { return decodeDbtPlatform(v, out, field); }
Error Decode(Value& v, DbtPlatform& out, std::string_view field) { return decodeDbtPlatform(v, out, field); }

template <class V>
Error decodeTrevalonCreds(V& v, TrevalonCreds& out, std::string_view field) {
  const char* r = "TrevalonCreds";
  return DecodeObject(v, r, {F("baseUrl", out.BaseURL, r), F("token", out.Token, r)}, field);
}
Error Decode(const Value& v, TrevalonCreds& out, std::string_view field) { return decodeTrevalonCreds(v, out, field); }
Error Decode(Value& v, TrevalonCreds& out, std::string_view field) { return decodeTrevalonCreds(v, out, field); }

template <class V>
Error decodeLogExportPayload(V& v, LogExportPayload& out, std::string_view field) {
  const char* r = "LogExportPayload";
  return DecodeObject(v, r,
                      {F("type", out.Type, r), F("values", out.Values, r), F("secrets", out.Secrets, r),
                       F("events", out.Events, r)},
                      field);
}
Error Decode(const Value& v, LogExportPayload& out, std::string_view field) {
  return decodeLogExportPayload(v, out, field);
}
Error Decode(Value& v, LogExportPayload& out, std::string_view field) { return decodeLogExportPayload(v, out, field); }

template <class V>
Error decodeTestPayload(V& v, TestPayload& out, std::string_view field) {
  const char* r = "TestPayload";
  return DecodeObject(
      v, r,
      {F("_type", out.PayloadType, r), F("mode", out.Mode, r), F("destination", out.Destination, r),
       F("repoUrl", out.RepoURL, r), F("branch", out.Branch, r), F("subdir", out.Subdir, r),
       F("authMethod", out.AuthMethod, r), F("authSecret", out.AuthSecret, r), F("dbtPath", out.DbtPath, r),
       F("environment", out.Environment, r), F("platform", out.Platform, r), F("envVars", out.EnvVars, r),
       F("secretEnvVars", out.SecretEnvVars, r), F("source", out.Source, r), F("schema", out.Schema, r),
       F("table", out.Table, r), F("steps", out.Steps, r), F("sources", out.Sources, r),
       F("baseVars", out.BaseVars, r), F("secrets", out.Secrets, r), F("timezone", out.Timezone, r),
       F("previewLimit", out.PreviewLimit, r), F("maxBranches", out.MaxBranches, r),
       F("connectionId", out.ConnectionID, r), F("trevalon", out.Trevalon, r), F("trevalonOp", out.TrevalonOp, r),
       F("prefix", out.Prefix, r), F("key", out.Key, r), F("quennet", out.Quennet, r),
       F("logExport", out.LogExport, r)},
      field);
}
Error Decode(const Value& v, TestPayload& out, std::string_view field) { return decodeTestPayload(v, out, field); }
Error Decode(Value& v, TestPayload& out, std::string_view field) { return decodeTestPayload(v, out, field); }

Error Decode(const Value& v, LogExportResult& out, std::string_view field) {
  const char* r = "LogExportResult";
  return DecodeObject(v, r, {F("delivered", out.Delivered, r), F("rejected", out.Rejected, r), F("note", out.Note, r)},
                      field);
}

Error Decode(const Value& v, QuennetHostKeyResult& out, std::string_view field) {
  const char* r = "QuennetHostKeyResult";
  return DecodeObject(v, r, {F("hostKey", out.HostKey, r)}, field);
}

void Write(Writer& w, const QuennetSSH& x) {
  w.BeginObject().Key("host").String(x.Host).Key("port").Int(x.Port).Key("user").String(x.User);
  optString(w, "authMode", x.AuthMode);
  optString(w, "privateKey", x.PrivateKey);
  optString(w, "password", x.Password);
  w.Key("hostKey").String(x.HostKey).EndObject();
}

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
  w.Key("body");
  writeRaw(w, x.Body);
  w.EndObject();
}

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

void Write(Writer& w, const LogExportResult& x) {
  w.BeginObject().Key("delivered").Int(x.Delivered).Key("rejected").Int(x.Rejected);
  optString(w, "note", x.Note);
  w.EndObject();
}

void Write(Writer& w, const QuennetHostKeyResult& x) { w.BeginObject().Key("hostKey").String(x.HostKey).EndObject(); }

}  // namespace wendrel::runnerjob
