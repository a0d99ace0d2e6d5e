/*
 * Turns the pipeline records into JSON and back. Each record has a Decode, which hands
 * DecodeObject a table pairing JSON keys with references to the members to fill, and a Write,
 * which emits the keys in a fixed order and leaves nested records to the Write of their own type.
 * The two key lists of a record must agree, or a member is lost in a round trip. A Write leaves
 * the Writer inside an open object between calls, so a Key must be followed by exactly one value.
 * The last function attaches a path to a context.
 */
#include "fetch/records.h"

namespace wendrel::fetch {

using base::Error;
using base::json::DecodeObject;
using base::json::ValueRef;
using base::json::Writer;

namespace {

// Go writes a nil map or slice as null; here an empty one stands for nil.
void writeStringMap(Writer& w, const StringMap& m) {
  // The two forms differ in the text: a default Destination gives "Config":null, not "Config":{}.
  if (m.empty())
    w.Null();
  else
    w.StringMap(m);
}

// The early return matters: without it the null would be followed by an empty array under the same
// key, which is not valid JSON.
void writeStrings(Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// T needs a Write overload, which the header declares for KV and Capture. Elements go out in list
// order with repeats kept, so two headers named X-A become two objects.
template <class T>
void writeList(Writer& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : list) Write(w, x);
  w.EndArray();
}

}  // namespace

// The keys are capitalised here, unlike the camelCase keys of the step records. A payload with
// "type" and "config" fills the same members.
Error Decode(ValueRef v, Destination& out, std::string_view field) {
  return DecodeObject(v, "Destination", {{"Type", out.Type}, {"Config", out.Config}},
                      field);
}

// StatementTimeoutS has 32 bits, so 2147483647 is the largest value that fits. One more makes the
// decode fail instead of wrapping round.
Error Decode(ValueRef v, Source& out, std::string_view field) {
  return DecodeObject(v, "Source",
                      {{"Type", out.Type}, {"Config", out.Config},
                       {"Password", out.Password}, {"StatementTimeoutS", out.StatementTimeoutS},
                       {"SecretValues", out.SecretValues}},
                      field);
}

Error Decode(ValueRef v, KV& out, std::string_view field) {
  return DecodeObject(v, "KV", {{"key", out.Key}, {"value", out.Value}}, field);
}

Error Decode(ValueRef v, Pagination& out, std::string_view field) {
  const char* r = "Pagination";
  return DecodeObject(v, r,
                      {{"mode", out.Mode}, {"cursorParam", out.CursorParam},
                       {"cursorPath", out.CursorPath}, {"pageParam", out.PageParam},
                       {"startPage", out.StartPage}, {"offsetParam", out.OffsetParam},
                       {"limitParam", out.LimitParam}, {"limit", out.Limit}, {"maxPages", out.MaxPages}},
                      field);
}

// The four KV lists are arrays of key/value objects rather than JSON objects, because an object
// cannot dependably hold the same header or parameter name twice.
Error Decode(ValueRef v, RequestSpec& out, std::string_view field) {
  const char* r = "RequestSpec";
  return DecodeObject(v, r,
                      {{"method", out.Method}, {"path", out.Path}, {"queryParams", out.QueryParams},
                       {"headers", out.Headers}, {"cookies", out.Cookies}, {"bodyMode", out.BodyMode},
                       {"body", out.Body}, {"formBody", out.FormBody}, {"contentType", out.ContentType},
                       {"rowsPath", out.RowsPath}, {"pagination", out.Pagination},
                       {"timeoutS", out.TimeoutS}, {"maxAttempts", out.MaxAttempts}},
                      field);
}

Error Decode(ValueRef v, FileSpec& out, std::string_view field) {
  const char* r = "FileSpec";
  return DecodeObject(v, r,
                      {{"path", out.Path}, {"format", out.Format}, {"delimiter", out.Delimiter},
                       {"noHeader", out.NoHeader}, {"rowsPath", out.RowsPath}, {"sheet", out.Sheet},
                       {"pathColumn", out.PathColumn}, {"maxFiles", out.MaxFiles},
                       {"allowEmpty", out.AllowEmpty}},
                      field);
}

Error Decode(ValueRef v, Capture& out, std::string_view field) {
  const char* r = "Capture";
  return DecodeObject(v, r,
                      {{"name", out.Name}, {"source", out.Source}, {"path", out.Path},
                       {"column", out.Column}, {"mode", out.Mode}, {"itemField", out.ItemField}},
                      field);
}

Error Decode(ValueRef v, SourceQuery& out, std::string_view field) {
  // Only the serialised members: the in-memory ones are never filled from JSON.
  const char* r = "SourceQuery";
  // Leaving the in-memory members out of this table is what protects them: "rowLimit":10 in a
  // payload counts as an unknown key, is ignored, and RowLimit stays 0. An entry added here would
  // let the payload set it.
  return DecodeObject(v, r,
                      {{"queryId", out.QueryID}, {"revision", out.Revision}, {"sha256", out.SHA256},
                       {"params", out.Params}},
                      field);
}

Error Decode(ValueRef v, Step& out, std::string_view field) {
  const char* r = "Step";
  // Args has no entry, so "args" in a payload is ignored. The key sourceQueryRef fills
  // LegacySourceQueryRef, so the key cannot be derived from the member name. A connectionId that
  // is not a UUID fails the decode.
  return DecodeObject(v, r,
                      {{"ordinal", out.Ordinal}, {"name", out.Name}, {"kind", out.Kind},
                       {"query", out.Query}, {"request", out.Request}, {"file", out.File},
                       {"captures", out.Captures}, {"connectionId", out.ConnectionID},
                       {"dbType", out.DBType}, {"sourceQuery", out.SourceQuery},
                       {"sourceQueryRef", out.LegacySourceQueryRef}},
                      field);
}

Error Decode(ValueRef v, StepStat& out, std::string_view field) {
  const char* r = "StepStat";
  // The last three keys are those Write may leave out, so their absence is ordinary input and
  // matches the defaults 0, empty and false.
  return DecodeObject(v, r,
                      {{"ordinal", out.Ordinal}, {"name", out.Name}, {"kind", out.Kind},
                       {"executions", out.Executions}, {"rows", out.Rows}, {"bytes", out.Bytes},
                       {"durationMs", out.DurationMs}, {"status", out.Status}, {"error", out.Error},
                       {"sourceQueryRevision", out.SourceQueryRevision},
                       {"sourceQuerySha256", out.SourceQuerySha256}, {"rowLimitHit", out.RowLimitHit}},
                      field);
}

void Write(Writer& w, const Destination& d) {
  w.BeginObject().Key("Type").String(d.Type).Key("Config");
  // The chain stops after the key so that this call can supply its value. Config is a sorted map,
  // so equal records give equal text whatever order the entries were added in.
  writeStringMap(w, d.Config);
  w.EndObject();
}

void Write(Writer& w, const Source& s) {
  w.BeginObject().Key("Type").String(s.Type).Key("Config");
  writeStringMap(w, s.Config);
  // Password and SecretValues go out as plain text, so the encoded record must be handled as a
  // secret too.
  w.Key("Password").String(s.Password).Key("StatementTimeoutS").Int(s.StatementTimeoutS).Key("SecretValues");
  writeStrings(w, s.SecretValues);
  w.EndObject();
}

void Write(Writer& w, const KV& kv) { w.BeginObject().Key("key").String(kv.Key).Key("value").String(kv.Value).EndObject(); }

void Write(Writer& w, const Pagination& p) {
  // All nine keys are written whatever their values, so a reader cannot tell a limit that was left
  // unset from one set to 0.
  w.BeginObject()
      .Key("mode").String(p.Mode)
      .Key("cursorParam").String(p.CursorParam)
      .Key("cursorPath").String(p.CursorPath)
      .Key("pageParam").String(p.PageParam)
      .Key("startPage").Int(p.StartPage)
      .Key("offsetParam").String(p.OffsetParam)
      .Key("limitParam").String(p.LimitParam)
      .Key("limit").Int(p.Limit)
      .Key("maxPages").Int(p.MaxPages)
      .EndObject();
}

void Write(Writer& w, const RequestSpec& r) {
  // The chain breaks off after each list key and after "pagination", because those values come
  // from separate calls. Moving a key without its call would attach the value to the wrong name.
  w.BeginObject().Key("method").String(r.Method).Key("path").String(r.Path).Key("queryParams");
  writeList(w, r.QueryParams);
  w.Key("headers");
  writeList(w, r.Headers);
  w.Key("cookies");
  writeList(w, r.Cookies);
  w.Key("bodyMode").String(r.BodyMode).Key("body").String(r.Body).Key("formBody");
  writeList(w, r.FormBody);
  w.Key("contentType").String(r.ContentType).Key("rowsPath").String(r.RowsPath).Key("pagination");
  Write(w, r.Pagination);
  w.Key("timeoutS").Int(r.TimeoutS).Key("maxAttempts").Int(r.MaxAttempts).EndObject();
}

void Write(Writer& w, const FileSpec& f) {
  w.BeginObject()
      .Key("path").String(f.Path)
      .Key("format").String(f.Format)
      .Key("delimiter").String(f.Delimiter)
      .Key("noHeader").Bool(f.NoHeader)
      .Key("rowsPath").String(f.RowsPath)
      .Key("sheet").String(f.Sheet)
      .Key("pathColumn").String(f.PathColumn)
      .Key("maxFiles").Int(f.MaxFiles)
      .Key("allowEmpty").Bool(f.AllowEmpty)
      .EndObject();
}

void Write(Writer& w, const Capture& c) {
  w.BeginObject()
      .Key("name").String(c.Name)
      .Key("source").String(c.Source)
      .Key("path").String(c.Path)
      .Key("column").String(c.Column)
      .Key("mode").String(c.Mode)
      .Key("itemField").String(c.ItemField)
      .EndObject();
}

void Write(Writer& w, const SourceQuery& q) {
  w.BeginObject().Key("queryId").String(q.QueryID);
  // Dropping a member that holds its default loses nothing, since decoding without the key leaves
  // that default. A reference with only QueryID "q1" becomes {"queryId":"q1"}.
  if (q.Revision != 0) w.Key("revision").Int(q.Revision);
  if (!q.SHA256.empty()) w.Key("sha256").String(q.SHA256);
  if (!q.Params.empty()) {
    w.Key("params");
    trvsql::Write(w, q.Params);
  }
  w.EndObject();
}

void Write(Writer& w, const Step& s) {
  w.BeginObject().Key("ordinal").Int(s.Ordinal).Key("name").String(s.Name).Key("kind").String(s.Kind);
  w.Key("query").String(s.Query).Key("request");
  // The request and file objects are written whatever Kind holds, so an "sql" step still carries
  // both with empty strings, zeros and nulls.
  Write(w, s.Request);
  w.Key("file");
  Write(w, s.File);
  w.Key("captures");
  writeList(w, s.Captures);
  // The UUID is written in lower case, so an id that was read in upper case does not come back
  // letter for letter.
  if (s.ConnectionID) w.Key("connectionId").String(s.ConnectionID->String());
  if (!s.DBType.empty()) w.Key("dbType").String(s.DBType);
  // Presence decides here, not content: a SourceQuery that is set but empty still gives
  // {"queryId":""}.
  if (s.SourceQuery) {
    w.Key("sourceQuery");
    Write(w, *s.SourceQuery);
  }
  if (!s.LegacySourceQueryRef.empty()) w.Key("sourceQueryRef").String(s.LegacySourceQueryRef);
  w.EndObject();
}

void Write(Writer& w, const StepStat& s) {
  // The chain leaves the object open, so the conditional keys below join it before EndObject. The
  // members up to "error" are written even when zero or empty.
  w.BeginObject()
      .Key("ordinal").Int(s.Ordinal)
      .Key("name").String(s.Name)
      .Key("kind").String(s.Kind)
      .Key("executions").Int(s.Executions)
      .Key("rows").Int(s.Rows)
      .Key("bytes").Int(s.Bytes)
      .Key("durationMs").Int(s.DurationMs)
      .Key("status").String(s.Status)
      .Key("error").String(s.Error);
  if (s.SourceQueryRevision != 0) w.Key("sourceQueryRevision").Int(s.SourceQueryRevision);
  if (!s.SourceQuerySha256.empty()) w.Key("sourceQuerySha256").String(s.SourceQuerySha256);
  // The value can be a constant because false is shown by leaving the key out.
  if (s.RowLimitHit) w.Key("rowLimitHit").Bool(true);
  w.EndObject();
}

base::Context WithInboundBodyPath(const base::Context& ctx, std::string path) {
  // The given context stays as it was and only the returned one carries the path, so the caller
  // must pass the result on. Looking up inboundBodyPathKey gives a pointer to the path, or null
  // where none was set.
  return base::WithValue(ctx, inboundBodyPathKey, std::move(path));
}

}  // namespace wendrel::fetch
